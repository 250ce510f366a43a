// The lazy check-box tree over small listings: what a freshly shown snapshot
// holds, what opening, closing and ticking do, and which paths a restore gets.

#include "core/filemap.h"
#include "gui/qlazytreewidget.h"
#include "tests/support/listings.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeWidgetItemIterator>

using namespace corvane;

namespace {

// Looks an item up by the path kept in its "what's this" text. Items reading ".." are passed over,
// so a placeholder is not taken for the folder it stands in. Gives null when the path has no item
// yet, which happens below a folder that was not opened.
QTreeWidgetItem *item_of(QTreeWidget &tree, const QString &path)
{
    // The iterator walks depth first and also visits children of collapsed items, so an item is
    // found whether or not its folder is open.
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
        if ((*it)->whatsThis(0) == path && (*it)->text(0) != QLatin1String(".."))
            return *it;
    return nullptr;
}

// Counts the parents above an item: the root gives 0, a file inside a top folder gives 2.
int depth_of(const QTreeWidgetItem *item)
{
    // Stays 0 for a top-level item, whose parent is null.
    int depth = 0;
    for (; item->parent(); item = item->parent())
        ++depth;
    return depth;
}

// One line per item, each before its children: indentation, text, check box
// ("[x]", "[ ]", "[~]" or none) and "folder" for the folder icon.
QStringList shown(QTreeWidget &tree)
{
    // Comparing the whole tree as text checks order, nesting, ticks and icons at once; being open
    // or shut does not appear, so rows test that with opened: and shut:.
    QStringList lines;
    for (QTreeWidgetItemIterator it(&tree); *it; ++it) {
        const QTreeWidgetItem *item = *it;
        // Two spaces per level: "a.txt" in /D has depth 2 and is printed as "    a.txt", the
        // indentation the expected rows use.
        QString line = QString(2 * depth_of(item), QLatin1Char(' ')) + item->text(0);
        // An item that was never given a check state returns an invalid value here. The ".."
        // placeholders and the root of an empty listing are such items, and they print no box.
        const QVariant state = item->data(0, Qt::CheckStateRole);
        if (state.isValid())
            line += state.toInt() == Qt::Checked
                ? QStringLiteral(" [x]")
                : (state.toInt() == Qt::Unchecked ? QStringLiteral(" [ ]")
                                                  : QStringLiteral(" [~]"));
        if (!item->icon(0).isNull())
            line += QStringLiteral(" folder");
        lines << line;
    }
    return lines;
}

} // namespace

// Qt Test runs the private slots in order and calls each one once per row of the _data slot of the
// same name. The tests build their own tree and read its members tree, loaded_nodes and
// placeholders directly.
class TestQLazyTreeWidget : public QObject
{
    Q_OBJECT
private slots:
    void edge_cases_data();
    void edge_cases();
    void a_users_tick_spreads_data();
    void a_users_tick_spreads();
    void only_the_root_level_is_made();
    void initialize_replaces_everything();
};

