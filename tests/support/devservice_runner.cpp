/*
 * Runs a service process for a test and talks to it over HTTP. start() turns the options into a
 * command line, launches the process and learns its address from a line on its standard output;
 * request() sends to that address, and login() and the control calls are built on request(). The
 * port and data folder outlive a stop, so a later start() resumes at the same place. Methods that
 * need the address or the certificate must come after a successful start().
 */
#include "tests/support/devservice_runner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>

namespace corvane::test {

const QString DevService::DEFAULT_APP_TOKEN
    = QStringLiteral("1|devAppToken0123456789abcdefghijklmnopqrstuvwxyzAB");

namespace {
// Applies twice in start(): once to launching the process and again, with a fresh deadline, to
// waiting for its address line. A start can thus block for about 30 seconds, plus the time openssl
// takes.
constexpr int START_TIMEOUT_MS = 15000;
constexpr int REQUEST_TIMEOUT_MS = 15000;
} // namespace

DevService::DevService(DevServiceOptions options)
    : m_options(std::move(options))
{
    m_app_token = m_options.app_token.isEmpty() ? DEFAULT_APP_TOKEN : m_options.app_token;
    // Needed even when the caller names a data folder, because the certificate and key are written
    // here.
    m_temp = std::make_unique<QTemporaryDir>();
    m_data_dir = m_options.data_dir.isEmpty() ? m_temp->filePath(QStringLiteral("data"))
                                              : m_options.data_dir;
}

DevService::~DevService()
{
    // Runs before the members are destroyed, so the process has been stopped by the time the
    // temporary folder is removed.
    stop();
}

// Blocks until openssl ends. start() calls it only while m_cert_path is empty, so a restart
// presents the same certificate and clients that already trust it keep working.
bool DevService::make_certificate()
{
    m_cert_path = m_temp->filePath(QStringLiteral("cert.pem"));
    m_key_path = m_temp->filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    // Puts standard error into what readAll() returns, so the failure text below includes
    // openssl's own messages.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // Clients match the host against subjectAltName, and the service is addressed by number, hence
    // the IP entry; a DNS entry alone would not match 127.0.0.1.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), m_key_path, QStringLiteral("-out"), m_cert_path,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAll());
        return false;
    }
    m_certificate = QSslCertificate::fromPath(m_cert_path).value(0);
    return true;
}

