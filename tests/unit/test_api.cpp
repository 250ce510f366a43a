// The service client against a scripted local HTTP(S) server: the requests it
// sends, what it makes of every kind of answer, connection failures and
// time-outs, certificate checks, and what it writes to the log.

#include "core/addresses.h"
#include "core/api.h"
#include "core/config.h"
#include "core/logger.h"
#include "tests/support/hostile_bodies.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temphome.h"

#include <QFile>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <memory>

using namespace corvane;
using corvane::test::RecordedRequest;
using corvane::test::ScriptedReply;
using corvane::test::ScriptedServer;

namespace {

// Login is the one call whose expected Authorization header carries this token; the other calls
// send USER_TOKEN. Both are in NEVER_LOGGED.
const QByteArray APP_TOKEN = "7|Zx8fQ2mN4pR6tV1wY3bC5dE7gH9jK0lM2nP4qS6uW8xA1cE3";
const QString USER_TOKEN = QStringLiteral("41|userTokenValue0123456789abcdef");
// The embedded double quote has to be escaped in JSON, so comparing request bodies covers escaping
// too. NEVER_LOGGED also lists the part before the quote, because an escaped copy in the log would
// not match the whole string.
const QString PASSWORD = QStringLiteral("s3cret-Pass\"word");
// Read at run time, since the token_name that login sends is expected to be "restic_" followed by
// the name of the machine running the test.
const QString HOST = QSysInfo::machineHostName();

// One value for each client function under test. A new one needs a branch in run, success_reply
// and failure, and an entry in ALL_CALLS to join the tests that loop over that list.
enum class Call { Login, Create, Update, GetComputer, GetComputers, SpaceUsage, Maintenance };

// Text that does not parse, or whose top level is not an object, gives an empty object and no
// error, so a typo in a literal shows up only as a failed comparison later.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// What get_computer threw, in the same JSON form as the other results.
QJsonObject connection_error()
{
    // An answered get_computer always comes out of run with the keys "computer" and "status", so
    // this object cannot be mistaken for a result that carries a status.
    return QJsonObject {{QStringLiteral("connection_error"), true}};
}

// No value becomes JSON null, while an empty object stays {}, so a comparison can tell "failed"
// from "succeeded with nothing in it".
QJsonValue optional_value(const std::optional<QJsonObject> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Runs one call with the arguments every test uses and turns its result into
// JSON, so tables can hold the expected results of all seven calls alike.
QJsonValue run(Call call)
{
    switch (call) {
    case Call::Login:
        return optional_value(api::login(QStringLiteral("Alice"), PASSWORD));
    // The braces give result a scope of its own; without them the later case labels would jump
    // past its initialisation, which C++ forbids.
    case Call::Create: {
        const api::CreateResult result
            = api::create_new_computer(QStringLiteral("Alice"), PASSWORD,
                                       QStringLiteral("Office-PC"), QStringLiteral("Linux 6.1"));
        return QJsonObject {{QStringLiteral("computer"), optional_value(result.computer)},
                            {QStringLiteral("message"), result.message}};
    }
    case Call::Update:
        return api::update_computer(
            QStringLiteral("Alice"), PASSWORD, QStringLiteral("17"),
            QJsonObject {{QStringLiteral("client_version"), QStringLiteral("1.5.4")}});
    case Call::GetComputer:
        // Only get_computer is expected to throw on a lost connection, and only ConnectionError is
        // caught. Any other exception, or one from another call, leaves run and fails the test.
        try {
            const api::ComputerResult result = api::get_computer(QStringLiteral("17"));
            return QJsonObject {{QStringLiteral("computer"), optional_value(result.computer)},
                                {QStringLiteral("status"), result.status}};
        } catch (const api::ConnectionError &) {
            return connection_error();
        }
    case Call::GetComputers: {
        const std::optional<QJsonArray> computers = api::get_computers();
        // An empty list stays [] and only a missing one becomes null; the rows for get_computers
        // rely on that difference.
        return computers ? QJsonValue(*computers) : QJsonValue(QJsonValue::Null);
    }
    case Call::SpaceUsage:
        return optional_value(api::get_space_usage());
    case Call::Maintenance:
        return api::run_maintenance();
    }
    // Reached only for a value outside the enumeration. A default QJsonValue is null, the same as
    // a failed login gives.
    return QJsonValue();
}

// The sample record behind most answers. Its credentials, some of them nested inside the storage
// list, are repeated in NEVER_LOGGED, so a value changed here must be changed there as well or the
// log checks stop looking for it.
const QJsonObject COMPUTER
    = parse(R"({"id":17,"name":"Office-PC","uuid":"alice/Office-PC","user_id":5,
    "maintenance":false,"restic_username":"alice","restic_password":"repo-pass-XYZ",
    "storage":[{"type":"backup_ceph","upload_url":"https://s3.example","s3_key":"AKIAEXAMPLE","s3_secret":"s3-secret-value"}]})");
// Login hands the whole object back, so this is both the answer and the expected result. Its
// access token is in NEVER_LOGGED too.
const QJsonObject SIGN_IN
    = parse(R"({"user":{"id":5,"name":"alice","access_token":"access-token-value"}})");

// A reply each call takes as success, and the result it then gives.
ScriptedReply success_reply(Call call)
{
    switch (call) {
    case Call::Login:
        return ScriptedReply::json(200, SIGN_IN);
    // Creation needs 201; the same body with 200 counts as a failure.
    case Call::Create:
        return ScriptedReply::json(201, QJsonObject {{QStringLiteral("backup"), COMPUTER}});
    case Call::Update:
        return ScriptedReply::json(200, QJsonObject {{QStringLiteral("backup"), COMPUTER}});
    case Call::GetComputer:
    // COMPUTER has "maintenance" set to false, so run gives false for this reply. The test that
    // uses it for this call looks at the request alone.
    case Call::Maintenance:
        return ScriptedReply::json(200, QJsonObject {{QStringLiteral("backup"), COMPUTER}});
    case Call::GetComputers:
        return ScriptedReply::json(
            200, QJsonObject {{QStringLiteral("backups"), QJsonArray {COMPUTER}}});
    case Call::SpaceUsage:
        return ScriptedReply::json(200, parse(R"({"available":1000,"used":250})"));
    }
    return ScriptedReply();
}

// The result of a call that failed, as `run` reports it; `message` and
// `status` matter only for create and get_computer.
QJsonValue failure(Call call, const QString &message = QString(), int status = 0)
{
    switch (call) {
    case Call::Create:
        return QJsonObject {{QStringLiteral("computer"), QJsonValue::Null},
                            {QStringLiteral("message"), message}};
    case Call::GetComputer:
        return QJsonObject {{QStringLiteral("computer"), QJsonValue::Null},
                            {QStringLiteral("status"), status}};
    case Call::Update:
    case Call::Maintenance:
        // For maintenance, false is also the regular result when the record says so; false alone
        // therefore does not prove that the call failed.
        return false;
    // Login, get_computers and get_space_usage report failure as an empty optional, which run
    // turns into null. A new Call value would end up here without any warning.
    default:
        return QJsonValue::Null;
    }
}

// The names serve as row names. The tests for a missing user token and for connection failures
// loop over this list, so an entry added here joins both, except that the first leaves out login.
const QList<QPair<Call, const char *>> ALL_CALLS = {
    {Call::Login, "login"},
    {Call::Create, "create_new_computer"},
    {Call::Update, "update_computer"},
    {Call::GetComputer, "get_computer"},
    {Call::GetComputers, "get_computers"},
    {Call::SpaceUsage, "get_space_usage"},
    {Call::Maintenance, "run_maintenance"},
};

// The path is asked of the logger on each use, because every test row runs in a temporary home of
// its own.
QString log_text()
{
    return test::read_text(get_logger().file_path());
}

// Starts the process's peak resident size afresh (Linux 4.0 and later).
bool reset_peak_memory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// The peak resident size since the last reset, in KiB (VmHWM).
qint64 peak_memory_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of 0, so the text is read in one go and then split, with no
    // reliance on the size to find the end.
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For "VmHWM:    51200 kB", mid(6) drops the label, trimmed removes the padding, and the
        // first word gives 51200.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    // Both an unreadable status file and one without the line give -1, which no real peak can be.
    return -1;
}

