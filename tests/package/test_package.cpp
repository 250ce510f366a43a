// The Debian package as a user gets it: a release configuration of this source
// tree is built in a folder of its own with made-up but well-formed deployment
// settings, packed by cpack, unpacked into a throwaway root with dpkg and run
// from there; lintian judges it. The engine is the one this build fetched, so
// nothing needs the network.

#include "core/startup.h"
#include "core/util.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace corvane;

namespace {

const QString SOURCE_DIR = QStringLiteral(CORVANE_SOURCE_DIR);
const QString BINARY_DIR = QStringLiteral(CORVANE_BINARY_DIR);
// Built from BINARY_DIR, so it has to stay below it: constants in one source file are initialised
// from top to bottom. The folder lies in the build tree and outlives the test, which is what lets
// a later run build incrementally.
const QString PACKAGE_BUILD_DIR = BINARY_DIR + QStringLiteral("/package");
const QString CMAKE = QStringLiteral(CORVANE_CMAKE_COMMAND);
const QString CPACK = QStringLiteral(CORVANE_CPACK_COMMAND);

// Well-formed, and pointing nowhere a test could reach by accident.
const QString SITE_URL = QStringLiteral("https://127.0.0.1:9");
const QString SERVICE_URL = QStringLiteral("https://127.0.0.1:9");
// A number, a bar and a key of 48 letters and digits. The row "token without number" in
// refused_settings_data() repeats the same 48 characters without "7|", so change both together or
// that row no longer tests the missing number alone.
const QString APP_TOKEN = QStringLiteral("7|0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL");

// The outcome of one program. The defaults describe a program that never started, so a check for
// exit code 0 also fails when the program is not installed.
struct Run
{
    bool finished = false;
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    // All of the standard output followed by all of the error output, not the order in which the
    // lines were written. Meant for searching and for failure messages.
    QString text() const { return QString::fromUtf8(out + err); }
};

// Runs a program to its end and blocks meanwhile. It reports failure only through the result: not
// started leaves the defaults, timed out gives finished == false, and ended by a signal gives
// finished == true with exit code -1.
Run run(const QString &program, const QStringList &arguments, const QString &folder = QString(),
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
        int timeout_ms = 900000)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    // A program that asks a question reads end of file at once instead of waiting for an answer
    // until the timeout.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    Run result;
    if (!process.waitForStarted(60000))
        return result;
    result.finished = process.waitForFinished(timeout_ms);
    // After the kill it waits again, so that the process is reaped and what it had written so far
    // can still be read. `finished` stays false, which tells a timeout from a crash.
    if (!result.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // Qt's exit code is only valid after a normal exit, so a crash is mapped to -1 and can't be
    // taken for a success.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// Used for the good package and, with an empty token, for the build that cpack must refuse, so the
// two differ in nothing but the token. Each setting is given explicitly and so replaces the value
// cached by an earlier configuration of the same folder.
QStringList release_settings(const QString &token)
{
    return {QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
            QStringLiteral("-DCORVANE_DEV=OFF"),
            QStringLiteral("-DCORVANE_BUILD_TESTS=OFF"),
            QStringLiteral("-DCORVANE_BUILD_DEVSERVICE=OFF"),
            QStringLiteral("-DCORVANE_WERROR=") + QStringLiteral(CORVANE_WERROR_SETTING),
            QStringLiteral("-DCORVANE_ENGINE_SOURCE=") + QStringLiteral(CORVANE_ENGINE_PATH),
            QStringLiteral("-DCORVANE_BASE_URL=") + SITE_URL,
            QStringLiteral("-DCORVANE_BASE_AUTH_URL=") + SERVICE_URL,
            QStringLiteral("-DCORVANE_BASE_AUTH_TOKEN=") + token};
}

// Debian's name for the machine, such as "amd64". It becomes part of the package's file name and
// of a pattern, so the newline that dpkg prints has to go.
QString architecture()
{
    return QString::fromUtf8(
               run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out)
        .trimmed();
}

// Paths relative to the folder, so that a source folder and an installed one can be compared.
// Hidden files and broken links are listed too, so strays show up; empty folders are not. Sorted
// because the iterator promises no order.
QStringList files_below(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A file that can't be opened reads as empty. Callers that need to know whether it exists must
// check that separately, as program_folder() does with its list of files.
QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the program logged in a home folder, all days together.
QString logged(const QString &home)
{
    // Stays empty when the program made no log folder, since listing a missing folder yields no
    // names.
    QString text;
    const QDir logs(home + QStringLiteral("/.corvane/logs"));
    for (const QString &name : logs.entryList({QStringLiteral("general-*.txt")}, QDir::Files))
        text += QString::fromUtf8(read_all(logs.filePath(name)));
    return text;
}

// The warning tags the README's list of remaining lintian warnings names.
QSet<QString> documented_lintian_warnings()
{
    const QString readme = QString::fromUtf8(read_all(SOURCE_DIR + QStringLiteral("/README.md")));
    const qsizetype start = readme.indexOf(QStringLiteral("Lintian warnings"));
    // Without the section nothing counts as documented, so lintian() then fails on any warning
    // instead of letting it pass.
    if (start < 0)
        return {};
    // The section ends at the next line that starts with "#", a heading of any level. Its own
    // heading can't match, because the search starts at the words behind its "#". As the last
    // section it runs to the end of the file.
    qsizetype end = readme.indexOf(QStringLiteral("\n#"), start);
    if (end < 0)
        end = readme.size();
    QSet<QString> tags;
    // A line "- `some-tag`: why it stays" yields "some-tag". The multiline option lets ^ match at
    // every line start; without it only the very beginning of the section could match. Indented
    // items are not counted.
    static const QRegularExpression tag(QStringLiteral(R"(^- `([a-z0-9-]+)`)"),
                                        QRegularExpression::MultilineOption);
    auto matches = tag.globalMatch(readme.mid(start, end - start));
    while (matches.hasNext())
        tags << matches.next().captured(1);
    return tags;
}

} // namespace

// Qt Test calls initTestCase() once before the other slots and skips them all if it fails, so they
// can rely on the package and its unpacked copy. Each slot named *_data supplies the rows for the
// slot without that ending. The tests only read the unpacked tree and put what they write in
// temporary folders, so they don't depend on each other's order.
class TestPackage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_scratch;
    // Set by initTestCase(). The package stays in the build tree after the run, while the unpacked
    // root lies in m_scratch and is removed with it.
    QString m_deb;
    QString m_root;

    // Takes a path without a leading slash, as dpkg lays it out below the root: "usr/bin/corvane"
    // becomes "<root>/usr/bin/corvane".
    QString installed(const QString &path) const { return m_root + QLatin1Char('/') + path; }

    // Runs an installed program with a home folder of its own.
    Run run_with_home(const QString &program, const QStringList &arguments, const QString &home)
    {
        // HOME decides where the program writes its logs, which logged() reads back from the same
        // folder. The offscreen platform lets it run without a display, and the limit is one
        // minute instead of the fifteen that builds get.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return run(program, arguments, home, environment, 60000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_scratch.isValid());
        // Configured every time (settings may have changed), built incrementally.
        const Run configure = run(
            CMAKE,
            QStringList {QStringLiteral("-S"), SOURCE_DIR, QStringLiteral("-B"), PACKAGE_BUILD_DIR,
                         QStringLiteral("-G"), QStringLiteral(CORVANE_CMAKE_GENERATOR)}
                + release_settings(APP_TOKEN));
        QVERIFY2(configure.exit_code == 0, qPrintable(configure.text()));
        const Run build
            = run(CMAKE,
                  {QStringLiteral("--build"), PACKAGE_BUILD_DIR, QStringLiteral("--parallel"),
                   QString::number(QThread::idealThreadCount())});
        // Only the last 20000 characters, since the error that stopped a build stands near the end
        // of a long output.
        QVERIFY2(build.exit_code == 0, qPrintable(build.text().right(20000)));

        // Must be the name cpack gives the file: version 1.2.3 on amd64 would be
        // corvane_1.2.3_amd64.deb. A different naming scheme in the packaging settings shows up
        // below as a missing file.
        m_deb = PACKAGE_BUILD_DIR
            + QStringLiteral("/corvane_%1_%2.deb").arg(QLatin1String(VERSION), architecture());
        // The build folder may still hold the package of an earlier run. With that gone, the check
        // for the file after cpack proves that this run made it.
        QFile::remove(m_deb);
        const Run pack
            = run(CPACK, {QStringLiteral("-G"), QStringLiteral("DEB")}, PACKAGE_BUILD_DIR);
        QVERIFY2(pack.exit_code == 0, qPrintable(pack.text()));
        QVERIFY2(QFileInfo::exists(m_deb), qPrintable(pack.text()));

        // dpkg -x only extracts the files: it runs no maintainer scripts, registers nothing and
        // needs no root rights, so the computer's own packages stay untouched.
        m_root = m_scratch.filePath(QStringLiteral("root"));
        const Run unpack = run(QStringLiteral("dpkg"), {QStringLiteral("-x"), m_deb, m_root});
        QVERIFY2(unpack.exit_code == 0, qPrintable(unpack.text()));
    }

    void control_fields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected"); // a regular expression
        QTest::newRow("name") << "Package"
                              << "^corvane$";
        QTest::newRow("version") << "Version" << QStringLiteral("^%1$").arg(QLatin1String(VERSION));
        QTest::newRow("architecture")
            << "Architecture" << QStringLiteral("^%1$").arg(architecture());
        // Computed from the libraries the program links, with their versions.
        QTest::newRow("Qt widgets") << "Depends"
                                    << R"((^|, )libqt6widgets6 \(>= [0-9.]+\))";
        // The logo and status images are drawn from SVG.
        QTest::newRow("Qt SVG") << "Depends"
                                << R"((^|, )libqt6svg6 \(>= [0-9.]+\))";
        // In the Depends patterns the name must start the field or follow a comma and a space, so
        // the tail of a longer package name doesn't count. The minimum version has to be there
        // too: "(>= 0.14.1)" matches, a bare name does not.
        QTest::newRow("credential store") << "Depends"
                                          << R"((^|, )libqt6keychain1 \(>= [0-9.]+\))";
        // The space after the name keeps packages such as libc6-dev from matching.
        QTest::newRow("C library") << "Depends"
                                   << R"((^|, )libc6 \(>= [0-9.]+\))";
        // The form "Name <user@host>": no angle brackets in the name, and exactly one @ and no
        // spaces in the address.
        QTest::newRow("maintainer") << "Maintainer"
                                    << R"(^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$)";
    }

