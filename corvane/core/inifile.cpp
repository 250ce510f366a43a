/*
 * Keeps configparser-style INI text as an ordered list of sections, each an ordered list of keys
 * and values. Text goes through parse, which builds a separate list, and merge_sections lays that
 * list over m_sections; to_string turns the document back into text. Values are held raw, and get
 * expands their "%(key)s" references at reading time, looking in the asking section first and in
 * DEFAULT after it. m_mutex guards the sections, the revision and the queue of a transaction. It
 * has to be recursive, as methods that hold it call others that lock it again, and a transaction
 * holds it while its function uses the document.
 */
#include "core/inifile.h"

#include "core/files.h"

#include <QFile>
#include <QMutex>
#include <QRegularExpression>

#include <climits>
#include <exception>
#include <utility>

namespace corvane {

namespace {

// Keys of this section stand in for keys missing from the others. sections(), has_section() and
// get_raw() do not treat it as an ordinary section, while options(), set() and remove_option()
// accept its name.
const QString DEFAULT_SECTION = QStringLiteral("DEFAULT");
// Both limits on expansion are needed: "a = %(a)s" adds no text and is stopped only by the depth,
// while a shallow chain of values that each name the next one many times is stopped by the length.
constexpr int MAX_INTERPOLATION_DEPTH = 10;
constexpr qsizetype MAX_INTERPOLATED_LENGTH = 1 << 20;
// Messages quote values and lines; a line of a damaged file may be megabytes of
// anything, so a quote keeps to this many characters of escaped text.
constexpr qsizetype MAX_QUOTED_LENGTH = 80;

// What Python's repr() escapes: control, format, private, unassigned and separator characters.
bool is_unprintable(char32_t c)
{
    // The ordinary space falls under Separator_Space too, so the caller has to exempt it; a
    // no-break space does get escaped, as \xa0.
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

} // namespace

// Python's repr() of a text, as configparser puts it into its messages, cut to
// MAX_QUOTED_LENGTH characters (then "..." follows the closing quote): every
// character that is not printable is escaped, so a quote is always a short,
// printable piece of text.
QString quoted(const QString &text)
{
    // Cutting first keeps the work small for a huge line. The quote character is then chosen from
    // this part alone.
    const QString head = text.left(MAX_QUOTED_LENGTH);
    // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
    // both kinds goes in single quotes with its single ones escaped.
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
        // The limit counts the opening quote and the escaped form, and a piece goes in whole or
        // not at all, so no escape is cut in the middle. A text of 80 plain letters therefore
        // shows 79 of them, then the closing quote and "...".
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

namespace {

// Shared by interpolate and set, so that what set accepts as a reference is what interpolate can
// read. The name is capture 1 and must have at least one character: "%()s" is no reference.
const QRegularExpression &key_reference()
{
    static const QRegularExpression re(QStringLiteral("%\\(([^)]+)\\)s"));
    return re;
}

// Keys are stored and looked up in lower case, so their case does not count; section names are
// compared exactly. find_value expects a key that has been through here.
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

// Expects text already stripped. Only whole lines are comments: in "k = a ; b" the value is "a ;
// b".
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

} // namespace

// The base class holds bytes, so the text is kept as UTF-8 and message() decodes it again.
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

// The two locks are taken one after the other, never together, so two threads assigning in
// opposite directions cannot block each other. The revision moves on from this object's own count
// instead of taking over the other's.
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
    ++m_revision;
    return *this;
}

// The pointer leads into m_sections: it holds only while the caller keeps the lock and until a
// section is added or the list is replaced.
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

// Works on the text alone and touches no member, so it needs no lock. A null `problems` means
// strict reading, which throws at the first problem; otherwise each problem is noted there and
// reading goes on.
QList<IniFile::Section> IniFile::parse(const QString &text, QStringList *problems)
{
    struct Parsed
    {
        QString name;
        QList<QPair<QString, QStringList>> items;
    };
    QList<Parsed> parsed;
    // An index, not a pointer, because appending to `parsed` may move its elements. It is -1 until
    // the first section header.
    qsizetype current = -1;
    // Whether the last option may take continuation lines.
    bool has_value = false;
    // The indentation of the last section or option line; only a line indented further than this
    // continues a value.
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

    // The match is greedy and open at the end: "[a] ; note" gives the name "a", and "[a]b]" gives
    // "a]b".
    static const QRegularExpression section_re(QStringLiteral("^\\[(.+)\\]"));
    // The first group is lazy, so the line splits at its first "=" or ":": "a = b=c" gives the key
    // "a" and the value "b=c".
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
        // Only lenient reading sets `dropping`, so `problems` is not null here. A line at or left
        // of the dropped line's indentation ends the dropping and is read normally.
        if (dropping && cur_indent > drop_indent) {
            problems->append(
                QStringLiteral("line %1 continued a dropped line and was dropped too").arg(number));
            continue;
        }
        dropping = false;
        // Tested before the section and option patterns, so an indented "[x]" or "b = 2" below an
        // option is part of its value. "k = a" followed by "  b" gives "a\nb".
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
            // In lenient reading a repeated section gets here with `existing` set and goes on
            // filling the first one, so a name occurs once in the result.
            if (existing < 0) {
                parsed.append(Parsed {name, {}});
                existing = parsed.size() - 1;
            }
            current = existing;
            // Without this, an indented first option of the section would be taken as the
            // continuation of the previous section's last value.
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
        // Covers a line without "=" or ":" as well as one with nothing before it, such as "= 5".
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
        // Within one text the first value wins and the repeat goes with its continuation lines;
        // between texts, merge_sections lets the later value win.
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
            // Blank lines were collected before it was known whether the value went on, so those
            // at the end are trimmed here: the lines "a", "", "b", "" become "a\n\nb". The final
            // line break of a text also leaves such an empty line.
            QString joined = item.second.join(QLatin1Char('\n'));
            while (!joined.isEmpty() && is_py_space(joined.back()))
                joined.chop(1);
            section.items.append({item.first, joined});
        }
        sections.append(std::move(section));
    }
    return sections;
}

