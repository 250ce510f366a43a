#include "httpserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>

namespace devservice {

namespace {

constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;
constexpr qint64 WRITE_CHUNK = 256 * 1024;
constexpr qint64 WRITE_HIGH_WATER = 1024 * 1024;

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 507:
        return "Insufficient Storage";
    default:
        return "Status";
    }
}

} // namespace

HttpResponse HttpResponse::json(int status, const QJsonDocument &document)
{
    HttpResponse response;
    response.status = status;
    response.body = document.toJson(QJsonDocument::Compact);
    response.set_header("Content-Type", "application/json");
    return response;
}

HttpResponse HttpResponse::json(int status, const QJsonObject &object)
{
    return json(status, QJsonDocument(object));
}

HttpResponse HttpResponse::plain(int status, const QByteArray &text)
{
    HttpResponse response;
    response.status = status;
    response.body = text;
    response.set_header("Content-Type", "text/plain; charset=utf-8");
    return response;
}

void HttpResponse::set_header(const QByteArray &name, const QByteArray &value)
{
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

// One client connection: reads requests one after the other (a pipelined next
// request waits in the socket until the current answer is out), streams large
// bodies to a temporary file, and streams file answers out as the socket drains.
class HttpConnection : public QObject
{
public:
    HttpConnection(HttpServer *server, QTcpSocket *socket)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::on_ready_read);
        connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::pump);
        connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::finish);
        on_ready_read();
    }

    void drop()
    {
        // What is already queued (such as the answer that asked for this) still goes out.
        m_socket->flush();
        m_socket->abort();
        finish();
    }

