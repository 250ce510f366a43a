#pragma once
// A small HTTP/1.1 server for tests that plays a script: every request it
// receives is recorded whole, and it answers with the next reply of a queue (or
// from a handler). It runs on a thread of its own, so a test may block its own
// thread in a synchronous client call while the server goes on answering.
//
// It listens on 127.0.0.1 on a free port, plain HTTP or, given a certificate
// and key, HTTPS. Connections are kept alive as HTTP/1.1 allows; request bodies
// may come with Content-Length or chunked. Replies can be held back until the
// test lets them go, to see what a client does while its requests are pending.
// A reply may also be made while it is sent: a body of any size generated
// piece by piece as the client takes it (never held whole), or a body
// trickled out a few bytes at a time.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <functional>
#include <memory>

namespace corvane::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // path with query, as sent
    // Every header in the order sent, names as sent; a value is what followed
    // the colon with the blanks right after the colon dropped (trailing blanks,
    // as in "Bearer ", are kept).
    HeaderList headers;
    QByteArray body; // decoded from chunks when sent chunked
    QJsonDocument json; // the body when it is JSON, else null
    bool is_json = false;

    QByteArray path() const; // target without "?query"
    QByteArray query() const; // after "?", empty when none
    // The first header of that name, in any letter case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool has_header(const QByteArray &name) const;
    // The header names in lower case, in the order sent.
    QList<QByteArray> header_names() const;
    QJsonObject json_object() const { return json.object(); }
};

struct ScriptedReply
{
    enum class Kind {
        Answer, // status line, headers, body
        NeverAnswer, // keeps the connection open and stays silent
        CloseAtOnce, // closes the connection without a word
        Generated, // `generated_size` bytes of `body` repeated, made as they are sent
        Trickled, // `body`, `trickle_bytes` every `trickle_interval_ms`
    };
    Kind kind = Kind::Answer;
    int status = 200;
    QByteArray reason; // empty: the usual phrase of the status
    // Sent as given; Content-Length is added unless present.
    HeaderList headers;
    QByteArray body;
    qint64 generated_size = 0;
    // Generated: sent chunked, without announcing the length.
    bool chunked = false;
    int trickle_bytes = 1;
    int trickle_interval_ms = 100;

    static ScriptedReply json(int status, const QJsonObject &body);
    static ScriptedReply json(int status, const QJsonArray &body);
    static ScriptedReply text(int status, const QByteArray &body,
                              const QByteArray &content_type = "text/plain; charset=utf-8");
    static ScriptedReply never_answer();
    static ScriptedReply close_at_once();
    // `size` bytes of `pattern` over and over, with Content-Length or chunked.
    static ScriptedReply generated(int status, qint64 size, const QByteArray &pattern,
                                   bool chunked = false);
    // `body` with its Content-Length, a few bytes at a time.
    static ScriptedReply trickled(int status, const QByteArray &body, int bytes, int interval_ms);
    ScriptedReply &with_header(const QByteArray &name, const QByteArray &value);
};

class ScriptedServer
{
public:
    // Plain HTTP.
    ScriptedServer();
    // HTTPS with this identity; `chain` holds intermediates to send, if any.
    ScriptedServer(const QSslCertificate &certificate, const QSslKey &key,
                   const QList<QSslCertificate> &chain = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool is_listening() const;
    bool is_tls() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    QString base_url() const;

    // Each complete request takes the next queued reply.
    void enqueue(const ScriptedReply &reply);
    void enqueue(const QList<ScriptedReply> &replies);
    // The reply when the queue is empty; at first a 500 with the text
    // "no scripted reply".
    void set_fallback(const ScriptedReply &reply);
    // Decides every reply instead of the queue (an empty function goes back to
    // the queue). It runs on the server's thread.
    void set_handler(std::function<ScriptedReply(const RecordedRequest &)> handler);

    // From now on requests are recorded but get no reply until release(); the
    // reply of each is chosen when it is let go.
    void hold();
    // Replies to every held request, in the order they arrived (across
    // connections too), and to every later one as it comes.
    void release();

    QList<RecordedRequest> requests() const;
    int request_count() const;
    // The latest request; an empty one when there was none.
    RecordedRequest last_request() const;
    // Blocks until at least `count` requests have arrived; false on time-out.
    bool wait_for_requests(int count, int timeout_ms = 5000) const;
    void clear_requests();
    // Connections accepted so far (for HTTPS, before the handshake).
    int connection_count() const;
    // Body bytes of generated and trickled replies handed to the sockets so far.
    qint64 streamed_bytes() const;
    // Generated and trickled replies whose connection ended before their end.
    int cut_off_count() const;
    // TLS handshakes that did not complete (the client refused us, for instance).
    int tls_failure_count() const;

    // Stops listening and drops every connection; the port then refuses.
    void close();

    class Private;

private:
    std::unique_ptr<Private> d;
};

// Reads a PEM certificate or key from tests/data/tls: ca.pem (the test CA),
// server.pem (127.0.0.1 and localhost), other-host.pem (other.invalid), server.key.
QSslCertificate test_certificate(const QString &name);
QSslKey test_private_key(const QString &name = QStringLiteral("server.key"));
// Makes every TLS connection the process opens from now on trust the test CA,
// for clients that build their own network access and cannot be handed a
// configuration.
void trust_test_ca();

// A local port nothing listens on: connecting to it is refused.
quint16 closed_port();

} // namespace corvane::test
