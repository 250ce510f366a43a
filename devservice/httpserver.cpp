#include "devservice/httpserver.h"

#include "devservice/sockets.h"
#include "devservice/stream.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>
#include <utility>

namespace devservice {

namespace {

constexpr qsizetype MAX_HEADER_BYTES = 64 * 1024;
constexpr qint64 WRITE_CHUNK = 256 * 1024;
constexpr qint64 WRITE_HIGH_WATER = 1024 * 1024;
// What a connection holds of its client's input, in the socket and in the
// parser; beyond it TCP's window holds the client back.
constexpr qint64 READ_BUFFER_BYTES = 256 * 1024;
constexpr qsizetype INPUT_LIMIT = 256 * 1024;
// After an answer that ends a connection, what the client still sends is read
// and dropped for this long, so that the client reads the answer instead of
// a reset.
constexpr int LINGER_MS = 2000;
// While no descriptor is left, accepting is tried again this often.
constexpr int ACCEPT_RETRY_MS = 250;
// Connections beyond the cap that are let in to be told 503; more are closed unanswered.
constexpr int REFUSAL_SLOTS = 32;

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
    case 408:
        return "Request Timeout";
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

// A field name or method: RFC 9110's token.
bool is_token(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alphanumeric
            = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

// A field value as RFC 9110 has it: visible characters, obs-text, spaces and
// tabs. NUL, a bare CR and the other control characters are refused rather
// than passed on to a handler or a log.
bool is_field_value(QByteArrayView value)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved_or_sub_delim(char c)
{
    const bool alphanumeric
        = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alphanumeric || QByteArrayView("-._~!$&'()*+,;=").contains(c);
}

// RFC 3986's IP-literal without its brackets: an IPv6 address or IPvFuture.
bool is_ip_literal(const QByteArray &literal)
{
    if (literal.startsWith('v') || literal.startsWith('V')) {
        const qsizetype dot = literal.indexOf('.');
        if (dot < 2 || dot + 1 >= literal.size())
            return false;
        for (qsizetype i = 1; i < dot; ++i) {
            if (!is_hex_digit(literal[i]))
                return false;
        }
        for (qsizetype i = dot + 1; i < literal.size(); ++i) {
            if (!is_unreserved_or_sub_delim(literal[i]) && literal[i] != ':')
                return false;
        }
        return true;
    }
    // A zone would need RFC 6874's "%25", which no client of ours sends.
    if (literal.contains('%'))
        return false;
    QHostAddress address;
    return address.setAddress(QString::fromLatin1(literal))
        && address.protocol() == QAbstractSocket::IPv6Protocol;
}

// RFC 9110's Host: uri-host [":" port]. The host is an IP literal in brackets
// or a reg-name (which covers IPv4 addresses) and may be empty; the port is
// digits, possibly none.
bool is_host(const QByteArray &value)
{
    qsizetype i = 0;
    if (value.startsWith('[')) {
        const qsizetype close = value.indexOf(']');
        if (close < 0 || !is_ip_literal(value.mid(1, close - 1)))
            return false;
        i = close + 1;
    } else {
        while (i < value.size() && value[i] != ':') {
            if (value[i] == '%') {
                if (i + 2 >= value.size() || !is_hex_digit(value[i + 1])
                    || !is_hex_digit(value[i + 2]))
                    return false;
                i += 3;
                continue;
            }
            if (!is_unreserved_or_sub_delim(value[i]))
                return false;
            ++i;
        }
    }
    if (i == value.size())
        return true;
    if (value[i] != ':')
        return false;
    for (++i; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
    }
    return true;
}

// Content-Length: digits only, the same value however often it is given
// (several fields arrive joined by commas); -1 when it is anything else.
qint64 content_length(const QByteArray &value)
{
    qint64 length = -1;
    for (const QByteArray &part : value.split(',')) {
        const QByteArray digits = part.trimmed();
        if (digits.isEmpty() || digits.size() > 18)
            return -1;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return -1;
        }
        const qint64 number = digits.toLongLong();
        if (length >= 0 && number != length)
            return -1;
        length = number;
    }
    return length;
}

enum class ChunkSize { Valid, Malformed, TooLarge };

// The size at the start of a chunk's first line (hexadecimal digits, then
// extensions after ";"); TooLarge beyond `room`. Blanks may follow the digits
// only before an extension (RFC 9112's BWS before ";"): "1 " is malformed.
ChunkSize chunk_size(const QByteArray &line, qint64 room, qint64 *size)
{
    const qsizetype semicolon = line.indexOf(';');
    QByteArrayView digits(line.constData(), semicolon < 0 ? line.size() : semicolon);
    if (semicolon >= 0) {
        while (!digits.isEmpty() && (digits.back() == ' ' || digits.back() == '\t'))
            digits.chop(1);
    }
    if (digits.isEmpty())
        return ChunkSize::Malformed;
    qint64 value = 0;
    bool too_large = false;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return ChunkSize::Malformed;
        // Checked before it grows, so the value never wraps.
        if (digit > room || value > (room - digit) / 16)
            too_large = true;
        else
            value = value * 16 + digit;
    }
    if (too_large)
        return ChunkSize::TooLarge;
    *size = value;
    return ChunkSize::Valid;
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

// One client connection. Requests are read one after the other in a loop (a
// pipelined next request waits, in the socket's capped buffer, until the
// current answer is out); large bodies are streamed to a temporary file and
// file answers streamed out as the socket drains. Every wait for the client
// runs under a time-out.
class HttpConnection : public QObject
{
public:
    HttpConnection(HttpServer *server, Stream *stream, bool refused)
        : QObject(server)
        , m_server(server)
        , m_stream(stream)
        , m_refused(refused)
    {
        stream->setParent(this);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &HttpConnection::on_timeout);
        connect(stream, &Stream::readable, this, &HttpConnection::on_ready_read);
        connect(stream, &Stream::written, this, &HttpConnection::on_bytes_written);
        connect(stream, &Stream::closed, this, &HttpConnection::finish);
    }

