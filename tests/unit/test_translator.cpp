/*
 * Checks how a text is found in the catalogues, filled with values and put into its plural form,
 * and how dates, language names and mnemonics are shown. A lookup tries the configured language,
 * then English, then gives the key itself as "domain.text". The tests set the language in the
 * configuration, point the global asset root at a temporary folder and call init_translator(),
 * which reads both. Later changes of the language take effect through update_locale(), changes of
 * the files through another init_translator(). One test runs lookups in several threads while the
 * language changes.
 */
#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/util.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

// A throwaway asset root holding the given files (path relative to the root ->
// content); the translator is pointed at it and back at the real assets when
// the object goes away.
class FixtureAssets
{
public:
    // Writes the files before the root is set. It does not start the translator: the test must
    // still call init_translator() after setting the language.
    explicit FixtureAssets(const QVariantMap &files = {})
    {
        for (auto it = files.begin(); it != files.end(); ++it)
            write(it.key(), it.value().toString().toUtf8());
        set_asset_root(m_dir.path());
    }
    // The body runs before m_dir is destroyed, so the translator has left the folder by the time
    // it is deleted. Starting it again drops the fixture's texts. Tests declare their TempHome
    // first, which keeps the home in place until this is done.
    ~FixtureAssets()
    {
        set_asset_root(QString());
        init_translator();
    }
    // Also used in the middle of a test to change a catalogue that has already been read. It is
    // const because the change is on the disk and not in the object.
    void write(const QString &relative, const QByteArray &content) const
    {
        const QString path = m_dir.filePath(relative);
        // Creates the folders in the relative name, such as translations, which QFile would not
        // do.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // On failure QVERIFY records the error but returns from write() alone; the calling test
        // goes on.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    QString root() const { return m_dir.path(); }

private:
    // Removes the folder with its files when the object is destroyed.
    QTemporaryDir m_dir;
};

// Goes through QJsonDocument so that quotes and special characters are escaped correctly. Rows
// that need broken JSON pass their text directly instead.
QString catalogue(const QVariantMap &texts)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(texts)).toJson());
}

// Changes the configuration alone. The translator notices it at the next init_translator() or
// update_locale().
void set_language(const QString &language)
{
    config().add_section(QStringLiteral("general"));
    config().set(QStringLiteral("general"), QStringLiteral("language"), language);
}

// "Settings" is missing from the German and French files on purpose, so that the tests can watch
// the fallback to English for a single text.
QVariantMap english_and_german()
{
    return {
        {QStringLiteral("translations/MainWindow.en.json"),
         catalogue({{QStringLiteral("Idle"), QStringLiteral("Idle")},
                    {QStringLiteral("Settings"), QStringLiteral("Settings")}})},
        {QStringLiteral("translations/MainWindow.de.json"),
         catalogue({{QStringLiteral("Idle"), QStringLiteral("Bereit")}})},
        {QStringLiteral("translations/MainWindow.fr.json"),
         catalogue({{QStringLiteral("Idle"), QStringLiteral("En attente")}})},
    };
}

} // namespace

// Most slots come in pairs of a table and a test; the others follow one translator through several
// steps, where the order of the lookups matters.
class TestTranslator : public QObject
{
    Q_OBJECT
private slots:
    void lookup_data();
    void lookup();
    void placeholders_data();
    void placeholders();
    void language_change_needs_no_restart();
    void catalogues_are_read_once_per_run();
    void unreadable_catalogue_is_logged_once();
    void concurrent_lookups();
    void real_catalogues();

    void plural_categories_data();
    void plural_categories();
    void counts_take_their_form_data();
    void counts_take_their_form();
    void mnemonics_data();
    void mnemonics();
    void languages_by_their_own_names();
    void dates_and_times_in_the_language_data();
    void dates_and_times_in_the_language();
};

