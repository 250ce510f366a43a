/*
 * Tests how the agents that start and update the program are installed and removed on Windows,
 * macOS and Linux, without changing the real system. The setup and logout tests build a Fixture,
 * which moves HOME to a temporary folder, points the asset root at copied files and puts a
 * RecordingRunner in place of the system. load_scripts() and unload_scripts() then act on that
 * world, and the tests compare the recorded calls and the files left behind. Other tests leave the
 * fake aside: they start real programs or read the shipped definitions.
 */
#include "core/agents.h"
#include "core/paths.h"
#include "core/util.h"
#include "tests/support/argrecorder.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <functional>
#include <optional>

#ifdef Q_OS_LINUX
#include <sys/fsuid.h>
#include <unistd.h>
#endif

using namespace corvane;

namespace {

// Encodes as little-endian UTF-16, with the bytes FF FE in front unless bom is false. Both forms
// are needed, because the rewriting of definitions is tested with and without the mark.
QByteArray utf16(const QString &text, bool bom = true)
{
    QStringEncoder encoder(QStringConverter::Utf16LE,
                           bom ? QStringEncoder::Flag::WriteBom : QStringEncoder::Flag::Default);
    return encoder.encode(text);
}

// A task definition in the form schtasks prints it.
QString task_xml(const QString &declared_encoding, const QString &settings,
                 const QString &trigger_extra = QString())
{
    // Marker %2 lies in Settings and %3 in the trigger, so a test can put the same element at
    // either level and see which one is changed. One arg() call fills all three, and it does not
    // search the inserted texts for further markers.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\r\n"
                          "<Task version=\"1.2\" "
                          "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
                          "  <Triggers>\r\n"
                          "    <TimeTrigger>\r\n"
                          "      <Repetition><Interval>PT1H</Interval></Repetition>\r\n"
                          "      <StartBoundary>2024-05-01T10:00:00</StartBoundary>\r\n"
                          "      <Enabled>true</Enabled>%3\r\n"
                          "    </TimeTrigger>\r\n"
                          "  </Triggers>\r\n"
                          "  <Settings>\r\n"
                          "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
                          "%2"
                          "    <Priority>7</Priority>\r\n"
                          "  </Settings>\r\n"
                          "  <Actions Context=\"Author\"><Exec><Command>x.exe</Command></Exec>"
                          "</Actions>\r\n"
                          "</Task>\r\n")
        .arg(declared_encoding, settings, trigger_extra);
}

// An empty limit leaves ExecutionTimeLimit out altogether, which is the case where the rewrite has
// to insert one. Indentation and line ends count, since rewritten definitions are compared byte
// for byte.
QString settings(bool disallow_on_batteries, const QString &limit)
{
    QString text
        = QStringLiteral("    <DisallowStartIfOnBatteries>%1</DisallowStartIfOnBatteries>\r\n"
                         "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\r\n")
              .arg(disallow_on_batteries ? QStringLiteral("true") : QStringLiteral("false"));
    if (!limit.isEmpty())
        text += QStringLiteral("    <ExecutionTimeLimit>%1</ExecutionTimeLimit>\r\n").arg(limit);
    return text;
}

// What a fresh task made by "schtasks /create /tr ... /sc HOURLY" looks like.
QByteArray default_task_definition()
{
    return utf16(task_xml(QStringLiteral("UTF-16"), settings(true, QStringLiteral("PT72H"))));
}

// The operating system as far as the agents see it: a registry, a task store
// that behaves like schtasks, and launchctl. Every call is recorded in order.
class RecordingRunner : public SystemRunner
{
public:
    // One list for each run() call, the program first and its arguments after it. Tests clear it
    // between steps to look at the later step alone.
    QList<QStringList> commands;
    // Runs, registry writes and printed lines in one sequence, so their order relative to each
    // other can be checked. Registry reads leave no entry.
    QStringList events;
    QStringList printed;
    // Keyed by the registry key, a backslash and the value's name.
    QMap<QString, QString> registry;
    // Keyed by the name behind /tn; holds the raw bytes that a later /query returns.
    QMap<QString, QByteArray> tasks;
    // The bytes of every definition file handed to "/create /xml", and where it lay.
    QMap<QString, QByteArray> imported;
    QStringList imported_paths;
    // The definition a task made from a command line gets; nullopt refuses it.
    std::function<std::optional<QByteArray>()> new_task_definition
        = [] { return std::optional<QByteArray>(default_task_definition()); };

    CommandResult run(const QString &program, const QStringList &arguments) override
    {
        commands << (QStringList {program} + arguments);
        events << QStringLiteral("run: ")
                + (QStringList {program} + arguments).join(QLatin1Char(' '));
        // Success is the default, and just the schtasks branch can change it. launchctl therefore
        // seems to succeed even for a definition file that does not exist.
        CommandResult result;
        result.started = true;
        result.exit_code = 0;
        if (program == QLatin1String("schtasks"))
            schtasks(arguments, result);
        return result;
    }

    bool set_registry_value(const QString &key, const QString &name, const QString &value) override
    {
        events << QStringLiteral("registry: ") + name;
        registry[key + QLatin1Char('\\') + name] = value;
        return true;
    }

