// Crash reports against a local HTTPS server that records what arrives.

#include "core/addresses.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/logger.h"
#include "tests/support/hostile_bodies.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temphome.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace corvane;
using test::ScriptedReply;
using test::ScriptedServer;

namespace corvane::test {
// A program-style exception type, to see the demangled name with its namespace.
class ApiFailure : public std::exception
{
public:
    // The "program's own type" row of exception_event_data expects exactly this text as the
    // reported value, so the two must change together.
    const char *what() const noexcept override { return "service answered 502"; }
};
} // namespace corvane::test

namespace {

// Upper limit in milliseconds for waits on the server, on flush and on worker threads. Tests that
// queue many reports pass 60000 to flush instead.
constexpr int WAIT_MS = 20000;

// An HTTPS server for 127.0.0.1 that takes every report the way the service
// does (or, given another reply, fails to).
class ReportServer : public ScriptedServer
{
public:
    // The default answer is a success; tests about failure pass their own reply, such as
    // never_answer() or the endless and trickled ones.
    explicit ReportServer(const ScriptedReply &reply = accepted())
        : ScriptedServer(test::test_certificate(QStringLiteral("server.pem")),
                         test::test_private_key())
    {
        set_fallback(reply);
    }

    // A 200 answer with a small JSON body. "Connection: close" ends the connection after the
    // answer, so a client must open a new one for its next report.
    static ScriptedReply accepted()
    {
        return ScriptedReply::json(200,
                                   QJsonObject {{QStringLiteral("id"), QStringLiteral("recorded")}})
            .with_header("Connection", "close");
    }
};

QString dsn_for(quint16 port, const QString &key = QStringLiteral("publickey1"),
                const QString &path = QStringLiteral("/42"))
{
    return QStringLiteral("https://%1@127.0.0.1:%2%3").arg(key).arg(port).arg(path);
}

// A report taken apart. The fields are filled while parsing goes on and valid turns true only at
// the very end, so a rejected body can still leave some of them set; check valid before relying on
// the rest.
struct Envelope
{
    bool valid = false;
    QJsonObject header;
    QJsonObject item;
    QByteArray payload;
    QJsonObject event;
};

// Header line, item header line, payload of exactly the announced length.
Envelope parse_envelope(const QByteArray &body)
{
    Envelope envelope;
    const qsizetype first = body.indexOf('\n');
    // A body with fewer than two line ends leaves second at -1 and comes back invalid with its
    // other fields empty.
    const qsizetype second = first < 0 ? -1 : body.indexOf('\n', first + 1);
    if (second < 0)
        return envelope;
    envelope.header = QJsonDocument::fromJson(body.left(first)).object();
    // For the body {} / {"length":2} / {} on three lines, first is 2 and second is 15: the item
    // header is the 12 bytes from offset 3, and the payload is the 2 bytes from offset 16.
    envelope.item = QJsonDocument::fromJson(body.mid(first + 1, second - first - 1)).object();
    // A missing or non-integer length becomes -1, which the check below rejects.
    const qint64 length = envelope.item.value(QStringLiteral("length")).toInteger(-1);
    envelope.payload = body.mid(second + 1, length);
    // mid() stops at the end of the body, so a length larger than what arrived shows up as a
    // shorter payload. A length that is too small leaves bytes over and is caught by the check on
    // the rest.
    if (length < 0 || envelope.payload.size() != length)
        return envelope;
    // Nothing but an optional line end may follow the item.
    const QByteArray rest = body.mid(second + 1 + length);
    if (!rest.isEmpty() && rest != "\n")
        return envelope;
    QJsonParseError error;
    envelope.event = QJsonDocument::fromJson(envelope.payload, &error).object();
    // Only the JSON syntax decides here. A payload that is valid JSON but not an object gives an
    // empty event, which is why the tests go on to compare single fields.
    envelope.valid = error.error == QJsonParseError::NoError;
    return envelope;
}

// Missing steps along the path turn into empty objects, so a broken body or an event without a
// message gives an empty string and the caller's comparison fails.
QString formatted_message(const test::RecordedRequest &request)
{
    return parse_envelope(request.body)
        .event.value(QStringLiteral("message"))
        .toObject()
        .value(QStringLiteral("formatted"))
        .toString();
}

// Counts lines, not occurrences: a line that holds the text twice counts once. The match is a
// case-sensitive substring, and the log file is read afresh on each call.
int log_lines_containing(const QString &text)
{
    const QString log = test::read_text(get_logger().file_path());
    return int(log.split(QLatin1Char('\n')).filter(text).size());
}

} // namespace

