#include "core/loginthread.h"

#include "core/api.h"
#include "core/config.h"
#include "core/keyring.h"
#include "core/logger.h"

#include <QJsonObject>

#include <exception>

namespace corvane {

namespace {

const QString META = QStringLiteral("meta");

// The user token of a sign-in answer; empty when the answer is no sign-in: no
// `user` object, or one without a token (a "success" that every later call
// would fail with).
QString signed_in_token(const QJsonObject &answer)
{
    const QJsonValue user = answer.value(QStringLiteral("user"));
    if (!user.isObject())
        return QString();
    return user.toObject().value(QStringLiteral("access_token")).toString().trimmed();
}

} // namespace

LoginThread::LoginThread(const QString &username, const QString &password, bool reauth,
                         QObject *parent)
    : QThread(parent)
    , username(username)
    , password(password)
    , reauth(reauth)
{
}

void LoginThread::run()
{
    bool success = false;
    try {
        success = sign_in(username, password, reauth);
    } catch (const std::exception &e) {
        // A configuration that cannot be saved: the dialog must still hear
        // the attempt's end, or it would stay disabled for good.
        get_logger().error(QStringLiteral("User login failed: ") + QString::fromUtf8(e.what()));
    }
    emit finished(success);
}

bool sign_in(const QString &username, const QString &password, bool reauth)
{
    // Nothing of the answer is logged: it carries the user's token.
    const std::optional<QJsonObject> answer = api::login(username, password);
    if (!answer || answer->isEmpty()) {
        get_logger().error(QStringLiteral("User login failed."));
        return false;
    }
    const QString token = signed_in_token(*answer);
    if (token.isEmpty())
        return false;
    update_auth_token(token);
    if (reauth)
        update_login_and_password(username, password);
    return true;
}

void update_auth_token(const QString &token)
{
    config().transaction([&token](IniFile &c) {
        c.add_section(META);
        c.set_text(META, QStringLiteral("auth_token"), token);
        save_config();
    });
}

bool update_login_and_password(const QString &username, const QString &password)
{
    config().transaction([&username](IniFile &c) {
        c.add_section(META);
        c.set_text(META, QStringLiteral("username"), username);
        save_config();
    });
    if (save_password_in_keyring(password))
        return true;
    get_logger().error(QStringLiteral("The password could not be kept in the credential store."));
    return false;
}

} // namespace corvane
