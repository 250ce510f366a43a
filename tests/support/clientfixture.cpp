/*
 * Sets up the process-wide state a client test runs against: configuration, credential store,
 * asset root, translator and service address. ClientFixture does it in two steps: the constructor
 * builds the home, service and optional engine, then start() runs the service, signs in and stores
 * the token, after which add_computer() can register a record. OfflineClient does everything in
 * its constructor, with a made-up token and a refusing port. Both write the configuration through
 * the same two helpers, and both clear the asset root when destroyed.
 */
#include "tests/support/clientfixture.h"

#include "core/api.h"
#include "core/apirestic.h"
#include "core/config.h"
#include "core/keyring.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"

#include <QFile>
#include <QJsonDocument>

namespace corvane::test {

const QString ClientFixture::USER = QStringLiteral("alice");
const QString ClientFixture::PASSWORD = QStringLiteral("alice-password");
const QString OfflineClient::COMPUTER_ID = QStringLiteral("1");

namespace {

// The account signed in with `token`, every message level logged.
void save_signed_in(const QString &token)
{
    config().transaction([&token](IniFile &c) {
        c.set_text(QStringLiteral("meta"), QStringLiteral("username"), ClientFixture::USER);
        c.set_text(QStringLiteral("meta"), QStringLiteral("auth_token"), token);
        c.set(QStringLiteral("maintenance"), QStringLiteral("debug_level"),
              QStringLiteral("debug"));
        save_config();
    });
    // Comes after the transaction, when the debug level is already stored.
    init_log_level();
}

// The record `id` is this computer's, and the computer is set up.
void save_computer(const QString &id)
{
    config().transaction([&id](IniFile &c) {
        c.set(QStringLiteral("meta"), QStringLiteral("computer_id"), id);
        c.set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
        save_config();
    });
}

} // namespace

void link_translations(const QString &asset_root)
{
    const QString link = asset_root + QStringLiteral("/translations");
    // QFile::link does not overwrite, so an existing entry stays and a repeated call just reloads
    // the translator.
    if (!QFile::exists(link))
        QFile::link(QStringLiteral(CORVANE_ASSET_DIR "/translations"), link);
    init_translator();
}

ClientFixture::ClientFixture(bool fake_engine, DevServiceOptions options)
    : m_home(std::make_unique<TempHome>(true))
{
    // start() signs in as USER with PASSWORD, so a caller's own list has to contain that account.
    if (options.users.isEmpty())
        options.users = {{USER, PASSWORD}};
    m_service = std::make_unique<DevService>(options);
    if (fake_engine) {
        m_fake = std::make_unique<FakeEngine>();
        // The engine must exist first, because its asset root receives the link.
        link_translations(m_fake->asset_root());
    } else {
        set_asset_root(QString());
        init_translator();
    }
}

ClientFixture::~ClientFixture()
{
    // The explicit resets fix the order: the engine goes before the asset root is cleared, and the
    // home outlives the service.
    m_fake.reset();
    set_asset_root(QString());
    m_service.reset();
    m_home.reset();
}

bool ClientFixture::start()
{
    if (!m_service->start()) {
        m_error = QStringLiteral("devservice: ") + m_service->error();
        return false;
    }
    m_service->set_client_env();
    set_keyring_backend(KeyringBackend::Memory);
    save_password_in_keyring(PASSWORD);
    const QString token = m_service->login(USER, PASSWORD);
    if (token.isEmpty()) {
        m_error = QStringLiteral("sign-in failed");
        return false;
    }
    save_signed_in(token);
    return true;
}

bool ClientFixture::add_computer(const QString &name, bool create_repo)
{
    const api::CreateResult created = api::create_new_computer(USER, PASSWORD, name, QStringLiteral("Test-OS"));
    if (!created.computer) {
        m_error = QStringLiteral("computer not created: ") + created.message;
        return false;
    }
    // Kept before the repository step, which takes the record. If init_repo fails, computer()
    // already returns the new record but the configuration does not name it.
    m_computer = *created.computer;
    if (create_repo) {
        const apirestic::FinishedRun run = apirestic::init_repo(m_computer, PASSWORD);
        if (run.exit_code != 0) {
            m_error = QStringLiteral("init failed: ") + run.stderr_text();
            return false;
        }
    }
    save_computer(QString::number(computer_id()));
    return true;
}

// JSON numbers are read as doubles, exact up to 2^53. Without a record the id is 0.
qint64 ClientFixture::computer_id() const { return qint64(m_computer.value(QStringLiteral("id")).toDouble()); }

QJsonObject ClientFixture::fetch_computer() const
{
    const api::ComputerResult result = api::get_computer(QString::number(computer_id()));
    return result.computer.value_or(QJsonObject());
}

OfflineClient::OfflineClient()
    : m_home(std::make_unique<TempHome>(true))
{
    // A failure does not stop the constructor, so tests check is_valid() before relying on the
    // set-up.
    if (!m_home->is_valid())
        m_error = QStringLiteral("no temporary home");
    // Bound but never listening: a connection to it is refused.
    if (!m_refusing.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress))
        m_error = QStringLiteral("no local port to refuse on: ") + m_refusing.errorString();
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(m_refusing.localPort());
    qputenv("CORVANE_BASE_URL", url);
    qputenv("CORVANE_BASE_AUTH_URL", url);
    qputenv("CORVANE_BASE_AUTH_TOKEN", DevService::DEFAULT_APP_TOKEN.toUtf8());
    set_asset_root(QString());
    init_translator();
    set_keyring_backend(KeyringBackend::Memory);
    save_password_in_keyring(ClientFixture::PASSWORD);
    save_signed_in(QStringLiteral("offline-user-token"));
    save_computer(COMPUTER_ID);
}

OfflineClient::~OfflineClient()
{
    set_asset_root(QString());
    m_home.reset();
}

} // namespace corvane::test
