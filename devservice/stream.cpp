/*
 * Carries one client connection's bytes either over a bare descriptor or through a QSslSocket, and
 * each operation first checks m_tls to pick the path. On the plain path, output queues in m_out
 * and leaves through send_pending(), while two socket notifiers report when to read or write
 * again. Reading re-arms the read notifier, so a caller that gets readable() has to call
 * has_input(), read() or drop_input() to hear of later input. A plain connection that breaks goes
 * through fail(), which closes the descriptor and reports closed() later.
 */
#include "devservice/stream.h"

#include "devservice/sockets.h"

#include <QSocketNotifier>
#include <QSslSocket>

namespace devservice {

namespace {
// What one read takes at most; the connection asks again for more.
constexpr qint64 READ_PIECE = 64 * 1024;
} // namespace

Stream::Stream(QObject *parent)
    : QObject(parent)
{
}

Stream::~Stream()
{
    // Only a plain stream holds a descriptor here; a TLS socket is a child object and goes with
    // its parent.
    if (m_descriptor >= 0)
        close_descriptor(m_descriptor);
}

Stream *Stream::plain(qintptr descriptor, QObject *parent)
{
    auto *stream = new Stream(parent);
    stream->m_descriptor = descriptor;
    // Like an unbuffered socket: told once that input waits, then not again
    // until the connection has read, so input left waiting does not spin.
    stream->m_read_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, stream);
    connect(stream->m_read_notifier, &QSocketNotifier::activated, stream, [stream] {
        stream->m_read_notifier->setEnabled(false);
        emit stream->readable();
    });
    stream->m_write_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, stream);
    stream->m_write_notifier->setEnabled(false);
    connect(stream->m_write_notifier, &QSocketNotifier::activated, stream, [stream] {
        const qint64 before = stream->pending_output();
        stream->send_pending();
        if (stream->pending_output() < before)
            emit stream->written();
    });
    return stream;
}

Stream *Stream::tls(QSslSocket *socket, QObject *parent)
{
    auto *stream = new Stream(parent);
    stream->m_tls = socket;
    socket->setParent(stream);
    connect(socket, &QSslSocket::readyRead, stream, &Stream::readable);
    connect(socket, &QSslSocket::bytesWritten, stream, &Stream::written);
    // Both signals are needed because pending_output() adds up the plain and the encrypted bytes,
    // and either count can fall.
    connect(socket, &QSslSocket::encryptedBytesWritten, stream, &Stream::written);
    connect(socket, &QSslSocket::disconnected, stream, &Stream::closed);
    return stream;
}

bool Stream::has_input()
{
    if (m_tls)
        return m_tls->bytesAvailable() > 0;
    if (m_input_ended || m_descriptor < 0)
        return false;
    switch (peek_input(m_descriptor)) {
    case PeerInput::Data:
        return true;
    case PeerInput::None:
        // Re-armed here because the notifier switched itself off when it fired; without this,
        // later input would go unannounced.
        m_read_notifier->setEnabled(true);
        return false;
    case PeerInput::Ended:
        m_input_ended = true;
        return false;
    case PeerInput::Failed:
        m_input_ended = true;
        fail();
        return false;
    }
    return false;
}

QByteArray Stream::read(qint64 max)
{
    if (m_tls)
        return m_tls->read(max);
    if (m_input_ended || m_descriptor < 0 || max <= 0)
        return QByteArray();
    QByteArray data(qMin(max, READ_PIECE), Qt::Uninitialized);
    // A positive result is a byte count, 0 is the client's end of stream, -1 means nothing waits
    // now, and anything else is a broken connection.
    const qint64 got = receive_some(m_descriptor, data.data(), data.size());
    if (got > 0) {
        data.resize(got);
        m_read_notifier->setEnabled(true);
        return data;
    }
    if (got == 0) {
        m_input_ended = true;
    } else if (got == -1) {
        m_read_notifier->setEnabled(true);
    } else {
        m_input_ended = true;
        fail();
    }
    return QByteArray();
}

void Stream::drop_input()
{
    if (m_tls) {
        m_tls->readAll();
        return;
    }
    char scratch[16384];
    while (m_descriptor >= 0 && !m_input_ended) {
        const qint64 got = receive_some(m_descriptor, scratch, sizeof scratch);
        if (got > 0)
            continue;
        if (got == -1) {
            m_read_notifier->setEnabled(true);
            return;
        }
        // Ended or broken: either way nothing is left to wait for.
        m_input_ended = true;
        fail();
    }
}

void Stream::write(const QByteArray &data)
{
    if (m_tls) {
        m_tls->write(data);
        return;
    }
    if (m_descriptor < 0)
        return;
    m_out.append(data);
    send_pending();
}

qint64 Stream::pending_output() const
{
    if (m_tls)
        return m_tls->bytesToWrite() + m_tls->encryptedBytesToWrite();
    return m_out.size() - m_out_sent;
}

void Stream::flush()
{
    if (m_tls)
        m_tls->flush();
    else
        send_pending();
}

void Stream::send_pending()
{
    // fail() sets the descriptor to -1, so later calls skip this loop.
    while (m_descriptor >= 0 && m_out_sent < m_out.size()) {
        const qint64 sent
            = send_some(m_descriptor, m_out.constData() + m_out_sent, m_out.size() - m_out_sent);
        if (sent < 0) {
            fail();
            return;
        }
        // The system takes no more for now; the rest stays queued until the write notifier fires.
        if (sent == 0)
            break;
        m_out_sent += sent;
    }
    if (m_out_sent == m_out.size()) {
        m_out.clear();
        m_out_sent = 0;
    } else if (m_out_sent > m_out.size() / 2) {
        m_out.remove(0, m_out_sent);
        m_out_sent = 0;
    }
    // Enabled only while output waits, since a writable socket would otherwise fire it
    // continuously.
    if (m_write_notifier)
        m_write_notifier->setEnabled(m_descriptor >= 0 && pending_output() > 0);
}

void Stream::shut_down_writing()
{
    if (m_tls)
        m_tls->disconnectFromHost();
    else if (m_descriptor >= 0)
        devservice::shut_down_writing(m_descriptor);
}

void Stream::abort()
{
    if (m_tls) {
        m_tls->abort();
        return;
    }
    if (m_descriptor < 0)
        return;
    // Silenced before closing, because the system may reuse the descriptor's number for another
    // connection.
    m_read_notifier->setEnabled(false);
    m_write_notifier->setEnabled(false);
    close_descriptor(m_descriptor);
    m_descriptor = -1;
    m_out.clear();
    m_out_sent = 0;
}

void Stream::fail()
{
    // Keeps closed() from being queued twice for one plain stream.
    if (m_closed)
        return;
    m_closed = true;
    abort();
    // Later, never from inside a call the connection is making.
    QMetaObject::invokeMethod(this, &Stream::closed, Qt::QueuedConnection);
}

} // namespace devservice
