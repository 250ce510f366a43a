// The scripted server other tests lean on, spoken to with raw sockets so that
// the bytes on the wire are exactly the ones the test wrote.

#include "tests/support/scripted_server.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

using corvane::test::RecordedRequest;
using corvane::test::ScriptedReply;
using corvane::test::ScriptedServer;

namespace {

// Reads one whole answer (status line, headers, Content-Length body).
QByteArray read_answer(QAbstractSocket &socket)
{
    // Bytes collect here until the head and the declared body are both complete, because TCP may
    // deliver an answer in pieces of any size.
    QByteArray data;
    for (;;) {
        const qsizetype head_end = data.indexOf("\r\n\r\n");
        if (head_end >= 0) {
            // Lower-casing lets the header match in any spelling and shifts no bytes, so the
            // position found also holds in the untouched data.
            const qsizetype mark = data.toLower().indexOf("content-length:");
            const qsizetype line_end = data.indexOf("\r\n", mark);
            // The header name with its colon is 15 characters, so the slice starts right behind it
            // and stops at the line end. For "Content-Length: 7" it is " 7", which trims to 7.
            const qsizetype length
                = data.mid(mark + 15, line_end - mark - 15).trimmed().toLongLong();
            // The 4 is the blank line's "\r\n\r\n". Bytes beyond the declared body are returned
            // too, so a second answer that arrived in the same read is not lost.
            if (data.size() >= head_end + 4 + length)
                return data;
        }
        // On a timeout or a closed connection the caller gets whatever came in, and its own
        // assertion then fails with that text.
        if (!socket.waitForReadyRead(10000))
            return data;
        data += socket.readAll();
    }
}

} // namespace

// Servers and sockets are locals of each case, so no queue or recorded request carries over. Waits
// of 10000 ms are upper limits for things that should happen; waits of 100 ms are expected to run
// out, showing that something does not happen.
class TestScriptedServer : public QObject
{
    Q_OBJECT

private slots:
    void records_requests_and_answers_in_order_on_one_connection()
    {
        ScriptedServer server;
        QVERIFY(server.is_listening());
        // Replies leave the queue in request order: the POST gets the 201, the GET gets the 404.
        server.enqueue(
            {ScriptedReply::json(201, QJsonObject {{"a", 1}}).with_header("X-Extra", "yes"),
             ScriptedReply::text(404, "gone")});
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(10000));

        // The declared length must equal the body exactly: {"k":"v"} is 9 bytes. A larger number
        // would leave the server waiting for more, a smaller one would spill into the next
        // request.
        socket.write("POST /api/v1/x?y=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer \r\n"
                     "Content-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"k\":\"v\"}");
        const QByteArray first = read_answer(socket);
        QVERIFY2(first.startsWith("HTTP/1.1 201 Created\r\n"), first.constData());
        QVERIFY(first.contains("\r\nX-Extra: yes\r\n"));
        QVERIFY(first.endsWith("\r\n\r\n{\"a\":1}"));