// Each row is a full scenario for edge_cases(): a listing, the steps taken in order, then the
// tree's text and the paths for a restore.
void TestQLazyTreeWidget::edge_cases_data()
{
    QTest::addColumn<QStringList>("paths"); // JSON texts of the listing's paths
    // open:, close:, tick:, untick: a path's item; set:, unset:, reveal: a
    // node, as the search does (its items made if need be); state:PATH=x|~|
    // space and opened:PATH, shut:PATH check along the way.
    QTest::addColumn<QStringList>("actions");
    // In the format of shown(), with the ".." line wherever a filled folder has not had its items
    // made.
    QTest::addColumn<QStringList>("expected");
    // Compared as a list, so the order of the paths counts as well.
    QTest::addColumn<QStringList>("selected");

    const QStringList d_listing = {R"("/D")", R"("/D/a.txt")"};
    // Before /D is opened its one child is the placeholder, not a.txt.
    QTest::newRow("a file in /D") << d_listing << QStringList {}
                                  << QStringList {"desk [ ] folder", "  D [ ] folder", "    .."}
                                  << QStringList {};
    // Opening puts the real child in the placeholder's place; the ".." line must be gone.
    QTest::newRow("a file in /D, opened")
        << d_listing << QStringList {"open:/D"}
        << QStringList {"desk [ ] folder", "  D [ ] folder", "    a.txt [ ]"} << QStringList {};
    // Neither /E nor /E/only is listed, so both folders come from the file's path alone. Opening
    // makes one level at a time, hence two steps.
    QTest::newRow("a folder without a line of its own")
        << QStringList {R"("/E/only/deep.txt")"} << QStringList {"open:/E", "open:/E/only"}
        << QStringList {"desk [ ] folder", "  E [ ] folder", "    only [ ] folder",
                        "      deep.txt [ ]"}
        << QStringList {};
    // The listing gives b, A, a. A holds something and comes first; a and b follow by code point,
    // not in the order they were listed.
    QTest::newRow("filled folders first, then code-point order")
        << QStringList {R"("/b")", R"("/A/x")", R"("/a")"} << QStringList {}
        << QStringList {"desk [ ] folder", "  A [ ] folder", "    ..", "  a [ ]", "  b [ ]"}
        << QStringList {};
    // By code point "A" (65) would precede "b" (98), but a folder with content goes before that
    // comparison.
    QTest::newRow("a filled folder b before a file A")
        << QStringList {R"("/A")", R"("/b/x")"} << QStringList {}
        << QStringList {"desk [ ] folder", "  b [ ] folder", "    ..", "  A [ ]"} << QStringList {};
    // Nothing lies below /data/empty, so it gets no folder icon and no placeholder, and it sorts
    // after f although "e" comes before "f".
    QTest::newRow("an empty folder is a leaf")
        << QStringList {R"("/data")", R"("/data/empty")", R"("/data/f/x")"}
        << QStringList {"open:/data"}
        << QStringList {"desk [ ] folder", "  data [ ] folder", "    f [ ] folder", "      ..",
                        "    empty [ ]"}
        << QStringList {};
    // A ticked item counts itself and its ticked children that were made. /A/x has no item, so /A
    // stands for it in the list.
    QTest::newRow("the root ticked, nothing opened")
        << QStringList {R"("/b")", R"("/A/x")", R"("/a")"} << QStringList {"tick:/"}
        << QStringList {"desk [x] folder", "  A [x] folder", "    ..", "  a [x]", "  b [x]"}
        << QStringList {"/", "/A", "/a", "/b"};
    // The children do not exist when /D is ticked; they take the tick as they are made. /E stays
    // clear, so the root is only partly ticked.
    QTest::newRow("a ticked folder opens with its content ticked")
        << QStringList {R"("/D/a")", R"("/D/b")", R"("/E")"} << QStringList {"tick:/D", "open:/D"}
        << QStringList {"desk [~] folder", "  D [x] folder", "    a [x]", "    b [x]", "  E [ ]"}
        << QStringList {"/D", "/D/a", "/D/b"};
    // Losing /D/b turns /D from ticked to partly ticked. Partly ticked items are left out of the
    // selection, which now names a and c one by one.
    QTest::newRow("tick, open, untick one child")
        << QStringList {R"("/D/a")", R"("/D/b")", R"("/D/c")"}
        << QStringList {"tick:/D", "open:/D", "untick:/D/b"}
        << QStringList {"desk [~] folder", "  D [~] folder", "    a [x]", "    b [ ]", "    c [x]"}
        << QStringList {"/D/a", "/D/c"};
    // The clearing goes down through two opened levels, and up as well: /D is the root's only
    // child, so the root becomes empty rather than partly ticked.
    QTest::newRow("unticking an opened folder unticks what it holds")
        << QStringList {R"("/D/a")", R"("/D/s/x")"}
        << QStringList {"tick:/", "open:/D", "open:/D/s", "untick:/D"}
        << QStringList {"desk [ ] folder", "  D [ ] folder", "    s [ ] folder", "      x [ ]",
                        "    a [ ]"}
        << QStringList {};
    // Closing keeps the items that were made, and the second opening must not add a.txt again.
    QTest::newRow("open, close, open again")
        << d_listing << QStringList {"open:/D", "close:/D", "open:/D"}
        << QStringList {"desk [ ] folder", "  D [ ] folder", "    a.txt [ ]"} << QStringList {};
    // Two files share /D/s, with /D/t beside it and /E apart, so a change at /D/s/x shows in every
    // folder above it while /E must stay untouched.
    const QStringList deep = {R"("/D/s/x")", R"("/D/s/y")", R"("/D/t")", R"("/E/z")"};
    // Setting a node makes the items on the way down to it but opens none of them, which the three
    // shut: steps check. /E was not on the way and keeps its placeholder.
    QTest::newRow("ticked by node deep down, nothing opened")
        << deep << QStringList {"set:/D/s/x", "shut:/", "shut:/D", "shut:/D/s"}
        << QStringList {"desk [~] folder", "  D [~] folder", "    s [~] folder", "      x [x]",
                        "      y [ ]",     "    t [ ]",      "  E [ ] folder",   "    .."}
        << QStringList {"/D/s/x"};
    // Clearing x inside a ticked folder makes the items around it. Its neighbours y and t keep the
    // tick they took from /D and replace /D in the selection.
    QTest::newRow("unticked by node inside a ticked unopened folder")
        << deep << QStringList {"tick:/D", "unset:/D/s/x"}
        << QStringList {"desk [~] folder", "  D [~] folder", "    s [~] folder", "      x [ ]",
                        "      y [x]",     "    t [x]",      "  E [ ] folder",   "    .."}
        << QStringList {"/D/s/y", "/D/t"};
    // Asking for a state answers for nodes without items, from the nearest folder above. It makes
    // none, as the ".." lines left at the end show. Once /E is set too, both children are ticked
    // and the root turns from "~" to "x".
    QTest::newRow("a node not made yet takes its unopened folder's tick")
        << deep << QStringList {"tick:/D",   "state:/D/s/x=x", "state:/E/z= ", "state:/D=x",
                                "state:/=~", "set:/E",         "state:/E/z=x"}
        << QStringList {"desk [x] folder", "  D [x] folder", "    ..", "  E [x] folder", "    .."}
        << QStringList {"/", "/D", "/E"};
    // Revealing opens the target folder along with those above it, leaves the neighbour /E shut
    // and ticks nothing.
    QTest::newRow("revealed: the folders down to it open, and it too")
        << deep << QStringList {"reveal:/D/s", "opened:/", "opened:/D", "opened:/D/s", "shut:/E"}
        << QStringList {"desk [ ] folder", "  D [ ] folder", "    s [ ] folder", "      x [ ]",
                        "      y [ ]",     "    t [ ]",      "  E [ ] folder",   "    .."}
        << QStringList {};
    // With nothing to restore the root has no check box at all, unlike the "[ ]" of the other
    // rows.
    QTest::newRow("an empty listing")
        << QStringList {} << QStringList {} << QStringList {"desk folder"} << QStringList {};
    // The displayed name and the path differ for a newline: the item shows the symbol U+240A,
    // while the restore path keeps the real newline. JSON escapes are decoded in both, and "é"
    // (U+00E9) sorts after the ASCII names.
    QTest::newRow("names are text, paths as they came")
        << QStringList {R"("/d/Jürgen Groß.txt")", R"("/d/a[1]*?.txt")", R"("/d/say \"hi\"")",
                        R"("/d/back\\slash")",     R"("/d/new\nline")",  R"("/d/\u00e9t\u00e9")"}
        << QStringList {"tick:/d", "open:/d"}
        << QStringList {"desk [x] folder",
                        "  d [x] folder",
                        QStringLiteral("    Jürgen Groß.txt [x]"),
                        "    a[1]*?.txt [x]",
                        "    back\\slash [x]",
                        QStringLiteral("    new\u240aline [x]"),
                        "    say \"hi\" [x]",
                        QStringLiteral("    été [x]")}
        << QStringList {"/",
                        "/d",
                        QStringLiteral("/d/Jürgen Groß.txt"),
                        "/d/a[1]*?.txt",
                        "/d/back\\slash",
                        "/d/new\nline",
                        "/d/say \"hi\"",
                        QStringLiteral("/d/été")};
}

