#include "core/agents.h"

#include "core/console.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/util.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane {

// Defined per platform (agents_win.cpp, agents_unix.cpp).
void prepare_child_process(QProcess &process);
bool write_user_registry_value(const QString &key, const QString &name, const QString &value);
std::optional<QString> read_user_registry_value(const QString &key, const QString &name);

// ---- Runner -----------------------------------------------------------------

SystemRunner::~SystemRunner() = default;

void SystemRunner::print(const QString &line)
{
    print_line(line);
}

CommandResult NativeSystemRunner::run(const QString &program, const QStringList &arguments)
{
    CommandResult result;
    QProcess process;
    prepare_child_process(process);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(m_timeout_ms)) {
        get_logger().error(
            QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
        return result;
    }
    result.started = true;
    if (!process.waitForFinished(m_timeout_ms)) {
        get_logger().error(
            QStringLiteral("%1 did not finish in time and was stopped").arg(program));
        process.kill();
        process.waitForFinished(5000);
    }
    result.standard_output = process.readAllStandardOutput();
    result.standard_error = process.readAllStandardError();
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool NativeSystemRunner::set_registry_value(const QString &key, const QString &name,
                                            const QString &value)
{
    return write_user_registry_value(key, name, value);
}

std::optional<QString> NativeSystemRunner::registry_value(const QString &key, const QString &name)
{
    return read_user_registry_value(key, name);
}

static NativeSystemRunner &native_runner()
{
    static NativeSystemRunner runner;
    return runner;
}

static std::atomic<SystemRunner *> g_runner {nullptr};

SystemRunner &system_runner()
{
    SystemRunner *runner = g_runner.load();
    return runner ? *runner : native_runner();
}

void set_system_runner(SystemRunner *runner)
{
    g_runner.store(runner);
}

// ---- Files ------------------------------------------------------------------

static QString shown_path(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Replaces `to` as a whole, so the agent never starts a half-copied file.
static bool copy_replacing(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        get_logger().error(QStringLiteral("Cannot read the agent file %1: %2")
                               .arg(shown_path(from), source.errorString()));
        return false;
    }
    const QByteArray data = source.readAll();
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (!write_file_atomic(to, data)) {
        get_logger().error(QStringLiteral("Cannot write the agent file %1").arg(shown_path(to)));
        return false;
    }
    return true;
}

static std::filesystem::path fs_path(const QString &path)
{
    const QByteArray utf8 = path.toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t *>(utf8.constData()), size_t(utf8.size())));
}

// Deletes one file and reports a failure on standard output. Returns whether
// the file is gone because of this call.
static bool delete_file_reporting(const QString &path)
{
    namespace fs = std::filesystem;
    const fs::path target = fs_path(path);
    const QString shown = shown_path(path);
    SystemRunner &runner = system_runner();

    std::error_code error;
    const fs::file_status status = fs::symlink_status(target, error);
    if (status.type() == fs::file_type::not_found) {
        runner.print(QStringLiteral("File '%1' not found.").arg(shown));
        return false;
    }
    // A folder is never removed in place of the file.
    if (!error && status.type() == fs::file_type::directory)
        error = std::make_error_code(std::errc::is_a_directory);
    else if (!fs::remove(target, error) && !error)
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!error)
        return true;

    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        runner.print(QStringLiteral("File '%1' not found.").arg(shown));
    else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        runner.print(QStringLiteral("Permission denied to delete the file '%1'.").arg(shown));
    else
        runner.print(QStringLiteral("Error occurred while deleting the file: %1: '%2'")
                         .arg(QString::fromLocal8Bit(error.message()), shown));
    return false;
}

// ---- Windows ------------------------------------------------------------------

static QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

QString windows_keep_alive_command()
{
    return quoted(QLatin1String(WINDOWS_PROGRAM_PATH)) + QLatin1Char(' ')
        + QLatin1String(KEEP_ALIVE_ARGUMENTS);
}

QString windows_keep_alive_task_command()
{
    return quoted(posix_path(QLatin1String(WINDOWS_PROGRAM_PATH), Platform::Windows))
        + QLatin1Char(' ') + QLatin1String(KEEP_ALIVE_ARGUMENTS);
}

