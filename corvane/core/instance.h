#pragma once
// One running instance per user: an operating-system lock on a file in the
// home folder, taken before anything else of the start-up and held for the
// life of the process. The system lets go of it when the process dies, so a
// killed instance never keeps the next one away, whatever its heartbeat says.
//
// A start that finds the lock taken asks the running instance, over a local
// socket of the home folder that only this user can reach, to show its
// control panel. The socket carries one fixed short message; anything else
// that arrives there is dropped.

#include "core/util.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace corvane {

// The lock file, "instance.lock" in the home folder.
QString INSTANCE_LOCK_PATH();

class InstanceLock
{
public:
    enum class State {
        Held, // this process holds it
        Taken, // a live process holds it: another instance runs
        Unusable, // the file cannot be made (a read-only home folder, say)
    };

    InstanceLock();
    // Takes the lock if it is free (a lock whose process is gone counts as
    // free). Never waits.
    State acquire();
    // Lets go of it (at the end of the process, or before the relaunch starts
    // the new instance).
    void release();
    bool held() const { return m_lock.isLocked(); }

private:
    QLockFile m_lock;
};

// The message a refused start sends, the only one the instance acts on.
inline constexpr char SHOW_REQUEST[] = "show\n";

// The local socket of this home folder: a file in it where the system allows
// the path, otherwise (Windows, a very long home path) a name made from it.
QString instance_server_name(Platform platform = current_platform());

// Listens on the socket while the instance runs; only the lock's holder makes one.
class InstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceServer(QObject *parent = nullptr);
    // A socket file left by a killed instance is removed first. False (logged)
    // when the socket cannot be made: the instance runs without it.
    bool listen();
    // Stops listening and removes the socket, before the relaunch: the new
    // instance makes its own at the same place.
    void close();

signals:
    // A refused start asked for the control panel.
    void show_requested();

private:
    void take_connections();

    QLocalServer m_server;
};

// From a refused start: asks the running instance to show its control panel.
// Needs a QCoreApplication. Answers whether the request was sent.
bool ask_running_instance_to_show(int timeout_ms = 1000);

} // namespace corvane
