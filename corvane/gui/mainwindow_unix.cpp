#include "gui/mainwindow_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::detail {

namespace {

int g_pipe[2] = {-1, -1};
QPointer<QSocketNotifier> g_notifier;

// Only async-signal-safe calls here: the GUI thread does the work once the
// byte arrives.
void on_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool open_pipe()
{
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe(g_pipe) != 0)
        return false;
    for (const int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void set_handler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

struct ChildProcess
{
    qint64 pid = 0;
    qint64 parent = 0;
    QByteArray start_time;
};

// The fields of /proc/<pid>/stat that tell a child of ours and, with its start
// time, tell it apart from a later process given the same id.
std::optional<ChildProcess> read_stat(const QString &pid_text)
{
    QFile file(QStringLiteral("/proc/") + pid_text + QStringLiteral("/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.read(4096);
    // The command name in parentheses may hold spaces and parentheses itself.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name: state, parent, ...; the start time is the 22nd field of
    // the whole line, the 20th after the name.
    if (fields.size() < 20)
        return std::nullopt;
    ChildProcess child;
    child.pid = pid_text.toLongLong();
    child.parent = fields.at(1).toLongLong();
    child.start_time = fields.at(19);
    return child;
}

} // namespace

void watch_termination_signals(QObject *context, std::function<void()> handler)
{
    if (!open_pipe())
        return;
    delete g_notifier.data();
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler] {
        char buffer[64];
        bool received = false;
        while (::read(g_pipe[0], buffer, sizeof(buffer)) > 0)
            received = true;
        if (received)
            handler();
    });
    g_notifier = notifier;
    set_handler(on_signal);
}

void stop_watching_termination_signals()
{
    set_handler(SIG_DFL);
    delete g_notifier.data();
}

int interrupt_engine_children(const QStringList &engine_paths)
{
    static QSet<QByteArray> interrupted;
    QSet<QString> engines;
    for (const QString &path : engine_paths) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            engines.insert(canonical);
    }
    const qint64 self = ::getpid();
    int reached = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const std::optional<ChildProcess> child = read_stat(entry);
        if (!child || child->parent != self)
            continue;
        const QString executable
            = QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"))
                  .canonicalFilePath();
        if (!engines.contains(executable))
            continue;
        const QByteArray key = entry.toLatin1() + ' ' + child->start_time;
        if (interrupted.contains(key))
            continue;
        // A child keeps its id (as a zombie at worst) until its QProcess reaps
        // it, and a freed id comes round again only after the whole id range:
        // the id read above still names this child.
        if (::kill(pid_t(child->pid), SIGINT) == 0) {
            interrupted.insert(key);
            ++reached;
        }
    }
    return reached;
}

} // namespace corvane::detail