// Builds the tree from the listing, plays the actions one after another, then compares the end
// state. An action naming an unknown path fails the row instead of being skipped.
void TestQLazyTreeWidget::edge_cases()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, actions);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, selected);

    QList<QByteArray> lines;
    for (const QString &path : paths)
        lines << test::node_line(path.toUtf8());
    QString error;
    // On a listing that cannot be read the result is empty and the error text says why, so the
    // check below can print it.
    std::optional<FileMap> map = prepare_lazy_tree(lines, &error);
    QVERIFY2(map, qPrintable(error));

    QLazyTreeWidget tree;
    tree.show();
    // The map is moved into shared, constant ownership; the local optional must not be used after
    // this.
    tree.initialize(std::make_shared<const FileMap>(std::move(*map)), QStringLiteral("desk"));
    QCOMPARE(tree.topLevelItemCount(), 1);
    // The root starts shut although its children are already made, which is why shown() lists them
    // without any open: step.
    QVERIFY(!tree.topLevelItem(0)->isExpanded());
    for (const QString &action : actions) {
        // "state:/D/s/x=x" splits into the verb "state", the path "/D/s/x" and, further down, the
        // wanted "x". The path ends at the first "=", so a path in an action cannot contain that
        // sign.
        const QString verb = action.section(QLatin1Char(':'), 0, 0);
        const QString path = action.section(QLatin1Char(':'), 1).section(QLatin1Char('='), 0, 0);
        // Found in the map rather than among the items, because set, unset, reveal and state must
        // work for nodes that have no item yet.
        const std::optional<FileMap::Node> node = tree.tree->find(path.toUtf8());
        QVERIFY2(node, qPrintable(action));
        if (verb == QLatin1String("set") || verb == QLatin1String("unset")) {
            tree.set_check_state(*node, verb == QLatin1String("set") ? Qt::Checked : Qt::Unchecked);
            continue;
        }
        if (verb == QLatin1String("reveal")) {
            tree.expand_to(*node);
            continue;
        }
        if (verb == QLatin1String("state")) {
            // Everything after "=", so "state:/E/z= " asks for a single space, meaning unticked.
            const QString want = action.section(QLatin1Char('='), 1);
            const Qt::CheckState state = tree.check_state_of(*node);
            QCOMPARE(want, state == Qt::Checked ? "x" : state == Qt::Unchecked ? " " : "~");
            continue;
        }
        // Looked up again for each action, since an earlier one may have made the item.
        QTreeWidgetItem *item = item_of(tree, path);
        // A missing item fails both verbs: "shut" means that the item exists and is not open.
        if (verb == QLatin1String("opened") || verb == QLatin1String("shut")) {
            QVERIFY2(item && item->isExpanded() == (verb == QLatin1String("opened")),
                     qPrintable(action));
            continue;
        }
        // Opening, closing and ticking need a made item, so a row has to open /E before it can
        // open /E/only.
        QVERIFY2(item, qPrintable(action));
        // These calls go through the widget, so its own handling of opened and changed items runs
        // as it would for a user.
        if (verb == QLatin1String("open"))
            tree.expandItem(item);
        else if (verb == QLatin1String("close"))
            tree.collapseItem(item);
        else
            item->setCheckState(0, verb == QLatin1String("tick") ? Qt::Checked : Qt::Unchecked);
    }
    QCOMPARE(shown(tree), expected);
    QCOMPARE(get_selected_nodes(&tree), selected);
}