// Lets a reply travel through a test table column as a QVariant. The macro has to stand outside
// any namespace and before the first use in addColumn or QFETCH.
Q_DECLARE_METATYPE(corvane::test::ScriptedReply)

class TestCrash : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds these slots by name: initTestCase runs once at the start, a slot ending in
    // _data fills the table for the slot of the same name, which then runs once per row, and
    // cleanup follows each row.
    void initTestCase();
    void cleanup();
    void message_event_data();
    void message_event();
    void exception_event_data();
    void exception_event();
    void address_forms_data();
    void address_forms();
    void secrets_are_masked_data();
    void secrets_are_masked();
    void hostile_bodies_are_masked_data();
    void hostile_bodies_are_masked();
    void hostile_answers_are_given_up_data();
    void hostile_answers_are_given_up();
    void switched_off_sends_nothing_data();
    void switched_off_sends_nothing();
    void unreachable_service_never_blocks_data();
    void unreachable_service_never_blocks();
    void full_queue_keeps_the_newest();
    void captures_from_many_threads();
    void reports_wait_for_the_application_object();
};

void TestCrash::initTestCase()
{
    // The client has to accept the local server's certificate before a report can arrive. The
    // child process started by the last test never reaches this slot and makes the same call
    // itself.
    test::trust_test_ca();
}

void TestCrash::cleanup()
{
    // The crash client is state shared by the whole process, so each row ends by clearing the
    // user, putting the time-out back to 10 seconds and switching reports off with an empty
    // address. Otherwise a row could inherit the user, a short time-out or a server that is gone.
    crash::set_user({});
    crash::set_send_timeout(10000);
    crash::init_with_dsn(QString());
}

void TestCrash::message_event_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("level");
    // Kept apart from the level passed in because the client translates it: "WARN" has to arrive
    // as "warning".
    QTest::addColumn<QString>("expected_level");
    QTest::newRow("computer not created")
        << QStringLiteral("Computer is not created: alice@example.com/office-pc")
        << QStringLiteral("error") << QStringLiteral("error");
    // The item length counts bytes, not characters.
    QTest::newRow("non-ascii engine output")
        << QStringLiteral("Repository is not created: 5f0c; stdout: ; stderr: Fehler – ключ ✓ 🎉")
        << QStringLiteral("warning") << QStringLiteral("warning");
    QTest::newRow("level names as the logger writes them")
        << QStringLiteral("disk nearly full") << QStringLiteral("WARN")
        << QStringLiteral("warning");
    // A level the client doesn't know is reported as "error".
    QTest::newRow("unknown level")
        << QStringLiteral("odd") << QStringLiteral("loud") << QStringLiteral("error");
}

