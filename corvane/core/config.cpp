#include "core/config.h"

#include "core/clock.h"
#include "core/console.h"
#include "core/disks.h"
#include "core/files.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

namespace corvane {

namespace {

const QString DEFAULT_SECTION = QStringLiteral("DEFAULT");
constexpr int MAX_INTERPOLATION_DEPTH = 10;
constexpr qsizetype MAX_INTERPOLATED_LENGTH = 1 << 20;
// Messages quote values and lines; a line of a damaged file may be megabytes of
// anything, so a quote keeps to this many characters of escaped text.
constexpr qsizetype MAX_QUOTED_LENGTH = 80;
// Lines of a damaged file that start-up logs one by one; the rest are counted.
constexpr int MAX_LOGGED_PROBLEMS = 20;

// What Python's repr() escapes: control, format, private, unassigned and separator characters.
bool is_unprintable(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Python's repr() of a text, as configparser puts it into its messages, cut to
// MAX_QUOTED_LENGTH characters (then "..." follows the closing quote): every
// character that is not printable is escaped, so a quote is always a short,
// printable piece of text.
QString quoted(const QString &text)
{
    const QString head = text.left(MAX_QUOTED_LENGTH);
    const bool use_double = head.contains(QLatin1Char('\'')) && !head.contains(QLatin1Char('"'));
    const QChar quote = use_double ? QLatin1Char('"') : QLatin1Char('\'');
    QString out = quote;
    bool cut = head.size() < text.size();
    for (const char32_t c : head.toUcs4()) {
        QString piece;
        if (c == U'\\')
            piece = QStringLiteral("\\\\");
        else if (c == quote.unicode())
            piece = QLatin1Char('\\') + quote;
        else if (c == U'\n')
            piece = QStringLiteral("\\n");
        else if (c == U'\t')
            piece = QStringLiteral("\\t");
        else if (c == U'\r')
            piece = QStringLiteral("\\r");
        else if (c != U' ' && is_unprintable(c))
            piece = c < 0x100 ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
                : c < 0x10000 ? QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'))
                              : QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
        else
            piece = QString::fromUcs4(&c, 1);
        if (out.size() + piece.size() > MAX_QUOTED_LENGTH) {
            cut = true;
            break;
        }
        out += piece;
    }
    out += quote;
    if (cut)
        out += QStringLiteral("...");
    return out;
}

const QRegularExpression &key_reference()
{
    static const QRegularExpression re(QStringLiteral("%\\(([^)]+)\\)s"));
    return re;
}

QString option_key(const QString &key)
{
    return key.toLower();
}

// Python's idea of white space, which configparser strips: Qt's plus the four
// information separators U+001C..U+001F.
bool is_py_space(QChar c)
{
    return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f);
}

QString py_strip(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_py_space(text.at(begin)))
        ++begin;
    while (end > begin && is_py_space(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool is_comment(const QString &stripped)
{
    return stripped.startsWith(QLatin1Char('#')) || stripped.startsWith(QLatin1Char(';'));
}

// A value as the file holds it: every further line indented, so that it reads
// as a continuation line.
QString escaped_value(const QString &value)
{
    QString escaped = value;
    return escaped.replace(QLatin1Char('\n'), QStringLiteral("\n\t"));
}

bool is_usable_username(const QString &username)
{
    // The user name names a file in the home folder; it must stay one plain name,
    // and not the name of config.ini itself (on case-insensitive file systems in
    // any case), which the copy would replace and the logout then delete.
    return !username.isEmpty() && username != QLatin1String(".") && username != QLatin1String("..")
        && !username.contains(QLatin1Char('/')) && !username.contains(QLatin1Char('\\'))
        && !username.contains(QChar(0))
        && username.compare(QLatin1String("config"), Qt::CaseInsensitive) != 0;
}

} // namespace

ConfigError::ConfigError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

QString ConfigError::message() const
{
    return QString::fromStdString(what());
}

// ---- IniFile ----------------------------------------------------------------

IniFile::IniFile(const IniFile &other)
{
    QMutexLocker lock(&other.m_mutex);
    m_sections = other.m_sections;
}

IniFile &IniFile::operator=(const IniFile &other)
{
    if (this == &other)
        return *this;
    QList<Section> copy;
    {
        QMutexLocker lock(&other.m_mutex);
        copy = other.m_sections;
    }
    QMutexLocker lock(&m_mutex);
    m_sections = std::move(copy);
    return *this;
}

const IniFile::Section *IniFile::find_section(const QString &name) const
{
    for (const Section &s : m_sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

IniFile::Section *IniFile::find_section(const QString &name)
{
    for (Section &s : m_sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

QList<IniFile::Section> IniFile::parse(const QString &text, QStringList *problems)
{
    struct Parsed
    {
        QString name;
        QList<QPair<QString, QStringList>> items;
    };
    QList<Parsed> parsed;
    qsizetype current = -1;
    // Whether the last option may take continuation lines.
    bool has_value = false;
    qsizetype indent_level = 0;
    // The continuation lines of a dropped line go with it.
    bool dropping = false;
    qsizetype drop_indent = 0;

    // Strict reading stops at the first problem; lenient reading notes it and
    // goes on, dropping the line when `drop` says so.
    auto problem = [&](const QString &strict, const QString &lenient, bool drop, qsizetype indent) {
        if (!problems)
            throw ConfigParseError(strict);
        problems->append(lenient);
        if (drop) {
            dropping = true;
            drop_indent = indent;
            has_value = false;
        }
    };

    static const QRegularExpression section_re(QStringLiteral("^\\[(.+)\\]"));
    static const QRegularExpression option_re(QStringLiteral("^(.*?)\\s*([=:])\\s*(.*)$"));

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const qsizetype number = index + 1;
        QString line = lines.at(index);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString value = py_strip(line);
        if (is_comment(value))
            continue;
        if (value.isEmpty()) {
            // An empty line inside a value is kept when the value goes on after it.
            if (has_value)
                parsed[current].items.last().second.append(QString());
            else
                indent_level = LLONG_MAX;
            continue;
        }
        qsizetype cur_indent = 0;
        while (cur_indent < line.size() && is_py_space(line.at(cur_indent)))
            ++cur_indent;
        if (dropping && cur_indent > drop_indent) {
            problems->append(
                QStringLiteral("line %1 continued a dropped line and was dropped too").arg(number));
            continue;
        }
        dropping = false;
        if (has_value && cur_indent > indent_level) {
            parsed[current].items.last().second.append(value);
            continue;
        }
        indent_level = cur_indent;
        const auto section_match = section_re.match(value);
        if (section_match.hasMatch()) {
            const QString name = section_match.captured(1);
            qsizetype existing = -1;
            for (qsizetype i = 0; i < parsed.size() && existing < 0; ++i)
                if (parsed.at(i).name == name)
                    existing = i;
            // The defaults may be given in several blocks; their keys still may not repeat.
            if (existing >= 0 && name != DEFAULT_SECTION)
                problem(QStringLiteral("While reading: section %1 already exists (line %2)")
                            .arg(quoted(name))
                            .arg(number),
                        QStringLiteral("line %1 starts section %2 again; its keys were added to "
                                       "the first one")
                            .arg(number)
                            .arg(quoted(name)),
                        false, cur_indent);
            if (existing < 0) {
                parsed.append(Parsed {name, {}});
                existing = parsed.size() - 1;
            }
            current = existing;
            has_value = false;
            continue;
        }
        // A line that cannot be read at all: `strict` is the error, `what` says
        // in the lenient report what the line is.
        auto drop_line = [&](const QString &strict, const char *what) {
            problem(strict,
                    QStringLiteral("line %1 %2 and was dropped: %3")
                        .arg(number)
                        .arg(QLatin1String(what), quoted(line)),
                    true, cur_indent);
        };
        if (current < 0) {
            drop_line(QStringLiteral("File contains no section headers. line: %1, %2")
                          .arg(number)
                          .arg(quoted(line)),
                      "stands before any section");
            continue;
        }
        const auto option_match = option_re.match(value);
        const QString key
            = option_match.hasMatch() ? option_key(py_strip(option_match.captured(1))) : QString();
        if (key.isEmpty()) {
            drop_line(QStringLiteral("Source contains parsing errors: [line %1]: %2")
                          .arg(number)
                          .arg(quoted(line)),
                      "is no \"key = value\"");
            continue;
        }
        bool repeated = false;
        for (const auto &item : parsed.at(current).items)
            repeated = repeated || item.first == key;
        if (repeated) {
            const QString section = quoted(parsed.at(current).name);
            problem(
                QStringLiteral("While reading: option %1 in section %2 already exists (line %3)")
                    .arg(quoted(key), section)
                    .arg(number),
                QStringLiteral("line %1 gives option %2 of section %3 again; the first value "
                               "was kept")
                    .arg(number)
                    .arg(quoted(key), section),
                true, cur_indent);
            continue;
        }
        parsed[current].items.append({key, QStringList {py_strip(option_match.captured(3))}});
        has_value = true;
    }

    QList<Section> sections;
    for (const Parsed &p : parsed) {
        Section section {p.name, {}};
        for (const auto &item : p.items) {
            QString joined = item.second.join(QLatin1Char('\n'));
            while (!joined.isEmpty() && is_py_space(joined.back()))
                joined.chop(1);
            section.items.append({item.first, joined});
        }
        sections.append(std::move(section));
    }
    return sections;
}

void IniFile::merge_sections(const QList<Section> &sections)
{
    for (const Section &incoming : sections) {
        Section *target = find_section(incoming.name);
        if (!target) {
            m_sections.append(Section {incoming.name, {}});
            target = &m_sections.last();
        }
        for (const auto &item : incoming.items) {
            bool replaced = false;
            for (auto &existing : target->items) {
                if (existing.first == item.first) {
                    existing.second = item.second;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                target->items.append(item);
        }
    }
}

void IniFile::read_string(const QString &text, QStringList *problems)
{
    // Parsed apart first, so a text that fails leaves this document as it was.
    const QList<Section> sections = parse(text, problems);
    QMutexLocker lock(&m_mutex);
    merge_sections(sections);
}

void IniFile::merge(const IniFile &other)
{
    if (this == &other)
        return;
    QList<Section> sections;
    {
        QMutexLocker lock(&other.m_mutex);
        sections = other.m_sections;
    }
    QMutexLocker lock(&m_mutex);
    merge_sections(sections);
}

bool IniFile::read_file(const QString &path, QStringList *problems)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file deleted a moment ago (at logout) is a missing file, not an error.
        if (!file.exists())
            return false;
        throw ConfigError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ConfigError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QString text = QString::fromUtf8(data);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // Text files end their lines in "\n", "\r\n" or (old editors) "\r".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    read_string(text, problems);
    return true;
}

QString IniFile::to_string() const
{
    QMutexLocker lock(&m_mutex);
    QString out;
    auto write_section = [&out](const Section &s) {
        out += QLatin1Char('[') + s.name + QStringLiteral("]\n");
        for (const auto &item : s.items)
            out += item.first + QStringLiteral(" = ") + escaped_value(item.second)
                + QLatin1Char('\n');
        out += QLatin1Char('\n');
    };
    if (const Section *defaults = find_section(DEFAULT_SECTION);
        defaults && !defaults->items.isEmpty())
        write_section(*defaults);
    for (const Section &s : m_sections)
        if (s.name != DEFAULT_SECTION)
            write_section(s);
    return out;
}

void IniFile::write_file(const QString &path) const
{
    const QByteArray data = to_string().toUtf8();
    QString reason;
    if (!write_file_atomic(path, data, Durability::Synced, &reason))
        throw ConfigError(QStringLiteral("Cannot write %1: %2").arg(path, reason));
}

QStringList IniFile::sections() const
{
    QMutexLocker lock(&m_mutex);
    QStringList names;
    for (const Section &s : m_sections)
        if (s.name != DEFAULT_SECTION)
            names << s.name;
    return names;
}

bool IniFile::has_section(const QString &section) const
{
    QMutexLocker lock(&m_mutex);
    return section != DEFAULT_SECTION && find_section(section) != nullptr;
}

void IniFile::add_section(const QString &section)
{
    QMutexLocker lock(&m_mutex);
    if (!find_section(section))
        m_sections.append(Section {section, {}});
}

QStringList IniFile::options(const QString &section) const
{
    QMutexLocker lock(&m_mutex);
    const Section *s = find_section(section);
    if (!s)
        throw NoSectionError(QStringLiteral("No section: %1").arg(quoted(section)));
    QStringList keys;
    for (const auto &item : s->items)
        keys << item.first;
    if (const Section *defaults = find_section(DEFAULT_SECTION); defaults && defaults != s)
        for (const auto &item : defaults->items)
            if (!keys.contains(item.first))
                keys << item.first;
    return keys;
}

bool IniFile::has_option(const QString &section, const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    const QString k = option_key(key);
    for (const QString &name : {section, DEFAULT_SECTION}) {
        if (const Section *s = find_section(name))
            for (const auto &item : s->items)
                if (item.first == k)
                    return true;
    }
    return false;
}

const QString *IniFile::find_value(const Section &section, const QString &key) const
{
    for (const auto &item : section.items)
        if (item.first == key)
            return &item.second;
    if (const Section *defaults = find_section(DEFAULT_SECTION))
        for (const auto &item : defaults->items)
            if (item.first == key)
                return &item.second;
    return nullptr;
}

QString IniFile::get_raw(const QString &section, const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    const Section *s = find_section(section);
    if (!s || section == DEFAULT_SECTION)
        throw NoSectionError(QStringLiteral("No section: %1").arg(quoted(section)));
    const QString k = option_key(key);
    if (const QString *value = find_value(*s, k))
        return *value;
    throw NoOptionError(
        QStringLiteral("No option %1 in section: %2").arg(quoted(k), quoted(section)));
}

void IniFile::interpolate(QString &out, const Section &section, const QString &key,
                          const QString &raw, const QString &value, int depth) const
{
    if (depth > MAX_INTERPOLATION_DEPTH)
        throw InterpolationError(
            QStringLiteral(
                "Recursion limit exceeded in value substitution: option %1 in section %2 "
                "contains an interpolation key which cannot be substituted in %3 steps. "
                "Raw value: %4")
                .arg(quoted(key), quoted(section.name))
                .arg(MAX_INTERPOLATION_DEPTH)
                .arg(quoted(raw)));
    auto append = [&out, &key, &section](QStringView text) {
        // A few keys referring to each other many times over would otherwise make a
        // value of gigabytes out of a short file.
        if (out.size() + text.size() > MAX_INTERPOLATED_LENGTH)
            throw InterpolationError(
                QStringLiteral(
                    "Value substitution of option %1 in section %2 grows beyond %3 characters")
                    .arg(quoted(key), quoted(section.name))
                    .arg(MAX_INTERPOLATED_LENGTH));
        out += text;
    };
    QStringView rest = value;
    while (!rest.isEmpty()) {
        const qsizetype p = rest.indexOf(QLatin1Char('%'));
        if (p < 0) {
            append(rest);
            break;
        }
        append(rest.left(p));
        rest = rest.mid(p);
        const QChar c = rest.size() > 1 ? rest.at(1) : QChar();
        if (c == QLatin1Char('%')) {
            append(u"%");
            rest = rest.mid(2);
        } else if (c == QLatin1Char('(')) {
            const auto m = key_reference().match(rest, 0, QRegularExpression::NormalMatch,
                                                 QRegularExpression::AnchorAtOffsetMatchOption);
            if (!m.hasMatch())
                throw InterpolationError(
                    QStringLiteral("bad interpolation variable reference %1")
                        .arg(quoted(rest.left(MAX_QUOTED_LENGTH + 1).toString())));
            const QString var = option_key(m.captured(1));
            rest = rest.mid(m.capturedLength(0));
            const QString *found = find_value(section, var);
            if (!found)
                throw InterpolationError(
                    QStringLiteral(
                        "Bad value substitution: option %1 in section %2 contains an "
                        "interpolation key %3 which is not a valid option name. Raw value: %4")
                        .arg(quoted(key), quoted(section.name), quoted(var), quoted(raw)));
            if (found->contains(QLatin1Char('%')))
                interpolate(out, section, key, raw, *found, depth + 1);
            else
                append(*found);
        } else {
            throw InterpolationError(QStringLiteral("'%' must be followed by '%' or '(', found: %1")
                                         .arg(quoted(rest.left(MAX_QUOTED_LENGTH + 1).toString())));
        }
    }
}

QString IniFile::get(const QString &section, const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    const QString raw = get_raw(section, key);
    QString out;
    interpolate(out, *find_section(section), option_key(key), raw, raw, 1);
    return out;
}

QString IniFile::get(const QString &section, const QString &key, const QString &fallback) const
{
    QMutexLocker lock(&m_mutex);
    if (!has_section(section) || !has_option(section, key))
        return fallback;
    return get(section, key);
}

QString IniFile::get_or(const QString &section, const QString &key, const QString &fallback) const
{
    try {
        return get(section, key, fallback);
    } catch (const ConfigError &) {
        return fallback;
    }
}

bool IniFile::parse_boolean(const QString &value, bool *ok)
{
    const QString v = value.toLower();
    *ok = true;
    if (v == QLatin1String("1") || v == QLatin1String("yes") || v == QLatin1String("true")
        || v == QLatin1String("on"))
        return true;
    if (v == QLatin1String("0") || v == QLatin1String("no") || v == QLatin1String("false")
        || v == QLatin1String("off"))
        return false;
    *ok = false;
    return false;
}

bool IniFile::get_boolean(const QString &section, const QString &key) const
{
    const QString value = get(section, key);
    bool ok = false;
    const bool result = parse_boolean(value, &ok);
    if (!ok)
        throw BooleanValueError(QStringLiteral("Not a boolean: %1").arg(quoted(value)));
    return result;
}

QString IniFile::unstorable_reason(const QString &value)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A carriage return ends the line for the reader (and for every editor).
        if (c == QLatin1Char('\r'))
            return QStringLiteral("a carriage return");
        // Line breaks are written as continuation lines; no other control
        // character belongs in a line of text.
        if (c != QLatin1Char('\n') && c.category() == QChar::Other_Control)
            return QStringLiteral("the control character U+")
                + QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
        if (c.isSurrogate()) {
            if (c.isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate())
                ++i;
            else
                return QStringLiteral("half of a character (a lone surrogate)");
        }
    }
    // A continuation line that reads as a comment would be dropped.
    const QStringList lines = value.split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (is_comment(py_strip(lines.at(i))))
            return QStringLiteral(
                "a line that begins with '#' or ';', which would read as a comment");
    return QString();
}

void IniFile::set(const QString &section, const QString &key, const QString &value)
{
    QString check = value;
    check.replace(QStringLiteral("%%"), QString());
    check.remove(key_reference());
    if (const qsizetype at = check.indexOf(QLatin1Char('%')); at >= 0)
        throw InterpolationError(QStringLiteral("invalid interpolation syntax in %1 at position %2")
                                     .arg(quoted(value))
                                     .arg(at));
    const QString k = option_key(key);
    if (const QString reason = unstorable_reason(value); !reason.isEmpty())
        // The value itself stays out of the message: it may be a token.
        throw UnstorableValueError(
            QStringLiteral("The value for %1 cannot be stored in config.ini: it holds %2")
                .arg(quoted(k), reason));
    QMutexLocker lock(&m_mutex);
    Section *s = find_section(section);
    if (!s)
        throw NoSectionError(QStringLiteral("No section: %1").arg(quoted(section)));
    for (auto &item : s->items) {
        if (item.first == k) {
            item.second = value;
            return;
        }
    }
    s->items.append({k, value});
}

void IniFile::set_text(const QString &section, const QString &key, const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    set(section, key, escaped);
}

bool IniFile::remove_option(const QString &section, const QString &key)
{
    QMutexLocker lock(&m_mutex);
    Section *s = find_section(section);
    if (!s)
        throw NoSectionError(QStringLiteral("No section: %1").arg(quoted(section)));
    const QString k = option_key(key);
    for (qsizetype i = 0; i < s->items.size(); ++i) {
        if (s->items.at(i).first == k) {
            s->items.removeAt(i);
            return true;
        }
    }
    return false;
}

void IniFile::clear()
{
    QMutexLocker lock(&m_mutex);
    m_sections.clear();
}

void IniFile::transaction(const std::function<void(IniFile &)> &fn)
{
    std::vector<std::function<void()>> after;
    std::exception_ptr failure;
    {
        QMutexLocker lock(&m_mutex);
        ++m_transaction_depth;
        try {
            fn(*this);
        } catch (...) {
            failure = std::current_exception();
        }
        if (--m_transaction_depth == 0)
            after.swap(m_after_transaction);
    }
    // Changes stay in memory whether fn finished or not, so what was handed on
    // (a save) is done in either case.
    for (const std::function<void()> &work : after) {
        try {
            work();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void IniFile::after_transaction(std::function<void()> work)
{
    {
        QMutexLocker lock(&m_mutex);
        // Holding the lock, a transaction in progress can only be this thread's.
        if (m_transaction_depth > 0) {
            m_after_transaction.push_back(std::move(work));
            return;
        }
    }
    work();
}

// ---- The program's configuration -------------------------------------------

IniFile &config()
{
    static IniFile instance;
    return instance;
}

IniFile fresh_config()
{
    IniFile c;
    const QList<QPair<QString, QList<QPair<QString, QString>>>> layout = {
        {QStringLiteral("meta"),
         {{QStringLiteral("initialized"), QStringLiteral("no")},
          {QStringLiteral("username"), QString()},
          {QStringLiteral("computer_id"), QString()},
          {QStringLiteral("auth_token"), QString()}}},
        {QStringLiteral("general"),
         {{QStringLiteral("computer_name"), QString()},
          {QStringLiteral("backup_schedule"), QString()},
          {QStringLiteral("max_upload_kibs"), QStringLiteral("0")},
          {QStringLiteral("backup_connected_file_systems"), QStringLiteral("No")},
          {QStringLiteral("num_backup_threads"), QStringLiteral("3")},
          {QStringLiteral("use_cache"), QStringLiteral("True")},
          {QStringLiteral("cache_ttl_in_days"), QStringLiteral("30")},
          {QStringLiteral("cache_size_percent"), QStringLiteral("15")},
          {QStringLiteral("language"), QStringLiteral("en")}}},
        {QStringLiteral("inclusions"), {{QStringLiteral("paths"), QString()}}},
        {QStringLiteral("exclusions"), {{QStringLiteral("paths"), QString()}}},
        {QStringLiteral("maintenance"),
         {{QStringLiteral("interval_days"), QStringLiteral("7")},
          {QStringLiteral("date"), today_iso()}}},
    };
    for (const auto &section : layout) {
        c.add_section(section.first);
        for (const auto &item : section.second)
            c.set(section.first, item.first, item.second);
    }
    return c;
}

namespace {

const QStringList MAC_FOLDERS = {
    QStringLiteral("/Applications"), QStringLiteral("/Library"), QStringLiteral("/Private"),
    QStringLiteral("/System"),       QStringLiteral("/bin"),     QStringLiteral("/dev"),
    QStringLiteral("/etc"),          QStringLiteral("/net"),     QStringLiteral("/sbin"),
    QStringLiteral("/usr"),          QStringLiteral("/home"),
};

const QStringList WIN_FOLDERS = {
    QStringLiteral("C:/Windows"),
    QStringLiteral("C:/I386"),
    QStringLiteral("C:/RECYCLER"),
    QStringLiteral("C:/MSOCache"),
    QStringLiteral("C:/Program Files"),
    QStringLiteral("C:/Program Files (x86)"),
    QStringLiteral("C:/Users/All Users/Microsoft"),
    QStringLiteral("C:/Users/All Users/Microsoft Help"),
};

const QStringList SHARED_PATTERNS = {
    QStringLiteral("*.wab~"),        QStringLiteral("*.vmc"),      QStringLiteral("*.vhd"),
    QStringLiteral("*.vo1"),         QStringLiteral("*.vo2"),      QStringLiteral("*.vsv"),
    QStringLiteral("*.vud"),         QStringLiteral("*.iso"),      QStringLiteral("*.dmg"),
    QStringLiteral("*.sparseimage"), QStringLiteral("*.sys"),      QStringLiteral("*.cab"),
    QStringLiteral("*.exe"),         QStringLiteral("*.msi"),      QStringLiteral("*.dll"),
    QStringLiteral("*.dl_"),         QStringLiteral("*.wim"),      QStringLiteral("*.ost"),
    QStringLiteral("*.o"),           QStringLiteral("*.qtch"),     QStringLiteral("*.log"),
    QStringLiteral("*.ithmb"),       QStringLiteral("*.vmdk"),     QStringLiteral("*.vmem"),
    QStringLiteral("*.vmsd"),        QStringLiteral("*.vmsn"),     QStringLiteral("*.vmx"),
    QStringLiteral("*.vmxf"),        QStringLiteral("*.menudata"), QStringLiteral("*.appicon"),
    QStringLiteral("*.appinfo"),     QStringLiteral("*.pva"),      QStringLiteral("*.pvs"),
    QStringLiteral("*.pvi"),         QStringLiteral("*.pvm"),      QStringLiteral("*.fdd"),
    QStringLiteral("*.hds"),         QStringLiteral("*.drk"),      QStringLiteral("*.mem"),
    QStringLiteral("*.nvram"),       QStringLiteral("*.hdd"),
};

// Inside the user's home folder: caches, the trash, container storage, snap
// packages' data, Flatpak apps' caches.
const QStringList LINUX_HOME_FOLDERS = {
    QStringLiteral(".cache"),
    QStringLiteral(".local/share/Trash"),
    QStringLiteral(".local/share/containers"),
    QStringLiteral("snap"),
    QStringLiteral(".var/app/*/cache"),
};

// At any depth (the engine matches a pattern without a leading slash against
// every run of path components): what a build or an installer makes again, the
// Steam client's caches wherever its folder lies, temporary files.
const QStringList LINUX_PATTERNS = {
    QStringLiteral("node_modules"),
    QStringLiteral("__pycache__"),
    QStringLiteral(".venv"),
    QStringLiteral("*.tmp"),
    QStringLiteral("Steam/appcache"),
    QStringLiteral("Steam/depotcache"),
    QStringLiteral("steamapps/shadercache"),
    QStringLiteral("steamapps/downloading"),
    QStringLiteral("steamapps/temp"),
};

} // namespace

QString DEFAULT_MAC_INCLUSIONS()
{
    return QStringLiteral("/");
}
QString DEFAULT_WIN_INCLUSIONS()
{
    return QStringLiteral("C:/");
}

QString DEFAULT_MAC_EXCLUSIONS(Platform platform)
{
    return (MAC_FOLDERS + SHARED_PATTERNS + QStringList {posix_path(HOME_PATH(), platform)})
        .join(QLatin1Char(','));
}

QString DEFAULT_WIN_EXCLUSIONS(Platform platform)
{
    return (WIN_FOLDERS + SHARED_PATTERNS + QStringList {posix_path(HOME_PATH(), platform)})
        .join(QLatin1Char(','));
}

QString DEFAULT_LINUX_INCLUSIONS()
{
    return QDir::homePath();
}

QString DEFAULT_LINUX_EXCLUSIONS()
{
    QStringList entries;
    for (const QString &folder : LINUX_HOME_FOLDERS)
        entries << QDir::homePath() + QLatin1Char('/') + folder;
    return (entries + LINUX_PATTERNS + SHARED_PATTERNS + QStringList {HOME_PATH()})
        .join(QLatin1Char(','));
}

QString default_inclusions(Platform platform, const QStringList &windows_drives)
{
    switch (platform) {
    case Platform::Windows:
        return windows_drives.isEmpty() ? DEFAULT_WIN_INCLUSIONS()
                                        : windows_drives.join(QLatin1Char(','));
    case Platform::Mac:
        return DEFAULT_MAC_INCLUSIONS();
    case Platform::Linux:
        return DEFAULT_LINUX_INCLUSIONS();
    case Platform::Other:
        break;
    }
    return QString();
}

QString default_exclusions(Platform platform)
{
    switch (platform) {
    case Platform::Windows:
        return DEFAULT_WIN_EXCLUSIONS(platform);
    case Platform::Mac:
        return DEFAULT_MAC_EXCLUSIONS(platform);
    case Platform::Linux:
        return DEFAULT_LINUX_EXCLUSIONS();
    case Platform::Other:
        break;
    }
    return QString();
}

// ---- config.ini on disk -----------------------------------------------------
//
// A save takes the configuration's text while it is locked and writes the file
// after unlocking it, so no reader of the configuration (the window's reload
// every second among them) waits for the disk. Saves are numbered when their
// text is taken; the file always ends with the newest text, and a save whose
// text was overtaken before it got to the disk is served by the newer write. A
// reload merges the file only when no save was taken since the file was last
// written and none is taken while it reads: otherwise the file is older than
// memory, and merging it would undo changes.

namespace {

struct ConfigFile
{
    // Guards the newest text and the numbering of saves.
    QMutex text_mutex;
    // The newest state of config.ini: its text, or nothing for a deleted file.
    std::optional<QByteArray> newest;
    std::atomic<quint64> taken {0};
    // One write at a time; guards the outcomes below.
    QMutex write_mutex;
    // The newest state a write (or deletion) was tried for, and the newest one
    // that reached the file.
    std::atomic<quint64> written {0};
    quint64 succeeded = 0;
    QString last_error;
};

ConfigFile &config_file()
{
    static ConfigFile file;
    return file;
}

// Makes `state` the newest state of config.ini; answers its number.
quint64 take_config_state(std::optional<QByteArray> state)
{
    ConfigFile &file = config_file();
    QMutexLocker lock(&file.text_mutex);
    file.newest = std::move(state);
    return ++file.taken;
}

// Brings config.ini up to at least state `number`; throws ConfigError when the
// write (or deletion) that should have done so failed.
void write_config_up_to(quint64 number)
{
    ConfigFile &file = config_file();
    QMutexLocker write_lock(&file.write_mutex);
    if (file.written < number) {
        std::optional<QByteArray> state;
        quint64 newest = 0;
        {
            QMutexLocker lock(&file.text_mutex);
            state = file.newest;
            newest = file.taken;
        }
        QString error;
        bool ok = true;
        if (state) {
            ok = write_file_atomic(CONFIG_PATH(), *state, Durability::Synced, &error);
            if (!ok)
                error = QStringLiteral("Cannot write %1: %2").arg(CONFIG_PATH(), error);
        } else {
            QFile current(CONFIG_PATH());
            ok = !current.exists() || current.remove();
            if (!ok)
                error = QStringLiteral("Cannot delete %1: %2")
                            .arg(CONFIG_PATH(), current.errorString());
        }
        if (ok)
            file.succeeded = newest;
        else
            file.last_error = error;
        file.written = newest;
    }
    // Served by a newer write that failed: this state did not reach the file either.
    if (file.succeeded < number)
        throw ConfigError(file.last_error);
}

// Writes (or with nothing, deletes) config.ini now, as the newest state.
void put_config_file(std::optional<QByteArray> state)
{
    write_config_up_to(take_config_state(std::move(state)));
}

QString aside_path()
{
    const QString base = CONFIG_PATH() + QStringLiteral(".broken-")
        + now_local().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString path = base;
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = base + QLatin1Char('-') + QString::number(n);
    return path;
}

// The upgrade in memory; answers whether anything was added.
bool upgrade(IniFile &c, Platform platform)
{
    bool changed = false;
    auto add_missing = [&](const QString &section, const char *key, const QString &value) {
        if (c.has_option(section, QLatin1String(key)))
            return false;
        c.set_text(section, QLatin1String(key), value);
        changed = true;
        return true;
    };
    const QString general = QStringLiteral("general");
    // A file without a general section gets one rather than failing at start.
    c.add_section(general);
    add_missing(general, "max_upload_kibs", QStringLiteral("0"));
    add_missing(general, "backup_connected_file_systems", QStringLiteral("No"));
    add_missing(general, "num_backup_threads", QStringLiteral("1"));
    add_missing(general, "use_cache", QStringLiteral("True"));
    add_missing(general, "cache_ttl_in_days", QStringLiteral("30"));
    add_missing(general, "cache_size_percent", QStringLiteral("15"));
    add_missing(general, "language", QStringLiteral("en"));
    const QString maintenance = QStringLiteral("maintenance");
    c.add_section(maintenance);
    add_missing(maintenance, "interval_days", QStringLiteral("7"));
    add_missing(maintenance, "date", QStringLiteral("2025-01-01"));

    // Keys every working file has. A file cut short (or edited) without them
    // would quietly stop the backups or back up nothing, so they get the values
    // a set-up writes.
    const QString schedule = QStringLiteral("Automatic");
    const QString inclusions = QStringLiteral("inclusions");
    const QString exclusions = QStringLiteral("exclusions");
    c.add_section(inclusions);
    c.add_section(exclusions);
    auto restore = [&](const QString &section, const char *key, const QString &value) {
        if (add_missing(section, key, value))
            get_logger().warning(
                QStringLiteral("config.ini had no %1 in [%2]; it is set again to %3")
                    .arg(QLatin1String(key), section, quoted(value)));
    };
    restore(general, "backup_schedule", schedule);
    restore(inclusions, "paths",
            default_inclusions(
                platform, platform == Platform::Windows ? get_windows_drives() : QStringList()));
    restore(exclusions, "paths", default_exclusions(platform));
    return changed;
}

// What start-up found in config.ini before the liveness test (NotRead: it did
// not look, so the second half has nothing to settle).
enum class StartFinding { NotRead, Missing, Loaded, Damaged, Unreadable, NotAFile };

struct StartState
{
    StartFinding finding = StartFinding::NotRead;
    // What a damaged file lost, or why the file cannot be used.
    QStringList problems;
};

StartState &start_state()
{
    static StartState state;
    return state;
}

// Start-up's problems go to the log and to standard error (nothing else shows
// them before the windows exist).
void tell(LogLevel level, const QString &line)
{
    get_logger().log(level, line);
    std::fprintf(stderr, "corvane: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

void save_at_start(const QString &what)
{
    try {
        save_config();
    } catch (const ConfigError &e) {
        // The program goes on with what it holds in memory; the next save tries again.
        tell(LogLevel::Error,
             QStringLiteral("%1 could not be written (%2); the settings are kept in "
                            "memory until a later save succeeds")
                 .arg(what, e.message()));
    }
}

} // namespace

void load_config_at_start()
{
    StartState state;
    const QString path = CONFIG_PATH();
    const QFileInfo info(path);
    IniFile loaded = fresh_config();
    if (!info.exists() && !info.isSymLink()) {
        state.finding = StartFinding::Missing;
    } else if (!info.exists()) {
        state.finding = StartFinding::Unreadable;
        state.problems << QStringLiteral("it is a link to nothing");
    } else if (!info.isFile()) {
        state.finding = StartFinding::NotAFile;
        state.problems << (info.isDir() ? QStringLiteral("it is a folder")
                                        : QStringLiteral("it is not a file"));
    } else {
        try {
            IniFile read;
            QStringList problems;
            read.read_file(path, &problems);
            if (read.sections().isEmpty() && problems.isEmpty())
                problems << (info.size() == 0 ? QStringLiteral("the file is empty")
                                              : QStringLiteral("the file holds no section"));
            if (!read.sections().isEmpty())
                loaded = read;
            state.finding = problems.isEmpty() ? StartFinding::Loaded : StartFinding::Damaged;
            state.problems = problems;
        } catch (const ConfigError &e) {
            state.finding = StartFinding::Unreadable;
            state.problems << e.message();
        }
    }
    config() = loaded;
    start_state() = state;
}

ConfigStartResult settle_config_at_start()
{
    // Only the instance that runs now gets here: a temporary file can no longer
    // belong to a save in progress.
    remove_leftover_temporary_files();
    const StartState state = std::exchange(start_state(), StartState());
    ConfigStartResult result;
    switch (state.finding) {
    case StartFinding::NotRead:
        break;
    case StartFinding::Missing:
        save_at_start(QStringLiteral("The new config.ini"));
        break;
    case StartFinding::Loaded:
        try {
            add_new_variables();
        } catch (const ConfigError &e) {
            tell(LogLevel::Error,
                 QStringLiteral("config.ini could not be upgraded (%1); the program goes "
                                "on with the values in memory")
                     .arg(e.message()));
        }
        break;
    case StartFinding::Damaged: {
        const QString aside = aside_path();
        QFile broken(CONFIG_PATH());
        if (!broken.copy(aside)) {
            // Without a copy aside the damaged file is left as it is for now.
            tell(LogLevel::Error,
                 QStringLiteral("config.ini is damaged and could not be kept aside (%1); "
                                "the program goes on with what it could read")
                     .arg(broken.errorString()));
            config().transaction([](IniFile &c) { upgrade(c, current_platform()); });
        } else {
            tell(LogLevel::Error,
                 QStringLiteral("config.ini is damaged; kept as %1, the program goes on "
                                "with what it could read")
                     .arg(aside));
            config().transaction([](IniFile &c) { upgrade(c, current_platform()); });
            save_at_start(QStringLiteral("The repaired config.ini"));
        }
        const qsizetype shown = std::min<qsizetype>(state.problems.size(), MAX_LOGGED_PROBLEMS);
        for (qsizetype i = 0; i < shown; ++i)
            tell(LogLevel::Error, QStringLiteral("config.ini: ") + state.problems.at(i));
        if (state.problems.size() > shown)
            tell(LogLevel::Error,
                 QStringLiteral("config.ini: %1 more problems").arg(state.problems.size() - shown));
        break;
    }
    case StartFinding::Unreadable: {
        const QString aside = aside_path();
        QFile unreadable(CONFIG_PATH());
        if (!unreadable.rename(aside)) {
            // Saving over it would lose it: better to stop and say so.
            result.ok = false;
            result.exit_code = CONFIG_UNUSABLE_EXIT_CODE;
            result.message
                = QStringLiteral("config.ini cannot be read (%1) nor kept aside (%2); "
                                 "Corvane cannot start")
                      .arg(state.problems.join(QStringLiteral("; ")), unreadable.errorString());
            tell(LogLevel::Critical, result.message);
            break;
        }
        tell(LogLevel::Error,
             QStringLiteral("config.ini cannot be read (%1); kept as %2, starting with a "
                            "fresh one")
                 .arg(state.problems.join(QStringLiteral("; ")), aside));
        save_at_start(QStringLiteral("The new config.ini"));
        break;
    }
    case StartFinding::NotAFile:
        // A folder is the user's; nothing is moved, and nothing could be saved.
        result.ok = false;
        result.exit_code = CONFIG_UNUSABLE_EXIT_CODE;
        result.message
            = QStringLiteral("%1 cannot be used: %2. Move it away and start Corvane again.")
                  .arg(CONFIG_PATH(), state.problems.join(QStringLiteral("; ")));
        tell(LogLevel::Critical, result.message);
        break;
    }
    return result;
}

ConfigStartResult init_config()
{
    load_config_at_start();
    return settle_config_at_start();
}

void load_config()
{
    ConfigFile &file = config_file();
    const quint64 written = file.written;
    if (file.taken != written)
        return; // a save is on its way: the file is older than memory
    IniFile from_file;
    if (!from_file.read_file(CONFIG_PATH()))
        return;
    config().transaction([&](IniFile &c) {
        if (file.taken == written && file.written == written)
            c.merge(from_file);
    });
}

void save_config()
{
    config().transaction([](IniFile &c) {
        const quint64 number = take_config_state(c.to_string().toUtf8());
        c.after_transaction([number] { write_config_up_to(number); });
    });
}

bool add_new_variables(Platform platform)
{
    bool changed = false;
    config().transaction([&changed, platform](IniFile &c) {
        changed = upgrade(c, platform);
        if (changed)
            save_config();
    });
    return changed;
}

void copy_config_with_username()
{
    IniFile &c = config();
    c.transaction([](IniFile &c) {
        const QString meta = QStringLiteral("meta");
        const QString username = c.get(meta, QStringLiteral("username"), QString()).trimmed();
        c.add_section(meta);
        c.set(meta, QStringLiteral("auth_token"), QString());
        if (username.isEmpty())
            throw ConfigError(QStringLiteral("Username is not set in config."));
        if (!is_usable_username(username))
            throw ConfigError(QStringLiteral("Username cannot name a file: ") + username);
        const QString path = user_config_path(username);
        c.write_file(path);
        print_line(QStringLiteral("Config file saved as ") + path);
        if (QFileInfo::exists(CONFIG_PATH()) || QFileInfo(CONFIG_PATH()).isSymLink()) {
            // As the newest state: a save taken before must not bring the file back.
            put_config_file(std::nullopt);
            print_line(QStringLiteral("Deleted old config file: ") + CONFIG_PATH());
        }
    });
}

bool is_user_config_path_exists(const QString &username)
{
    const bool exists = is_usable_username(username) && QFile::exists(user_config_path(username));
    if (!exists)
        print_line(QStringLiteral("Config file for user '") + username
                   + QStringLiteral("' not found."));
    return exists;
}

bool restore_config_from_username(const QString &username)
{
    if (!is_usable_username(username))
        return false;
    const QString copy_path = user_config_path(username);
    if (!QFile::exists(copy_path))
        return false;
    bool restored = false;
    config().transaction([&](IniFile &c) {
        const QString meta = QStringLiteral("meta");
        const QString token = c.get(meta, QStringLiteral("auth_token"), QString());
        IniFile copy;
        copy.read_file(copy_path);
        copy.add_section(meta);
        copy.set_text(meta, QStringLiteral("auth_token"), token);
        // Written before the copy goes: a failure here leaves the copy in place.
        put_config_file(copy.to_string().toUtf8());
        QFile::remove(copy_path);
        print_line(QStringLiteral("Config restored from ") + copy_path + QStringLiteral(" to ")
                   + CONFIG_PATH() + QStringLiteral(", keeping auth_token intact."));
        // What load_config would merge from the file just written.
        c.merge(copy);
        restored = true;
    });
    return restored;
}

} // namespace corvane
