#pragma once
// Setting a computer up after the first sign-in: recognise a returning user,
// create the computer record and its repository where needed, write the
// configuration, keep the password, seed the status texts, register the agents.

#include "core/api.h"
#include "core/config.h"
#include "core/util.h"

#include <QJsonObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

namespace corvane {

// How a set-up ended. A failure always carries a message for the user.
struct InitializeResult
{
    bool ok = false;
    QString message; // why it failed; empty after a success

    static InitializeResult success() { return {true, QString()}; }
    // A failure whose message is empty gets a general one: it must never read
    // as a success or leave the user without a word.
    static InitializeResult failure(const QString &message);
};

class InitializeThread : public QThread
{
    Q_OBJECT
public:
    InitializeThread(const QString &username, const QString &password, QObject *parent = nullptr);

    QString username;
    QString password;

    // True once a run has set the computer up; read after `initialized`.
    bool succeeded() const { return m_succeeded; }

signals:
    // After every run, a failed one too.
    void initialized();
    // Before `initialized` when the run failed, with the failure message.
    void error_signal(const QString &message);

protected:
    void run() override;

private:
    std::atomic<bool> m_succeeded {false};
};

// The whole set-up.
InitializeResult initialize_client(const QString &username, const QString &password,
                                   Platform platform = current_platform());
QString get_computer_name();
// "system-release-version-machine" of this machine.
QString get_platform_description();
api::CreateResult create_computer(const QString &username, const QString &password);
api::CreateResult create_computer_or_die(const QString &username, const QString &password);
// Runs the engine's init up to 50 times, waiting between attempts.
QPair<bool, QString> create_restic_repo_or_die(const QJsonObject &computer, const QString &password);

// ---- Seams for tests ----------------------------------------------------------
// The wait between two init attempts (the program waits 5 seconds).
void set_repo_retry_wait(std::function<void()> wait);
// The drive listing used for the Windows inclusions (the program asks the system).
void set_windows_drives_provider(std::function<QStringList()> provider);
// The agent registration at the end of a set-up (the program registers the real agents).
void set_load_scripts(std::function<void(Platform)> load);

} // namespace corvane
