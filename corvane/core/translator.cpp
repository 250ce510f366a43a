/*
 * Looks up texts in JSON catalogues, one for each domain and language, reads a catalogue when it
 * is first needed and fills the placeholders of the entry found. Lookups share one state behind a
 * mutex; the first call that needs it sets the folder and the language, and a later change of
 * language keeps the catalogues already read. A text missing in the current language is sought in
 * English, and failing that its key is shown. Counted texts choose a plural form first. Numbers,
 * dates and the toolkit's own texts follow the same current language.
 */
#include "core/translator.h"

#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLibraryInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTranslator>

namespace corvane {

namespace {

const QString FALLBACK_LANGUAGE = QStringLiteral("en");

// The fields are read and written only with the mutex held; the functions ending in _locked rely
// on their caller for that.
struct TranslatorState
{
    QMutex mutex;
    bool initialized = false;
    QString folder;
    QString language = FALLBACK_LANGUAGE;
    // language -> "Domain.text" -> shown text
    QHash<QString, QHash<QString, QString>> texts;
    // "language/Domain" of every file already read, or found missing or unreadable,
    // so a text missing from a catalogue never costs another file read.
    QSet<QString> attempted;
};

// Built on the first call; C++ lets only one thread construct it when several arrive together.
TranslatorState &state()
{
    static TranslatorState s;
    return s;
}

// Language codes and domains become part of a file name; only plain names may,
// so a configured language such as "../x" can never reach outside the folder.
bool is_plain_name(const QString &name)
{
    // A dot is refused as well as a slash, so a name can add neither a parent step nor an
    // extension of its own.
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
            || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Only emptiness is checked here. A code without catalogues stays the current language, and its
// texts then come from English.
QString configured_language()
{
    // A value the store cannot read counts as no choice made.
    const QString language
        = config().get_or(QStringLiteral("general"), QStringLiteral("language")).trimmed();
    return language.isEmpty() ? FALLBACK_LANGUAGE : language;
}

// Called with the mutex held. Messages for the log are collected and written by
// the caller after unlocking, so the logger never runs under this lock.
void initialize_locked(TranslatorState &s, QStringList *log_errors)
{
    // Set even when the folder turns out to be missing, so later lookups neither repeat the check
    // nor log it again.
    s.initialized = true;
    s.folder = TRANSLATIONS_PATH();
    s.language = configured_language();
    // Both are emptied together: a key left in attempted would keep its file from being read again
    // after the texts are gone.
    s.texts.clear();
    s.attempted.clear();
    if (!QFileInfo(s.folder).isDir())
        log_errors->append(QStringLiteral("Translations folder not found: ") + s.folder
                           + QStringLiteral("; texts are shown in English."));
}

// Reads "<domain>.<language>.json" once per run. A missing file is normal (the
// lookup falls back to English); a file that is not a JSON object is logged and
// treated as missing.
void load_domain_locked(TranslatorState &s, const QString &language, const QString &domain,
                        QStringList *log_errors)
{
    const QString attempt_key = language + QLatin1Char('/') + domain;
    if (s.attempted.contains(attempt_key))
        return;
    // Marked before the checks and the read, so that each early return below also uses up the one
    // attempt.
    s.attempted.insert(attempt_key);
    if (!is_plain_name(language) || !is_plain_name(domain))
        return;

    const QString path = s.folder + QLatin1Char('/') + domain + QLatin1Char('.') + language
        + QStringLiteral(".json");
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        log_errors->append(QStringLiteral("Translation file cannot be read: ") + path);
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        log_errors->append(QStringLiteral("Translation file is not valid JSON: ") + path
                           + QStringLiteral(" (") + error.errorString()
                           + QStringLiteral(" at offset ") + QString::number(error.offset)
                           + QLatin1Char(')'));
        return;
    }
    if (!document.isObject()) {
        log_errors->append(QStringLiteral("Translation file does not hold one object: ") + path);
        return;
    }
    const QJsonObject object = document.object();
    // The domains of one language share this table; the domain in front of each key keeps equal
    // texts of two domains apart.
    QHash<QString, QString> &texts = s.texts[language];
    int skipped = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A wrong entry costs only itself: the rest of the catalogue stays usable, and one log
        // line gives the number skipped.
        if (!it.value().isString()) {
            ++skipped;
            continue;
        }
        texts.insert(domain + QLatin1Char('.') + it.key(), it.value().toString());
    }
    if (skipped > 0)
        log_errors->append(QStringLiteral("Translation file has ") + QString::number(skipped)
                           + QStringLiteral(" entries that are not texts: ") + path);
}

// Searches the texts in memory first and turns to the domain's file only on a miss. Once that file
// has been attempted, a further miss costs hash lookups alone and leaves *entry untouched.
bool find_locked(TranslatorState &s, const QString &language, const QString &domain,
                 const QString &key, QString *entry, QStringList *log_errors)
{
    // Takes its iterators anew on each run, since the load between the two runs can insert into
    // both tables and invalidate them.
    auto lookup = [&]() {
        const auto by_language = s.texts.constFind(language);
        if (by_language == s.texts.constEnd())
            return false;
        const auto it = by_language->constFind(key);
        if (it == by_language->constEnd())
            return false;
        *entry = *it;
        return true;
    };
    if (lookup())
        return true;
    load_domain_locked(s, language, domain, log_errors);
    return lookup();
}

bool is_name_start(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

// ASCII only, so a name without braces ends at the first other character: "%size, " names size and
// keeps the comma.
bool is_name_char(QChar c)
{
    const char16_t u = c.unicode();
    return is_name_start(c) || (u >= '0' && u <= '9');
}

// One pass from left to right: inserted values are never scanned again, so a
// value holding "%" or "%{x}" (a file name, a folder) is shown exactly as given.
QString fill_placeholders(const QString &entry, const QMap<QString, QVariant> &values)
{
    QString out;
    out.reserve(entry.size());
    const qsizetype n = entry.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = entry.at(i);
        // A "%" at the very end has no next character to judge and is copied; the same test keeps
        // at(i + 1) below within the text.
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out += c;
            ++i;
            continue;
        }
        const QChar next = entry.at(i + 1);
        // Both characters are consumed, so "%%{x}" shows as "%{x}" and is not filled.
        if (next == QLatin1Char('%')) {
            out += QLatin1Char('%');
            i += 2;
            continue;
        }
        // The three positions are set together, and a placeholder_end of -1 means no placeholder
        // was recognised. For "%{size} left" at i = 0 they become 2, 6 and 7.
        qsizetype name_start = -1;
        qsizetype name_end = -1; // one past the name
        qsizetype placeholder_end = -1; // one past the whole placeholder
        // An unclosed or ill-formed name such as "%{size" or "%{1}" sets no position: the "%" is
        // copied alone and the rest follows as ordinary characters.
        if (next == QLatin1Char('{')) {
            qsizetype j = i + 2;
            if (j < n && is_name_start(entry.at(j))) {
                ++j;
                while (j < n && is_name_char(entry.at(j)))
                    ++j;
                if (j < n && entry.at(j) == QLatin1Char('}')) {
                    name_start = i + 2;
                    name_end = j;
                    placeholder_end = j + 1;
                }
            }
        } else if (is_name_start(next)) {
            qsizetype j = i + 2;
            while (j < n && is_name_char(entry.at(j)))
                ++j;
            name_start = i + 1;
            name_end = j;
            placeholder_end = j;
        }
        if (placeholder_end < 0) {
            // Starts no placeholder ("%)", "%1", "% "): kept as written.
            out += c;
            ++i;
            continue;
        }
        const QString name = entry.mid(name_start, name_end - name_start);
        const auto value = values.constFind(name);
        // A placeholder without a value stays visible as written, and i moves past the whole of
        // it.
        if (value == values.constEnd())
            out += QStringView(entry).mid(i, placeholder_end - i);
        else
            out += value->toString();
        i = placeholder_end;
    }
    return out;
}