    // Tells a missing value (nullopt) from one that is present but empty.
    std::optional<QString> registry_value(const QString &key, const QString &name) override
    {
        const QString path = key + QLatin1Char('\\') + name;
        if (!registry.contains(path))
            return std::nullopt;
        return registry.value(path);
    }

    void print(const QString &line) override
    {
        events << QStringLiteral("print: ") + line;
        printed << line;
    }

private:
    // The argument behind an option, or an empty string when the option is absent or comes last.
    // In "/query /xml /tn com.test", asking for "/tn" gives "com.test".
    static QString after(const QStringList &arguments, const char *option)
    {
        const qsizetype at = arguments.indexOf(QLatin1String(option));
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
    }

    void schtasks(const QStringList &arguments, CommandResult &result)
    {
        const QString name = after(arguments, "/tn");
        const auto fail = [&result] {
            result.exit_code = 1;
            result.standard_error = "ERROR: The system cannot find the file specified.\r\n";
        };
        // The order of these branches matters: a query carries /xml too, as a bare flag without a
        // path, so /query has to be recognised before the branch that opens a file. A command that
        // fits no branch succeeds without any effect.
        if (arguments.contains(QLatin1String("/delete"))) {
            if (!tasks.remove(name))
                fail();
        } else if (arguments.contains(QLatin1String("/query"))) {
            if (tasks.contains(name))
                result.standard_output = tasks.value(name);
            else
                fail();
        } else if (arguments.contains(QLatin1String("/xml"))) {
            // The file is read during the call, because the caller's temporary folder is expected
            // to be gone once the task has been set up.
            const QString path = after(arguments, "/xml");
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return fail();
            imported_paths << path;
            // tasks is what the next query sees, whichever way the task was made; imported holds
            // just what came in through a file.
            imported[name] = tasks[name] = file.readAll();
        } else if (arguments.contains(QLatin1String("/tr"))) {
            // A refused creation leaves the store as it was, so the query that follows fails as
            // well unless an earlier task has the same name.
            const std::optional<QByteArray> definition = new_task_definition();
            if (!definition)
                return fail();
            tasks[name] = *definition;
        }
    }
};

// A temporary user home, a temporary asset root holding the shipped agent
// files (and a stand-in for the Windows updater, which is built on Windows
// only) and the recording runner in place of the system.
class Fixture
{
public:
    Fixture()
    {
        QDir().mkpath(m_assets.filePath(QStringLiteral("misc")));
        for (const char *name :
             {"com.corvane.plist", "com.corvane.updater.plist", "corvane-updater.sh"})
            QFile::copy(QStringLiteral(CORVANE_ASSET_DIR "/misc/") + QLatin1String(name),
                        m_assets.filePath(QStringLiteral("misc/")) + QLatin1String(name));
        // The content is arbitrary but fixed: the Windows setup test looks for these same bytes in
        // the installed copy.
        test::write_text(m_assets.filePath(QStringLiteral("misc/corvane-updater.exe")),
                         QStringLiteral("MZ stand-in updater"));
        set_asset_root(m_assets.path());
        set_system_runner(&runner);
    }
    // This body runs before the members are destroyed, so the global pointer is reset while the
    // runner still exists. home is declared first and so goes last, which keeps HOME on the
    // temporary folder until the rest is gone.
    ~Fixture()
    {
        set_system_runner(nullptr);
        set_asset_root(QString());
    }

    QString agents_folder() const
    {
        return home.user_home() + QStringLiteral("/Library/LaunchAgents");
    }

    test::TempHome home;
    RecordingRunner runner;

private:
    QTemporaryDir m_assets;
};

// Picks the decoder by the byte-order mark; bytes without one are read as UTF-8. The decoder drops
// the mark, so it does not appear in the returned text.
QString decoded(const QByteArray &definition)
{
    QStringDecoder decoder(definition.startsWith("\xff\xfe") ? QStringConverter::Utf16LE
                                                             : QStringConverter::Utf8);
    return decoder.decode(definition);
}

// The commands with every definition file's path replaced by a mark, after
// checking that each lay alone in a temporary folder that is gone now.
QList<QStringList> normalised(const RecordingRunner &runner)
{
    // Works on a copy, so the runner keeps the real paths.
    QList<QStringList> commands = runner.commands;
    for (QStringList &command : commands) {
        // In a query /xml is a flag and the argument behind it is no path, so such commands stay
        // as they are.
        const qsizetype at = command.indexOf(QLatin1String("/xml"));
        if (at < 0 || at + 1 >= command.size() || command.contains(QLatin1String("/query")))
            continue;
        const QFileInfo file(command.at(at + 1));
        // A path that fails either check is left in place. The comparison with "<task.xml>" then
        // fails and shows the offending path.
        if (file.fileName() == QLatin1String("task.xml") && !file.dir().exists())
            command[at + 1] = QStringLiteral("<task.xml>");
    }
    return commands;
}