// The caller holds m_mutex. Incoming values replace those of the same key in place, new keys and
// sections go to the end, and everything else stays. The revision rises even if nothing differs.
void IniFile::merge_sections(const QList<Section> &sections)
{
    ++m_revision;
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
    // Locked only now, so other threads can use the document during the parsing.
    QMutexLocker lock(&m_mutex);
    merge_sections(sections);
}

// Copies under the other's lock and merges under this one's, never holding both. Merging a
// document into itself changes nothing, not even the revision.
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
    // readAll() has no failure result of its own, so the error state is checked afterwards;
    // otherwise a file read halfway would pass for a whole one.
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ConfigError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QString text = QString::fromUtf8(data);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // Text files end their lines in "\n", "\r\n" or (old editors) "\r".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Comes after the "\r\n" step: done first, it would turn "\r\n" into two line breaks and put a
    // blank line after each line.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    read_string(text, problems);
    return true;
}

// Comments are not part of the sections, so a file that is read and written again loses them.
// DEFAULT comes first wherever it stands in the list, and is left out when it has no keys.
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
    // The lock taken in to_string is released before the disk is touched, so a slow write holds up
    // other threads only if the caller has the lock itself.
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

// An existing section keeps its keys, and the revision then stays as it is.
void IniFile::add_section(const QString &section)
{
    QMutexLocker lock(&m_mutex);
    if (!find_section(section)) {
        m_sections.append(Section {section, {}});
        ++m_revision;
    }
}

// The section's own keys come first, then the defaults it does not override: own keys a, b and
// defaults b, c give a, b, c.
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

// An unknown section is no error here, and a key in DEFAULT answers true even then. Callers who
// need the section to exist must ask has_section too, as get with a fallback does.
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

// The caller holds the lock for as long as it uses the pointer. Null means that neither the
// section nor DEFAULT has the key.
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