bool DevService::start()
{
    if (is_running())
        return true;
    m_error.clear();
    if (!m_temp->isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (m_options.tls && m_cert_path.isEmpty() && !make_certificate())
        return false;

    QStringList arguments {QStringLiteral("--listen"),
                           QStringLiteral("127.0.0.1:") + QString::number(m_port),
                           QStringLiteral("--data"),
                           m_data_dir,
                           QStringLiteral("--app-token"),
                           m_app_token,
                           QStringLiteral("--maintenance-fallback-ms"),
                           QString::number(m_options.maintenance_fallback_ms)};
    for (const DevUser &user : std::as_const(m_options.users)) {
        // Gives "alice:alice-password", or "alice:alice-password:1000" with a quota of 1000. A
        // quota of 0 is passed on; only negative values are left out.
        QString text = user.name + QLatin1Char(':') + user.password;
        if (user.quota >= 0)
            text += QLatin1Char(':') + QString::number(user.quota);
        arguments << QStringLiteral("--user") << text;
    }
    if (m_options.test_controls)
        arguments << QStringLiteral("--test-controls");
    arguments << QStringLiteral("--engine")
              << (m_options.engine_path.isEmpty() ? QStringLiteral(CORVANE_ENGINE_PATH)
                                                  : m_options.engine_path);
    if (m_options.tls)
        arguments << QStringLiteral("--tls-cert") << m_cert_path << QStringLiteral("--tls-key")
                  << m_key_path;
    arguments << m_options.extra_arguments;

    m_process = std::make_unique<QProcess>();
    // Standard error goes straight to the test's own output, while standard output stays readable
    // here for the address line.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (m_options.descriptor_limit > 0) {
        const rlim_t limit = rlim_t(m_options.descriptor_limit);
        // Runs in the child between fork and exec, so the limit binds the service and not the test
        // process. Only async-signal-safe calls belong here. The limit is captured by value, and
        // the soft and hard limits are set alike.
        m_process->setChildProcessModifier([limit] {
            const struct rlimit descriptors = {limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
        });
    }
    m_process->start(QStringLiteral(CORVANE_DEVSERVICE_PATH), arguments);
    if (!m_process->waitForStarted(START_TIMEOUT_MS)) {
        m_error = QStringLiteral("cannot start ") + QStringLiteral(CORVANE_DEVSERVICE_PATH)
            + QStringLiteral(": ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    QByteArray line;
    while (!deadline.hasExpired()) {
        // Buffered lines are used up before the state is checked, so output from a process that
        // has just exited is still seen. Other lines are skipped.
        if (m_process->canReadLine()) {
            line = m_process->readLine().trimmed();
            if (line.startsWith("listening on "))
                break;
            continue;
        }
        if (m_process->state() == QProcess::NotRunning)
            break;
        // Waits in slices of at most 200 ms so the loop rechecks the process and the deadline. The
        // lower bound of 1 keeps the value positive, as a negative timeout would wait without end.
        m_process->waitForReadyRead(
            int(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 200))));
    }
    // The loop also ends on a timeout or an exit, when line is empty or holds some other output,
    // so the prefix is tested again.
    if (!line.startsWith("listening on ")) {
        m_error
            = QStringLiteral("the service did not start (exit code %1)").arg(m_process->exitCode());
        stop();
        return false;
    }
    m_url = QString::fromUtf8(line.mid(13));
    m_port = quint16(QUrl(m_url).port());
    return true;
}

// Does nothing without a process, so repeated calls are harmless. A process that ignores the
// request for 15 seconds is killed. m_url and m_port are kept for the next start().
void DevService::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(15000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

bool DevService::restart()
{
    stop();
    return start();
}

bool DevService::is_running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QSslConfiguration DevService::trusting_configuration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(m_certificate);
    return configuration;
}

void DevService::trust_certificate() const
{
    // Affects the whole process and later requests only. The certificate exists only after a
    // start() with TLS.
    QSslConfiguration::setDefaultConfiguration(trusting_configuration());
}

void DevService::set_client_env() const
{
    // Child processes inherit these only if they are started afterwards.
    qputenv("CORVANE_BASE_URL", m_url.toUtf8());
    qputenv("CORVANE_BASE_AUTH_URL", m_url.toUtf8());
    qputenv("CORVANE_BASE_AUTH_TOKEN", m_app_token.toUtf8());
}

QJsonObject DevService::Reply::json() const
{
    // A body that is not JSON, or whose top level is not an object, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

// Blocks in a local event loop, so the test's other timers and signals still run meanwhile.
DevService::Reply DevService::request(const QByteArray &method, const QString &path,
                                      const QByteArray &body,
                                      const QList<QPair<QByteArray, QByteArray>> &headers) const
{
    Reply result;
    // A fresh manager per call: no kept-alive connection outlives a restart
    // or a change of trusted certificates.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(m_url + path));
    // Set per request, so this works without trust_certificate().
    if (m_options.tls)
        request.setSslConfiguration(trusting_configuration());
    request.setRawHeader("Accept", "application/json");
    if (!body.isEmpty())
        request.setRawHeader("Content-Type", "application/json");
    // Applied last, so a caller's header replaces a default of the same name.
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    // QNetworkAccessManager reads no body after a HEAD only through head().
    QNetworkReply *reply = method == "HEAD" ? manager.head(request)
                                            : manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // abort() makes the reply emit finished, which ends the loop below; a timeout thus takes the
    // same path as an answer.
    QObject::connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(REQUEST_TIMEOUT_MS);
    if (!reply->isFinished())
        loop.exec();
    // Without an HTTP answer the attribute is invalid and converts to 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Qt reports statuses such as 404 as errors too. Those leave error empty, and the caller reads
    // status and body instead.
    if (reply->error() != QNetworkReply::NoError && result.status == 0)
        result.error = reply->errorString();
    delete reply;
    return result;
}

QString DevService::login(const QString &user, const QString &password) const
{
    const QJsonObject body {{QStringLiteral("username"), user},
                            {QStringLiteral("password"), password},
                            {QStringLiteral("token_name"), QStringLiteral("restic_test")}};
    const Reply reply = request("POST", QStringLiteral("/api/v1/auth/login"),
                                QJsonDocument(body).toJson(QJsonDocument::Compact),
                                {{"Authorization", "Bearer " + m_app_token.toUtf8()}});
    // A refused login and a reply lacking the token both end as an empty string.
    if (reply.status != 200)
        return QString();
    return reply.json()
        .value(QStringLiteral("user"))
        .toObject()
        .value(QStringLiteral("access_token"))
        .toString();
}

bool DevService::control(const QString &name, const QJsonObject &body)
{
    const Reply reply = request("POST", QStringLiteral("/_dev/") + name,
                                QJsonDocument(body).toJson(QJsonDocument::Compact));
    // m_error is written only on failure, so a success leaves an earlier message in place; go by
    // the return value.
    if (reply.status != 200)
        m_error = QStringLiteral("control %1 answered %2: %3")
                      .arg(name)
                      .arg(reply.status)
                      .arg(reply.error.isEmpty() ? QString::fromUtf8(reply.body) : reply.error);
    return reply.status == 200;
}

bool DevService::fail_next(const QString &path, int status, int count, const QByteArray &body,
                           bool exact, const QString &method)
{
    // fail_next("/api/v1/backups/get_my", 500) sends status 500, count 1, an empty body and match
    // "prefix", with no method key. The body travels as a JSON string, so it must be valid UTF-8
    // to arrive unchanged.
    QJsonObject request {
        {QStringLiteral("path"), path},
        {QStringLiteral("status"), status},
        {QStringLiteral("count"), count},
        {QStringLiteral("body"), QString::fromUtf8(body)},
        {QStringLiteral("match"), exact ? QStringLiteral("exact") : QStringLiteral("prefix")}};
    if (!method.isEmpty())
        request.insert(QStringLiteral("method"), method);
    return control(QStringLiteral("fail"), request);
}

bool DevService::clear_faults()
{
    return control(QStringLiteral("clear_faults"), {});
}

bool DevService::delete_computer(qint64 id)
{
    return control(QStringLiteral("delete_computer"), {{QStringLiteral("id"), id}});
}

bool DevService::set_quota(const QString &user, qint64 bytes)
{
    return control(QStringLiteral("set_quota"),
                   {{QStringLiteral("user"), user}, {QStringLiteral("bytes"), bytes}});
}

bool DevService::set_maintenance(qint64 id, bool maintenance)
{
    return control(QStringLiteral("set_maintenance"),
                   {{QStringLiteral("id"), id}, {QStringLiteral("maintenance"), maintenance}});
}

bool DevService::down_for(double seconds)
{
    return control(QStringLiteral("down"), {{QStringLiteral("seconds"), seconds}});
}

} // namespace corvane::test