void TestCrash::message_event()
{
    QFETCH(QString, text);
    QFETCH(QString, level);
    QFETCH(QString, expected_level);
    ReportServer server;
    crash::init_with_dsn(dsn_for(server.port()));
    crash::set_user({{QStringLiteral("username"), QStringLiteral("alice@example.com")},
                     {QStringLiteral("backup_id"), QStringLiteral("1234")}});
    crash::capture_message(text, level);
    // The first wait proves that the report arrived; the flush then lets the client finish with
    // it, so the count of exactly one below is taken when nothing is pending.
    QVERIFY(server.wait_for_requests(1, WAIT_MS));
    QVERIFY(crash::flush(WAIT_MS));

    const QList<test::RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const test::RecordedRequest &request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    // The project number from the address path, 42, moves into the API path.
    QCOMPARE(request.path(), QByteArray("/api/42/envelope/"));
    // The version in sentry_client is the same one that is expected as the release further down; a
    // new program version changes both literals.
    QCOMPARE(
        request.header("x-sentry-auth"),
        QByteArray("Sentry sentry_version=7, sentry_key=publickey1, sentry_client=corvane/1.5.4"));
    QCOMPARE(request.header("content-type"), QByteArray("application/x-sentry-envelope"));

    const Envelope envelope = parse_envelope(request.body);
    QVERIFY2(envelope.valid, request.body.constData());
    const QJsonObject &event = envelope.event;
    // An event id is 32 lowercase hex digits without dashes, so a UUID in its usual dashed form
    // would fail.
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    const QString event_id = event.value(QStringLiteral("event_id")).toString();
    QVERIFY2(hex32.match(event_id).hasMatch(), qPrintable(event_id));
    // The id appears in the envelope header and in the event itself, and both must be the same.
    QCOMPARE(envelope.header.value(QStringLiteral("event_id")).toString(), event_id);
    QCOMPARE(envelope.header.value(QStringLiteral("dsn")).toString(), dsn_for(server.port()));
    QVERIFY(QDateTime::fromString(envelope.header.value(QStringLiteral("sent_at")).toString(),
                                  Qt::ISODateWithMs)
                .isValid());
    QCOMPARE(envelope.item.value(QStringLiteral("type")).toString(), QStringLiteral("event"));
    QVERIFY(QDateTime::fromString(event.value(QStringLiteral("timestamp")).toString(),
                                  Qt::ISODateWithMs)
                .isValid());
    QCOMPARE(event.value(QStringLiteral("platform")).toString(), QStringLiteral("native"));
    QCOMPARE(event.value(QStringLiteral("level")).toString(), expected_level);
    QCOMPARE(event.value(QStringLiteral("release")).toString(), QStringLiteral("1.5.4"));
    // The expected value follows the kind of build the test was compiled as, so the test passes in
    // either.
    QCOMPARE(event.value(QStringLiteral("environment")).toString(),
             IS_DEV() ? QStringLiteral("dev") : QStringLiteral("prod"));
    QCOMPARE(event.value(QStringLiteral("message"))
                 .toObject()
                 .value(QStringLiteral("formatted"))
                 .toString(),
             text);
    const QJsonObject user = event.value(QStringLiteral("user")).toObject();
    QCOMPARE(user.value(QStringLiteral("username")).toString(),
             QStringLiteral("alice@example.com"));
    QCOMPARE(user.value(QStringLiteral("backup_id")).toString(), QStringLiteral("1234"));
    // The user is the only personal information a report carries.
    QVERIFY(!event.contains(QStringLiteral("server_name")));
    QVERIFY(!event.contains(QStringLiteral("extra")));
    QVERIFY(!event.contains(QStringLiteral("request")));
}

void TestCrash::exception_event_data()
{
    // A shared pointer to the base class keeps the real object in the table. A column of plain
    // std::exception values would slice it and lose both the derived type and its text.
    QTest::addColumn<std::shared_ptr<std::exception>>("error");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");
    QTest::newRow("runtime_error")
        << std::shared_ptr<std::exception>(
               std::make_shared<std::runtime_error>("Connection failed"))
        << QStringLiteral("std::runtime_error") << QStringLiteral("Connection failed");
    QTest::newRow("out_of_range") << std::shared_ptr<std::exception>(
        std::make_shared<std::out_of_range>("index 7"))
                                  << QStringLiteral("std::out_of_range")
                                  << QStringLiteral("index 7");
    QTest::newRow("program's own type")
        << std::shared_ptr<std::exception>(std::make_shared<test::ApiFailure>())
        << QStringLiteral("corvane::test::ApiFailure") << QStringLiteral("service answered 502");
}

