#pragma once
// The configuration store: "config.ini" in the home folder, one process-wide
// object shared by every thread.
//
// The file format is the one Python's configparser reads and writes (sections
// and keys kept in order, case-insensitive keys, "=" or ":", comments,
// continuation lines, "%%" and "%(key)s" interpolation, the boolean words), so
// files written by earlier versions of the program keep working.

#include <QList>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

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
    // text replace or add to those present. Throws ConfigParseError.
    void read_string(const QString &text);
    // Reads a UTF-8 file with read_string; a missing file changes nothing and
    // answers false.
    bool read_file(const QString &path);
    // The document in the program's layout: "[section]", "key = value" lines,
    // one empty line after every section.
    QString to_string() const;
    // Writes to_string() atomically (temporary file, then rename). Throws
    // ConfigError when the file cannot be written.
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
    // The value as stored, escapes and references untouched.
    QString get_raw(const QString &section, const QString &key) const;
    // 1/yes/true/on and 0/no/false/off in any case; anything else throws
    // BooleanValueError.
    bool get_boolean(const QString &section, const QString &key) const;

    // Stores a value that may use "%%" and "%(key)s"; a value with any other "%"
    // throws InterpolationError and changes nothing. A missing section throws
    // NoSectionError.
    void set(const QString &section, const QString &key, const QString &value);
    // Stores user text as it is: every "%" is escaped, so `get` gives it back.
    void set_text(const QString &section, const QString &key, const QString &text);
    bool remove_option(const QString &section, const QString &key);
    void clear();

    // Runs fn with the document locked.
    void transaction(const std::function<void(IniFile &)> &fn);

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

    mutable QRecursiveMutex m_mutex;
    QList<Section> m_sections;
};

// The process-wide configuration.
IniFile &config();

// Builds the fresh configuration (today's date for the maintenance date).
IniFile fresh_config();

// Start-up: creates "config.ini" with the fresh values, or loads it and runs
// the upgrade. A file that cannot be parsed is kept aside as
// "config.ini.broken-<time>" and a fresh one takes its place.
void init_config();
// Merges the file into the in-memory configuration; a missing file changes
// nothing. A file that cannot be parsed throws ConfigParseError and leaves the
// in-memory configuration as it was.
void load_config();
// Writes the whole in-memory configuration to "config.ini", atomically.
void save_config();
// The upgrade of an older file; answers whether a key was added (then saved).
bool add_new_variables();
// Logout: saves the per-user copy (without token) and deletes "config.ini".
// Throws ConfigError("Username is not set in config.") when no user name is set.
void copy_config_with_username();
bool is_user_config_path_exists(const QString &username);
bool restore_config_from_username(const QString &username);

} // namespace corvane