// The six commands of a Windows setup in their order: for each task a creation from a command
// line, a query for the definition that resulted, and an import of the edited definition under the
// same name.
QList<QStringList> windows_setup_commands(const QString &updater_copy)
{
    const QString keep_alive
        = QStringLiteral("\"C:/Program Files (x86)/corvane/corvane-win32.exe\" --open-minimized "
                         "--no-reload-scripts");
    return {
        {"schtasks", "/create", "/tr", keep_alive, "/sc", "HOURLY", "/f", "/tn", "com.corvane"},
        {"schtasks", "/query", "/xml", "/tn", "com.corvane"},
        {"schtasks", "/create", "/xml", "<task.xml>", "/f", "/tn", "com.corvane"},
        {"schtasks", "/create", "/tr", QLatin1Char('"') + updater_copy + QLatin1Char('"'), "/sc",
         "HOURLY", "/rl", "LIMITED", "/f", "/tn", "com.corvane.updater"},
        {"schtasks", "/query", "/xml", "/tn", "com.corvane.updater"},
        {"schtasks", "/create", "/xml", "<task.xml>", "/f", "/tn", "com.corvane.updater"},
    };
}

// Makes deletions in one folder fail for lack of rights, also for root (whose
// file-system identity becomes nobody's for as long as the object lives).
class DeletionsRefused
{
public:
    explicit DeletionsRefused(const QString &folder)
        : m_folder(folder)
    {
        // Deleting a file takes write permission on the folder that holds it, not on the file, so
        // the folder keeps just read and search. This has to precede the change of identity below,
        // after which the folder would no longer be ours to change.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
#ifdef Q_OS_LINUX
        // Permission bits do not stop root. Changing the file-system user also drops root's right
        // to override them, while the real and effective user stay root, which is what makes the
        // way back possible.
        if (geteuid() == 0) {
            setfsuid(65534);
            m_switched = true;
        }
#endif
    }
    ~DeletionsRefused()
    {
        restore();
    }
    // Runs twice when a test calls it early, once there and once from the destructor. The second
    // run finds m_switched cleared and merely sets the same permissions again.
    void restore()
    {
#ifdef Q_OS_LINUX
        // The identity goes back first, because only the folder's owner or root may change its
        // permissions.
        if (m_switched)
            setfsuid(0);
        m_switched = false;
#endif
        QFile::setPermissions(
            m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // Whether this machine lets us refuse at all.
    bool effective() const
    {
        // Creating a file needs the same right on the folder as deleting one, so a probe that
        // cannot be opened shows that deletions will be refused. A probe that does get created is
        // removed again.
        QFile probe(m_folder + QStringLiteral("/probe"));
        if (!probe.open(QIODevice::WriteOnly))
            return true;
        probe.close();
        probe.remove();
        return false;
    }

private:
    QString m_folder;
    bool m_switched = false;
};

// Label and ProgramArguments of a launch agent definition.
struct LaunchAgent
{
    QString label;
    // The strings of the ProgramArguments array, in file order.
    QStringList arguments;
    // The keys of the outermost dictionary; keys of nested dictionaries are not collected.
    QStringList keys;
};

// Walks the property list as a stream and remembers the last outer key, since a value belongs to
// the key in front of it. A file that cannot be opened gives an empty agent, which then fails the
// caller's comparison of the label.
LaunchAgent read_launch_agent(const QString &path)
{
    QFile file(path);
    LaunchAgent agent;
    if (!file.open(QIODevice::ReadOnly))
        return agent;
    QXmlStreamReader xml(&file);
    QString key;
    // Number of open elements: plist is 1, its dict 2, and the keys and values in that dict 3. A
    // key inside a nested dictionary is at 4 or deeper and so does not replace the current key.
    int depth = 0;
    bool in_arguments = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            ++depth;
            const QStringView name = xml.name();
            if (name == QLatin1String("key") && depth == 3) {
                key = xml.readElementText();
                agent.keys << key;
                // readElementText() has already consumed the end tag, so the end branch below will
                // not see it and the count is taken back here. The same holds for the two string
                // branches.
                --depth;
            } else if (name == QLatin1String("string") && depth == 3
                       && key == QLatin1String("Label")) {
                agent.label = xml.readElementText();
                --depth;
            } else if (name == QLatin1String("array") && key == QLatin1String("ProgramArguments")) {
                // The array's own end tag does arrive as a separate event, so the depth is left
                // alone here and the end branch clears the flag.
                in_arguments = true;
            } else if (name == QLatin1String("string") && in_arguments) {
                agent.arguments << xml.readElementText();
                --depth;
            }
        } else if (xml.isEndElement()) {
            if (xml.name() == QLatin1String("array"))
                in_arguments = false;
            --depth;
        }
    }
    // Puts the parser's message in the label, so that a comparison with the expected label fails
    // and shows why.
    if (xml.hasError())
        agent.label = QStringLiteral("<malformed: %1>").arg(xml.errorString());
    return agent;
}