    bool refused() const { return m_refused; }

    // Called once the server counts the connection.
    void start()
    {
        if (m_refused) {
            fail(503, "too many connections");
            return;
        }
        arm(Wait::Header);
        process();
    }

    void drop()
    {
        // What is already queued (such as the answer that asked for this) still goes out.
        m_state = State::Closed;
        m_stream->flush();
        m_stream->abort();
        finish();
    }

private:
    enum class State { Headers, Body, Responding, Closing, Lingering, Closed };
    enum class Chunk { Size, Data, DataEnd, Trailer };
    enum class Wait { None, Header, Idle, Body, Output, Linger };

    qsizetype available() const { return m_in.size() - m_pos; }
    const char *input() const { return m_in.constData() + m_pos; }

    void on_ready_read()
    {
        if (m_state == State::Lingering) {
            m_stream->drop_input();
            return;
        }
        if (m_state == State::Headers || m_state == State::Body)
            process();
    }

    void on_bytes_written()
    {
        if (m_wait == Wait::Output)
            arm(Wait::Output);
        if (m_state == State::Responding)
            pump();
        else if (m_state == State::Closing)
            close_when_written();
    }

    // The only place requests are read. Answers that go out at once come back
    // here instead of reading on themselves, so a long pipeline is a loop, not
    // a recursion.
    void process()
    {
        if (m_processing)
            return;
        m_processing = true;
        while (m_state == State::Headers || m_state == State::Body) {
            if (!step() && !fill()) {
                if (m_stream->input_ended())
                    end_of_input();
                break;
            }
        }
        m_processing = false;
    }

    // The client sends nothing more, and every request it finished has been
    // answered: a request begun is dropped and the connection ends once the
    // answers are out.
    void end_of_input()
    {
        m_keep_alive = false;
        m_file.reset();
        close_when_written();
    }

