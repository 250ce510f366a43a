// What the client itself costs during a backup, against the local development
// service and the real engine.
//
// 1. The worker's engine run (reading and handling every progress line,
//    writing the status files) against the bare engine started with the same
//    command line and environment writing to /dev/null, alternately, on a
//    folder of many small files: first and incremental backups.
// 2. One whole pass broken down into the time spent inside engine processes
//    and the time spent outside them (service calls, files, parsing).
//
// Usage: bench_backup [files=20000] [rounds=3]

#include "bench/bench_common.h"
#include "core/apirestic.h"
#include "core/backupthread.h"
#include "core/config.h"
#include "core/files.h"
#include "core/paths.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

// User and system time of the calling thread alone, in seconds. Engine processes and other threads
// stay out of the figure, so a difference of two readings is what this thread spent itself.
double thread_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One measured run: wall and CPU time in seconds, and the progress lines the worker counted during
// it.
struct WorkerRun
{
    double wall = 0;
    double cpu = 0;
    qint64 lines = 0;
};

// Times one engine run through the worker on the calling thread. The inclusion and exclusion files
// must already be written; this function does not write them.
WorkerRun run_worker(BackupThread &worker, const QJsonObject &computer)
{
    WorkerRun r;
    // The same worker serves many runs, so the count has to start from zero for the lines to match
    // this run's CPU time.
    worker.progress_lines = 0;
    QElapsedTimer timer;
    const double cpu0 = thread_cpu_seconds();
    timer.start();
    const BackupProgress p = worker.execute_restic_backup_command(computer, ClientFixture::PASSWORD);
    r.wall = double(timer.nsecsElapsed()) / 1e9;
    r.cpu = thread_cpu_seconds() - cpu0;
    r.lines = worker.progress_lines;
    // A run without a summary is only reported; its times are still returned and enter the
    // caller's sums.
    if (!p.finished)
        std::fprintf(stderr, "warning: the worker's engine run reported no summary\n");
    return r;
}

// Times the engine without the worker. Command line and environment are built from the same
// configuration values and password on each call, so a change to the configuration affects the
// next run. Without `stdout_file` the output is discarded, which leaves the cost of handling it
// out of the figure.
double run_bare(const QJsonObject &computer, const QString &stdout_file = QString())
{
    const IniFile &c = config();
    const apirestic::CommandLine command = apirestic::_get_restic_backup_command(
        c.get(QStringLiteral("general"), QStringLiteral("max_upload_kibs")),
        c.get(QStringLiteral("general"), QStringLiteral("backup_connected_file_systems")),
        c.get_boolean(QStringLiteral("general"), QStringLiteral("use_cache")));
    const apirestic::Environment env = apirestic::_get_restic_env(
        computer, ClientFixture::PASSWORD, c.get(QStringLiteral("general"), QStringLiteral("num_backup_threads")));
    int exit_code = 0;
    const double wall = bench::run_bare_engine(command, env, stdout_file,
                                               TMP_PATH() + QStringLiteral("/bench-bare-stderr.txt"), &exit_code);
    // The code is -1 after a crash. As in run_worker, a failed run only warns and its time still
    // counts.
    if (exit_code != 0)
        std::fprintf(stderr, "warning: the bare engine exited with %d\n", exit_code);
    return wall;
}

// Adds a computer under `name` and returns its settings. A failure ends the whole benchmark with
// status 1, so callers need no check.
QJsonObject new_repository(ClientFixture &fx, const QString &name)
{
    if (!fx.add_computer(name, true)) {
        std::fprintf(stderr, "%s\n", qPrintable(fx.error()));
        std::exit(1);
    }
    return fx.computer();
}

