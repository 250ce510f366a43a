// How the engine's backup progress lines relate to what has really reached the
// repository: the real engine backs up a folder of incompressible files to the
// development service through a byte-counting relay, and every progress line
// is stamped with its arrival time and the bytes the service had received by
// then (counted on the wire, and as finished objects in the service's storage).
//
// Usage: engine_progress_probe [options]
//   --limits K[,K...]   upload limits in KiB/s, one fresh repository each
//                       ("0" is no limit; default 2048,0)
//   --big N --big-mib M N big files of M MiB (default 4 x 15)
//   --small N --small-kib K
//                       N small files of K KiB (default 500 x 40)
//   --tiny N            N tiny files (1 to 4 KiB) more, which slow the engine's
//                       scan down so that lines come before the totals are known
//   --unreadable        also one run at no limit with a file and a folder the
//                       engine may not read (as root the engine runs without
//                       CAP_DAC_OVERRIDE/CAP_DAC_READ_SEARCH, through setpriv)
//   --out DIR           keep, per run, the engine's standard output and error
//                       output as they came (<name>.engine.jsonl,
//                       <name>.engine-stderr.txt) and the stamped lines with
//                       samples every 100 ms between them (<name>.timeline.tsv),
//                       and the temporary home's path (home.txt); default: a
//                       folder under /tmp
//
// e.g.  build/app/engine_progress_probe --out /tmp/probe
// It prints one table per run: every status line about two seconds apart, the
// lines where something changes (totals final, last current_files, all read),
// and the summary, with the bytes received by the service beside them.

#include "bench/bench_common.h"
#include "core/apirestic.h"
#include "core/backupthread.h"
#include "core/config.h"
#include "core/paths.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

constexpr double MB = 1e6;

// Relays loopback connections to the service and counts what the engine sends.
// It lives on a thread of its own, so the count runs while the main thread
// reads the engine.
class CountingRelay : public QObject
{
public:
    explicit CountingRelay(quint16 target)
        : m_target(target)
    {
    }

    std::atomic<qint64> sent {0};

    quint16 listen()
    {
        connect(m_server, &QTcpServer::newConnection, this, &CountingRelay::accept);
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

private:
    void accept()
    {
        while (QTcpSocket *client = m_server->nextPendingConnection()) {
            auto *upstream = new QTcpSocket(client);
            upstream->connectToHost(QHostAddress::LocalHost, m_target);
            if (!upstream->waitForConnected(5000)) {
                client->deleteLater();
                continue;
            }
            const auto up = [this, client, upstream] {
                const QByteArray data = client->readAll();
                sent += data.size();
                upstream->write(data);
            };
            connect(client, &QTcpSocket::readyRead, upstream, up);
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            up(); // what came while the upstream connection was made
        }
    }

    QTcpServer *m_server = new QTcpServer(this);
    quint16 m_target;
};

qint64 folder_size(const QString &path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

void write_random(const QString &path, qint64 size, QRandomGenerator &random)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= block.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), qMin<qint64>(left, block.size()));
    }
}

struct Shape
{
    int big = 4;
    int big_mib = 15;
    int small = 500;
    int small_kib = 40;
    int tiny = 0;
};

