// The development service's account API, driven over real HTTP.

#include "tests/support/devservice_runner.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using corvane::test::DevService;
using corvane::test::DevServiceOptions;
using corvane::test::DevUser;
using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {

// Compact output puts the whole body on one line with no spaces. The request helpers take bytes,
// so each JSON body in these tests passes through here or is a literal.
QByteArray json_text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds a list of exactly one header. An empty token still sends the header as "Bearer " with
// nothing after it; a request that must carry no Authorization header has to pass an empty list
// instead.
Headers bearer(const QString &token)
{
    return {{"Authorization", "Bearer " + token.toUtf8()}};
}

// The uuid is derived from the other arguments: user "alice" and name "Office-PC" give
// "alice/Office-PC". Nothing is checked or escaped here, so a name with a slash yields a uuid of
// three levels, which create_refuses_data() relies on. The QString wrapper makes the concatenation
// a plain string whichever operator+ Qt is set up to use.
QJsonObject create_body(const QString &user, const QString &name, const QString &password)
{
    return {{"name", name},
            {"uuid", QString(user + QLatin1Char('/') + name)},
            {"operating_system", "Linux 6.1"},
            {"client_version", "1.5.4"},
            {"restic_username", user},
            {"restic_password", password}};
}

// Alice gets an explicit quota of 5000 bytes. Bob gets none, so
// space_usage_reports_quota_and_stored_bytes() sees the service's default for him. Bob's password
// contains colons, the character that also separates user and password in Basic credentials.
// Changing a value here means changing the literals repeated in the tests.
DevServiceOptions two_accounts()
{
    DevServiceOptions options;
    options.users = {{"alice", "alice-password", 5000}, {"bob", "bob:pass:word"}};
    options.maintenance_fallback_ms = 100;
    return options;
}

} // namespace

// Qt Test runs the private slots in the order they are declared and feeds each one from the slot
// of the same name ending in _data, once per row. The helpers above the slots are ordinary methods
// and so are not run as tests. Most tests share one running service whose records pile up, so
// computer names must not repeat between tests or rows.
class TestDevServiceApi : public QObject
{
    Q_OBJECT

private:
    // Only configured here; the process starts in initTestCase(). Tests that need other options or
    // a restart build their own local service and leave this one undisturbed.
    DevService m_service {two_accounts()};
    // Set once in initTestCase() and used as bearer tokens from then on. Later sign-ins give
    // further tokens and do not replace these two.
    QString m_alice;
    QString m_bob;

    // Creates a computer for alice and returns its record.
    // The record's maintenance flag as alice's client reads it.
    QJsonValue maintenance_of(qint64 id) const
    {
        // If a key in this chain is absent, the result is an undefined value, which equals neither
        // true nor false. A failed fetch therefore cannot pass for a cleared flag, as it would
        // after toBool().
        return m_service
            .request("GET", "/api/v1/backups/" + QString::number(id), {}, bearer(m_alice))
            .json()
            .value("backup")
            .toObject()
            .value("maintenance");
    }

    // The token chooses who calls, with alice's as the default, but the uuid and the repository
    // credentials in the body are alice's in any case. The name must be new to the service,
    // because a uuid already taken is refused.
    QJsonObject create(const QString &name, const QString &token = {})
    {
        const auto reply
            = m_service.request("POST", "/api/v1/backups/create",
                                json_text(create_body("alice", name, "alice-password")),
                                bearer(token.isEmpty() ? m_alice : token));
        // A failure is only logged here, and the caller gets an empty object whose id reads as 0.
        // Callers that depend on the record should check it with isEmpty().
        if (reply.status != 201)
            qWarning("create answered %d: %s", reply.status, reply.body.constData());
        return reply.json().value("backup").toObject();
    }

private slots:
    // The service must be up before the sign-ins. A failed check in this slot makes Qt Test skip
    // all the tests, so they can count on both tokens being there.
    void initTestCase()
    {
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        m_alice = m_service.login("alice", "alice-password");
        m_bob = m_service.login("bob", "bob:pass:word");
        QVERIFY(!m_alice.isEmpty());
        QVERIFY(!m_bob.isEmpty());
    }

    // Runs before each test and each data row. A fault that was armed but never matched would
    // otherwise hit the first fitting request of a later test.
    void init() { QVERIFY(m_service.clear_faults()); }

