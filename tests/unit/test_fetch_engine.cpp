// scripts/fetch-engine with apt and restic replaced by small scripts: which
// engine it picks, that it keeps apt to private state and signed archives, and
// that nobody else can reach its download folder.

#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Records each call (the mode of its private folder, then its arguments) and the
// sources list it was given; an update fails when asked to, a download builds a
// real package whose restic answers the chosen version.
const char FAKE_APT[] = R"sh(#!/bin/sh
for a in "$@"; do
    case "$a" in
    Dir::State::Lists=*) lists=${a#Dir::State::Lists=} ;;
    Dir::Etc::SourceList=*) sources=${a#Dir::Etc::SourceList=} ;;
    esac
done
echo "call $(stat -c %a "$(dirname "$lists")") $*" >> "$FAKE_RECORD"
echo "sources $(cat "$sources")" >> "$FAKE_RECORD"
case " $* " in
*" update "*) exit "$FAKE_APT_UPDATE_EXIT" ;;
esac
mkdir -p pkg/DEBIAN pkg/usr/bin
printf '#!/bin/sh\necho "restic %s compiled with go1.24 on linux/amd64"\n' "$FAKE_APT_VERSION" > pkg/usr/bin/restic
chmod 755 pkg/usr/bin/restic
printf 'Package: restic\nVersion: %s\nArchitecture: amd64\nMaintainer: t <t@example.org>\nDescription: t\n' "$FAKE_APT_VERSION" > pkg/DEBIAN/control
dpkg-deb -b pkg "restic_${FAKE_APT_VERSION}_amd64.deb" > /dev/null
rm -rf pkg
)sh";

// An existing file at the path is emptied first, and the file is closed before its mode changes,
// so the whole text is written out by then. The execute bit is what lets the script be started by
// name through PATH. QVERIFY leaves by a bare return, so this helper has to stay void.
void write_script(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

} // namespace