void make_data(const QString &root, const Shape &shape)
{
    QRandomGenerator random(23);
    QDir().mkpath(root + QStringLiteral("/big"));
    for (int i = 0; i < shape.big; ++i)
        write_random(root + QStringLiteral("/big/big%1.bin").arg(i + 1),
                     qint64(shape.big_mib) << 20, random);
    for (int i = 0; i < shape.small; ++i) {
        const QString dir
            = root + QStringLiteral("/small/d%1").arg(i / 100, 2, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        write_random(dir + QStringLiteral("/f%1.bin").arg(i, 4, 10, QLatin1Char('0')),
                     qint64(shape.small_kib) << 10, random);
    }
    for (int i = 0; i < shape.tiny; ++i) {
        const QString dir
            = root + QStringLiteral("/tiny/t%1").arg(i / 500, 3, 10, QLatin1Char('0'));
        if (i % 500 == 0)
            QDir().mkpath(dir);
        write_random(dir + QStringLiteral("/t%1.bin").arg(i, 6, 10, QLatin1Char('0')),
                     1024 + i % 3072, random);
    }
}

// A file and a folder nobody may read (the engine is kept from reading them as
// root too, see run_engine).
void make_unreadable(const QString &dir)
{
    QRandomGenerator random(7);
    write_random(dir + QStringLiteral("/secret.bin"), 4096, random);
    QFile::setPermissions(dir + QStringLiteral("/secret.bin"), {});
    QDir().mkpath(dir + QStringLiteral("/locked"));
    write_random(dir + QStringLiteral("/locked/inner.bin"), 4096, random);
    QFile::setPermissions(dir + QStringLiteral("/locked"), {});
}

struct Stamped
{
    double t = 0;
    qint64 sent = 0;
    qint64 stored = 0;
    QByteArray line;
    QJsonObject json;
    bool from_stderr = false;
};

struct Sample
{
    double t;
    qint64 sent;
    qint64 stored;
};

struct Run
{
    QList<Stamped> lines;
    QList<Sample> samples;
    double end = 0;
    int exit_code = -1;
};

Run run_engine(const QJsonObject &computer, const QString &limit, const QString &repos_dir,
               CountingRelay &relay, quint16 relay_port, bool drop_root_reads)
{
    apirestic::CommandLine command = apirestic::_get_restic_backup_command(
        limit, QStringLiteral("No"), apirestic::use_cache());
    apirestic::Environment env = apirestic::_get_restic_env(computer, ClientFixture::PASSWORD);
    // The same repository, reached through the relay.
    QUrl repo(env.value(QStringLiteral("RESTIC_REPOSITORY")).mid(5));
    repo.setPort(relay_port);
    env.insert(QStringLiteral("RESTIC_REPOSITORY"), QStringLiteral("rest:") + repo.toString());
    if (drop_root_reads && geteuid() == 0) {
        const QString caps = QStringLiteral("-dac_override,-dac_read_search");
        command
            = QStringList {QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--inh-caps=") + caps,
                           QStringLiteral("--bounding-set=") + caps, QStringLiteral("--")}
            + command;
    }

    QProcessEnvironment penv;
    for (auto it = env.begin(); it != env.end(); ++it)
        penv.insert(it.key(), it.value());
    QProcess process;
    process.setProcessEnvironment(penv);

    Run run;
    const qint64 stored0 = folder_size(repos_dir);
    const qint64 sent0 = relay.sent;
    QElapsedTimer clock;
    const auto now = [&] { return double(clock.nsecsElapsed()) / 1e9; };
    QTimer sampler;
    sampler.setInterval(100);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        run.samples.append({now(), relay.sent - sent0, folder_size(repos_dir) - stored0});
    });
    // Both streams, each split into lines and stamped on arrival: the engine
    // writes its error messages to standard error, JSON too.
    QByteArray pending[2];
    const auto take_lines = [&](bool from_stderr) {
        QByteArray &buffer = pending[from_stderr];
        buffer += from_stderr ? process.readAllStandardError() : process.readAllStandardOutput();
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            Stamped s;
            s.line = buffer.left(end);
            buffer.remove(0, end + 1);
            s.t = now();
            s.sent = relay.sent - sent0;
            s.stored = folder_size(repos_dir) - stored0;
            s.json = QJsonDocument::fromJson(s.line).object();
            s.from_stderr = from_stderr;
            run.lines.append(s);
        }
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { take_lines(false); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] { take_lines(true); });
    clock.start();
    process.start(command.first(), command.mid(1));
    sampler.start();
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    if (process.waitForStarted(-1))
        loop.exec();
    take_lines(false);
    take_lines(true);
    run.end = now();
    run.samples.append({now(), relay.sent - sent0, folder_size(repos_dir) - stored0});
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

QString kind(const Stamped &s)
{
    return s.json.value(QStringLiteral("message_type")).toString();
}

double num(const Stamped &s, const char *key)
{
    return s.json.value(QLatin1String(key)).toDouble();
}

void print_row(const Stamped &s, const char *note)
{
    const bool has_total = s.json.contains(QStringLiteral("total_bytes"));
    const double total = num(s, "total_bytes");
    std::printf(
        "%6.1f  %5.1f%%  %7.2f  %3d/%-4s %7s  %5s  %5s  %3d   %7.2f  %7.2f  %5.1f%%  %s\n", s.t,
        num(s, "percent_done") * 100, num(s, "bytes_done") / MB, int(num(s, "files_done")),
        s.json.contains(QStringLiteral("total_files"))
            ? qPrintable(QString::number(int(num(s, "total_files"))))
            : "-",
        has_total ? qPrintable(QString::number(total / MB, 'f', 2)) : "-",
        qPrintable(QString::number(int(num(s, "seconds_elapsed")))),
        s.json.contains(QStringLiteral("seconds_remaining"))
            ? qPrintable(QString::number(int(num(s, "seconds_remaining"))))
            : "-",
        int(s.json.value(QStringLiteral("current_files")).toArray().size()), double(s.sent) / MB,
        double(s.stored) / MB, total > 0 ? double(s.sent) / total * 100 : 0.0, note);
}