    void login_data()
    {
        // The status tells which check refused the call: 401 for the app token, 403 for the name
        // and password, 422 for a missing field and 400 for a body that cannot be parsed.
        QTest::addColumn<QString>("app_token");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("has_user");
        const QString good = DevService::DEFAULT_APP_TOKEN;
        const auto body = [](const char *user, const char *password) {
            return json_text(
                {{"username", user}, {"password", password}, {"token_name", "restic_host"}});
        };
        QTest::newRow("good") << good << body("alice", "alice-password") << 200 << true;
        // The account is configured as "alice", so this row holds the service to ignoring case in
        // user names.
        QTest::newRow("user name in capitals")
            << good << body("Alice", "alice-password") << 200 << true;
        QTest::newRow("password with colons")
            << good << body("bob", "bob:pass:word") << 200 << true;
        // Only the last letter differs from the right password, so a comparison of just a prefix
        // would be caught.
        QTest::newRow("wrong password") << good << body("alice", "alice-passwore") << 403 << false;
        QTest::newRow("password of another account")
            << good << body("alice", "bob:pass:word") << 403 << false;
        QTest::newRow("unknown user") << good << body("carol", "alice-password") << 403 << false;
        // Changes just the sixth character and keeps the length, so the token is wrong in one
        // place only.
        QTest::newRow("wrong app token")
            << QString(good).replace(5, 1, "X") << body("alice", "alice-password") << 401 << false;
        // "use-alice" is a marker, not a token: login() replaces it with alice's user token, which
        // is valid elsewhere but must not open the sign-in call.
        QTest::newRow("user token instead of app token")
            << QString("use-alice") << body("alice", "alice-password") << 401 << false;
        QTest::newRow("no password") << good << json_text({{"username", "alice"}}) << 422 << false;
        QTest::newRow("not JSON") << good << QByteArray("username=alice") << 400 << false;
    }

