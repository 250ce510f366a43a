// Finding names in a file map: what a typed text finds (case, accents,
// wildcards, characters that mean something elsewhere), where the listed
// matches stop and the count goes on, and the worker that a newer keystroke
// overtakes.

#include "core/filemap.h"
#include "core/filesearch.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace corvane;

namespace {

// Bytes are handed over with their length and unchanged, so names that are not valid UTF-8 reach
// the builder as they are. A refused path is a mistake in the test data and ends the program, as
// QVERIFY cannot be used in a function that returns a value.
FileMap map_of(const QList<QByteArray> &paths)
{
    FileMapBuilder builder;
    for (const QByteArray &path : paths)
        if (!builder.add(std::string_view(path.constData(), size_t(path.size()))))
            qFatal("refused: %s", path.constData());
    return builder.finish();
}

// Keeps the order in which the search lists its matches, so the expected lists in the tables fix
// the order as well as the content. Only listed matches are returned, not the total.
QStringList found_paths(const FileMap &map, const QString &typed)
{
    const SearchResults results = search_file_map(map, NamePattern(typed));
    QStringList paths;
    for (const FileMap::Node node : results.listed)
        paths << map.path_text(node);
    return paths;
}

// Many files named alike, and a few others.
std::shared_ptr<const FileMap> many_files(int count)
{
    // Files are spread 500 to a folder: number 499 lies in d0, number 500 in d1. No folder name
    // and none of the ten others contains an f, so a search for "file" matches exactly as many
    // names as the count asked for.
    FileMapBuilder builder;
    for (int i = 0; i < count; ++i) {
        const std::string path
            = "/home/anna/d" + std::to_string(i / 500) + "/file " + std::to_string(i) + ".txt";
        builder.add(path);
    }
    for (int i = 0; i < 10; ++i)
        builder.add("/home/anna/other " + std::to_string(i));
    // Shared ownership lets a worker thread hold the map for as long as it is scanning it.
    return std::make_shared<const FileMap>(builder.finish());
}

} // namespace

// The first slots call the search directly and so have fixed results. The last two run it on a
// thread, where they can only rely on the order of reports and on what holds once the thread is
// done.
class TestFileSearch : public QObject
{
    Q_OBJECT
private slots:
    void what_a_text_finds_data();
    void what_a_text_finds();
    void folding_data();
    void folding();
    void listed_matches_stop_at_the_limit_and_the_count_goes_on();
    void a_cancelled_scan_is_incomplete();
    void a_newer_search_overtakes_the_older();
    void a_worker_ends_in_the_middle_of_a_scan();
};

