#include "config.h"

#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <climits>

namespace corvane {

namespace {

const QString DEFAULT_SECTION = QStringLiteral("DEFAULT");
constexpr int MAX_INTERPOLATION_DEPTH = 10;
constexpr qsizetype MAX_INTERPOLATED_LENGTH = 1 << 20;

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

// Python's repr() of a text, as configparser puts it into its messages.
QString py_repr(const QString &text)
{
    const bool use_double = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"'));
    const QChar quote = use_double ? QLatin1Char('"') : QLatin1Char('\'');
    QString out = quote;
    for (const char32_t c : text.toUcs4()) {
        if (c == U'\\')
            out += QStringLiteral("\\\\");
        else if (c == quote.unicode())
            out += QLatin1Char('\\') + quote;
        else if (c == U'\n')
            out += QStringLiteral("\\n");
        else if (c == U'\t')
            out += QStringLiteral("\\t");
        else if (c == U'\r')
            out += QStringLiteral("\\r");
        else if (c != U' ' && is_unprintable(c))
            out += c < 0x100 ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
                : c < 0x10000 ? QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'))
                              : QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out + quote;
}

const QRegularExpression &key_reference()
{
    static const QRegularExpression re(QStringLiteral("%\\(([^)]+)\\)s"));
    return re;
}

QString option_key(const QString &key) { return key.toLower(); }

// Python's idea of white space, which configparser strips: Qt's plus the four
// information separators U+001C..U+001F.
bool is_py_space(QChar c) { return c.isSpace() || (c.unicode() >= 0x1c && c.unicode() <= 0x1f); }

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

QString ConfigError::message() const { return QString::fromStdString(what()); }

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

void IniFile::read_string(const QString &text)
{
    // Parse into a list of its own first, so a text that fails leaves this
    // document as it was.
    struct Parsed
    {
        QString name;
        QList<QPair<QString, QStringList>> items;
    };
    QList<Parsed> parsed;
    Parsed *current = nullptr;
    QStringList *current_value = nullptr;
    qsizetype indent_level = 0;

    static const QRegularExpression section_re(QStringLiteral("^\\[(.+)\\]"));
    static const QRegularExpression option_re(QStringLiteral("^(.*?)\\s*([=:])\\s*(.*)$"));

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype number = 0; number < lines.size(); ++number) {
        QString line = lines.at(number);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString value = py_strip(line);
        if (value.startsWith(QLatin1Char('#')) || value.startsWith(QLatin1Char(';')))
            continue;
        if (value.isEmpty()) {
            // An empty line inside a value is kept when the value goes on after it.
            if (current_value)
                current_value->append(QString());
            else
                indent_level = LLONG_MAX;
            continue;
        }
        qsizetype cur_indent = 0;
        while (cur_indent < line.size() && is_py_space(line.at(cur_indent)))
            ++cur_indent;
        if (current && current_value && cur_indent > indent_level) {
            current_value->append(value);
            continue;
        }
        indent_level = cur_indent;
        const auto section_match = section_re.match(value);
        if (section_match.hasMatch()) {
            const QString name = section_match.captured(1);
            current = nullptr;
            for (Parsed &p : parsed) {
                if (p.name != name)
                    continue;
                // The defaults may be given in several blocks; their keys still may not repeat.
                if (name != DEFAULT_SECTION)
                    throw ConfigParseError(QStringLiteral("While reading: section %1 already exists (line %2)")
                                               .arg(py_repr(name))
                                               .arg(number + 1));
                current = &p;
            }
            if (!current) {
                parsed.append(Parsed {name, {}});
                current = &parsed.last();
            }
            current_value = nullptr;
            continue;
        }
        if (!current)
            throw ConfigParseError(QStringLiteral("File contains no section headers.\nline: %1, %2")
                                       .arg(number + 1)
                                       .arg(py_repr(line)));
        const auto option_match = option_re.match(value);
        const QString key = option_match.hasMatch() ? option_key(py_strip(option_match.captured(1)))
                                                    : QString();
        if (key.isEmpty())
            throw ConfigParseError(
                QStringLiteral("Source contains parsing errors:\n\t[line %1]: %2").arg(number + 1).arg(py_repr(line)));
        for (const auto &item : current->items)
            if (item.first == key)
                throw ConfigParseError(
                    QStringLiteral("While reading: option %1 in section %2 already exists (line %3)")
                        .arg(py_repr(key), py_repr(current->name))
                        .arg(number + 1));
        current->items.append({key, QStringList {py_strip(option_match.captured(3))}});
        current_value = &current->items.last().second;
    }

    QMutexLocker lock(&m_mutex);
    for (const Parsed &p : parsed) {
        Section *target = find_section(p.name);
        if (!target) {
            m_sections.append(Section {p.name, {}});
            target = &m_sections.last();
        }
        for (const auto &item : p.items) {
            QString joined = item.second.join(QLatin1Char('\n'));
            while (!joined.isEmpty() && is_py_space(joined.back()))
                joined.chop(1);
            bool replaced = false;
            for (auto &existing : target->items) {
                if (existing.first == item.first) {
                    existing.second = joined;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                target->items.append({item.first, joined});
        }
    }
}

bool IniFile::read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file deleted a moment ago (at logout) is a missing file, not an error.
        if (!file.exists())
            return false;
        throw ConfigError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    const QByteArray data = file.readAll();
    QString text = QString::fromUtf8(data);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // Text files end their lines in "\n", "\r\n" or (old editors) "\r".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    read_string(text);
    return true;
}

QString IniFile::to_string() const
{
    QMutexLocker lock(&m_mutex);
    QString out;
    auto write_section = [&out](const Section &s) {
        out += QLatin1Char('[') + s.name + QStringLiteral("]\n");
        for (const auto &item : s.items) {
            QString value = item.second;
            value.replace(QLatin1Char('\n'), QStringLiteral("\n\t"));
            out += item.first + QStringLiteral(" = ") + value + QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    };
    if (const Section *defaults = find_section(DEFAULT_SECTION); defaults && !defaults->items.isEmpty())
        write_section(*defaults);
    for (const Section &s : m_sections)
        if (s.name != DEFAULT_SECTION)
            write_section(s);
    return out;
}

void IniFile::write_file(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    if (!write_file_atomic(path, to_string().toUtf8()))
        throw ConfigError(QStringLiteral("Cannot write %1").arg(path));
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
        throw NoSectionError(QStringLiteral("No section: %1").arg(py_repr(section)));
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
        throw NoSectionError(QStringLiteral("No section: %1").arg(py_repr(section)));
    const QString k = option_key(key);
    if (const QString *value = find_value(*s, k))
        return *value;
    throw NoOptionError(QStringLiteral("No option %1 in section: %2").arg(py_repr(k), py_repr(section)));
}

void IniFile::interpolate(QString &out, const Section &section, const QString &key,
                          const QString &raw, const QString &value, int depth) const
{
    if (depth > MAX_INTERPOLATION_DEPTH)
        throw InterpolationError(
            QStringLiteral("Recursion limit exceeded in value substitution: option %1 in section %2 "
                           "contains an interpolation key which cannot be substituted in %3 steps. "
                           "Raw value: %4")
                .arg(py_repr(key), py_repr(section.name))
                .arg(MAX_INTERPOLATION_DEPTH)
                .arg(py_repr(raw)));
    auto append = [&out, &key, &section](QStringView text) {
        // A few keys referring to each other many times over would otherwise make a
        // value of gigabytes out of a short file.
        if (out.size() + text.size() > MAX_INTERPOLATED_LENGTH)
            throw InterpolationError(
                QStringLiteral("Value substitution of option %1 in section %2 grows beyond %3 characters")
                    .arg(py_repr(key), py_repr(section.name))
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
                throw InterpolationError(QStringLiteral("bad interpolation variable reference %1")
                                             .arg(py_repr(rest.toString())));
            const QString var = option_key(m.captured(1));
            rest = rest.mid(m.capturedLength(0));
            const QString *found = find_value(section, var);
            if (!found)
                throw InterpolationError(
                    QStringLiteral("Bad value substitution: option %1 in section %2 contains an "
                                   "interpolation key %3 which is not a valid option name. Raw value: %4")
                        .arg(py_repr(key), py_repr(section.name), py_repr(var), py_repr(raw)));
            if (found->contains(QLatin1Char('%')))
                interpolate(out, section, key, raw, *found, depth + 1);
            else
                append(*found);
        } else {
            throw InterpolationError(
                QStringLiteral("'%' must be followed by '%' or '(', found: %1").arg(py_repr(rest.toString())));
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
        throw BooleanValueError(QStringLiteral("Not a boolean: %1").arg(value));
    return result;
}

void IniFile::set(const QString &section, const QString &key, const QString &value)
{
    QString check = value;
    check.replace(QStringLiteral("%%"), QString());
    check.remove(key_reference());
    if (const qsizetype at = check.indexOf(QLatin1Char('%')); at >= 0)
        throw InterpolationError(QStringLiteral("invalid interpolation syntax in %1 at position %2")
                                     .arg(py_repr(value))
                                     .arg(at));
    QMutexLocker lock(&m_mutex);
    Section *s = find_section(section);
    if (!s)
        throw NoSectionError(QStringLiteral("No section: %1").arg(py_repr(section)));
    const QString k = option_key(key);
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
        throw NoSectionError(QStringLiteral("No section: %1").arg(py_repr(section)));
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
    QMutexLocker lock(&m_mutex);
    fn(*this);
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

void init_config()
{
    if (!QFile::exists(CONFIG_PATH())) {
        config() = fresh_config();
        save_config();
        return;
    }
    try {
        load_config();
    } catch (const ConfigParseError &e) {
        // Keep the unreadable file for the user and start over with a fresh one.
        const QString aside = CONFIG_PATH() + QStringLiteral(".broken-")
            + now_local().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QFile::rename(CONFIG_PATH(), aside);
        fprintf(stderr, "config.ini could not be read (%s); kept as %s, starting with a fresh one\n",
                e.what(), qUtf8Printable(aside));
        config() = fresh_config();
        save_config();
        return;
    }
    add_new_variables();
}

void load_config()
{
    // Read under the lock: content read before another thread's change and save,
    // but merged after them, would quietly undo that change in memory (and in the
    // file at the next save).
    config().transaction([](IniFile &c) { c.read_file(CONFIG_PATH()); });
}

void save_config() { config().write_file(CONFIG_PATH()); }

bool add_new_variables()
{
    bool changed = false;
    config().transaction([&changed](IniFile &c) {
        auto add_missing = [&](const QString &section, const char *key, const char *value) {
            if (!c.has_option(section, QLatin1String(key))) {
                c.set(section, QLatin1String(key), QLatin1String(value));
                changed = true;
            }
        };
        const QString general = QStringLiteral("general");
        // A file without a general section gets one rather than failing at start.
        c.add_section(general);
        add_missing(general, "max_upload_kibs", "0");
        add_missing(general, "backup_connected_file_systems", "No");
        add_missing(general, "num_backup_threads", "1");
        add_missing(general, "use_cache", "True");
        add_missing(general, "cache_ttl_in_days", "30");
        add_missing(general, "cache_size_percent", "15");
        add_missing(general, "language", "en");
        const QString maintenance = QStringLiteral("maintenance");
        c.add_section(maintenance);
        add_missing(maintenance, "interval_days", "7");
        add_missing(maintenance, "date", "2025-01-01");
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
        QFile current(CONFIG_PATH());
        if (current.exists()) {
            if (!current.remove())
                throw ConfigError(QStringLiteral("Cannot delete %1: %2").arg(CONFIG_PATH(), current.errorString()));
            print_line(QStringLiteral("Deleted old config file: ") + CONFIG_PATH());
        }
    });
}

bool is_user_config_path_exists(const QString &username)
{
    const bool exists = is_usable_username(username) && QFile::exists(user_config_path(username));
    if (!exists)
        print_line(QStringLiteral("Config file for user '") + username + QStringLiteral("' not found."));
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
        copy.write_file(CONFIG_PATH());
        QFile::remove(copy_path);
        print_line(QStringLiteral("Config restored from ") + copy_path + QStringLiteral(" to ")
                   + CONFIG_PATH() + QStringLiteral(", keeping auth_token intact."));
        load_config();
        restored = true;
    });
    return restored;
}

} // namespace corvane
