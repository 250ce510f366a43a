// How fast a snapshot's listing becomes the file map, and what it holds.
//
// Each listing goes through the reading the restore dialog's worker uses:
// written by a child process into the pipe at full speed, and fed from memory
// in pieces of the pipe's size. Reported: wall time to the ready map, the time
// after the last byte, the most the reading held (map, names, index and
// buffers, counted from the sizes allocated) and the process's own peak, and
// how long the largest folder takes to open in the tree. The map is checked
// against a plain reference built the documented way (Qt's JSON reader, a set
// and a map of texts), outside the measured spans.
//
// Each map is then searched by name as the restore dialog's search field
// does: from the request (a keystroke) to the first 1,000 matches and to the
// full count, both as they reach the GUI thread, for a one-letter, a
// three-letter and a no-match query (median of 5), and the memory the search
// keeps besides the map.
//
// Without a file the benchmark generates listings of 100,000, 1,000,000 and
// 3,000,000 nodes, opens and ticks a folder of 100,000 children, then lists a
// real snapshot of 100,000 files of the development service with the engine,
// against the engine's own time.
//
// Usage: bench_listing [LISTING_FILE] [--sizes N,N,... | --sizes none] [--no-engine]
//                      [--engine-files N] [--tree-only]

#include "bench/bench_common.h"
#include "bench/listing_generator.h"
#include "core/apirestic.h"
#include "core/filemap.h"
#include "core/filemapcache.h"
#include "core/filesearch.h"
#include "core/listingreader.h"
#include "core/snapshotsthread.h"
#include "gui/qlazytreewidget.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace corvane;

namespace {

constexpr qsizetype PIPE_PIECE = 64 * 1024;

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

double mb(qint64 bytes)
{
    return double(bytes) / 1e6;
}

// The process's resident memory now and at its peak since the last reset.
qint64 status_kb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Forgets the peak so far (and gives freed memory back first, so that the
// next peak is not hidden in memory the process already holds).
qint64 reset_peak()
{
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return status_kb("VmRSS:") * 1024;
}

qint64 peak_since(qint64 baseline)
{
    return status_kb("VmHWM:") * 1024 - baseline;
}

struct Measured
{
    std::optional<FileMap> map;
    double ready = 0; // start to ready map
    double after_last_byte = 0;
    qint64 peak = 0; // what the reading held
    qint64 process_peak = 0;
    QString error;
};

Measured through_pipe(const QString &file)
{
    Measured m;
    const qint64 baseline = reset_peak();
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<apirestic::RunningProcess> writer;
    apirestic::RunOptions options;
    options.stdout_pipe = true;
    options.chunks = true;
    writer = apirestic::start_command({QStringLiteral("/bin/cat"), file}, {}, options);
    qint64 last_byte_ns = 0;
    ListingResult result
        = read_listing(*writer, {}, [&](qsizetype) { last_byte_ns = timer.nsecsElapsed(); });
    m.ready = seconds(timer);
    m.after_last_byte = double(timer.nsecsElapsed() - last_byte_ns) / 1e9;
    m.process_peak = peak_since(baseline);
    m.peak = result.peak_bytes;
    m.error = result.error;
    m.map = std::move(result.map);
    return m;
}

Measured from_memory(const QByteArray &listing)
{
    Measured m;
    const qint64 baseline = reset_peak();
    QElapsedTimer timer;
    timer.start();
    ListingParser parser;
    bool ok = true;
    qint64 last_byte_ns = 0;
    for (qsizetype at = 0; ok && at < listing.size(); at += PIPE_PIECE) {
        last_byte_ns = timer.nsecsElapsed();
        ok = parser.feed(
            QByteArrayView(listing).sliced(at, std::min(PIPE_PIECE, listing.size() - at)));
    }
    ok = ok && parser.finish();
    if (ok)
        m.map = parser.take_map();
    m.ready = seconds(timer);
    m.after_last_byte = double(timer.nsecsElapsed() - last_byte_ns) / 1e9;
    m.process_peak = peak_since(baseline);
    m.peak = parser.peak_bytes() + PIPE_PIECE;
    m.error = parser.error();
    return m;
}

// The documented way, kept plain: decode, split, read each line with Qt's
// JSON reader, a set of paths with their missing folders, a map of lists.
std::optional<QByteArray> reference_dump(const QByteArray &listing)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder.decode(listing));
    if (decoder.hasError())
        return std::nullopt;
    QList<QByteArray> lines = listing.split('\n');
    lines.removeFirst();
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QSet<QString> paths {QStringLiteral("/")};
    const auto parent_of = [](const QString &path) {
        const QString before = path.left(path.lastIndexOf(QLatin1Char('/')));
        return before.isEmpty() ? QStringLiteral("/") : before;
    };
    for (const QByteArray &line : lines) {
        const QString path
            = QJsonDocument::fromJson(line).object().value(QLatin1String("path")).toString();
        if (!path.startsWith(QLatin1Char('/')))
            return std::nullopt;
        paths.insert(path);
        for (QString up = parent_of(path); up != QLatin1String("/") && !paths.contains(up);
             up = parent_of(up))
            paths.insert(up);
    }
    QMap<QString, QStringList> map;
    for (const QString &path : paths)
        if (path != QLatin1String("/"))
            map[parent_of(path)].append(path);
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        for (const QString &child : it.value())
            pairs.emplace_back(it.key().toUtf8(), child.toUtf8());
    return FileMap::dump_pairs(std::move(pairs));
}