void TestFileSearch::what_a_text_finds_data()
{
    QTest::addColumn<QList<QByteArray>>("paths");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("found");

    // All four files share the folders above them, which are names in the map too and can be found
    // themselves.
    const QList<QByteArray> letters
        = {"/home/anna/Documents/letters/letter.txt", "/home/anna/Documents/Letter to Bob.odt",
           "/home/anna/Documents/notes.txt", "/home/anna/Pictures/sunset.png"};
    // clang-format off
    QTest::newRow("part of a name, any case") << letters << "LETT"
        << QStringList {"/home/anna/Documents/letters", "/home/anna/Documents/letters/letter.txt",
                        "/home/anna/Documents/Letter to Bob.odt"};
    QTest::newRow("a folder by its name") << letters << "docu"
        << QStringList {"/home/anna/Documents"};
    // Each name is compared by itself and none holds a slash, so a text reaching across two levels
    // finds nothing.
    QTest::newRow("names only, not the folders above") << letters << "anna/Doc"
        << QStringList {};
    // The star covers "ette" in letter.txt, and "r.t" must follow directly. In "Letter to Bob.odt"
    // no r stands before a dot.
    QTest::newRow("star: any run of characters") << letters << "l*r.t"
        << QStringList {"/home/anna/Documents/letters/letter.txt"};
    QTest::newRow("star at both ends changes nothing") << letters << "*sun*"
        << QStringList {"/home/anna/Pictures/sunset.png"};
    QTest::newRow("question mark: one character") << letters << "n?tes"
        << QStringList {"/home/anna/Documents/notes.txt"};
    QTest::newRow("question mark is not none") << letters << "note?.txt"
        << QStringList {"/home/anna/Documents/notes.txt"};
    // Between "no" and "s" in notes.txt stand two characters, t and e, and a question mark covers
    // just one.
    QTest::newRow("question mark is not two") << letters << "no?s"
        << QStringList {};
    QTest::newRow("a space is a character") << letters << "to bob"
        << QStringList {"/home/anna/Documents/Letter to Bob.odt"};
    QTest::newRow("no match") << letters << "zzzq" << QStringList {};
    // The folder /a was never given as a path but is a name like any other. The root is not among
    // the matches.
    QTest::newRow("a lone star: every name") << QList<QByteArray> {"/a/b"} << "*"
        << QStringList {"/a", "/a/b"};

    const QList<QByteArray> glob = {"/data/a[1]*?.txt", "/data/a1.txt", "/data/back\\slash",
                                    "/data/new\nline", "/data/say \"hi\"", "/data/100% sure",
                                    "/data/what?.txt", "/data/whats.txt"};
    // Read as a set of characters, [1] would match a1.txt; it has to find only the name with real
    // brackets.
    QTest::newRow("brackets are characters") << glob << "a[1]"
        << QStringList {"/data/a[1]*?.txt"};
    QTest::newRow("a name holding a star and a question mark") << glob << "a[1]*?.txt"
        << QStringList {"/data/a[1]*?.txt"};
    QTest::newRow("a backslash is a character") << glob << "k\\s"
        << QStringList {"/data/back\\slash"};
    QTest::newRow("a line break inside a name") << glob << "new"
        << QStringList {"/data/new\nline"};
    QTest::newRow("quotes") << glob << "\"hi\"" << QStringList {"/data/say \"hi\""};
    QTest::newRow("a percent sign") << glob << "100%" << QStringList {"/data/100% sure"};
    // A typed question mark stays a wildcard even when a name contains one, so both names match:
    // one with "?" in that place, the other with "s".
    QTest::newRow("a question mark finds itself among others") << glob << "what?"
        << QStringList {"/data/what?.txt", "/data/whats.txt"};

    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // without the gap, \x9f and the e of "e.txt" would be read as one number.
    const QList<QByteArray> words = {"/w/Stra\xc3\x9f" "e.txt", "/w/STRASSE.doc", "/w/strasbourg",
                                     "/w/caf\xc3\xa9.txt", "/w/cafe\xcc\x81 menu", "/w/cafe.txt",
                                     "/w/\xef\xac\x81le.txt", "/w/\xce\x9f\xce\x94\xce\x9f\xce\xa3",
                                     "/w/bad\xff\xfe.bin", "/w/\xe2\x84\xaa" "elvin"};
    // Folding turns the sharp s into "ss" in the names, so both spellings become "strasse". In
    // strasbourg a b follows the single s.
    QTest::newRow("ss finds sharp s") << words << "strasse"
        << QStringList {"/w/Straße.txt", "/w/STRASSE.doc"};
    // The typed text is folded like the names, so the one character becomes "ss" before the
    // comparison.
    QTest::newRow("sharp s finds SS") << words << "ß"
        << QStringList {"/w/Straße.txt", "/w/STRASSE.doc"};
    QTest::newRow("capital sharp s") << words << "STRAẞE"
        << QStringList {"/w/Straße.txt", "/w/STRASSE.doc"};
    // One name has é as a single character, the other as e with a combining accent. Both forms
    // have to be brought to the same one before they are compared.
    QTest::newRow("an accent as typed, either form of the name") << words << "café"
        << QStringList {"/w/café.txt", "/w/cafe\u0301 menu"};
    QTest::newRow("an accent typed decomposed") << words << "cafe\u0301"
        << QStringList {"/w/café.txt", "/w/cafe\u0301 menu"};
    QTest::newRow("a capital accented letter") << words << "CAFÉ"
        << QStringList {"/w/café.txt", "/w/cafe\u0301 menu"};
    // The bytes of the decomposed name do begin with "cafe", but its accent belongs to the e, so
    // it must not match.
    QTest::newRow("no accent typed, none found") << words << "cafe"
        << QStringList {"/w/cafe.txt"};
    // The é counts as one character for the wildcard. The menu entry is left out because a space
    // follows its é, not a dot.
    QTest::newRow("question mark: a letter with its accent") << words << "caf?."
        << QStringList {"/w/café.txt", "/w/cafe.txt"};
    QTest::newRow("a ligature folds to its letters") << words << "file"
        << QStringList {"/w/ﬁle.txt"};
    QTest::newRow("Greek final sigma") << words << "οδος"
        << QStringList {"/w/ΟΔΟΣ"};
    QTest::newRow("the Kelvin sign is a k") << words << "kelvin"
        << QStringList {"/w/\u212Aelvin"};
    // Each of the two bad bytes is shown as a replacement character, and the readable part of the
    // name can still be found.
    QTest::newRow("a name that is not UTF-8") << words << "bad"
        << QStringList {"/w/bad\uFFFD\uFFFD.bin"};

    // The characters @ and [ stand directly before A and after Z in ASCII. They show whether
    // lowering stops at exactly those two letters.
    const QList<QByteArray> cases = {"/c/ABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT", "/c/@[@[@[@[ tail"};
    QTest::newRow("upper case far into a long name")
        << cases << "qrstuvwxyz.t" << QStringList {"/c/ABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT"};
    QTest::newRow("the characters beside A and Z keep theirs")
        << cases << "@[@[" << QStringList {"/c/@[@[@[@[ tail"};
    // Adding 32, as for a letter, would turn @ into a backquote and [ into an opening brace. Then
    // this text would wrongly find the second name.
    QTest::newRow("nor do they turn into others") << cases << "`{" << QStringList {};

    const QList<QByteArray> mixed = {"/m/M\xc3\xbcller 921", "/m/\xd0\x94\xd0\xbe\xd0\xba 12.txt",
                                     "/m/q\xcc\x83uad", "/m/quad", "/m/\xc1\x81" "b",
                                     "/m/\xcc\x81" "ab", "/m/x\xe2\x80\x8dy"};
    QTest::newRow("ASCII letters beside others") << mixed << "LLER"
        << QStringList {"/m/Müller 921"};
    QTest::newRow("digits after Cyrillic") << mixed << "12.t"
        << QStringList {"/m/Док 12.txt"};
    // No single character exists for q with a tilde, so the mark stays between q and u and "qua"
    // is not found in that name.
    QTest::newRow("a letter with a mark that has no single character") << mixed << "qua"
        << QStringList {"/m/quad"};
    QTest::newRow("the same letter with its mark") << mixed << "q\u0303ua"
        << QStringList {"/m/q\u0303uad"};
    // The bytes c1 81 would give a capital A if the overlong form were accepted, and that name
    // would then read "Ab" and match. Only the name with real letters may be found.
    QTest::newRow("an overlong byte sequence is no letter") << mixed << "ab"
        << QStringList {"/m/\u0301ab"};
    // The invisible joiner is a character of its own: it keeps x and y apart here, and the
    // question mark in the next row has to cover it.
    QTest::newRow("a joiner between letters") << mixed << "xy" << QStringList {};
    QTest::newRow("a question mark over the joiner") << mixed << "x?y"
        << QStringList {"/m/x\u200Dy"};
    // clang-format on
}