private:
    enum class State { Headers, Body, Responding, Closed };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    void on_ready_read()
    {
        if (m_state == State::Responding || m_state == State::Closed)
            return;
        m_in.append(m_socket->readAll());
        process();
    }

    void process()
    {
        while (m_state == State::Headers || m_state == State::Body) {
            if (m_state == State::Headers) {
                const qsizetype end = m_in.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (m_in.size() > MAX_HEADER_BYTES)
                        fail(431, "request header too large");
                    return;
                }
                const QByteArray head = m_in.left(end);
                m_in.remove(0, end + 4);
                if (!parse_head(head))
                    return;
            }
            if (m_state == State::Body) {
                if (!(m_chunked ? read_chunked() : read_sized()))
                    return;
                dispatch();
            }
        }
    }

    // True once the whole body is in.
    bool read_sized()
    {
        const qint64 take = qMin<qint64>(m_remaining, m_in.size());
        if (take > 0) {
            if (!sink(m_in.constData(), take))
                return false;
            m_in.remove(0, take);
            m_remaining -= take;
        }
        return m_remaining == 0;
    }

    bool read_chunked()
    {
        for (;;) {
            if (m_chunk == Chunk::Data) {
                if (!read_sized())
                    return false;
                m_chunk = Chunk::DataEnd;
            }
            const qsizetype eol = m_in.indexOf("\r\n");
            if (eol < 0) {
                if (m_in.size() > MAX_HEADER_BYTES)
                    fail(400, "malformed chunked body");
                return false;
            }
            const QByteArray line = m_in.left(eol);
            m_in.remove(0, eol + 2);
            switch (m_chunk) {
            case Chunk::DataEnd:
                if (!line.isEmpty()) {
                    fail(400, "malformed chunked body");
                    return false;
                }
                m_chunk = Chunk::Size;
                break;
            case Chunk::Size: {
                bool ok = false;
                const qint64 size = line.split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0 || m_request.body_size + size > HttpServer::MAX_BODY_SIZE) {
                    fail(ok ? 413 : 400, ok ? "request body too large" : "malformed chunked body");
                    return false;
                }
                if (size == 0) {
                    m_chunk = Chunk::Trailer;
                } else {
                    m_request.body_size += size;
                    m_remaining = size;
                    m_chunk = Chunk::Data;
                }
                break;
            }
            case Chunk::Trailer:
                if (line.isEmpty())
                    return true;
                break;
            case Chunk::Data:
                break;
            }
        }
    }

    bool parse_head(const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        if (request_line.size() != 3 || !request_line[2].startsWith("HTTP/1.")) {
            fail(400, "malformed request line");
            return false;
        }
        m_request = HttpRequest();
        m_request.method = request_line[0];
        const QByteArray target = request_line[1];
        const qsizetype question = target.indexOf('?');
        m_request.path = question < 0 ? target : target.left(question);
        if (question >= 0)
            m_request.query.setQuery(QString::fromUtf8(target.mid(question + 1)));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                fail(400, "malformed header");
                return false;
            }
            m_request.headers.insert(line.left(colon).trimmed().toLower(),
                                     line.mid(colon + 1).trimmed());
        }
        m_keep_alive = request_line[2] == "HTTP/1.1"
            ? m_request.header("connection").toLower() != "close"
            : m_request.header("connection").toLower() == "keep-alive";
        m_chunked = false;
        if (m_request.headers.contains("transfer-encoding")) {
            if (m_request.header("transfer-encoding").toLower() != "chunked") {
                fail(501, "unsupported transfer encoding");
                return false;
            }
            m_chunked = true;
            m_chunk = Chunk::Size;
        }
        bool ok = true;
        const QByteArray length = m_request.header("content-length");
        m_remaining = length.isEmpty() ? 0 : length.toLongLong(&ok);
        if (!ok || m_remaining < 0) {
            fail(400, "bad Content-Length");
            return false;
        }
        if (m_remaining > HttpServer::MAX_BODY_SIZE) {
            fail(413, "request body too large");
            return false;
        }
        if (m_chunked)
            m_remaining = 0;
        m_request.body_size = m_remaining;
        m_hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
        m_file.reset();
        if (m_remaining > HttpServer::MEMORY_BODY_LIMIT) {
            if (!spill())
                return false;
        } else {
            m_request.body.reserve(m_remaining);
        }
        if (m_request.header("expect").toLower() == "100-continue"
            && (m_remaining > 0 || m_chunked))
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        m_state = State::Body;
        return true;
    }

    // Moves the body to a temporary file once it outgrows the memory limit.
    bool spill()
    {
        m_file = std::make_unique<QTemporaryFile>(m_server->m_temp_dir
                                                  + QStringLiteral("/body-XXXXXX"));
        if (!m_file->open() || m_file->write(m_request.body) != m_request.body.size()) {
            m_file.reset();
            fail(500, "cannot store the request body");
            return false;
        }
        m_request.body = QByteArray();
        return true;
    }

    bool sink(const char *data, qint64 size)
    {
        m_hash->addData(QByteArrayView(data, size));
        if (!m_file && m_request.body.size() + size > HttpServer::MEMORY_BODY_LIMIT && !spill())
            return false;
        if (m_file) {
            if (m_file->write(data, size) != size) {
                fail(500, "cannot store the request body");
                return false;
            }
        } else {
            m_request.body.append(data, size);
        }
        return true;
    }

    void dispatch()
    {
        m_request.body_sha256_hex = m_hash->result().toHex();
        if (m_file) {
            m_file->flush();
            m_file->close();
            m_request.body_file = m_file->fileName();
        }
        m_state = State::Responding;
        HttpResponse response = m_server->m_handler(m_request);
        // A handler that kept the body file renamed it; anything left is removed.
        m_file.reset();
        send(std::move(response));
    }

    void fail(int status, const QByteArray &message)
    {
        m_keep_alive = false;
        m_state = State::Responding;
        send(HttpResponse::plain(status, message + '\n'));
    }

    void send(HttpResponse response)
    {
        m_response = std::move(response);
        const bool head = m_request.method == "HEAD";
        qint64 length = m_response.body.size();
        m_out_file.reset();
        if (!m_response.file_path.isEmpty()) {
            m_out_file = std::make_unique<QFile>(m_response.file_path);
            if (!m_out_file->open(QIODevice::ReadOnly)
                || !m_out_file->seek(m_response.file_offset)) {
                m_out_file.reset();
                m_response = HttpResponse::plain(500, "cannot read the stored object\n");
                length = m_response.body.size();
            } else {
                length = m_response.file_length >= 0 ? m_response.file_length
                                                     : m_out_file->size() - m_response.file_offset;
            }
        }
        if (m_response.close_connection)
            m_keep_alive = false;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(m_response.status) + ' '
            + reason_phrase(m_response.status) + "\r\n";
        for (const auto &header : std::as_const(m_response.headers))
            out += header.first + ": " + header.second + "\r\n";
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        out += m_keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        out += "\r\n";
        if (!head)
            out += m_response.body;
        m_socket->write(out);
        m_out_remaining = (head || !m_out_file) ? 0 : length;
        if (head)
            m_out_file.reset();
        pump();
    }

    // Feeds a file answer to the socket as it drains; once everything is
    // handed over, the next request is read.
    void pump()
    {
        if (m_state != State::Responding)
            return;
        while (m_out_remaining > 0 && m_socket->bytesToWrite() < WRITE_HIGH_WATER) {
            const QByteArray chunk = m_out_file->read(qMin(WRITE_CHUNK, m_out_remaining));
            if (chunk.isEmpty()) {
                // The file shrank under us: the promised length cannot be kept.
                drop();
                return;
            }
            m_socket->write(chunk);
            m_out_remaining -= chunk.size();
        }
        if (m_out_remaining > 0)
            return;
        m_out_file.reset();
        auto after = std::move(m_response.after_sent);
        m_response = HttpResponse();
        if (!m_keep_alive) {
            m_state = State::Closed;
            m_socket->disconnectFromHost();
        } else {
            m_state = State::Headers;
        }
        if (after)
            after();
        if (m_state == State::Headers)
            on_ready_read();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_state = State::Closed;
        m_file.reset();
        m_out_file.reset();
        m_server->forget(this);
        deleteLater();
    }

    HttpServer *m_server;
    QTcpSocket *m_socket;
    State m_state = State::Headers;
    QByteArray m_in;
    HttpRequest m_request;
    qint64 m_remaining = 0;
    bool m_chunked = false;
    Chunk m_chunk = Chunk::Size;
    bool m_keep_alive = true;
    bool m_finished = false;
    std::unique_ptr<QCryptographicHash> m_hash;
    std::unique_ptr<QTemporaryFile> m_file;
    HttpResponse m_response;
    std::unique_ptr<QFile> m_out_file;
    qint64 m_out_remaining = 0;
};