    void login()
    {
        QFETCH(QString, app_token);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, has_user);
        if (app_token == "use-alice")
            app_token = m_alice;
        const auto reply = m_service.request("POST", "/api/v1/auth/login", body, bearer(app_token));
        QCOMPARE(reply.status, status);
        // Checked for refusals too: an error reply must not contain a user object at all, whatever
        // its status.
        QCOMPARE(reply.json().contains("user"), has_user);
        if (has_user) {
            const QString token
                = reply.json().value("user").toObject().value("access_token").toString();
            QVERIFY(!token.isEmpty());
            // Every sign-in gets a fresh token, and it works at once.
            QVERIFY(token != m_alice && token != m_bob);
            // Uses the new token for a real call, which proves that it was registered and not
            // merely returned.
            QCOMPARE(m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(token)).status,
                     200);
        }
    }

    // Six calls, each with four forms of the Authorization header, give 24 rows. The calls cover
    // reading, changing and creating, so an endpoint added to the service needs its own entry here
    // to be checked.
    void calls_need_a_user_token_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("authorization");
        const QList<QPair<QByteArray, QString>> calls
            = {{"GET", "/api/v1/backups/get_my"},   {"GET", "/api/v1/backups/1"},
               {"PUT", "/api/v1/backups/update/1"}, {"POST", "/api/v1/backups/create"},
               {"GET", "/api/v1/user/space-usage"}, {"POST", "/api/v1/backups/maintenance/1"}};
        for (const auto &[method, path] : calls) {
            // The null string means that no header is sent at all, unlike the next row, which
            // sends the header without a token.
            QTest::addRow("%s %s, none", method.constData(), qPrintable(path))
                << method << path << QString();
            QTest::addRow("%s %s, empty bearer", method.constData(), qPrintable(path))
                << method << path << QString("Bearer ");
            QTest::addRow("%s %s, app token", method.constData(), qPrintable(path))
                << method << path << QString("Bearer " + DevService::DEFAULT_APP_TOKEN);
            // "alice-id" is a marker that the test replaces with the real id part of alice's
            // token. The row then fails on the secret alone and not on an unknown id.
            QTest::addRow("%s %s, right id wrong secret", method.constData(), qPrintable(path))
                << method << path << QString("Bearer alice-id|wrongsecret");
        }
    }

    void calls_need_a_user_token()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, authorization);
        // A token has the form id|secret, and section() takes the part before the first bar. For a
        // token "7|abc" the header becomes "Bearer 7|wrongsecret". Rows without the marker pass
        // through unchanged.
        authorization.replace("alice-id", m_alice.section('|', 0, 0));
        Headers headers;
        // isNull() rather than isEmpty(): the null string of the "none" rows is what leaves the
        // header out.
        if (!authorization.isNull())
            headers.append({"Authorization", authorization.toUtf8()});
        // Whether computer 1 exists does not matter, since 401 is expected before any answer about
        // the record, such as 404.
        const auto reply = m_service.request(method, path, "{}", headers);
        QCOMPARE(reply.status, 401);
    }

    void create_returns_the_new_record()
    {
        const auto reply = m_service.request(
            "POST", "/api/v1/backups/create",
            json_text(create_body("alice", "Office-PC", "alice-password")), bearer(m_alice));
        QCOMPARE(reply.status, 201);
        const QJsonObject record = reply.json().value("backup").toObject();
        QVERIFY(record.value("id").toInteger() > 0);
        QCOMPARE(record.value("name").toString(), "Office-PC");
        QCOMPARE(record.value("uuid").toString(), "alice/Office-PC");
        QVERIFY(record.value("user_id").toInteger() > 0);
        // Compared as a JSON value, so a missing field or a 0 fails here. With toBool() both would
        // read as false and pass.
        QCOMPARE(record.value("maintenance"), QJsonValue(false));
        QCOMPARE(record.value("restic_username").toString(), "alice");
        QCOMPARE(record.value("restic_password").toString(), "alice-password");
        QCOMPARE(record.value("operating_system").toString(), "Linux 6.1");
        QCOMPARE(record.value("client_version").toString(), "1.5.4");
        // Before the first backup these fields must be present and hold null. Leaving them out or
        // sending 0 would not do, since 0 files is a possible result of a backup.
        for (const char *key :
             {"last_backed_up_num_files", "last_backed_up_size", "last_backed_up_at"})
            QVERIFY2(record.contains(key) && record.value(key).isNull(), key);
        const QJsonArray storage = record.value("storage").toArray();
        QCOMPARE(storage.size(), 1);
        const QJsonObject first = storage[0].toObject();
        QCOMPARE(first.value("type").toString(), "backup");
        // The address is the common root of the repositories, not this computer's own. The tests
        // that write to a repository append the uuid to it, as in /repo/alice/Usage-PC/.
        QCOMPARE(first.value("upload_url").toString(), m_service.url() + "/repo");
        QCOMPARE(first.value("s3_key").toString(), "");
        QCOMPARE(first.value("s3_secret").toString(), "");

        // The same record comes back from the single fetch and the list.
        const auto fetched = m_service.request(
            "GET", "/api/v1/backups/" + QString::number(record.value("id").toInteger()), {},
            bearer(m_alice));
        QCOMPARE(fetched.status, 200);
        // Compares whole objects, so a field that appears in only one of the two replies fails as
        // well.
        QCOMPARE(fetched.json().value("backup").toObject(), record);
        const QJsonArray mine
            = m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice))
                  .json()
                  .value("backups")
                  .toArray();
        QVERIFY(mine.contains(record));
    }

    // A well-formed uuid that is in use gives 400, while a malformed or missing value gives 422
    // and names the field. Row names are percent-encoded to stay printable: "Office#2" becomes
    // "name Office%232". The literal with \x7f is split before the 2 because the hex escape would
    // otherwise take that digit in.
    void create_refuses_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("text");
        // The same body that create_refuses() makes sure has been stored, so sending it again must
        // collide.
        QJsonObject taken = create_body("alice", "Taken-PC", "alice-password");
        QTest::newRow("uuid taken")
            << taken << 400 << QByteArray("The uuid has already been taken.");
        QJsonObject other_name = taken;
        other_name["name"] = "Another-Name"; // same uuid, another display name
        QTest::newRow("uuid taken, other name")
            << other_name << 400 << QByteArray("The uuid has already been taken.");
        // The uuid becomes "bob/Laptop" while the request carries alice's token: the first level
        // of a uuid has to be the caller's own account.
        QTest::newRow("uuid of another account")
            << create_body("bob", "Laptop", "alice-password") << 422 << QByteArray("uuid");
        // Gives the uuid "alice/a/b". The name ".." below gives "alice/..", which as a path would
        // lead out of the account's own level.
        QJsonObject three_levels = create_body("alice", "a/b", "alice-password");
        QTest::newRow("uuid with three levels") << three_levels << 422 << QByteArray("uuid");
        QJsonObject dots = create_body("alice", "..", "alice-password");
        QTest::newRow("uuid ..") << dots << 422 << QByteArray("uuid");
        // Characters that would end or garble the repository's address.
        for (const char *name : {"Office#2", "Office?2", "Office%2", "Office%2F2", "Office\t2",
                                 "Office\x7f"
                                 "2"})
            QTest::addRow("name %s", qPrintable(QString(name).toUtf8().toPercentEncoding()))
                << create_body("alice", name, "alice-password") << 422 << QByteArray("name");
        // Only the name is removed; the uuid "alice/No-Name" stays valid, so the refusal can only
        // concern the name.
        QJsonObject no_name = create_body("alice", "No-Name", "alice-password");
        no_name.remove("name");
        QTest::newRow("no name") << no_name << 422 << QByteArray("name");
        QJsonObject no_password = create_body("alice", "No-Password", "alice-password");
        no_password.remove("restic_password");
        QTest::newRow("no restic_password") << no_password << 422 << QByteArray("restic_password");
    }

    void create_refuses()
    {
        QFETCH(QJsonObject, body);
        QFETCH(int, status);
        QFETCH(QByteArray, text);
        // Whichever row runs first creates the computer and the later ones find it, so a row can
        // also be run alone. Creating it every time would fail from the second row on, because the
        // uuid is taken by then.
        if (!m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice))
                 .body.contains("alice/Taken-PC"))
            QVERIFY(!create("Taken-PC").isEmpty());
        // Counted after the step above. Taken earlier, the count would be one short in the row
        // that creates Taken-PC. The same count after the request shows that a refused create
        // stored nothing.
        const int before = m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice))
                               .json()
                               .value("backups")
                               .toArray()
                               .size();
        const auto reply
            = m_service.request("POST", "/api/v1/backups/create", json_text(body), bearer(m_alice));
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.body.contains(text), reply.body.constData());
        QCOMPARE(m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice))
                     .json()
                     .value("backups")
                     .toArray()
                     .size(),
                 before);
    }

    // "expected" lists only the fields that should differ afterwards, not the whole record. An
    // empty object there means that the request is accepted with 200 and changes nothing.
    void update_changes_only_the_fields_sent_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("version") << QJsonObject {{"client_version", "1.6.0"}}
                                 << QJsonObject {{"client_version", "1.6.0"}};
        // The size is 5 GiB, more than 32 bits can hold. Cut to 32 bits it would come back as
        // 1073741824 and the comparison would fail.
        const QJsonObject finished {{"last_backed_up_num_files", 1234},
                                    {"last_backed_up_size", 5368709120.0},
                                    {"last_backed_up_at", "2025-03-01 10:20:30"}};
        QTest::newRow("finished backup") << finished << finished;
        QTest::newRow("name") << QJsonObject {{"name", "Renamed PC"}}
                              << QJsonObject {{"name", "Renamed PC"}};
        QTest::newRow("service-owned fields are ignored")
            << QJsonObject {{"uuid", "alice/Other"}, {"restic_password", "x"},
                            {"maintenance", true},   {"id", 999},
                            {"user_id", 2},          {"unknown", 1}}
            << QJsonObject {};
        QTest::newRow("empty object") << QJsonObject {} << QJsonObject {};
    }

    void update_changes_only_the_fields_sent()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(QJsonObject, expected);
        // The row's name makes the computer's name unique: "finished backup" gives
        // "Update-finished-backup". Two rows with the same name would collide on the uuid, and the
        // second create would return an empty record.
        const QJsonObject before
            = create(QString("Update-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(!before.isEmpty());
        const QString id = QString::number(before.value("id").toInteger());
        const auto reply = m_service.request("PUT", "/api/v1/backups/update/" + id,
                                             json_text(fields), bearer(m_alice));
        QCOMPARE(reply.status, 200);
        // Starts from the full record and lays the expected changes over it, so a field altered by
        // mistake shows up even if no row mentions it.
        QJsonObject wanted = before;
        for (auto it = expected.begin(); it != expected.end(); ++it)
            wanted[it.key()] = it.value();
        QJsonObject after = m_service.request("GET", "/api/v1/backups/" + id, {}, bearer(m_alice))
                                .json()
                                .value("backup")
                                .toObject();
        // Done before updated_at is removed, so the reply to the update must match a later fetch
        // in that field too.
        QCOMPARE(reply.json().value("backup").toObject(), after);
        // updated_at moves with a change; everything else must be exactly as wanted.
        after.remove("updated_at");
        wanted.remove("updated_at");
        QCOMPARE(after, wanted);
    }

    void update_refuses_bad_values_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::newRow("empty name") << QJsonObject {{"name", ""}};
        // Pairs a valid version with an invalid count. If the service wrote fields one by one, the
        // version would already be 2.0 when the count was refused.
        QTest::newRow("count as text")
            << QJsonObject {{"client_version", "2.0"}, {"last_backed_up_num_files", "12"}};
        QTest::newRow("negative size") << QJsonObject {{"last_backed_up_size", -1}};
        QTest::newRow("fractional count") << QJsonObject {{"last_backed_up_num_files", 1.5}};
        QTest::newRow("version as number") << QJsonObject {{"client_version", 2}};
    }

    void update_refuses_bad_values()
    {
        QFETCH(QJsonObject, fields);
        const QJsonObject before
            = create(QString("Bad-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        const QString id = QString::number(before.value("id").toInteger());
        const auto reply = m_service.request("PUT", "/api/v1/backups/update/" + id,
                                             json_text(fields), bearer(m_alice));
        QCOMPARE(reply.status, 422);
        // Nothing of a refused update is kept, not even its valid fields.
        const QJsonObject after
            = m_service.request("GET", "/api/v1/backups/" + id, {}, bearer(m_alice))
                  .json()
                  .value("backup")
                  .toObject();
        // Here updated_at stays in the comparison, unlike in the test for accepted updates: a
        // refused update must not even move the time.
        QCOMPARE(after, before);
    }

    // Each path has a %1 that the test fills with the id of a computer belonging to alice, created
    // for that row.
    void accounts_see_only_their_computers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("get") << QByteArray("GET") << "/api/v1/backups/%1" << QByteArray();
        QTest::newRow("update") << QByteArray("PUT") << "/api/v1/backups/update/%1"
                                << QByteArray(R"({"name":"Stolen"})");
        QTest::newRow("maintenance")
            << QByteArray("POST") << "/api/v1/backups/maintenance/%1" << QByteArray();
    }

    void accounts_see_only_their_computers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        const QJsonObject record = create(QString("Private-%1").arg(QTest::currentDataTag()));
        const qint64 id = record.value("id").toInteger();
        // The answer is 404, the same as for an id that does not exist, so bob cannot learn from
        // it that the computer is there.
        QCOMPARE(m_service.request(method, path.arg(id), body, bearer(m_bob)).status, 404);
        const QJsonArray bobs
            = m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_bob))
                  .json()
                  .value("backups")
                  .toArray();
        for (const QJsonValue &value : bobs)
            QVERIFY(value.toObject().value("id").toInteger() != id);
        // Alice's record must be identical to the one first returned. This catches a call that
        // answered 404 but still renamed the computer or set its maintenance flag.
        QCOMPARE(
            m_service.request("GET", "/api/v1/backups/" + QString::number(id), {}, bearer(m_alice))
                .json()
                .value("backup")
                .toObject(),
            record);
    }

    void unknown_and_deleted_computers_are_not_found()
    {
        // An id with no record and an id that is not a number get the same answer, 404.
        QCOMPARE(m_service.request("GET", "/api/v1/backups/987654", {}, bearer(m_alice)).status,
                 404);
        QCOMPARE(m_service.request("GET", "/api/v1/backups/abc", {}, bearer(m_alice)).status, 404);
        const QJsonObject record = create("Doomed-PC");
        const qint64 id = record.value("id").toInteger();
        QVERIFY2(m_service.delete_computer(id), qPrintable(m_service.error()));
        QCOMPARE(
            m_service.request("GET", "/api/v1/backups/" + QString::number(id), {}, bearer(m_alice))
                .status,
            404);
        QCOMPARE(m_service
                     .request("PUT", "/api/v1/backups/update/" + QString::number(id), "{}",
                              bearer(m_alice))
                     .status,
                 404);
        QVERIFY(!m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice))
                     .body.contains("Doomed-PC"));
        // A deleted record keeps its uuid: the client then retries under a new name.
        const auto again = m_service.request(
            "POST", "/api/v1/backups/create",
            json_text(create_body("alice", "Doomed-PC", "alice-password")), bearer(m_alice));
        QCOMPARE(again.status, 400);
        QVERIFY(again.body.contains("The uuid has already been taken."));
        // Deleting the same computer twice reports failure the second time. The kept uuid does not
        // make it count as existing.
        QVERIFY(!m_service.delete_computer(id));
    }

    void space_usage_reports_quota_and_stored_bytes()
    {
        const auto usage = [this](const QString &token) {
            return m_service.request("GET", "/api/v1/user/space-usage", {}, bearer(token)).json();
        };
        // The 5000 comes from two_accounts(), so this must run before set_quota() below changes
        // it. The change stays in the shared service for the tests that follow.
        QCOMPARE(usage(m_alice).value("available").toInteger(), 5000);
        // 10 GiB, or 10737418240 bytes, is what an account without a quota of its own gets. The
        // cast comes first because the product would overflow an int.
        QCOMPARE(usage(m_bob).value("available").toInteger(), qint64(10) * 1024 * 1024 * 1024);
        QVERIFY(m_service.set_quota("alice", 123456789));
        QCOMPARE(usage(m_alice).value("available").toInteger(), 123456789);
        QVERIFY(!m_service.set_quota("nobody", 1));

        // Bytes written into a repository count for its account only.
        const QJsonObject record = create("Usage-PC");
        // Both figures are read after the computer is created but before anything is written to
        // its repository, so only the uploads below can account for a difference.
        const qint64 alice_before = usage(m_alice).value("used").toInteger();
        const qint64 bob_before = usage(m_bob).value("used").toInteger();
        // The repository takes Basic credentials, base64 of "user:password", while the account API
        // takes bearer tokens.
        const QByteArray auth = "Basic " + QByteArray("alice:alice-password").toBase64();
        const QString repo = "/repo/alice/Usage-PC/";
        // Creates the repository's layout and has to come before the uploads, as in restic's REST
        // protocol.
        QCOMPARE(
            m_service.request("POST", repo + "?create=true", {}, {{"Authorization", auth}}).status,
            200);
        const QByteArray blob(300000, 'x');
        // Restic names a data file by the SHA-256 of its content, so the name has to be computed
        // from the very bytes that are sent.
        const QByteArray name = QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toHex();
        QCOMPARE(m_service.request("POST", repo + "data/" + name, blob, {{"Authorization", auth}})
                     .status,
                 200);
        QCOMPARE(
            m_service.request("POST", repo + "config", "cfg", {{"Authorization", auth}}).status,
            200);
        // The 3 is the length of "cfg". The total must rise by 300000 + 3 = 300003 bytes, so the
        // config file counts as well as the data.
        QCOMPARE(usage(m_alice).value("used").toInteger(), alice_before + blob.size() + 3);
        QCOMPARE(usage(m_bob).value("used").toInteger(), bob_before);
        // A deleted computer's storage is gone with it.
        QVERIFY(m_service.delete_computer(record.value("id").toInteger()));
        QCOMPARE(usage(m_alice).value("used").toInteger(), alice_before);
    }

    void maintenance_flag_via_controls()
    {
        const QJsonObject record = create("Flag-PC");
        const qint64 id = record.value("id").toInteger();
        // Fetches the record anew at each call, so the checks see what a client would see and not
        // the reply of the control call.
        const auto flag = [&] { return maintenance_of(id); };
        QVERIFY(m_service.set_maintenance(id, true));
        QCOMPARE(flag(), QJsonValue(true));
        QVERIFY(m_service.set_maintenance(id, false));
        QCOMPARE(flag(), QJsonValue(false));
        QVERIFY(!m_service.set_maintenance(987654, true));
    }

    void faults_answer_the_next_matching_requests()
    {
        const QString token = m_alice;
        const auto get_my
            = [&] { return m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(token)); };
        // The path matches as a prefix by default and the fault is good for two requests: the
        // first two get_my calls get 503 and the third is served normally.
        QVERIFY(m_service.fail_next("/api/v1/backups/", 503, 2, R"({"message":"down for a bit"})"));
        auto first = get_my();
        QCOMPARE(first.status, 503);
        QCOMPARE(first.json().value("message").toString(), "down for a bit");
        QCOMPARE(get_my().status, 503);
        QCOMPARE(get_my().status, 200);

        // Exact paths leave longer ones alone; a method narrows the match.
        QVERIFY(m_service.fail_next("/api/v1/backups", 500, 1, {}, true));
        QCOMPARE(get_my().status, 200);
        QVERIFY(m_service.fail_next("/api/v1/backups/get_my", 500, 1, "boom", true, "POST"));
        QCOMPARE(get_my().status, 200);
        QVERIFY(m_service.clear_faults());
        QVERIFY(
            m_service.fail_next("/api/v1/user/space-usage", 502, 1, "bad gateway", true, "GET"));
        QCOMPARE(get_my().status, 200);
        const auto usage = m_service.request("GET", "/api/v1/user/space-usage", {}, bearer(token));
        QCOMPARE(usage.status, 502);
        QCOMPARE(usage.body, QByteArray("bad gateway"));
        QCOMPARE(m_service.request("GET", "/api/v1/user/space-usage", {}, bearer(token)).status,
                 200);
        // A path without a leading slash is refused when the fault is set up, instead of being
        // stored and never matching.
        QVERIFY(!m_service.fail_next("no-slash", 500));
    }

    void down_refuses_connections_for_a_while()
    {
        // The request below has to be made within this period. The helper reports a refused
        // connection as status 0 with an error text, since there is no HTTP answer.
        QVERIFY(m_service.down_for(1.0));
        const auto refused
            = m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice));
        QCOMPARE(refused.status, 0);
        QVERIFY(!refused.error.isEmpty());
        // Polls until the service answers again, which also keeps the outage from reaching the
        // next test.
        QTRY_COMPARE_WITH_TIMEOUT(
            m_service.request("GET", "/api/v1/backups/get_my", {}, bearer(m_alice)).status, 200,
            10000);
    }

    void maintenance_runs_the_engine_and_ends()
    {
        const QJsonObject record = create("Maintained-PC");
        const qint64 id = record.value("id").toInteger();
        // A real repository for the engine's prune.
        QProcess engine;
        // Starts empty, so the engine gets just the variables set here and nothing from the
        // caller's environment. As HOME is absent too, the cache directory has to be given
        // explicitly.
        QProcessEnvironment env;
        env.insert("RESTIC_REPOSITORY", "rest:" + m_service.url() + "/repo/alice/Maintained-PC/");
        // RESTIC_PASSWORD unlocks the repository itself, while the two RESTIC_REST_ variables
        // below are the HTTP login. They happen to share one password here.
        env.insert("RESTIC_PASSWORD", "alice-password");
        env.insert("RESTIC_REST_USERNAME", "alice");
        env.insert("RESTIC_REST_PASSWORD", "alice-password");
        // Lies next to the data directory and not in it, so the engine's cache does not mix with
        // the service's files.
        env.insert("RESTIC_CACHE_DIR", m_service.data_dir() + "/../test-cache");
        engine.setProcessEnvironment(env);
        engine.start(CORVANE_ENGINE_PATH, {"init"});
        QVERIFY(engine.waitForFinished(60000));
        // Without an initialised repository the maintenance run would have nothing to work on, so
        // a failure has to stop the test here.
        QCOMPARE(engine.exitCode(), 0);

        const QString path = "/api/v1/backups/maintenance/" + QString::number(id);
        // The reply must already show the flag as true; a client need not fetch the record again
        // to know that the run has begun.
        const auto reply = m_service.request("POST", path, {}, bearer(m_alice));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value("backup").toObject().value("maintenance"), QJsonValue(true));
        QCOMPARE(reply.json().value("backup").toObject().value("id").toInteger(), id);
        // A second request while it runs starts nothing new and says so.
        const auto second = m_service.request("POST", path, {}, bearer(m_alice));
        QCOMPARE(second.status, 200);
        QCOMPARE(second.json().value("backup").toObject().value("maintenance"), QJsonValue(true));
        const auto flag = [&] { return maintenance_of(id); };
        // Waits for the real engine, hence up to a minute. The log is read only after the flag has
        // gone back to false.
        QTRY_COMPARE_WITH_TIMEOUT(flag(), QJsonValue(false), 60000);
        QFile log(m_service.data_dir() + "/logs/maintenance-" + QString::number(id) + ".log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray output = log.readAll();
        QVERIFY2(output.contains("done"), output.constData());
        // The service hands the password to the engine, and it must not end up in the log in
        // readable form.
        QVERIFY(!output.contains("alice-password"));
    }

    // Uses a service of its own because the engine path is fixed when a service is created. With
    // no engine to run, the flag still has to go up and then clear after the 300 ms fallback;
    // otherwise a client would see maintenance as running for good.
    void maintenance_without_engine_ends_after_a_while()
    {
        DevServiceOptions options;
        options.engine_path = "/nonexistent/engine";
        options.maintenance_fallback_ms = 300;
        DevService service(options);
        QVERIFY2(service.start(), qPrintable(service.error()));
        const QString token = service.login("alice", "alice-password");
        const auto created = service.request(
            "POST", "/api/v1/backups/create",
            json_text(create_body("alice", "PC", "alice-password")), bearer(token));
        const QString id
            = QString::number(created.json().value("backup").toObject().value("id").toInteger());
        const auto reply
            = service.request("POST", "/api/v1/backups/maintenance/" + id, {}, bearer(token));
        QCOMPARE(reply.json().value("backup").toObject().value("maintenance"), QJsonValue(true));
        QTRY_COMPARE_WITH_TIMEOUT(service.request("GET", "/api/v1/backups/" + id, {}, bearer(token))
                                      .json()
                                      .value("backup")
                                      .toObject()
                                      .value("maintenance"),
                                  QJsonValue(false), 10000);
    }

    // The token, the record, its update and the quota are all set before the restart and read back
    // after it. The same token is used on both sides, so sign-ins have to survive as well.
    void restart_keeps_the_state()
    {
        DevService service;
        QVERIFY2(service.start(), qPrintable(service.error()));
        const QString token = service.login("alice", "alice-password");
        // The repository password differs from the account password on purpose of the search
        // below: "repo-secret" must be found in the database, "alice-password" must not.
        const auto created = service.request(
            "POST", "/api/v1/backups/create",
            json_text(create_body("alice", "Kept-PC", "repo-secret")), bearer(token));
        QCOMPARE(created.status, 201);
        const QString id
            = QString::number(created.json().value("backup").toObject().value("id").toInteger());
        QCOMPARE(service
                     .request("PUT", "/api/v1/backups/update/" + id, R"({"client_version":"9.9"})",
                              bearer(token))
                     .status,
                 200);
        QVERIFY(service.set_quota("alice", 4242));
        QVERIFY2(service.restart(), qPrintable(service.error()));
        const auto fetched = service.request("GET", "/api/v1/backups/" + id, {}, bearer(token));
        QCOMPARE(fetched.status, 200);
        QCOMPARE(fetched.json().value("backup").toObject().value("client_version").toString(),
                 "9.9");
        QCOMPARE(service.request("GET", "/api/v1/user/space-usage", {}, bearer(token))
                     .json()
                     .value("available")
                     .toInteger(),
                 4242);
        QVERIFY(!service.login("alice", "alice-password").isEmpty());
        // The account password and the user token are kept only as hashes.
        QByteArray content;
        // SQLite may keep recent writes in the -wal file until they are moved into the main one,
        // so both are searched. A -wal file that does not exist is skipped.
        for (const char *suffix : {"", "-wal"}) {
            QFile file(service.data_dir() + "/devservice.sqlite" + suffix);
            if (file.open(QIODevice::ReadOnly))
                content += file.readAll();
        }
        QVERIFY(content.contains("repo-secret")); // the file read is the right one
        QVERIFY(!content.contains("alice-password"));
        // section() takes everything after the first bar, which is the secret. The id before it
        // may be stored as it is.
        QVERIFY(!content.contains(token.section('|', 1).toUtf8()));
    }

    // With the controls switched off, the /_dev/ paths answer 404 as if they did not exist, both
    // through the helper and when called directly, while normal sign-in goes on working.
    void controls_exist_only_when_asked_for()
    {
        DevServiceOptions options;
        options.test_controls = false;
        DevService service(options);
        QVERIFY2(service.start(), qPrintable(service.error()));
        QVERIFY(!service.fail_next("/api/v1/", 500));
        QCOMPARE(service.request("POST", "/_dev/fail", R"({"path":"/api/","status":500})").status,
                 404);
        QCOMPARE(service.request("POST", "/_dev/down", R"({"seconds":5})").status, 404);
        QVERIFY(!service.login("alice", "alice-password").isEmpty());
    }

    // The addresses must be refused even though some are valid to listen on. "example.com" is a
    // name instead of an address, and the last row is loopback but lacks the port.
    void refuses_other_than_loopback_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::newRow("any") << "0.0.0.0:0";
        QTest::newRow("any v6") << "[::]:0";
        QTest::newRow("private") << "192.168.1.10:0";
        QTest::newRow("name") << "example.com:0";
        QTest::newRow("no port") << "127.0.0.1";
    }

    void refuses_other_than_loopback()
    {
        QFETCH(QString, listen);
        QTemporaryDir dir;
        QProcess process;
        process.start(CORVANE_DEVSERVICE_PATH, {"--listen", listen, "--data", dir.path()});
        // The process has to end by itself. One that accepted the address would keep running, and
        // this wait would time out.
        QVERIFY(process.waitForFinished(15000));
        QVERIFY(process.exitCode() != 0);
        QVERIFY(!process.readAllStandardOutput().contains("listening on"));
    }

    void stops_cleanly_on_signals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void stops_cleanly_on_signals()
    {
        QFETCH(int, signal);
        // Declared before the process so that it is destroyed after it: a process still running
        // after a failed check is killed before its data directory is removed.
        QTemporaryDir dir;
        QProcess process;
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        process.start(CORVANE_DEVSERVICE_PATH, {"--listen", "127.0.0.1:0", "--data", dir.path()});
        // The signal may be sent only once the service reports that it is listening. Sent earlier,
        // it could arrive before the process handles signals and end it by default.
        QVERIFY(process.waitForReadyRead(15000));
        QVERIFY(process.readLine().startsWith("listening on"));
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(15000));
        // A process ended by a signal it does not handle is reported as CrashExit, so this shows
        // that the signal was caught and led to an ordinary exit.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }
};

// Creates a QCoreApplication, enough for processes and sockets, so the tests run without a
// display. The .moc include below is needed because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestDevServiceApi)
#include "test_devservice_api.moc"