void TestQLazyTreeWidget::a_users_tick_spreads_data()
{
    QTest::addColumn<bool>("mouse");
    QTest::newRow("space key") << false;
    QTest::newRow("click on the check box") << true;
}

// Sends real key and mouse events instead of calling setCheckState(), and checks that one tick on
// an opened folder reaches 300 children without a change signal for each.
void TestQLazyTreeWidget::a_users_tick_spreads()
{
    QFETCH(bool, mouse);
    QList<QByteArray> lines;
    // Padded to three digits, the names run from /D/f000 to /D/f299.
    for (int i = 0; i < 300; ++i)
        lines << test::node_line(
            QStringLiteral("\"/D/f%1\"").arg(i, 3, 10, QLatin1Char('0')).toUtf8());
    // A second, unticked child keeps the root partly ticked once /D is full.
    lines << test::node_line("\"/E\"");
    QLazyTreeWidget tree;
    tree.resize(400, 600);
    tree.show();
    // The row's rectangle and the mouse click need a window that is laid out and on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    tree.initialize(std::make_shared<const FileMap>(*prepare_lazy_tree(lines)),
                    QStringLiteral("desk"));
    tree.expandItem(tree.topLevelItem(0));
    QTreeWidgetItem *d = item_of(tree, QStringLiteral("/D"));
    // Without this /D would hold one placeholder, and the loop over its children would prove
    // nothing about spreading.
    tree.expandItem(d);
    int announced = 0;
    // Connected after the items were made, so the count starts at zero for the tick itself.
    connect(&tree, &QTreeWidget::itemChanged, &tree, [&announced] { ++announced; });

    if (mouse) {
        // Rebuilds what the view would tell the style about this row, to learn where the check box
        // is drawn. Without HasCheckIndicator the style has no box to place.
        QStyleOptionViewItem option;
        option.initFrom(&tree);
        option.rect = tree.visualItemRect(d);
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect box
            = tree.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &tree);
        // visualItemRect() works in viewport coordinates, so the click has to go to the viewport
        // and not to the tree.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, box.center());
    } else {
        // The space key toggles the current item, so /D must be made current first.
        tree.setCurrentItem(d);
        QTest::keyClick(&tree, Qt::Key_Space);
    }
    QCOMPARE(d->checkState(0), Qt::Checked);
    for (int i = 0; i < d->childCount(); ++i)
        QCOMPARE(d->child(i)->checkState(0), Qt::Checked);
    QCOMPARE(tree.topLevelItem(0)->checkState(0), Qt::PartiallyChecked);
    // The ticked folder and the root are announced, not each of the 300.
    QCOMPARE(announced, 2);
    // /D and its 300 files; the partly ticked root and the empty /E are not counted.
    QCOMPARE(get_selected_nodes(&tree).size(), 301);
}