HttpServer::HttpServer(HttpHandler handler, const QString &temp_dir, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_temp_dir(temp_dir)
{
    QDir().mkpath(m_temp_dir);
    m_up_timer = new QTimer(this);
    m_up_timer->setSingleShot(true);
    connect(m_up_timer, &QTimer::timeout, this, [this] {
        if (!open_listener())
            m_up_timer->start(100);
    });
}

HttpServer::~HttpServer()
{
    close();
}

void HttpServer::set_tls(const QSslConfiguration &configuration)
{
    m_tls = true;
    m_tls_configuration = configuration;
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    m_address = address;
    m_port = port;
    return open_listener();
}

bool HttpServer::open_listener()
{
    if (m_server)
        return true;
    QTcpServer *server;
    if (m_tls) {
        auto *ssl_server = new QSslServer(this);
        ssl_server->setSslConfiguration(m_tls_configuration);
        server = ssl_server;
    } else {
        server = new QTcpServer(this);
    }
    if (!server->listen(m_address, m_port)) {
        m_error = server->errorString();
        delete server;
        return false;
    }
    m_port = server->serverPort();
    m_server = server;
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::accept_pending);
    return true;
}

void HttpServer::accept_pending()
{
    if (!m_server)
        return;
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        m_connections.append(new HttpConnection(this, socket));
}

void HttpServer::forget(HttpConnection *connection)
{
    m_connections.removeAll(connection);
}

void HttpServer::go_down(int ms)
{
    close_listener_and_connections();
    m_up_timer->start(qMax(0, ms));
}

void HttpServer::close()
{
    m_up_timer->stop();
    close_listener_and_connections();
}

void HttpServer::close_listener_and_connections()
{
    if (m_server) {
        m_server->close();
        // Later: go_down() is called from within a connection's event handling.
        m_server->deleteLater();
        m_server = nullptr;
    }
    const auto connections = m_connections;
    for (HttpConnection *connection : connections)
        connection->drop();
}

} // namespace devservice
