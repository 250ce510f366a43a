// The service client against the real development service, over HTTP and over
// verified HTTPS: an account's whole life from sign-in to a deleted computer.

#include "core/addresses.h"
#include "core/api.h"
#include "core/config.h"
#include "tests/support/devservice_runner.h"
#include "tests/support/temphome.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTest>

#include <memory>

using namespace corvane;
using corvane::test::DevService;
using corvane::test::DevServiceOptions;

// Walks one account through the client's calls in a single test that runs once over HTTP and once
// over HTTPS. Each step builds on the records left by the one before, so the order matters. Calls
// that take no user name act on the "meta" section of the configuration: the test stores the token
// and the computer id there and changes them to steer the next call. Failures take several forms
// (an empty optional, false, a status, a message or an exception), and the test pins down which
// call uses which.
class TestApiDevService : public QObject
{
    Q_OBJECT

    QSslConfiguration m_default_tls;

    // get_computer() has no token parameter and run_maintenance() no id parameter; both follow
    // what is stored here, so a write changes whom or what the next request acts for.
    static void set_meta(const QString &key, const QString &value)
    {
        config().set(QStringLiteral("meta"), key, value);
    }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, so nothing below runs with a build
        // or environment that is not set up for development.
        QVERIFY(IS_DEV());
        // The default TLS configuration is shared by the whole process; it is kept here before a
        // row can change it, for cleanup() to put back.
        m_default_tls = QSslConfiguration::defaultConfiguration();
        api::set_timeouts({10000, 30000});
    }

    // Runs after each row, also after one that a failed check ended early. The TLS default goes
    // back first, then the connections are dropped, so the next row connects under the restored
    // settings.
    void cleanup()
    {
        QSslConfiguration::setDefaultConfiguration(m_default_tls);
        api::reset_connections();
    }

    void account_life_cycle_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }
    void account_life_cycle()
    {
        QFETCH(bool, tls);
        // Declared before the service, so it is destroyed after it: the temporary home outlives
        // the service.
        test::TempHome home(true);
        DevServiceOptions options;
        options.tls = tls;
        // No engine: a maintenance then simply lasts this long.
        options.engine_path = QStringLiteral("/nonexistent/engine");
        // Ten minutes, far longer than the steps below take, so the maintenance started there is
        // still running when it is read back and requested again.
        options.maintenance_fallback_ms = 600000;
        DevService service(options);
        QVERIFY2(service.start(), qPrintable(service.error()));
        service.set_client_env();
        if (tls) {
            // Not trusted yet: the client refuses the service's certificate.
            QVERIFY(!api::login(QStringLiteral("alice"), QStringLiteral("alice-password")));
            // The same refused connection shows in two ways: login() returns an empty optional,
            // get_computer() throws.
            QVERIFY_THROWS_EXCEPTION(api::ConnectionError, api::get_computer(QStringLiteral("1")));
            service.trust_certificate();
            // Requests from here on must connect anew under the trust just added, not through
            // anything set up while the certificate was refused.
            api::reset_connections();
        }

        // No user token yet: the service refuses, and the calls say so.
        const api::ComputerResult anonymous = api::get_computer(QStringLiteral("1"));
        // An answer that refuses is not a connection error: get_computer() returns the status
        // without a computer, while the two calls after it can only return an empty optional.
        QCOMPARE(anonymous.status, 401);
        QVERIFY(!anonymous.computer);
        QVERIFY(!api::get_computers());
        QVERIFY(!api::get_space_usage());

        // A wrong password comes back decoded (403), without a token.
        const std::optional<QJsonObject> refused
            = api::login(QStringLiteral("alice"), QStringLiteral("wrong"));
        // A filled optional means that the service answered, not that the sign-in worked. Callers
        // have to look for "user" in it; with no connection the optional is empty.
        QVERIFY(refused);
        QVERIFY(!refused->contains(QStringLiteral("user")));
        QVERIFY(!refused->value(QStringLiteral("message")).toString().isEmpty());

        // The capital letter is deliberate input: the account is found whatever the case, and the
        // uuid checked below carries the lower-case name.
        const std::optional<QJsonObject> signed_in
            = api::login(QStringLiteral("Alice"), QStringLiteral("alice-password"));
        QVERIFY(signed_in);
        const QString token = signed_in->value(QStringLiteral("user"))
                                  .toObject()
                                  .value(QStringLiteral("access_token"))
                                  .toString();
        // A missing "user" or "access_token" also ends up here as an empty string, since Qt's JSON
        // lookups return empty values for absent keys.
        QVERIFY(!token.isEmpty());
        set_meta(QStringLiteral("auth_token"), token);

        // Create, then the same name again: the uuid is taken, so the second
        // record is created under a suffixed name.
        const api::CreateResult first
            = api::create_new_computer(QStringLiteral("Alice"), QStringLiteral("alice-password"),
                                       QStringLiteral("Office-PC"), QStringLiteral("Linux 6.1"));
        QCOMPARE(first.message, QStringLiteral("ok"));
        QVERIFY(first.computer);
        QCOMPARE(first.computer->value(QStringLiteral("name")).toString(),
                 QStringLiteral("Office-PC"));
        // The uuid joins the lower-case user name and the computer's name: "Alice" and "Office-PC"
        // give "alice/Office-PC", while the name keeps its own case.
        QCOMPARE(first.computer->value(QStringLiteral("uuid")).toString(),
                 QStringLiteral("alice/Office-PC"));
        QCOMPARE(first.computer->value(QStringLiteral("restic_username")).toString(),
                 QStringLiteral("alice"));
        QCOMPARE(first.computer->value(QStringLiteral("restic_password")).toString(),
                 QStringLiteral("alice-password"));
        QCOMPARE(first.computer->value(QStringLiteral("client_version")).toString(),
                 QStringLiteral("1.5.4"));
        const QString id = QString::number(first.computer->value(QStringLiteral("id")).toInteger());

        const api::CreateResult second
            = api::create_new_computer(QStringLiteral("alice"), QStringLiteral("alice-password"),
                                       QStringLiteral("Office-PC"), QStringLiteral("Linux 6.1"));
        QCOMPARE(second.message, QStringLiteral("ok"));
        QVERIFY(second.computer);
        const QString suffixed = second.computer->value(QStringLiteral("name")).toString();
        // Ten letters or digits follow the name with no separator, as in "Office-PCa1B2c3D4e5".
        // The anchors reject the bare name and a suffix of any other length.
        QVERIFY2(QRegularExpression(QStringLiteral("^Office-PC[A-Za-z0-9]{10}$"))
                     .match(suffixed)
                     .hasMatch(),
                 qPrintable(suffixed));
        QCOMPARE(second.computer->value(QStringLiteral("uuid")).toString(),
                 QString(QStringLiteral("alice/") + suffixed));
        const QString second_id
            = QString::number(second.computer->value(QStringLiteral("id")).toInteger());
        QVERIFY(second_id != id);

        // What the worker and the settings dialog send.
        QVERIFY(api::update_computer(
            QStringLiteral("alice"), QStringLiteral("alice-password"), id,
            QJsonObject {{QStringLiteral("name"), QStringLiteral("Renamed PC")}}));
        QVERIFY(api::update_computer(QStringLiteral("alice"), QStringLiteral("alice-password"), id,
                                     QJsonObject {{QStringLiteral("last_backed_up_num_files"), 12},
                                                  {QStringLiteral("last_backed_up_size"), 4096},
                                                  {QStringLiteral("last_backed_up_at"),
                                                   QStringLiteral("2025-03-01 10:20:30")}}));
        const api::ComputerResult fetched = api::get_computer(id);
        QCOMPARE(fetched.status, 200);
        QVERIFY(fetched.computer);
        // The second update did not mention the name, so finding it here shows that an update
        // changes only the fields it sends.
        QCOMPARE(fetched.computer->value(QStringLiteral("name")).toString(),
                 QStringLiteral("Renamed PC"));
        // Renaming leaves the uuid as it was at creation; only the displayed name moves.
        QCOMPARE(fetched.computer->value(QStringLiteral("uuid")).toString(),
                 QStringLiteral("alice/Office-PC"));
        QCOMPARE(fetched.computer->value(QStringLiteral("last_backed_up_num_files")).toInteger(),
                 12);
        QCOMPARE(fetched.computer->value(QStringLiteral("last_backed_up_size")).toInteger(), 4096);
        QCOMPARE(fetched.computer->value(QStringLiteral("last_backed_up_at")).toString(),
                 QStringLiteral("2025-03-01 10:20:30"));
        QVERIFY(!fetched.computer->value(QStringLiteral("maintenance")).toBool());
        // The service refuses a field of the wrong kind.
        QVERIFY(!api::update_computer(
            QStringLiteral("alice"), QStringLiteral("alice-password"), id,
            QJsonObject {{QStringLiteral("last_backed_up_size"), QStringLiteral("big")}}));

        const std::optional<QJsonArray> computers = api::get_computers();
        QVERIFY(computers);
        QStringList ids;
        for (const QJsonValue &computer : *computers)
            ids.append(
                QString::number(computer.toObject().value(QStringLiteral("id")).toInteger()));
        // Both lists are sorted as text, so the comparison does not depend on the order in which
        // the service returns the computers.
        ids.sort();
        QStringList expected_ids {id, second_id};
        expected_ids.sort();
        QCOMPARE(ids, expected_ids);

        const std::optional<QJsonObject> usage = api::get_space_usage();
        QVERIFY(usage);
        // A missing "available" reads as 0 and fails the comparison.
        QVERIFY(usage->value(QStringLiteral("available")).toDouble()
                > usage->value(QStringLiteral("used")).toDouble());

        set_meta(QStringLiteral("computer_id"), id);
        QVERIFY(api::run_maintenance());
        QVERIFY(api::get_computer(id).computer->value(QStringLiteral("maintenance")).toBool());
        QVERIFY(api::run_maintenance()); // still under way
        set_meta(QStringLiteral("computer_id"), second_id);
        // The flag belongs to one computer: the first is still within its ten minutes while the
        // second reads false.
        QVERIFY(service.set_maintenance(second_id.toLongLong(), false));
        QVERIFY(
            !api::get_computer(second_id).computer->value(QStringLiteral("maintenance")).toBool());

        // Gone from the service: 404, which the worker takes as a computer to re-create.
        QVERIFY(service.delete_computer(id.toLongLong()));
        const api::ComputerResult deleted = api::get_computer(id);
        QCOMPARE(deleted.status, 404);
        QVERIFY(!deleted.computer);
        QVERIFY(!api::update_computer(
            QStringLiteral("alice"), QStringLiteral("alice-password"), id,
            QJsonObject {{QStringLiteral("client_version"), QStringLiteral("1.5.4")}}));
        // Points back at the deleted computer while the token is still valid, so the refusal can
        // only come from the missing record.
        set_meta(QStringLiteral("computer_id"), id);
        QVERIFY(!api::run_maintenance());
        QCOMPARE(api::get_computers()->size(), 1);

        // A token the service does not know is refused like none at all.
        set_meta(QStringLiteral("auth_token"), QStringLiteral("1|not-a-token"));
        // Only the token differs between this call and the one after it is restored, which ties
        // the 401 to the token and not to the computer.
        QCOMPARE(api::get_computer(second_id).status, 401);
        set_meta(QStringLiteral("auth_token"), token);
        QCOMPARE(api::get_computer(second_id).status, 200);

        // The service goes away: only get_computer lets the caller know by throwing.
        service.stop();
        QVERIFY_THROWS_EXCEPTION(api::ConnectionError, api::get_computer(second_id));
        QVERIFY(!api::get_computers());
        QVERIFY(!api::login(QStringLiteral("alice"), QStringLiteral("alice-password")));
        // Creation reports a lost connection through its message, so a caller has to compare the
        // text with "ok" and not wait for an exception.
        QCOMPARE(api::create_new_computer(QStringLiteral("alice"), QStringLiteral("alice-password"),
                                          QStringLiteral("Laptop"), QStringLiteral("Linux"))
                     .message,
                 QStringLiteral("Computer creation connection error."));
    }
};

QTEST_GUILESS_MAIN(TestApiDevService)
#include "test_api_devservice.moc"
