/*
 * Tests the update check in two forms: the C++ functions that parse a manifest, compare versions
 * and reach a Decision, and the shell script that does the same job in a dry run. Qt Test runs
 * each slot that has a matching _data slot once per table row, and the slot fetches its columns by
 * name. Both forms are fed by one manifest builder, and the fixed PACKAGE bytes supply both the
 * checksum written into a manifest and the package file handed to the script.
 */
#include "tests/support/temphome.h"
#include "updater/update_check.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane::updater;

namespace {

// Checksums are computed from these bytes, so the text may change freely; a row that needs a
// mismatch supplies different bytes instead.
const QByteArray PACKAGE = "the package of a newer release";

// Gives the 32-byte digest as 64 lower-case hex digits. Rows derive their variants from this form,
// such as left(63) for a checksum one digit short.
QByteArray package_sha256()
{
    return QCryptographicHash::hash(PACKAGE, QCryptographicHash::Sha256).toHex();
}

// Values are pasted in without JSON escaping, so they must not contain quotes or backslashes. The
// prefix forms the package keys: "mac" gives "mac_url" and "mac_sha256". The nested notes member
// makes every manifest built here carry an object and a mixed array that a reader has to step
// over.
QByteArray manifest(const QByteArray &version, const QByteArray &prefix, const QByteArray &url,
                    const QByteArray &sha256)
{
    return "{\n  \"version\": \"" + version + "\",\n  \"notes\": {\"en\": [\"faster\", 1]},\n  \""
        + prefix + "_url\": \"" + url + "\",\n  \"" + prefix + "_sha256\": \"" + sha256 + "\"\n}\n";
}

// CORVANE_ASSET_DIR has to be a string literal, because it is joined to the path at compile time.
QString updater_script()
{
    return QStringLiteral(CORVANE_ASSET_DIR "/misc/corvane-updater.sh");
}

} // namespace

// Several slots share their name with the function they test. Inside a member the plain name would
// find the slot, so the bodies call the function with a leading ::, which finds it through the
// using directive above.
class TestUpdater : public QObject
{
    Q_OBJECT
private slots:
    void parse_manifest_data();
    void parse_manifest();
    void compare_versions_data();
    void compare_versions();
    void decide_data();
    void decide();
    void digest_matches();
    void script_decision_data();
    void script_decision();
    void script_passes_checks_data();
    void script_passes_checks();
};

void TestUpdater::parse_manifest_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("version");

    QTest::newRow("flat") << QByteArray(R"({"version": "1.5.5"})") << true << "1.5.5";
    // Numbers, literals and nested values may precede the version without making the parse fail or
    // hiding it.
    QTest::newRow("other kinds skipped") << QByteArray(
        R"({"n": -1.5e3, "ok": true, "x": null, "list": [{"a": "b"}, []], "version": "2"})")
                                         << true << "2";
    // The raw string keeps the backslashes for the parser, which must turn 1\/2\"3 into 1/2"3.
    QTest::newRow("escapes") << QByteArray(R"({"version": "1\/2\"3"})") << true << "1/2\"3";
    QTest::newRow("empty object") << QByteArray(" { } ") << true << "";
    QTest::newRow("not an object") << QByteArray(R"(["version", "1"])") << false << "";
    QTest::newRow("unterminated") << QByteArray(R"({"version": "1.5.5")") << false << "";
    // A complete object is not enough: whitespace may follow it, as in the empty object row, but
    // other text makes the whole input invalid.
    QTest::newRow("trailing text") << QByteArray(R"({"version": "1"} <html>)") << false << "";
    QTest::newRow("html error page") << QByteArray("<html>502 Bad Gateway</html>") << false << "";
    QTest::newRow("missing colon") << QByteArray(R"({"version" "1"})") << false << "";
    QTest::newRow("empty") << QByteArray() << false << "";
}

void TestUpdater::parse_manifest()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(QString, version);
    // The view borrows the buffer of json, which lives until the slot returns. The explicit size
    // covers the empty row too.
    const auto members = ::parse_manifest(std::string_view(json.constData(), size_t(json.size())));
    QCOMPARE(members.has_value(), valid);
    // The version is compared only when the member exists, so the empty string in the invalid and
    // empty object rows is just filler.
    if (members && members->count("version"))
        QCOMPARE(QString::fromStdString(members->at("version")), version);
}

void TestUpdater::compare_versions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("equal") << "1.5.4"
                           << "1.5.4" << 0;
    QTest::newRow("missing part is zero") << "1.5"
                                          << "1.5.0" << 0;
    // As text, "1.5.10" sorts before "1.5.9"; as numbers, 10 is above 9.
    QTest::newRow("numeric, not text") << "1.5.10"
                                       << "1.5.9" << 1;
    // The second part decides, 4 against 5, so the 99 after it has no weight.
    QTest::newRow("older") << "1.4.99"
                           << "1.5" << -1;
    QTest::newRow("longer newer") << "1.5.4.1"
                                  << "1.5.4" << 1;
}

