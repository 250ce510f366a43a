/*
 * Prepares the client and the test data for the benchmarks, and times a single engine process from
 * start to exit. The fixture has to be started first, since it sets up the configuration the
 * benchmarks then read and change. The engine run takes its command, environment and output files
 * as arguments and keeps no state between calls.
 */
#include "bench/bench_common.h"

#include "core/config.h"
#include "core/logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

namespace corvane::bench {

bool start_client(test::ClientFixture &fx)
{
    if (!fx.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(fx.error()));
        return false;
    }
    config().remove_option(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
    save_config();
    init_log_level();
    return true;
}

void make_folder(const QString &root, int files)
{
    QByteArray block(4096, 'x');
    for (int i = 0; i < files; ++i) {
        const QString dir = root + QStringLiteral("/d%1").arg(i / 200);
        // The first file of each group of 200 creates the folder: file 400 makes d2.
        if (i % 200 == 0)
            QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/f%1.dat").arg(i));
        f.open(QIODevice::WriteOnly);
        // The low 16 bits of the index open the content (file 258 starts with bytes 2 and 1), so
        // files are not plain duplicates that a deduplicating engine would store once.
        block[0] = char(i);
        block[1] = char(i >> 8);
        f.write(block.constData(), 512 + (i % 7) * 500);
    }
}

double run_bare_engine(const apirestic::CommandLine &command, const apirestic::Environment &env,
                       const QString &stdout_file, const QString &stderr_file, int *exit_code)
{
    QProcess process;
    QProcessEnvironment penv;
    for (auto it = env.begin(); it != env.end(); ++it)
        penv.insert(it.key(), it.value());
    // Replaces the inherited environment, so the engine sees the caller's variables and not this
    // process's own.
    process.setProcessEnvironment(penv);
    process.setStandardOutputFile(stdout_file.isEmpty() ? QProcess::nullDevice() : stdout_file);
    process.setStandardErrorFile(stderr_file.isEmpty() ? QProcess::nullDevice() : stderr_file,
                                 QIODevice::Append);
    QElapsedTimer timer;
    timer.start();
    process.start(command.first(), command.mid(1));
    // -1 waits without a time limit, as a backup may outlast the default 30 s.
    process.waitForFinished(-1);
    const double wall = double(timer.nsecsElapsed()) / 1e9;
    if (exit_code)
        *exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return wall;
}

} // namespace corvane::bench