// Each row gives a set of files and the text expected from them. Three results are possible: the
// language's own text, the English one, or the key with its domain in front.
void TestTranslator::lookup_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QVariantMap>("files");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("expected");

    const QString mw = QStringLiteral("MainWindow");
    const QString en_file = QStringLiteral("translations/MainWindow.en.json");
    const QString de_file = QStringLiteral("translations/MainWindow.de.json");
    const QVariantMap english_only
        = {{en_file, catalogue({{QStringLiteral("Idle"), QStringLiteral("Idle")}})}};
    // Copies the English files and adds a German one with the given content. The raw string allows
    // content that catalogue() could not produce, such as cut-off JSON.
    auto with_german = [&](const QString &content) {
        QVariantMap files = english_only;
        files.insert(de_file, content);
        return files;
    };

    QTest::newRow("german text with language de")
        << "de" << english_and_german() << mw << "Idle" << QVariantMap() << "Bereit";
    // The fallback works per text, not per file: the German file exists and is used for "Idle",
    // but "Settings" comes from the English one.
    QTest::newRow("german file lacking the text falls back to english")
        << "de" << english_and_german() << mw << "Settings" << QVariantMap() << "Settings";
    QTest::newRow("language without files falls back to english")
        << "hu" << english_and_german() << mw << "Idle" << QVariantMap() << "Idle";
    // The catalogue of another domain holds the same text and must not be used.
    QTest::newRow("no english file gives the raw key")
        << "en"
        << QVariantMap {{QStringLiteral("translations/SettingsDialog.en.json"),
                         catalogue({{QStringLiteral("Idle"), QStringLiteral("Idle")}})}}
        << mw << "Idle" << QVariantMap() << "MainWindow.Idle";
    // Filling happens only for texts found in a catalogue, so the value given here is left unused
    // and the key shows which entry is absent.
    QTest::newRow("raw key keeps its placeholders unfilled")
        << "de" << english_and_german() << mw << "Version %{version}"
        << QVariantMap {{QStringLiteral("version"), QStringLiteral("1.5.4")}}
        << "MainWindow.Version %{version}";
    // The key is an identifier, not the final wording: the English catalogue is looked up like the
    // others.
    QTest::newRow("english entry may differ from its key")
        << "en"
        << QVariantMap {{en_file, catalogue({{QStringLiteral("Idle"), QStringLiteral("Waiting")}})}}
        << mw << "Idle" << QVariantMap() << "Waiting";
    QTest::newRow("domain picks the file, not the text")
        << "de" << english_and_german() << QStringLiteral("SettingsDialog") << "Idle"
        << QVariantMap() << "SettingsDialog.Idle";
    // A full stop also joins domain and text in the raw key, so the lookup must not split a text
    // at its own full stops.
    QTest::newRow("full stops inside the text")
        << "en"
        << QVariantMap {{en_file,
                         catalogue({{QStringLiteral("Restoring. Please Wait..."),
                                     QStringLiteral("Restoring. Please Wait...")}})}}
        << mw << "Restoring. Please Wait..." << QVariantMap() << "Restoring. Please Wait...";
    QTest::newRow("version filled in")
        << "en"
        << QVariantMap {{en_file,
                         catalogue({{QStringLiteral("Version %{version}"),
                                     QStringLiteral("Version %{version}")}})}}
        << mw << "Version %{version}"
        << QVariantMap {{QStringLiteral("version"), QStringLiteral("1.5.4")}} << "Version 1.5.4";
    // Doubled percent signs are reduced even when no values are passed.
    QTest::newRow("double percent in a translation shows one")
        << "de"
        << with_german(catalogue({{QStringLiteral("Idle"), QStringLiteral("Zu 100%% bereit")}}))
        << mw << "Idle" << QVariantMap() << "Zu 100% bereit";
    // The percent sign before the parenthesis starts no name, so it stays, while the placeholder
    // before it is filled.
    QTest::newRow("percent before a parenthesis is kept")
        << "en"
        << QVariantMap {{en_file,
                         catalogue({{QStringLiteral("In Progress ( %{current_progress} %)."),
                                     QStringLiteral("In Progress ( %{current_progress} %).")}})}}
        << mw << "In Progress ( %{current_progress} %)."
        << QVariantMap {{QStringLiteral("current_progress"), QStringLiteral("42.10")}}
        << "In Progress ( 42.10 %).";
    // The object is cut off after the comma; a file that cannot be parsed counts as having no
    // texts, and the English one answers.
    QTest::newRow("german file that is not json falls back to english")
        << "de" << with_german(QStringLiteral("{\"Idle\": \"Bereit\",")) << mw << "Idle"
        << QVariantMap() << "Idle";
    // Valid JSON, but an array has no keys to look up.
    QTest::newRow("german file that is no object falls back to english")
        << "de" << with_german(QStringLiteral("[\"Bereit\"]")) << mw << "Idle" << QVariantMap()
        << "Idle";
    // The number 5 is not turned into the text "5".
    QTest::newRow("member that is no text is skipped")
        << "de" << with_german(QStringLiteral("{\"Idle\": 5}")) << mw << "Idle" << QVariantMap()
        << "Idle";
    // A member that is no text costs the file that one entry and nothing else.
    QTest::newRow("other members of a file with a bad one still count")
        << "de" << with_german(QStringLiteral("{\"Idle\": \"Bereit\", \"Help\": null}")) << mw
        << "Idle" << QVariantMap() << "Bereit";
    QTest::newRow("empty german file falls back to english")
        << "de" << with_german(QString()) << mw << "Idle" << QVariantMap() << "Idle";
    // Some editors put a byte order mark before UTF-8 text. It is not part of the JSON, so it has
    // to be dropped before parsing.
    QTest::newRow("utf-8 text with a byte order mark")
        << "de" << with_german(QStringLiteral("\uFEFF{\"Idle\": \"Готов\"}")) << mw << "Idle"
        << QVariantMap() << "Готов";
    // The image is there just so that the asset root has some content but no translations folder.
    QTest::newRow("missing translations folder gives the raw key")
        << "de" << QVariantMap {{QStringLiteral("img/logo.png"), QString()}} << mw << "Idle"
        << QVariantMap() << "MainWindow.Idle";
    QTest::newRow("empty language means english")
        << "" << english_and_german() << mw << "Idle" << QVariantMap() << "Idle";
    // A configured language is part of a file name; one that climbs out of
    // the folder must not pick up a file elsewhere.
    QTest::newRow("language naming another folder reads nothing")
        << "x/../../leak"
        << QVariantMap {{en_file, catalogue({{QStringLiteral("Idle"), QStringLiteral("Idle")}})},
                        {QStringLiteral("translations/MainWindow.x/keep"), QString()},
                        {QStringLiteral("leak.json"),
                         catalogue({{QStringLiteral("Idle"), QStringLiteral("LEAKED")}})}}
        << mw << "Idle" << QVariantMap() << "Idle";
}

