// The shipped message catalogues: every domain in every language, the same
// texts as English, placeholders kept, link words kept inside their sentences.

#include "core/config.h"
#include "core/paths.h"
#include "core/translator.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace corvane;

namespace {

// Each name is the first part of a catalogue's file name: "LoginDialog" with "de" stands for
// LoginDialog.de.json. A domain added here needs a file in all eight languages, and a file whose
// domain is not listed fails the folder test as unexpected.
const QStringList DOMAINS = {
    QStringLiteral("MainWindow"),
    QStringLiteral("SettingsDialog"),
    QStringLiteral("RestoreDialog"),
    QStringLiteral("WelcomeDialog"),
    QStringLiteral("LoginDialog"),
    QStringLiteral("BackupStartedDialog"),
    QStringLiteral("RequestFullDiskDialog"),
    QStringLiteral("ChooseComputerDialog"),
    QStringLiteral("LoadingDialog"),
};
// English is in the list too, so the tests that run per language also hold the English catalogue
// to the rules for translations. Nine domains in eight languages give 72 rows.
const QStringList LANGUAGES
    = {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"), QStringLiteral("fr"),
       QStringLiteral("hu"), QStringLiteral("it"), QStringLiteral("pl"), QStringLiteral("ru")};

// The source folder is the master copy; the build's copy under the asset root
// may still hold files removed from it.
QString source_folder()
{
    return QStringLiteral(CORVANE_SOURCE_DIR "/assets/translations");
}

// Returns an empty object on failure, but also for a file that holds just {}, so callers must look
// at *error to tell the two apart. *error is set on failure and otherwise left alone: pass in an
// empty string, and check it before using it for a second read.
QJsonObject read_catalogue(const QString &domain, const QString &language, QString *error)
{
    QFile file(source_folder() + QLatin1Char('/') + domain + QLatin1Char('.') + language
               + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.fileName() + QStringLiteral(": cannot be read");
        return {};
    }
    const QByteArray bytes = file.readAll();
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    // The second condition catches valid JSON whose outermost value is an array, which parses
    // without an error but holds no texts by key.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        *error = file.fileName() + QStringLiteral(": not one JSON object: ")
            + parse_error.errorString();
        return {};
    }
    return document.object();
}

// How many mnemonic markers a text holds ("&&" is an ampersand, not one).
int marker_count(const QString &text)
{
    // In "Save && E&xit" the "&&" counts nothing and "&x" counts one, so the result is 1. An
    // ampersand before white space or at the very end of the text is no marker either; the loop's
    // bound leaves out the last character, which has nothing after it.
    int count = 0;
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&'))
            continue;
        if (text.at(i + 1) != QLatin1Char('&') && !text.at(i + 1).isSpace())
            ++count;
        // Steps over the character after the ampersand as well. Without this the second half of
        // "&&x" would be looked at again and taken for a marker on the x.
        ++i;
    }
    return count;
}

// Every placeholder a text holds, by name, as the lookup reads them.
QStringList placeholder_names(const QString &text)
{
    // "%%" is the first alternative, so it uses up both signs before a name can match: "%%{count}"
    // holds no placeholder. The other two read "%{count}" and the bare "%count".
    static const QRegularExpression re(
        QStringLiteral("%(?:%|\\{([A-Za-z_][A-Za-z0-9_]*)\\}|([A-Za-z_][A-Za-z0-9_]*))"));
    QStringList names;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // At most one of the two groups captures. Both are empty for "%%", which is why empty
        // names are left out below.
        const QString name = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        if (!name.isEmpty())
            names << name;
    }
    // Sorted so that a translation may put its placeholders in another order. Repeats are kept: a
    // name used twice in one text must be used twice in the other.
    names.sort();
    return names;
}

// Shared by the tests that run once per catalogue. The column names must match the QFETCH names in
// those tests, and a row is called after its file, as in "LoginDialog.de".
void add_domain_language_rows()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("language");
    for (const QString &domain : DOMAINS)
        for (const QString &language : LANGUAGES)
            QTest::newRow(qPrintable(domain + QLatin1Char('.') + language)) << domain << language;
}

} // namespace

