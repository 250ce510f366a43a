#include "core/instance.h"

#include "core/logger.h"
#include "core/paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QVariant>

namespace corvane {

namespace {

// A knock that has not said its word by then is dropped.
constexpr int KNOCK_MS = 2000;
// sockaddr_un's path holds 108 bytes on Linux and 104 on macOS, the end included.
constexpr qsizetype SOCKET_PATH_LIMIT = 100;

} // namespace

QString INSTANCE_LOCK_PATH()
{
    return HOME_PATH() + QStringLiteral("/instance.lock");
}

InstanceLock::InstanceLock()
    : m_lock(INSTANCE_LOCK_PATH())
{
    // Only a lock whose process is gone is stale, never one that is merely
    // old: the instance holds it for as long as it runs.
    m_lock.setStaleLockTime(0);
}

InstanceLock::State InstanceLock::acquire()
{
    if (m_lock.isLocked())
        return State::Held;
    if (m_lock.tryLock(0)) {
        // Private like every other file of the home folder.
        QFile::setPermissions(INSTANCE_LOCK_PATH(), QFile::ReadOwner | QFile::WriteOwner);
        return State::Held;
    }
    if (m_lock.error() == QLockFile::LockFailedError)
        return State::Taken;
    get_logger().warning(QStringLiteral("The instance lock %1 cannot be made (error %2).")
                             .arg(INSTANCE_LOCK_PATH())
                             .arg(int(m_lock.error())));
    return State::Unusable;
}

void InstanceLock::release()
{
    m_lock.unlock();
}

QString instance_server_name(Platform platform)
{
    const QString path = HOME_PATH() + QStringLiteral("/instance.socket");
    if (platform != Platform::Windows && QFile::encodeName(path).size() < SOCKET_PATH_LIMIT)
        return path;
    const QByteArray digest
        = QCryptographicHash::hash(HOME_PATH().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("corvane-") + QString::fromLatin1(digest.left(32));
}

InstanceServer::InstanceServer(QObject *parent)
    : QObject(parent)
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &InstanceServer::take_connections);
}

bool InstanceServer::listen()
{
    const QString name = instance_server_name();
    // The lock is ours, so no live instance listens there.
    QLocalServer::removeServer(name);
    if (m_server.listen(name))
        return true;
    get_logger().warning(QStringLiteral("Another start cannot reach this instance: ")
                         + m_server.errorString());
    return false;
}

void InstanceServer::close()
{
    m_server.close();
}

void InstanceServer::take_connections()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        const QPointer<QLocalSocket> guarded(socket);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(KNOCK_MS, socket, [guarded] {
            if (guarded)
                guarded->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, guarded] {
            if (!guarded)
                return;
            const QByteArray expected(SHOW_REQUEST);
            QByteArray heard = guarded->property("heard").toByteArray();
            heard += guarded->read(expected.size() - heard.size() + 1);
            guarded->setProperty("heard", heard);
            if (heard == expected) {
                guarded->abort();
                emit show_requested();
            } else if (!expected.startsWith(heard)) {
                // Not a start of this program: nothing of it is acted on.
                get_logger().warning(
                    QStringLiteral("Something other than a start of Corvane wrote to the "
                                   "instance socket; dropped."));
                guarded->abort();
            }
        });
    }
}

bool ask_running_instance_to_show(int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(instance_server_name(), QIODevice::WriteOnly);
    if (!socket.waitForConnected(timeout_ms))
        return false;
    socket.write(SHOW_REQUEST);
    const bool sent = socket.waitForBytesWritten(timeout_ms);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeout_ms);
    return sent;
}

} // namespace corvane