void TestTranslator::lookup()
{
    QFETCH(QString, language);
    QFETCH(QVariantMap, files);
    QFETCH(QString, domain);
    QFETCH(QString, text);
    QFETCH(QVariantMap, values);
    QFETCH(QString, expected);

    test::TempHome home;
    // The language becomes part of the file name: "x/../../leak" gives
    // translations/MainWindow.x/../../leak.json, which is leak.json in the root. The keep file in
    // that row creates the folder MainWindow.x; without it the path could not be resolved on Linux
    // and the row would prove nothing.
    set_language(language);
    FixtureAssets assets(files);
    init_translator();
    // The first lookup loads the catalogues it needs.
    QCOMPARE(translate(domain, text, values), expected);
    // A second lookup answers from what is loaded (or known to be missing).
    QCOMPARE(translate(domain, text, values), expected);
}

// Placeholders come as %{name} or %name. A name starts with an ASCII letter or underscore and goes
// on with ASCII letters, digits and underscores. What does not fit this form, or has no value,
// stays in the text as it is.
void TestTranslator::placeholders_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("expected");

    const QVariantMap ann = {{QStringLiteral("name"), QStringLiteral("Ann")}};
    QTest::newRow("braced") << "Hello %{name}!" << ann << "Hello Ann!";
    QTest::newRow("bare") << "Hello %name!" << ann << "Hello Ann!";
    // The longest possible name is taken first, here name_2x. It has no value, so the text stays;
    // it is not shortened to "name" to give "Ann_2x".
    QTest::newRow("bare name runs to its last name character") << "%name_2x" << ann << "%name_2x";
    QTest::newRow("bare name with digits and underscores")
        << "%name_2x." << QVariantMap {{QStringLiteral("name_2x"), QStringLiteral("v")}} << "v.";
    // The value is a number, which shows that values need not be strings.
    QTest::newRow("name may start with an underscore")
        << "%{_id}" << QVariantMap {{QStringLiteral("_id"), 7}} << "7";
    // There is a value called "1", so the text is kept because of the form of the name and not for
    // want of a value.
    QTest::newRow("digit starts no name")
        << "%1 done" << QVariantMap {{QStringLiteral("1"), QStringLiteral("x")}} << "%1 done";
    QTest::newRow("braced digit starts no name")
        << "%{1a}" << QVariantMap {{QStringLiteral("1a"), QStringLiteral("x")}} << "%{1a}";
    QTest::newRow("placeholder without value kept")
        << "to %{path}." << QVariantMap() << "to %{path}.";
    QTest::newRow("bare placeholder without value kept") << "to %path." << ann << "to %path.";
    QTest::newRow("unused value ignored") << "Idle" << ann << "Idle";
    QTest::newRow("double percent") << "100%% sure" << QVariantMap() << "100% sure";
    // The pair becomes one percent sign and is used up, so what follows it is plain text and no
    // placeholder.
    QTest::newRow("double percent before a name is literal")
        << "%%{name} %%name" << ann << "%{name} %name";
    // Read from the left: the first two signs give one percent sign, the third starts the
    // placeholder, and the result is "%Ann".
    QTest::newRow("triple percent") << "%%%{name}" << ann << "%Ann";
    QTest::newRow("percent at the end") << "50%" << QVariantMap() << "50%";
    QTest::newRow("percent before space") << "50 % off" << ann << "50 % off";
    QTest::newRow("unclosed brace") << "%{name" << ann << "%{name";
    QTest::newRow("empty braces") << "%{}" << ann << "%{}";
    QTest::newRow("space inside braces") << "%{ name }" << ann << "%{ name }";
    // In braces the name must reach the closing brace; the ï stops it after "na", so the whole is
    // kept. The bare form ends at the ï, takes the value of "na" and gives "X" followed by "ïve".
    QTest::newRow("non-ascii letter ends a name")
        << "%{naïve} %naïve" << QVariantMap {{QStringLiteral("na"), QStringLiteral("X")}}
        << "%{naïve} Xïve";
    // Each placeholder ends exactly where the next begins, so no character between them is lost:
    // x, y and x again.
    QTest::newRow("adjacent placeholders")
        << "%{a}%{b}%a"
        << QVariantMap {{QStringLiteral("a"), QStringLiteral("x")},
                        {QStringLiteral("b"), QStringLiteral("y")}}
        << "xyx";
    // The text is gone through once. A value that looks like a placeholder, such as a file name,
    // must appear unchanged, and its doubled percent sign stays doubled.
    QTest::newRow("a value is never expanded again")
        << "[%{a}]"
        << QVariantMap {{QStringLiteral("a"), QStringLiteral("%{b} 50%% %b")},
                        {QStringLiteral("b"), QStringLiteral("no")}}
        << "[%{b} 50%% %b]";
    // Numbers given as plain values get no grouping: 1234 stays 1234 here, unlike the count in
    // translate_count().
    QTest::newRow("numbers as values")
        << "%{files} files, %{ratio}"
        << QVariantMap {{QStringLiteral("files"), 1234}, {QStringLiteral("ratio"), 0.5}}
        << "1234 files, 0.5";
    QTest::newRow("names are case sensitive") << "%{Name}" << ann << "%{Name}";
}

