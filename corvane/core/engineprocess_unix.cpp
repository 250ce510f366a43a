#include "core/engineprocess_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <csignal>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::apirestic::detail {

void prepare_process(QProcess &, const Environment &) { }

// SIGINT, not SIGTERM: the engine releases its repository lock on SIGINT only.
bool interrupt_process(qint64 pid)
{
    if (pid > 0)
        ::kill(pid_t(pid), SIGINT);
    return true;
}

void kill_process(qint64 pid)
{
    if (pid > 0)
        ::kill(pid_t(pid), SIGKILL);
}

} // namespace corvane::apirestic::detail

namespace corvane::apirestic {

namespace {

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

} // namespace corvane::apirestic