void TestCrash::exception_event()
{
    QFETCH(std::shared_ptr<std::exception>, error);
    QFETCH(QString, type);
    QFETCH(QString, value);
    ReportServer server;
    crash::init_with_dsn(dsn_for(server.port()));
    // Reported through the base class, as a catch-all handler sees it.
    const std::exception &caught = *error;
    // The static type here is just std::exception, so the expected names can only come from the
    // object's run-time type.
    crash::capture_exception(caught);
    QVERIFY(server.wait_for_requests(1, WAIT_MS));

    const Envelope envelope = parse_envelope(server.requests().first().body);
    QVERIFY(envelope.valid);
    QCOMPARE(envelope.event.value(QStringLiteral("level")).toString(), QStringLiteral("error"));
    const QJsonArray values = envelope.event.value(QStringLiteral("exception"))
                                  .toObject()
                                  .value(QStringLiteral("values"))
                                  .toArray();
    QCOMPARE(values.size(), 1);
    QCOMPARE(values.at(0).toObject().value(QStringLiteral("type")).toString(), type);
    QCOMPARE(values.at(0).toObject().value(QStringLiteral("value")).toString(), value);
}

void TestCrash::address_forms_data()
{
    QTest::addColumn<QString>("key_part");
    QTest::addColumn<QString>("path");
    // The last path segment is the project and whatever stands before it stays in front of the API
    // path: "/sentry/7" becomes "/sentry/api/7/envelope/".
    QTest::addColumn<QByteArray>("endpoint");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("plain") << QStringLiteral("abc123") << QStringLiteral("/7")
                           << QByteArray("/api/7/envelope/") << QByteArray("abc123");
    QTest::newRow("trailing slash") << QStringLiteral("abc123") << QStringLiteral("/7/")
                                    << QByteArray("/api/7/envelope/") << QByteArray("abc123");
    QTest::newRow("served under a path")
        << QStringLiteral("abc123") << QStringLiteral("/sentry/7")
        << QByteArray("/sentry/api/7/envelope/") << QByteArray("abc123");
    // An old-style secret key is never sent anywhere.
    QTest::newRow("old secret key") << QStringLiteral("abc123:oldsecret") << QStringLiteral("/7")
                                    << QByteArray("/api/7/envelope/") << QByteArray("abc123");
}

void TestCrash::address_forms()
{
    QFETCH(QString, key_part);
    QFETCH(QString, path);
    QFETCH(QByteArray, endpoint);
    QFETCH(QByteArray, key);
    ReportServer server;
    crash::init_with_dsn(dsn_for(server.port(), key_part, path));
    crash::capture_message(QStringLiteral("hello"));
    QVERIFY(server.wait_for_requests(1, WAIT_MS));
    const test::RecordedRequest request = server.requests().first();
    QCOMPARE(request.path(), endpoint);
    // The comma matters: it ends the key field, so "sentry_key=abc123:oldsecret," would not match.
    QVERIFY(request.header("x-sentry-auth").contains(QByteArray("sentry_key=" + key + ",")));
    for (const auto &header : request.headers)
        QVERIFY(!header.second.contains("oldsecret"));
    QVERIFY(!request.body.contains("oldsecret"));
    QVERIFY(parse_envelope(request.body).valid);
}

void TestCrash::secrets_are_masked_data()
{
    QTest::addColumn<bool>("as_exception");
    QTest::newRow("message") << false;
    QTest::newRow("exception") << true;
}