    // Moves what the socket holds into the parser's buffer, up to its limit.
    bool fill()
    {
        if (m_pos > 0) {
            m_in.remove(0, m_pos);
            m_pos = 0;
        }
        const qint64 room = INPUT_LIMIT - m_in.size();
        if (room <= 0 || !m_stream->has_input())
            return false;
        const QByteArray more = m_stream->read(room);
        if (more.isEmpty())
            return false;
        m_in.append(more);
        if (m_state == State::Body)
            arm(Wait::Body);
        return true;
    }

    // One step of reading; false when it needs more input first.
    bool step()
    {
        if (m_state == State::Headers)
            return read_head();
        if (!(m_chunked ? read_chunked() : read_sized()))
            return false;
        if (m_state == State::Body)
            dispatch();
        return true;
    }

    bool read_head()
    {
        // Blank lines between requests are allowed before a request line.
        while (available() >= 2 && input()[0] == '\r' && input()[1] == '\n') {
            m_pos += 2;
            m_head_scanned = 0;
        }
        if (available() == 0)
            return false;
        if (m_wait == Wait::Idle)
            arm(Wait::Header);
        const qsizetype end
            = m_in.indexOf("\r\n\r\n", m_pos + qMax<qsizetype>(0, m_head_scanned - 3));
        if (end < 0) {
            m_head_scanned = available();
            if (available() <= MAX_HEADER_BYTES)
                return false;
            fail(431, "request header too large");
            return true;
        }
        m_head_scanned = 0;
        const qsizetype size = end - m_pos;
        // However it arrived: a head read in one piece is held to the same limit.
        if (size > MAX_HEADER_BYTES) {
            fail(431, "request header too large");
            return true;
        }
        const QByteArray head = m_in.mid(m_pos, size);
        m_pos = end + 4;
        parse_head(head);
        return true;
    }

