// The snapshot listing turned into the file map: what is a key, which
// folders are filled in, what breaks a listing, and that neither how the
// output is cut into pieces nor the order of its lines changes the map.

#include "core/filemap.h"
#include "core/filemapcache.h"
#include "tests/support/listings.h"

#include <QTest>

#include <memory>

using namespace corvane;

namespace {

using test::listing;
using test::SNAPSHOT_LINE;

// Takes the path as JSON text, quotes included, so that a row can write escapes or broken strings
// exactly as they would stand in a listing.
QByteArray node(const QByteArray &path_json)
{
    return test::node_line(path_json);
}

// Gives one string for each filled folder: its path, a colon, then its children parted by spaces.
// Files and empty folders show up only as children.
QStringList pairs(const FileMap &map)
{
    return test::map_pairs(map);
}

// Feeds the output in slices of the given size and closes with finish(), which handles a last line
// that has no line end. The piece must be above zero or the loop would never advance. The error is
// written only on failure, together with an empty result.
std::optional<FileMap> parse_in_pieces(const QByteArray &output, qsizetype piece, QString *error)
{
    ListingParser parser;
    bool ok = true;
    // The last slice is cut to what remains: 10 bytes in pieces of 7 go in as 7 and 3. The loop
    // ends at the first refused piece, and finish() is then skipped, so the reported error is the
    // one that stopped the parse.
    for (qsizetype at = 0; ok && at < output.size(); at += piece)
        ok = parser.feed(QByteArrayView(output).sliced(at, std::min(piece, output.size() - at)));
    ok = ok && parser.finish();
    if (!ok) {
        *error = parser.error();
        return std::nullopt;
    }
    return parser.take_map();
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name without that ending; the
// others run once. Most go through parse_in_pieces(), while the last two use prepare_lazy_tree()
// and the shared cache.
class TestFileMap : public QObject
{
    Q_OBJECT
private slots:
    void listing_to_map_data();
    void listing_to_map();
    void broken_listing_data();
    void broken_listing();
    void line_order_does_not_matter();
    void nodes_of_the_map();
    void display_order_is_code_point_order();
    void folders_are_told_from_files_data();
    void folders_are_told_from_files();
    void documented_entry_takes_lines();
    void cache_keeps_recent_maps_within_its_budget();
};

void TestFileMap::listing_to_map_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("expected");

    // The root appears as a key although no line names it: it holds /D, and a folder with children
    // is a key.
    QTest::newRow("a file in /D") << listing({node(R"("/D")"), node(R"("/D/a.txt")")})
                                  << QStringList {"/: /D", "/D: /D/a.txt"};
    // One line is enough for three keys, because each missing folder on the way down is added from
    // the path of the file.
    QTest::newRow("a folder without a line of its own is filled in")
        << listing({node(R"("/home/anna/notes.txt")")})
        << QStringList {"/: /home", "/home: /home/anna", "/home/anna: /home/anna/notes.txt"};
    // Only /data has children, so only it becomes a key; /data/empty and /data/f look alike in
    // this form.
    QTest::newRow("files and empty folders are never keys")
        << listing({node(R"("/data")"), node(R"("/data/empty")"), node(R"("/data/f")")})
        << QStringList {"/: /data", "/data: /data/empty /data/f"};
    // Both the folder and the file come twice, and the folder's second line arrives after it was
    // filled. Neither may add a second node or drop the child.
    QTest::newRow("a path listed twice stands once")
        << listing({node(R"("/a")"), node(R"("/a/b")"), node(R"("/a/b")"), node(R"("/a")")})
        << QStringList {"/: /a", "/a: /a/b"};
    QTest::newRow("an empty listing") << listing({}) << QStringList {};
    QTest::newRow("no output at all") << QByteArray() << QStringList {};
    QTest::newRow("the snapshot's line alone, without line end") << SNAPSHOT_LINE << QStringList {};
    // The line for /a/b is still waiting when the output ends, so it reaches the map only through
    // finish().
    QTest::newRow("a last line without line end still counts")
        << QByteArray(SNAPSHOT_LINE + '\n' + node(R"("/a")") + '\n' + node(R"("/a/b")"))
        << QStringList {"/: /a", "/a: /a/b"};
    QTest::newRow("CRLF line ends") << QByteArray(SNAPSHOT_LINE + "\r\n" + node(R"("/a")") + "\r\n"
                                                  + node(R"("/a/b")") + "\r\n")
                                    << QStringList {"/: /a", "/a: /a/b"};
    QTest::newRow("escaped names are read as their text")
        << listing({node(R"("/d/say \"hi\" \\ \u003ctag\u003e")"), node(R"("/d/new\nline")"),
                    node(R"("/d/caf\u00e9 \ud83d\ude00")")})
        << QStringList {
               "/: /d",
               QStringLiteral("/d: /d/caf\u00e9 \U0001F600 /d/new\nline /d/say \"hi\" \\ <tag>")};
    QTest::newRow("non-ASCII, spaces and glob characters")
        << listing({node(R"("/Users/Jürgen Groß/a[1]*?.txt")")})
        << QStringList {"/: /Users", QStringLiteral("/Users: /Users/Jürgen Groß"),
                        QStringLiteral("/Users/Jürgen Groß: /Users/Jürgen Groß/a[1]*?.txt")};
    QTest::newRow("a key written with an escape is still the path")
        << listing({R"({"p\u0061th":"/x"})"}) << QStringList {"/: /x"};
    // The earlier value must leave no trace: /first is not in the map at all.
    QTest::newRow("the last of two paths counts")
        << listing({R"({"path":"/first","path":"/second"})"}) << QStringList {"/: /second"};
    // Slashes are not tidied up. "/a/" has the parent "/a" and an empty name, "/a//b" has the
    // parent "/a/", and "//x" hangs below the root.
    QTest::newRow("the parent is the text before the last slash")
        << listing({node(R"("//x")"), node(R"("/a/")"), node(R"("/a//b")")})
        << QStringList {"/: //x /a", "/a: /a/", "/a/: /a//b"};
    // The first line is passed over without being parsed as JSON, so even plain text there does no
    // harm to the nodes after it.
    QTest::newRow("the snapshot's line is not read as a node")
        << QByteArray("this is not JSON\n" + node(R"("/a")") + '\n') << QStringList {"/: /a"};
}

void TestFileMap::listing_to_map()
{
    QFETCH(QByteArray, output);
    // A piece of one byte cuts inside UTF-8 characters, escapes and CRLF pairs, so the parser has
    // to carry unfinished lines over from call to call. The last size is larger than the output
    // and hands it over in one go.
    QFETCH(QStringList, expected);
    // However the pipe cuts the output, the map is the same.
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(64), output.size() + 1}) {
        QString error;
        const std::optional<FileMap> map
            = parse_in_pieces(output, std::max<qsizetype>(piece, 1), &error);
        QVERIFY2(map, qPrintable(QStringLiteral("pieces of %1: %2").arg(piece).arg(error)));
        QCOMPARE(pairs(*map), expected);
    }
}

void TestFileMap::broken_listing_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("error");

    QTest::newRow("a line that is not JSON")
        << listing({node(R"("/a")"), "{\"path\":\"/b\","}) << "line 3 is not JSON";
    // The path is already complete when the error comes. The rest of the line has to be checked
    // all the same before the node is accepted.
    QTest::newRow("JSON broken after the path")
        << listing({R"({"path":"/a","uid":tru})"}) << "line 2 is not JSON";
    QTest::newRow("something after the object")
        << listing({R"({"path":"/a"} {"path":"/b"})"}) << "line 2 is not JSON";
    QTest::newRow("an empty line") << listing({node(R"("/a")"), ""}) << "line 3 is not JSON";
    QTest::newRow("not an object") << listing({R"(["/a"])"}) << "line 2 is not a JSON object";
    QTest::newRow("no path") << listing({R"({"name":"a"})"}) << "line 2 has no path";
    // A path of the wrong type is reported like a missing one; the number is not turned into text.
    QTest::newRow("a path that is no text") << listing({R"({"path":17})"}) << "line 2 has no path";
    QTest::newRow("a relative path")
        << listing({node(R"("a/b")")}) << "line 2 has no absolute path";
    QTest::newRow("an empty path") << listing({node(R"("")")}) << "line 2 has no absolute path";
    QTest::newRow("a NUL in the path")
        << listing({node(R"("/a\u0000b")")}) << "line 2 has no absolute path";
    QTest::newRow("bytes that are not UTF-8")
        << listing({node("\"/caf\xe9\"")}) << "line 2 is not JSON";
    QTest::newRow("the snapshot's line is not UTF-8")
        << QByteArray("{\"time\":\"\xff\"}\n" + node(R"("/a")") + '\n') << "line 1 is not UTF-8";
    QTest::newRow("an escape that stands for no character")
        << listing({node(R"("/a\ud800")")}) << "line 2 is not JSON";
    // The filler alone has the permitted length; the 12 bytes of JSON around it push the line over
    // the limit. The expected text stops before the number, so the limit can change without
    // touching this row.
    QTest::newRow("a line longer than any the engine writes")
        << listing({"{\"path\":\"/" + QByteArray(ListingParser::MAX_LINE_BYTES, 'a') + "\"}"})
        << "line 2 is longer than";
}

void TestFileMap::broken_listing()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, error);
    // A small piece and the whole output at once: the reason given must not depend on where the
    // cuts fall.
    for (const qsizetype piece : {qsizetype(5), output.size() + 1}) {
        QString why;
        QVERIFY(!parse_in_pieces(output, piece, &why));
        QVERIFY2(why.contains(error), qPrintable(why));
    }
    // The parser stays broken: more output changes nothing.
    ListingParser parser;
    // Either call may be the one that refuses, depending on whether the fault shows while feeding
    // or only at the end. finish() is not reached when feed() has already failed.
    QVERIFY(!parser.feed(output) || !parser.finish());
    QVERIFY(!parser.feed(listing({node(R"("/ok")")})));
    QVERIFY(!parser.finish());
    // Still the first reason, although a sound listing was offered after it.
    QVERIFY(parser.error().contains(error));
}

