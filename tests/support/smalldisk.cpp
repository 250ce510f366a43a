/*
 * Mounts and unmounts the test disks by running the system's mount and umount commands, so a
 * failure comes back as text. Both constructors keep that text in m_error, and m_mounted decides
 * whether the destructor unmounts anything. A SmallDisk has to be mounted before fill_leaving() is
 * called, since the filler would otherwise grow on the real disk.
 */
#include "tests/support/smalldisk.h"

#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace corvane::test {

namespace {

// Runs a system command; answers its output when it failed, else nothing.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not be started at all; errorString() then gives the
    // reason.
    if (!process.waitForFinished(60000))
        return program + QStringLiteral(" did not finish: ") + process.errorString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(" failed: ")
            + QString::fromLocal8Bit(process.readAll()).trimmed() + process.errorString();
    return QString();
}

// Unmounts, lazily when the folder is still in use.
void unmount(const QString &folder)
{
    if (!run(QStringLiteral("umount"), {folder}).isEmpty())
        run(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
}

} // namespace

SmallDisk::SmallDisk(const TempHome &home, int kib)
    : m_folder(home.program_home())
{
    m_error = run(QStringLiteral("mount"),
                  {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                   QStringLiteral("size=%1k,mode=0755").arg(kib), QStringLiteral("corvane-test"),
                   m_folder});
    m_mounted = m_error.isEmpty();
    if (!m_mounted)
        return;
    // The mount hides what the folder held before, so the link and the subfolders are made
    // afterwards, on the tmpfs.
    const QString logs = home.user_home() + QStringLiteral("/logs-on-disk");
    QDir().mkpath(logs);
    QFile::link(logs, m_folder + QStringLiteral("/logs"));
    for (const char *sub : {"cache", "tmp"})
        QDir().mkpath(m_folder + QLatin1Char('/') + QLatin1String(sub));
}

SmallDisk::~SmallDisk()
{
    if (m_mounted)
        unmount(m_folder);
}

bool SmallDisk::fill_leaving(int pages)
{
    QFile filler(m_folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    const QByteArray page(int(PAGE), 'f');
    while (filler.write(page) == PAGE) { }
    // Rounds down to whole pages: 10000 bytes count as 8192, and leaving 1 page then cuts the file
    // to 4096.
    const qint64 full = filler.size() / PAGE * PAGE;
    if (full < pages * PAGE)
        return false;
    // Giving back whole pages of a tmpfs file frees exactly that much.
    return filler.resize(full - pages * PAGE);
}

ReadOnlyMount::ReadOnlyMount(const QString &folder)
    : m_folder(folder)
{
    m_error = run(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder});
    if (!m_error.isEmpty())
        return;
    m_error = run(QStringLiteral("mount"),
                  {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder});
    if (!m_error.isEmpty()) {
        // The bind mount exists by now but m_mounted is still false, so the destructor would leave
        // it behind.
        unmount(folder);
        return;
    }
    m_mounted = true;
}

ReadOnlyMount::~ReadOnlyMount()
{
    if (m_mounted)
        unmount(m_folder);
}

} // namespace corvane::test
