#pragma once
// The INI document of the configuration store: reader, interpolation, writer.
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

    // Changes with every change of the document and never comes back to an
    // earlier value, so a reader can tell whether the document still holds
    // what it last put there.
    quint64 revision() const;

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
    quint64 m_revision = 0;
};

// Python's repr() of a text, as configparser puts it into its messages, cut to
// 80 characters (then "..." follows the closing quote): every
// character that is not printable is escaped, so a quote is always a short,
// printable piece of text.
QString quoted(const QString &text);

} // namespace corvane
