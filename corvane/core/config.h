#pragma once
// The configuration store: "config.ini" in the home folder, one process-wide
// object shared by every thread.
//
// The file format is the one Python's configparser reads and writes (sections
// and keys kept in order, case-insensitive keys, "=" or ":", comments,
// continuation lines, "%%" and "%(key)s" interpolation, the boolean words), so
// files written by earlier versions of the program keep working.

#include "core/util.h"

#include <QList>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvane {

// Any error of the store; the message is configparser's wording where one exists.
class ConfigError : public std::runtime_error
{
public:
    explicit ConfigError(const QString &message);
    QString message() const;
};
// The text could not be parsed (a line outside any section, a line that is no
// "key = value", a duplicate section or key).
class ConfigParseError : public ConfigError
{
public:
    using ConfigError::ConfigError;
};
class NoSectionError : public ConfigError
{
public:
    using ConfigError::ConfigError;
};
class NoOptionError : public ConfigError
{
public:
    using ConfigError::ConfigError;
};
// A "%" that is neither "%%" nor a "%(key)s" reference, a reference to a
// missing key, or references nested too deep.
class InterpolationError : public ConfigError
{
public:
    using ConfigError::ConfigError;
};
// A boolean read of a value that is none of the accepted words.
class BooleanValueError : public ConfigError
{
public:
    using ConfigError::ConfigError;
};
// A value the file cannot hold so that it reads back: a carriage return, a
// control character other than the line break, half of a character, or a line
// that would read as a comment. Its message never quotes the value (it may be
// a token).
class UnstorableValueError : public ConfigError
{
public:
    using ConfigError::ConfigError;
};

// An INI document. Thread-safe: every member locks the object's mutex, and
// `transaction` holds it across several calls (for instance a few sets and the
// save that must go with them).
class IniFile
{
public:
    IniFile() = default;
    IniFile(const IniFile &other);
    IniFile &operator=(const IniFile &other);

    // Parses text and merges it into this document: sections and keys of the
    // text replace or add to those present. Throws ConfigParseError, and then
    // changes nothing.
    //
    // Given `problems`, reads what can be read instead of throwing: a line that
    // is no "key = value" or stands before any section is dropped (with its
    // continuation lines), a section given again adds its keys to the first
    // one, and a key given again keeps its first value. Each of these adds one
    // line to `problems`.
    void read_string(const QString &text, QStringList *problems = nullptr);
    // Reads a UTF-8 file with read_string; a missing file changes nothing and
    // answers false. A file that cannot be opened or read throws ConfigError.
    bool read_file(const QString &path, QStringList *problems = nullptr);
    // Merges another document into this one, as read_string merges a text.
    void merge(const IniFile &other);
    // The document in the program's layout: "[section]", "key = value" lines,
    // one empty line after every section.
    QString to_string() const;
    // Writes to_string() with write_file_atomic, flushed to the disk. Throws
    // ConfigError when the file cannot be written; the old file then stays.
    void write_file(const QString &path) const;

    QStringList sections() const;
    bool has_section(const QString &section) const;
    // Adds an empty section; an existing one is left alone.
    void add_section(const QString &section);
    QStringList options(const QString &section) const;
    bool has_option(const QString &section, const QString &key) const;

    // The value with "%%" and "%(key)s" resolved. Throws NoSectionError,
    // NoOptionError or InterpolationError.
    QString get(const QString &section, const QString &key) const;
    // The value or `fallback` when the section or key is missing (interpolation
    // errors are still thrown).
    QString get(const QString &section, const QString &key, const QString &fallback) const;
    // For readers that must go on whatever the file holds (windows, start-up):
    // the value, or `fallback` when it is missing or cannot be resolved (a
    // stray "%" written by hand).
    QString get_or(const QString &section, const QString &key,
                   const QString &fallback = QString()) const;
    // The value as stored, escapes and references untouched.
    QString get_raw(const QString &section, const QString &key) const;
    // 1/yes/true/on and 0/no/false/off in any case; anything else throws
    // BooleanValueError.
    bool get_boolean(const QString &section, const QString &key) const;

    // Stores a value that may use "%%" and "%(key)s"; a value with any other "%"
    // throws InterpolationError, one the file cannot hold UnstorableValueError,
    // and neither changes anything. A missing section throws NoSectionError.
    void set(const QString &section, const QString &key, const QString &value);
    // Stores user text as it is: every "%" is escaped, so `get` gives it back,
    // also after the file is written and read again (but for white space at the
    // ends of its lines, which the reader drops). Text that would lose more
    // throws UnstorableValueError.
    void set_text(const QString &section, const QString &key, const QString &text);
    bool remove_option(const QString &section, const QString &key);
    void clear();