void TestCrash::secrets_are_masked()
{
    QFETCH(bool, as_exception);
    // The secrets sit under three different key names, while "name" holds a harmless value that
    // comes after them in the same text.
    const QString text = QStringLiteral(
        "Computer is not created: {\"password\": \"hunter2\", \"restic_password\": \"rp-998\", "
        "\"access_token\": \"tok-123\", \"name\": \"office-pc\"}");
    ReportServer server;
    crash::init_with_dsn(dsn_for(server.port()));
    if (as_exception)
        crash::capture_exception(std::runtime_error(text.toStdString()));
    else
        crash::capture_message(text);
    QVERIFY(server.wait_for_requests(1, WAIT_MS));
    // The raw body is searched instead of one parsed field, so a secret that slipped into another
    // part of the envelope is found too.
    const QByteArray body = server.requests().first().body;
    for (const char *secret : {"hunter2", "rp-998", "tok-123"})
        QVERIFY2(!body.contains(secret), secret);
    // Masking has to stop at the secrets: the computer name behind them must survive, or the
    // report would be useless for finding the cause.
    QVERIFY(body.contains("office-pc"));
    QVERIFY(body.contains("***"));
}

void TestCrash::hostile_bodies_are_masked_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("secrets");
    for (const test::HostileBody &hostile : test::hostile_bodies()) {
        // The list of bodies is shared test data; entries without this flag are skipped here.
        if (hostile.under_a_key)
            QTest::newRow(hostile.name) << hostile.body << hostile.secrets;
    }
}

void TestCrash::hostile_bodies_are_masked()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, secrets);
    test::TempHome home;
    ReportServer server;
    crash::init_with_dsn(dsn_for(server.port()));
    // A body quoted in a message, in an error's text, and as the log shows it.
    const QString quoted = QStringLiteral("Computer fetch failed: ") + QString::fromUtf8(body);
    crash::capture_message(quoted);
    crash::capture_exception(std::runtime_error(quoted.toStdString()));
    crash::capture_message(QStringLiteral("Computer fetch failed: ") + describe_body(body));
    // One flush covers the three captures above, and only then is the count of exactly three
    // meaningful.
    QVERIFY(crash::flush(WAIT_MS));
    const QList<test::RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 3);
    for (const test::RecordedRequest &request : requests) {
        QVERIFY(parse_envelope(request.body).valid);
        for (const QString &secret : secrets)
            QVERIFY2(!request.body.contains(secret.toUtf8()), qPrintable(secret));
    }
    // Besides the network, the disk is checked: no file under the temporary home, the log
    // included, may hold one of the secrets.
    QCOMPARE(test::files_holding(home.user_home(), secrets), QStringList());
}

void TestCrash::hostile_answers_are_given_up_data()
{
    QTest::addColumn<ScriptedReply>("answer");
    QTest::newRow("256 MiB answer")
        << ScriptedReply::generated(200, qint64(256) * 1024 * 1024, "recorded ", true);
    // Each byte is progress; only the upload's own deadline ends it.
    QTest::newRow("trickling answer") << ScriptedReply::trickled(200, QByteArray(200, 'r'), 1, 50);
}

