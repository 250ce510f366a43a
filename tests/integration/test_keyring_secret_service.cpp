// The credential store against a real Secret Service (gnome-keyring in a
// private D-Bus session, as scripts/with-session provides).

#include "core/keyring.h"
#include "core/logger.h"
#include "tests/support/temphome.h"

#include <QProcess>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using namespace corvane;

namespace {

// secret-tool speaks to the store without our code in between, so what it sees
// is what the store really holds.
QString secret_tool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    // waitForFinished also returns false when the program could not be started. The text returned
    // then equals neither an empty string nor a password used here, so the caller's comparison
    // fails and shows the reason.
    if (!process.waitForFinished(30000))
        return QStringLiteral("<secret-tool did not finish>");
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Attribute names and values alternate: user is "account" and server is "corvane". Lookup and
// clear share this list, and it has to match what the keyring code stores, or the tests would look
// at a different entry.
const QStringList ENTRY_ATTRIBUTES = {QStringLiteral("user"), QStringLiteral("account"),
                                      QStringLiteral("server"), QStringLiteral("corvane")};

QString stored_in_service()
{
    return secret_tool(QStringList {QStringLiteral("lookup")} + ENTRY_ATTRIBUTES);
}

// Runs the work on a thread of its own and returns once that has ended. Because of the wait, the
// work may write to the caller's local variables by reference, and the caller can read them
// afterwards without a lock.
void run_on_worker(const std::function<void()> &work)
{
    std::unique_ptr<QThread> worker(QThread::create(work));
    worker->start();
    QVERIFY(worker->wait(QDeadlineTimer(60000)));
}

} // namespace

// Each check is made from two sides: through the keyring functions and through secret-tool, so a
// value that the client merely remembered would not pass for a stored one.
class TestKeyringSecretService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void nothing_stored_answers_nothing();
    void save_read_replace_data();
    void save_read_replace();
    void worker_threads_share_the_entry();
    void concurrent_readers();

private:
    // Held by pointer so that init can destroy and rebuild it for each test.
    std::unique_ptr<test::TempHome> m_home;
};

// A skip in initTestCase skips all tests of the class, so a machine without the prepared session
// reports them as skipped and not as failed.
void TestKeyringSecretService::initTestCase()
{
    if (qgetenv("CORVANE_SECRET_SERVICE") != "1")
        QSKIP("Needs a Secret Service session: run it through scripts/with-session "
              "(which sets CORVANE_SECRET_SERVICE=1)");
    set_keyring_backend(KeyringBackend::System);
}

void TestKeyringSecretService::init()
{
    // The program's log goes to a throwaway home; the keyring's own home is the
    // session's.
    m_home.reset();
    // The old home was released first by reset(). A plain assignment would build the new home
    // before destroying the old one, and the two would overlap.
    m_home = std::make_unique<test::TempHome>();
    // The session's store outlives a single test, so the entry is removed here and the next line
    // confirms that it is gone.
    secret_tool(QStringList {QStringLiteral("clear")} + ENTRY_ATTRIBUTES);
    QCOMPARE(stored_in_service(), QString());
}

void TestKeyringSecretService::nothing_stored_answers_nothing()
{
    // A missing entry is reported as nullopt, which a caller can tell apart from a stored empty
    // password.
    QCOMPARE(get_password_from_keyring(), std::nullopt);
    // An empty entry is not a failure: nothing is logged.
    QCOMPARE(test::read_text(get_logger().file_path()), QString());
}

void TestKeyringSecretService::save_read_replace_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("plain") << QStringLiteral("first-account-pass") << QStringLiteral("second-pass");
    QTest::newRow("unicode") << QStringLiteral("pässwörd mit Leerzeichen")
                             << QStringLiteral("пароль 🔑");
    // 300 characters are replaced by one, so any rest of the longer value would show.
    QTest::newRow("long then short") << QString(300, QLatin1Char('x')) << QStringLiteral("y");
}

void TestKeyringSecretService::save_read_replace()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QVERIFY(save_password_in_keyring(first));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(first));
    QCOMPARE(stored_in_service(), first);

    QVERIFY(save_password_in_keyring(second));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(second));
    QCOMPARE(stored_in_service(), second);
    // Successful saves and reads leave no trace in the log.
    QCOMPARE(test::read_text(get_logger().file_path()), QString());
}

void TestKeyringSecretService::worker_threads_share_the_entry()
{
    // The order of the program: the set-up worker stores the password and ends,
    // then the backup worker and the GUI thread read it, then a sign-in worker
    // replaces it.
    bool saved = false;
    // The thread that saves is gone before the next one reads, so the entry can't depend on
    // anything tied to the saving thread.
    run_on_worker([&saved] { saved = save_password_in_keyring(QStringLiteral("from-setup")); });
    QVERIFY(saved);

    std::optional<QString> read_by_worker;
    run_on_worker([&read_by_worker] { read_by_worker = get_password_from_keyring(); });
    QCOMPARE(read_by_worker, std::optional<QString>(QStringLiteral("from-setup")));
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(QStringLiteral("from-setup")));

    run_on_worker([&saved] { saved = save_password_in_keyring(QStringLiteral("from-signin")); });
    QVERIFY(saved);
    QCOMPARE(get_password_from_keyring(), std::optional<QString>(QStringLiteral("from-signin")));
    QCOMPARE(stored_in_service(), QStringLiteral("from-signin"));
}

void TestKeyringSecretService::concurrent_readers()
{
    QVERIFY(save_password_in_keyring(QStringLiteral("shared")));
    constexpr int READERS = 4;
    // The vector has its full size before the threads start, and each thread writes to its own
    // element. That needs no lock as long as the vector is not resized meanwhile.
    std::vector<std::optional<QString>> results(READERS);
    std::vector<std::unique_ptr<QThread>> workers;
    for (int i = 0; i < READERS; ++i)
        workers.emplace_back(
            QThread::create([&results, i] { results[i] = get_password_from_keyring(); }));
    // Started in a loop of their own, after all threads exist, so that the reads can overlap.
    for (auto &worker : workers)
        worker->start();
    // All threads must have ended before the results are read.
    for (auto &worker : workers)
        QVERIFY(worker->wait(QDeadlineTimer(60000)));
    for (const auto &result : results)
        QCOMPARE(result, std::optional<QString>(QStringLiteral("shared")));
}

QTEST_GUILESS_MAIN(TestKeyringSecretService)
#include "test_keyring_secret_service.moc"
