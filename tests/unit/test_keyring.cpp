#include "core/keyring.h"
#include "core/logger.h"
#include "tests/support/temphome.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace corvane;

class TestKeyring : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void nothing_stored_answers_nothing();
    void save_and_replace_data();
    void save_and_replace();
    void unavailable_store_answers_nothing_and_logs_once();
    void gui_thread_goes_on_while_the_store_is_slow_data();
    void gui_thread_goes_on_while_the_store_is_slow();
};

void TestKeyring::cleanup()
{
    set_keyring_backend(KeyringBackend::Memory);
    set_keyring_timeout(0);
}

void TestKeyring::nothing_stored_answers_nothing()
{
    set_keyring_backend(KeyringBackend::Memory);
    QCOMPARE(keyring_backend(), KeyringBackend::Memory);
    QCOMPARE(get_password_from_keyring(), std::nullopt);
}

void TestKeyring::save_and_replace_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("plain") << QStringLiteral("s3cret") << QStringLiteral("other-account-pass");
    QTest::newRow("unicode and spaces inside")
        << QStringLiteral("pässwörd mit Leerzeichen") << QStringLiteral("пароль 🔑");
    QTest::newRow("quotes and backslashes")
        << QStringLiteral("a\"b\\c'd") << QStringLiteral("%s %n ${HOME}");
    // A shorter password must not leave the tail of the longer one behind.
    QTest::newRow("long then short") << QString(300, QLatin1Char('x')) << QStringLiteral("y");
}

void TestKeyring::save_and_replace()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    set_keyring_backend(KeyringBackend::Memory);
    QVERIFY(save_password_in_keyring(first));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(first));
    // Signing in as another account replaces the first account's password.
    QVERIFY(save_password_in_keyring(second));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(second));
    // Workers read it too.
    std::optional<QString> from_worker;
    std::unique_ptr<QThread> worker(
        QThread::create([&from_worker] { from_worker = get_password_from_keyring(); }));
    worker->start();
    QVERIFY(worker->wait(QDeadlineTimer(30000)));
    QCOMPARE(from_worker, std::optional<QString>(second));
}

void TestKeyring::unavailable_store_answers_nothing_and_logs_once()
{
    test::TempHome home;
    set_keyring_backend(KeyringBackend::System);
    const QString password = QStringLiteral("never-in-a-log-Zq81");

    QVERIFY(!save_password_in_keyring(password));
    QCOMPARE(get_password_from_keyring(), std::nullopt);

    const QString log = test::read_text(get_logger().file_path());
    const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2); // one for the refused save, one for the failed read
    QVERIFY2(lines.at(0).contains(QLatin1String(" ERROR ")), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(0).contains(QLatin1String("not stored")), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).contains(QLatin1String("could not be read")), qPrintable(lines.at(1)));
    QVERIFY(!log.contains(password));
}

void TestKeyring::gui_thread_goes_on_while_the_store_is_slow_data()
{
    QTest::addColumn<bool>("store_answers");
    QTest::addColumn<bool>("reading");
    QTest::newRow("read, the store answers") << true << true;
    QTest::newRow("save, the store answers") << true << false;
    // An unlock prompt nobody answers: the wait ends with the time-out.
    QTest::newRow("read, the store never answers") << false << true;
}

void TestKeyring::gui_thread_goes_on_while_the_store_is_slow()
{
    QFETCH(bool, store_answers);
    QFETCH(bool, reading);
    test::TempHome home;
    set_keyring_backend(KeyringBackend::System);
    if (!store_answers)
        set_keyring_timeout(500);
    // The store is busy until this thread's event loop lets it go on, or (when
    // it never answers) until the test is over.
    QSemaphore busy;
    run_on_keyring_thread([&busy] { busy.tryAcquire(1, 60000); });
    bool ticked = false;
    QTimer tick;
    tick.setSingleShot(true);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        ticked = true;
        if (store_answers)
            busy.release();
    });
    tick.start(0);

    // This test's main thread is the application's thread, as the window's is.
    // The bus of this test is unreachable: the store's answer is a failure.
    if (reading)
        QCOMPARE(get_password_from_keyring(), std::nullopt);
    else
        QVERIFY(!save_password_in_keyring(QStringLiteral("s3cret")));
    QVERIFY(ticked);
    const QString log = test::read_text(get_logger().file_path());
    if (store_answers) {
        QVERIFY2(!log.contains(QLatin1String("did not answer")), qPrintable(log));
    } else {
        QVERIFY2(log.contains(QLatin1String(
                     "The password was not read: the credential store did not answer")),
                 qPrintable(log));
        busy.release();
    }
}

QTEST_GUILESS_MAIN(TestKeyring)
#include "test_keyring.moc"