// Runs the first-backup rounds, then the incremental ones. It leaves the folder list and the files
// made from it in place, and line_cost relies on them.
void compare_runs(ClientFixture &fx, const QString &data, int rounds)
{
    config().transaction([&data](IniFile &c) {
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"), data);
        c.set_text(QStringLiteral("exclusions"), QStringLiteral("paths"), QString());
        save_config();
    });
    BackupThread worker;
    // Has to follow the transaction above and precede the first run: run_bare passes no folders of
    // its own when it builds its command.
    worker.write_inclusion_exclusion_files();
    for (const bool incremental : {false, true}) {
        double worker_wall = 0, bare_wall = 0, cpu = 0;
        qint64 lines = 0;
        for (int round = 0; round < rounds; ++round) {
            // Worker and bare engine each get a repository of their own in every round, so neither
            // finds data the other has just stored. Mode and round keep the names apart: the third
            // incremental round uses bench-w-1-2 and bench-b-1-2.
            const QJsonObject a = new_repository(fx, QStringLiteral("bench-w-%1-%2").arg(incremental).arg(round));
            const QJsonObject b = new_repository(fx, QStringLiteral("bench-b-%1-%2").arg(incremental).arg(round));
            if (incremental) {
                // Seed both repositories so the measured run is incremental.
                run_worker(worker, a);
                run_bare(b);
            }
            // Alternate which one goes first, so a warm page cache favours neither.
            WorkerRun w;
            double bare = 0;
            if (round % 2 == 0) {
                w = run_worker(worker, a);
                bare = run_bare(b);
            } else {
                bare = run_bare(b);
                w = run_worker(worker, a);
            }
            std::printf("  %s round %d: worker %.3f s (%lld lines, %.3f s CPU), bare %.3f s, ratio %.3f\n",
                        incremental ? "incremental" : "first", round + 1, w.wall, qlonglong(w.lines), w.cpu, bare,
                        w.wall / bare);
            worker_wall += w.wall;
            bare_wall += bare;
            cpu += w.cpu;
            lines += w.lines;
        }
        // The ratio is taken from the summed times, so long rounds weigh more: worker 1 s and 4 s
        // against bare 1 s and 2 s gives 5/3 = 1.667, not the mean of the ratios, 1.5. CPU per
        // line is in microseconds: 0.4 s over 20,000 lines is 20 us. Without lines it prints 0.
        std::printf("%s backup: wall ratio worker/bare %.3f (goal <= 1.05); worker thread CPU per progress line, "
                    "engine start and end included: %.2f us over %lld lines\n",
                    incremental ? "Incremental" : "First", worker_wall / bare_wall,
                    lines ? cpu / double(lines) * 1e6 : 0.0, qlonglong(lines));
        std::fflush(stdout);
    }
}

// The worker's own cost per line, without the fixed cost of starting and
// reaping the engine: real progress lines of a first backup, replayed through
// the worker's line handling (parsing, counts, throttled status writes).
void line_cost(ClientFixture &fx)
{
    const QString captured = TMP_PATH() + QStringLiteral("/bench-lines.jsonl");
    QFile::remove(captured);
    // No folder is chosen here: the run backs up what compare_runs left configured, into a new
    // repository so that it is a first backup.
    run_bare(new_repository(fx, QStringLiteral("bench-lines")), captured);
    QFile file(captured);
    file.open(QIODevice::ReadOnly);
    // Output ending in a line break yields one empty last entry. It is replayed and counted like
    // the others, so the divisor below equals the number of calls.
    const QList<QByteArray> lines = file.readAll().split('\n');
    BackupThread worker;
    BackupProgress values;
    const int repeats = 200;
    const double cpu0 = thread_cpu_seconds();
    // `values` goes from each call into the next, as progress builds up during a backup, and is
    // not reset between repeats.
    for (int r = 0; r < repeats; ++r)
        for (const QByteArray &line : lines)
            values = worker.handle_backup_line(line, values);
    const double cpu = thread_cpu_seconds() - cpu0;
    std::printf("Worker CPU per progress line (replay of %lld real lines x %d): %.2f us (goal < 20 us)\n",
                qlonglong(lines.size()), repeats, cpu / double(lines.size() * repeats) * 1e6);
    std::fflush(stdout);
}