void TestCrash::hostile_answers_are_given_up()
{
    QFETCH(ScriptedReply, answer);
    test::TempHome home(true);
    config().set(QStringLiteral("maintenance"), QStringLiteral("debug_level"),
                 QStringLiteral("warning"));
    // Changing the setting alone isn't enough; this call applies it, so it follows both the change
    // here and the removal at the end.
    init_log_level();
    ReportServer server(answer);
    // The time-out is set before the client is set up, the same order as in the other places that
    // change it.
    crash::set_send_timeout(1000);
    crash::init_with_dsn(dsn_for(server.port()));
    crash::capture_message(QStringLiteral("into a hostile service"));
    // Flush succeeds although the report was never accepted: a report that is given up leaves the
    // queue just like one that was delivered.
    QVERIFY(crash::flush(WAIT_MS));
    // The server may notice the closed connection a little later than the client gives up, so the
    // count is polled instead of read once.
    QTRY_COMPARE_WITH_TIMEOUT(server.cut_off_count(), 1, WAIT_MS);
    // The limit is a quarter of the 256 MiB on offer in the first row, so a client that read the
    // whole answer would fail. The trickled answer has just 200 bytes and stays below it anyway.
    QVERIFY2(server.streamed_bytes() < 64 * 1024 * 1024,
             qPrintable(QString::number(server.streamed_bytes())));
    // Exactly one line: the failure is logged, and logged once for the one report.
    QCOMPARE(log_lines_containing(QStringLiteral("Crash report not sent")), 1);
    config().remove_option(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
    init_log_level();
}

void TestCrash::switched_off_sends_nothing_data()
{
    QTest::addColumn<QString>("dsn");
    QTest::addColumn<bool>("use_build_setting");
    // Separates two ways of being off. An empty or blank address is a choice and logs nothing; a
    // malformed one is a mistake and logs one error.
    QTest::addColumn<int>("error_lines");
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("blank") << QStringLiteral("  ") << false << 0;
    QTest::newRow("this build's setting") << QString() << true << 0;
    // %1 is the live server's port: a client that ignored the fault would reach it.
    QTest::newRow("no key") << QStringLiteral("https://127.0.0.1:%1/42") << false << 1;
    QTest::newRow("plain http") << QStringLiteral("http://key@127.0.0.1:%1/42") << false << 1;
    QTest::newRow("no project") << QStringLiteral("https://key@127.0.0.1:%1/") << false << 1;
    QTest::newRow("project not a number")
        << QStringLiteral("https://key@127.0.0.1:%1/api") << false << 1;
    QTest::newRow("no host") << QStringLiteral("https://key@/42") << false << 1;
    QTest::newRow("not an address") << QStringLiteral("::not a dsn::") << false << 1;
}

void TestCrash::switched_off_sends_nothing()
{
    QFETCH(QString, dsn);
    QFETCH(bool, use_build_setting);
    QFETCH(int, error_lines);
    // With an address built in, crash::init() would switch reports on and the texts below would go
    // to the real service.
    if (use_build_setting && !CRASH_DSN().isEmpty())
        QSKIP("This build has a crash-report address");
    test::TempHome home;
    ReportServer server;
    // Switching off also drops a client that was working.
    crash::init_with_dsn(dsn_for(server.port()));
    // The port is filled in only where the row has a %1, because arg() on a string without a
    // marker prints a warning.
    if (use_build_setting)
        crash::init();
    else
        crash::init_with_dsn(dsn.contains(QLatin1String("%1")) ? dsn.arg(server.port()) : dsn);

    crash::capture_message(QStringLiteral("must not be sent"));
    crash::capture_exception(std::runtime_error("must not be sent either"));
    // With a wait of zero this succeeds only if nothing is pending, so it shows that the two
    // captures were not even queued.
    QVERIFY(crash::flush(0));
    QCOMPARE(log_lines_containing(QStringLiteral("Crash reports are off")), error_lines);
    if (error_lines > 0) {
        const QString log = test::read_text(get_logger().file_path());
        QVERIFY(log.contains(QLatin1String(" ERROR ")));
        // The log may say that the address is wrong but must not repeat the key from it.
        QVERIFY(!log.contains(QLatin1String("key@")));
    }

    // The next report after a valid address is the first the server sees.
    crash::init_with_dsn(dsn_for(server.port()));
    crash::capture_message(QStringLiteral("marker"));
    QVERIFY(crash::flush(WAIT_MS));
    const QList<test::RecordedRequest> requests = server.requests();
    // Had the earlier captures been kept for later, they would have been sent along with the
    // marker and the count would be higher.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(formatted_message(requests.first()), QStringLiteral("marker"));
}

void TestCrash::unreachable_service_never_blocks_data()
{
    QTest::addColumn<bool>("silent_server");
    QTest::newRow("connection refused") << false;
    QTest::newRow("server never answers") << true;
}

void TestCrash::unreachable_service_never_blocks()
{
    QFETCH(bool, silent_server);
    std::unique_ptr<ReportServer> silent;
    // The refused row keeps this port, where nothing listens; the silent row replaces it with that
    // of a server that takes the request and never answers.
    quint16 port = test::closed_port();
    if (silent_server) {
        silent = std::make_unique<ReportServer>(ScriptedReply::never_answer());
        port = silent->port();
    }
    crash::init_with_dsn(dsn_for(port));
    crash::capture_message(QStringLiteral("lost 1"));
    crash::capture_exception(std::runtime_error("lost 2"));
    if (silent_server) {
        // The calls came back while the upload still waits for an answer.
        QVERIFY(silent->wait_for_requests(1, WAIT_MS));
        // False is the wanted result: 50 ms is too short for the upload to end, which proves the
        // captures returned without waiting for it.
        QVERIFY(!crash::flush(50));
        // A short upload time-out gives up on a silent server and frees the queue.
        crash::set_send_timeout(200);
        crash::init_with_dsn(dsn_for(port));
        crash::capture_message(QStringLiteral("lost 3"));
    }
    // Lost reports must count as finished in both rows, or a shutdown that flushes would hang on
    // them.
    QVERIFY(crash::flush(WAIT_MS));

    // The client keeps working once the service is back.
    ReportServer live;
    crash::init_with_dsn(dsn_for(live.port()));
    crash::capture_message(QStringLiteral("after the outage"));
    QVERIFY(live.wait_for_requests(1, WAIT_MS));
    // The new server's first report is the new message, so the lost ones were not carried over to
    // the new address.
    QCOMPARE(formatted_message(live.requests().first()), QStringLiteral("after the outage"));
}

void TestCrash::full_queue_keeps_the_newest()
{
    ReportServer server;
    // Holding the server before the client is set up keeps the first upload unfinished while the
    // other captures pile up behind it.
    server.hold();
    crash::init_with_dsn(dsn_for(server.port()));
    constexpr int CAPTURED = 150;
    for (int i = 0; i < CAPTURED; ++i)
        crash::capture_message(QStringLiteral("report %1").arg(i));
    // Releasing only after a request has arrived makes sure that an upload was stuck while the
    // queue filled.
    QVERIFY(server.wait_for_requests(1, WAIT_MS));
    server.release();
    // About a hundred uploads have to finish here, hence a longer limit than WAIT_MS.
    QVERIFY(crash::flush(60000));

    QStringList received;
    for (const test::RecordedRequest &request : server.requests())
        received.append(formatted_message(request));
    // One report was already on its way; of the rest only the newest hundred stayed.
    QVERIFY2(received.size() <= 101, qPrintable(QString::number(received.size())));
    // The total depends on when the first upload began. If it left early, 100 newer reports follow
    // it and 101 arrive; if it left only after the loop, it is itself one of the newest hundred
    // and 100 arrive.
    QVERIFY(received.size() >= 100);
    QStringList expected_tail;
    // With 150 captured, the tail is "report 50" to "report 149".
    for (int i = CAPTURED - 100; i < CAPTURED; ++i)
        expected_tail.append(QStringLiteral("report %1").arg(i));
    // Taking the last hundred drops the possible extra report at the front; the comparison also
    // checks that the order of capture was kept.
    QCOMPARE(received.mid(received.size() - 100), expected_tail);
}

void TestCrash::captures_from_many_threads()
{
    ReportServer server;
    crash::init_with_dsn(dsn_for(server.port()));
    // Set before the workers start, so each of their reports must carry this user.
    crash::set_user({{QStringLiteral("username"), QStringLiteral("bob")}});
    constexpr int THREADS = 4;
    // Four threads with ten captures each make 40 reports, well below the hundred the queue holds,
    // so none may be dropped.
    constexpr int EACH = 10;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is copied into the lambda because the loop variable changes before the
        // thread runs. QThread::create leaves ownership with the caller, here the unique_ptr.
        workers.emplace_back(QThread::create([t] {
            for (int i = 0; i < EACH; ++i) {
                // Even numbers send messages and odd ones exceptions, five of each per thread, so
                // both entry points run at the same time.
                if (i % 2)
                    crash::capture_exception(std::runtime_error("worker failure"));
                else
                    crash::capture_message(QStringLiteral("worker %1 report %2").arg(t).arg(i));
            }
        }));
    }
    // Starting is a separate loop after the threads are created, which brings their captures
    // closer together.
    for (auto &worker : workers)
        worker->start();
    // The workers must be done before the flush, otherwise it could return between two captures
    // and the count would come out short.
    for (auto &worker : workers)
        QVERIFY(worker->wait(QDeadlineTimer(WAIT_MS)));
    QVERIFY(crash::flush(60000));

    const QList<test::RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), THREADS * EACH);
    QSet<QString> ids;
    for (const test::RecordedRequest &request : requests) {
        const Envelope envelope = parse_envelope(request.body);
        QVERIFY(envelope.valid);
        QCOMPARE(envelope.event.value(QStringLiteral("user"))
                     .toObject()
                     .value(QStringLiteral("username"))
                     .toString(),
                 QStringLiteral("bob"));
        ids.insert(envelope.event.value(QStringLiteral("event_id")).toString());
    }
    // Equal ids would fall together in the set, so 40 entries prove that ids made on different
    // threads don't collide.
    QCOMPARE(ids.size(), THREADS * EACH);
}

