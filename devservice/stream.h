#pragma once
// The bytes of one client connection, plain or TLS, as the HTTP server uses
// them. A plain connection is read and written on its descriptor directly:
// QTcpSocket closes the whole socket as soon as it reads the client's end of
// stream, which would drop the answers still owed to a client that only
// half-closed (sent its requests, then shut its sending side). A TLS
// connection goes through QSslSocket, whose close is a handshake of its own.

#include <QByteArray>
#include <QObject>

class QSocketNotifier;
class QSslSocket;

namespace devservice {

class Stream : public QObject
{
    Q_OBJECT

public:
    // Takes the descriptor over.
    static Stream *plain(qintptr descriptor, QObject *parent);
    // Takes the socket over, set up and encrypting.
    static Stream *tls(QSslSocket *socket, QObject *parent);
    ~Stream() override;

    // Whether bytes wait to be read; false also once input_ended().
    bool has_input();
    // Up to `max` of the bytes that wait; empty when none do.
    QByteArray read(qint64 max);
    // The client sends nothing more (it may still read what it is sent).
    bool input_ended() const { return m_input_ended; }
    // Reads and drops what waits (after the last answer).
    void drop_input();

    void write(const QByteArray &data);
    // What has been written here and not yet handed to the system.
    qint64 pending_output() const;
    // Hands what it can to the system now.
    void flush();
    // No more output: a plain client reads an end of stream while this side
    // may still read; TLS sends its closing alert and closes.
    void shut_down_writing();
    void abort();

signals:
    void readable();
    // Some pending output went out.
    void written();
    // The connection is broken or gone; nothing more can be read or written.
    void closed();

private:
    explicit Stream(QObject *parent);
    void send_pending();
    void fail();

    qintptr m_descriptor = -1;
    QSocketNotifier *m_read_notifier = nullptr;
    QSocketNotifier *m_write_notifier = nullptr;
    QByteArray m_out;
    qsizetype m_out_sent = 0;
    bool m_input_ended = false;
    bool m_closed = false;

    QSslSocket *m_tls = nullptr;
};

} // namespace devservice