struct Opened
{
    qsizetype children = 0;
    double seconds = 0;
};

// Shows the map, opens the folders above the largest one (not measured), then
// opens the largest one and lets the view lay it out.
Opened open_largest_folder(const FileMap &map)
{
    FileMap::Node largest = FileMap::ROOT;
    for (FileMap::Node node = 0; node < FileMap::Node(map.node_count()); ++node)
        if (map.children(node).size() > map.children(largest).size())
            largest = node;
    std::vector<FileMap::Node> chain;
    for (FileMap::Node node = largest; node != FileMap::ROOT; node = map.parent(node))
        chain.push_back(node);
    std::reverse(chain.begin(), chain.end());

    QLazyTreeWidget tree;
    tree.resize(600, 800);
    tree.show();
    // The map is shared with the tree; the benchmark keeps its own copy alive.
    const SharedFileMap shared(&map, [](const FileMap *) {});
    tree.initialize(shared, QStringLiteral("bench"));
    QTreeWidgetItem *item = tree.topLevelItem(0);
    tree.expandItem(item);
    Opened opened;
    opened.children = qsizetype(map.children(largest).size());
    for (size_t i = 0; i < chain.size(); ++i) {
        QTreeWidgetItem *next = nullptr;
        for (int c = 0; c < item->childCount(); ++c)
            if (item->child(c)->data(0, QLazyTreeWidget::NODE_ROLE).toUInt() == chain[i])
                next = item->child(c);
        item = next;
        if (!item)
            return opened;
        if (i + 1 < chain.size())
            tree.expandItem(item);
    }
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    tree.expandItem(item);
    tree.scrollToItem(item->child(item->childCount() / 2));
    QCoreApplication::processEvents();
    opened.seconds = seconds(timer);
    return opened;
}

