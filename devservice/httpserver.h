#pragma once
// A small HTTP/1.1 server on plain sockets and QSslSocket (stream.h). It exists (instead of
// QHttpServer) because the repository storage needs what Qt 6.4's server does
// not give: request bodies streamed straight to disk, HEAD and Range answers
// with exact lengths, file bodies streamed out, and a listener that can be
// taken down and brought back on the same port. It accepts connections itself
// (sockets.h) so that it can stop while the process is out of descriptors.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTcpSocket;
class QTimer;

namespace devservice {

struct HttpResponse;
// Sends a deferred answer; see HttpResponse::deferred.
using HttpReply = std::function<void(HttpResponse)>;

struct HttpRequest
{
    QByteArray method;
    QByteArray path; // as sent, percent-encoded, without the query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    // A body up to the in-memory limit is in `body`; a larger one was written
    // to `body_file` (a temporary file the handler may rename away).
    QByteArray body;
    QString body_file;
    qint64 body_size = 0;
    QByteArray body_sha256_hex;
    // The largest body taken for this request; a screen may lower it.
    qint64 body_limit = 0;

    QByteArray header(const QByteArray &lower_name) const { return headers.value(lower_name); }
};

struct HttpResponse
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A file body: `file_length` bytes from `file_offset` (streamed, never loaded whole).
    QString file_path;
    qint64 file_offset = 0;
    qint64 file_length = -1;
    bool close_connection = false;
    // Runs once the whole answer has been handed to the socket.
    std::function<void()> after_sent;
    // An answer that comes later: the connection calls this with the function
    // that sends the answer, to be called once, on the server's thread. The
    // connection reads nothing meanwhile; an answer for a connection already
    // gone is dropped.
    std::function<void(HttpReply)> deferred;

    static HttpResponse json(int status, const QJsonDocument &document);
    static HttpResponse json(int status, const QJsonObject &object);
    static HttpResponse plain(int status, const QByteArray &text);
    void set_header(const QByteArray &name, const QByteArray &value);
};

using HttpHandler = std::function<HttpResponse(HttpRequest &)>;
// Sees a request once its head is in, before any of its body is read (or a
// "100 Continue" sent): an answer refuses the request there.
using HttpScreen = std::function<std::optional<HttpResponse>(HttpRequest &)>;

// What one client may hold of the service.
struct HttpLimits
{
    // From a connection's start, or a request's first byte, to the end of its head.
    int header_timeout_ms = 30000;
    // From an answer to the next request's first byte.
    int idle_timeout_ms = 60000;
    // Longest pause while a request body comes in or an answer goes out.
    int body_timeout_ms = 60000;
    // Connections served at once; one more is answered 503 and closed.
    int max_connections = 256;
};

class HttpConnection;

class HttpServer : public QObject
{
    Q_OBJECT

public:
    HttpServer(HttpHandler handler, const QString &temp_dir, QObject *parent = nullptr);
    ~HttpServer() override;

    void set_tls(const QSslConfiguration &configuration);
    void set_screen(HttpScreen screen) { m_screen = std::move(screen); }
    void set_limits(const HttpLimits &limits) { m_limits = limits; }
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_port; }
    QString error_string() const { return m_error; }

    // Refuses connections for `ms` milliseconds: the listener is closed and
    // every open connection dropped, then the same port is bound again.
    void go_down(int ms);
    void close();

    // Bodies larger than this go to a temporary file.
    static constexpr qint64 MEMORY_BODY_LIMIT = 256 * 1024;
    static constexpr qint64 MAX_BODY_SIZE = qint64(2) * 1024 * 1024 * 1024;

private:
    friend class HttpConnection;
    bool open_listener();
    void close_listener_and_connections();
    void accept_pending();
    void adopt(qintptr descriptor);
    void forget(HttpConnection *connection);

    HttpHandler m_handler;
    HttpScreen m_screen;
    HttpLimits m_limits;
    QString m_temp_dir;
    bool m_tls = false;
    QSslConfiguration m_tls_configuration;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_error;
    qintptr m_listener = -1;
    QSocketNotifier *m_notifier = nullptr;
    // Brings accepting back after descriptors ran out.
    QTimer *m_accept_retry = nullptr;
    bool m_out_of_descriptors = false;
    QTimer *m_up_timer = nullptr;
    QList<HttpConnection *> m_connections;
    // Connections beyond the cap, open only to be told 503.
    int m_refusing = 0;
};

} // namespace devservice
