#pragma once
// Writing whole files so that no reader sees half of one, and the file
// permissions the program sets.

#include <QByteArray>
#include <QString>

#include <functional>

namespace corvane {

void make_executable(const QString &path);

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
// half a second. The existing file's permissions are kept, and a symbolic link
// stays a link: the file it points to is replaced.
bool write_file_atomic(const QString &path, const QByteArray &data,
                       Durability durability = Durability::Synced, QString *error = nullptr);
inline constexpr const char *TEMPORARY_FILE_MARK = ".corvane-tmp-";
// Removes the temporary files of write_file_atomic that a killed process left in
// the home folder (only those names, only there). Answers how many went.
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