void report(const QString &name, const Run &run, const QString &out_dir)
{
    const QString base = out_dir + QLatin1Char('/') + name;
    QFile raw(base + QStringLiteral(".engine.jsonl"));
    QFile raw_err(base + QStringLiteral(".engine-stderr.txt"));
    QFile timeline(base + QStringLiteral(".timeline.tsv"));
    if (raw.open(QIODevice::WriteOnly) && raw_err.open(QIODevice::WriteOnly)
        && timeline.open(QIODevice::WriteOnly)) {
        timeline.write("# t_s\tsent_bytes\tstored_bytes\tstream\tengine_line"
                       " (no stream: a sample between lines)\n");
        const auto stamp = [&](double t, qint64 sent, qint64 stored) {
            timeline.write(QByteArray::number(t, 'f', 3) + '\t' + QByteArray::number(sent) + '\t'
                           + QByteArray::number(stored) + '\t');
        };
        qsizetype li = 0;
        const auto flush_lines = [&](double until) {
            for (; li < run.lines.size() && run.lines[li].t <= until; ++li) {
                const Stamped &s = run.lines[li];
                (s.from_stderr ? raw_err : raw).write(s.line + '\n');
                stamp(s.t, s.sent, s.stored);
                timeline.write((s.from_stderr ? "stderr\t" : "stdout\t") + s.line + '\n');
            }
        };
        for (const Sample &sample : run.samples) {
            flush_lines(sample.t);
            stamp(sample.t, sample.sent, sample.stored);
            timeline.write("\t\n");
        }
        flush_lines(1e300);
    }

    std::printf("\n== %s: engine exit %d after %.1f s, %lld lines\n", qPrintable(name),
                run.exit_code, run.end, qlonglong(run.lines.size()));
    std::printf("%6s  %6s  %7s  %8s %7s  %5s  %5s  %3s   %7s  %7s  %6s\n", "t/s", "pct", "done_MB",
                "files", "tot_MB", "elap", "remain", "cur", "sent_MB", "stor_MB", "sent%");
    // Milestones: the last change of the totals (the engine's scan runs beside
    // the reading, so totals grow at first), everything read (no file in
    // hand and every counted file done or failed), the last current_files.
    qsizetype first_status = -1, last_status = -1, totals_final = -1, all_read = -1,
              last_current = -1;
    for (qsizetype i = 0; i < run.lines.size(); ++i) {
        const Stamped &s = run.lines[i];
        if (kind(s) != QLatin1String("status"))
            continue;
        if (first_status < 0)
            first_status = i;
        else if (num(s, "total_files") != num(run.lines[last_status], "total_files")
                 || num(s, "total_bytes") != num(run.lines[last_status], "total_bytes"))
            totals_final = i;
        last_status = i;
        if (s.json.contains(QStringLiteral("current_files"))) {
            last_current = i;
            all_read = -1;
        } else if (all_read < 0 && num(s, "total_files") > 0
                   && num(s, "files_done") + num(s, "error_count") >= num(s, "total_files")) {
            all_read = i;
        }
    }
    if (totals_final < 0)
        totals_final = first_status;
    double next = 0;
    for (qsizetype i = 0; i < run.lines.size(); ++i) {
        const Stamped &s = run.lines[i];
        const QString k = kind(s);
        if (k == QLatin1String("summary")) {
            std::printf("%6.1f  summary  %s\n", s.t, s.line.constData());
            continue;
        }
        if (k != QLatin1String("status")) {
            std::printf("%6.1f  %s%s\n", s.t, s.from_stderr ? "(stderr) " : "", s.line.constData());
            continue;
        }
        QStringList notes;
        if (i == first_status)
            notes << QStringLiteral("first status line");
        if (i == totals_final && i != first_status)
            notes << QStringLiteral("totals final");
        if (i == last_current)
            notes << QStringLiteral("last current_files");
        if (i == all_read)
            notes << QStringLiteral("everything read");
        if (i == last_status)
            notes << QStringLiteral("last status line");
        if (!notes.isEmpty() || s.t >= next) {
            print_row(s, qPrintable(notes.join(QStringLiteral(", "))));
            next = s.t + 2;
        }
    }
    if (!run.samples.isEmpty())
        std::printf("service received %.2f MB on the wire, %.2f MB stored, by the end\n",
                    double(run.samples.last().sent) / MB, double(run.samples.last().stored) / MB);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList limits {QStringLiteral("2048"), QStringLiteral("0")};
    Shape shape;
    bool unreadable = false;
    QString out_dir;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const auto value = [&] { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == QLatin1String("--limits"))
            limits = value().split(QLatin1Char(','));
        else if (a == QLatin1String("--big"))
            shape.big = value().toInt();
        else if (a == QLatin1String("--big-mib"))
            shape.big_mib = value().toInt();
        else if (a == QLatin1String("--small"))
            shape.small = value().toInt();
        else if (a == QLatin1String("--small-kib"))
            shape.small_kib = value().toInt();
        else if (a == QLatin1String("--tiny"))
            shape.tiny = value().toInt();
        else if (a == QLatin1String("--unreadable"))
            unreadable = true;
        else if (a == QLatin1String("--out"))
            out_dir = value();
        else {
            std::fprintf(stderr, "unknown argument %s (see the comment at the top of the source)\n",
                         qPrintable(a));
            return 2;
        }
    }

    ClientFixture fx(false);
    if (!bench::start_client(fx))
        return 1;
    if (out_dir.isEmpty())
        out_dir = QDir::tempPath() + QStringLiteral("/engine-progress-probe");
    QDir().mkpath(out_dir);

    const QString data = fx.home().user_home() + QStringLiteral("/data");
    make_data(data, shape);
    config().transaction([&data](IniFile &c) {
        c.set_text(QStringLiteral("inclusions"), QStringLiteral("paths"), data);
        c.set_text(QStringLiteral("exclusions"), QStringLiteral("paths"), QString());
        save_config();
    });
    BackupThread().write_inclusion_exclusion_files();
    test::write_text(out_dir + QStringLiteral("/home.txt"), fx.home().user_home());
    std::printf("home %s; data %d x %d MiB + %d x %d KiB + %d tiny = %.2f MB; output in %s\n",
                qPrintable(fx.home().user_home()), shape.big, shape.big_mib, shape.small,
                shape.small_kib, shape.tiny, double(folder_size(data)) / MB, qPrintable(out_dir));

    QThread relay_thread;
    struct StopAtEnd
    {
        QThread &thread;
        ~StopAtEnd()
        {
            thread.quit();
            thread.wait();
        }
    } stop_relay {relay_thread};
    auto *relay = new CountingRelay(quint16(QUrl(fx.service().url()).port()));
    relay->moveToThread(&relay_thread);
    QObject::connect(&relay_thread, &QThread::finished, relay, &QObject::deleteLater);
    relay_thread.start();
    quint16 relay_port = 0;
    QMetaObject::invokeMethod(
        relay, [&] { relay_port = relay->listen(); }, Qt::BlockingQueuedConnection);
    if (relay_port == 0) {
        std::fprintf(stderr, "the relay cannot listen\n");
        return 1;
    }

    const QString repos_dir = fx.service().data_dir() + QStringLiteral("/repos");
    QList<QPair<QString, QString>> runs; // name, limit
    for (const QString &limit : limits)
        runs.append({QStringLiteral("limit-") + limit, limit});
    if (unreadable)
        runs.append({QStringLiteral("unreadable"), QStringLiteral("0")});
    int n = 0;
    for (const auto &[name, limit] : runs) {
        if (!fx.add_computer(QStringLiteral("probe-%1").arg(++n), true)) {
            std::fprintf(stderr, "%s\n", qPrintable(fx.error()));
            return 1;
        }
        const bool with_unreadable = name == QLatin1String("unreadable");
        if (with_unreadable)
            make_unreadable(data + QStringLiteral("/small"));
        const Run run
            = run_engine(fx.computer(), limit, repos_dir, *relay, relay_port, with_unreadable);
        report(name, run, out_dir);
        if (with_unreadable)
            QFile::setPermissions(data + QStringLiteral("/small/locked"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return 0;
}