// Runs a program to its end; its exit code, or -1 when it could not run.
int run_to_end(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Covers a program that cannot be started and one still running when the time is up. In both
    // cases output keeps what the caller had in it.
    if (!process.waitForStarted(30000) || !process.waitForFinished(60000))
        return -1;
    // Filled before the exit status is looked at, so a failing check can show what the program
    // printed, errors included.
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Qt Test calls the private slots as test functions. A slot ending in _data supplies the rows for
// the slot of the same name without that ending, which then runs once per row; a Fixture made
// inside the body keeps the rows apart.
class TestAgents : public QObject
{
    Q_OBJECT
private slots:
    void windows_setup_registers_run_value_and_tasks();
    void windows_logout_removes_tasks_and_copy();
    void mac_setup_installs_and_reloads_agents();
    void setup_twice_leaves_one_of_each_data();
    void setup_twice_leaves_one_of_each();
    void logout_without_agents_data();
    void logout_without_agents();
    void mac_updater_removal_data();
    void mac_updater_removal();
    void task_definition_rewrite_data();
    void task_definition_rewrite();
    void other_platforms_do_nothing();
    void linux_setup_and_logout_data();
    void linux_setup_and_logout();
    void autostart_entry_starts_the_program_data();
    void autostart_entry_starts_the_program();
    void autostart_entry_refuses_paths_data();
    void autostart_entry_refuses_paths();
    void native_runner_runs_programs();
    void shipped_launch_agents();
};

void TestAgents::windows_setup_registers_run_value_and_tasks()
{
    Fixture f;
    load_scripts(Platform::Windows);

    // The Run value is expected with backslashes, whereas the scheduled task's command line is
    // expected with forward slashes. Both are compared as exact text, quotes included.
    QCOMPARE(f.runner.registry_value(QLatin1String(WINDOWS_RUN_KEY), QStringLiteral("Corvane")),
             std::optional<QString>(QStringLiteral(
                 "\"C:\\Program Files (x86)\\corvane\\corvane-win32.exe\" --open-minimized "
                 "--no-reload-scripts")));
    // Nothing may be run or printed before the Run value is written.
    QCOMPARE(f.runner.events.first(), QStringLiteral("registry: Corvane"));
    QCOMPARE(normalised(f.runner), windows_setup_commands(WIN_UPDATER_DEST_PATH()));
    QCOMPARE(f.runner.tasks.keys(), QStringList({"com.corvane", "com.corvane.updater"}));
    for (const QByteArray &definition : f.runner.tasks) {
        const QString text = decoded(definition);
        QVERIFY(text.contains(
            QLatin1String("<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>")));
        // The emulated definition starts out with a limit of PT72H. A count of 1 shows that this
        // element was changed in place and no second one was added beside it.
        QCOMPARE(text.count(QLatin1String("<ExecutionTimeLimit>")), 1);
        QVERIFY(text.contains(QLatin1String("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>")));
    }
    QCOMPARE(test::read_bytes(WIN_UPDATER_DEST_PATH()), QByteArray("MZ stand-in updater"));
    QCOMPARE(f.runner.printed, QStringList());
}

void TestAgents::windows_logout_removes_tasks_and_copy()
{
    Fixture f;
    load_scripts(Platform::Windows);
    // Drops what setup ran and leaves the task store filled, so the commands below are those of
    // the logout and its deletions find their tasks.
    f.runner.commands.clear();

    unload_scripts(Platform::Windows);

    QCOMPARE(f.runner.commands,
             QList<QStringList>({{"schtasks", "/delete", "/tn", "com.corvane.updater", "/f"},
                                 {"schtasks", "/delete", "/tn", "com.corvane", "/f"}}));
    QVERIFY(f.runner.tasks.isEmpty());
    QVERIFY(!QFileInfo::exists(WIN_UPDATER_DEST_PATH()));
    // The Run value stays: it only ever starts the installed program.
    QVERIFY(f.runner.registry_value(QLatin1String(WINDOWS_RUN_KEY), QStringLiteral("Corvane")));
    QCOMPARE(f.runner.printed, QStringList());
}

void TestAgents::mac_setup_installs_and_reloads_agents()
{
    Fixture f;
    load_scripts(Platform::Mac);

    const QString keep_alive = f.agents_folder() + QStringLiteral("/com.corvane.plist");
    const QString updater = f.agents_folder() + QStringLiteral("/com.corvane.updater.plist");
    QCOMPARE(KEEP_ALIVE_PLIST_DEST_PATH(), keep_alive);
    QCOMPARE(UPDATER_PLIST_DEST_PATH(), updater);
    // Each definition is unloaded before it is loaded, also on a first setup where nothing is
    // loaded yet. The full path is the last argument in every call.
    QCOMPARE(f.runner.commands,
             QList<QStringList>({{"launchctl", "unload", keep_alive},
                                 {"launchctl", "load", keep_alive},
                                 {"launchctl", "unload", updater},
                                 {"launchctl", "load", updater}}));
    QCOMPARE(test::read_bytes(keep_alive), test::read_bytes(KEEP_ALIVE_PLIST_PATH()));
    QCOMPARE(test::read_bytes(updater), test::read_bytes(UPDATER_PLIST_PATH()));
    QCOMPARE(test::read_bytes(MAC_UPDATER_DEST_PATH()), test::read_bytes(MAC_UPDATER_PATH()));
    // read_bytes() gives an empty array for a file it cannot open, so the comparison above would
    // also hold if both files were missing.
    QVERIFY(!test::read_bytes(MAC_UPDATER_DEST_PATH()).isEmpty());
    QVERIFY(QFileInfo(MAC_UPDATER_DEST_PATH()).permissions() & QFileDevice::ExeOwner);
    QCOMPARE(f.runner.printed, QStringList());
}

void TestAgents::setup_twice_leaves_one_of_each_data()
{
    QTest::addColumn<Platform>("platform");
    QTest::newRow("windows") << Platform::Windows;
    QTest::newRow("mac") << Platform::Mac;
}

void TestAgents::setup_twice_leaves_one_of_each()
{
    QFETCH(Platform, platform);
    Fixture f;
    load_scripts(platform);
    // Normalised, because the definition files may lie in a different temporary folder each time
    // and the raw commands would then differ.
    const QList<QStringList> first = normalised(f.runner);
    // A copy of the first result; the second setup writes into the runner's own map.
    const QMap<QString, QByteArray> tasks = f.runner.tasks;
    f.runner.commands.clear();

    load_scripts(platform);

    QCOMPARE(normalised(f.runner), first);
    QCOMPARE(f.runner.tasks, tasks);
    QCOMPARE(f.runner.registry.size(), platform == Platform::Windows ? 1 : 0);
    const QDir::Filters files = QDir::Files | QDir::Hidden;
    // The listing is sorted by name and includes hidden files, so a leftover temporary file or a
    // second copy of the updater would fail the comparison.
    QCOMPARE(
        QDir(f.home.program_home()).entryList(files),
        QStringList({platform == Platform::Windows ? "corvane-updater.exe" : "corvane-updater.sh",
                     "version.txt"}));
    // A folder that does not exist lists as empty, which is the result expected on Windows.
    QCOMPARE(QDir(f.agents_folder()).entryList(files),
             platform == Platform::Mac
                 ? QStringList({"com.corvane.plist", "com.corvane.updater.plist"})
                 : QStringList());
}

void TestAgents::logout_without_agents_data()
{
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<QStringList>("events"); // %H the home folder, %A the LaunchAgents folder

    // The task store is empty, so both deletions answer exit code 1. No message is expected for
    // that; just the missing updater copy is reported.
    QTest::newRow("windows") << Platform::Windows
                             << QStringList {
                                    "run: schtasks /delete /tn com.corvane.updater /f",
                                    "print: File '%H/corvane-updater.exe' not found.",
                                    "run: schtasks /delete /tn com.corvane /f",
                                };
    // The missing definition ends the updater's step: the script is not tried.
    QTest::newRow("mac") << Platform::Mac
                         << QStringList {
                                "run: launchctl unload %A/com.corvane.updater.plist",
                                "print: File '%A/com.corvane.updater.plist' not found.",
                                "run: launchctl unload %A/com.corvane.plist",
                                "print: File '%A/com.corvane.plist' not found.",
                            };
}

void TestAgents::logout_without_agents()
{
    QFETCH(Platform, platform);
    QFETCH(QStringList, events);
    Fixture f;
    // The temporary home gets its path when the Fixture is made, so the marks in the rows can be
    // filled in no earlier than here.
    for (QString &event : events)
        event.replace(QLatin1String("%H"), f.home.program_home())
            .replace(QLatin1String("%A"), f.agents_folder());

    unload_scripts(platform);

    // Comparing the joint list also checks that each message comes right after the command of its
    // own step.
    QCOMPARE(f.runner.events, events);
}

// Folder means that a folder lies where the definition file should be; Protected is an ordinary
// file whose folder refuses deletions.
enum class FileState { Present, Missing, Folder, Protected };
Q_DECLARE_METATYPE(FileState)

void TestAgents::mac_updater_removal_data()
{
    QTest::addColumn<FileState>("definition");
    QTest::addColumn<bool>("script_present");
    QTest::addColumn<QStringList>("printed"); // %D the definition, %S the script
    QTest::addColumn<bool>("definition_left");
    QTest::addColumn<bool>("script_left");

    QTest::newRow("both there") << FileState::Present << true << QStringList() << false << false;
    QTest::newRow("script missing")
        << FileState::Present << false << QStringList {"File '%S' not found."} << false << false;
    // From this row on the script is expected to stay: a definition that was not deleted, whatever
    // the reason, ends the removal before the script's turn.
    QTest::newRow("definition missing")
        << FileState::Missing << true << QStringList {"File '%D' not found."} << false << true;
    QTest::newRow("definition is a folder")
        << FileState::Folder << true
        << QStringList {"Error occurred while deleting the file: Is a directory: '%D'"} << true
        << true;
    QTest::newRow("definition protected")
        << FileState::Protected << true
        << QStringList {"Permission denied to delete the file '%D'."} << true << true;
}

void TestAgents::mac_updater_removal()
{
    QFETCH(FileState, definition);
    QFETCH(bool, script_present);
    QFETCH(QStringList, printed);
    QFETCH(bool, definition_left);
    QFETCH(bool, script_left);
    Fixture f;
    const QString plist = UPDATER_PLIST_DEST_PATH();
    const QString script = MAC_UPDATER_DEST_PATH();
    for (QString &line : printed)
        line.replace(QLatin1String("%D"), plist).replace(QLatin1String("%S"), script);
    // write_text() creates the parent folders, so writing a file below the definition's path turns
    // that path itself into a folder. The file inside also keeps it from being empty.
    if (definition == FileState::Folder)
        test::write_text(plist + QStringLiteral("/inside.txt"), QStringLiteral("x"));
    else if (definition != FileState::Missing)
        test::write_text(plist, QStringLiteral("<plist/>"));
    if (script_present)
        test::write_text(script, QStringLiteral("#!/bin/sh\n"));

    // Takes the rights away from the moment it is made, so it is filled in after the files above
    // are written, and for the protected row alone.
    std::optional<DeletionsRefused> refused;
    if (definition == FileState::Protected) {
        refused.emplace(f.agents_folder());
        // QSKIP returns from the function, and the destructor of refused then gives the rights
        // back.
        if (!refused->effective())
            QSKIP("This machine does not let a test refuse a deletion");
    }
    unload_updater_script_mac();
    // The rights have to be back before the checks below. Under root's changed identity the
    // temporary home cannot be searched, and an existing file would look missing.
    if (refused)
        refused->restore();

    // The agent is unloaded in every row, even when its definition is missing or cannot be
    // deleted.
    QCOMPARE(f.runner.commands, QList<QStringList>({{"launchctl", "unload", plist}}));
    QCOMPARE(f.runner.printed, printed);
    QCOMPARE(QFileInfo::exists(plist), definition_left);
    QCOMPARE(QFileInfo::exists(script), script_left);
}

void TestAgents::task_definition_rewrite_data()
{
    QTest::addColumn<std::optional<QByteArray>>("stored");
    QTest::addColumn<std::optional<QByteArray>>("written"); // nullopt: nothing written back

    const QString utf16_declared = QStringLiteral("UTF-16");
    const QString refused_72h = settings(true, QStringLiteral("PT72H"));
    const QString allowed_no_limit = settings(false, QStringLiteral("PT0S"));
    const QString allowed_72h = settings(false, QStringLiteral("PT72H"));
    // A missing limit is expected directly behind the battery element, on the same line and ahead
    // of its line break. The line about StopIfGoingOnBatteries stays unchanged.
    const QString inserted
        = QStringLiteral("    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
                         "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
                         "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\r\n");

    // The usual case: the default limit of three days is set to none, not doubled.
    QTest::newRow("utf-16 with limit")
        << std::optional(utf16(task_xml(utf16_declared, refused_72h)))
        << std::optional(utf16(task_xml(utf16_declared, allowed_no_limit)));
    // The encoding has to be recognised without the mark, and the definition written back carries
    // one.
    QTest::newRow("utf-16 without byte-order mark")
        << std::optional(utf16(task_xml(utf16_declared, refused_72h), false))
        << std::optional(utf16(task_xml(utf16_declared, allowed_no_limit)));
    // Redirected output in an 8-bit code page still declares UTF-16; the file
    // must then really be UTF-16.
    QTest::newRow("8-bit text declaring utf-16")
        << std::optional(task_xml(utf16_declared, refused_72h).toLatin1())
        << std::optional(utf16(task_xml(utf16_declared, allowed_no_limit)));
    // A definition that is UTF-8 and says so stays UTF-8, with no byte-order mark added.
    QTest::newRow("utf-8 without limit")
        << std::optional(task_xml(QStringLiteral("UTF-8"), settings(true, QString())).toUtf8())
        << std::optional(task_xml(QStringLiteral("UTF-8"), inserted).toUtf8());
    // The limit of PT1H belongs to the trigger. It neither changes nor counts as the task's own,
    // so Settings still gets a limit inserted.
    QTest::newRow("trigger limit left alone")
        << std::optional(
               utf16(task_xml(utf16_declared, settings(true, QString()),
                              QStringLiteral("<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>"))))
        << std::optional(
               utf16(task_xml(utf16_declared, inserted,
                              QStringLiteral("<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>"))));
    // With the battery element already false the definition is still imported again, but
    // unchanged: even its limit of PT72H stays.
    QTest::newRow("already allowed on batteries")
        << std::optional(utf16(task_xml(utf16_declared, allowed_72h)))
        << std::optional(utf16(task_xml(utf16_declared, allowed_72h)));
    // The creation is refused, so the query finds no task and no import follows.
    QTest::newRow("task not created") << std::optional<QByteArray>() << std::optional<QByteArray>();
    // Here the query succeeds but returns text that is no task definition, which must not be
    // imported.
    QTest::newRow("not a definition")
        << std::optional(QByteArray("ERROR: Access is denied.\r\n")) << std::optional<QByteArray>();
}

void TestAgents::task_definition_rewrite()
{
    QFETCH(std::optional<QByteArray>, stored);
    QFETCH(std::optional<QByteArray>, written);
    Fixture f;
    // Decides what the emulated "/create /tr" stores, and so what the following query returns;
    // nullopt makes the creation fail.
    f.runner.new_task_definition = [stored] { return stored; };

    add_windows_task(QStringLiteral("com.test"),
                     {"schtasks", "/create", "/tr", "x.exe", "/sc", "HOURLY", "/f"});

    // The given command goes out with "/tn" and the name appended, and the query follows even if
    // the creation was refused.
    QList<QStringList> expected = {
        {"schtasks", "/create", "/tr", "x.exe", "/sc", "HOURLY", "/f", "/tn", "com.test"},
        {"schtasks", "/query", "/xml", "/tn", "com.test"},
    };
    if (written)
        expected << QStringList {"schtasks", "/create", "/xml",    "<task.xml>",
                                 "/f",       "/tn",     "com.test"};
    QCOMPARE(normalised(f.runner), expected);
    // A task that was not imported gives an empty array here, and so does a missing expectation,
    // so one comparison serves both cases.
    QCOMPARE(f.runner.imported.value(QStringLiteral("com.test")), written.value_or(QByteArray()));
}

void TestAgents::other_platforms_do_nothing()
{
    Fixture f;
    load_scripts(Platform::Other);
    unload_scripts(Platform::Other);
    // An empty event list rules out commands, registry writes and messages. Copying an updater
    // would leave no event, hence the two checks on files.
    QVERIFY(f.runner.events.isEmpty());
    QVERIFY(!QFileInfo::exists(MAC_UPDATER_DEST_PATH()));
    QVERIFY(!QFileInfo::exists(WIN_UPDATER_DEST_PATH()));
}

void TestAgents::linux_setup_and_logout_data()
{
    QTest::addColumn<QString>("config_home"); // XDG_CONFIG_HOME, %U the user's home; empty: unset
    QTest::addColumn<QString>("entry"); // where the entry goes
    QTest::newRow("default") << ""
                             << "%U/.config/autostart/corvane.desktop";
    // The value ends in a slash, which must not be doubled in the entry's path.
    QTest::newRow("XDG_CONFIG_HOME") << "%U/elsewhere/"
                                     << "%U/elsewhere/autostart/corvane.desktop";
    // XDG base-directory rules: a relative value is to be ignored.
    QTest::newRow("relative XDG_CONFIG_HOME") << "elsewhere"
                                              << "%U/.config/autostart/corvane.desktop";
}

void TestAgents::linux_setup_and_logout()
{
    QFETCH(QString, config_home);
    QFETCH(QString, entry);
    Fixture f;
    config_home.replace(QLatin1String("%U"), f.home.user_home());
    entry.replace(QLatin1String("%U"), f.home.user_home());
    // An empty column leaves the variable unset, as TempHome made it.
    if (!config_home.isEmpty())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home));
    // TempHome puts back an earlier value but does not unset the variable when there was none. The
    // guard is declared after f, so it runs first and an earlier value still gets restored.
    const auto restore = qScopeGuard([] { qunsetenv("XDG_CONFIG_HOME"); });
    QCOMPARE(AUTOSTART_ENTRY_PATH(), entry);

    // The entry starts the program that is running, which here is the test's own executable.
    const QString expected = linux_autostart_entry(QCoreApplication::applicationFilePath());
    QVERIFY(expected.contains(QStringLiteral(" --open-minimized --no-reload-scripts\n")));
    // The second round shows that a repeated setup overwrites the entry and leaves no second file
    // beside it.
    for (int round = 0; round < 2; ++round) {
        load_scripts(Platform::Linux);
        QCOMPARE(test::read_text(entry), expected);
        QCOMPARE(QDir(QFileInfo(entry).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList {QStringLiteral("corvane.desktop")});
    }
    // Nothing to run, and no updater: the package manager updates.
    QCOMPARE(f.runner.events, QStringList());
    QCOMPARE(QDir(f.home.program_home()).entryList(QDir::Files | QDir::Hidden),
             QStringList {QStringLiteral("version.txt")});

    unload_scripts(Platform::Linux);
    QVERIFY(!QFileInfo::exists(entry));
    QCOMPARE(f.runner.events, QStringList());
    // The first logout removed the entry without a word; this one finds nothing to delete and
    // reports the missing file, without running a command.
    unload_scripts(Platform::Linux);
    QCOMPARE(f.runner.events,
             QStringList {QStringLiteral("print: File '%1' not found.").arg(entry)});
}