void TestFileMap::line_order_does_not_matter()
{
    // Children stand before their folders here, and /a/b/c comes twice. A folder first made up
    // from a child's path must later accept its own line without losing what it holds.
    QList<QByteArray> lines
        = {node(R"("/a/b/c")"), node(R"("/a")"), node(R"("/x/y")"), node(R"("/a/b")"),
           node(R"("/a/b/d")"), node(R"("/x")"), node(R"("/a/e")"), node(R"("/a/b/c")")};
    QString error;
    const std::optional<FileMap> first = parse_in_pieces(listing(lines), 3, &error);
    QVERIFY2(first, qPrintable(error));
    std::reverse(lines.begin(), lines.end());
    const std::optional<FileMap> reversed = parse_in_pieces(listing(lines), 1000, &error);
    QVERIFY2(reversed, qPrintable(error));
    // The two dumps are compared with each other, and one map also with a list written by hand,
    // because two maps that are wrong in the same way would agree.
    QCOMPARE(reversed->dump(), first->dump());
    QCOMPARE(pairs(*first),
             (QStringList {"/: /a /x", "/a: /a/b /a/e", "/a/b: /a/b/c /a/b/d", "/x: /x/y"}));
}

void TestFileMap::nodes_of_the_map()
{
    QString error;
    const std::optional<FileMap> map = parse_in_pieces(
        listing({node(R"("/D")"), node(R"("/D/a.txt")"), node(R"("/D/sub/b")")}), 1000, &error);
    QVERIFY2(map, qPrintable(error));
    QCOMPARE(map->node_count(), 5); // "/", /D, /D/a.txt, /D/sub, /D/sub/b
    // size() counts only the filled folders: the root, /D and /D/sub. The two files are nodes but
    // not keys.
    QCOMPARE(map->size(), 3);
    QVERIFY(map->contains(QStringLiteral("/D/sub")));
    QVERIFY(!map->contains(QStringLiteral("/D/a.txt")));
    QVERIFY(!map->contains(QStringLiteral("/nowhere")));
    // A path that is no key gives an empty list, so value() alone cannot tell a file from an
    // unknown path; contains() and find() can.
    QCOMPARE(map->value(QStringLiteral("/D/a.txt")), QStringList());

    const auto sub = map->find("/D/sub");
    QVERIFY(sub);
    QCOMPARE(map->path(*sub), QByteArray("/D/sub"));
    QCOMPARE(map->name(*sub).toByteArray(), QByteArray("sub"));
    QVERIFY(map->is_filled(*sub));
    QCOMPARE(map->path(map->parent(*sub)), QByteArray("/D"));
    QCOMPARE(map->find("/"), std::optional<FileMap::Node>(FileMap::ROOT));
    QCOMPARE(map->path(FileMap::ROOT), QByteArray("/"));
    // Lookups need the exact path: neither the beginning of a name nor a path without its leading
    // slash finds anything.
    QVERIFY(!map->find("/D/su"));
    QVERIFY(!map->find("D/sub"));
    QVERIFY(map->memory_bytes() > 0);

    // A map made without any input still has its root node, so it counts one node while being
    // empty, as it has no key.
    const FileMap empty;
    QCOMPARE(empty.node_count(), 1);
    QVERIFY(empty.isEmpty());
    QVERIFY(!empty.find("/a"));
    QVERIFY(empty.children(FileMap::ROOT).empty());
}

