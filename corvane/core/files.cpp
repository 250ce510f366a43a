#include "core/files.h"

#include "core/files_platform.h"
#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <iterator>

namespace corvane {

void make_executable(const QString &path)
{
    QFile file(path);
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// ---- Private files ------------------------------------------------------------

bool is_in_home(const QString &path)
{
    const QString home = QDir::cleanPath(QFileInfo(HOME_PATH()).absoluteFilePath());
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return cleaned == home || cleaned.startsWith(home + QLatin1Char('/'));
}

bool make_private_folder(const QString &path)
{
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(cleaned).isDir())
        return true;
    if (!is_in_home(cleaned))
        return QDir().mkpath(cleaned);
    const QString parent = QFileInfo(cleaned).path();
    const bool parent_ready
        = is_in_home(parent) ? make_private_folder(parent) : QDir().mkpath(parent);
    return parent_ready && detail::make_owner_only_folder(cleaned);
}

bool open_private_file(QFile &file, QIODevice::OpenMode mode)
{
    return detail::open_file(file, mode, true);
}

HomeTightening tighten_home()
{
    const auto name = [](const QString &path) { return QFileInfo(path).fileName(); };
    return detail::tighten_home(
        HOME_PATH(), {name(LOGS_PATH()), name(CACHE_PATH()), name(TMP_PATH())}, name(LOGS_PATH()));
}

// ---- Whole-file writes ----------------------------------------------------------

namespace {

// Pauses between attempts at a replacement that a reader holds up, about half a
// second in all: the program's own readers let go of a file within milliseconds.
constexpr unsigned long REPLACE_WAITS_MS[] = {20, 40, 80, 160, 200};
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;

Q_GLOBAL_STATIC(QMutex, g_replacer_mutex)
Q_GLOBAL_STATIC(FileReplacer, g_replacer)

QString random_letters(int count)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString text;
    for (int i = 0; i < count; ++i)
        text += QLatin1Char(
            ALPHABET[QRandomGenerator::global()->bounded(int(sizeof(ALPHABET) - 1))]);
    return text;
}

ReplaceResult replace_once(const QString &from, const QString &to, QString *error)
{
    FileReplacer replacer;
    {
        QMutexLocker lock(g_replacer_mutex());
        replacer = *g_replacer;
    }
    return replacer ? replacer(from, to, error) : replace_file(from, to, error);
}

// Fills the temporary file; answers the reason when anything went wrong.
QString write_temporary(QFile &file, const QByteArray &data, Durability durability,
                        const QString &target, bool owner_only)
{
    // Unbuffered: a full disk shows at the write that meets it, not at a flush
    // the caller never sees.
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0)
            return QStringLiteral("%1 of %2 bytes written: %3")
                .arg(written)
                .arg(data.size())
                .arg(file.errorString());
        written += n;
    }
    if (!file.flush())
        return file.errorString();
    if (durability == Durability::Synced && !detail::sync_to_disk(file))
        return QStringLiteral("the data could not be flushed to the disk");
    // A private file stays 0600 as it was made, whatever the old one allowed.
    if (!owner_only && QFileInfo(target).isFile())
        file.setPermissions(QFile::permissions(target));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return QString();
}

// The file a write replaces: as QSaveFile did, a symbolic link stays a link
// and the file it points to gets the new content.
QString write_target(const QString &path)
{
    QString target = path;
    for (int depth = 0; depth < 16; ++depth) {
        const QFileInfo info(target);
        if (!info.isSymbolicLink())
            break;
        target = info.symLinkTarget();
    }
    return target;
}

} // namespace

ReplaceResult replace_file(const QString &from, const QString &to, QString *error)
{
    return detail::replace_file_once(from, to, error);
}

void set_file_replacer(FileReplacer replacer)
{
    QMutexLocker lock(g_replacer_mutex());
    *g_replacer = std::move(replacer);
}

bool write_file_atomic(const QString &path, const QByteArray &data, Durability durability,
                       QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QString target = write_target(path);
    // Decided on the path as given: a link in the home folder leads to a file
    // that holds what the home folder would.
    const bool owner_only = is_in_home(path);
    QFile file;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        file.setFileName(target + QLatin1String(TEMPORARY_FILE_MARK) + random_letters(6));
        if (detail::open_file(file,
                              QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                              owner_only))
            break;
        // Only a name already taken is worth another name.
        if (!QFileInfo::exists(file.fileName()))
            return fail(file.errorString());
    }
    if (!file.isOpen())
        return fail(QStringLiteral("no free temporary name"));
    const QString temporary = file.fileName();
    if (const QString reason = write_temporary(file, data, durability, target, owner_only);
        !reason.isEmpty()) {
        file.close();
        QFile::remove(temporary);
        return fail(reason);
    }
    QString reason;
    for (std::size_t attempt = 0;; ++attempt) {
        const ReplaceResult result = replace_once(temporary, target, &reason);
        if (result == ReplaceResult::Done)
            return true;
        if (result == ReplaceResult::Failed || attempt == std::size(REPLACE_WAITS_MS))
            break;
        QThread::msleep(REPLACE_WAITS_MS[attempt]);
    }
    QFile::remove(temporary);
    return fail(reason);
}

int remove_leftover_temporary_files()
{
    static const QRegularExpression name(
        QStringLiteral("^.+") + QRegularExpression::escape(QLatin1String(TEMPORARY_FILE_MARK))
        + QStringLiteral("[A-Za-z0-9]{6}$"));
    const QDir home(HOME_PATH());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    int removed = 0;
    for (const QString &entry : home.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.match(entry).hasMatch())
            continue;
        const QString path = home.filePath(entry);
        // One from the future (the clock was set back) is young as well.
        const qint64 age = QFileInfo(path).lastModified().secsTo(now);
        if (age >= LEFTOVER_MIN_AGE_SECONDS && QFile::remove(path))
            ++removed;
    }
    return removed;
}

} // namespace corvane