    void control_fields()
    {
        QFETCH(QString, field);
        QFETCH(QString, expected);
        // Asked for a single field, dpkg-deb prints the value without the field's name, so ^ and $
        // in the patterns stand for the ends of the value.
        const Run info = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, field});
        QCOMPARE(info.exit_code, 0);
        const QString value = QString::fromUtf8(info.out).trimmed();
        QVERIFY2(QRegularExpression(expected).match(value).hasMatch(),
                 qPrintable(field + QStringLiteral(": ") + value));
    }

    // The program's folder holds the program, its assets exactly as in the source
    // tree, and the engine: nothing of the tests or the development service.
    void program_folder()
    {
        const QString folder = installed(QStringLiteral("usr/lib/corvane"));
        // Starts with the two programs; the loop adds every asset file of the source tree. A new
        // asset is therefore expected without a change here, but a new file of another kind has to
        // be added to this list.
        QStringList expected {QStringLiteral("corvane"), QStringLiteral("bin/corvane.exe")};
        for (const QString &asset_folder :
             {QStringLiteral("img"), QStringLiteral("translations")}) {
            const QString source = SOURCE_DIR + QStringLiteral("/assets/") + asset_folder;
            for (const QString &file : files_below(source)) {
                expected << asset_folder + QLatin1Char('/') + file;
                QVERIFY2(read_all(source + QLatin1Char('/') + file)
                             == read_all(folder + QLatin1Char('/') + asset_folder + QLatin1Char('/')
                                         + file),
                         qPrintable(asset_folder + QLatin1Char('/') + file));
            }
        }
        expected.sort();
        // An exact match in both directions: a file that was not installed fails, and so does one
        // that should not be there. Both lists need the same sorting for that.
        QCOMPARE(files_below(folder), expected);
        for (const QString &executable :
             {QStringLiteral("corvane"), QStringLiteral("bin/corvane.exe")})
            QVERIFY2(QFileInfo(folder + QLatin1Char('/') + executable).isExecutable(),
                     qPrintable(executable));
    }

    void engine_is_the_fetched_one()
    {
        const Run shipped = run(installed(QStringLiteral("usr/lib/corvane/bin/corvane.exe")),
                                {QStringLiteral("version")});
        // Running the shipped engine shows that it starts from its installed place. The "restic
        // 0." prefix rules out two outputs that are equal only because both are empty, and the
        // comparison then ties it to the version this build uses.
        const Run fetched = run(QStringLiteral(CORVANE_ENGINE_PATH), {QStringLiteral("version")});
        QCOMPARE(shipped.exit_code, 0);
        QVERIFY2(shipped.out.startsWith("restic 0."), shipped.out.constData());
        QCOMPARE(shipped.out, fetched.out);
    }

    void launcher()
    {
        const QFileInfo link(installed(QStringLiteral("usr/bin/corvane")));
        // symLinkTarget() gives the absolute path the link leads to, which shows that it ends at
        // the installed program but not how the link is written. For that, readlink below prints
        // the stored text.
        QVERIFY(link.isSymLink());
        // Relative, so it also holds in a root that is not "/".
        QCOMPARE(link.symLinkTarget(), installed(QStringLiteral("usr/lib/corvane/corvane")));
        // From usr/bin, "../lib/corvane/corvane" goes up to usr and down to the program. A link
        // stored as "/usr/lib/corvane/corvane" would leave the unpacked root and start whatever is
        // installed on this computer.
        const Run target = run(QStringLiteral("readlink"), {link.filePath()});
        QCOMPARE(QString::fromUtf8(target.out).trimmed(), QStringLiteral("../lib/corvane/corvane"));
    }

    void launcher_refuses_a_bad_option()
    {
        QTemporaryDir home;
        const Run refused = run_with_home(installed(QStringLiteral("usr/bin/corvane")),
                                          {QStringLiteral("--bad-option")}, home.path());
        // Checked first, so that a program that ignores the bad option and keeps running is
        // reported as such and not as a wrong exit code.
        QVERIFY(refused.finished);
        QCOMPARE(refused.exit_code, USAGE_EXIT_CODE);
        // The exit code and usage text come from the core code linked into this test, so the
        // installed program is held to the same source. The usage text must come first; the
        // message naming the option may follow it.
        QVERIFY2(refused.err.startsWith(QByteArray(usage_text().toUtf8() + '\n')),
                 refused.err.constData());
        QVERIFY2(refused.err.contains("--bad-option"), refused.err.constData());
    }

    // The asset root is the folder that holds the program, however it is
    // started; a copy somewhere else (the control) misses its translations and
    // says so in its log.
    void program_finds_its_assets_data()
    {
        QTest::addColumn<QString>("program"); // below the root, or "copy" for the control
        QTest::addColumn<bool>("finds_assets");
        // This row goes through the symbolic link. A program that took the folder of the path it
        // was started by would look in usr/bin and miss its translations.
        QTest::newRow("launcher in /usr/bin") << "usr/bin/corvane" << true;
        QTest::newRow("program in /usr/lib/corvane") << "usr/lib/corvane/corvane" << true;
        QTest::newRow("a copy outside its folder") << "copy" << false;
    }

    void program_finds_its_assets()
    {
        QFETCH(QString, program);
        QFETCH(bool, finds_assets);
        QTemporaryDir home;
        QString path = installed(program);
        if (program == QLatin1String("copy")) {
            // Only the program is copied, into a folder with nothing beside it, so the
            // translations are looked for in "<home>/elsewhere/translations", a path the log must
            // name.
            path = home.filePath(QStringLiteral("elsewhere/corvane"));
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(QFile::copy(installed(QStringLiteral("usr/lib/corvane/corvane")), path));
        }
        // The bad option makes the program end by itself, without a window to close. The control
        // row shows that the log line about the folder is written even on this short path, which
        // gives its absence in the other rows a meaning.
        const Run refused = run_with_home(path, {QStringLiteral("--bad-option")}, home.path());
        QCOMPARE(refused.exit_code, USAGE_EXIT_CODE);
        const QString log = logged(home.path());
        const QString missing = QStringLiteral("Translations folder not found: ");
        if (finds_assets)
            QVERIFY2(!log.contains(missing), qPrintable(log));
        else
            QVERIFY2(
                log.contains(missing + QFileInfo(path).path() + QStringLiteral("/translations")),
                qPrintable(log));
    }

    void desktop_entry()
    {
        const QString entry = installed(QStringLiteral("usr/share/applications/corvane.desktop"));
        const Run validate = run(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY2(validate.exit_code == 0, qPrintable(validate.text()));
        const QString text = QString::fromUtf8(read_all(entry));
        // The newlines on both sides demand the whole line, so neither "TryExec=corvane" nor
        // "Exec=corvane --some-option" would pass. The bare name is looked up in PATH, hence the
        // check for usr/bin/corvane at the end.
        QVERIFY2(text.contains(QStringLiteral("\nExec=corvane\n")), qPrintable(text));
        // A name in the icon theme and not a path: it resolves to the files named corvane.png that
        // icons() checks for each size.
        QVERIFY2(text.contains(QStringLiteral("\nIcon=corvane\n")), qPrintable(text));
        QVERIFY(QFileInfo::exists(installed(QStringLiteral("usr/bin/corvane"))));
    }

    void icons_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            QTest::addRow("%dx%d", size, size) << size;
    }

    void icons()
    {
        QFETCH(int, size);
        const QString icon
            = installed(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/corvane.png").arg(size));
        // A missing or unreadable file has an empty format and fails the first comparison. The
        // size must be that of the folder the icon lies in, so 48x48 has to hold an image of 48 by
        // 48 pixels.
        QImageReader reader(icon);
        QCOMPARE(reader.format(), QByteArray("png"));
        QCOMPARE(reader.size(), QSize(size, size));
    }

    void documentation_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("command"); // reads the file, zcat for compressed ones
        QTest::addColumn<QString>("expected");
        QTest::newRow("copyright") << "usr/share/doc/corvane/copyright"
                                   << "cat"
                                   << "Files: usr/lib/corvane/bin/corvane.exe";
        // The changelog has to name the version being built, so raising VERSION without a new
        // changelog entry fails here.
        QTest::newRow("changelog")
            << "usr/share/doc/corvane/changelog.gz"
            << "zcat" << QStringLiteral("corvane (%1)").arg(QLatin1String(VERSION));
        // The page is searched as its roff source and not as rendered text, so the hyphens appear
        // as "\-". The raw string keeps those backslashes as they are.
        QTest::newRow("manual page") << "usr/share/man/man1/corvane.1.gz"
                                     << "zcat"
                                     << R"(.B \-\-open\-minimized)";
    }

    void documentation()
    {
        QFETCH(QString, path);
        QFETCH(QString, command);
        QFETCH(QString, expected);
        const Run read = run(command, {installed(path)});
        // zcat also ends with an error on a damaged archive, so this covers more than a missing
        // file.
        QCOMPARE(read.exit_code, 0);
        QVERIFY2(read.text().contains(expected), qPrintable(read.text()));
    }

    // No error may stay; every warning that stays is named in the README.
    void lintian()
    {
        // A limit of 0 means no limit: lintian prints every occurrence of a tag instead of cutting
        // off repeated ones.
        const Run check = run(QStringLiteral("lintian"),
                              {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), m_deb});
        QVERIFY2(check.finished, "lintian did not finish");
        qInfo().noquote() << "lintian:\n" << QString::fromUtf8(check.out);
        const QStringList lines = QString::fromUtf8(check.out).split(QLatin1Char('\n'));
        const QStringList errors = lines.filter(QRegularExpression(QStringLiteral("^E: ")));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        const QSet<QString> documented = documented_lintian_warnings();
        // From "W: corvane: some-tag details" it captures "some-tag", the same form of name that
        // documented_lintian_warnings() collects.
        static const QRegularExpression warning(QStringLiteral(R"(^W: corvane: ([a-z0-9-]+))"));
        for (const QString &line : lines) {
            const QRegularExpressionMatch match = warning.match(line);
            if (match.hasMatch())
                QVERIFY2(documented.contains(match.captured(1)),
                         qPrintable(QStringLiteral("not listed in the README: ") + line));
        }
        // Checked last, so that an error or an unlisted warning is first reported by its own line,
        // which says more than an exit code.
        QCOMPARE(check.exit_code, 0);
    }

    // cpack refuses settings that would make a package nobody can use; the
    // check runs on its own here with each value in turn.
    void refused_settings_data()
    {
        QTest::addColumn<QString>("variable"); // overrides one of the good settings
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason"); // empty: accepted
        // An empty variable overrides nothing, so this row shows that the base settings pass.
        // Without it, the refusals below could come from a fault common to all rows.
        QTest::newRow("good settings") << ""
                                       << ""
                                       << "";
        QTest::newRow("development build") << "CPACK_CORVANE_DEV"
                                           << "ON"
                                           << "development build";
        QTest::newRow("empty service address") << "CPACK_CORVANE_BASE_AUTH_URL"
                                               << ""
                                               << "CORVANE_BASE_AUTH_URL is empty";
        QTest::newRow("empty site address") << "CPACK_CORVANE_BASE_URL"
                                            << ""
                                            << "CORVANE_BASE_URL is empty";
        QTest::newRow("empty token") << "CPACK_CORVANE_BASE_AUTH_TOKEN"
                                     << ""
                                     << "CORVANE_BASE_AUTH_TOKEN is empty";
        QTest::newRow("token without number") << "CPACK_CORVANE_BASE_AUTH_TOKEN"
                                              << "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL"
                                              << "not of the form";
        // Number and bar are in place here, so that only the length of the key can be the reason.
        QTest::newRow("token key too short") << "CPACK_CORVANE_BASE_AUTH_TOKEN"
                                             << "7|abc123"
                                             << "not of the form";
        QTest::newRow("address without scheme") << "CPACK_CORVANE_BASE_AUTH_URL"
                                                << "storage.example.com"
                                                << "not an http(s) address";
        QTest::newRow("address with a trailing slash") << "CPACK_CORVANE_BASE_AUTH_URL"
                                                       << "https://storage.example.com/"
                                                       << "ends with a slash";
        QTest::newRow("plain http to another machine") << "CPACK_CORVANE_BASE_AUTH_URL"
                                                       << "http://storage.example.com"
                                                       << "use https";
        // The counterpart of the row above: plain http is refused for another machine but accepted
        // for the loopback address.
        QTest::newRow("plain http to this machine") << "CPACK_CORVANE_BASE_AUTH_URL"
                                                    << "http://127.0.0.1:8700"
                                                    << "";
        QTest::newRow("https with a port and a path") << "CPACK_CORVANE_BASE_AUTH_URL"
                                                      << "https://storage.example.com:8443/corvane"
                                                      << "";
    }

    void refused_settings()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, reason);
        QMap<QString, QString> settings {
            {QStringLiteral("CPACK_CORVANE_DEV"), QStringLiteral("OFF")},
            {QStringLiteral("CPACK_CORVANE_BASE_URL"), SITE_URL},
            {QStringLiteral("CPACK_CORVANE_BASE_AUTH_URL"), SERVICE_URL},
            {QStringLiteral("CPACK_CORVANE_BASE_AUTH_TOKEN"), APP_TOKEN}};
        // The names used in the rows are all keys of the map, so this replaces a good value and
        // leaves the other three alone. Each refusal then has a single cause.
        if (!variable.isEmpty())
            settings[variable] = value;
        QStringList arguments;
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            arguments << QStringLiteral("-D%1=%2").arg(it.key(), it.value());
        // cmake requires the -D definitions before -P, otherwise the script doesn't see them.
        arguments << QStringLiteral("-P")
                  << SOURCE_DIR + QStringLiteral("/cmake/package_check.cmake");
        const Run check = run(CMAKE, arguments);
        if (reason.isEmpty()) {
            QVERIFY2(check.exit_code == 0, qPrintable(check.text()));
            return;
        }
        // A cmake that could not be run at all gives -1 and passes this line too. The two text
        // checks below prove that the script itself refused, and for the expected reason.
        QVERIFY(check.exit_code != 0);
        QVERIFY2(check.text().contains(QStringLiteral("Refusing to build the Corvane package")),
                 qPrintable(check.text()));
        QVERIFY2(check.text().contains(reason), qPrintable(check.text()));
        // A token never reaches a build log, not even a wrong one.
        if (variable.endsWith(QLatin1String("TOKEN")) && !value.isEmpty())
            QVERIFY2(!check.text().contains(value), qPrintable(check.text()));
    }

    // The real thing: cpack itself refuses a release build configured without a
    // token, before it installs or packs anything.
    void cpack_refuses_a_build_without_token()
    {
        // A folder of its own, so that the empty token doesn't get into the cache of the package
        // build the other tests use.
        const QString folder = m_scratch.filePath(QStringLiteral("no-token"));
        const Run configure
            = run(CMAKE,
                  QStringList {QStringLiteral("-S"), SOURCE_DIR, QStringLiteral("-B"), folder,
                               QStringLiteral("-G"), QStringLiteral(CORVANE_CMAKE_GENERATOR)}
                      + release_settings(QString()));
        // Configuring without a token is allowed and only reported; the refusal is left to cpack.
        QVERIFY2(configure.exit_code == 0, qPrintable(configure.text()));
        QVERIFY2(configure.text().contains(QStringLiteral("CORVANE_BASE_AUTH_TOKEN is empty")),
                 qPrintable(configure.text()));
        const QString out = m_scratch.filePath(QStringLiteral("no-token-out"));
        const Run pack
            = run(CPACK, {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out},
                  folder);
        QVERIFY(pack.exit_code != 0);
        // Nothing was built in this folder, so packing could fail for that reason as well. Only
        // the message shows that the token was what stopped it.
        QVERIFY2(pack.text().contains(QStringLiteral("CORVANE_BASE_AUTH_TOKEN is empty")),
                 qPrintable(pack.text()));
        // The list is also empty when cpack stopped before making the folder, which is just as
        // good a result.
        QVERIFY2(QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files).isEmpty(),
                 qPrintable(pack.text()));
    }
};

// Creates no GUI application, so the test itself needs no display; the programs it starts through
// run_with_home() are given the offscreen platform.
QTEST_GUILESS_MAIN(TestPackage)
#include "test_package.moc"
