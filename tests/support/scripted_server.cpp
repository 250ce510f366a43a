/*
 * Serves HTTP/1.x on a thread of its own with replies that a test scripts: plain answers, silence,
 * an immediate close, large generated bodies or slow trickles. Bytes are buffered per connection,
 * parsed into requests, recorded, and then either held or answered with a reply from the handler,
 * the queue or the fallback. Sockets and connection state belong to the server thread; the script,
 * the records and the counters are shared under one mutex. Public calls that touch sockets block
 * on the server thread, so they must not come from a handler.
 */
#include "tests/support/scripted_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <deque>
#include <memory>
#include <utility>

namespace corvane::test {

// ---- RecordedRequest ----------------------------------------------------------

QByteArray RecordedRequest::path() const
{
    // The target "/a?b=1" splits into the path "/a" and the query "b=1".
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

QByteArray RecordedRequest::query() const
{
    // "/a" and "/a?" both give an empty query; only the target tells them apart.
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

namespace {

// The first header of that name, in any letter case; null when absent.
const QByteArray *find_header(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return &h.second;
    }
    return nullptr;
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // An absent header and one with an empty value look the same here; has_header() separates
    // them.
    const QByteArray *value = find_header(headers, name);
    return value ? *value : QByteArray();
}

bool RecordedRequest::has_header(const QByteArray &name) const
{
    return find_header(headers, name) != nullptr;
}

// Keeps the order of arrival and repeated names, so a test can check both.
QList<QByteArray> RecordedRequest::header_names() const
{
    QList<QByteArray> names;
    for (const auto &h : headers)
        names.append(h.first.toLower());
    return names;
}

// ---- ScriptedReply ------------------------------------------------------------

ScriptedReply ScriptedReply::json(int status, const QJsonObject &body)
{
    return text(status, QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

ScriptedReply ScriptedReply::json(int status, const QJsonArray &body)
{
    return text(status, QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

// Content-Type is the only header set here; the length is added when the reply is sent.
ScriptedReply ScriptedReply::text(int status, const QByteArray &body,
                                  const QByteArray &content_type)
{
    ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    reply.headers.append({"Content-Type", content_type});
    return reply;
}

ScriptedReply ScriptedReply::never_answer()
{
    ScriptedReply reply;
    reply.kind = Kind::NeverAnswer;
    return reply;
}

ScriptedReply ScriptedReply::close_at_once()
{
    ScriptedReply reply;
    reply.kind = Kind::CloseAtOnce;
    return reply;
}

ScriptedReply ScriptedReply::generated(int status, qint64 size, const QByteArray &pattern,
                                       bool chunked)
{
    ScriptedReply reply;
    reply.kind = Kind::Generated;
    reply.status = status;
    // The pattern must not be empty, because start_outgoing() divides by its size.
    reply.body = pattern.isEmpty() ? QByteArray("x") : pattern;
    reply.generated_size = size;
    reply.chunked = chunked;
    return reply;
}

ScriptedReply ScriptedReply::trickled(int status, const QByteArray &body, int bytes,
                                      int interval_ms)
{
    ScriptedReply reply;
    reply.kind = Kind::Trickled;
    reply.status = status;
    reply.body = body;
    // At least one byte per step, or the reply would make no progress and never finish.
    reply.trickle_bytes = qMax(1, bytes);
    reply.trickle_interval_ms = interval_ms;
    return reply;
}

// Appends without replacing, so a repeated name is sent twice. Returning the reply itself allows
// calls to be chained.
ScriptedReply &ScriptedReply::with_header(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

namespace {

QByteArray reason_phrase(int status)
{
    static const QHash<int, QByteArray> phrases = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    // A status outside the table still gets a non-empty phrase. A reason set on the reply takes
    // precedence over both.
    return phrases.value(status, "Status");
}

// Parses one request from the front of `buffer`. Answers false while the
// request is incomplete; sets `bad` when it can never be parsed.
bool take_request(QByteArray &buffer, RecordedRequest &out, bool &bad)
{
    bad = false;
    const qsizetype head_end = buffer.indexOf("\r\n\r\n");
    if (head_end < 0) {
        // A head that has not ended within 1 MiB is given up, so a client that never sends the
        // empty line cannot grow the buffer without end.
        if (buffer.size() > 1024 * 1024)
            bad = true;
        return false;
    }
    const QList<QByteArray> lines = buffer.left(head_end).split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    // Method, target and version must be separated by single blanks: a doubled blank gives four
    // parts and is refused.
    if (request_line.size() != 3 || !request_line[2].startsWith("HTTP/1.")) {
        bad = true;
        return false;
    }
    RecordedRequest request;
    request.method = request_line[0];
    request.target = request_line[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // A header line needs a colon with a name before it; anything else makes the whole request
        // bad.
        if (colon <= 0) {
            bad = true;
            return false;
        }
        QByteArray value = line.mid(colon + 1);
        // Only blanks before the value are dropped. The spelling of the name and blanks at the end
        // stay as sent, so a test can check them.
        qsizetype lead = 0;
        while (lead < value.size() && (value[lead] == ' ' || value[lead] == '\t'))
            ++lead;
        request.headers.append({line.left(colon), value.mid(lead)});
    }

    qsizetype pos = head_end + 4;
    // Chunked encoding takes precedence over a Content-Length sent along with it.
    if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
        QByteArray body;
        // For "5\r\nhello\r\n0\r\n\r\n", counted from the start of the body: the size line moves
        // pos to 3, the data and its line end to 10, the zero size line to 13 and the final empty
        // line to 15.
        for (;;) {
            const qsizetype line_end = buffer.indexOf("\r\n", pos);
            if (line_end < 0)
                return false;
            bool ok = false;
            // The size is hexadecimal and ends at a semicolon, so "1a;x=y" means 26 bytes.
            const qsizetype size
                = buffer.mid(pos, line_end - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                bad = true;
                return false;
            }
            pos = line_end + 2;
            if (size == 0) {
                // Trailers end with an empty line.
                const qsizetype end = buffer.indexOf("\r\n", pos);
                if (end < 0)
                    return false;
                // An empty line directly after the zero chunk means that there are no trailers.
                // Otherwise they are skipped up to the next empty line and not recorded.
                if (end == pos) {
                    pos += 2;
                    break;
                }
                const qsizetype trailers_end = buffer.indexOf("\r\n\r\n", pos);
                if (trailers_end < 0)
                    return false;
                pos = trailers_end + 4;
                break;
            }
            // The 2 stands for the line end after the data, which belongs to neither the size nor
            // the body.
            if (buffer.size() < pos + size + 2)
                return false;
            body += buffer.mid(pos, size);
            pos += size + 2;
        }
        request.body = body;
    } else {
        // A missing or empty length means no body, while text that is not a number makes the
        // request bad.
        bool ok = true;
        const QByteArray length_text = request.header("Content-Length").trimmed();
        const qsizetype length = length_text.isEmpty() ? 0 : length_text.toLongLong(&ok);
        if (!ok || length < 0) {
            bad = true;
            return false;
        }
        if (buffer.size() < pos + length)
            return false;
        request.body = buffer.mid(pos, length);
        pos += length;
    }
    // Every earlier return leaves the buffer untouched, so an incomplete request is parsed anew
    // when more bytes arrive. Bytes after pos belong to the next request.
    buffer.remove(0, pos);

    QJsonParseError error;
    request.json = QJsonDocument::fromJson(request.body, &error);
    // An empty body does not count as JSON, and text that fails to parse leaves an empty document.
    request.is_json = !request.body.isEmpty() && error.error == QJsonParseError::NoError;
    if (!request.is_json)
        request.json = QJsonDocument();
    out = request;
    return true;
}

// Hands out QSslSocket objects through the usual queue of pending connections. A connection is
// reported without waiting for its handshake, which lets accept() watch the handshake succeed or
// fail.
class TlsServer : public QTcpServer
{
public:
    TlsServer(const QSslConfiguration &configuration, QObject *parent)
        : QTcpServer(parent)
        , m_configuration(configuration)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // The configuration carries the certificate and key, so it must be set before encryption
        // starts.
        socket->setSslConfiguration(m_configuration);
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_configuration;
};

} // namespace

// ---- ScriptedServer -------------------------------------------------------------

class ScriptedServer::Private
{
public:
    // Shared with the test thread, under `mutex`.
    mutable QMutex mutex;
    // Woken whenever a request is recorded; wait_for_requests() sleeps on it.
    mutable QWaitCondition arrived;
    QList<RecordedRequest> requests;
    std::deque<ScriptedReply> queue;
    // Used when there is neither a handler nor a queued reply, so an unexpected request shows up
    // as a 500.
    ScriptedReply fallback = ScriptedReply::text(500, "no scripted reply");
    // Shared, so that a handler keeping state (a mutable lambda) keeps it
    // across requests although each call works on a copy taken under the lock.
    std::shared_ptr<std::function<ScriptedReply(const RecordedRequest &)>> handler;
    int connections = 0;
    int tls_failures = 0;
    qint64 streamed = 0;
    int cut_off = 0;

    // Fixed before the thread starts.
    bool tls = false;
    QSslConfiguration tls_configuration;
    quint16 port = 0;
    bool listening = false;

    // Living on the server thread.
    QThread thread;
    // Parent of the server and receiver of its callbacks. Since it lives on the server thread,
    // work sent to it runs there.
    QObject *context = nullptr;
    QTcpServer *server = nullptr;

    // While holding, every request waits here, in the order of arrival across
    // connections, so that replies taken from the queue at release go out in
    // the order a test enqueued them for.
    bool holding = false;
    std::deque<std::pair<QTcpSocket *, RecordedRequest>> held;

    // A generated or trickled reply on its way.
    struct Outgoing
    {
        ScriptedReply reply;
        QByteArray block; // the pattern repeated, for generated pieces
        // Total and sent count body bytes only, without the head or the framing of chunks.
        qint64 total = 0;
        // Bytes handed to the socket, which may not have left it yet.
        qint64 sent = 0;
        bool close_after = false;
        QTimer *timer = nullptr;
    };

    struct Connection
    {
        QByteArray buffer;
        // Set once the connection is to get no more replies; later bytes are buffered but neither
        // parsed nor recorded.
        bool silent = false;
        bool encrypted = false;
        // Set while a long reply is under way. read() parses nothing further until it is cleared,
        // so a following reply cannot get mixed into this one.
        std::shared_ptr<Outgoing> outgoing;
    };
    // Also the test for whether a socket is still in use: the callbacks look it up here before
    // they touch it, since an earlier step may have dropped it.
    QHash<QTcpSocket *, Connection> open;

    // Waits until fn has run. Calling it on the server thread itself would deadlock, and the
    // thread's event loop must be running.
    void run_on_thread(const std::function<void()> &fn)
    {
        QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
    }

    // Starts the server thread and listens on it.
    void start()
    {
        context = new QObject;
        context->moveToThread(&thread);
        thread.setObjectName(QStringLiteral("ScriptedServer"));
        thread.start();
        // By the time this returns, port and listening have their final values for a successful or
        // failed start.
        run_on_thread([this] { start_listening(); });
    }

    void start_listening()
    {
        server = tls ? new TlsServer(tls_configuration, context) : new QTcpServer(context);
        QObject::connect(server, &QTcpServer::newConnection, context, [this] { accept(); });
        listening = server->listen(QHostAddress::LocalHost, 0);
        port = listening ? server->serverPort() : 0;
    }

    void accept()
    {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (server && server->hasPendingConnections()) {
            QTcpSocket *socket = server->nextPendingConnection();
            {
                QMutexLocker lock(&mutex);
                ++connections;
            }
            open.insert(socket, Connection {});
            QObject::connect(socket, &QTcpSocket::readyRead, context,
                             [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, context,
                             [this, socket] { drop(socket); });
            // Bytes leaving the socket make room for the next pieces of a generated body.
            QObject::connect(socket, &QTcpSocket::bytesWritten, context,
                             [this, socket] { pump(socket); });
            if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
                // Under TLS the backlog includes encrypted bytes, so progress has to be followed
                // at that level as well.
                QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, context,
                                 [this, ssl] { pump(ssl); });
                QObject::connect(ssl, &QSslSocket::encrypted, context, [this, ssl] {
                    if (open.contains(ssl))
                        open[ssl].encrypted = true;
                });
                // An error counts as a TLS failure only before the handshake has completed; later
                // ones are ordinary connection errors.
                QObject::connect(ssl, &QAbstractSocket::errorOccurred, context, [this, ssl] {
                    if (open.contains(ssl) && !open[ssl].encrypted) {
                        QMutexLocker lock(&mutex);
                        ++tls_failures;
                        open[ssl].encrypted = true; // count one failure per connection
                    }
                });
            }
            // Data may have arrived before the connection was taken.
            if (socket->bytesAvailable() > 0)
                read(socket);
        }
    }

    void drop(QTcpSocket *socket)
    {
        if (!open.contains(socket))
            return;
        // Counts a long reply whose body had not been fully handed to the socket. This must be
        // looked up before the entry is removed.
        if (const auto &out = open[socket].outgoing; out && out->sent < out->total) {
            QMutexLocker lock(&mutex);
            ++cut_off;
        }
        open.remove(socket);
        // A later connection may come to live at the same address.
        std::erase_if(held, [socket](const auto &entry) { return entry.first == socket; });
        // Runs inside a signal of this very socket, so the deletion has to wait for the event
        // loop.
        socket->deleteLater();
    }

    // A handler comes first, then the queue, then the fallback. While a handler is set, the queue
    // is left alone.
    ScriptedReply next_reply(const RecordedRequest &request)
    {
        std::shared_ptr<std::function<ScriptedReply(const RecordedRequest &)>> fn;
        {
            QMutexLocker lock(&mutex);
            fn = handler;
            if (!fn) {
                if (queue.empty())
                    return fallback;
                ScriptedReply reply = queue.front();
                queue.pop_front();
                return reply;
            }
        }
        // Called without the lock, so the handler may itself call requests() or enqueue(). The
        // shared pointer keeps the function alive if set_handler() replaces it meanwhile.
        return (*fn)(request);
    }

    void read(QTcpSocket *socket)
    {
        if (!open.contains(socket))
            return;
        open[socket].buffer += socket->readAll();
        // All three conditions are tested again for each request, since answering the previous one
        // may have closed, silenced or occupied the connection.
        while (open.contains(socket) && !open[socket].silent && !open[socket].outgoing) {
            RecordedRequest request;
            bool bad = false;
            if (!take_request(open[socket].buffer, request, bad)) {
                // Framing is lost after a malformed request, so the connection gets a 400 and is
                // closed. Such a request is not recorded and uses up no scripted reply.
                if (bad) {
                    socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                                  "close\r\n\r\n");
                    socket->disconnectFromHost();
                }
                return;
            }
            {
                QMutexLocker lock(&mutex);
                // Recorded before it is held or answered, so wait_for_requests() also sees
                // requests whose reply is still being held back.
                requests.append(request);
                arrived.wakeAll();
            }
            if (holding) {
                held.emplace_back(socket, request);
                continue;
            }
            if (!respond(socket, request))
                return;
        }
    }

    // False when the connection takes no more replies.
    bool respond(QTcpSocket *socket, const RecordedRequest &request)
    {
        // The reply is chosen here, not on arrival, so a held request gets what the script says at
        // the time of release.
        const ScriptedReply reply = next_reply(request);
        switch (reply.kind) {
        case ScriptedReply::Kind::NeverAnswer:
            open[socket].silent = true;
            return false;
        case ScriptedReply::Kind::CloseAtOnce:
            open[socket].silent = true;
            // Closes without writing a byte, so the client sees the connection end instead of a
            // status.
            socket->disconnectFromHost();
            return false;
        case ScriptedReply::Kind::Answer:
            answer(socket, request, reply);
            break;
        case ScriptedReply::Kind::Generated:
        case ScriptedReply::Kind::Trickled:
            // Returning false stops the read loop; finish_outgoing() starts it again after the
            // last byte.
            start_outgoing(socket, request, reply);
            return false;
        }
        // Answering may have closed the connection at once.
        return open.contains(socket);
    }

    void release_held()
    {
        // Cleared first, so requests read from now on are answered directly.
        holding = false;
        while (!held.empty()) {
            // The entry is copied and removed before the reply goes out, because answering may
            // drop the socket, and drop() erases from this same queue.
            const auto [socket, request] = held.front();
            held.pop_front();
            // A connection that an earlier reply has silenced is skipped without taking another
            // reply from the queue.
            if (open.contains(socket) && !open[socket].silent)
                respond(socket, request);
        }
    }

    // Leaves the head open: the caller adds the length or transfer encoding and the empty line.
    static QByteArray status_line(const ScriptedReply &reply)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
            + (reply.reason.isEmpty() ? reason_phrase(reply.status) : reply.reason) + "\r\n";
        for (const auto &h : reply.headers)
            out += h.first + ": " + h.second + "\r\n";
        return out;
    }

    // Either side can ask for the close; otherwise the connection stays open for further requests.
    static bool closes(const RecordedRequest &request, const ScriptedReply &reply)
    {
        if (request.header("Connection").toLower().contains("close"))
            return true;
        for (const auto &h : reply.headers) {
            if (h.first.compare("Connection", Qt::CaseInsensitive) == 0
                && h.second.toLower().contains("close"))
                return true;
        }
        return false;
    }

    static void answer(QTcpSocket *socket, const RecordedRequest &request,
                       const ScriptedReply &reply)
    {
        QByteArray out = status_line(reply);
        // A Content-Length set on the reply is sent as it stands, so a test can announce a length
        // that differs from the body.
        if (!find_header(reply.headers, "Content-Length"))
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "\r\n";
        // For HEAD the length of the body is announced but the body is left out: 5 bytes give
        // "Content-Length: 5" and nothing after the head.
        if (request.method != "HEAD")
            out += reply.body;
        socket->write(out);
        if (closes(request, reply))
            socket->disconnectFromHost();
    }

    // What a generated reply keeps queued in the socket: the client reads at
    // its own pace, and the server never holds more than this of the body.
    static constexpr qint64 GENERATED_BACKLOG = 256 * 1024;
    // Aimed-at size of one write; the real size is a whole number of patterns.
    static constexpr qint64 GENERATED_PIECE = 64 * 1024;

    void start_outgoing(QTcpSocket *socket, const RecordedRequest &request,
                        const ScriptedReply &reply)
    {
        auto out = std::make_shared<Outgoing>();
        out->reply = reply;
        out->close_after = closes(request, reply);
        const bool generated = reply.kind == ScriptedReply::Kind::Generated;
        out->total = generated ? reply.generated_size : reply.body.size();
        QByteArray head = status_line(reply);
        if (generated && reply.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + QByteArray::number(out->total) + "\r\n";
        socket->write(head + "\r\n");
        // Must be set before the first pump() or trickle(), as both return at once without it.
        open[socket].outgoing = out;
        if (generated) {
            // Whole repeats of the pattern, so every piece starts where one begins.
            out->block
                = reply.body.repeated(qMax<qsizetype>(1, GENERATED_PIECE / reply.body.size()));
            // Fills the socket up to the limit now; the signals for written bytes carry on from
            // there.
            pump(socket);
            return;
        }
        // As a child of the socket the timer ends with it. The first piece leaves after one
        // interval, not together with the head.
        out->timer = new QTimer(socket);
        QObject::connect(out->timer, &QTimer::timeout, context,
                         [this, socket] { trickle(socket); });
        out->timer->start(reply.trickle_interval_ms);
    }

    void count_streamed(qint64 bytes)
    {
        QMutexLocker lock(&mutex);
        streamed += bytes;
    }

    // What waits to go out, encrypted or not yet.
    static qint64 backlog(const QTcpSocket *socket)
    {
        // A TLS socket has two queues: plain bytes still to be encrypted, and encrypted bytes
        // still to be sent.
        const auto *ssl = qobject_cast<const QSslSocket *>(socket);
        return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
    }

    // Called whenever any bytes have left the socket, including those of plain answers, so it
    // first checks that a generated reply is under way.
    void pump(QTcpSocket *socket)
    {
        if (!open.contains(socket) || !open[socket].outgoing)
            return;
        // This copy keeps the state alive when finish_outgoing() clears the entry in the table.
        const std::shared_ptr<Outgoing> out = open[socket].outgoing;
        if (out->reply.kind != ScriptedReply::Kind::Generated)
            return;
        while (out->sent < out->total && backlog(socket) < GENERATED_BACKLOG) {
            // The last piece is cut to fit: a size of 150000 with the pattern "x" goes out as
            // 65536, 65536 and 18928 bytes. Chunked, their size lines read 10000, 10000 and 49f0.
            const qint64 size = qMin<qint64>(out->block.size(), out->total - out->sent);
            const QByteArray piece = out->block.left(size);
            if (out->reply.chunked)
                socket->write(QByteArray::number(size, 16) + "\r\n" + piece + "\r\n");
            else
                socket->write(piece);
            out->sent += size;
            count_streamed(size);
        }
        // A size of zero skips the loop and ends the reply at once.
        if (out->sent == out->total) {
            if (out->reply.chunked)
                socket->write("0\r\n\r\n");
            finish_outgoing(socket);
        }
    }

    void trickle(QTcpSocket *socket)
    {
        if (!open.contains(socket) || !open[socket].outgoing)
            return;
        const std::shared_ptr<Outgoing> out = open[socket].outgoing;
        // mid() stops at the end of the body, so 5 bytes sent 2 at a time leave as 2, 2 and 1. An
        // empty body finishes on the first tick.
        const QByteArray piece = out->reply.body.mid(out->sent, out->reply.trickle_bytes);
        socket->write(piece);
        out->sent += piece.size();
        count_streamed(piece.size());
        if (out->sent == out->total)
            finish_outgoing(socket);
    }

    void finish_outgoing(QTcpSocket *socket)
    {
        // Clearing the entry allows read() to parse again, while the local pointer still gives
        // access to the timer and the close flag.
        const std::shared_ptr<Outgoing> out = std::exchange(open[socket].outgoing, nullptr);
        // This may run inside the timer's own timeout signal, so the timer is not deleted
        // directly.
        if (out->timer)
            out->timer->deleteLater();
        if (out->close_after) {
            socket->disconnectFromHost();
            return;
        }
        // Requests that came meanwhile wait in the buffer.
        QMetaObject::invokeMethod(
            context, [this, socket] { read(socket); }, Qt::QueuedConnection);
    }

    // Runs on the server thread. Emptying the tables first makes late queued calls, such as a
    // pending read, find no connection and return.
    void shut_down()
    {
        const QList<QTcpSocket *> sockets = open.keys();
        open.clear();
        held.clear();
        for (QTcpSocket *socket : sockets) {
            // Cutting the signals before the abort keeps drop() from running, so replies ended by
            // the shutdown do not count as cut off.
            socket->disconnect(context);
            socket->abort();
            delete socket;
        }
        if (server) {
            server->close();
            delete server; // with the sockets still owned by it
            // Lets a second call, such as the one from the destructor after an explicit close(),
            // pass without effect.
            server = nullptr;
        }
    }
};

ScriptedServer::ScriptedServer()
    : d(std::make_unique<Private>())
{
    d->start();
}

ScriptedServer::ScriptedServer(const QSslCertificate &certificate, const QSslKey &key,
                               const QList<QSslCertificate> &chain)
    : d(std::make_unique<Private>())
{
    // All TLS settings must be in place before start(), which picks the kind of server from them.
    d->tls = true;
    d->tls_configuration = QSslConfiguration::defaultConfiguration();
    // The server's own certificate has to come first, followed by those that lead to its issuer.
    d->tls_configuration.setLocalCertificateChain(QList<QSslCertificate> {certificate} + chain);
    d->tls_configuration.setPrivateKey(key);
    d->tls_configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    d->start();
}

// Sockets are closed on their own thread while it still runs; after that the event loop can end.
ScriptedServer::~ScriptedServer()
{
    close();
    d->thread.quit();
    d->thread.wait();
    // The thread has ended, so nothing else can touch the context any more.
    delete d->context;
}

bool ScriptedServer::is_listening() const
{
    return d->listening;
}
bool ScriptedServer::is_tls() const
{
    return d->tls;
}
quint16 ScriptedServer::port() const
{
    // Read without the lock, since it is written only while the constructor waits. It is 0 when
    // listening failed and keeps its value after close().
    return d->port;
}

QString ScriptedServer::base_url() const
{
    return (d->tls ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:"))
        + QString::number(d->port);
}

void ScriptedServer::enqueue(const ScriptedReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->queue.push_back(reply);
}

void ScriptedServer::enqueue(const QList<ScriptedReply> &replies)
{
    // One lock covers the whole list, so no request can take a reply or see an empty queue halfway
    // through.
    QMutexLocker lock(&d->mutex);
    for (const ScriptedReply &reply : replies)
        d->queue.push_back(reply);
}

void ScriptedServer::set_fallback(const ScriptedReply &reply)
{
    QMutexLocker lock(&d->mutex);
    d->fallback = reply;
}

// An empty function removes the handler and returns to the queue, which still has its unused
// replies.
void ScriptedServer::set_handler(std::function<ScriptedReply(const RecordedRequest &)> handler)
{
    QMutexLocker lock(&d->mutex);
    if (handler)
        d->handler = std::make_shared<std::function<ScriptedReply(const RecordedRequest &)>>(
            std::move(handler));
    else
        d->handler.reset();
}

void ScriptedServer::hold()
{
    // Once this returns, requests parsed later are held; replies already under way continue.
    d->run_on_thread([this] { d->holding = true; });
}

void ScriptedServer::release()
{
    // Returns after every held request has been dealt with, though long replies may still be going
    // out.
    d->run_on_thread([this] { d->release_held(); });
}

QList<RecordedRequest> ScriptedServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

int ScriptedServer::request_count() const
{
    QMutexLocker lock(&d->mutex);
    return int(d->requests.size());
}

RecordedRequest ScriptedServer::last_request() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests.isEmpty() ? RecordedRequest() : d->requests.last();
}

// Counts what the list holds now, so clear_requests() starts the count afresh. The one deadline
// spans all wake-ups, so requests that trickle in do not extend the wait.
bool ScriptedServer::wait_for_requests(int count, int timeout_ms) const
{
    QDeadlineTimer deadline(timeout_ms);
    QMutexLocker lock(&d->mutex);
    while (d->requests.size() < count) {
        if (!d->arrived.wait(&d->mutex, deadline))
            return d->requests.size() >= count;
    }
    return true;
}

// Empties the list only; the counters for connections, streamed bytes and failures carry on.
void ScriptedServer::clear_requests()
{
    QMutexLocker lock(&d->mutex);
    d->requests.clear();
}

int ScriptedServer::connection_count() const
{
    QMutexLocker lock(&d->mutex);
    // Includes TLS connections whose handshake failed later, since they are counted when accepted.
    return d->connections;
}

qint64 ScriptedServer::streamed_bytes() const
{
    QMutexLocker lock(&d->mutex);
    // Covers the bodies of generated and trickled replies; plain answers are not included.
    return d->streamed;
}

int ScriptedServer::cut_off_count() const
{
    QMutexLocker lock(&d->mutex);
    return d->cut_off;
}

int ScriptedServer::tls_failure_count() const
{
    QMutexLocker lock(&d->mutex);
    return d->tls_failures;
}

void ScriptedServer::close()
{
    // The blocking call needs a running thread. The thread itself goes on until the destructor, so
    // the getters still work after closing.
    if (d->thread.isRunning())
        d->run_on_thread([this] { d->shut_down(); });
    d->listening = false;
}

namespace {
// A missing file ends the whole test process, so callers do not have to handle an empty result.
QByteArray read_tls_file(const QString &name)
{
    QFile file(QStringLiteral(CORVANE_TLS_DATA_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing TLS test data %s", qPrintable(file.fileName()));
    return file.readAll();
}
} // namespace

QSslCertificate test_certificate(const QString &name)
{
    return QSslCertificate(read_tls_file(name), QSsl::Pem);
}

// The key is read as RSA in PEM form; a file with another kind of key gives a null key.
QSslKey test_private_key(const QString &name)
{
    return QSslKey(read_tls_file(name), QSsl::Rsa, QSsl::Pem);
}

// Changes the default for the whole process, so call it before the client creates its sockets.
void trust_test_ca()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(test_certificate(QStringLiteral("ca.pem")));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Listens for a moment to learn a free port, then gives it up; the number is not reserved for the
// caller.
quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace corvane::test