void TestFileMap::display_order_is_code_point_order()
{
    // Filled folders first, then the rest, each by code point: "B" before
    // "a", U+FF5E before U+1F600 (whose UTF-16 form would sort it first).
    QString error;
    // Only A and z hold something, which makes them the filled ones. The lines are given out of
    // order, so the expected order cannot come from the input.
    const std::optional<FileMap> map = parse_in_pieces(
        listing({node(R"("/b")"), node(R"("/A/x")"), node(R"("/a")"), node(R"("/B")"),
                 node(R"("/z/x")"), node(R"("/\ud83d\ude00")"), node(R"("/\uff5e")")}),
        1000, &error);
    QVERIFY2(map, qPrintable(error));
    // Copied into a vector because sort_for_display() reorders what it is given, while the map
    // here is const.
    const auto children = map->children(FileMap::ROOT);
    std::vector<FileMap::Node> ordered(children.begin(), children.end());
    map->sort_for_display(ordered);
    QStringList names;
    for (FileMap::Node n : ordered)
        names << QString::fromUtf8(map->name(n).toByteArray());
    QCOMPARE(names,
             (QStringList {"A", "z", "B", "a", "b", QStringLiteral("\uff5e"),
                           QStringLiteral("\U0001F600")}));
}

void TestFileMap::folders_are_told_from_files_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    // Each line carries the same name "x", so the test also shows that nodes are named by their
    // path and not by the name field.
    const auto typed = [](const char *type, const char *path_json) -> QByteArray {
        return QByteArray(R"({"name":"x","type":")") + type + R"(","path":)" + path_json + "}";
    };
    // /E has no line of its own, /D/empty and /F are folders without content, and the link is
    // neither a file nor a folder by its type.
    const QList<QByteArray> lines = {
        typed("dir", R"("/D")"),    typed("dir", R"("/D/empty")"), typed("file", R"("/D/a.txt")"),
        typed("file", R"("/E/x")"), typed("dir", R"("/F")"),       typed("symlink", R"("/link")"),
    };
    QTest::newRow("engine order") << lines;
    // Children now come before their folders, so a node's kind must also be right when its own
    // line arrives after it was created for a child.
    QList<QByteArray> reversed(lines.rbegin(), lines.rend());
    QTest::newRow("out of order") << reversed;
    QTest::newRow("each line twice") << lines + lines;
}