void TestCrash::reports_wait_for_the_application_object()
{
    // Start-up sets the client up before the application object exists; that
    // takes a process of its own (see main below).
    ReportServer server;
    QTemporaryDir home;
    QProcess child;
    // The child's environment is replaced as a whole, so it starts from a copy of the current one
    // to keep entries such as library paths.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("CORVANE_TEST_CRASH_CHILD_DSN"), dsn_for(server.port()));
    child.setProcessEnvironment(environment);
    // Starts this same test program again; the variable set above makes its main take the other
    // branch instead of running the tests.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // The child's codes are 0 for success, 3 for a flush that ran out of time and 4 for a thread
    // that started too early.
    QVERIFY2(child.exitCode() != 4, "a thread started before the application object");
    QVERIFY2(child.exitCode() == 0, qPrintable(errors));
    // Qt names QEventLoop in its warning when an event loop runs without an application object;
    // the child must not have printed it.
    QVERIFY2(!errors.contains(QLatin1String("QEventLoop")), qPrintable(errors));
    QStringList received;
    for (const test::RecordedRequest &request : server.requests())
        received << formatted_message(request);
    // Both reports must arrive exactly once and in the order they were captured, although the
    // first had to wait.
    QCOMPARE(received,
             (QStringList {QStringLiteral("captured before the application object"),
                           QStringLiteral("captured after it")}));
}

