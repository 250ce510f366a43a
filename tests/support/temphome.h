#pragma once
// A throwaway user home for one test: HOME points at a new temporary folder
// (and XDG_CONFIG_HOME is unset, so ~/.config lies in it too),
// the program's home folder is prepared in it, the shared configuration is
// emptied, and everything is put back when the object goes away.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace corvane::test {

class TempHome
{
public:
    // With fresh_config the in-memory configuration is the fresh one and is
    // saved as config.ini; otherwise it is empty and no file is written.
    explicit TempHome(bool fresh_config = false);
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    // The user's home directory (what HOME points at).
    QString user_home() const;
    // The program's home folder inside it (".corvane").
    QString program_home() const;
    bool is_valid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old_home;
    bool m_had_home = false;
    QByteArray m_old_config_home;
    bool m_had_config_home = false;
};

// Reads a whole file (empty when missing).
QByteArray read_bytes(const QString &path);
// Reads a whole file as UTF-8 (empty when missing).
QString read_text(const QString &path);
// Writes a whole file as UTF-8, creating parent folders.
void write_text(const QString &path, const QString &text);
// A key of section meta of the in-memory configuration (empty when missing).
QString meta(const char *key);

// The process's umask while the object lives.
class Umask
{
public:
    explicit Umask(int mask);
    ~Umask();
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    int m_old;
};
// The permission bits of a path itself (a link's own, not its target's); -1
// when it does not exist.
int mode_of(const QString &path);
// What under `folder` (the folder too) is not its owner's alone, each as
// "<path>: <mode in octal>": folders must be 0700, files 0600, anything else
// (a socket) give nothing to group or others. Links are not followed, and
// the engine's cache folder is looked at but not what the engine keeps in it.
QStringList not_private(const QString &folder);

} // namespace corvane::test