void TestFileSearch::what_a_text_finds()
{
    QFETCH(QList<QByteArray>, paths);
    QFETCH(QString, typed);
    QFETCH(QStringList, found);
    const FileMap map = map_of(paths);
    QCOMPARE(found_paths(map, typed), found);
}

void TestFileSearch::folding_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folded");
    QTest::newRow("ASCII") << "Letter.TXT"
                           << "letter.txt";
    QTest::newRow("sharp s") << "Straße"
                             << "strasse";
    QTest::newRow("capital sharp s") << "ẞ"
                                     << "ss";
    // Lower case alone is not enough: the e and its combining accent also have to be joined into
    // one é.
    QTest::newRow("decomposed to composed") << "CAFE\u0301"
                                            << "café";
    // One character becomes three, so the folded text can be longer than the original and
    // positions in one do not carry over to the other.
    QTest::newRow("ligature") << "ﬃ"
                              << "ffi";
    QTest::newRow("Armenian ligature") << "և"
                                       << "եւ";
    // The result stays at two characters, because there is no single one for a small i with an
    // additional dot above.
    QTest::newRow("dotted capital I") << "İ"
                                      << "i\u0307";
}

void TestFileSearch::folding()
{
    QFETCH(QString, text);
    QFETCH(QString, folded);
    QCOMPARE(fold_for_search(text), folded);
}

void TestFileSearch::listed_matches_stop_at_the_limit_and_the_count_goes_on()
{
    const auto map = many_files(2500);
    QList<SearchResults> heard;
    // The empty fourth argument means that nothing can cancel the scan. The last one collects each
    // report made on the way.
    const SearchResults all
        = search_file_map(*map, NamePattern(QStringLiteral("FILE")), SEARCH_LISTED_RESULTS, {},
                          [&](const SearchResults &r) { heard << r; });
    QCOMPARE(qsizetype(all.listed.size()), SEARCH_LISTED_RESULTS);
    QCOMPARE(all.total, 2500);
    QVERIFY(all.complete);
    // Heard once, at the limit, before the count was done; the listed ones
    // are the first in the map's order.
    QCOMPARE(heard.size(), 1);
    // The first report goes out as soon as the list is full, so matches can be shown while the
    // rest is still being counted.
    QVERIFY(!heard.first().complete);
    QCOMPARE(heard.first().listed, all.listed);
    QCOMPARE(map->path_text(all.listed.front()), QStringLiteral("/home/anna/d0/file 0.txt"));
    // With 1000 matches listed, the last is number 999, which lies in d1 since 999 / 500 is 1.
    QCOMPARE(map->path_text(all.listed.back()), QStringLiteral("/home/anna/d1/file 999.txt"));

    // Fewer than the limit: heard once, complete.
    heard.clear();
    const SearchResults few
        = search_file_map(*map, NamePattern(QStringLiteral("other")), SEARCH_LISTED_RESULTS, {},
                          [&](const SearchResults &r) { heard << r; });
    QCOMPARE(few.total, 10);
    QCOMPARE(few.listed.size(), size_t(10));
    QCOMPARE(heard.size(), 1);
    QVERIFY(heard.first().complete);
    QCOMPARE(heard.first().total, 10);

    // Exactly at the limit: nothing more to count.
    const SearchResults exact = search_file_map(*map, NamePattern(QStringLiteral("file")), 2500);
    QCOMPARE(exact.total, 2500);
    QCOMPARE(exact.listed.size(), size_t(2500));
}