// Everything a log line must never carry.
const QStringList NEVER_LOGGED = {
    PASSWORD,
    QStringLiteral("s3cret-Pass"),
    USER_TOKEN,
    QString::fromLatin1(APP_TOKEN),
    QStringLiteral("repo-pass-XYZ"),
    QStringLiteral("AKIAEXAMPLE"),
    QStringLiteral("s3-secret-value"),
    QStringLiteral("access-token-value"),
};

} // namespace

// Data columns pass their values through Qt's meta-type system, so the two custom types used with
// addColumn and QFETCH are declared to it. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(corvane::test::ScriptedReply)

class TestApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Made anew for each test row, so request counts start at zero. It is built without a
    // certificate; the tests that need TLS construct a second server with one.
    std::unique_ptr<ScriptedServer> m_server;
    // The process-wide TLS settings as they were before any test ran. The certificate tests change
    // the default, and cleanup puts this copy back.
    QSslConfiguration m_default_tls;

    // The address travels through an environment variable, which outlives a test. Nothing has to
    // restore it, since init sets it again before the next row.
    void point_at(const QString &base_url) { qputenv("CORVANE_BASE_AUTH_URL", base_url.toUtf8()); }

private slots:
    // Qt Test calls a function ending in _data once to build the rows, then runs the function of
    // the same name once per row, with init before and cleanup after each. Rows therefore share
    // neither server nor home.
    void record_id_as_decimal_text_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("number") << QJsonValue(42) << "42";
        // This is 2 to the power of 53, up to which a double holds every whole number exactly. The
        // digits must come out in full, not in exponent form.
        QTest::newRow("largest exact double") << QJsonValue(qint64(9007199254740992)) << "9007199254740992";
        QTest::newRow("text") << QJsonValue(QStringLiteral("17")) << "17";
        // 1e19 is above the signed 64-bit maximum of about 9.22e18, so a conversion through qint64
        // could not produce these digits.
        QTest::newRow("beyond 64 bits") << QJsonValue(1e19) << "10000000000000000000";
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "";
    }
    void record_id_as_decimal_text()
    {
        QFETCH(QJsonValue, id);
        QFETCH(QString, text);
        QJsonObject record;
        // Undefined stands for a record with no "id" key at all, as opposed to one whose id is
        // null; the expected text is then empty.
        if (!id.isUndefined())
            record.insert(QStringLiteral("id"), id);
        QCOMPARE(api::record_id(record), text);
    }
    void initTestCase()
    {
        // When initTestCase fails, Qt Test runs none of the test functions, so nothing below is
        // tried unless IS_DEV() holds.
        QVERIFY(IS_DEV());
        qputenv("CORVANE_BASE_AUTH_TOKEN", APP_TOKEN);
        // Has to be taken before the first test, while the default is still untouched.
        m_default_tls = QSslConfiguration::defaultConfiguration();
    }

    // Order matters: the temporary home exists before settings are written, the debug level is set
    // before init_log_level is called, and the client is pointed at the server only once that is
    // known to listen. A failed check in here keeps the test function from running.
    void init()
    {
        m_home = std::make_unique<test::TempHome>(true);
        config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), USER_TOKEN);
        // run_maintenance takes no argument, so the 17 at the end of its expected target comes
        // from this setting. update_computer and get_computer are handed their id directly.
        config().set(QStringLiteral("meta"), QStringLiteral("computer_id"), QStringLiteral("17"));
        // The log tests expect lines at DEBUG level as well, which a higher level would leave out.
        config().set(QStringLiteral("maintenance"), QStringLiteral("debug_level"),
                     QStringLiteral("debug"));
        init_log_level();
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->is_listening());
        point_at(m_server->base_url());
        // Generous enough for a loaded machine; a fault shows up as a failed
        // call long before any ctest time-out.
        api::set_timeouts({10000, 10000});
        // Without this, a connection opened by an earlier row could be taken up again although its
        // server is gone.
        api::reset_connections();
    }

    // Runs after failed rows too. The TLS default is restored before the connections are reset, so
    // that none made with a test's settings lives on, and the temporary home goes last, after the
    // server and client state that belong to the row.
    void cleanup()
    {
        m_server.reset();
        QSslConfiguration::setDefaultConfiguration(m_default_tls);
        api::reset_connections();
        api::set_timeouts({});
        m_home.reset();
    }

    void sends_each_request_as_the_service_expects_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QJsonValue>("body"); // null: no body

        // The header expected of all calls but login.
        const QByteArray user = "Bearer " + USER_TOKEN.toUtf8();
        // Login sends the user name as typed, "Alice", unlike create_new_computer, which lowers
        // its case.
        QTest::newRow("login") << Call::Login << QByteArray("POST")
                               << QByteArray("/api/v1/auth/login")
                               << QByteArray("Bearer " + APP_TOKEN)
                               << QJsonValue(
                                      QJsonObject {{"username", "Alice"},
                                                   {"password", PASSWORD},
                                                   {"token_name", QString("restic_" + HOST)}});
        // The user name goes lower case into uuid and restic_username; the name keeps its case.
        QTest::newRow("create_new_computer")
            << Call::Create << QByteArray("POST") << QByteArray("/api/v1/backups/create") << user
            << QJsonValue(QJsonObject {{"name", "Office-PC"},
                                       {"uuid", "alice/Office-PC"},
                                       {"operating_system", "Linux 6.1"},
                                       {"client_version", "1.5.4"},
                                       {"restic_username", "alice"},
                                       {"restic_password", PASSWORD}});
        // The id appears only in the path; the body holds just the fields handed in by the caller.
        QTest::newRow("update_computer")
            << Call::Update << QByteArray("PUT") << QByteArray("/api/v1/backups/update/17") << user
            << QJsonValue(QJsonObject {{"client_version", "1.5.4"}});
        QTest::newRow("get_computer") << Call::GetComputer << QByteArray("GET")
                                      << QByteArray("/api/v1/backups/17") << user << QJsonValue();
        QTest::newRow("get_computers")
            << Call::GetComputers << QByteArray("GET") << QByteArray("/api/v1/backups/get_my")
            << user << QJsonValue();
        QTest::newRow("get_space_usage")
            << Call::SpaceUsage << QByteArray("GET") << QByteArray("/api/v1/user/space-usage")
            << user << QJsonValue();
        // A POST without a body: the null in the last column makes the test insist that there is
        // no Content-Type either.
        QTest::newRow("run_maintenance")
            << Call::Maintenance << QByteArray("POST")
            << QByteArray("/api/v1/backups/maintenance/17") << user << QJsonValue();
    }
    void sends_each_request_as_the_service_expects()
    {
        QFETCH(Call, call);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, authorization);
        QFETCH(QJsonValue, body);

        // The reply has to be queued before the call, because run returns only when the call has
        // its result.
        m_server->enqueue(success_reply(call));
        run(call);
        // Exactly one request, so a call that succeeds neither repeats itself nor asks for
        // anything else first.
        QCOMPARE(m_server->request_count(), 1);
        const RecordedRequest request = m_server->last_request();
        QCOMPARE(request.method, method);
        QCOMPARE(request.target, target);
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Authorization"), authorization);
        // Rows without a body pass a default QJsonValue, which is null; an expected empty object
        // would take the other branch.
        if (body.isNull()) {
            QVERIFY(!request.has_header("Content-Type"));
            QVERIFY(request.body.isEmpty());
        } else {
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            QVERIFY2(request.is_json, request.body.constData());
            // Comparing objects ignores the order of the keys but catches a field that is missing,
            // extra or of another type.
            QCOMPARE(request.json_object(), body.toObject());
        }
        // Nothing beyond what HTTP itself needs: no cookies, no stray credentials.
        static const QList<QByteArray> allowed = {
            "host",       "accept",          "content-type",    "content-length", "authorization",
            "connection", "accept-encoding", "accept-language", "user-agent"};
        // The allowed names are in lower case and contains compares bytes exactly, so this relies
        // on header_names giving lower-case names.
        for (const QByteArray &name : request.header_names())
            QVERIFY2(allowed.contains(name), name.constData());
        // The earlier comparison reads a single value; counting the names also catches a second
        // Authorization header sent beside the right one.
        QCOMPARE(request.header_names().count("authorization"), 1);
    }

    // Each row gives one answer and the JSON that run must make of it. Failures are built with
    // failure(), so a row spells out its result only where something succeeds or where a bare true
    // or false is enough.
    void interprets_each_answer_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonValue>("expected");

        // Written compactly into one variable because a refused creation reports the raw body as
        // its message, and the row "create 200 is no success" compares that text byte for byte.
        const QByteArray computer
            = QJsonDocument(QJsonObject {{"backup", COMPUTER}}).toJson(QJsonDocument::Compact);
        const QByteArray refusal = R"({"message":"These credentials do not match our records."})";

        QTest::newRow("login 200")
            << Call::Login << 200 << QJsonDocument(SIGN_IN).toJson() << QJsonValue(SIGN_IN);
        // A 403 is handed on like a 200, so a result from login does not by itself mean signed in:
        // the caller has to look inside the object. The same body with 401 gives no result.
        QTest::newRow("login 403 decoded like 200")
            << Call::Login << 403 << refusal << QJsonValue(parse(refusal));
        QTest::newRow("login 401") << Call::Login << 401 << refusal << failure(Call::Login);
        QTest::newRow("login 500")
            << Call::Login << 500 << QByteArray("oops") << failure(Call::Login);
        QTest::newRow("login 200 not JSON")
            << Call::Login << 200 << QByteArray("<html>hi</html>") << failure(Call::Login);
        // Valid JSON is not enough; the top level has to be an object.
        QTest::newRow("login 200 JSON array")
            << Call::Login << 200 << QByteArray("[1,2]") << failure(Call::Login);
        QTest::newRow("login 403 empty")
            << Call::Login << 403 << QByteArray() << failure(Call::Login);

        // The record is taken out of its "backup" wrapper, and the message is the fixed word "ok".
        QTest::newRow("create 201")
            << Call::Create << 201 << computer
            << QJsonValue(QJsonObject {{"computer", COMPUTER}, {"message", "ok"}});
        QTest::newRow("create 200 is no success")
            << Call::Create << 200 << computer
            << failure(Call::Create, QString::fromUtf8(computer));
        // The single request counted by the test shows that a 400 for another reason leads to no
        // second attempt. The taken uuid, which does, has its own test below.
        QTest::newRow("create 400 other reason not retried")
            << Call::Create << 400 << QByteArray(R"({"message":"The name field is required."})")
            << failure(Call::Create, R"({"message":"The name field is required."})");
        QTest::newRow("create 401") << Call::Create << 401 << QByteArray("Unauthenticated.")
                                    << failure(Call::Create, "Unauthenticated.");
        // When a 201 cannot be used, the message is a fixed text and not the body. The same holds
        // when the JSON is sound but has no "backup".
        QTest::newRow("create 201 not JSON")
            << Call::Create << 201 << QByteArray("created!")
            << failure(Call::Create, "Computer creation global exception worked");
        QTest::newRow("create 201 without backup")
            << Call::Create << 201 << QByteArray(R"({"id":17})")
            << failure(Call::Create, "Computer creation global exception worked");

        // Update is judged by the status alone: 200 succeeds whatever the body holds, and even
        // 204, a success in HTTP terms, counts as a failure.
        QTest::newRow("update 200") << Call::Update << 200 << computer << QJsonValue(true);
        QTest::newRow("update 200 any body")
            << Call::Update << 200 << QByteArray("fine") << QJsonValue(true);
        QTest::newRow("update 204") << Call::Update << 204 << QByteArray() << QJsonValue(false);
        QTest::newRow("update 404") << Call::Update << 404 << QByteArray("{}") << QJsonValue(false);
        QTest::newRow("update 500") << Call::Update << 500 << QByteArray("{}") << QJsonValue(false);

        // The status is handed on for failures as well, so the caller can tell a 404 from a 503.
        QTest::newRow("get_computer 200")
            << Call::GetComputer << 200 << computer
            << QJsonValue(QJsonObject {{"computer", COMPUTER}, {"status", 200}});
        QTest::newRow("get_computer 404")
            << Call::GetComputer << 404 << QByteArray(R"({"message":"Not found"})")
            << failure(Call::GetComputer, {}, 404);
        QTest::newRow("get_computer 401")
            << Call::GetComputer << 401 << QByteArray("{}") << failure(Call::GetComputer, {}, 401);
        QTest::newRow("get_computer 503") << Call::GetComputer << 503 << QByteArray("down")
                                          << failure(Call::GetComputer, {}, 503);
        // An answer cut short gives status 200 with no computer. A caller must therefore check the
        // computer and not rely on the status.
        QTest::newRow("get_computer 200 not JSON")
            << Call::GetComputer << 200 << QByteArray("{\"backup\":")
            << failure(Call::GetComputer, {}, 200);
        QTest::newRow("get_computer 200 backup not an object")
            << Call::GetComputer << 200 << QByteArray(R"({"backup":"17"})")
            << failure(Call::GetComputer, {}, 200);

        QTest::newRow("get_computers 200")
            << Call::GetComputers << 200
            << QJsonDocument(QJsonObject {{"backups", QJsonArray {COMPUTER, COMPUTER}}}).toJson()
            << QJsonValue(QJsonArray {COMPUTER, COMPUTER});
        // An empty list is a success and must stay distinct from null, which stands for failure.
        QTest::newRow("get_computers 200 empty list")
            << Call::GetComputers << 200 << QByteArray(R"({"backups":[]})")
            << QJsonValue(QJsonArray());
        QTest::newRow("get_computers 200 without backups")
            << Call::GetComputers << 200 << QByteArray(R"({"data":[]})")
            << failure(Call::GetComputers);
        QTest::newRow("get_computers 200 backups not a list")
            << Call::GetComputers << 200 << QByteArray(R"({"backups":{"id":1}})")
            << failure(Call::GetComputers);
        QTest::newRow("get_computers 200 not JSON")
            << Call::GetComputers << 200 << QByteArray("nope") << failure(Call::GetComputers);
        QTest::newRow("get_computers 401")
            << Call::GetComputers << 401 << QByteArray("{}") << failure(Call::GetComputers);

        // The fraction in 250.5 has to survive; usage is not rounded to whole numbers.
        QTest::newRow("space 200")
            << Call::SpaceUsage << 200 << QByteArray(R"({"available":1000,"used":250.5})")
            << QJsonValue(parse(R"({"available":1000,"used":250.5})"));
        QTest::newRow("space 200 without used")
            << Call::SpaceUsage << 200 << QByteArray(R"({"available":1000})")
            << failure(Call::SpaceUsage);
        // Both values must be JSON numbers. Digits inside a string are refused, not converted.
        QTest::newRow("space 200 numbers as text")
            << Call::SpaceUsage << 200 << QByteArray(R"({"available":"1000","used":"2"})")
            << failure(Call::SpaceUsage);
        QTest::newRow("space 200 not JSON")
            << Call::SpaceUsage << 200 << QByteArray("") << failure(Call::SpaceUsage);
        // The body would pass on its own, so this row shows that the status decides first.
        QTest::newRow("space 402")
            << Call::SpaceUsage << 402 << QByteArray(R"({"available":1,"used":0})")
            << failure(Call::SpaceUsage);

        // Builds the body with single quotes for legibility and turns them into double quotes at
        // the end: maintenance("1") gives {"backup":{"id":17,"maintenance":1}}. A null pointer
        // leaves the key out. A value must not contain a single quote itself, as that would be
        // replaced too.
        const auto maintenance = [](const char *value) -> QByteArray {
            QByteArray body = "{'backup':{'id':17";
            if (value)
                body += ",'maintenance':" + QByteArray(value);
            return body.replace('\'', '"') + "}}";
        };
        QTest::newRow("maintenance true")
            << Call::Maintenance << 200 << maintenance("true") << QJsonValue(true);
        // The flag need not be a boolean: 1 counts as true, while 0, null and a missing key count
        // as false.
        QTest::newRow("maintenance 1")
            << Call::Maintenance << 200 << maintenance("1") << QJsonValue(true);
        QTest::newRow("maintenance false")
            << Call::Maintenance << 200 << maintenance("false") << QJsonValue(false);
        QTest::newRow("maintenance 0")
            << Call::Maintenance << 200 << maintenance("0") << QJsonValue(false);
        QTest::newRow("maintenance null")
            << Call::Maintenance << 200 << maintenance("null") << QJsonValue(false);
        QTest::newRow("maintenance missing")
            << Call::Maintenance << 200 << maintenance(nullptr) << QJsonValue(false);
        // The flag counts only inside "backup"; at the top level it is ignored.
        QTest::newRow("maintenance without backup")
            << Call::Maintenance << 200 << QByteArray(R"({"maintenance":true})")
            << QJsonValue(false);
        QTest::newRow("maintenance not JSON")
            << Call::Maintenance << 200 << QByteArray("true") << QJsonValue(false);
        QTest::newRow("maintenance 500")
            << Call::Maintenance << 500 << maintenance("true") << QJsonValue(false);
    }
    void interprets_each_answer()
    {
        QFETCH(Call, call);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QJsonValue, expected);

        // Sent as raw text, so malformed bodies arrive exactly as written. All are labelled as
        // JSON, even the HTML one, so the client has to judge by the content.
        m_server->enqueue(ScriptedReply::text(status, body, "application/json"));
        const QJsonValue result = run(call);
        QCOMPARE(result, expected);
        // None of these answers is asked for again, whatever its status.
        QCOMPARE(m_server->request_count(), 1);
    }

    // The rows describe the second answer only; the first is always a 400 saying that the uuid is
    // taken.
    void retries_a_taken_uuid_once_data()
    {
        QTest::addColumn<int>("second_status");
        QTest::addColumn<QByteArray>("second_body");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("message");

        const QByteArray taken
            = R"({"message":"The uuid has already been taken.","errors":{"uuid":["The uuid has already been taken."]}})";
        // The body is left empty because the handler builds it from the request, whose random name
        // is not known here.
        QTest::newRow("second attempt created") << 201 << QByteArray() << true << "ok";
        QTest::newRow("taken again") << 400 << taken << false << QString::fromUtf8(taken);
        QTest::newRow("second attempt fails otherwise")
            << 500 << QByteArray("Server Error") << false << "Server Error";
        // The rule that only 201 creates holds for the second attempt too, and the message is
        // again the raw body.
        QTest::newRow("second attempt 200")
            << 200 << QByteArray(R"({"backup":{}})") << false << R"({"backup":{}})";
    }
    void retries_a_taken_uuid_once()
    {
        QFETCH(int, second_status);
        QFETCH(QByteArray, second_body);
        QFETCH(bool, created);
        QFETCH(QString, message);

        // A copy that the handler may change, as COMPUTER is constant.
        QJsonObject second_record = COMPUTER;
        // The captured flag first keeps its value between requests, which is why the lambda is
        // mutable. Everything else is captured by reference to locals of this function, so no
        // request may come in after it returns; the create call below has finished by then.
        m_server->set_handler([&, first = true](const RecordedRequest &request) mutable {
            if (first) {
                first = false;
                return ScriptedReply::json(
                    400, parse(R"({"message":"The uuid has already been taken."})"));
            }
            // Answers with the name that was actually sent, so the last check can show that the
            // returned record is the second answer's and carries the new suffix.
            second_record[QStringLiteral("name")]
                = request.json_object().value(QStringLiteral("name"));
            return ScriptedReply::text(
                second_status,
                created ? QJsonDocument(QJsonObject {{"backup", second_record}}).toJson()
                        : second_body,
                "application/json");
        });

        const api::CreateResult result
            = api::create_new_computer(QStringLiteral("Alice"), PASSWORD,
                                       QStringLiteral("Office-PC"), QStringLiteral("Linux 6.1"));

        const QList<RecordedRequest> requests = m_server->requests();
        QCOMPARE(requests.size(), 2); // never a third attempt
        const QJsonObject first = requests[0].json_object();
        const QJsonObject second = requests[1].json_object();
        QCOMPARE(first.value("name").toString(), QStringLiteral("Office-PC"));
        const QString name = second.value("name").toString();
        // The suffix follows the name directly, with no separator: "Office-PC" has 9 characters,
        // so the new name has 19.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^Office-PC[A-Za-z0-9]{10}$")).match(name).hasMatch(),
            qPrintable(name));
        // The uuid is built again from the new name. Keeping the old one would make the service
        // refuse it a second time.
        QCOMPARE(second.value("uuid").toString(), QString("alice/" + name));
        for (const char *key :
             {"operating_system", "client_version", "restic_username", "restic_password"})
            QCOMPARE(second.value(key), first.value(key));
        // The name, the uuid and the four fields just compared are the six that a creation sends,
        // so equal sizes mean that the retry neither adds nor drops a field.
        QCOMPARE(second.size(), first.size());
        QCOMPARE(requests[1].target, QByteArray("/api/v1/backups/create"));
        QCOMPARE(requests[1].header("Authorization"), "Bearer " + USER_TOKEN.toUtf8());

        // The caller sees the outcome of the second attempt alone; the first refusal does not
        // reach the message.
        QCOMPARE(result.message, message);
        QCOMPARE(result.computer.has_value(), created);
        if (created)
            QCOMPARE(result.computer->value("name").toString(), name);
    }

    void draws_a_fresh_suffix_for_every_retry()
    {
        // The fallback answers every request alike, so each creation is refused twice and ends
        // with its retry as the last request.
        m_server->set_fallback(
            ScriptedReply::json(400, parse(R"({"message":"The uuid has already been taken."})")));
        QStringList suffixed;
        for (int i = 0; i < 3; ++i) {
            api::create_new_computer(QStringLiteral("alice"), PASSWORD, QStringLiteral("Office-PC"),
                                     QStringLiteral("Linux"));
            suffixed.append(m_server->last_request().json_object().value("name").toString());
        }
        // Three creations with two attempts each.
        QCOMPARE(m_server->request_count(), 6);
        suffixed.removeDuplicates();
        // Three names remain only if all of them differ. With ten characters out of 62, drawn
        // evenly, a repeat by chance is practically ruled out.
        QCOMPARE(suffixed.size(), 3);
    }

    void sends_bearer_alone_without_user_token_data()
    {
        QTest::addColumn<Call>("call");
        for (const auto &[call, name] : ALL_CALLS) {
            // Login is left out because it sends the application's token, which the missing
            // setting does not affect.
            if (call != Call::Login)
                QTest::newRow(name) << call;
        }
    }
    void sends_bearer_alone_without_user_token()
    {
        QFETCH(Call, call);
        // Checked, because a token left over from init would make the test run under the wrong
        // conditions.
        QVERIFY(config().remove_option(QStringLiteral("meta"), QStringLiteral("auth_token")));
        m_server->enqueue(
            ScriptedReply::text(401, R"({"message":"Unauthenticated."})", "application/json"));
        const QJsonValue result = run(call);
        QCOMPARE(m_server->request_count(), 1);
        // The header is still sent, with the trailing space and nothing after it, and it is left
        // to the service to refuse the call.
        QCOMPARE(m_server->last_request().header("Authorization"), QByteArray("Bearer "));
        // One expression serves all rows: failure uses the message only for create and the status
        // only for get_computer.
        QCOMPARE(result, failure(call, R"({"message":"Unauthenticated."})", 401));
    }

    void reads_token_and_address_afresh_for_every_call()
    {
        // Token and address change between two calls with no reset of the client in between, so a
        // value remembered from the first call would send the second to the wrong server or with
        // the old token.
        ScriptedServer other;
        m_server->enqueue(success_reply(Call::GetComputers));
        other.enqueue(success_reply(Call::GetComputers));
        QVERIFY(api::get_computers().has_value());
        config().set(QStringLiteral("meta"), QStringLiteral("auth_token"),
                     QStringLiteral("99|second"));
        point_at(other.base_url());
        QVERIFY(api::get_computers().has_value());
        QCOMPARE(m_server->request_count(), 1);
        QCOMPARE(other.request_count(), 1);
        QCOMPARE(other.last_request().header("Authorization"), QByteArray("Bearer 99|second"));
    }

    void turns_connection_failures_into_failure_results_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QJsonValue>("expected");
        QTest::addColumn<QString>("logged");

        // An empty text means that no log line is looked for: get_computer throws and thereby
        // leaves the failure to its caller. Space usage and maintenance are expected to log the
        // same words as get_computers.
        const QHash<Call, QString> logged = {
            {Call::Login, "ERROR Login connection error."},
            {Call::Create, "ERROR Computer creation connection error."},
            {Call::Update, "ERROR Computer update connection error."},
            {Call::GetComputer, ""},
            {Call::GetComputers, "ERROR Computers fetch connection error."},
            {Call::SpaceUsage, "ERROR Computers fetch connection error."},
            {Call::Maintenance, "ERROR Computers fetch connection error."},
        };
        // refused: nothing listens; closed: the service drops the connection
        // without a word; silent: it never answers (the transfer time-out);
        // stalled: the TLS handshake never completes (the connect time-out).
        for (const QString scenario : {"refused", "closed", "silent", "stalled"}) {
            // Four scenarios for each of the seven calls make 28 rows.
            for (const auto &[call, name] : ALL_CALLS) {
                // The message matters only to create; failure ignores it for the other calls.
                const QJsonValue expected = call == Call::GetComputer
                    ? QJsonValue(connection_error())
                    : failure(call, QStringLiteral("Computer creation connection error."));
                QTest::addRow("%s %s", name, qPrintable(scenario))
                    << call << scenario << expected << logged[call];
            }
        }
    }
    void turns_connection_failures_into_failure_results()
    {
        QFETCH(Call, call);
        QFETCH(QString, scenario);
        QFETCH(QJsonValue, expected);
        QFETCH(QString, logged);

        // Listens but never takes a connection: the kernel completes the TCP
        // handshake, and the client's TLS hello is never answered.
        QTcpServer mute;
        if (scenario == "refused") {
            // Closing the server frees its port, so the address set by init now leads nowhere.
            m_server->close();
        } else if (scenario == "closed") {
            m_server->set_fallback(ScriptedReply::close_at_once());
        } else if (scenario == "silent") {
            m_server->set_fallback(ScriptedReply::never_answer());
            // The first limit is for connecting, the second for waiting on a connection without
            // progress. The one under test is 300 ms and the other 60 seconds, so only the
            // intended limit can end the call soon. The "stalled" branch swaps them.
            api::set_timeouts({60000, 300});
        } else {
            // Port 0 lets the system choose a free one. The address has to begin with https, since
            // the client would otherwise send no TLS hello and the connect limit would not be what
            // ends the call.
            QVERIFY(mute.listen(QHostAddress::LocalHost, 0));
            point_at(QStringLiteral("https://127.0.0.1:%1").arg(mute.serverPort()));
            api::set_timeouts({300, 60000});
        }

        QCOMPARE(run(call), expected);
        if (!logged.isEmpty())
            QVERIFY2(log_text().contains(logged), qPrintable(log_text()));
        // At least one and not exactly one, since Qt's network code may itself send a request
        // again when the connection drops. In the other two scenarios no request can reach this
        // server.
        if (scenario == "closed" || scenario == "silent")
            QVERIFY(m_server->request_count() >= 1);
    }

    void verifies_the_service_certificate()
    {
        ScriptedServer tls(test::test_certificate("server.pem"), test::test_private_key());
        QVERIFY(tls.is_listening());
        point_at(tls.base_url());
        // One answer for both calls made here: get_computer reads "backup" and login reads "user".
        tls.set_fallback(ScriptedReply::json(
            200, QJsonObject {{"backup", COMPUTER}, {"user", SIGN_IN["user"]}}));

        // Not trusted yet: no call gets through and nothing reaches the server.
        QVERIFY_THROWS_EXCEPTION(api::ConnectionError, api::get_computer(QStringLiteral("17")));
        // The same refusal that makes get_computer throw reaches the caller of login as an empty
        // result.
        QCOMPARE(optional_value(api::login(QStringLiteral("Alice"), PASSWORD)),
                 QJsonValue(QJsonValue::Null));
        QVERIFY(log_text().contains("ERROR Login connection error."));
        QCOMPARE(tls.request_count(), 0);
        // The connections show that the client did reach the server and gave up during the
        // handshake, before sending a password. Without this check, a wrong address would satisfy
        // the count of zero requests just as well.
        QVERIFY(tls.connection_count() >= 2);

        // Extends a copy of the present default with the test authority and installs it for the
        // whole process; cleanup takes it back.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(test::test_certificate("ca.pem"));
        QSslConfiguration::setDefaultConfiguration(trusting);
        // Must come after the new default is set, so that the next call does not go on with state
        // made while the authority was still unknown.
        api::reset_connections();

        const api::ComputerResult fetched = api::get_computer(QStringLiteral("17"));
        QCOMPARE(fetched.status, 200);
        QCOMPARE(fetched.computer, std::optional<QJsonObject>(COMPUTER));
        const std::optional<QJsonObject> signed_in = api::login(QStringLiteral("Alice"), PASSWORD);
        QVERIFY(signed_in.has_value());
        // Only the two calls made since the authority was added count; the refused ones left no
        // request.
        QCOMPARE(tls.request_count(), 2);
        QCOMPARE(tls.last_request().json_object().value("password").toString(), PASSWORD);
    }

    void refuses_a_certificate_for_another_host()
    {
        // Trusted CA, but the address names a host the certificate is not for.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(test::test_certificate("ca.pem"));
        // No call has been made since init reset the connections, so there is nothing older than
        // this setting to drop, unlike in the test above.
        QSslConfiguration::setDefaultConfiguration(trusting);
        ScriptedServer tls(test::test_certificate("other-host.pem"), test::test_private_key());
        QVERIFY(tls.is_listening());
        point_at(tls.base_url());
        tls.set_fallback(success_reply(Call::GetComputer));
        QVERIFY_THROWS_EXCEPTION(api::ConnectionError, api::get_computer(QStringLiteral("17")));
        // Nothing may be sent before the host name has been checked, so the failure has to come
        // during the handshake and not after an answer.
        QCOMPARE(tls.request_count(), 0);
    }

    // One status for each request the call is to make, a body used for all of them, and pieces of
    // text that must appear in the log. The pieces are looked for one by one, so their order and
    // what lies between them do not matter.
    void logs_without_secrets_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected");

        const QByteArray created
            = QJsonDocument(QJsonObject {{"backup", COMPUTER}}).toJson(QJsonDocument::Compact);
        const QByteArray echoed
            = R"({"message":"invalid","input":{"password":"s3cret-Pass","restic_password":"repo-pass-XYZ"}})";
        // The last two pieces come from the record and from an entry of its storage list, so
        // masking has to reach into nested lists and objects.
        QTest::newRow("create 201")
            << Call::Create << QList<int> {201} << created
            << QStringList {
                   "INFO Inside create new computer", "INFO Name: Office-PC; OS: Linux 6.1",
                   R"(INFO 201: {"backup":{"id":17,"maintenance":false,"name":"Office-PC","restic_password":"***")",
                   R"("s3_key":"***","s3_secret":"***","type":"backup_ceph")"};
        // The body has "message" before "input", but the log is expected to show them the other
        // way round: what is logged is written anew from the parsed JSON, with sorted keys and
        // each secret replaced by ***.
        QTest::newRow("create refused")
            << Call::Create << QList<int> {422} << echoed
            << QStringList {
                   R"(INFO 422: {"input":{"password":"***","restic_password":"***"},"message":"invalid"})",
                   R"(ERROR Computer creation failed. {"input":{"password":"***","restic_password":"***"},"message":"invalid"})"};
        // Two statuses, because a taken uuid is tried a second time. The line break right after
        // "failed." means that this line ends without the body, which appears masked in the line
        // for status 400.
        QTest::newRow("create uuid taken twice")
            << Call::Create << QList<int> {400, 400}
            << QByteArray(
                   R"({"message":"The uuid has already been taken.","restic_password":"repo-pass-XYZ"})")
            << QStringList {
                   "DEBUG <api>/backups/create", "ERROR Computer creation failed.\n",
                   R"(ERROR 400: {"message":"The uuid has already been taken.","restic_password":"***"})"};
        QTest::newRow("login success")
            << Call::Login << QList<int> {200} << QJsonDocument(SIGN_IN).toJson()
            << QStringList {"DEBUG Login request to <api>/auth/login"};
        QTest::newRow("login failure")
            << Call::Login << QList<int> {500}
            << QByteArray(R"({"access_token":"access-token-value"})")
            << QStringList {R"(ERROR Login failed 500: {"access_token":"***"})"};
        QTest::newRow("get_computer 404")
            << Call::GetComputer << QList<int> {404} << created
            << QStringList {R"(ERROR Computer fetch failed. 404: {"backup":{"id":17,)",
                            R"("restic_password":"***")"};
        // A failed list is logged at INFO level, and the line break in the expected text shows
        // that neither status nor body follows.
        QTest::newRow("get_computers 500") << Call::GetComputers << QList<int> {500} << created
                                           << QStringList {"INFO Computers fetch failed.\n"};
        QTest::newRow("space usage 500")
            << Call::SpaceUsage << QList<int> {500} << echoed
            << QStringList {R"(ERROR Computers fetch failed. 500: {"input":{"password":"***")"};
        QTest::newRow("maintenance 503")
            << Call::Maintenance << QList<int> {503} << created
            << QStringList {R"(ERROR Computers fetch failed. 503: {"backup")"};
    }
    void logs_without_secrets()
    {
        QFETCH(Call, call);
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);

        for (int status : statuses)
            m_server->enqueue(ScriptedReply::text(status, body, "application/json"));
        run(call);
        const QString log = log_text();
        for (QString line : expected) {
            // The rows are built before init starts the server, so the address cannot be written
            // into them and is filled in here.
            line.replace(QStringLiteral("<api>"), BASE_API_URL());
            QVERIFY2(log.contains(line),
                     qPrintable(QStringLiteral("missing <%1> in:\n%2").arg(line, log)));
        }
        // Every row checks the whole list, so tokens sent in headers and the password sent in a
        // body are covered along with what the answer held.
        for (const QString &secret : NEVER_LOGGED)
            QVERIFY2(!log.contains(secret),
                     qPrintable(QStringLiteral("<%1> logged:\n%2").arg(secret, log)));
        if (call == Call::Login && statuses == QList<int> {200})
            QVERIFY2(!log.contains("user"), qPrintable(log)); // nothing of the answer
    }

    void hostile_bodies_leave_no_secret_in_any_file_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("secrets");
        for (const test::HostileBody &hostile : test::hostile_bodies())
            QTest::newRow(hostile.name) << hostile.body << hostile.secrets;
    }
    void hostile_bodies_leave_no_secret_in_any_file()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, secrets);
        // Every call that logs the body of a refused answer.
        m_server->set_fallback(ScriptedReply::text(500, body, "application/json"));
        for (Call call : {Call::Login, Call::GetComputer, Call::SpaceUsage, Call::Maintenance})
            run(call);
        m_server->set_fallback(ScriptedReply::text(422, body, "application/json"));
        run(Call::Create);
        // Shows that the creation really logged a body: with one, a space follows "failed.",
        // without one the line would end there. Otherwise the search for secrets could pass merely
        // because nothing was written.
        QVERIFY2(log_text().contains("ERROR Computer creation failed. "), qPrintable(log_text()));
        // Searches the whole temporary home and not just the log, so a secret left in any other
        // file there fails the test as well.
        QCOMPARE(test::files_holding(m_home->user_home(), secrets), QStringList());
        QVERIFY(test::longest_line(m_home->user_home()) < 4096);
    }

    void answers_up_to_the_cap_are_taken_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("taken");
        // The limit is inclusive: an answer of exactly this size is accepted, and one more byte
        // has it refused.
        QTest::newRow("exactly the cap") << api::MAX_ANSWER_BYTES << true;
        QTest::newRow("one byte more") << api::MAX_ANSWER_BYTES + 1 << false;
    }
    void answers_up_to_the_cap_are_taken()
    {
        QFETCH(qint64, size);
        QFETCH(bool, taken);
        const QByteArray start = "{\"backups\":[],\"pad\":\"", end = "\"}";
        // Pads a valid answer to the exact size. The start has 21 bytes and the end 2, so the cap
        // of 4194304 takes 4194281 letters. The JSON stays sound, so that only the size can be the
        // reason for a refusal.
        const QByteArray body = start + QByteArray(size - start.size() - end.size(), 'p') + end;
        QCOMPARE(body.size(), size);
        m_server->enqueue(ScriptedReply::text(200, body, "application/json"));
        const std::optional<QJsonArray> computers = api::get_computers();
        QCOMPARE(computers.has_value(), taken);
        // The line must be there when the answer is refused and absent when it is accepted.
        QCOMPARE(log_text().contains("was refused: the answer is larger than 4194304 bytes"),
                 !taken);
    }

    void oversized_answers_are_dropped_while_read_data()
    {
        QTest::addColumn<Call>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunked");
        // A 64-bit type is needed: 2048 * MiB is 2147483648, one more than a 32-bit int can hold.
        constexpr qint64 MiB = 1024 * 1024;
        QTest::newRow("2 GiB answer, length announced")
            << Call::GetComputers << 200 << 2048 * MiB << false;
        QTest::newRow("2 GiB answer, chunked") << Call::GetComputers << 200 << 2048 * MiB << true;
        QTest::newRow("2 GiB record, chunked") << Call::GetComputer << 200 << 2048 * MiB << true;
        QTest::newRow("256 MiB error body, length announced")
            << Call::GetComputer << 500 << 256 * MiB << false;
        QTest::newRow("256 MiB error body, chunked") << Call::Login << 500 << 256 * MiB << true;
        QTest::newRow("256 MiB error body of a creation, chunked")
            << Call::Create << 400 << 256 * MiB << true;
    }
    void oversized_answers_are_dropped_while_read()
    {
        QFETCH(Call, call);
        QFETCH(int, status);
        QFETCH(qint64, size);
        QFETCH(bool, chunked);
        // Done before the call, so that the peak covers the transfer and nothing from earlier
        // rows. The scripted server runs in the same process, and its memory counts too.
        if (!reset_peak_memory())
            QSKIP("this system cannot reset the process's peak memory");
        // Repeated to fill the answer. It carries a secret and the words about a taken uuid, so
        // any part that was kept could be found in a file or set off a second creation.
        const QByteArray pattern
            = R"({"restic_password":"sEcret-flood","uuid taken":"The uuid has already been taken."},)";
        m_server->enqueue(ScriptedReply::generated(status, size, pattern, chunked));
        const QJsonValue result = run(call);
        // Read straight after the call, before the checks below load the log into memory.
        const qint64 peak_kib = peak_memory_kib();

        // An answer that is too large counts as a lost connection whatever its status: with a 500,
        // get_computer throws and does not report status 500.
        QCOMPARE(result,
                 call == Call::GetComputer
                     ? QJsonValue(connection_error())
                     : failure(call, QStringLiteral("Computer creation connection error.")));
        QVERIFY2(log_text().contains("was refused: the answer is larger than 4194304 bytes"),
                 qPrintable(log_text()));
        // Refused while it came: the service never got to send more than a
        // little beyond the cap (what the sockets' buffers hold on the way).
        QVERIFY2(m_server->streamed_bytes() < 64 * 1024 * 1024,
                 qPrintable(QString::number(m_server->streamed_bytes())));
        // This matters most for the creation row, where a 400 repeats the words about a taken
        // uuid: an answer that was dropped must not lead to the retry.
        QCOMPARE(m_server->request_count(), 1);
        qInfo("peak memory %lld KiB, longest log line %lld bytes, %lld bytes sent", peak_kib,
              qint64(test::longest_line(m_home->user_home())), m_server->streamed_bytes());
        // The limit is 100 MiB and the smallest answer is 256 MiB, so holding a whole answer in
        // memory could not pass.
        QVERIFY2(peak_kib < 100 * 1024, qPrintable(QString::number(peak_kib)));
        QVERIFY(test::longest_line(m_home->user_home()) < 4096);
        QCOMPARE(test::files_holding(m_home->user_home(), {"sEcret-flood"}), QStringList());
    }

    void answers_end_at_the_deadline_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<bool>("cut_off");
        // A complete and valid answer, so get_computers would succeed if it waited long enough; an
        // empty result has to come from the deadline.
        const QByteArray body = QJsonDocument(QJsonObject {{"backups", QJsonArray {COMPUTER}}})
                                    .toJson(QJsonDocument::Compact);
        // Each byte resets the no-progress limit; the whole answer would take
        // far longer than the deadline.
        QTest::newRow("a trickling answer") << ScriptedReply::trickled(200, body, 1, 40) << true;
        // Nothing of an answer is on its way in this row, so the server's count of cut-off answers
        // is not checked.
        QTest::newRow("a silent service") << ScriptedReply::never_answer() << false;
    }
    void answers_end_at_the_deadline()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(bool, cut_off);
        // The third limit covers the call as a whole. The other two are set to 60 seconds, so that
        // only the 700 ms can end it, and the log has to name that figure.
        api::set_timeouts({60000, 60000, 700});
        m_server->enqueue(reply);
        QCOMPARE(api::get_computers(), std::nullopt);
        QVERIFY2(log_text().contains("got no answer: no whole answer within 700 ms"),
                 qPrintable(log_text()));
        QVERIFY(log_text().contains("ERROR Computers fetch connection error."));
        // The server may notice the closed connection only after the call has returned, so the
        // count is polled for a while and not read once.
        if (cut_off)
            QTRY_COMPARE(m_server->cut_off_count(), 1);
    }

    void serves_calls_from_several_threads_at_once()
    {
        // Returns the last part of the path as the id, so a request for /api/v1/backups/203 gets
        // 203 back. An answer delivered to the wrong thread then shows as a mismatch.
        m_server->set_handler([](const RecordedRequest &request) {
            const QByteArray id = request.path().mid(request.path().lastIndexOf('/') + 1);
            return ScriptedReply::json(200,
                                       QJsonObject {{"backup", QJsonObject {{"id", id.toInt()}}}});
        });
        constexpr int threads = 4, calls = 5;
        // One counter per thread, so no lock is needed. The list must not be copied while the
        // threads run, as writing to a shared QList would make it detach. The counts are compared
        // in the main thread, once all workers have finished.
        QList<int> wrong(threads, 0);
        QList<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop goes on changing it; wrong is shared by
            // reference and has to outlive the threads.
            workers.append(QThread::create([t, &wrong] {
                for (int c = 0; c < calls; ++c) {
                    // Gives 100 to 104 for the first thread, 200 to 204 for the second and so on,
                    // so no two calls ask for the same id.
                    const int id = 100 * (t + 1) + c;
                    const api::ComputerResult result = api::get_computer(QString::number(id));
                    if (result.status != 200 || !result.computer
                        || result.computer->value("id").toInt() != id)
                        ++wrong[t];
                }
            }));
        }
        // Started only when all have been created, so that their calls overlap as much as
        // possible.
        for (QThread *worker : workers)
            worker->start();
        for (QThread *worker : workers) {
            // wait gives false if the thread is still running after 60 seconds. The delete must
            // come after it, as destroying a running QThread aborts the program.
            QVERIFY(worker->wait(60000));
            delete worker;
        }
        QCOMPARE(wrong, QList<int>(threads, 0));
        // 4 threads with 5 calls each make 20 requests, so none was lost or sent twice.
        QCOMPARE(m_server->request_count(), threads * calls);
    }
};

// Runs the tests under a QCoreApplication, with no need for a display. The moc output is included
// below because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// file.
QTEST_GUILESS_MAIN(TestApi)
#include "test_api.moc"