void write_log(const QStringList &errors)
{
    // Returns before asking for the logger, so a lookup without errors does not touch it.
    if (errors.isEmpty())
        return;
    Logger &logger = get_logger();
    for (const QString &line : errors)
        logger.error(line);
}

} // namespace

// Sets up at once, even if a lookup has done so already, and drops the cached catalogues. The
// toolkit's translator is not touched here.
void init_translator()
{
    QStringList errors;
    {
        TranslatorState &s = state();
        QMutexLocker lock(&s.mutex);
        initialize_locked(s, &errors);
    }
    write_log(errors);
}

// Once set up, only the language is read anew; the folder stays, and switching back to an earlier
// language finds its catalogues still in memory.
void update_locale()
{
    QStringList errors;
    {
        TranslatorState &s = state();
        QMutexLocker lock(&s.mutex);
        if (!s.initialized)
            initialize_locked(s, &errors);
        else
            s.language = configured_language();
    }
    write_log(errors);
    // Must come after the lock is released: it calls current_language(), which takes the same
    // non-recursive mutex.
    install_toolkit_translation();
}

// Answers with a copy taken under the lock. A caller that needs one language throughout its work
// must keep this value, as a second call can give another.
QString current_language()
{
    QStringList errors;
    QString language;
    {
        TranslatorState &s = state();
        QMutexLocker lock(&s.mutex);
        if (!s.initialized)
            initialize_locked(s, &errors);
        language = s.language;
    }
    write_log(errors);
    return language;
}