void TestQLazyTreeWidget::only_the_root_level_is_made()
{
    // Each child of the root and one placeholder per filled child: nothing
    // deeper, however much the snapshot holds.
    QList<QByteArray> lines;
    // 150 files in 150 subfolders, yet they add just three top folders to the root level.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 50; ++j)
            lines << test::node_line(
                QStringLiteral("\"/top%1/sub%2/file\"").arg(i).arg(j).toUtf8());
    lines << test::node_line("\"/loose.txt\"");
    QLazyTreeWidget tree;
    tree.initialize(std::make_shared<const FileMap>(*prepare_lazy_tree(lines)),
                    QStringLiteral("desk"));
    int items = 0;
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
        ++items;
    // The root, its four children (three folders and loose.txt) and one placeholder in each
    // folder: 8.
    QCOMPARE(items, 1 + 4 + 3);
    QCOMPARE(tree.loaded_nodes, QSet<QString> {QStringLiteral("/")});
    // Sorted here so that the comparison does not depend on the container's own order.
    QStringList keys = tree.placeholders.keys();
    keys.sort();
    QCOMPARE(keys, (QStringList {"/top0", "/top1", "/top2"}));

    // Opening moves /top1 from the waiting folders to the loaded ones. A count of exactly 50
    // children also proves that its placeholder is gone; it would make 51.
    tree.expandItem(item_of(tree, QStringLiteral("/top1")));
    QCOMPARE(tree.loaded_nodes, (QSet<QString> {QStringLiteral("/"), QStringLiteral("/top1")}));
    QVERIFY(!tree.placeholders.contains(QStringLiteral("/top1")));
    QCOMPARE(item_of(tree, QStringLiteral("/top1"))->childCount(), 50);
}

void TestQLazyTreeWidget::initialize_replaces_everything()
{
    QLazyTreeWidget tree;
    tree.initialize(
        std::make_shared<const FileMap>(*prepare_lazy_tree({test::node_line("\"/a/b\"")})),
        QStringLiteral("one"));
    // Puts /a among the loaded nodes, so the second initialize() has something old to forget.
    tree.expandItem(item_of(tree, QStringLiteral("/a")));
    tree.initialize(
        std::make_shared<const FileMap>(*prepare_lazy_tree({test::node_line("\"/x\"")})),
        QStringLiteral("two"));
    QCOMPARE(shown(tree), (QStringList {"two [ ] folder", "  x [ ]"}));
    QCOMPARE(tree.loaded_nodes, QSet<QString> {QStringLiteral("/")});
    QVERIFY(tree.placeholders.isEmpty());
    // Clearing drops the map along with the items, and asking for the selection must then give an
    // empty list instead of reaching into a missing map.
    tree.clear();
    QCOMPARE(tree.topLevelItemCount(), 0);
    QVERIFY(!tree.tree);
    QVERIFY(get_selected_nodes(&tree).isEmpty());
}

QTEST_MAIN(TestQLazyTreeWidget)
#include "test_qlazytreewidget.moc"