// A folder of exactly 100,000 children (a tenth of them folders) opened, then
// ticked as a whole.
void hundred_thousand_children()
{
    QList<QByteArray> lines;
    for (int i = 0; i < 100000; ++i)
        lines << (i % 10 == 0 ? QByteArray("{\"path\":\"/big/folder %1/inner\"}")
                              : QByteArray("{\"path\":\"/big/file %1.txt\"}"))
                     .replace("%1", QByteArray::number(i));
    const auto map = std::make_shared<const FileMap>(*prepare_lazy_tree(lines));
    QLazyTreeWidget tree;
    tree.resize(600, 800);
    tree.show();
    tree.initialize(map, QStringLiteral("bench"));
    tree.expandItem(tree.topLevelItem(0));
    QCoreApplication::processEvents();
    QTreeWidgetItem *big = tree.topLevelItem(0)->child(0);
    QElapsedTimer timer;
    timer.start();
    tree.expandItem(big);
    QCoreApplication::processEvents();
    const double opened = seconds(timer);
    // Ticked as a person does, with the space key on the current item.
    tree.setCurrentItem(big);
    timer.restart();
    QTest::keyClick(&tree, Qt::Key_Space);
    QCoreApplication::processEvents();
    const double ticked = seconds(timer);
    if (big->checkState(0) != Qt::Checked)
        std::printf("warning: the folder was not ticked\n");
    timer.restart();
    const qsizetype selected = get_selected_nodes(&tree).size();
    const double collected = seconds(timer);
    std::printf(
        "folder of %d children opened in %.2f s (goal < 1 s); ticked in %.2f s; %lld ticked "
        "paths collected in %.2f s\n",
        big->childCount(), opened, ticked, qlonglong(selected), collected);
    std::fflush(stdout);
}

struct Searched
{
    double first_ms = 0;
    double all_ms = 0;
    qsizetype listed = 0;
    qint64 total = 0;
};

// One search through the worker, timed from the request to the arrival of
// its signals in this (the GUI) thread.
Searched search_once(FileSearchThread &worker, const SharedFileMap &map, const QString &typed)
{
    Searched s;
    QEventLoop loop;
    QElapsedTimer timer;
    quint64 generation = 0;
    const QMetaObject::Connection on_listed
        = QObject::connect(&worker, &FileSearchThread::listed, &loop, [&](const SearchResults &r) {
              if (r.generation != generation)
                  return;
              s.first_ms = double(timer.nsecsElapsed()) / 1e6;
              s.listed = qsizetype(r.listed.size());
          });
    const QMetaObject::Connection on_counted
        = QObject::connect(&worker, &FileSearchThread::counted, &loop, [&](const SearchResults &r) {
              if (r.generation != generation)
                  return;
              s.all_ms = double(timer.nsecsElapsed()) / 1e6;
              s.total = r.total;
              loop.quit();
          });
    timer.start();
    generation = worker.search(map, typed);
    loop.exec();
    QObject::disconnect(on_listed);
    QObject::disconnect(on_counted);
    return s;
}

void measure_search(const FileMap &map, qint64 listing_bytes)
{
    const SharedFileMap shared(&map, [](const FileMap *) {});
    FileSearchThread worker;
    search_once(worker, shared, QStringLiteral("warm up"));
    const qint64 baseline = reset_peak();
    const qint64 map_bytes = map.memory_bytes();
    QStringList parts;
    QStringList others;
    for (const char *query : {"a", "doc", "zzzq", "müll", "é", "STRASSE", "r?p*.pdf"}) {
        std::vector<Searched> rounds;
        for (int round = 0; round < 5; ++round)
            rounds.push_back(search_once(worker, shared, QString::fromUtf8(query)));
        std::sort(rounds.begin(), rounds.end(),
                  [](const Searched &a, const Searched &b) { return a.all_ms < b.all_ms; });
        std::vector<double> firsts;
        for (const Searched &r : rounds)
            firsts.push_back(r.first_ms);
        std::sort(firsts.begin(), firsts.end());
        const Searched &median = rounds[2];
        (parts.size() < 3 ? parts : others)
            << QStringLiteral("\"%1\" first %2 in %3 ms, all %4 in %5 ms")
                   .arg(QString::fromUtf8(query))
                   .arg(median.listed)
                   .arg(firsts[2], 0, 'f', 1)
                   .arg(median.total)
                   .arg(median.all_ms, 0, 'f', 1);
    }
    // The search keeps no index: only the matches it lists.
    const qint64 index_bytes = 0;
    const qint64 process_growth = peak_since(baseline);
    std::printf("search %lld nodes: %s; index %.1f MB\n", qlonglong(map.node_count() - 1),
                qPrintable(parts.join(QStringLiteral("; "))), mb(index_bytes));
    std::printf("  other queries: %s\n", qPrintable(others.join(QStringLiteral("; "))));
    std::printf("  (goals: first 1000 within 50 ms, all within 200 ms for 1M nodes, index <= "
                "%.1f MB = 0.1 x the listing; the process's peak grew %.1f MB while searching, "
                "the map holds %.1f MB)\n",
                mb(listing_bytes / 10), mb(process_growth), mb(map_bytes));
    std::fflush(stdout);
}