void set_windows_run_key(const QString &name, const QString &command)
{
    if (!system_runner().set_registry_value(QLatin1String(WINDOWS_RUN_KEY), name, command))
        get_logger().error(QStringLiteral("Cannot write the Run value %1").arg(name));
}

// schtasks writes its XML in UTF-16 (with or without a byte-order mark) or,
// when redirected on some systems, in an 8-bit code page; take whichever the
// bytes show.
static QString decode_task_xml(const QByteArray &bytes)
{
    auto decode = [&bytes](QStringConverter::Encoding encoding) {
        QStringDecoder decoder(encoding);
        return QString(decoder.decode(bytes));
    };
    if (bytes.startsWith("\xff\xfe"))
        return decode(QStringConverter::Utf16LE);
    if (bytes.startsWith("\xfe\xff"))
        return decode(QStringConverter::Utf16BE);
    if (bytes.startsWith("\xef\xbb\xbf"))
        return decode(QStringConverter::Utf8);
    if (bytes.contains('\0')) {
        qsizetype even_nuls = 0;
        qsizetype odd_nuls = 0;
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes.at(i) == '\0')
                ++(i % 2 ? odd_nuls : even_nuls);
        }
        return decode(odd_nuls >= even_nuls ? QStringConverter::Utf16LE
                                            : QStringConverter::Utf16BE);
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLocal8Bit(bytes);
}

// The file is written in the encoding its own declaration names: schtasks
// refuses a definition whose bytes contradict encoding="UTF-16".
static QByteArray encode_task_xml(const QString &xml)
{
    static const QRegularExpression declaration(
        QStringLiteral(R"(^\s*<\?xml[^>]*encoding\s*=\s*["']UTF-16["'])"),
        QRegularExpression::CaseInsensitiveOption);
    if (declaration.match(xml).hasMatch()) {
        QStringEncoder encoder(QStringConverter::Utf16LE, QStringEncoder::Flag::WriteBom);
        return encoder.encode(xml);
    }
    return xml.toUtf8();
}

// Lets the task start on battery power and run without a time limit. A task's
// settings hold at most one ExecutionTimeLimit (schtasks refuses a second), and
// the default task already has one, so an existing limit is set to none rather
// than another added. Limits inside triggers are left alone.
static QString adjust_task_xml(const QString &xml)
{
    const QString on_batteries_refused
        = QStringLiteral("<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>");
    const QString on_batteries_allowed
        = QStringLiteral("<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>");
    const QString no_limit = QStringLiteral("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>");
    if (!xml.contains(on_batteries_refused))
        return xml;

    QString result = xml;
    static const QRegularExpression settings_start(QStringLiteral(R"(<Settings(\s[^>]*)?>)"));
    const QRegularExpressionMatch start = settings_start.match(result);
    const qsizetype end = start.hasMatch()
        ? result.indexOf(QStringLiteral("</Settings>"), start.capturedEnd())
        : -1;
    if (end < 0) {
        result.replace(on_batteries_refused, on_batteries_allowed + no_limit);
        return result;
    }

    const qsizetype from = start.capturedEnd();
    QString settings = result.mid(from, end - from);
    static const QRegularExpression limit(QStringLiteral(
        R"(<ExecutionTimeLimit\s*>[^<]*</ExecutionTimeLimit\s*>|<ExecutionTimeLimit\s*/>)"));
    if (settings.contains(limit)) {
        settings.replace(on_batteries_refused, on_batteries_allowed);
        settings.replace(limit, no_limit);
    } else {
        settings.replace(on_batteries_refused, on_batteries_allowed + no_limit);
    }
    // Outside the settings the text is replaced as it stands.
    QString before = result.left(from);
    QString after = result.mid(end);
    before.replace(on_batteries_refused, on_batteries_allowed + no_limit);
    after.replace(on_batteries_refused, on_batteries_allowed + no_limit);
    return before + settings + after;
}

