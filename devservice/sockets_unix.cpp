/*
 * Wraps the Linux calls for a listening socket and its connections, turning errno into small
 * results the caller can branch on. A descriptor comes from listen_socket or accept_connection, is
 * non-blocking from its creation, and stays the caller's to release with close_descriptor. Nothing
 * is remembered between calls; reads and writes start over when a signal interrupts them and
 * otherwise return at once.
 */
#include "devservice/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devservice {

qintptr listen_socket(const QHostAddress &address, quint16 port, quint16 *bound_port,
                      QString *error)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        // toIPv6Address gives bytes already in network order, so they are copied unchanged;
        // toIPv4Address gives a host-order number, hence the htonl below.
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    // Both flags are set at creation, so a child process started meanwhile cannot inherit the
    // descriptor.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // Binding the same port again right after go_down() must not wait for TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    socklen_t bound_length = sizeof storage;
    // For port 0 the kernel picked the port during bind, so it is read back; storage is reused for
    // the answer.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &bound_length) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return fd;
}

AcceptOutcome accept_connection(qintptr listener, qintptr *descriptor)
{
    // On Linux an accepted socket does not take over the listener's non-blocking flag, so the
    // flags are given again.
    const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        *descriptor = fd;
        return AcceptOutcome::Accepted;
    }
    switch (errno) {
    case EAGAIN: // EWOULDBLOCK on Linux
        return AcceptOutcome::NoneWaiting;
    // Linux passes on the errors of a connection that died while it waited.
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptOutcome::Failed;
    default: // EMFILE, ENFILE, ENOBUFS, ENOMEM, or a listener gone bad
        return AcceptOutcome::Unavailable;
    }
}

void shut_down_writing(qintptr descriptor)
{
    ::shutdown(int(descriptor), SHUT_WR);
}

PeerInput peek_input(qintptr descriptor)
{
    char byte = 0;
    for (;;) {
        // One byte is enough to tell data from end of stream, and MSG_PEEK leaves it queued for
        // receive_some.
        const ssize_t got = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return PeerInput::Data;
        if (got == 0)
            return PeerInput::Ended;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? PeerInput::None : PeerInput::Failed;
    }
}

// size must be above zero: a zero-length recv returns 0, which reads as the end of the stream.
qint64 receive_some(qintptr descriptor, char *data, qint64 size)
{
    for (;;) {
        const ssize_t got = ::recv(int(descriptor), data, size_t(size), MSG_DONTWAIT);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? -1 : -2;
    }
}

qint64 send_some(qintptr descriptor, const char *data, qint64 size)
{
    for (;;) {
        // The count may be below size when the buffer fills: with 3000 of 8000 bytes taken, the
        // caller must keep the other 5000.
        const ssize_t sent
            = ::send(int(descriptor), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

void close_descriptor(qintptr descriptor)
{
    ::close(int(descriptor));
}

} // namespace devservice