// Qt Test runs the private slots as tests, while a slot ending in _data fills the table of rows
// for the test of the same name. Most tests here read the JSON files in the source folder
// directly; the last two go through translate() on the asset folder instead.
class TestCatalogues : public QObject
{
    Q_OBJECT
private slots:
    void folder_holds_one_file_per_domain_and_language();
    void english_maps_every_text_to_itself_data();
    void english_maps_every_text_to_itself();
    void plural_forms_belong_to_a_text_data();
    void plural_forms_belong_to_a_text();
    void translation_matches_english_data();
    void translation_matches_english();
    void lookups_fill_every_placeholder_data();
    void lookups_fill_every_placeholder();
    void link_words_stay_inside_their_sentence_data();
    void link_words_stay_inside_their_sentence();
};

// Compares the two sets of names in both directions, so a forgotten language and a leftover file
// each fail with the names concerned.
void TestCatalogues::folder_holds_one_file_per_domain_and_language()
{
    QSet<QString> expected;
    for (const QString &domain : DOMAINS)
        for (const QString &language : LANGUAGES)
            expected.insert(domain + QLatin1Char('.') + language + QStringLiteral(".json"));
    // Takes in files of any ending, so a stray copy beside the catalogues is reported as well.
    const QStringList present = QDir(source_folder()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    const QSet<QString> present_set(present.begin(), present.end());
    QStringList missing = QStringList((expected - present_set).values());
    QStringList extra = QStringList((present_set - expected).values());
    // A QSet has no fixed order; sorting keeps the failure message the same from run to run.
    missing.sort();
    extra.sort();
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing: ") + missing.join(u", ")));
    QVERIFY2(extra.isEmpty(), qPrintable(QStringLiteral("unexpected: ") + extra.join(u", ")));
}

void TestCatalogues::english_maps_every_text_to_itself_data()
{
    QTest::addColumn<QString>("domain");
    for (const QString &domain : DOMAINS)
        QTest::newRow(qPrintable(domain)) << domain;
}

// The keys are the English texts themselves, so the English catalogue may differ from its keys
// just by a mnemonic, or by the wording of a singular form.
void TestCatalogues::english_maps_every_text_to_itself()
{
    QFETCH(QString, domain);
    QString error;
    const QJsonObject english = read_catalogue(domain, QStringLiteral("en"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // An empty object parses without an error, and the loop below would then pass without having
    // checked anything.
    QVERIFY(!english.isEmpty());
    for (auto it = english.begin(); it != english.end(); ++it) {
        QVERIFY2(!it.key().trimmed().isEmpty(), qPrintable(domain));
        // A button's or label's text carries its mnemonic; a plural form
        // holds the English text, but for the singular of a count that says
        // "1 file": its own words, with the same placeholders.
        const QString value = it.value().toString();
        // Cuts the plural form off at the last bar: "%{count} files|one" belongs to the text
        // "%{count} files". A text without a form must therefore hold no bar of its own.
        const qsizetype bar = it.key().lastIndexOf(QLatin1Char('|'));
        const QString text = bar < 0 ? it.key() : it.key().left(bar);
        // Just the "one" form may have its own words. "few" and "many" fall through to the check
        // below and must equal the English text.
        if (it.key().endsWith(QLatin1String("|one")) && value != text) {
            static const QRegularExpression PLACEHOLDER(QStringLiteral("%\\{[a-z_]+\\}"));
            const auto placeholders = [](const QString &s) {
                QStringList found;
                for (auto m = PLACEHOLDER.globalMatch(s); m.hasNext();)
                    found << m.next().captured();
                found.sort();
                return found;
            };
            QCOMPARE(placeholders(value), placeholders(text));
            continue;
        }
        // "&Save" passes for the key "Save": one marker, and the same text once it is taken out.
        // Two markers, or any other change of wording, fail.
        QVERIFY2(
            value == text || (marker_count(value) == 1 && without_mnemonic(value) == text),
            qPrintable(domain + QStringLiteral(": ") + it.key() + QStringLiteral(" -> ") + value));
    }
}

void TestCatalogues::plural_forms_belong_to_a_text_data()
{
    add_domain_language_rows();
}

void TestCatalogues::plural_forms_belong_to_a_text()
{
    // "text|one", "text|few", "text|many" beside "text" (the form for other),
    // each with the same placeholders; the count is always one of them.
    QFETCH(QString, domain);
    QFETCH(QString, language);
    QString error;
    const QJsonObject catalogue = read_catalogue(domain, language, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A form found without its siblings is a failure, in all languages alike: German too must hold
    // "few" and "many" as soon as it holds "one".
    for (const QString &key : catalogue.keys()) {
        const qsizetype bar = key.lastIndexOf(QLatin1Char('|'));
        if (bar < 0)
            continue;
        const QString text = key.left(bar);
        QVERIFY2((QStringList {"one", "few", "many"}).contains(key.mid(bar + 1)), qPrintable(key));
        QVERIFY2(catalogue.contains(text), qPrintable(key));
        QVERIFY2(placeholder_names(text).contains(QStringLiteral("count")), qPrintable(key));
        for (const char *form : {"one", "few", "many"})
            QVERIFY2(catalogue.contains(text + QLatin1Char('|') + QLatin1String(form)),
                     qPrintable(text));
    }
}

void TestCatalogues::translation_matches_english_data()
{
    add_domain_language_rows();
}

// English sets the keys, the placeholders and the number of mnemonics; the translation is free in
// its words and their order.
void TestCatalogues::translation_matches_english()
{
    QFETCH(QString, domain);
    QFETCH(QString, language);
    QString error;
    const QJsonObject english = read_catalogue(domain, QStringLiteral("en"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonObject translation = read_catalogue(domain, language, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QStringList english_keys = english.keys();
    const QSet<QString> expected(english_keys.begin(), english_keys.end());
    const QStringList keys = translation.keys();
    const QSet<QString> present(keys.begin(), keys.end());
    // Plural forms are keys like the others, so a form that English has must be present in each
    // language.
    QVERIFY2(present == expected,
             qPrintable(QStringLiteral("missing: ")
                        + QStringList((expected - present).values()).join(u" | ")
                        + QStringLiteral("; unexpected: ")
                        + QStringList((present - expected).values()).join(u" | ")));
    for (auto it = translation.begin(); it != translation.end(); ++it) {
        const QString key = it.key();
        const QString where = domain + QLatin1Char('.') + language + QStringLiteral(": ") + key;
        // toString() turns a number or null into an empty string, so the kind is checked first to
        // report the real cause.
        QVERIFY2(it.value().isString(), qPrintable(where));
        const QString value = it.value().toString();
        QVERIFY2(!value.trimmed().isEmpty(), qPrintable(where));
        QVERIFY2(placeholder_names(value) == placeholder_names(key), qPrintable(where));
        // Texts that are followed by a name or a path keep their trailing space.
        QVERIFY2(key.endsWith(QLatin1Char(' ')) == value.endsWith(QLatin1Char(' ')),
                 qPrintable(where));
        // Outer white space is allowed just where the key has some, so a stray space before or
        // after a translated text is caught.
        QVERIFY2(value == value.trimmed() || key != key.trimmed(), qPrintable(where));
        // A text with a mnemonic in English has exactly one in every
        // language, on a letter or digit; no other text has one.
        QVERIFY2(marker_count(value) == marker_count(english.value(key).toString()),
                 qPrintable(where + QStringLiteral(" -> ") + value));
        // Guarded by the count, since a text without a marker has no mnemonic character to look
        // at.
        if (marker_count(value) == 1)
            QVERIFY2(mnemonic_of(value).at(0).isLetterOrNumber(), qPrintable(where));
    }
}

void TestCatalogues::lookups_fill_every_placeholder_data()
{
    add_domain_language_rows();
}

void TestCatalogues::lookups_fill_every_placeholder()
{
    QFETCH(QString, domain);
    QFETCH(QString, language);
    QString error;
    const QJsonObject english = read_catalogue(domain, QStringLiteral("en"), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Through the lookup itself, on the asset folder a development run uses.
    test::TempHome home;
    // The asset root and the language must be set before init_translator(), so that the lookups
    // below run in this row's language.
    set_asset_root(QStringLiteral(CORVANE_ASSET_DIR));
    config().add_section(QStringLiteral("general"));
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
    init_translator();
    for (const QString &key : english.keys()) {
        QMap<QString, QVariant> values;
        // The filler for count is "<<count>>": easy to find in the result, and free of percent
        // signs, so it cannot pass for an unfilled placeholder below.
        for (const QString &name : placeholder_names(key))
            values.insert(name, QString(QStringLiteral("<<") + name + QStringLiteral(">>")));
        const QString shown = translate(domain, key, values);
        const QString where = domain + QLatin1Char('.') + language + QStringLiteral(": ") + key;
        QVERIFY2(shown != domain + QLatin1Char('.') + key, qPrintable(where));
        // A name that the key uses twice must show up twice; a translation that drops one of them
        // fails here.
        for (const QString &name : values.keys())
            QVERIFY2(shown.count(QStringLiteral("<<") + name + QStringLiteral(">>"))
                         == placeholder_names(key).count(name),
                     qPrintable(where));
        QVERIFY2(placeholder_names(shown).isEmpty(),
                 qPrintable(where + QStringLiteral(" -> ") + shown));
    }
    // The asset root outlives the test, so it is put back and the translator set up again without
    // it.
    set_asset_root(QString());
    init_translator();
}

void TestCatalogues::link_words_stay_inside_their_sentence_data()
{
    // Rich-text labels look up their sentence and the words that become the
    // link separately, then wrap those words in the sentence; every language
    // must therefore hold the translated words verbatim inside the sentence.
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("words");
    for (const QString &language : LANGUAGES) {
        const QByteArray l = language.toLatin1();
        QTest::newRow(QByteArray(l + " terms link").constData())
            << language << "WelcomeDialog"
            << "By clicking \"Start Backing Up\", you agree to our terms of service"
            << "terms of service";
        // These words are no link but a button's own text. The sentence quotes the button, so both
        // translations have to agree or the user would look for a button that does not exist.
        QTest::newRow(QByteArray(l + " button named in terms").constData())
            << language << "WelcomeDialog"
            << "By clicking \"Start Backing Up\", you agree to our terms of service"
            << "Start Backing Up";
        QTest::newRow(QByteArray(l + " guide link").constData())
            << language << "RequestFullDiskDialog"
            << "Please grant it from System Preferences and restart the app (Guide)."
            << "Guide";
    }
}

void TestCatalogues::link_words_stay_inside_their_sentence()
{
    QFETCH(QString, language);
    QFETCH(QString, domain);
    QFETCH(QString, sentence);
    QFETCH(QString, words);
    test::TempHome home;
    set_asset_root(QStringLiteral(CORVANE_ASSET_DIR));
    config().add_section(QStringLiteral("general"));
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
    init_translator();
    const QString shown_sentence = translate(domain, sentence);
    // The button's name, as the sentence quotes it.
    const QString shown_words = without_mnemonic(translate(domain, words));
    // Put back before the check, because a failing QVERIFY2 returns at once and would leave the
    // asset root set for the next row.
    set_asset_root(QString());
    init_translator();
    QVERIFY2(shown_sentence.contains(shown_words),
             qPrintable(shown_sentence + QStringLiteral(" / ") + shown_words));
}

// Builds a main() without a GUI, so the tests need no display. The .moc include after it is needed
// because the Q_OBJECT class stands in a .cpp file.
QTEST_GUILESS_MAIN(TestCatalogues)
#include "test_catalogues.moc"