void TestTranslator::placeholders()
{
    QFETCH(QString, entry);
    QFETCH(QVariantMap, values);
    QFETCH(QString, expected);

    test::TempHome home;
    // The entry serves as its own key, so the lookup finds it whatever signs it contains, and the
    // result depends on the filling alone.
    FixtureAssets assets(
        {{QStringLiteral("translations/Fixture.en.json"), catalogue({{entry, entry}})}});
    init_translator();
    QCOMPARE(translate(QStringLiteral("Fixture"), entry, values), expected);
}

void TestTranslator::language_change_needs_no_restart()
{
    test::TempHome home;
    set_language(QStringLiteral("de"));
    FixtureAssets assets(english_and_german());
    init_translator();
    QCOMPARE(current_language(), QStringLiteral("de"));
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
             QStringLiteral("Bereit"));

    // The configuration alone changes nothing until the lookup is told.
    set_language(QStringLiteral("fr"));
    // The translator still answers in German, because it keeps the language it took over at its
    // start.
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
             QStringLiteral("Bereit"));
    // Makes the translator read the configured language again; the files need no new start for
    // this.
    update_locale();
    QCOMPARE(current_language(), QStringLiteral("fr"));
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
             QStringLiteral("En attente"));

    // Back to a language already loaded, then to English.
    set_language(QStringLiteral("de"));
    update_locale();
    // German was loaded before the change to French and must still be usable after coming back.
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
             QStringLiteral("Bereit"));
    set_language(QStringLiteral("en"));
    update_locale();
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
             QStringLiteral("Idle"));
}

