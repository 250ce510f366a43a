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
    SignInOutcome outcome = SignInOutcome::Refused;
    try {
        outcome = sign_in(username, password, reauth);
    } catch (const std::exception &e) {
        // A configuration that cannot be saved: the dialog must still hear
        // the attempt's end, or it would stay disabled for good.
        get_logger().error(QStringLiteral("User login failed: ") + QString::fromUtf8(e.what()));
    }
    if (outcome != SignInOutcome::SignedIn)
        emit failed(outcome);
    emit finished(outcome == SignInOutcome::SignedIn);
}

SignInOutcome sign_in(const QString &username, const QString &password, bool reauth)
{
    // Nothing of the answer is logged: it carries the user's token.
    bool unreachable = false;
    const std::optional<QJsonObject> answer = api::login(username, password, &unreachable);
    if (!answer || answer->isEmpty()) {
        get_logger().error(QStringLiteral("User login failed."));
        return unreachable ? SignInOutcome::Unreachable : SignInOutcome::Refused;
    }
    const QString token = signed_in_token(*answer);
    if (token.isEmpty())
        return SignInOutcome::Refused;
    if (!reauth) {
        update_auth_token(token);
        return SignInOutcome::SignedIn;
    }
    return update_login_and_password(username, password, token) ? SignInOutcome::SignedIn
                                                                : SignInOutcome::PasswordNotKept;
}

void update_auth_token(const QString &token)
{
    config().transaction([&token](IniFile &c) {
        c.add_section(META);
        c.set_text(META, QStringLiteral("auth_token"), token);
        save_config();
    });
}

bool update_login_and_password(const QString &username, const QString &password,
                               const QString &token)
{
    // The store first, and outside the configuration's lock: it may wait for
    // an unlock prompt, and the window's once-a-second re-read must not.
    if (!save_password_in_keyring(password)) {
        get_logger().error(
            QStringLiteral("The password could not be kept in the credential store; the "
                           "re-authentication stored nothing."));
        return false;
    }
    config().transaction([&](IniFile &c) {
        c.add_section(META);
        c.set_text(META, QStringLiteral("auth_token"), token);
        c.set_text(META, QStringLiteral("username"), username);
        save_config();
    });
    return true;
}

} // namespace corvane
