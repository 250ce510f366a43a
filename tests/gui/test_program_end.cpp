// The real program, ended the way a desktop session ends it (SIGTERM) while
// the real engine backs up into a real repository: it ends with status 0 and
// leaves no lock behind.

#include "core/keyring.h"
#include "tests/gui/window_fixture.h"

#include <QProcess>

using namespace corvane;
using test::ClientFixture;

class TestProgramEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sigterm_during_a_backup_leaves_no_lock();
};

void TestProgramEnd::initTestCase()
{
    // The program reads the account password from the system's store.
    if (qgetenv("CORVANE_SECRET_SERVICE") != "1")
        QSKIP("Needs a Secret Service session: run it through scripts/with-session "
              "(which sets CORVANE_SECRET_SERVICE=1)");
}

void TestProgramEnd::sigterm_during_a_backup_leaves_no_lock()
{
    ClientFixture fx(false);
    QVERIFY2(test::prepare_slow_backup(fx), qPrintable(fx.error()));
    set_keyring_backend(KeyringBackend::System);
    QVERIFY(save_password_in_keyring(ClientFixture::PASSWORD));

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(CORVANE_PROGRAM_PATH), {QStringLiteral("--open-minimized")});
    QVERIFY(program.waitForStarted(20000));
    QTRY_VERIFY_WITH_TIMEOUT(!test::repository_locks(fx.computer()).isEmpty(), 90000);

    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Had the engine outlived the program, its lock would still be listed.
    QCOMPARE(test::repository_locks(fx.computer()), QStringList());
    QVERIFY(
        test::log_text().contains(QLatin1String("Termination requested; ending the application.")));
}

QTEST_GUILESS_MAIN(TestProgramEnd)
#include "test_program_end.moc"