// Puts a timing program in the engine's place through a temporary asset root, then runs a first
// and an incremental pass on the worker's own thread. The time outside the engine is the pass's
// wall time minus the summed engine times.
void pass_breakdown(ClientFixture &fx, const QString &data)
{
    // The engine behind a timer that records how long every engine process lives.
    QTemporaryDir root;
    QDir().mkpath(root.path() + QStringLiteral("/bin"));
    const QString timer_exe = root.path() + QStringLiteral("/bin/corvane.exe");
    QFile::copy(QStringLiteral(CORVANE_ENGINE_TIMER_PATH), timer_exe);
    make_executable(timer_exe);
    // The real engine's path is left beside the timer, taken from the build's asset folder because
    // the asset root is about to point elsewhere.
    test::write_text(timer_exe + QStringLiteral(".target"), QStringLiteral(CORVANE_ASSET_DIR "/bin/corvane.exe"));
    set_asset_root(root.path());
    // The temporary root holds only what is put there, so the translations have to be linked in as
    // well.
    test::link_translations(root.path());

    // Created once for both passes: the second is incremental because the first has already filled
    // this repository.
    new_repository(fx, QStringLiteral("bench-pass"));
    config().transaction([&data](IniFile &c) {
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"), data);
        save_config();
    });
    for (const char *kind : {"first", "incremental"}) {
        // Drops the times of earlier engine runs, so that the sum below covers this pass alone.
        QFile::remove(timer_exe + QStringLiteral(".times"));
        BackupThread worker(true);
        // An hour's pause keeps another pass from starting before this one has been measured and
        // the worker told to end.
        worker.set_sleep_seconds(3600);
        bool done = false;
        QObject receiver;
        // The receiver belongs to this thread, so a signal emitted on the worker's thread is
        // queued and the lambda runs inside processEvents below. `done` therefore needs no lock,
        // but the loop must keep processing events.
        QObject::connect(&worker, &BackupThread::backup_complete, &receiver, [&done] { done = true; });
        QElapsedTimer timer;
        timer.start();
        worker.start();
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Read before the worker is asked to end, so that its shutdown does not count as part of
        // the pass.
        const double total = double(timer.nsecsElapsed()) / 1e9;
        worker.request_end();
        worker.wait();
        double engine = 0;
        QMap<QString, double> per_command;
        // Each line holds a command name, a space and nanoseconds: "backup 2500000000" adds 2.5 s
        // to the total and to "backup". A command that ran several times is summed under one name.
        for (const QString &line : test::read_text(timer_exe + QStringLiteral(".times")).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const double seconds = line.section(QLatin1Char(' '), 1).toDouble() / 1e9;
            engine += seconds;
            per_command[line.section(QLatin1Char(' '), 0, 0)] += seconds;
        }
        // With a 10 s pass and 9.7 s in the engine, 0.3 s or 3.0% lies outside, within the goal.
        std::printf("Whole %s pass: %.3f s, inside engine processes %.3f s, outside %.3f s (%.1f%%, goal < 5%%)\n", kind,
                    total, engine, total - engine, (total - engine) / total * 100);
        for (auto it = per_command.begin(); it != per_command.end(); ++it)
            std::printf("    %-10s %.3f s\n", qPrintable(it.key()), it.value());
        std::fflush(stdout);
    }
    // `root` deletes its folder when this function returns, so the asset root must stop pointing
    // there first.
    set_asset_root(QString());
}

} // namespace

// The order matters: line_cost uses the lists compare_runs configured, and pass_breakdown comes
// last because it swaps the asset root.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    ClientFixture fx(false);
    if (!bench::start_client(fx))
        return 1;

    const QString data = fx.home().user_home() + QStringLiteral("/data");
    bench::make_folder(data, files);
    std::printf("Folder of %d files; %d rounds; engine %s\n", files, rounds,
                qPrintable(apirestic::RESTIC_PATH()));
    compare_runs(fx, data, rounds);
    line_cost(fx);
    pass_breakdown(fx, data);
    return 0;
}