void TestTranslator::catalogues_are_read_once_per_run()
{
    test::TempHome home;
    set_language(QStringLiteral("de"));
    FixtureAssets assets(english_and_german());
    init_translator();
    const QString mw = QStringLiteral("MainWindow");
    QCOMPARE(translate(mw, QStringLiteral("Idle")), QStringLiteral("Bereit"));
    // This lookup makes the translator learn that the German file lacks "Settings", which the next
    // step depends on.
    QCOMPARE(translate(mw, QStringLiteral("Settings")), QStringLiteral("Settings"));

    // Loaded texts stay, and a catalogue found without a text is not read again.
    assets.write(
        QStringLiteral("translations/MainWindow.de.json"),
        catalogue({{QStringLiteral("Settings"), QStringLiteral("Einstellungen")}}).toUtf8());
    // The file on the disk now has "Settings" and lacks "Idle", but both answers still come from
    // the first reading.
    QCOMPARE(translate(mw, QStringLiteral("Idle")), QStringLiteral("Bereit"));
    QCOMPARE(translate(mw, QStringLiteral("Settings")), QStringLiteral("Settings"));

    // The same holds for a domain whose catalogue was missing.
    const QString sd = QStringLiteral("SettingsDialog");
    // No catalogue of this domain exists yet. That result is remembered too, so the file written
    // next changes nothing.
    QCOMPARE(translate(sd, QStringLiteral("Save")), QStringLiteral("SettingsDialog.Save"));
    assets.write(QStringLiteral("translations/SettingsDialog.en.json"),
                 catalogue({{QStringLiteral("Save"), QStringLiteral("Save")}}).toUtf8());
    QCOMPARE(translate(sd, QStringLiteral("Save")), QStringLiteral("SettingsDialog.Save"));

    // A new start reads the folder afresh.
    init_translator();
    // The new file counts from here: "Settings" is now German, while "Idle" is gone from the
    // German file and falls back to English.
    QCOMPARE(translate(mw, QStringLiteral("Settings")), QStringLiteral("Einstellungen"));
    QCOMPARE(translate(mw, QStringLiteral("Idle")), QStringLiteral("Idle"));
    QCOMPARE(translate(sd, QStringLiteral("Save")), QStringLiteral("Save"));
}

void TestTranslator::unreadable_catalogue_is_logged_once()
{
    test::TempHome home;
    set_language(QStringLiteral("de"));
    QVariantMap files = english_and_german();
    // Replaces the good German catalogue from the set with one that is no JSON.
    files.insert(QStringLiteral("translations/MainWindow.de.json"), QStringLiteral("{ broken"));
    FixtureAssets assets(files);
    init_translator();
    // Six lookups in total need the broken file, for two different texts.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
                 QStringLiteral("Idle"));
        QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Settings")),
                 QStringLiteral("Settings"));
    }
    const QString log = test::read_text(get_logger().file_path());
    // The file name appears once, so the failed reading is remembered and not tried or reported at
    // each lookup.
    QCOMPARE(log.count(QStringLiteral("MainWindow.de.json")), 1);
    QVERIFY(log.contains(QStringLiteral("ERROR")));
}