void TestUpdater::compare_versions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    // The result must be exactly -1, 0 or 1, not merely have the right sign. Swapping the
    // arguments must negate it, so each row covers both directions.
    QCOMPARE(::compare_versions(a.toStdString(), b.toStdString()), order);
    QCOMPARE(::compare_versions(b.toStdString(), a.toStdString()), -order);
}

void TestUpdater::decide_data()
{
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<int>("decision");

    const QByteArray url = "https://www.example.com/corvane-setup.exe";
    const QByteArray sha = package_sha256();
    // decide() compares the latest version with a fixed "1.5.5" whenever an update is expected, so
    // another Update row would need that same version.
    QTest::newRow("newer") << QByteArray("1.5.4") << manifest("1.5.5", "windows", url, sha)
                           << int(Decision::Update);
    QTest::newRow("equal") << QByteArray("1.5.4") << manifest("1.5.4", "windows", url, sha)
                           << int(Decision::UpToDate);
    QTest::newRow("older") << QByteArray("1.5.4") << manifest("1.5.3", "windows", url, sha)
                           << int(Decision::UpToDate);
    // Version 1.6 is newer than 1.5.4, so the outcome here and in the next three rows depends on
    // the package fields and not on the version.
    QTest::newRow("plain http package")
        << QByteArray("1.5.4") << manifest("1.6", "windows", "http://www.example.com/s.exe", sha)
        << int(Decision::Unverifiable);
    QTest::newRow("no checksum") << QByteArray("1.5.4") << manifest("1.6", "windows", url, "")
                                 << int(Decision::Unverifiable);
    QTest::newRow("short checksum")
        << QByteArray("1.5.4") << manifest("1.6", "windows", url, sha.left(63))
        << int(Decision::Unverifiable);
    QTest::newRow("only a mac package")
        << QByteArray("1.5.4") << manifest("1.6", "mac", url, sha) << int(Decision::Unverifiable);
    // The package fields are valid here, which leaves the "-beta" suffix as the only reason for
    // BadManifest.
    QTest::newRow("version not a number")
        << QByteArray("1.5.4") << manifest("1.6-beta", "windows", url, sha)
        << int(Decision::BadManifest);
    QTest::newRow("not json") << QByteArray("1.5.4") << QByteArray("<html/>")
                              << int(Decision::BadManifest);
    QTest::newRow("installed version unknown")
        << QByteArray("") << manifest("1.6", "windows", url, sha)
        << int(Decision::UnknownInstalledVersion);
}

void TestUpdater::decide()
{
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, manifest);
    QFETCH(int, decision);
    // The last argument selects the manifest keys by prefix, which is why a manifest with only
    // mac_ keys comes out as Unverifiable.
    const Check check = ::decide(installed.toStdString(), manifest.toStdString(), "windows");
    QCOMPARE(int(check.decision), decision);
    if (check.decision == Decision::Update) {
        QCOMPARE(QByteArray::fromStdString(check.package_sha256), package_sha256());
        QCOMPARE(check.latest_version, std::string("1.5.5"));
    }
}

void TestUpdater::digest_matches()
{
    // This is the raw digest, not its hex form. The pointer below refers into it, so it must
    // outlive the calls.
    const QByteArray digest = QCryptographicHash::hash(PACKAGE, QCryptographicHash::Sha256);
    const auto *bytes = reinterpret_cast<const unsigned char *>(digest.constData());
    const std::string hex = package_sha256().toStdString();
    QVERIFY(::digest_matches(hex, bytes, 32));
    QVERIFY(::digest_matches(QByteArray::fromStdString(hex).toUpper().toStdString(), bytes, 32));
    std::string other = hex;
    // Swaps one hex digit for another valid one, so the string keeps its length and format and can
    // fail only on its value.
    other[10] = other[10] == '0' ? '1' : '0';
    QVERIFY(!::digest_matches(other, bytes, 32));
    // A digest of 31 bytes must be refused even though those bytes agree with the start of the hex
    // string.
    QVERIFY(!::digest_matches(hex, bytes, 31));
}

