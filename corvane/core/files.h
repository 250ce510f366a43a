#pragma once
// Writing whole files so that no reader sees half of one, and the file
// permissions the program sets.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>

class QFile;

namespace corvane {

void make_executable(const QString &path);

// ---- Private files ------------------------------------------------------------
// What the program keeps in its home folder (the account's token, the logs) is
// its user's alone: the folders it makes there are 0700 and the files it writes
// there 0600, whatever the umask. On Windows the profile folder's ACL already
// keeps other users out, and nothing is changed there.

// Whether a path lies in the home folder (or is the home folder), as written:
// a link in the home folder counts as in it wherever it points.
bool is_in_home(const QString &path);
// Creates a folder of the home folder (or the home folder itself) and the
// missing folders between, each 0700; the folders above the home folder get
// the usual modes. An existing folder is left as it is.
bool make_private_folder(const QString &path);
// Opens a file of the home folder for writing (a log appended to): a new file
// is made 0600, an existing one is made 0600 too.
bool open_private_file(QFile &file, QIODevice::OpenMode mode);

// What tighten_home found open to other users and closed.
struct HomeTightening
{
    int folders = 0;
    int files = 0;
    // "<path>: <reason>" for what stays open.
    QStringList failures;
    bool empty() const { return folders == 0 && files == 0 && failures.isEmpty(); }
};
// Closes an existing home folder that other users could read: the home folder
// and the program's own folders (logs, cache, tmp) lose every group and other
// permission, and so do the files in the home folder and in logs. Links are
// never followed (only the home folder itself may be one), and the engine's
// cache is not walked: what the engine keeps there is closed by the home
// folder's own mode.
HomeTightening tighten_home();

// How a written file must survive a power cut.
enum class Durability {
    // On the disk before it takes the old file's place: the configuration, agent files.
    Synced,
    // Left to the system's cache: files rewritten every second (status texts, the
    // heartbeat), whose loss in a power cut is harmless and which must not wait
    // for a busy disk.
    Cached,
};

// Replaces a whole file: the data goes into a temporary file beside it ("<name>"
// followed by TEMPORARY_FILE_MARK and six letters or digits), every byte checked,
// which is then renamed over the old file. When any byte cannot be written (a
// full disk) or the rename fails, the old file is left as it was, the temporary
// file removed, and `error` (when given) says why. A replacement refused for a
// moment (a reader on Windows holding the old file) is tried again for about
// half a second. A file of the home folder (is_in_home, on the path as given)
// is made 0600; any other file keeps the existing file's permissions. A
// symbolic link stays a link: the file it points to is replaced.
bool write_file_atomic(const QString &path, const QByteArray &data,
                       Durability durability = Durability::Synced, QString *error = nullptr);
inline constexpr const char *TEMPORARY_FILE_MARK = ".corvane-tmp-";
// Removes the temporary files of write_file_atomic that a killed process left in
// the home folder (only those names, only there). Answers how many went. A file
// younger than LEFTOVER_MIN_AGE_SECONDS stays: it may be another process's
// write in flight (every start writes the version file before it knows whether
// it is the instance that runs).
inline constexpr qint64 LEFTOVER_MIN_AGE_SECONDS = 60;
int remove_leftover_temporary_files();

enum class ReplaceResult {
    Done,
    // Refused for the moment: worth another try shortly.
    Busy,
    Failed,
};
// One attempt at moving `from` over `to`, replacing it, as the system does it.
ReplaceResult replace_file(const QString &from, const QString &to, QString *error = nullptr);
// For tests: every replacement goes through `replacer` (an empty function goes
// back to replace_file), so a test can make the first attempts fail.
using FileReplacer
    = std::function<ReplaceResult(const QString &from, const QString &to, QString *error)>;
void set_file_replacer(FileReplacer replacer);

} // namespace corvane