// Appends the expanded `value` to `out`, calling itself for values that hold references of their
// own. `section` stays the one first asked, so a default "dir = %(root)s/x" uses that section's
// own root if it has one. `key` and `raw` are passed down only for the messages.
void IniFile::interpolate(QString &out, const Section &section, const QString &key,
                          const QString &raw, const QString &value, int depth) const
{
    // get starts at depth 1, so "a = %(a)s" is expanded ten times and fails on entering depth 11.
    if (depth > MAX_INTERPOLATION_DEPTH)
        throw InterpolationError(
            QStringLiteral(
                "Recursion limit exceeded in value substitution: option %1 in section %2 "
                "contains an interpolation key which cannot be substituted in %3 steps. "
                "Raw value: %4")
                .arg(quoted(key), quoted(section.name))
                .arg(MAX_INTERPOLATION_DEPTH)
                .arg(quoted(raw)));
    // `out` is shared by all levels of the recursion, so the limit holds for the whole result, not
    // for each part.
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
    // A view into `value`, which in nested calls lies in m_sections; the lock held by get keeps it
    // valid.
    QStringView rest = value;
    while (!rest.isEmpty()) {
        const qsizetype p = rest.indexOf(QLatin1Char('%'));
        if (p < 0) {
            append(rest);
            break;
        }
        append(rest.left(p));
        rest = rest.mid(p);
        // A "%" at the very end gives a null character here and so ends in the error branch below.
        const QChar c = rest.size() > 1 ? rest.at(1) : QChar();
        if (c == QLatin1Char('%')) {
            append(u"%");
            rest = rest.mid(2);
        } else if (c == QLatin1Char('(')) {
            // The match is anchored to this "%". A free search in "%(a)x %(b)s" would find the
            // later reference and take it for this one.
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

// One lock spans the check in get_raw and the expansion, so the section cannot vanish between them
// and find_section cannot return null here.
QString IniFile::get(const QString &section, const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    const QString raw = get_raw(section, key);
    QString out;
    interpolate(out, *find_section(section), option_key(key), raw, raw, 1);
    return out;
}

// The fallback covers only a missing section or key; a value that is there but cannot be expanded
// still throws.
QString IniFile::get(const QString &section, const QString &key, const QString &fallback) const
{
    QMutexLocker lock(&m_mutex);
    if (!has_section(section) || !has_option(section, key))
        return fallback;
    return get(section, key);
}

// Also answers the fallback when a ConfigError comes up on the way, so a damaged value reads like
// a missing one.
QString IniFile::get_or(const QString &section, const QString &key, const QString &fallback) const
{
    try {
        return get(section, key, fallback);
    } catch (const ConfigError &) {
        return fallback;
    }
}

// False is also the answer for a text that is no boolean, so the caller must look at `ok`, which
// may not be null. Case does not count, but surrounding spaces do.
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

// An empty answer means the value can be stored. Tabs count as control characters here and are
// refused.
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
    // Starts at the second line because the first is written after "key = ", where a "#" is
    // harmless: "#fff" can be stored.
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (is_comment(py_strip(lines.at(i))))
            return QStringLiteral(
                "a line that begins with '#' or ';', which would read as a comment");
    return QString();
}

// All checks on the value come before the lock and before any change, so a refused value leaves
// the document as it was. The section must exist already; it is not created.
void IniFile::set(const QString &section, const QString &key, const QString &value)
{
    QString check = value;
    // "%%" has to go before the references: in "%%(a)s" it leaves the plain text "(a)s", while the
    // other order would leave a lone "%" and refuse the value. "100%" is refused, "100%%" is not.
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
    ++m_revision;
    for (auto &item : s->items) {
        if (item.first == k) {
            item.second = value;
            return;
        }
    }
    s->items.append({k, value});
}

// For text meant literally: "50%" is stored as "50%%", which get turns back into "50%" while
// get_raw shows the doubled form.
void IniFile::set_text(const QString &section, const QString &key, const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    set(section, key, escaped);
}

// Removes only the section's own entry, so a default of the same key shows through afterwards. The
// revision changes only if something was removed.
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
            ++m_revision;
            return true;
        }
    }
    return false;
}

void IniFile::clear()
{
    QMutexLocker lock(&m_mutex);
    m_sections.clear();
    // Counts on instead of starting again, so a revision noted earlier does not come back.
    ++m_revision;
}

quint64 IniFile::revision() const
{
    QMutexLocker lock(&m_mutex);
    return m_revision;
}

// Runs `fn` under the lock, so other threads see all of its changes or none yet. Transactions may
// nest: work queued in an inner one waits for the outermost to end, and then runs after this level
// has released the lock.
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
            // Kept instead of let through, so that the depth is counted down and the queued work
            // still runs before the error reaches the caller.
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
            // Only the first failure is reported, one of `fn` before one of the work; a failing
            // piece does not keep the later ones from running.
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
    // With no transaction open, the work runs at once on the calling thread, outside the lock
    // taken above, and its exceptions go straight to the caller.
    work();
}

} // namespace corvane