// Linux shows each thread of a process as a directory here, so the number of entries is the number
// of threads.
static qsizetype running_threads()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The child of reports_wait_for_the_application_object: the client is set up
// and used before the application object exists, as at start-up.
static int crash_reports_before_the_application(const QString &dsn)
{
    // Trusted first: the queued report leaves as soon as the application object exists.
    test::trust_test_ca();
    // Counted after the certificate call, so a thread started by that call is not blamed on the
    // crash client.
    const qsizetype threads_before = running_threads();
    crash::init_with_dsn(dsn);
    crash::capture_message(QStringLiteral("captured before the application object"));
    // A thread started now would run its event loop without an application
    // object (and, depending on how the threads are scheduled, say so).
    if (running_threads() != threads_before)
        return 4;
    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "test_crash";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    crash::capture_message(QStringLiteral("captured after it"));
    // The flush runs while the application object still exists, which the queued first report
    // needs in order to leave.
    return crash::flush(WAIT_MS) ? 0 : 3;
}

int main(int argc, char **argv)
{
    // This check comes before the application object is made; after it, the child could no longer
    // show the early start-up state.
    if (const QString dsn = qEnvironmentVariable("CORVANE_TEST_CRASH_CHILD_DSN"); !dsn.isEmpty())
        return crash_reports_before_the_application(dsn);
    QCoreApplication application(argc, argv);
    TestCrash test;
    // QTEST_MAIN would set this path by itself; a main written by hand has to do it so that Qt
    // Test can locate files relative to the source.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_crash.moc"