// The entry is read by the desktop's launcher: a real one (GLib's, as GNOME
// and most others use) starts a script standing in for the program, which
// records how it was called.
void TestAgents::autostart_entry_starts_the_program_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << "bin";
    QTest::newRow("spaces") << "My Programs/Corvane 1.5";
    // A raw string, so the quote and the backslash are part of the folder's name. These four
    // special characters need escaping even inside the quotes of an Exec line.
    QTest::newRow("launcher metacharacters") << R"(q"uote $HOME `id` back\slash)";
    // Inside quotes these characters need no escape in an Exec line; unquoted they are reserved
    // there or special to a shell.
    QTest::newRow("shell metacharacters") << "a;b&c|d<e>f(g)h#i~j*k?l'm=n";
    QTest::newRow("not ASCII") << "Sicherung für Jürgen";
}

void TestAgents::autostart_entry_starts_the_program()
{
    QFETCH(QString, folder);
    QTemporaryDir dir;
    const QString program = dir.filePath(folder + QStringLiteral("/corvane"));
    const QString record = dir.filePath(QStringLiteral("arguments.txt"));
    QVERIFY(test::write_argument_recorder(program));

    const QString entry = linux_autostart_entry(program);
    QVERIFY(!entry.isEmpty());
    const QString file = dir.filePath(QStringLiteral("corvane.desktop"));
    test::write_text(file, entry);
    QByteArray output;
    QVERIFY2(run_to_end(QStringLiteral("desktop-file-validate"), {file}, &output) == 0,
             output.constData());
    // The validator can print warnings and still exit with 0, so its output has to be empty as
    // well.
    QVERIFY2(output.isEmpty(), output.constData());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Tells the recorder where to write. It is set for gio, and the program gio starts inherits
    // it.
    environment.insert(QStringLiteral("RECORD"), record);
    QVERIFY2(
        run_to_end(QStringLiteral("gio"), {QStringLiteral("launch"), file}, &output, environment)
            == 0,
        output.constData());
    // gio may return before the program it launched has written its record, so the file is waited
    // for.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 30000);
    // The record is compared whole: a path split at a space or changed by an expansion would not
    // match the expected call.
    QCOMPARE(test::read_text(record),
             test::recorded_call(program, {"--open-minimized", "--no-reload-scripts"}));
}