void add_windows_task(const QString &name, const QStringList &command)
{
    if (command.isEmpty())
        return;
    SystemRunner &runner = system_runner();
    const QString schtasks = QStringLiteral("schtasks");
    const QString tn = QStringLiteral("/tn");
    runner.run(command.first(), command.mid(1) + QStringList {tn, name});

    const CommandResult query
        = runner.run(schtasks, {QStringLiteral("/query"), QStringLiteral("/xml"), tn, name});
    const QString xml = decode_task_xml(query.standard_output);
    // Feeding schtasks an error text as a definition would only fail later and
    // less clearly.
    if (!xml.contains(QLatin1String("<Task"))) {
        get_logger().error(
            QStringLiteral("The scheduled task %1 gave no definition to adjust").arg(name));
        return;
    }

    QTemporaryDir folder;
    if (!folder.isValid()) {
        get_logger().error(QStringLiteral("No temporary folder for the task %1: %2")
                               .arg(name, folder.errorString()));
        return;
    }
    const QString path = folder.filePath(QStringLiteral("task.xml"));
    QFile file(path);
    const QByteArray data = encode_task_xml(adjust_task_xml(xml));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        get_logger().error(QStringLiteral("Cannot write the definition of the task %1").arg(name));
        return;
    }
    file.close();
    runner.run(schtasks,
               {QStringLiteral("/create"), QStringLiteral("/xml"), shown_path(path),
                QStringLiteral("/f"), tn, name});
    folder.remove();
}

void remove_windows_task(const QString &name)
{
    system_runner().run(
        QStringLiteral("schtasks"),
        {QStringLiteral("/delete"), QStringLiteral("/tn"), name, QStringLiteral("/f")});
}

void load_keep_alive_script_win()
{
    set_windows_run_key(QLatin1String(WINDOWS_RUN_VALUE_NAME), windows_keep_alive_command());
    add_windows_task(QLatin1String(KEEP_ALIVE_TASK_NAME),
                     {QStringLiteral("schtasks"), QStringLiteral("/create"), QStringLiteral("/tr"),
                      windows_keep_alive_task_command(), QStringLiteral("/sc"),
                      QStringLiteral("HOURLY"), QStringLiteral("/f")});
}

void load_updater_script_win()
{
    copy_replacing(WIN_UPDATER_PATH(), WIN_UPDATER_DEST_PATH());
    // The copy lies in a folder the user (and anything the user runs) can
    // write, so the task runs it with the user's own rights: an elevated task
    // would hand administrator rights to whatever replaced the file. The
    // updater asks for elevation itself when it has a verified installer.
    add_windows_task(QLatin1String(UPDATER_TASK_NAME),
                     {QStringLiteral("schtasks"), QStringLiteral("/create"), QStringLiteral("/tr"),
                      quoted(shown_path(WIN_UPDATER_DEST_PATH())), QStringLiteral("/sc"),
                      QStringLiteral("HOURLY"), QStringLiteral("/rl"), QStringLiteral("LIMITED"),
                      QStringLiteral("/f")});
}

void unload_updater_script_win()
{
    remove_windows_task(QLatin1String(UPDATER_TASK_NAME));
    delete_file_reporting(WIN_UPDATER_DEST_PATH());
}

void unload_keep_alive_script_win()
{
    remove_windows_task(QLatin1String(KEEP_ALIVE_TASK_NAME));
}

// ---- macOS ----------------------------------------------------------------------

static void launchctl(const QString &verb, const QString &path)
{
    system_runner().run(QStringLiteral("launchctl"), {verb, path});
}

// Unloading first makes a changed definition take effect.
static void reload_launch_agent(const QString &path)
{
    launchctl(QStringLiteral("unload"), path);
    launchctl(QStringLiteral("load"), path);
}

void load_keep_alive_script_mac()
{
    copy_replacing(KEEP_ALIVE_PLIST_PATH(), KEEP_ALIVE_PLIST_DEST_PATH());
    reload_launch_agent(KEEP_ALIVE_PLIST_DEST_PATH());
}

void load_updater_script_mac()
{
    if (copy_replacing(MAC_UPDATER_PATH(), MAC_UPDATER_DEST_PATH()))
        make_executable(MAC_UPDATER_DEST_PATH());
    copy_replacing(UPDATER_PLIST_PATH(), UPDATER_PLIST_DEST_PATH());
    reload_launch_agent(UPDATER_PLIST_DEST_PATH());
}