// A text found in neither language comes back as its key, "Domain.text", with placeholders
// unfilled. translate_count() compares against exactly that form to learn that nothing was found.
QString translate(const QString &domain, const QString &text, const QMap<QString, QVariant> &values)
{
    const QString key = domain + QLatin1Char('.') + text;
    QStringList errors;
    QString entry;
    bool found = false;
    {
        TranslatorState &s = state();
        QMutexLocker lock(&s.mutex);
        if (!s.initialized)
            initialize_locked(s, &errors);
        found = find_locked(s, s.language, domain, key, &entry, &errors);
        if (!found && s.language != FALLBACK_LANGUAGE)
            found = find_locked(s, FALLBACK_LANGUAGE, domain, key, &entry, &errors);
    }
    write_log(errors);
    if (!found)
        return key;
    return fill_placeholders(entry, values);
}

QString translate(const QString &domain, const char *text, const QMap<QString, QVariant> &values)
{
    return translate(domain, QString::fromUtf8(text), values);
}

// ---- Counts -------------------------------------------------------------------

QString plural_category(const QString &language, qint64 count)
{
    // The cardinal rules of these languages for whole numbers.
    const qint64 n = count < 0 ? -count : count;
    // The last two digits set the teens apart: 22 is few but 12 is not, and in Russian 21 is one
    // while 11 is many.
    const qint64 last = n % 10;
    const qint64 last_two = n % 100;
    const bool few = last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14);
    // French treats zero as singular: 0 and 1 give one, 2 gives other.
    if (language == QLatin1String("fr"))
        return n <= 1 ? QStringLiteral("one") : QStringLiteral("other");
    if (language == QLatin1String("pl")) {
        // Polish keeps one for the number 1 alone, so 21 is many here, unlike in Russian.
        if (n == 1)
            return QStringLiteral("one");
        return few ? QStringLiteral("few") : QStringLiteral("many");
    }
    if (language == QLatin1String("ru")) {
        if (last == 1 && last_two != 11)
            return QStringLiteral("one");
        return few ? QStringLiteral("few") : QStringLiteral("many");
    }
    return n == 1 ? QStringLiteral("one") : QStringLiteral("other");
}

// Tries up to four entries. For German and a count of 1 these are the German "text|one", the
// German "text", the English "text|one" and the English "text".
QString translate_count(const QString &domain, const QString &text, qint64 count,
                        const QMap<QString, QVariant> &values)
{
    QMap<QString, QVariant> filled = values;
    // A "count" supplied by the caller is kept as the shown value; the plural form still follows
    // the count argument.
    if (!filled.contains(QStringLiteral("count")))
        filled.insert(QStringLiteral("count"), language_locale().toString(count));
    const QString language = current_language();
    const QString category = plural_category(language, count);
    // This category has no suffixed key: the plain text is its form, so an ordinary lookup does.
    if (category == QLatin1String("other"))
        return translate(domain, text, filled);
    // The language's own form, else its text for other; English only when
    // the language has neither.
    const QString form = text + QLatin1Char('|') + category;
    QStringList errors;
    QString entry;
    bool found = false;
    {
        // No set-up check is needed here, since current_language() above has made sure of it.
        TranslatorState &s = state();
        QMutexLocker lock(&s.mutex);
        // Both searches use the language taken above, not s.language: another thread may have
        // changed that since the category was chosen, and the form would then belong to the wrong
        // language.
        found = find_locked(s, language, domain, domain + QLatin1Char('.') + form, &entry, &errors)
            || find_locked(s, language, domain, domain + QLatin1Char('.') + text, &entry, &errors);
    }
    write_log(errors);
    if (found)
        return fill_placeholders(entry, filled);
    const QString shown = translate(domain, form, filled);
    // The bare key coming back is taken to mean that the form was not found, which leaves the
    // plain text as the last try.
    return shown == domain + QLatin1Char('.') + form ? translate(domain, text, filled) : shown;
}