void TestFileMap::folders_are_told_from_files()
{
    QFETCH(QList<QByteArray>, lines);
    QString error;
    const std::optional<FileMap> map = parse_in_pieces(listing(lines), 7, &error);
    QVERIFY2(map, qPrintable(error));
    QStringList folders, others;
    // Relies on nodes being numbered from 0 up to node_count() - 1 without gaps, the root
    // included.
    for (FileMap::Node node = 0; node < FileMap::Node(map->node_count()); ++node)
        (map->is_folder(node) ? folders : others) << map->path_text(node);
    folders.sort();
    others.sort();
    // An empty folder is a leaf like a file, and still a folder; a folder
    // without a line of its own is one by what it holds.
    QCOMPARE(folders, (QStringList {"/", "/D", "/D/empty", "/E", "/F"}));
    QCOMPARE(others, (QStringList {"/D/a.txt", "/E/x", "/link"}));
    const std::optional<FileMap::Node> empty = map->find("/D/empty");
    // is_folder() and is_filled() part ways here: the first follows the listed type or the
    // content, the second only the content.
    QVERIFY(empty && !map->is_filled(*empty));
    const std::optional<FileMap::Node> d = map->find("/D");
    // The child is found by its whole name; "empt" is a beginning of "empty" and must give
    // nothing.
    QCOMPARE(map->child_named(*d, "empty"), empty);
    QVERIFY(!map->child_named(*d, "empt"));
}