    // True once the whole body is in.
    bool read_sized()
    {
        const qint64 take = qMin<qint64>(m_remaining, available());
        if (take > 0) {
            if (!sink(input(), take))
                return false;
            m_pos += take;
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
            const qsizetype eol = m_in.indexOf("\r\n", m_pos);
            if (eol < 0) {
                if (available() > MAX_HEADER_BYTES)
                    fail(400, "malformed chunked body");
                return false;
            }
            const QByteArray line = m_in.mid(m_pos, eol - m_pos);
            m_pos = eol + 2;
            switch (m_chunk) {
            case Chunk::DataEnd:
                if (!line.isEmpty()) {
                    fail(400, "malformed chunked body");
                    return false;
                }
                m_chunk = Chunk::Size;
                break;
            case Chunk::Size: {
                qint64 size = 0;
                // Compared against what is left, never summed past the limit.
                switch (chunk_size(line, m_request.body_limit - m_request.body_size, &size)) {
                case ChunkSize::Malformed:
                    fail(400, "malformed chunk size");
                    return false;
                case ChunkSize::TooLarge:
                    fail(413, "request body too large");
                    return false;
                case ChunkSize::Valid:
                    break;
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
                m_trailer_bytes += line.size();
                if (m_trailer_bytes > MAX_HEADER_BYTES) {
                    fail(431, "request trailer too large");
                    return false;
                }
                break;
            case Chunk::Data:
                break;
            }
        }
    }

    void parse_head(const QByteArray &head)
    {
        m_request = HttpRequest();
        m_request.body_limit = HttpServer::MAX_BODY_SIZE;
        // The head comes without its closing CRLF CRLF, so the last line has
        // no line end of its own: a CR there is part of the line.
        QList<QByteArray> lines = head.split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].endsWith('\r'))
                lines[i].chop(1);
        }
        // A CR not ending a line is read as a line end by some and not by
        // others: refused, as RFC 9112 allows.
        if (lines.value(0).contains('\r')) {
            fail(400, "bare CR in the request line");
            return;
        }
        const QList<QByteArray> request_line = lines.value(0).split(' ');
        if (request_line.size() != 3 || !is_token(request_line[0]) || request_line[1].isEmpty()) {
            fail(400, "malformed request line");
            return;
        }
        const QByteArray version = request_line[2];
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            fail(400, "unsupported HTTP version");
            return;
        }
        m_request.method = request_line[0];
        const QByteArray target = request_line[1];
        const qsizetype question = target.indexOf('?');
        m_request.path = question < 0 ? target : target.left(question);
        if (question >= 0)
            m_request.query.setQuery(QString::fromUtf8(target.mid(question + 1)));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            if (line.isEmpty())
                continue;
            // A line folded onto the one before could smuggle a field past a
            // proxy that reads it otherwise: refused, as RFC 9112 allows.
            if (line.startsWith(' ') || line.startsWith('\t')) {
                fail(400, "folded header line");
                return;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0 || !is_token(QByteArrayView(line).first(colon))) {
                fail(400, "malformed header");
                return;
            }
            const QByteArray name = line.left(colon).toLower();
            // Checked before trimming, which would take a CR at either end away.
            const QByteArray raw_value = line.mid(colon + 1);
            if (!is_field_value(raw_value)) {
                fail(400, "control character in a header value");
                return;
            }
            const QByteArray value = raw_value.trimmed();
            auto existing = m_request.headers.find(name);
            if (existing == m_request.headers.end()) {
                m_request.headers.insert(name, value);
            } else if (name == "host") {
                fail(400, "more than one Host");
                return;
            } else {
                // Repeated fields mean their values joined by commas.
                *existing += ", " + value;
            }
        }
        if (version == "HTTP/1.1" && !m_request.headers.contains("host")) {
            fail(400, "Host is missing");
            return;
        }
        if (m_request.headers.contains("host") && !is_host(m_request.header("host"))) {
            fail(400, "invalid Host");
            return;
        }
        m_keep_alive = version == "HTTP/1.1"
            ? m_request.header("connection").toLower() != "close"
            : m_request.header("connection").toLower() == "keep-alive";
        m_chunked = false;
        qint64 length = 0;
        if (m_request.headers.contains("transfer-encoding")) {
            // Both at once is how request smuggling starts: which one ends the body?
            if (m_request.headers.contains("content-length")) {
                fail(400, "Transfer-Encoding and Content-Length together");
                return;
            }
            if (m_request.header("transfer-encoding").toLower() != "chunked") {
                fail(501, "unsupported transfer encoding");
                return;
            }
            m_chunked = true;
            m_chunk = Chunk::Size;
            m_trailer_bytes = 0;
        } else if (m_request.headers.contains("content-length")) {
            length = content_length(m_request.header("content-length"));
            if (length < 0) {
                fail(400, "bad Content-Length");
                return;
            }
        }
        const bool has_body = m_chunked || length > 0;
        if (m_server->m_screen) {
            if (auto refusal = m_server->m_screen(m_request)) {
                // The body stays unread, so nothing after it can be read either.
                if (has_body)
                    m_keep_alive = false;
                m_state = State::Responding;
                send(std::move(*refusal));
                return;
            }
        }
        if (length > m_request.body_limit) {
            fail(413, "request body too large");
            return;
        }
        m_remaining = length;
        m_request.body_size = length;
        m_hash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
        m_file.reset();
        if (m_remaining > HttpServer::MEMORY_BODY_LIMIT) {
            if (!spill())
                return;
        } else {
            m_request.body.reserve(m_remaining);
        }
        if (has_body && m_request.header("expect").toLower() == "100-continue")
            m_stream->write("HTTP/1.1 100 Continue\r\n\r\n");
        m_state = State::Body;
        arm(Wait::Body);
    }

    // Moves the body to a temporary file once it outgrows the memory limit.
    bool spill()
    {
        m_file = std::make_unique<QTemporaryFile>(m_server->m_temp_dir
                                                  + QStringLiteral("/body-XXXXXX"));
        if (!m_file->open() || m_file->write(m_request.body) != m_request.body.size()) {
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
        disarm();
        HttpResponse response = m_server->m_handler(m_request);
        // A handler that kept the body file renamed it; anything left is removed.
        m_file.reset();
        if (response.deferred) {
            const auto start = std::exchange(response.deferred, nullptr);
            const quint64 awaited = ++m_answers;
            m_awaited = awaited;
            QPointer<HttpConnection> self(this);
            start([self, awaited](HttpResponse answer) {
                if (!self || self->m_awaited != awaited)
                    return;
                self->m_awaited = 0;
                answer.deferred = nullptr;
                self->send(std::move(answer));
            });
            return;
        }
        send(std::move(response));
    }

    void fail(int status, const QByteArray &message)
    {
        m_file.reset();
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
        m_stream->write(out);
        m_out_remaining = (head || !m_out_file) ? 0 : length;
        if (head)
            m_out_file.reset();
        pump();
    }

    // Feeds a file answer to the socket as it drains. Once everything is
    // handed over and the socket has drained below its mark, the connection
    // goes back to reading: a client that sends without reading is held back.
    void pump()
    {
        if (m_state != State::Responding || m_awaited)
            return;
        while (m_out_remaining > 0 && m_stream->pending_output() < WRITE_HIGH_WATER) {
            const QByteArray chunk = m_out_file->read(qMin(WRITE_CHUNK, m_out_remaining));
            if (chunk.isEmpty()) {
                // The file shrank under us: the promised length cannot be kept.
                drop();
                return;
            }
            m_stream->write(chunk);
            m_out_remaining -= chunk.size();
        }
        if (m_out_remaining > 0) {
            arm(Wait::Output);
            return;
        }
        m_out_file.reset();
        if (auto after = std::exchange(m_response.after_sent, nullptr)) {
            after();
            if (m_state != State::Responding)
                return; // dropped by what ran
        }
        if (!m_keep_alive) {
            close_when_written();
            return;
        }
        if (m_stream->pending_output() >= WRITE_HIGH_WATER) {
            arm(Wait::Output);
            return;
        }
        m_response = HttpResponse();
        m_state = State::Headers;
        arm(Wait::Idle);
        process();
    }

    // Ends the connection once the last answer is out: the sending side is
    // shut, and what the client still sends is dropped for a while.
    void close_when_written()
    {
        m_state = State::Closing;
        if (m_stream->pending_output() > 0) {
            arm(Wait::Output);
            return;
        }
        m_response = HttpResponse();
        m_state = State::Lingering;
        arm(Wait::Linger);
        // TLS has its own closing handshake, which a half-closed socket would cut.
        m_stream->shut_down_writing();
        if (m_server->m_tls)
            return;
        // Nothing is left unread that a close could turn into a reset.
        if (m_stream->input_ended()) {
            m_state = State::Closed;
            m_stream->abort();
            finish();
            return;
        }
        m_stream->drop_input();
    }

    void arm(Wait wait)
    {
        const HttpLimits &limits = m_server->m_limits;
        m_wait = wait;
        switch (wait) {
        case Wait::Header:
            m_timer.start(limits.header_timeout_ms);
            break;
        case Wait::Idle:
            m_timer.start(limits.idle_timeout_ms);
            break;
        case Wait::Body:
        case Wait::Output:
            m_timer.start(limits.body_timeout_ms);
            break;
        case Wait::Linger:
            m_timer.start(LINGER_MS);
            break;
        case Wait::None:
            m_timer.stop();
            break;
        }
    }
    void disarm() { arm(Wait::None); }

    void on_timeout()
    {
        switch (m_wait) {
        case Wait::Header:
            if (available() > 0 || m_stream->has_input()) {
                fail(408, "request header timed out");
                return;
            }
            // Not a byte of a request: nothing to answer.
            [[fallthrough]];
        case Wait::Idle:
        case Wait::Output:
        case Wait::Linger:
            m_state = State::Closed;
            m_stream->abort();
            finish();
            return;
        case Wait::Body:
            fail(408, "request body timed out");
            return;
        case Wait::None:
            return;
        }
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_state = State::Closed;
        m_timer.stop();
        m_file.reset();
        m_out_file.reset();
        m_server->forget(this);
        deleteLater();
    }

    HttpServer *m_server;
    Stream *m_stream;
    const bool m_refused;
    State m_state = State::Headers;
    QTimer m_timer;
    Wait m_wait = Wait::None;
    bool m_processing = false;
    // Input read from the socket; what is before m_pos has been parsed.
    QByteArray m_in;
    qsizetype m_pos = 0;
    // How much of the head being read has been searched for its end already.
    qsizetype m_head_scanned = 0;
    HttpRequest m_request;
    qint64 m_remaining = 0;
    bool m_chunked = false;
    Chunk m_chunk = Chunk::Size;
    qint64 m_trailer_bytes = 0;
    bool m_keep_alive = true;
    bool m_finished = false;
    // Numbers deferred answers; the one awaited now, 0 when none is.
    quint64 m_answers = 0;
    quint64 m_awaited = 0;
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
    m_accept_retry = new QTimer(this);
    m_accept_retry->setSingleShot(true);
    connect(m_accept_retry, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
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
    if (m_listener >= 0)
        return true;
    quint16 bound = 0;
    const qintptr listener = listen_socket(m_address, m_port, &bound, &m_error);
    if (listener < 0)
        return false;
    m_listener = listener;
    m_port = bound;
    m_notifier = new QSocketNotifier(listener, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HttpServer::accept_pending);
    return true;
}

void HttpServer::accept_pending()
{
    while (m_listener >= 0) {
        qintptr descriptor = -1;
        switch (accept_connection(m_listener, &descriptor)) {
        case AcceptOutcome::Accepted:
            m_out_of_descriptors = false;
            adopt(descriptor);
            break;
        case AcceptOutcome::Failed:
            break;
        case AcceptOutcome::NoneWaiting:
            return;
        case AcceptOutcome::Unavailable:
            // The waiting connections stay queued in the kernel. Accepting
            // resumes when one of ours ends or after a pause; retrying at
            // once would spin without serving anyone.
            if (!m_out_of_descriptors)
                std::fprintf(stderr,
                             "corvane-devservice: cannot accept connections now, "
                             "probably out of descriptors; waiting\n");
            m_out_of_descriptors = true;
            m_notifier->setEnabled(false);
            m_accept_retry->start(ACCEPT_RETRY_MS);
            return;
        }
    }
}

void HttpServer::adopt(qintptr descriptor)
{
    const bool over_cap = m_connections.size() - m_refusing >= m_limits.max_connections;
    if (over_cap && m_refusing >= REFUSAL_SLOTS) {
        close_descriptor(descriptor);
        return;
    }
    Stream *stream;
    if (m_tls) {
        auto *ssl = new QSslSocket;
        ssl->setSslConfiguration(m_tls_configuration);
        if (!ssl->setSocketDescriptor(descriptor)) {
            delete ssl;
            close_descriptor(descriptor);
            return;
        }
        ssl->setReadBufferSize(READ_BUFFER_BYTES);
        ssl->startServerEncryption();
        stream = Stream::tls(ssl, this);
    } else {
        stream = Stream::plain(descriptor, this);
    }
    auto *connection = new HttpConnection(this, stream, over_cap);
    m_connections.append(connection);
    if (over_cap)
        ++m_refusing;
    connection->start();
}

void HttpServer::forget(HttpConnection *connection)
{
    if (!m_connections.removeOne(connection))
        return;
    if (connection->refused())
        --m_refusing;
    // A descriptor came free: try what waits at once.
    if (m_notifier && !m_notifier->isEnabled())
        m_accept_retry->start(0);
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
    if (m_listener >= 0) {
        // Unregistered before the descriptor goes, and deleted later: go_down()
        // is called from within the event handling of a connection.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
        close_descriptor(m_listener);
        m_listener = -1;
    }
    m_accept_retry->stop();
    const auto connections = m_connections;
    for (HttpConnection *connection : connections)
        connection->drop();
}

} // namespace devservice