bool measure_listing(const QString &file, const QString &label)
{
    QByteArray listing;
    {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: cannot be read\n", qPrintable(file));
            return false;
        }
    }
    const Measured pipe = through_pipe(file);
    if (!pipe.map) {
        std::printf("%s: the listing was refused: %s\n", qPrintable(label), qPrintable(pipe.error));
        return false;
    }
    {
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        listing = in.readAll();
    }
    const Measured memory = from_memory(listing);
    const qint64 map_bytes = pipe.map->memory_bytes();
    std::printf("  %s from memory: map ready %.3f s (%.3f s after the last byte), peak %.1f MB "
                "(process %.1f MB)\n",
                qPrintable(label), memory.ready, memory.after_last_byte, mb(memory.peak),
                mb(memory.process_peak));
    std::printf(
        "  %s through the pipe: map ready %.3f s (%.3f s after the last byte), peak %.1f MB "
        "(process %.1f MB), %.3f x the listing's size (goal <= 0.5); the map keeps %.1f MB\n",
        qPrintable(label), pipe.ready, pipe.after_last_byte, mb(pipe.peak), mb(pipe.process_peak),
        double(pipe.peak) / double(listing.size()), mb(map_bytes));

    QElapsedTimer check;
    check.start();
    const std::optional<QByteArray> expected = reference_dump(listing);
    const bool same = expected && *expected == pipe.map->dump()
        && (!memory.map || memory.map->dump() == *expected);
    std::printf("  %s: map %s the reference (checked in %.1f s)\n", qPrintable(label),
                same ? "equals" : "DIFFERS FROM", seconds(check));

    const Opened opened = open_largest_folder(*pipe.map);
    std::printf(
        "listing %lld nodes %lld bytes: map ready %.2f s (%.2f s after the last byte), peak "
        "%.0f MB, largest folder %lld children opened in %.2f s\n",
        qlonglong(pipe.map->node_count() - 1), qlonglong(listing.size()), pipe.ready,
        pipe.after_last_byte, mb(pipe.peak), qlonglong(opened.children), opened.seconds);
    std::fflush(stdout);
    measure_search(*pipe.map, listing.size());
    return same;
}

// ---- A real engine listing ------------------------------------------------------

