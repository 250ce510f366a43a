#pragma once
// The sign-in worker: one service login per thread, off the GUI thread, and
// the two configuration writes a successful sign-in makes.

#include <QString>
#include <QThread>

namespace corvane {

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
    // The attempt's outcome: true when the service signed the user in. The
    // dialog listens to this, not to QThread::finished.
    void finished(bool success);

protected:
    void run() override;
};

// One sign-in, the whole work of LoginThread::run: true when the service
// accepted the credentials; the token is then stored and, with reauth, the
// user name and password too. A refused attempt stores nothing.
bool sign_in(const QString &username, const QString &password, bool reauth);

// Keeps the service's user token as meta/auth_token and saves the
// configuration, in one locked step: the main window's once-a-second re-read
// of the file can never fall between the change and its save.
void update_auth_token(const QString &token);
// After a re-authentication: meta/username saved (one locked step), then the
// password in the credential store. Answers false when the store refused it.
bool update_login_and_password(const QString &username, const QString &password);

} // namespace corvane