// ---- The language's own conventions ---------------------------------------------

QStringList language_codes()
{
    // A code added here also needs a name in language_name(), which otherwise returns the bare
    // code, and a rule in plural_category() unless it merely separates 1 from the rest.
    return {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"), QStringLiteral("fr"),
            QStringLiteral("hu"), QStringLiteral("it"), QStringLiteral("pl"), QStringLiteral("ru")};
}

QString language_name(const QString &code)
{
    // As each language names itself in a list of languages, capitalised.
    static const QHash<QString, QString> names {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("hu"), QStringLiteral("Magyar")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
    };
    return names.value(code, code);
}

QLocale language_locale()
{
    // Built from the chosen language, not the machine's settings, so numbers and dates match the
    // words around them.
    return QLocale(current_language());
}

QString local_date_time(const QDateTime &when, bool seconds)
{
    const QLocale locale = language_locale();
    // A two-digit year is ambiguous beside snapshots decades apart.
    QString date = locale.dateFormat(QLocale::ShortFormat);
    // The test matters: replacing "yy" inside "yyyy" would double the year to eight letters.
    // "dd.MM.yy" becomes "dd.MM.yyyy".
    if (!date.contains(QLatin1String("yyyy")))
        date.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    QString time;
    if (seconds) {
        // The long form without its time zone: the time is shown as recorded.
        static const QRegularExpression ZONE(QStringLiteral("\\s*\\(?t+\\)?"));
        // "HH:mm:ss (t)" and "HH:mm:ss tttt" both become "HH:mm:ss"; trimmed() removes the space
        // left by a zone that stood in front.
        time = locale.timeFormat(QLocale::LongFormat).remove(ZONE).trimmed();
    } else {
        time = locale.timeFormat(QLocale::ShortFormat);
    }
    return locale.toString(when, date + QLatin1Char(' ') + time);
}

// ---- Mnemonics ------------------------------------------------------------------

QString without_mnemonic(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // The character after a marker is copied without being examined, which turns "&&" into one
    // ampersand: "Save && &Exit" gives "Save & Exit".
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "& " is an ampersand in running text ("Help & Support").
        if (text.at(i) == QLatin1Char('&') && i + 1 < text.size() && !text.at(i + 1).isSpace())
            ++i;
        out += text.at(i);
    }
    return out;
}

// Follows the same rules as without_mnemonic(): "Save && &Exit" gives "e". An ampersand at the end
// marks nothing, and a text without a marker gives an empty string.
QString mnemonic_of(const QString &text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&'))
            continue;
        if (text.at(i + 1).isSpace())
            continue;
        if (text.at(i + 1) != QLatin1Char('&'))
            return text.at(i + 1).toLower();
        // Steps over the second half of "&&", which would otherwise pass for a marker of the
        // character after it.
        ++i;
    }
    return QString();
}

void install_toolkit_translation()
{
    // A call from another thread, or before the application object exists, changes nothing; the
    // toolkit's texts then wait for a later call on the GUI thread.
    if (!QCoreApplication::instance() || QThread::currentThread() != qApp->thread())
        return;
    // One translator for the process, replaced whenever the language changes;
    // it lives on the GUI thread with the application object.
    static QTranslator *installed = nullptr;
    // The old translator goes first, so its language does not linger when the new one is English
    // or has no file.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    const QString language = current_language();
    // The toolkit's built-in texts are English already and need no file.
    if (language == FALLBACK_LANGUAGE)
        return;
    auto *translator = new QTranslator;
    // For "de" this looks for qtbase_de in Qt's translations folder; if it fails, the toolkit
    // shows its built-in texts.
    if (!translator->load(QStringLiteral("qtbase_") + language,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return;
    }
    // Installing does not hand over ownership, so the pointer is kept for the removal and delete
    // at the next change.
    QCoreApplication::installTranslator(translator);
    installed = translator;
}

} // namespace corvane