void TestFileSearch::a_cancelled_scan_is_incomplete()
{
    const auto map = many_files(20000);
    int asked = 0;
    bool heard = false;
    // The callback answers no the first time and yes the second. The test thus needs the scan to
    // ask at least twice over 20000 files, and to fill the list before the second time.
    const SearchResults results = search_file_map(
        *map, NamePattern(QStringLiteral("file")), SEARCH_LISTED_RESULTS,
        [&] { return ++asked >= 2; }, [&](const SearchResults &) { heard = true; });
    QVERIFY(!results.complete);
    QVERIFY(results.total < 20000);
    // After the first yes the scan must stop asking, so the count stays at two.
    QCOMPARE(asked, 2);
    // The listed part was full by then and heard; a cancelled scan sends no count.
    QVERIFY(heard);
}

void TestFileSearch::a_newer_search_overtakes_the_older()
{
    const auto map = many_files(200000);
    FileSearchThread worker;
    // Both spies are attached before the first search, so no report can slip by unrecorded.
    QSignalSpy listed(&worker, &FileSearchThread::listed);
    QSignalSpy counted(&worker, &FileSearchThread::counted);
    QList<quint64> generations;
    QStringList texts;
    // A person typing: each keystroke a new search.
    for (const char *typed : {"f", "fi", "fil", "file", "file 1", "file 12", "file 123"}) {
        texts << QString::fromLatin1(typed);
        // Generations and texts grow side by side, so the position of a generation leads to the
        // text it was started with.
        generations << worker.search(map, texts.last());
    }
    // Waits for the count of the last search only; an overtaken one may end without sending any.
    // The check for an empty list comes first because last() needs an element.
    QTRY_VERIFY_WITH_TIMEOUT(!counted.isEmpty()
                                 && counted.last().first().value<SearchResults>().generation
                                     == generations.last(),
                             60000);
    const SearchResults last = counted.last().first().value<SearchResults>();
    QCOMPARE(last.typed, QStringLiteral("file 123"));
    // file 123.txt, file 1230.txt ... file 1239.txt, file 12300.txt ...
    QCOMPARE(last.total, 1 + 10 + 100 + 1000);
    QVERIFY(last.complete);
    // Whatever an older search sent came before the newer one's results, and
    // each report carries its own search's text.
    quint64 seen = 0;
    for (const QList<QVariant> &signal : listed) {
        const SearchResults r = signal.first().value<SearchResults>();
        // Equal generations are allowed, so one search may report more than once, but a report
        // from an older search after a newer one is not.
        QVERIFY(r.generation >= seen);
        seen = r.generation;
        const int index = int(generations.indexOf(r.generation));
        // A generation that no search returned would give -1 here, which must not be used as a
        // position in the texts.
        QVERIFY(index >= 0);
        QCOMPARE(r.typed, texts.at(index));
    }
    QCOMPARE(listed.last().first().value<SearchResults>().generation, generations.last());
}

void TestFileSearch::a_worker_ends_in_the_middle_of_a_scan()
{
    const auto map = many_files(300000);
    // Held by a pointer so that the test can destroy the worker at a moment of its own choosing
    // instead of at the end of the function.
    auto worker = std::make_unique<FileSearchThread>();
    QSignalSpy counted(worker.get(), &FileSearchThread::counted);
    // A lone question mark matches every name that has a character, so all 300000 files count and
    // the scan has plenty to do.
    worker->search(map, QStringLiteral("?"));
    // Without this wait the worker could be destroyed before its thread had started, and nothing
    // would be interrupted.
    QTRY_VERIFY(worker->isRunning());
    worker.reset(); // waits for the thread, which gives the scan up
    // Only the test's own share of the map is left, so the ended worker kept neither the running
    // search nor a waiting one.
    QCOMPARE(map.use_count(), 1);
}

QTEST_GUILESS_MAIN(TestFileSearch)
#include "test_filesearch.moc"