void TestTranslator::concurrent_lookups()
{
    test::TempHome home;
    set_language(QStringLiteral("de"));
    FixtureAssets assets(english_and_german());
    init_translator();

    // A switch may happen between two lookups, so any of the three languages is right for "Idle".
    // The raw key or a mixed text would be wrong.
    const QStringList allowed
        = {QStringLiteral("Bereit"), QStringLiteral("En attente"), QStringLiteral("Idle")};
    std::atomic<int> wrong {0};
    std::atomic<bool> stop {false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The threads hold references to the local variables, so they must be joined before this
        // function returns.
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Errors are counted in an atomic and not checked with QCOMPARE, whose return on
                // failure would leave just this lambda.
                if (!allowed.contains(
                        translate(QStringLiteral("MainWindow"), QStringLiteral("Idle"))))
                    ++wrong;
                // Neither German nor French has this text, so the answer stays the same whatever
                // language is set.
                if (translate(QStringLiteral("MainWindow"), QStringLiteral("Settings"))
                    != QStringLiteral("Settings"))
                    ++wrong;
            }
        });
    }
    // The GUI thread switches languages and starts afresh while workers look up.
    const QStringList languages
        = {QStringLiteral("fr"), QStringLiteral("en"), QStringLiteral("de")};
    // Rounds 0, 50, 100, 150, 200 and 250 start afresh, which drops the loaded texts under the
    // readers; the other 294 rounds change the language.
    for (int round = 0; round < 300; ++round) {
        set_language(languages.at(round % languages.size()));
        if (round % 50 == 0)
            init_translator();
        else
            update_locale();
    }
    // No check stands between the start of the threads and the joins: an early return would
    // destroy running std::thread objects, which ends the process.
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    QCOMPARE(wrong.load(), 0);
}

void TestTranslator::real_catalogues()
{
    // The shipped catalogues, found the way the program finds them.
    test::TempHome home;
    // The folder comes from the build as a macro and holds the program's real translations.
    set_asset_root(QStringLiteral(CORVANE_ASSET_DIR));
    set_language(QStringLiteral("de"));
    init_translator();
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Version %{version}"),
                       {{QStringLiteral("version"), QString::fromLatin1(VERSION)}}),
             QStringLiteral("Version 1.5.4"));
    // The German text sets its own spacing around the placeholder, so the spaces of the English
    // key do not carry over.
    QCOMPARE(translate(QStringLiteral("RestoreDialog"),
                       QStringLiteral("In Progress ( %{current_progress} %)."),
                       {{QStringLiteral("current_progress"), QStringLiteral("42.10")}}),
             QStringLiteral("Wird ausgeführt (42.10 %)."));
    set_language(QStringLiteral("en"));
    update_locale();
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")),
             QStringLiteral("Idle"));
    // Shows that a text absent from the real catalogues can be recognized by its domain in front.
    QCOMPARE(translate(QStringLiteral("MainWindow"), QStringLiteral("No such text")),
             QStringLiteral("MainWindow.No such text"));
    // There is no FixtureAssets here to do this on leaving, so the root and the translator are
    // reset by hand.
    set_asset_root(QString());
    init_translator();
}