void TestUpdater::script_decision_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QByteArray>("package"); // empty: none given
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("output");

    const QByteArray url = "https://www.example.com/Corvane-1.5.5.pkg";
    const QByteArray sha = package_sha256();
    // No argument carries an installed version, yet the up-to-date rows expect 1.5.4 in the
    // output, so this table must change together with the version the script reports.
    QTest::newRow("newer, checksum matches")
        << manifest("1.5.5", "mac", url, sha) << PACKAGE << 0
        << "The package of Corvane 1.5.5 matches its checksum; would check its signature and "
           "install it.";
    QTest::newRow("checksum in capitals")
        << manifest("1.5.5", "mac", url, sha.toUpper()) << PACKAGE << 0
        << "The package of Corvane 1.5.5 matches its checksum; would check its signature and "
           "install it.";
    // This is the only row with a non-zero exit code; an unusable manifest or an unverifiable
    // package still ends with 0.
    QTest::newRow("newer, checksum mismatch")
        << manifest("1.5.5", "mac", url, sha) << QByteArray("a tampered package") << 1
        << "The package of Corvane 1.5.5 does not match its checksum; nothing installed.";
    // A text comparison would place 1.5.10 below 1.5.4 and report no update, so this row also
    // checks numeric ordering in the script.
    QTest::newRow("newer, no package given")
        << manifest("1.5.10", "mac", url, sha) << QByteArray() << 0
        << "Corvane 1.5.10 is available; would download " + QString::fromLatin1(url) + ".";
    QTest::newRow("equal") << manifest("1.5.4", "mac", url, sha) << PACKAGE << 0
                           << "Corvane 1.5.4 is up to date (latest 1.5.4).";
    QTest::newRow("older") << manifest("1.4.9", "mac", url, sha) << PACKAGE << 0
                           << "Corvane 1.5.4 is up to date (latest 1.4.9).";
    QTest::newRow("plain http package")
        << manifest("1.6", "mac", "http://www.example.com/Corvane.pkg", sha) << PACKAGE << 0
        << "Corvane 1.6 is available, but the manifest names no verifiable macOS package; "
           "nothing installed.";
    QTest::newRow("only a windows installer")
        << manifest("1.6", "windows", url, sha) << PACKAGE << 0
        << "Corvane 1.6 is available, but the manifest names no verifiable macOS package; "
           "nothing installed.";
    QTest::newRow("error page instead of manifest")
        << QByteArray("<html>502 Bad Gateway</html>") << PACKAGE << 0
        << "The update manifest was not understood; nothing installed.";
}

void TestUpdater::script_decision()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QByteArray, package);
    QFETCH(int, exit_code);
    QFETCH(QString, output);
    corvane::test::TempHome home;
    // The folder and its contents are deleted when this object is destroyed, so it must outlive
    // the script run.
    QTemporaryDir files;
    const QString manifest_path = files.filePath(QStringLiteral("manifest.json"));
    const QString package_path = files.filePath(QStringLiteral("Corvane.pkg"));
    corvane::test::write_text(manifest_path, QString::fromUtf8(manifest));
    QStringList arguments = {updater_script(), QStringLiteral("--dry-run"), manifest_path};
    // With no package the argument is left out altogether, rather than passed as an empty string.
    if (!package.isEmpty()) {
        QFile file(package_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(package);
        // Closing flushes the buffered bytes, so the script reads the complete package when it
        // computes the checksum.
        file.close();
        arguments << package_path;
    }

    QProcess process;
    // Starts from the full environment so that PATH and the rest stay available to the script;
    // only HOME is redirected, and only for the child process.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.user_home());
    process.setProcessEnvironment(environment);
    // Naming the shell explicitly means the script needs neither an executable bit nor its own
    // interpreter line to run.
    process.start(QStringLiteral("/bin/sh"), arguments);
    QVERIFY(process.waitForFinished(60000));
    // Error output is compared first, so a shell error shows up in the failure message before the
    // output mismatch it would cause.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), output + QLatin1Char('\n'));
    QCOMPARE(process.exitCode(), exit_code);
    // A dry run leaves no trace in the home folder.
    QVERIFY(!QFileInfo::exists(home.program_home() + QStringLiteral("/logs/updater.txt")));
    QVERIFY(!QFileInfo::exists(home.program_home() + QStringLiteral("/updater-offered.txt")));
}

void TestUpdater::script_passes_checks_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // With -n a shell only parses the script and executes nothing.
    QTest::newRow("sh -n") << "sh" << QStringList {"-n", updater_script()};
    QTest::newRow("dash -n") << "dash" << QStringList {"-n", updater_script()};
    QTest::newRow("shellcheck") << "shellcheck" << QStringList {"--shell=sh", updater_script()};
}

void TestUpdater::script_passes_checks()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    // The skip leaves the slot for this row only; rows whose program is installed still run.
    if (QStandardPaths::findExecutable(program).isEmpty())
        QSKIP("not installed here");
    QProcess process;
    // Merging the streams lets the one comparison below catch messages from either of them.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    // Any output fails the row, even a warning from a program that exits with 0.
    QCOMPARE(QString::fromUtf8(process.readAll()), QString());
    QCOMPARE(process.exitCode(), 0);
    // The build filled in the web address.
    QVERIFY(
        !corvane::test::read_text(updater_script()).contains(QLatin1String("@CORVANE_BASE_URL@")));
}

// Creates a core application without a GUI, so no display is needed. The moc output is included
// after the class because the class is defined in this source file.
QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"