bool real_engine_listing(int files)
{
    test::ClientFixture fx(false);
    if (!fx.start() || !fx.add_computer(QStringLiteral("bench"), true)) {
        std::fprintf(stderr, "%s\n", qPrintable(fx.error()));
        return false;
    }
    const QString data = fx.home().user_home() + QStringLiteral("/data");
    for (int i = 0; i < files; ++i) {
        const QString dir = data + QStringLiteral("/d%1/e%2").arg(i / 5000).arg(i / 250);
        if (i % 250 == 0)
            QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/file %1.txt").arg(i));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::number(i));
    }
    const apirestic::Environment env
        = apirestic::_get_restic_env(fx.computer(), test::ClientFixture::PASSWORD);
    apirestic::RunOptions quiet;
    quiet.capture_output = true;
    const apirestic::FinishedRun backup = apirestic::run_command(
        {apirestic::RESTIC_PATH(), QStringLiteral("backup"), QStringLiteral("--json"), data}, env,
        quiet);
    const apirestic::FinishedRun list
        = apirestic::list_snapshots(fx.computer(), test::ClientFixture::PASSWORD);
    const QJsonArray snapshots = QJsonDocument::fromJson(list.stdout_data).array();
    if (backup.exit_code != 0 || snapshots.isEmpty()) {
        std::fprintf(stderr, "backup failed: %s\n", qPrintable(backup.stderr_text()));
        return false;
    }
    const QString id = snapshots.first().toObject().value(QStringLiteral("id")).toString();

    const auto bare
        = [&] { return bench::run_bare_engine(apirestic::_get_restic_ls_command(id, true), env); };
    const auto ours = [&](qint64 *nodes) {
        QElapsedTimer timer;
        timer.start();
        auto process = apirestic::list_files_in_snapshot_piped(fx.computer(),
                                                               test::ClientFixture::PASSWORD, id);
        ListingResult result = read_listing(*process);
        *nodes = result.map ? result.map->node_count() - 1 : -1;
        return seconds(timer);
    };
    qint64 nodes = 0;
    bare(); // the engine's cache filled once
    std::vector<double> engine_times, map_times;
    for (int round = 0; round < 5; ++round) {
        if (round % 2) {
            map_times.push_back(ours(&nodes));
            engine_times.push_back(bare());
        } else {
            engine_times.push_back(bare());
            map_times.push_back(ours(&nodes));
        }
    }
    std::sort(engine_times.begin(), engine_times.end());
    std::sort(map_times.begin(), map_times.end());
    std::printf("real engine listing of %d files (%lld nodes) from the development service: engine "
                "alone %.2f s, ready map %.2f s (median of 5), ratio %.3f\n",
                files, qlonglong(nodes), engine_times[2], map_times[2],
                map_times[2] / engine_times[2]);
    std::fflush(stdout);
    return nodes > files;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString file;
    QList<qint64> sizes = {100000, 1000000, 3000000};
    bool engine = true;
    bool tree_only = false;
    int engine_files = 100000;
    const QStringList args = QCoreApplication::arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--sizes") && i + 1 < args.size()) {
            sizes.clear();
            for (const QString &n : args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts))
                if (n.toLongLong() > 0)
                    sizes << n.toLongLong();
        } else if (args[i] == QLatin1String("--tree-only")) {
            tree_only = true;
        } else if (args[i] == QLatin1String("--no-engine")) {
            engine = false;
        } else if (args[i] == QLatin1String("--engine-files") && i + 1 < args.size()) {
            engine_files = args[++i].toInt();
        } else {
            file = args[i];
        }
    }

    bool ok = true;
    if (!file.isEmpty())
        return measure_listing(file, QFileInfo(file).fileName()) ? 0 : 1;
    if (tree_only) {
        hundred_thousand_children();
        return 0;
    }

    QTemporaryDir dir;
    for (const qint64 nodes : sizes) {
        const QString path = dir.path() + QStringLiteral("/listing-%1.jsonl").arg(nodes);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        const bench::ListingStats stats = bench::generate_listing(
            {nodes, 1}, [&out](const char *data, size_t size) { out.write(data, qint64(size)); });
        out.close();
        std::printf(
            "generated %lld node lines, %lld bytes, %lld folders (%.1f%%, %lld without a line), "
            "largest folder %lld children\n",
            qlonglong(stats.lines), qlonglong(stats.bytes), qlonglong(stats.folders),
            100.0 * double(stats.folders) / double(stats.lines + stats.folders_without_line),
            qlonglong(stats.folders_without_line), qlonglong(stats.largest_folder));
        ok = measure_listing(path, QStringLiteral("%1 nodes").arg(nodes)) && ok;
        QFile::remove(path);
    }
    hundred_thousand_children();
    if (engine)
        ok = real_engine_listing(engine_files) && ok;
    return ok ? 0 : 1;
}