// A single slot fed by a table. Each row is a complete run of the script in its own temporary
// folder, judged afterwards by the calls the fake apt-get recorded, the exit code and the engine
// left behind.
class TestFetchEngine : public QObject
{
    Q_OBJECT

private slots:
    // The fake would build the packaged version whenever a download is asked for, also in rows
    // whose update fails. With 0.18.0 offered there, an engine of that version would show that the
    // script went on after the failed update.
    void picks_an_engine_data()
    {
        QTest::addColumn<int>("update_exit");
        QTest::addColumn<QString>("packaged");
        QTest::addColumn<QString>("on_path"); // empty: no restic on PATH
        QTest::addColumn<QString>("expected"); // empty: the script fails

        // Both candidates are new enough here, so the row settles the preference: the package wins
        // over the restic on PATH.
        QTest::newRow("next release's package") << 0 << "0.18.0"
                                                << "0.17.3"
                                                << "0.18.0";
        // 0.17.0 is the lowest version that meets the limit of 0.17, so this row also holds the
        // boundary itself.
        QTest::newRow("apt fails, restic on PATH") << 100 << "0.18.0"
                                                   << "0.17.0"
                                                   << "0.17.0";
        // 0.16.4 just misses the limit. 1.0.2 must pass although its minor number 0 is below 17,
        // which only works when the major number is compared first.
        QTest::newRow("package too old, restic on PATH") << 0 << "0.16.4"
                                                         << "1.0.2"
                                                         << "1.0.2";
        QTest::newRow("apt fails, restic on PATH too old") << 100 << "0.18.0"
                                                           << "0.14.0"
                                                           << "";
        QTest::newRow("apt fails, no restic") << 100 << "0.18.0"
                                              << ""
                                              << "";
    }
    void picks_an_engine()
    {
        QFETCH(int, update_exit);
        QFETCH(QString, packaged);
        QFETCH(QString, on_path);
        QFETCH(QString, expected);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString bin = dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        write_script(bin + QStringLiteral("/apt-get"), FAKE_APT);
        if (!on_path.isEmpty())
            write_script(bin + QStringLiteral("/restic"),
                         "#!/bin/sh\necho \"restic " + on_path.toUtf8()
                             + " compiled with go1.22 on linux/amd64\"\n");
        const QString record = dir.filePath(QStringLiteral("record"));
        const QString out = dir.filePath(QStringLiteral("out"));

        // Starts empty instead of copying the environment of the test run, so the caller's
        // settings do not reach the script. PATH therefore has to be given in full: the fakes come
        // first and hide programs of the same name, while the system folders supply tools such as
        // stat and dpkg-deb.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("TMPDIR"), dir.path());
        env.insert(QStringLiteral("FAKE_RECORD"), record);
        env.insert(QStringLiteral("FAKE_APT_UPDATE_EXIT"), QString::number(update_exit));
        env.insert(QStringLiteral("FAKE_APT_VERSION"), packaged);
        QProcess script;
        script.setProcessEnvironment(env);
        script.start(QStringLiteral("bash"),
                     {QStringLiteral(CORVANE_SOURCE_DIR "/scripts/fetch-engine"), out});
        QVERIFY(script.waitForFinished(60000));
        const QString errors = QString::fromUtf8(script.readAllStandardError());
        // Has to come before the checks below: without a mirror to work from, the run tells
        // nothing about which engine is picked.
        if (errors.contains(QStringLiteral("no Debian mirror found")))
            QSKIP("this machine's apt sources name no Debian mirror");

        // Each recorded item is expected to fill one line. A sources list with a second line would
        // leave a record line with neither prefix, which then fails the check for "call 700".
        const QStringList calls
            = corvane::test::read_text(record).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // With an empty record the loop below would check nothing and still pass.
        QVERIFY2(!calls.isEmpty(), qPrintable(errors));
        for (const QString &line : calls) {
            // Asked of both kinds of line, since signature checks can be turned off by an option
            // in the call or by a mark in the sources list. Case is ignored so that another
            // spelling of an option is caught too.
            QVERIFY2(!line.contains(QStringLiteral("allow-unauthenticated"), Qt::CaseInsensitive)
                         && !line.contains(QStringLiteral("AllowInsecure"), Qt::CaseInsensitive)
                         && !line.contains(QStringLiteral("trusted=yes"), Qt::CaseInsensitive),
                     qPrintable(line));
            if (line.startsWith(QStringLiteral("sources "))) {
                // Ties the archive to a named keyring instead of whatever keys apt accepts in
                // general.
                QVERIFY2(line.contains(QStringLiteral("[signed-by=")), qPrintable(line));
                QVERIFY2(line.endsWith(QStringLiteral(" trixie main")), qPrintable(line));
                continue;
            }
            // The downloaded package waits in this folder until it is unpacked.
            QVERIFY2(line.startsWith(QStringLiteral("call 700 ")), qPrintable(line));
            // Needed on update and download alike, because apt falls back to the machine's own
            // folders for each setting left out. The nonexistent SourceParts keeps additional
            // source lists of the machine out of the run.
            for (const char *own : {"Dir::Etc::SourceList=", "Dir::Etc::SourceParts=/nonexistent",
                                    "Dir::State::Lists=", "Dir::State::Status=", "Dir::Cache="})
                QVERIFY2(line.contains(QLatin1String(own)), qPrintable(line));
            // The loop above only shows that the options are there; this one refuses values that
            // lead back to the system's folders.
            QVERIFY2(!line.contains(QStringLiteral("=/etc/apt"))
                         && !line.contains(QStringLiteral("=/var/")),
                     qPrintable(line));
        }

        const QString engine = out + QStringLiteral("/restic");
        if (expected.isEmpty()) {
            // A failed run has to leave no engine either, or a restic that was found too old could
            // later be taken for a usable one.
            QCOMPARE(script.exitCode(), 1);
            QVERIFY2(errors.contains(QStringLiteral("could not obtain restic >= 0.17")),
                     qPrintable(errors));
            QVERIFY(!QFile::exists(engine));
            return;
        }
        QVERIFY2(script.exitCode() == 0, qPrintable(errors));
        QProcess version;
        // Started by its full path, so the answer comes from the delivered file and not from a
        // restic on PATH.
        version.start(engine, {QStringLiteral("version")});
        QVERIFY(version.waitForFinished(10000));
        const QByteArray printed = version.readAllStandardOutput();
        // The space after the version closes it: "restic 0.18.0 " does not match a longer version
        // such as 0.18.01.
        QVERIFY2(printed.startsWith(QByteArray("restic " + expected.toUtf8() + ' ')),
                 printed.constData());
    }
};

QTEST_GUILESS_MAIN(TestFetchEngine)
#include "test_fetch_engine.moc"
