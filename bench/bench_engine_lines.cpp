// What reading the engine's output costs: one very long line (a runaway or
// hostile file name), and many ordinary progress lines, both through a real
// pipe from the scripted engine, read with RunningProcess::read_line.
//
// Usage: bench_engine_lines [long line MB=256] [ordinary lines=1000000]

#include "core/apirestic.h"
#include "tests/support/fakeengine.h"
#include "tests/support/temphome.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using namespace corvane;

namespace {

// The highest resident memory of this process so far, in MB; Linux reports it in kB. It never
// falls, so a reading shows only growth beyond earlier peaks.
double peak_rss_mb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

struct Reading
{
    double seconds = 0;
    qint64 lines = 0;
    qint64 longest = 0;
};

// Runs the scripted engine once and reads its output to the end. The script must be set before the
// start, and the time includes starting and reaping the process.
Reading read_all(test::FakeEngine &engine, const QString &script)
{
    engine.set_script(script);
    apirestic::RunOptions options;
    options.stdout_pipe = true;
    QElapsedTimer timer;
    timer.start();
    auto process = apirestic::start_command({apirestic::RESTIC_PATH(), QStringLiteral("backup")},
                                            {}, options);
    Reading r;
    // An empty line still counts: the loop ends when read_line returns no value, not when the line
    // has no characters.
    while (const auto line = process->read_line()) {
        ++r.lines;
        r.longest = std::max<qint64>(r.longest, line->size());
    }
    process->wait();
    r.seconds = double(timer.nsecsElapsed()) / 1e9;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 long_mb = argc > 1 ? std::atoll(argv[1]) : 256;
    const qint64 ordinary = argc > 2 ? std::atoll(argv[2]) : 1000000;
    test::TempHome home(true);
    test::FakeEngine engine;

    // Taken before the long line, which in turn runs before the ordinary ones, so that the rise in
    // the peak belongs to it.
    const double rss_before = peak_rss_mb();
    // At the default of 256 MB the script asks for 268,435,456 x characters, with a short line
    // before and after to show that reading carries on past the long one.
    const Reading big = read_all(
        engine,
        QStringLiteral("out first\nrepeat %1 x\nout\nout last\n").arg(long_mb * 1024 * 1024));
    printf("long line: %lld MB in %.2f s, %lld lines, longest handed on %lld bytes, "
           "peak RSS %.0f MB (%.0f MB before)\n",
           long_mb, big.seconds, big.lines, big.longest, peak_rss_mb(), rss_before);

    const QByteArray progress
        = R"({"message_type":"status","percent_done":0.41,"total_files":20000,)"
          R"("files_done":8200,"total_bytes":61440000,"bytes_done":25190400,)"
          R"("current_files":["/home/alice/data/d41/f8200.dat"]})";
    const Reading many = read_all(
        engine, QStringLiteral("lines %1 %2\n").arg(ordinary).arg(QString::fromUtf8(progress)));
    // Microseconds per line come from the lines actually read: 0.5 s for 1,000,000 lines is 0.50
    // us.
    printf("ordinary lines: %lld of %lld bytes in %.2f s, %.2f us a line\n", many.lines,
           qint64(progress.size()), many.seconds, many.seconds * 1e6 / double(many.lines));
    return 0;
}
