// What the restore worker costs over the engine it runs: RestoreThread
// restoring a snapshot of many small files from the development service,
// against the bare engine started with the same command line and environment
// writing its output to /dev/null, alternately, each into a fresh folder.
//
// Usage: bench_restore [files=20000] [rounds=7]

#include "bench/bench_common.h"
#include "core/apirestic.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/restorethread.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// Makes one snapshot, restores it once untimed each way to warm the caches, then times both ways
// in pairs and prints a ratio per round, of the medians and of the totals. run_worker and run_bare
// share a shape: each restores the snapshot into the target it is given, returns wall seconds and
// reports success through a flag. main swaps their order from round to round and folds the flags
// into the exit status.
double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// Blocks in a local event loop until the worker emits restored or failed, so one of the two must
// come for it to return. The time covers starting the thread and delivering that signal, not
// constructing the worker.
double run_worker(const QString &computer_id, const QString &snapshot, const QString &target,
                  bool *ok)
{
    RestoreThread worker(ClientFixture::USER, ClientFixture::PASSWORD, computer_id, snapshot,
                         target, {});
    QEventLoop loop;
    // Both connections are made before start(), so even an immediate failure is noticed. With the
    // loop as context, the handlers run in this thread.
    QObject::connect(&worker, &RestoreThread::restored, &loop, [&] {
        *ok = true;
        loop.quit();
    });
    QObject::connect(&worker, &RestoreThread::failed, &loop, [&] {
        *ok = false;
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    worker.start();
    loop.exec();
    // Read before wait(), so the thread's winding down is not counted. The wait itself is needed
    // because a QThread must not be destroyed while it runs.
    const double wall = seconds(timer);
    worker.wait();
    return wall;
}

double run_bare(const QJsonObject &computer, const QString &snapshot, const QString &target,
                bool *ok)
{
    // Command line and environment are built before the engine is started, so their cost is not
    // part of the bare time.
    const apirestic::CommandLine command
        = apirestic::_get_restic_restore_command(snapshot, target, {}, apirestic::use_cache());
    const apirestic::Environment env
        = apirestic::_get_restic_env(computer, ClientFixture::PASSWORD);
    int exit_code = 0;
    const double wall = bench::run_bare_engine(
        command, env, QString(), TMP_PATH() + QStringLiteral("/bench-bare-stderr.txt"), &exit_code);
    *ok = exit_code == 0;
    return wall;
}

// Sorts its own copy, so the caller's values keep their round order. Needs at least one value.
// Seven values give index 3, the true middle; four give index 2, the upper of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    ClientFixture fx(false);
    if (!fx.start() || !fx.add_computer(QStringLiteral("bench"), true)) {
        std::fprintf(stderr, "%s\n", qPrintable(fx.error()));
        return 1;
    }
    // The worker's log at its usual level, as in the program.
    config().remove_option(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
    init_log_level();

    const QString data = fx.home().user_home() + QStringLiteral("/data");
    bench::make_folder(data, files);
    apirestic::RunOptions quiet;
    quiet.capture_output = true;
    const apirestic::FinishedRun backup = apirestic::run_command(
        {apirestic::RESTIC_PATH(), QStringLiteral("backup"), data},
        apirestic::_get_restic_env(fx.computer(), ClientFixture::PASSWORD), quiet);
    const QJsonArray snapshots
        = QJsonDocument::fromJson(
              apirestic::list_snapshots(fx.computer(), ClientFixture::PASSWORD).stdout_data)
              .array();
    // Output that is not a JSON array parses to an empty one, so a listing that failed stops the
    // run here too.
    if (backup.exit_code != 0 || snapshots.isEmpty()) {
        std::fprintf(stderr, "backup failed: %s\n", qPrintable(backup.stderr_text()));
        return 1;
    }
    const QString snapshot = snapshots.first().toObject().value(QStringLiteral("id")).toString();
    const QString id = QString::number(fx.computer_id());
    std::printf("Snapshot of %d files; %d rounds; engine %s\n", files, rounds,
                qPrintable(apirestic::RESTIC_PATH()));

    const QString targets = fx.home().user_home() + QStringLiteral("/targets");
    bool ok = true;
    // Once untimed each, so the engine's cache and the page cache are warm for both.
    run_bare(fx.computer(), snapshot, targets + QStringLiteral("/warm-bare"), &ok);
    run_worker(id, snapshot, targets + QStringLiteral("/warm-worker"), &ok);
    QDir(targets).removeRecursively();

    std::vector<double> worker_walls, bare_walls;
    double worker_total = 0, bare_total = 0;
    for (int round = 0; round < rounds; ++round) {
        bool worker_ok = false, bare_ok = false;
        double worker = 0, bare = 0;
        const QString worker_target = targets + QStringLiteral("/w%1").arg(round);
        const QString bare_target = targets + QStringLiteral("/b%1").arg(round);
        // Even rounds start with the worker, odd ones with the bare engine, so neither side always
        // gains from going second. With 7 rounds the worker goes first four times.
        if (round % 2 == 0) {
            worker = run_worker(id, snapshot, worker_target, &worker_ok);
            bare = run_bare(fx.computer(), snapshot, bare_target, &bare_ok);
        } else {
            bare = run_bare(fx.computer(), snapshot, bare_target, &bare_ok);
            worker = run_worker(id, snapshot, worker_target, &worker_ok);
        }
        // A failed restore does not end the run: its round is marked in the output and the exit
        // status becomes 1.
        ok = ok && worker_ok && bare_ok;
        std::printf("  round %d: RestoreThread %.3f s, bare engine %.3f s, ratio %.3f%s\n",
                    round + 1, worker, bare, worker / bare,
                    worker_ok && bare_ok ? "" : " (a restore failed)");
        std::fflush(stdout);
        worker_walls.push_back(worker);
        bare_walls.push_back(bare);
        worker_total += worker;
        bare_total += bare;
        // Deleted after both times are taken, so the removal is not measured and copies of the
        // data do not pile up.
        QDir(targets).removeRecursively();
    }
    // The medians hide a single slow round, the totals show it: worker times 1, 1, 4 against 1, 1,
    // 1 give a median ratio of 1.000 but a total ratio of 2.000.
    std::printf("restore %d files: RestoreThread %.3f s, bare engine %.3f s (medians of %d), wall "
                "ratio %.3f "
                "(total %.3f / %.3f s = %.3f; goal <= 1.05)\n",
                files, median(worker_walls), median(bare_walls), rounds,
                median(worker_walls) / median(bare_walls), worker_total, bare_total,
                worker_total / bare_total);
    // Reports only whether the restores succeeded; a ratio above the goal still exits with 0.
    return ok ? 0 : 1;
}
