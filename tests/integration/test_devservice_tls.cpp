// The development service over HTTPS with a certificate made for the test:
// verification fails without trusting it and works, for Qt and the engine,
// once trusted.

#include "tests/support/devservice_runner.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using corvane::test::DevService;
using corvane::test::DevServiceOptions;

namespace {

// The status stays 0 when no HTTP response arrived, because a missing status attribute converts to
// 0. The error field then tells why, for example a failed handshake as opposed to a refused
// connection.
struct Outcome
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Posts one sign-in and blocks in a local event loop until the reply finishes. Each call makes its
// own network manager, so no connection kept open by an earlier call is reused and the given
// configuration decides a new TLS handshake.
Outcome sign_in(const DevService &service, const QSslConfiguration &configuration)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(service.api_url() + "/auth/login"));
    request.setSslConfiguration(configuration);
    request.setRawHeader("Authorization", "Bearer " + service.app_token().toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    QNetworkReply *reply
        = manager.post(request, R"({"username":"alice","password":"alice-password"})");
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Aborting makes the reply emit finished, which ends the loop, so a silent service costs at
    // most 15 seconds. With the reply as context, the timer cannot fire after the reply is
    // deleted.
    QTimer::singleShot(15000, reply, &QNetworkReply::abort);
    loop.exec();
    Outcome outcome {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                     reply->error()};
    delete reply;
    return outcome;
}

} // namespace

class TestDevServiceTls : public QObject
{
    Q_OBJECT

private:
    // The options are needed when the member is constructed, before any test code runs, so a
    // lambda called on the spot fills them in.
    DevService m_service {[] {
        DevServiceOptions options;
        options.tls = true;
        return options;
    }()};
    QTemporaryDir m_work;

    // Runs the engine to its end and returns its exit code, or -1 if it could not start or ran
    // past two minutes. The environment starts empty, so no repository settings from the caller's
    // shell leak in, and the cache and home folder stay inside the temporary folder.
    int engine(const QStringList &arguments)
    {
        QProcessEnvironment env;
        env.insert("RESTIC_REPOSITORY", "rest:" + m_service.url() + "/repo/alice/Secure-PC/");
        env.insert("RESTIC_PASSWORD", "alice-password");
        env.insert("RESTIC_REST_USERNAME", "alice");
        env.insert("RESTIC_REST_PASSWORD", "alice-password");
        env.insert("RESTIC_CACHE_DIR", m_work.filePath("cache"));
        env.insert("HOME", m_work.path());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(CORVANE_ENGINE_PATH, arguments);
        if (!process.waitForFinished(120000))
            return -1;
        return process.exitCode();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_service.start(), qPrintable(m_service.error()));
        QVERIFY(m_service.url().startsWith("https://127.0.0.1:"));
    }

    // In the untrusted row the handshake fails before any HTTP exchange, so the expected status is
    // 0 and not an HTTP error code.
    void certificate_is_verified_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("status");
        QTest::newRow("untrusted") << false << 0;
        QTest::newRow("trusted") << true << 200;
    }

    void certificate_is_verified()
    {
        QFETCH(bool, trusted);
        QFETCH(int, status);
        // This is a copy, so adding the certificate affects this one sign-in and leaves the
        // process-wide default as it was. The result does not depend on the order of the rows.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (trusted)
            configuration.addCaCertificate(m_service.certificate());
        const Outcome outcome = sign_in(m_service, configuration);
        QCOMPARE(outcome.status, status);
        // Status 0 alone would also fit a refused connection or the timeout. The error code pins
        // the cause to the handshake.
        if (!trusted)
            QCOMPARE(outcome.error, QNetworkReply::SslHandshakeFailedError);
    }

    void trust_certificate_reaches_new_managers()
    {
        // The default configuration is shared by the whole process, so it is kept here and put
        // back once the sign-in has been checked.
        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        m_service.trust_certificate();
        QCOMPARE(sign_in(m_service, QSslConfiguration::defaultConfiguration()).status, 200);
        QSslConfiguration::setDefaultConfiguration(before);
    }

    void engine_and_maintenance_over_https()
    {
        const QString token = m_service.login("alice", "alice-password");
        const QJsonObject body {{"name", "Secure-PC"},
                                {"uuid", "alice/Secure-PC"},
                                {"restic_username", "alice"},
                                {"restic_password", "alice-password"}};
        // The record has to exist before the engine is used, and its id is needed again below to
        // start maintenance and to find the log.
        const auto created
            = m_service.request("POST", "/api/v1/backups/create", QJsonDocument(body).toJson(),
                                {{"Authorization", "Bearer " + token.toUtf8()}});
        QCOMPARE(created.status, 201);
        QVERIFY(created.json()
                    .value("backup")
                    .toObject()
                    .value("storage")
                    .toArray()[0]
                    .toObject()
                    .value("upload_url")
                    .toString()
                    .startsWith("https://"));
        QVERIFY(engine({"init"}) != 0); // the engine does not trust the certificate either
        // The same init succeeds now, which also shows that the refused attempt above left no
        // repository behind: a second init of an existing one fails.
        QCOMPARE(engine({"init", "--cacert", m_service.certificate_path()}), 0);
        QCOMPARE(engine({"snapshots", "--cacert", m_service.certificate_path()}), 0);

        // The service's own maintenance run trusts its certificate.
        const QString id
            = QString::number(created.json().value("backup").toObject().value("id").toInteger());
        const auto started = m_service.request("POST", "/api/v1/backups/maintenance/" + id, {},
                                               {{"Authorization", "Bearer " + token.toUtf8()}});
        QCOMPARE(started.status, 200);
        // The start request can return while maintenance is still running, so the record is polled
        // until its flag clears, for up to 60 seconds. Only then is the log read, as an earlier
        // read could miss its end.
        QTRY_VERIFY_WITH_TIMEOUT(!m_service
                                      .request("GET", "/api/v1/backups/" + id, {},
                                               {{"Authorization", "Bearer " + token.toUtf8()}})
                                      .json()
                                      .value("backup")
                                      .toObject()
                                      .value("maintenance")
                                      .toBool(),
                                 60000);
        QFile log(m_service.data_dir() + "/logs/maintenance-" + id + ".log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray output = log.readAll();
        QVERIFY2(output.contains("done"), output.constData());
    }
};

// The guiless main still provides an application object, which the event loop and the network
// classes need, but requires no display.
QTEST_GUILESS_MAIN(TestDevServiceTls)
#include "test_devservice_tls.moc"