// The rows sit at the edges of the rules. In Polish and Russian the last digits decide: 22 ends in
// 2 and is "few", but 12 is "many", and 112 follows 12 while 1024 follows 24. The two differ at
// 21, which is "many" in Polish and "one" in Russian.
void TestTranslator::plural_categories_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("category");
    // clang-format off
    const QList<std::tuple<const char *, qint64, const char *>> rows = {
        {"en", 0, "other"}, {"en", 1, "one"}, {"en", 2, "other"},
        {"de", 1, "one"}, {"de", 21, "other"},
        {"es", 1, "one"}, {"it", 1000, "other"}, {"hu", 1, "one"}, {"hu", 7, "other"},
        // French counts zero as one.
        {"fr", 0, "one"}, {"fr", 1, "one"}, {"fr", 2, "other"},
        {"pl", 0, "many"}, {"pl", 1, "one"}, {"pl", 2, "few"}, {"pl", 4, "few"}, {"pl", 5, "many"},
        {"pl", 12, "many"}, {"pl", 14, "many"}, {"pl", 21, "many"}, {"pl", 22, "few"},
        {"pl", 112, "many"}, {"pl", 1024, "few"},
        {"ru", 0, "many"}, {"ru", 1, "one"}, {"ru", 2, "few"}, {"ru", 5, "many"}, {"ru", 11, "many"},
        {"ru", 12, "many"}, {"ru", 21, "one"}, {"ru", 22, "few"}, {"ru", 101, "one"},
        {"ru", 111, "many"},
    };
    // clang-format on
    for (const auto &[language, count, category] : rows)
        QTest::addRow("%s %lld", language, static_cast<long long>(count))
            << language << count << category;
}

void TestTranslator::plural_categories()
{
    QFETCH(QString, language);
    QFETCH(qint64, count);
    QFETCH(QString, category);
    // The language is passed in, so this needs neither a configuration nor catalogues.
    QCOMPARE(plural_category(language, count), category);
}

void TestTranslator::counts_take_their_form_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("shown");
    QTest::newRow("pl one") << "pl" << qint64(1) << "1 plik";
    QTest::newRow("pl few") << "pl" << qint64(3) << "3 pliki";
    // 12345 ends in 5 and takes the form for many. The space in the expected text is an ordinary
    // one, which the test puts in place of the real separator.
    QTest::newRow("pl many, grouped as Polish groups") << "pl" << qint64(12345) << "12 345 plików";
    QTest::newRow("de one") << "de" << qint64(1) << "1 Datei";
    QTest::newRow("de other, grouped as German groups") << "de" << qint64(1234) << "1.234 Dateien";
    // A catalogue without the language's form falls back to the text itself.
    QTest::newRow("fr without a form for one") << "fr" << qint64(1) << "1 fichiers";
    // English has no singular here, as its text has always been.
    QTest::newRow("en one") << "en" << qint64(1) << "1 files";
    QTest::newRow("en other") << "en" << qint64(1234) << "1,234 files";
}

// The plural form is found under the text with a bar and the category added. For 3 in Polish the
// category is "few", so "%{count} files|few" gives "%{count} pliki" and then "3 pliki". A German
// count of 1234 is "other", which has no entry of its own here, so the plain text is used.
void TestTranslator::counts_take_their_form()
{
    QFETCH(QString, language);
    QFETCH(qint64, count);
    QFETCH(QString, shown);
    const QString text = QStringLiteral("%{count} files");
    test::TempHome home;
    // The English file has an entry for one and the French file has none. The French row therefore
    // also shows that the plain French text goes before the English form for one.
    const FixtureAssets assets({
        {QStringLiteral("translations/MainWindow.en.json"),
         catalogue({{text, text}, {text + QStringLiteral("|one"), text}})},
        {QStringLiteral("translations/MainWindow.pl.json"),
         catalogue({{text, QStringLiteral("%{count} plików")},
                    {text + QStringLiteral("|one"), QStringLiteral("%{count} plik")},
                    {text + QStringLiteral("|few"), QStringLiteral("%{count} pliki")},
                    {text + QStringLiteral("|many"), QStringLiteral("%{count} plików")}})},
        {QStringLiteral("translations/MainWindow.de.json"),
         catalogue({{text, QStringLiteral("%{count} Dateien")},
                    {text + QStringLiteral("|one"), QStringLiteral("%{count} Datei")}})},
        {QStringLiteral("translations/MainWindow.fr.json"),
         catalogue({{text, QStringLiteral("%{count} fichiers")}})},
    });
    set_language(language);
    // Has to follow both the fixture and the language, since it takes over the two.
    init_translator();
    // Polish groups with a non-breaking space.
    QCOMPARE(translate_count(QStringLiteral("MainWindow"), text, count).replace(QChar(0xa0), u' '),
             shown);
}