void TestAgents::autostart_entry_refuses_paths_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("empty") << "";
    QTest::newRow("relative") << "bin/corvane";
    // The text behind the break would become a line of its own in the entry, here a second Exec
    // key.
    QTest::newRow("line break") << "/opt/a\nExec=/bin/evil/corvane";
    QTest::newRow("tab") << "/opt/a\tb/corvane";
    // A percent sign starts a field code in an Exec line, which the launcher replaces or removes.
    QTest::newRow("field code") << "/opt/100%/corvane";
}

void TestAgents::autostart_entry_refuses_paths()
{
    QFETCH(QString, program);
    // An empty text is the refusal; there is no separate error to ask for.
    QCOMPARE(linux_autostart_entry(program), QString());
}

void TestAgents::native_runner_runs_programs()
{
    NativeSystemRunner runner;
    // Checks that the two output channels stay apart and that a nonzero exit code is passed on.
    // The word behind the script becomes the shell's $0 and has no effect on the output.
    const CommandResult done = runner.run(
        QStringLiteral("sh"), {"-c", "printf 'out put'; printf problem >&2; exit 3", "ignored"});
    QVERIFY(done.started);
    QCOMPARE(done.exit_code, 3);
    QCOMPARE(done.standard_output, QByteArray("out put"));
    QCOMPARE(done.standard_error, QByteArray("problem"));

    const CommandResult missing
        = runner.run(QStringLiteral("/nonexistent/corvane-no-such-program"), {});
    // A program that cannot be started is told from one that ran and failed by started, not by the
    // exit code.
    QVERIFY(!missing.started);

    // Outside Windows there is no registry: a write is refused, never faked.
    QVERIFY(!runner.set_registry_value(QLatin1String(WINDOWS_RUN_KEY), "Corvane", "x"));
    QCOMPARE(runner.registry_value(QLatin1String(WINDOWS_RUN_KEY), "Corvane"),
             std::optional<QString>());
}