    // Runs fn with the document locked. Work handed to after_transaction meanwhile
    // runs once the outermost transaction of this thread has unlocked it; an
    // exception of fn or of that work comes out of this call (fn's first).
    void transaction(const std::function<void(IniFile &)> &fn);
    // Inside a transaction: runs `work` after the outermost one has unlocked the
    // document. Outside one: runs it at once.
    void after_transaction(std::function<void()> work);

    static bool parse_boolean(const QString &value, bool *ok);

private:
    struct Section
    {
        QString name;
        QList<QPair<QString, QString>> items; // key (lower case), raw value
    };
    const Section *find_section(const QString &name) const;
    Section *find_section(const QString &name);
    // The stored value of `key` (lower case) in the section, else in the defaults.
    const QString *find_value(const Section &section, const QString &key) const;
    // Appends the resolved `rest` to `out`; `raw` is the option's own stored value,
    // which the error messages quote.
    void interpolate(QString &out, const Section &section, const QString &key, const QString &raw,
                     const QString &rest, int depth) const;

    static QList<Section> parse(const QString &text, QStringList *problems);
    // Why a stored value would not read back from the written file; empty when
    // it would (white space at the ends of lines aside).
    static QString unstorable_reason(const QString &value);
    void merge_sections(const QList<Section> &sections);

    mutable QRecursiveMutex m_mutex;
    QList<Section> m_sections;
    // Guarded by m_mutex.
    int m_transaction_depth = 0;
    std::vector<std::function<void()>> m_after_transaction;
};

// The process-wide configuration.
IniFile &config();

// Builds the fresh configuration (today's date for the maintenance date).
IniFile fresh_config();

// The path lists a set-up writes, comma-joined as config.ini keeps them; the
// upgrade gives them back to a file that has lost them. The exclusions end with
// the program's own home folder (forward slashes). On Windows the inclusions
// are the given drives, "C:/" when there are none; on Linux the user's home
// folder, without its caches, trash and other rebuildable or volatile folders
// (the README lists them); on any other system both are empty.
QString DEFAULT_MAC_INCLUSIONS();
QString DEFAULT_WIN_INCLUSIONS();
QString DEFAULT_MAC_EXCLUSIONS(Platform platform = Platform::Mac);
QString DEFAULT_WIN_EXCLUSIONS(Platform platform = Platform::Windows);
QString DEFAULT_LINUX_INCLUSIONS();
QString DEFAULT_LINUX_EXCLUSIONS();
QString default_inclusions(Platform platform, const QStringList &windows_drives);
QString default_exclusions(Platform platform);

// Exit status of a start that cannot go on because of config.ini.
inline constexpr int CONFIG_UNUSABLE_EXIT_CODE = 1;

struct ConfigStartResult
{
    // False: the program must end with exit_code; why was logged and printed.
    bool ok = true;
    int exit_code = 0;
    QString message;
};

// Start-up, first half, also in an instance that the liveness test will
// refuse: reads config.ini into memory and writes nothing. A missing file, or
// one that cannot be used, gives the fresh values; a damaged one (an empty
// file, unreadable lines, a section or key given twice) gives what it holds
// that can be read. Never throws.
void load_config_at_start();
// Start-up, second half, once this instance is the only one: keeps a damaged or
// unreadable file aside as "config.ini.broken-<time>", writes the fresh or
// repaired configuration, runs the upgrade, removes temporary files a killed
// process left. Every problem is logged and printed on standard error; the
// result is not ok only when config.ini can neither be used nor set aside (a
// folder of that name, for instance). Without load_config_at_start before it,
// only the temporary files are removed.
ConfigStartResult settle_config_at_start();
// Both halves (a start without a liveness test).
ConfigStartResult init_config();
// Merges the file into the in-memory configuration; a missing file changes
// nothing. A file that cannot be parsed throws ConfigParseError and leaves the
// in-memory configuration as it was. While a save of this process is on its
// way to the file, the file is older than memory and nothing is merged.
void load_config();
// Writes the whole in-memory configuration to "config.ini", atomically and
// flushed to the disk. The text is taken at once; the file is written once the
// configuration is unlocked (inside a transaction: when it ends), so reloads
// and readers never wait for the disk. Throws ConfigError when the file could
// not be written (then the old file stays).
void save_config();
// The upgrade of an older file; answers whether a key was added (then saved).
// Keys that cannot be missing from a working file (`backup_schedule`,
// `inclusions`, `exclusions`) get the set-up's values back, with a warning.
bool add_new_variables(Platform platform = current_platform());
// Logout: saves the per-user copy (without token) and deletes "config.ini".
// Throws ConfigError("Username is not set in config.") when no user name is set.
void copy_config_with_username();
bool is_user_config_path_exists(const QString &username);
bool restore_config_from_username(const QString &username);

} // namespace corvane