// The mnemonic is the character after a single ampersand. It is reported in lower case, while the
// plain text keeps its spelling; without a mnemonic the letter is empty.
void TestTranslator::mnemonics_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("letter");
    QTest::newRow("first letter") << "&Save"
                                  << "Save"
                                  << "s";
    QTest::newRow("inside") << "Add &Folder"
                            << "Add Folder"
                            << "f";
    // Lowering the letter has to work beyond ASCII, here from Я to я.
    QTest::newRow("Cyrillic") << "&Язык"
                              << "Язык"
                              << "я";
    QTest::newRow("none") << "Restore"
                          << "Restore"
                          << "";
    // An ampersand followed by a space marks nothing and must stay visible.
    QTest::newRow("an ampersand in running text") << "Help & Support"
                                                  << "Help & Support"
                                                  << "";
    // The doubled ampersand stands for one visible sign and is skipped in the search, so the
    // mnemonic is the J that follows the single one.
    QTest::newRow("a doubled ampersand") << "Tom && &Jerry"
                                         << "Tom & Jerry"
                                         << "j";
    // No character follows the last ampersand, so it is kept as text and the search must not read
    // past the end.
    QTest::newRow("at the end") << "Rock &"
                                << "Rock &"
                                << "";
}

void TestTranslator::mnemonics()
{
    QFETCH(QString, text);
    QFETCH(QString, plain);
    QFETCH(QString, letter);
    // Both functions read the same text and have to agree on which ampersand is the mark.
    QCOMPARE(without_mnemonic(text), plain);
    QCOMPARE(mnemonic_of(text), letter);
}

void TestTranslator::languages_by_their_own_names()
{
    // The order is part of the check: English first, the others sorted by their code.
    QCOMPARE(language_codes(), (QStringList {"en", "de", "es", "fr", "hu", "it", "pl", "ru"}));
    // Collected in the order of the codes, so each name is compared at the position of its own
    // code.
    QStringList names;
    for (const QString &code : language_codes())
        names << language_name(code);
    QCOMPARE(names,
             (QStringList {"English", "Deutsch", "Español", "Français", "Magyar", "Italiano",
                           "Polski", "Русский"}));
    // An unknown code is shown as it is instead of an empty name.
    QCOMPARE(language_name(QStringLiteral("xx")), QStringLiteral("xx"));
}

void TestTranslator::dates_and_times_in_the_language_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("seconds");
    QTest::addColumn<QString>("shown");
    // Each language's own order and separators, the year always in full.
    QTest::newRow("de") << "de" << false << "21.12.2026 04:21";
    QTest::newRow("de with seconds") << "de" << true << "21.12.2026 04:21:05";
    // Spanish and Hungarian show the hour without a leading zero, unlike the other languages in
    // this table.
    QTest::newRow("es") << "es" << false << "21/12/2026 4:21";
    QTest::newRow("fr") << "fr" << false << "21/12/2026 04:21";
    QTest::newRow("hu with seconds") << "hu" << true << "2026. 12. 21. 4:21:05";
    QTest::newRow("it") << "it" << false << "21/12/2026 04:21";
    QTest::newRow("pl") << "pl" << false << "21.12.2026 04:21";
    QTest::newRow("ru with seconds") << "ru" << true << "21.12.2026 04:21:05";
}

void TestTranslator::dates_and_times_in_the_language()
{
    QFETCH(QString, language);
    QFETCH(bool, seconds);
    QFETCH(QString, shown);
    test::TempHome home;
    set_language(language);
    init_translator();
    // The time is given in UTC and shown with the same 4:21, so it is not converted to the zone of
    // the machine and the test gives the same result everywhere. The 5 seconds show that seconds
    // are padded to two digits and left out when not asked for.
    QCOMPARE(local_date_time(QDateTime(QDate(2026, 12, 21), QTime(4, 21, 5), Qt::UTC), seconds),
             shown);
}

// Lookups and date texts need no window, so the main() made here uses a QCoreApplication. The
// class is defined in this source file, hence the moc include that follows.
QTEST_GUILESS_MAIN(TestTranslator)
#include "test_translator.moc"