void TestAgents::shipped_launch_agents()
{
    // Reads the file from the asset folder itself, not through a Fixture, so what is checked is
    // the definition as shipped.
    const LaunchAgent keep_alive
        = read_launch_agent(QStringLiteral(CORVANE_ASSET_DIR "/misc/com.corvane.plist"));
    QCOMPARE(keep_alive.label, QStringLiteral("com.corvane"));
    QCOMPARE(keep_alive.arguments,
             QStringList({"/Applications/Corvane.app/Contents/MacOS/corvane", "--open-minimized",
                          "--no-reload-scripts"}));
    // Just the presence of the two keys is checked, not their values.
    QVERIFY(keep_alive.keys.contains(QStringLiteral("RunAtLoad")));
    QVERIFY(keep_alive.keys.contains(QStringLiteral("KeepAlive")));

    const LaunchAgent updater
        = read_launch_agent(QStringLiteral(CORVANE_ASSET_DIR "/misc/com.corvane.updater.plist"));
    QCOMPARE(updater.label, QStringLiteral("com.corvane.updater"));
    // launchd expands neither "~" nor variables; the shell does.
    QCOMPARE(updater.arguments,
             QStringList({"/bin/sh", "-c", "exec /bin/sh \"$HOME/.corvane/corvane-updater.sh\""}));
    QVERIFY(!QFileInfo::exists(QStringLiteral(CORVANE_ASSET_DIR "/misc/main.cpp")));
}

// Runs the tests under a QCoreApplication, which applicationFilePath() needs, and without a
// display.
QTEST_GUILESS_MAIN(TestAgents)
#include "test_agents.moc"