        // Sent on the same socket once the first answer is read in full, which is what the
        // connection count of 1 further down relies on.
        socket.write("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
        const QByteArray second = read_answer(socket);
        QVERIFY2(second.startsWith("HTTP/1.1 404 Not Found\r\n"), second.constData());
        QVERIFY(second.endsWith("gone"));

        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].target, QByteArray("/api/v1/x?y=1"));
        // The target keeps the query string, while path() and query() give the parts before and
        // after the question mark.
        QCOMPARE(requests[0].path(), QByteArray("/api/v1/x"));
        QCOMPARE(requests[0].query(), QByteArray("y=1"));
        QCOMPARE(requests[0].header("authorization"), QByteArray("Bearer "));
        // Names are expected in lower case and in the order they were sent, however the client
        // spelled them.
        QCOMPARE(requests[0].header_names(),
                 (QList<QByteArray> {"host", "authorization", "content-type", "content-length"}));
        QVERIFY(requests[0].is_json);
        QCOMPARE(requests[0].json_object().value("k").toString(), QStringLiteral("v"));
        QCOMPARE(requests[1].method, QByteArray("GET"));
        QVERIFY(requests[1].body.isEmpty());
        QVERIFY(!requests[1].is_json);
        QCOMPARE(server.connection_count(), 1);
        // The queue is used up: the fallback answers.
        socket.write("GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
        // No fallback was set in this case, so the default one answers, with status 500.
        QVERIFY(read_answer(socket).startsWith("HTTP/1.1 500 "));
    }

    // The body {"a":12} travels as chunks of 4, 3 and 1 bytes: {"a" then :12 then }. The first
    // write stops before the line break that closes the first chunk, so the decoder has to keep
    // its state between reads.
    void decodes_chunked_bodies_split_across_writes()
    {
        ScriptedServer server;
        server.set_fallback(ScriptedReply::text(200, "ok"));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"");
        // Without the flush the bytes could still sit in the socket's write buffer, and the check
        // below would pass without the server having seen half a request.
        socket.flush();
        QVERIFY(!server.wait_for_requests(1, 100)); // incomplete: not recorded yet
        // The second chunk's size line carries an extension after the semicolon, which must not
        // end up in the size or the body. The zero-sized chunk ends the request.
        socket.write("\r\n3;ext=1\r\n:12\r\n1\r\n}\r\n0\r\n\r\n");
        QVERIFY(read_answer(socket).startsWith("HTTP/1.1 200 OK"));
        QCOMPARE(server.last_request().body, QByteArray("{\"a\":12}"));
        QCOMPARE(server.last_request().json_object().value("a").toInt(), 12);
    }

    void closes_at_once_when_told()
    {
        ScriptedServer server;
        server.enqueue(ScriptedReply::close_at_once());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write("GET / HTTP/1.1\r\n\r\n");
        // waitForDisconnected() returns false when the socket is already unconnected, so the state
        // is checked as well.
        QVERIFY(socket.waitForDisconnected(10000)
                || socket.state() == QAbstractSocket::UnconnectedState);
        QVERIFY(socket.readAll().isEmpty());
        // The request is recorded even though it gets no reply.
        QCOMPARE(server.request_count(), 1);
    }

    void holds_replies_until_released()
    {
        ScriptedServer server;
        // Holding starts before any request is sent, so no reply can slip out early.
        server.hold();
        server.enqueue({ScriptedReply::text(200, "one"), ScriptedReply::text(200, "two"),
                        ScriptedReply::text(200, "three"), ScriptedReply::text(200, "four")});
        QTcpSocket first;
        QTcpSocket second;
        for (QTcpSocket *socket : {&first, &second}) {
            socket->connectToHost(QHostAddress::LocalHost, server.port());
            QVERIFY(socket->waitForConnected(10000));
        }
        // Two requests in a row on one connection, one on the other.
        first.write("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
        first.flush();
        // Both requests of the first connection must be recorded before the second connection
        // writes. That fixes the arrival order as /a, /b, /c and makes "three" the reply due to
        // /c.
        QVERIFY(server.wait_for_requests(2, 10000));
        second.write("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
        second.flush();
        QVERIFY(server.wait_for_requests(3, 10000));
        // Recorded, yet not a byte of reply.
        QVERIFY(!first.waitForReadyRead(100));
        QVERIFY(!second.waitForReadyRead(100));

        server.release();
        // The replies are taken in the order the requests arrived.
        QByteArray on_first = read_answer(first);
        // One read may bring both answers or only the first, so reading goes on until two status
        // lines are there.
        while (on_first.count("HTTP/1.1 ") < 2 && first.waitForReadyRead(10000))
            on_first += first.readAll();
        // A missing "one" gives -1, which would pass the order comparison alone, hence the
        // separate check. A missing "two" gives -1 and fails it.
        QVERIFY2(on_first.indexOf("one") >= 0 && on_first.indexOf("one") < on_first.indexOf("two"),
                 on_first.constData());
        QVERIFY(read_answer(second).endsWith("three"));
        // Later requests are answered as they come.
        second.write("GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(read_answer(second).endsWith("four"));
        QCOMPARE(server.request_count(), 4);
    }

    void closed_port_refuses()
    {
        QTcpSocket socket;
        // The refusal is checked by its error code below, since a plain timeout would also make
        // waitForConnected() return false.
        socket.connectToHost(QHostAddress::LocalHost, corvane::test::closed_port());
        QVERIFY(!socket.waitForConnected(10000));
        QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
    }

    void serves_https_with_the_test_identity()
    {
        ScriptedServer server(corvane::test::test_certificate("server.pem"),
                              corvane::test::test_private_key());
        QVERIFY(server.is_listening());
        QVERIFY(server.base_url().startsWith("https://127.0.0.1:"));
        server.enqueue(ScriptedReply::text(200, "secure"));
        QSslSocket socket;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // This replaces the default authorities, so the handshake succeeds only if the server's
        // certificate leads back to the test authority.
        configuration.setCaCertificates({corvane::test::test_certificate("ca.pem")});
        socket.setSslConfiguration(configuration);
        // The configuration has to be set before this call, which starts the handshake. The
        // address given here is also the name the certificate is checked against.
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        socket.write("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(read_answer(socket).endsWith("secure"));
        QCOMPARE(server.last_request().target, QByteArray("/s"));
    }

    void close_makes_the_port_refuse()
    {
        ScriptedServer server;
        // The number is read while the server still listens, because it is needed after close().
        const quint16 port = server.port();
        server.close();
        QVERIFY(!server.is_listening());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!socket.waitForConnected(10000));
        QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
    }
};

// This main creates a QCoreApplication, which is enough for sockets and needs no display.
QTEST_GUILESS_MAIN(TestScriptedServer)
#include "test_scripted_server.moc"
