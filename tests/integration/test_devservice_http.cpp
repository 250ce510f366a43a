// The development service's HTTP layer under hostile or broken clients, over
// raw sockets: pipelining, chunk sizes, strict parsing, refusals before the
// body, time-outs, the connection cap and running out of descriptors.

#include "tests/support/devservice_runner.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <memory>
#include <vector>

#include <sys/socket.h>

using corvane::test::DevService;
using corvane::test::DevServiceOptions;

namespace {

// Generous: CI runs the suites side by side on two cores.
constexpr int WAIT_MS = 30000;

// Gives the value of an Authorization field without its name, because raw requests and header
// pairs add the name in different ways. The Base64 covers user, colon and password as one text.
QByteArray basic(const QByteArray &user, const QByteArray &password)
{
    return "Basic " + QByteArray(user + ':' + password).toBase64();
}

// The digest in lower-case hexadecimal, 64 characters long. Uploads use it as the object's name,
// so an expected 200 also depends on the service having taken in exactly these bytes.
QByteArray sha256_hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// A URL without a port would give -1 here, which the cast turns into 65535, so the service's URL
// has to carry its port.
quint16 port_of(const DevService &service)
{
    return quint16(QUrl(service.url()).port());
}

// A client connection that sends bytes exactly as given and keeps what comes back.
class RawClient
{
public:
    // Success means that the system completed the TCP handshake. The service may not have accepted
    // the connection yet, so tests that need it taken in also wait for an answer.
    bool connect_to(const DevService &service)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port_of(service));
        return m_socket.waitForConnected(WAIT_MS);
    }
    QTcpSocket &socket() { return m_socket; }

    // The flush hands over what the system takes without blocking. The rest stays in Qt's buffer
    // and leaves during later waits or in the event loop, so a caller that needs everything gone
    // must watch bytesToWrite().
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    // Moves what has arrived into the store without waiting. The returned reference is to that
    // store, so its content grows with later calls and is emptied by forget_received().
    const QByteArray &received()
    {
        m_received += m_socket.readAll();
        return m_received;
    }
    // Takes in the socket's waiting bytes before clearing; otherwise they would turn up at the
    // front of the next answer and status() would read them.
    void forget_received()
    {
        received();
        m_received.clear();
    }

    // Reads until `enough` holds for what came, the service closes, or the wait runs out.
    bool read_until(const std::function<bool(const QByteArray &)> &enough, int ms = WAIT_MS)
    {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            // The bytes are tested before the connection state, so an answer that arrives together
            // with the close still counts as success.
            if (enough(received()))
                return true;
            if (m_socket.state() != QAbstractSocket::ConnectedState || deadline.hasExpired())
                return false;
            // The wait is kept between 1 and 1000 ms: with 30000 ms left it is 1000, with 250 left
            // it is 250. New data ends it sooner, and the loop then tests everything received so
            // far.
            m_socket.waitForReadyRead(
                int(qBound(qint64(1), deadline.remainingTime(), qint64(1000))));
        }
    }
    // Stops at the first blank line. Part of the body may be in by then, and an interim answer
    // such as 100 Continue satisfies it too.
    bool read_head()
    {
        return read_until([](const QByteArray &in) { return in.contains("\r\n\r\n"); });
    }
    // True once the service has closed the connection.
    bool wait_closed()
    {
        // Keeps reading while it waits, so a full read buffer does not hold back the rest of the
        // answer or the news of the close. The last read after the loop collects bytes that came
        // along with the close.
        const QDeadlineTimer deadline(WAIT_MS);
        while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            received();
            m_socket.waitForReadyRead(
                int(qBound(qint64(1), deadline.remainingTime(), qint64(1000))));
        }
        received();
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

    // The status of the first answer; 0 when none has come.
    int status()
    {
        const QByteArray &in = received();
        // The prefix is nine characters and the code three, hence the minimum of 12: "HTTP/1.1 404
        // Not Found" gives 404. Looking at the start of the store means that an earlier answer has
        // to be forgotten before a later one can be judged.
        if (!in.startsWith("HTTP/1.1 ") || in.size() < 12)
            return 0;
        return in.mid(9, 3).toInt();
    }

    // A connection whose request got `status`, or none; `read_buffer` above 0
    // caps what the client takes in before it stops reading.
    static std::unique_ptr<RawClient> served(const DevService &service, const QByteArray &request,
                                             int status, qint64 read_buffer = 0)
    {
        auto client = std::make_unique<RawClient>();
        // Zero means no limit to Qt. With a limit, Qt stops reading from the system once its
        // buffer is full, and the unread answer then backs up towards the service.
        client->m_socket.setReadBufferSize(read_buffer);
        if (!client->connect_to(service))
            return nullptr;
        client->send(request);
        client->read_head();
        // Returning nothing destroys the client and closes its connection, so a caller can try
        // again without its own failed attempt taking up a place.
        if (client->status() != status)
            return nullptr;
        // Leaves the connection open with an empty store, so the next status() speaks of the next
        // request.
        client->forget_received();
        return client;
    }

    // One request and its answer's head on a connection of its own; the status.
    static int round_trip(const DevService &service, const QByteArray &request)
    {
        // The client is local, so the connection closes on return. The result is 0 if connecting
        // fails or no status line comes in time.
        RawClient client;
        if (!client.connect_to(service))
            return 0;
        client.send(request);
        client.read_head();
        return client.status();
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// Runs the event loop until `condition` holds or the wait runs out.
bool wait_for(const std::function<bool()> &condition, int ms = WAIT_MS)
{
    // The condition is tested before the deadline, so one that holds at the last moment still
    // wins. Waiting through qWait() matters: received() does not block, and it is the event loop
    // that moves bytes for the sockets being watched. A condition that blocks can stretch the
    // total beyond `ms`.
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

// A complete request without credentials whose expected answer is 404. The tests use it as a sign
// of life: 404 means that the request was parsed and answered, while 503 or 0 means that the
// connection was turned away or got nothing.
const QByteArray PROBE = "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n";

// A sign-in of alice as raw bytes; its password is checked on a worker thread.
QByteArray sign_in_request(const DevService &service, const QByteArray &password)
{
    // The password goes into the JSON as it is, so it must not hold quotes, backslashes or control
    // characters.
    const QByteArray body
        = R"({"username":"alice","password":")" + password + R"(","token_name":"t"})";
    return "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
        + service.app_token().toUtf8() + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Hidden files are counted as well, or a temporary file with a leading dot would go unnoticed. A
// folder that does not exist also counts as empty.
bool temp_folder_is_empty(const DevService &service)
{
    return QDir(service.data_dir() + "/tmp").entryList(QDir::Files | QDir::Hidden).isEmpty();
}

// A computer record of `user` named `name`, with its repository made.
bool add_repository(DevService &service, const QString &user, const QString &password,
                    const QString &name)
{
    QString token;
    // Connections may be refused while a capped service still holds an old one.
    for (QDeadlineTimer deadline(WAIT_MS); token.isEmpty() && !deadline.hasExpired();)
        token = service.login(user, password);
    // The uuid joins account and name, so equal names under two accounts still give different
    // records.
    const QJsonObject body {{"name", name},
                            {"uuid", QString(user + '/' + name)},
                            {"restic_username", user},
                            {"restic_password", password}};
    int created = 0;
    // Every status but 201 leads to another attempt. Each of the three loops has its own deadline
    // and the steps go on after a failure, so a service that keeps refusing costs up to three full
    // waits before the result is false.
    for (QDeadlineTimer deadline(WAIT_MS); created != 201 && !deadline.hasExpired();)
        created = service
                      .request("POST", "/api/v1/backups/create", QJsonDocument(body).toJson(),
                               {{"Authorization", "Bearer " + token.toUtf8()}})
                      .status;
    // The record is made with the token of the sign-in, the repository with the account's name and
    // password. The record comes first because the repository belongs to it.
    int made = 0;
    for (QDeadlineTimer deadline(WAIT_MS); made != 200 && !deadline.hasExpired();)
        made = service
                   .request("POST", "/repo/" + user + '/' + name + "/?create=true", {},
                            {{"Authorization", basic(user.toUtf8(), password.toUtf8())}})
                   .status;
    return created == 201 && made == 200;
}

// Two accounts, so that one's valid credentials can be tried on the other's repository.
DevServiceOptions with_arguments(const QStringList &arguments)
{
    DevServiceOptions options;
    options.users = {{"alice", "alice-password"}, {"bob", "bob-password"}};
    options.extra_arguments = arguments;
    return options;
}

} // namespace

// Most tests share one running service and alice's repository, so each has to leave the service
// able to answer the next. Tests that need other limits start a service of their own.
class TestDevServiceHttp : public QObject
{
    Q_OBJECT

private:
    DevService m_service {with_arguments({})};
    // Holds the whole field line with its line end, so it can be put between other fields of a raw
    // head.
    const QByteArray m_alice_auth = "Authorization: " + basic("alice", "alice-password") + "\r\n";
    const QByteArray m_repo = "/repo/alice/Raw-PC/";
    // Time-outs of a fraction of a second.
    std::unique_ptr<DevService> m_impatient;

private slots:
    // Runs before every test and data function. If a check fails here, Qt Test skips the tests,
    // which could not work without the service and the repositories.
    void initTestCase()
    {
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        QVERIFY(add_repository(m_service, "alice", "alice-password", "Raw-PC"));
        QVERIFY(add_repository(m_service, "bob", "bob-password", "Bob-PC"));
    }

    void pipelined_burst_is_answered_in_order()
    {
        // The probe is 39 bytes long, so the burst is 780000 bytes in one write, sent before any
        // answer is read. What the system does not take at once goes out while the answers are
        // being read.
        constexpr int COUNT = 20000;
        RawClient client;
        QVERIFY(client.connect_to(m_service));
        client.send(PROBE.repeated(COUNT));
        const bool all = client.read_until(
            [](const QByteArray &in) { return in.count("HTTP/1.1 404 ") == COUNT; }, 120000);
        // Counts answers of any status for the message, which tells a burst that stopped early
        // from one that got other statuses.
        QVERIFY2(all, qPrintable(QString("%1 answers").arg(client.received().count("HTTP/1.1 "))));
        QVERIFY(m_service.is_running());
        // A fresh connection shows that the service still accepts clients, beyond having finished
        // the old one.
        QCOMPARE(RawClient::round_trip(m_service, PROBE), 404);
    }

    void chunk_sizes_data()
    {
        // Each row is the part after a valid head with chunked encoding. Rows with 413 send no
        // data after the large size, so the size line alone has to bring the refusal.
        QTest::addColumn<QByteArray>("chunks");
        QTest::addColumn<int>("status");
        // The second size is the largest signed 64-bit number. Added to the 4 bytes already taken
        // in, it overflows, and a sum that wrapped to a negative number would pass a plain
        // comparison with the limit.
        QTest::newRow("wrapping past the limit after a first chunk")
            << QByteArray("4\r\nabcd\r\n7fffffffffffffff\r\n") << 413;
        // This is 2147483649, one byte more than 2 GiB.
        QTest::newRow("beyond the limit at once") << QByteArray("80000001\r\n") << 413;
        // Seventeen hexadecimal digits do not fit into 64 bits, so the parser has to notice the
        // overflow while it reads the digits.
        QTest::newRow("beyond 64 bits") << QByteArray("1ffffffffffffffff\r\n") << 413;
        // Signs, a 0x prefix and leading blanks are taken by lenient parsers such as strtoull,
        // which would read a number here. The service has to insist on bare hexadecimal digits.
        QTest::newRow("negative") << QByteArray("-4\r\nabcd\r\n0\r\n\r\n") << 400;
        QTest::newRow("plus sign") << QByteArray("+4\r\nabcd\r\n0\r\n\r\n") << 400;
        QTest::newRow("0x prefix") << QByteArray("0x4\r\nabcd\r\n0\r\n\r\n") << 400;
        QTest::newRow("leading space") << QByteArray(" 4\r\nabcd\r\n0\r\n\r\n") << 400;
        QTest::newRow("not hexadecimal") << QByteArray("4g\r\nabcd\r\n0\r\n\r\n") << 400;
        QTest::newRow("empty size") << QByteArray("\r\nabcd\r\n0\r\n\r\n") << 400;
        // A blank after the digits is an error when the line ends there, yet allowed before an
        // extension, as the last row shows.
        QTest::newRow("trailing space") << QByteArray("4 \r\nabcd\r\n0\r\n\r\n") << 400;
        QTest::newRow("trailing tab") << QByteArray("4\t\r\nabcd\r\n0\r\n\r\n") << 400;
        // The first chunk is valid and already taken in when the error comes, so this row also
        // covers the clean-up of a body that was partly received.
        QTest::newRow("trailing space on the last chunk")
            << QByteArray("4\r\nabcd\r\n0 \r\n\r\n") << 400;
        QTest::newRow("well formed, with an extension")
            << QByteArray("4;name=value\r\nabcd\r\n0\r\n\r\n") << 200;
        QTest::newRow("blank before an extension")
            << QByteArray("4 ;name=value\r\nabcd\r\n0\r\n\r\n") << 200;
    }

    void chunk_sizes()
    {
        QFETCH(QByteArray, chunks);
        QFETCH(int, status);
        RawClient client;
        QVERIFY(client.connect_to(m_service));
        // The object is named after the digest of "abcd", the content that the well-formed rows
        // decode to. Those rows get 200 if sizes, extensions and line ends have been kept out of
        // the data.
        client.send("POST " + m_repo + "data/" + sha256_hex("abcd") + " HTTP/1.1\r\nHost: x\r\n"
                    + m_alice_auth + "Transfer-Encoding: chunked\r\n\r\n" + chunks);
        QVERIFY2(client.read_head(), client.received().constData());
        QCOMPARE(client.status(), status);
        // Checked for refused bodies as well as stored ones: neither may leave a temporary file
        // behind.
        QVERIFY(temp_folder_is_empty(m_service));
    }

    void strict_parsing_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        // 71680 bytes, above the 65536 that the row for the large header is about.
        const QByteArray big(70 * 1024, 'a');
        QTest::newRow("no Host in HTTP/1.1") << QByteArray("GET /x HTTP/1.1\r\n\r\n") << 400;
        QTest::newRow("two Host fields")
            << QByteArray("GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << 400;
        // Differing lengths leave it open where the body ends and the next request begins, so the
        // request is refused instead of one of them being picked.
        QTest::newRow("two different Content-Length fields")
            << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                          "Content-Length: 3\r\n\r\nabc")
            << 400;
        QTest::newRow("two different lengths in one field")
            << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 3\r\n\r\nabc") << 400;
        // Two ways to frame one body: by the chunks it ends after "0", by the length after five
        // bytes. Guessing wrong would turn the remainder into a request.
        QTest::newRow("Transfer-Encoding with Content-Length")
            << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Length: 5\r\n\r\n0\r\n\r\n")
            << 400;
        QTest::newRow("plus sign in Content-Length")
            << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab") << 400;
        QTest::newRow("HTTP/1.2") << QByteArray("GET /x HTTP/1.2\r\nHost: x\r\n\r\n") << 400;
        QTest::newRow("HTTP/2.0") << QByteArray("GET /x HTTP/2.0\r\nHost: x\r\n\r\n") << 400;
        // A comparison of the first eight characters would take this for HTTP/1.1.
        QTest::newRow("HTTP/1.1 with more after it")
            << QByteArray("GET /x HTTP/1.10\r\nHost: x\r\n\r\n") << 400;
        QTest::newRow("space before the colon")
            << QByteArray("GET /x HTTP/1.1\r\nHost : x\r\n\r\n") << 400;
        QTest::newRow("folded field line")
            << QByteArray("GET /x HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n  X-Other: b\r\n\r\n") << 400;
        QTest::newRow("header over 64 KB in one piece")
            << QByteArray("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n") << 431;
        // Host is required from HTTP/1.1 on. In this table 404 means that the request passed the
        // parser and only its path was not found.
        QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /x HTTP/1.0\r\n\r\n") << 404;
        // Repeating the same length is harmless because both fields agree on where the body ends.
        QTest::newRow("the same Content-Length twice")
            << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                          "Content-Length: 2\r\n\r\nab")
            << 404;
        QTest::newRow("HTTP/1.1 with Host") << PROBE << 404;

        // Field values: visible characters, obs-text, spaces and tabs only.
        const auto with_note = [](const QByteArray &value) -> QByteArray {
            return "GET /x HTTP/1.1\r\nHost: x\r\nX-Note: " + value + "\r\n\r\n";
        };
        // The explicit length keeps the NUL in the value. Built from the literal alone, the array
        // would end after "a".
        QTest::newRow("NUL in a field value") << with_note(QByteArray("a\0b", 3)) << 400;
        QTest::newRow("bare CR in a field value") << with_note("a\rb") << 400;
        QTest::newRow("bare CR at the end of a field value") << with_note("ab\r") << 400;
        QTest::newRow("escape character in a field value") << with_note("a\x1b[2Jb") << 400;
        QTest::newRow("DEL in a field value") << with_note("a\x7f") << 400;
        QTest::newRow("vertical tab in a field value") << with_note("a\vb") << 400;
        QTest::newRow("bare CR in the request line")
            << QByteArray("GET /x\r HTTP/1.1\r\nHost: x\r\n\r\n") << 400;
        // The last two bytes are above 0x7f, so this row fails if the check for control characters
        // treats bytes as signed and takes them for negative values.
        QTest::newRow("tab and obs-text in a field value") << with_note("a\tb \xc3\xa9") << 404;

        // Host: uri-host [":" port].
        const auto with_host = [](const QByteArray &host) -> QByteArray {
            return "GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        };
        QTest::newRow("Host with a space") << with_host("a b") << 400;
        QTest::newRow("Host with a path") << with_host("a/b") << 400;
        QTest::newRow("Host with user information") << with_host("user@a") << 400;
        QTest::newRow("Host with a port of letters") << with_host("a:http") << 400;
        QTest::newRow("Host with two ports") << with_host("a:1:2") << 400;
        QTest::newRow("Host with a bad escape") << with_host("a%zz") << 400;
        QTest::newRow("Host with an unclosed IPv6 literal") << with_host("[::1") << 400;
        // Without brackets, the colons of the address cannot be told from the one before a port.
        QTest::newRow("Host with a bare IPv6 address") << with_host("::1") << 400;
        QTest::newRow("Host with a bad IPv6 literal") << with_host("[::g]") << 400;
        QTest::newRow("Host with text after the literal") << with_host("[::1]x") << 400;
        QTest::newRow("Host with NUL") << with_host(QByteArray("a\0", 2)) << 400;
        QTest::newRow("Host name and port") << with_host("localhost:8700") << 404;
        QTest::newRow("Host IPv4 address and port") << with_host("127.0.0.1:8700") << 404;
        QTest::newRow("Host IPv6 literal and port") << with_host("[::1]:8700") << 404;
        // The colon may stand without digits after it, so "x:" is valid while "a:http" is not.
        QTest::newRow("Host with an empty port") << with_host("x:") << 404;
        QTest::newRow("Host with an escape") << with_host("a%2Db") << 404;
        // The field is there and its value is empty, which differs from the refused request that
        // has no Host at all.
        QTest::newRow("empty Host") << with_host("") << 404;
    }

    void strict_parsing()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QCOMPARE(RawClient::round_trip(m_service, request), status);
    }

    void half_closed_client_gets_its_answers_data()
    {
        // The sign-in carries the service's token, so it is built here, after initTestCase() has
        // started the service.
        const QByteArray sign_in = sign_in_request(m_service, "alice-password");
        QTest::addColumn<QByteArray>("requests");
        QTest::addColumn<QList<int>>("statuses");
        QTest::newRow("one request") << PROBE << QList<int> {404};
        QTest::newRow("three pipelined requests")
            << PROBE.repeated(3) << QList<int> {404, 404, 404};
        // The password check runs on a worker thread: its answer comes well after the end.
        QTest::newRow("a sign-in answered later") << sign_in << QList<int> {200};
        // The last probe could be answered at once, but its answer has to wait behind the sign-in
        // to keep the order of the requests.
        QTest::newRow("a sign-in between other requests")
            << PROBE + sign_in + PROBE << QList<int> {404, 200, 404};
        QTest::newRow("a request begun and never finished")
            << PROBE + "GET /x HTTP/1.1\r\nHost:" << QList<int> {404};
        // Three of ten announced bytes arrive before the end, so the body can no longer be
        // completed. Only the probe ahead of it gets an answer.
        QTest::newRow("a body cut short")
            << PROBE + "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"
            << QList<int> {404};
    }

    void half_closed_client_gets_its_answers()
    {
        QFETCH(QByteArray, requests);
        QFETCH(QList<int>, statuses);
        RawClient client;
        QVERIFY(client.connect_to(m_service));
        client.send(requests);
        // shutdown() works on the descriptor and knows nothing of Qt's write buffer. Bytes still
        // in that buffer could not be sent afterwards, so it has to be empty first.
        while (client.socket().bytesToWrite() > 0)
            QVERIFY(client.socket().waitForBytesWritten(WAIT_MS));
        // Done sending; the client still reads.
        QCOMPARE(::shutdown(int(client.socket().socketDescriptor()), SHUT_WR), 0);
        // Closing is the service's part: it has to deliver what it owes and then end the
        // connection, although the client's end of input came earlier.
        QVERIFY(client.wait_closed());
        const QByteArray &in = client.received();
        QList<int> got;
        // Collects the code of each status line in order of arrival, so a missing, additional or
        // swapped answer shows up in the comparison of the lists.
        for (qsizetype at = in.indexOf("HTTP/1.1 "); at >= 0; at = in.indexOf("HTTP/1.1 ", at + 1))
            got.append(in.mid(at + 9, 3).toInt());
        QCOMPARE(got, statuses);
        QVERIFY(m_service.is_running());
        QCOMPARE(RawClient::round_trip(m_service, PROBE), 404);
    }

    void refused_before_the_body_data()
    {
        // The wrong password differs from the right one in its last letter alone. Bob's
        // credentials are valid but not for alice's repository, which gives 403 where a failed
        // check gives 401.
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<bool>("expect_continue");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password, waiting for 100 Continue")
            << basic("alice", "alice-passwore") << true << 401;
        QTest::newRow("wrong password, body still to come")
            << basic("alice", "alice-passwore") << false << 401;
        QTest::newRow("no credentials") << QByteArray() << false << 401;
        QTest::newRow("another account's credentials, waiting for 100 Continue")
            << basic("bob", "bob-password") << true << 403;
        QTest::newRow("another account's credentials, body still to come")
            << basic("bob", "bob-password") << false << 403;
    }

    void refused_before_the_body()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(bool, expect_continue);
        QFETCH(int, status);
        RawClient client;
        QVERIFY(client.connect_to(m_service));
        // A gigabyte announced, not a byte of it sent: only the head can be answered.
        client.send(
            "POST " + m_repo + "data/" + QByteArray(64, 'a') + " HTTP/1.1\r\nHost: x\r\n"
            + (authorization.isEmpty() ? QByteArray() : "Authorization: " + authorization + "\r\n")
            + (expect_continue ? "Expect: 100-continue\r\n" : "")
            + "Content-Length: 1073741824\r\n\r\n");
        QVERIFY(client.read_head());
        QCOMPARE(client.status(), status);
        // The status check sees the first answer. This one also catches a 100 Continue that came
        // after it, which would invite the gigabyte.
        QVERIFY(!client.received().contains("100 Continue"));
        QVERIFY(temp_folder_is_empty(m_service));
    }

    void accepted_body_follows_100_continue()
    {
        const QByteArray content(300000, 'c'); // large enough to go through a temporary file
        RawClient client;
        QVERIFY(client.connect_to(m_service));
        // Sends the head alone and holds the content back, as a client does that waits for
        // permission.
        client.send("POST " + m_repo + "data/" + sha256_hex(content) + " HTTP/1.1\r\nHost: x\r\n"
                    + m_alice_auth + "Expect: 100-continue\r\nContent-Length: "
                    + QByteArray::number(content.size()) + "\r\n\r\n");
        QVERIFY(client.read_head());
        QCOMPARE(client.received(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        // Without this, status() would go on reading 100 from the interim answer and not the final
        // status.
        client.forget_received();
        client.send(content);
        QVERIFY(client.read_head());
        QCOMPARE(client.status(), 200);
        QVERIFY(temp_folder_is_empty(m_service));
    }

    void failed_sign_ins_leave_other_calls_free()
    {
        // One more client than this is opened, 49 in all: the last one makes the unrelated call.
        constexpr int SIGN_INS = 48;
        const QByteArray sign_in = sign_in_request(m_service, "wrong");
        std::vector<std::unique_ptr<RawClient>> clients;
        // Every connection is taken in and served once before the burst.
        for (int i = 0; i <= SIGN_INS; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            QVERIFY(clients.back()->connect_to(m_service));
            clients.back()->send(PROBE);
            QVERIFY(clients.back()->read_head());
            clients.back()->forget_received();
        }
        // Taken out of the list so that neither the burst nor the count of answered sign-ins
        // includes it.
        const std::unique_ptr<RawClient> other = std::move(clients.back());
        clients.pop_back();
        for (auto &client : clients)
            client->send(sign_in);
        const auto answered = [&] {
            int count = 0;
            for (auto &client : clients)
                count += client->received().contains("\r\n\r\n") ? 1 : 0;
            return count;
        };
        // Once the service is busy checking passwords, one more call comes in.
        QVERIFY(wait_for([&] { return answered() > 0; }));
        other->send(PROBE);
        QVERIFY(wait_for([&] { return other->received().contains("\r\n\r\n"); }));
        // Counted as soon as the other answer is seen. A count of 48 would mean that the call had
        // queued behind the whole burst; a lower one shows that it was served in between.
        const int before_the_other = answered();
        QVERIFY2(before_the_other < SIGN_INS,
                 "the other call waited until every sign-in had been checked");
        QVERIFY(wait_for([&] { return answered() == SIGN_INS; }));
        // A wrong password gives 403 at the sign-in, unlike the 401 of the repository paths.
        for (auto &client : clients)
            QCOMPARE(client->status(), 403);
        QCOMPARE(other->status(), 404);
        // A sign-in with the right password still works after 48 failures, so these do not lock
        // the account.
        QVERIFY(!m_service.login("alice", "alice-password").isEmpty());
    }

    void silent_clients_are_timed_out_data()
    {
        // A status of 0 stands for a connection closed without any answer. After a finished
        // request the closing is silent too, so the 404 seen there belongs to the probe. The 408
        // is for a request that was begun.
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("status");
        QTest::newRow("nothing at all") << QByteArray() << 0;
        QTest::newRow("nothing after an answer") << PROBE << 404;
        QTest::newRow("head never finished") << QByteArray("GET /x HTTP/1.1\r\nHost: x\r\n") << 408;
        QTest::newRow("body announced, never sent")
            << QByteArray("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc") << 408;
    }

    void silent_clients_are_timed_out()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, status);
        // Kept in a member so that the rows share one service. All three limits are 300 ms, far
        // below the wait for the close, whichever phase the client falls silent in.
        if (!m_impatient)
            m_impatient = std::make_unique<DevService>(
                with_arguments({"--header-timeout-ms", "300", "--idle-timeout-ms", "300",
                                "--body-timeout-ms", "300"}));
        QVERIFY2(m_impatient->start(), qPrintable(m_impatient->error()));
        RawClient client;
        QVERIFY(client.connect_to(*m_impatient));
        client.send(sent);
        QVERIFY(client.wait_closed());
        QCOMPARE(client.status(), status);
    }

    void connections_beyond_the_cap_get_503_and_a_stalled_reader_is_cut_off()
    {
        // With a single place, each connection still open blocks the next one. That is why the
        // requests below are repeated until they get through.
        DevService service(with_arguments({"--max-connections", "1", "--body-timeout-ms", "2000"}));
        QVERIFY2(service.start(), qPrintable(service.error()));
        // A large object, for an answer the reader below will not take.
        QVERIFY(add_repository(service, "alice", "alice-password", "Big-PC"));
        // 48 MiB is meant to be far more than the socket buffers on both sides hold, so the
        // service cannot hand over the whole answer while the client is not reading.
        const QByteArray content(48 * 1024 * 1024, 'b');
        const QString path = "/repo/alice/Big-PC/data/" + QString::fromLatin1(sha256_hex(content));
        int stored = 0;
        for (QDeadlineTimer deadline(WAIT_MS); stored != 200 && !deadline.hasExpired();)
            stored = service
                         .request("POST", path, content,
                                  {{"Authorization", basic("alice", "alice-password")}})
                         .status;
        QCOMPARE(stored, 200);

        // Once the connections of the set-up are gone, one gets in; a second is refused.
        std::unique_ptr<RawClient> first;
        QVERIFY(
            wait_for([&] { return (first = RawClient::served(service, PROBE, 404)) != nullptr; }));
        RawClient second;
        // Connecting succeeds even beyond the cap. The refusal comes as an HTTP answer, followed
        // by the close.
        QVERIFY(second.connect_to(service));
        second.send(PROBE);
        QVERIFY(second.read_head());
        QCOMPARE(second.status(), 503);
        QVERIFY(second.wait_closed());
        // Gives the only place back; otherwise the download below would get 503 until its wait ran
        // out.
        first.reset();

        // A reader that stops taking its answer loses the connection, and the place is free.
        const QByteArray get = "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\nAuthorization: "
            + basic("alice", "alice-password") + "\r\n\r\n";
        std::unique_ptr<RawClient> stalled;
        // served() reads up to the head and then stops. Qt takes in at most 64 KiB more, the
        // system's buffers fill up, and the service can no longer write.
        QVERIFY(wait_for([&] {
            return (stalled = RawClient::served(service, get, 200, 64 * 1024)) != nullptr;
        }));
        // Each try gets 503 while the stalled download holds the place. A 404 shows that the
        // service has dropped it.
        QVERIFY(wait_for([&] { return RawClient::round_trip(service, PROBE) == 404; }));
        // Lifts the limit so that what is left in the buffers can be read, after which the socket
        // can notice the close.
        stalled->socket().setReadBufferSize(0);
        stalled->wait_closed();
        QVERIFY(stalled->received().size() < content.size());
    }

    void running_out_of_descriptors_is_survived()
    {
        DevServiceOptions options = with_arguments({});
        // Lower than the 80 connections opened below, so the service runs out before it can take
        // them all. The connection named `kept` is served first and so already has its descriptor.
        options.descriptor_limit = 64;
        DevService service(options);
        QVERIFY2(service.start(), qPrintable(service.error()));
        RawClient kept;
        QVERIFY(kept.connect_to(service));
        kept.send(PROBE);
        QVERIFY(kept.read_head());
        QCOMPARE(kept.status(), 404);
        kept.forget_received();

        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 80; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, port_of(service));
        }
        // The system completes handshakes for connections that wait to be accepted, so the sockets
        // can be connected although the service has no descriptors for them. The event loop in
        // wait_for() moves their states along.
        QVERIFY(wait_for([&] {
            for (const auto &socket : flood) {
                if (socket->state() != QAbstractSocket::ConnectedState)
                    return false;
            }
            return true;
        }));
        // Out of descriptors, the service still serves what it holds ...
        kept.send(PROBE);
        QVERIFY(kept.read_head());
        QCOMPARE(kept.status(), 404);
        // ... and takes new connections again once descriptors are free.
        flood.clear();
        // Repeated because the service needs time to notice the closed connections and release
        // their descriptors.
        QVERIFY(wait_for([&] { return RawClient::round_trip(service, PROBE) == 404; }));
    }
};

// Supplies a main() with a QCoreApplication, which the sockets and qWait() need, and does without
// a display.
QTEST_GUILESS_MAIN(TestDevServiceHttp)
#include "test_devservice_http.moc"