void TestFileMap::documented_entry_takes_lines()
{
    QString error;
    // The lines go in without a snapshot line before them, so the very first one already counts as
    // a node.
    const std::optional<FileMap> map
        = prepare_lazy_tree({node(R"("/D/a.txt")"), node(R"("/D")")}, &error);
    QVERIFY2(map, qPrintable(error));
    QCOMPARE(pairs(*map), (QStringList {"/: /D", "/D: /D/a.txt"}));
    QVERIFY(!prepare_lazy_tree({node(R"("/D")"), "not json"}, &error));
    QVERIFY2(error.contains(QLatin1String("is not JSON")), qPrintable(error));
    // No lines at all is a valid input: the result holds an empty map, not a failure.
    QVERIFY(prepare_lazy_tree({}, &error)->isEmpty());
}

void TestFileMap::cache_keeps_recent_maps_within_its_budget()
{
    // The cache is shared by the whole process, so it is emptied first to keep entries from
    // elsewhere out of the counts below.
    clear_file_map_cache();
    // Each call makes a separate map with the same content. The copies are equal in size, which
    // the byte budget below depends on, yet a lookup can be checked for returning the very object
    // that was stored.
    const auto small_map
        = [] { return std::make_shared<const FileMap>(*prepare_lazy_tree({node(R"("/a")")})); };
    const QString repo = QStringLiteral("rest:http://127.0.0.1:1/alice/desk/");
    const SharedFileMap first = small_map();
    cache_file_map(repo, QStringLiteral("s1"), first);
    QCOMPARE(cached_file_map(repo, QStringLiteral("s1")), first);
    // Another repository with the same snapshot id is another snapshot.
    QVERIFY(!cached_file_map(QStringLiteral("rest:http://127.0.0.1:1/bob/desk/"),
                             QStringLiteral("s1")));

    // The oldest maps give way once there are more than the cache keeps; the
    // one used last stays.
    for (int i = 2; i <= FILE_MAP_CACHE_ENTRIES; ++i)
        cache_file_map(repo, QStringLiteral("s%1").arg(i), small_map());
    // The loop has filled the cache to exactly its number of entries, so s1 must still be there.
    // This lookup also counts as a use: it makes s2 the oldest, and s2 is what the next insertion
    // pushes out.
    QVERIFY(cached_file_map(repo, QStringLiteral("s1")));
    cache_file_map(repo, QStringLiteral("new"), small_map());
    QVERIFY(cached_file_map(repo, QStringLiteral("s1")));
    QVERIFY(!cached_file_map(repo, QStringLiteral("s2")));
    QVERIFY(file_map_cache_bytes() <= FILE_MAP_CACHE_BYTES);

    // A byte budget: maps beyond it give way, a map larger than all of it is
    // not kept at all.
    clear_file_map_cache();
    // Readable after the cache was emptied because the test holds its own share of the map.
    const qint64 one = first->memory_bytes();
    // Room for two maps by bytes, with the number of entries left high enough that only the bytes
    // can push one out. Storing s3 therefore costs s1, the oldest.
    set_file_map_cache_limits(2 * one, FILE_MAP_CACHE_ENTRIES);
    cache_file_map(repo, QStringLiteral("s1"), small_map());
    cache_file_map(repo, QStringLiteral("s2"), small_map());
    cache_file_map(repo, QStringLiteral("s3"), small_map());
    QVERIFY(!cached_file_map(repo, QStringLiteral("s1")));
    QVERIFY(cached_file_map(repo, QStringLiteral("s2"))
            && cached_file_map(repo, QStringLiteral("s3")));
    QCOMPARE(file_map_cache_bytes(), 2 * one);
    // Lowering the budget takes effect at once, without waiting for the next insertion. One map is
    // already a byte too large, so both have to go.
    set_file_map_cache_limits(one - 1, FILE_MAP_CACHE_ENTRIES);
    QCOMPARE(file_map_cache_bytes(), 0);
    // This map is larger than the whole budget, so it must not be stored even though the cache is
    // empty.
    cache_file_map(repo, QStringLiteral("s4"), small_map());
    QVERIFY(!cached_file_map(repo, QStringLiteral("s4")));
    set_file_map_cache_limits(-1, -1);

    clear_file_map_cache();
    QCOMPARE(file_map_cache_bytes(), 0);
    QVERIFY(!cached_file_map(repo, QStringLiteral("s1")));
}

QTEST_GUILESS_MAIN(TestFileMap)
#include "test_filemap.moc"
