#pragma once
// The sign-in worker: one service login per thread, off the GUI thread, and
// the two configuration writes a successful sign-in makes.

#include <QString>
#include <QThread>

namespace corvane {

// How one sign-in attempt ended.
enum class SignInOutcome {
    SignedIn,
    // The service said no, or answered with something that is no sign-in.
    Refused,
    // No answer came back: no connection, a time-out, a failed TLS check.
    Unreachable,
    // A re-authentication the service accepted, but the credential store
    // refused the password: nothing was stored.
    PasswordNotKept,
};

class LoginThread : public QThread
{
    Q_OBJECT
public:
    LoginThread(const QString &username, const QString &password, bool reauth,
                QObject *parent = nullptr);

    QString username;
    QString password;
    bool reauth = false;

signals:
    // Before `finished(false)`: why the attempt failed.
    void failed(corvane::SignInOutcome outcome);
    // The attempt's outcome: true when the service signed the user in (and,
    // with reauth, the credentials were stored). The dialog listens to this,
    // not to QThread::finished.
    void finished(bool success);

protected:
    void run() override;
};

// One sign-in, the whole work of LoginThread::run. When the service accepts
// the credentials the token is stored and, with reauth, the user name and
// password too. A failed attempt stores nothing.
SignInOutcome sign_in(const QString &username, const QString &password, bool reauth);

// Keeps the service's user token as meta/auth_token and saves the
// configuration, in one locked step: the main window's once-a-second re-read
// of the file can never fall between the change and its save.
void update_auth_token(const QString &token);
// After a re-authentication: the password into the credential store, then
// meta/username and meta/auth_token saved in one locked step. Answers false,
// having written nothing, when the store refused the password: the
// configuration never names an account whose password the store lacks.
bool update_login_and_password(const QString &username, const QString &password,
                               const QString &token);

} // namespace corvane