void unload_updater_script_mac()
{
    launchctl(QStringLiteral("unload"), UPDATER_PLIST_DEST_PATH());
    if (delete_file_reporting(UPDATER_PLIST_DEST_PATH()))
        delete_file_reporting(MAC_UPDATER_DEST_PATH());
}

void unload_keep_alive_script_mac()
{
    launchctl(QStringLiteral("unload"), KEEP_ALIVE_PLIST_DEST_PATH());
    delete_file_reporting(KEEP_ALIVE_PLIST_DEST_PATH());
}

// ---- Linux --------------------------------------------------------------------------

QString AUTOSTART_FOLDER_PATH()
{
    // As the desktop's own session manager looks for it; a relative value of the
    // variable is to be ignored.
    const QString config_home = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = QDir::isAbsolutePath(config_home)
        ? QDir::cleanPath(config_home)
        : QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

QString AUTOSTART_ENTRY_PATH()
{
    return AUTOSTART_FOLDER_PATH() + QStringLiteral("/corvane.desktop");
}

// A value of a desktop entry is one line; a backslash starts an escape.
static QString entry_string(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

// One argument of an Exec line, always quoted, so that no character of the path
// can split it or be read by the launcher: inside the quotes `"`, `` ` ``, `$`
// and `\\` take a backslash.
static QString exec_argument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString linux_autostart_entry(const QString &program)
{
    if (!QDir::isAbsolutePath(program))
        return QString();
    for (const QChar c : program) {
        // A line break would end the value; other control characters have no
        // place in a desktop entry. A "%" starts a field code: written as "%%",
        // GLib's launcher looks for the program under the undoubled name first
        // and refuses the entry, so no form of it starts the program everywhere.
        if (c.category() == QChar::Other_Control || c == QLatin1Char('%'))
            return QString();
    }
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Corvane\n"
                          "Comment=Keeps your files backed up\n"
                          "Exec=%1 %2\n"
                          "TryExec=%3\n"
                          "Icon=corvane\n"
                          "Terminal=false\n")
        .arg(entry_string(exec_argument(program)), QLatin1String(KEEP_ALIVE_ARGUMENTS),
             entry_string(program));
}

// The running program as the system started it: /proc/self/exe, resolved.
static QString running_program()
{
    return QCoreApplication::instance()
        ? QCoreApplication::applicationFilePath()
        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

void load_keep_alive_script_linux()
{
    const QString program = running_program();
    const QString entry = linux_autostart_entry(program);
    if (entry.isEmpty()) {
        get_logger().error(
            QStringLiteral("No autostart entry: the program's path cannot be written into one: ")
            + program);
        return;
    }
    QDir().mkpath(AUTOSTART_FOLDER_PATH());
    if (!write_file_atomic(AUTOSTART_ENTRY_PATH(), entry.toUtf8()))
        get_logger().error(
            QStringLiteral("Cannot write the autostart entry %1").arg(AUTOSTART_ENTRY_PATH()));
}

void unload_keep_alive_script_linux()
{
    delete_file_reporting(AUTOSTART_ENTRY_PATH());
}

// ---- Both -------------------------------------------------------------------------

void load_keep_alive_script(Platform platform)
{
    if (platform == Platform::Windows)
        load_keep_alive_script_win();
    else if (platform == Platform::Mac)
        load_keep_alive_script_mac();
    else if (platform == Platform::Linux)
        load_keep_alive_script_linux();
}

void load_updater_script(Platform platform)
{
    if (platform == Platform::Windows)
        load_updater_script_win();
    else if (platform == Platform::Mac)
        load_updater_script_mac();
}

void load_scripts(Platform platform)
{
    load_keep_alive_script(platform);
    load_updater_script(platform);
}

void unload_scripts(Platform platform)
{
    if (platform == Platform::Windows) {
        unload_updater_script_win();
        unload_keep_alive_script_win();
    } else if (platform == Platform::Mac) {
        unload_updater_script_mac();
        unload_keep_alive_script_mac();
    } else if (platform == Platform::Linux) {
        unload_keep_alive_script_linux();
    }
}

} // namespace corvane
