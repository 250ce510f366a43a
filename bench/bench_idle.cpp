// What the client costs while it waits: the real program started under a
// virtual display of its own with a set-up configuration against the local
// development service (the worker asleep on the "Manual" schedule), once with
// the control panel shown and once with --open-minimized.
//
// For each start: the time from the process start to the window being mapped
// and to its first painted pixels; PSS and private dirty memory after 10 s;
// the CPU time the process spends per idle minute; its exit status after a
// SIGTERM. (PSS shares the Qt libraries' pages with every process that maps
// them, this one included; RSS is the figure without that sharing.) Then the
// tick itself, in this process: the CPU time of one
// update_status, as a mean over many ticks, once with the set-up's lists and
// once with an exclusion list of 10,000 entries; with those, also the ticks
// right after another writer changed config.ini (they read the file again).
//
// Run it inside a session bus (scripts/with-session), as a desktop would:
//     scripts/with-session build/bench/bench_idle [idle_seconds=60] [ticks=5000]

#include "core/backupprogress.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/status.h"
#include "core/statusthread.h"
#include "core/text.h"
#include "core/translator.h"
#include "gui/application.h"
#include "gui/mainwindow.h"
#include "tests/support/clientfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace corvane;
using corvane::test::ClientFixture;

namespace {

const char WINDOW_TITLE[] = "Corvane Control Panel";
constexpr int LONG_EXCLUSION_LIST = 10000;
// Ticks of the run in which another writer keeps changing config.ini.
constexpr int CHANGING_TICKS = 300;

double thread_cpu_ms()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The CPU time of a process, all its threads, in milliseconds: the
// scheduler's nanosecond figures (the clock-tick figures of /proc/<pid>/stat
// are too coarse for a quiet minute).
std::optional<double> process_cpu_ms(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return std::nullopt;
    double total_ns = 0;
    for (const QString &thread : threads) {
        QFile file(tasks + QLatin1Char('/') + thread + QStringLiteral("/schedstat"));
        if (file.open(QIODevice::ReadOnly))
            total_ns += file.readAll().split(' ').first().toDouble();
    }
    return total_ns / 1e6;
}

// A line of /proc/<pid>/smaps_rollup in kB.
double rollup_kb(qint64 pid, const QByteArray &name)
{
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(QByteArray(name + ':')))
            return line.mid(name.size() + 1).trimmed().split(' ').first().toDouble();
    }
    return -1;
}

// The virtual display: Xvfb picks a free display number and tells it.
class VirtualDisplay
{
public:
    // CORVANE_BENCH_DISPLAY names the display number to take; otherwise Xvfb
    // takes the first free one.
    bool start()
    {
        QStringList arguments {QStringLiteral("-displayfd"),  QStringLiteral("1"),
                               QStringLiteral("-screen"),     QStringLiteral("0"),
                               QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")};
        const QByteArray wanted = qgetenv("CORVANE_BENCH_DISPLAY");
        if (!wanted.isEmpty())
            arguments.prepend(QStringLiteral(":") + QString::fromLatin1(wanted));
        m_xvfb.setProgram(QStringLiteral("Xvfb"));
        m_xvfb.setArguments(arguments);
        m_xvfb.start();
        if (!m_xvfb.waitForStarted(10000))
            return false;
        QByteArray number;
        QElapsedTimer timer;
        timer.start();
        while (!number.contains('\n') && timer.elapsed() < 20000) {
            m_xvfb.waitForReadyRead(200);
            number += m_xvfb.readAllStandardOutput();
        }
        if (!number.contains('\n'))
            return false;
        name = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        // A tray host, so the icon embeds as on a desktop.
        if (!QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), name);
            m_tray.setProcessEnvironment(env);
            m_tray.start(QStringLiteral("trayer"),
                         {QStringLiteral("--edge"), QStringLiteral("bottom"),
                          QStringLiteral("--align"), QStringLiteral("right"),
                          QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                          QStringLiteral("--width"), QStringLiteral("200")});
            m_tray.waitForStarted(10000);
            QThread::msleep(500);
        }
        return true;
    }
    ~VirtualDisplay()
    {
        for (QProcess *process : {&m_tray, &m_xvfb}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            process->waitForFinished(10000);
        }
    }
    QString name;
    bool has_tray() const { return m_tray.state() == QProcess::Running; }

private:
    QProcess m_xvfb;
    QProcess m_tray;
};

// Watches the display for the control panel's window: when it is mapped and
// when its background colour first shows.
class WindowWatch
{
public:
    explicit WindowWatch(const QString &display)
    {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
        m_ok = true;
    }
    ~WindowWatch()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }
    bool ok() const { return m_ok; }

    // Waits up to `timeout_ms` for the window; the two times are measured on
    // `since`, -1 when not seen.
    void wait(const QElapsedTimer &since, int timeout_ms, double *mapped_ms, double *painted_ms)
    {
        *mapped_ms = -1;
        *painted_ms = -1;
        xcb_window_t window = 0;
        while (since.elapsed() < timeout_ms) {
            if (!window) {
                pollfd fd {xcb_get_file_descriptor(m_connection), POLLIN, 0};
                poll(&fd, 1, 5);
                while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                    if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                        const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                        if (title(map->window) == QLatin1String(WINDOW_TITLE)) {
                            window = map->window;
                            *mapped_ms = double(since.nsecsElapsed()) / 1e6;
                        }
                    }
                    free(event);
                }
                continue;
            }
            if (shows_background(window)) {
                *painted_ms = double(since.nsecsElapsed()) / 1e6;
                return;
            }
            QThread::usleep(500);
        }
    }

private:
    QString title(xcb_window_t window)
    {
        xcb_get_property_cookie_t cookie = xcb_get_property(
            m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
        xcb_get_property_reply_t *reply = xcb_get_property_reply(m_connection, cookie, nullptr);
        if (!reply)
            return QString();
        const QString text
            = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                                xcb_get_property_value_length(reply));
        free(reply);
        return text;
    }
    // A pixel of the window's margin in the window colour of the shared look.
    bool shows_background(xcb_window_t window)
    {
        xcb_get_image_cookie_t cookie
            = xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 3, 3, 1, 1, ~0u);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(m_connection, cookie, nullptr);
        if (!reply)
            return false;
        const uint8_t *data = xcb_get_image_data(reply);
        const bool blue = xcb_get_image_data_length(reply) >= 3 && data[2] == 0x24
            && data[1] == 0x65 && data[0] == 0xb5;
        free(reply);
        return blue;
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    bool m_ok = false;
};

struct StartFigures
{
    double mapped_ms = -1;
    double painted_ms = -1;
    double pss_kb = -1;
    double rss_kb = -1;
    double private_dirty_kb = -1;
    double cpu_per_minute_ms = -1;
    int exit_code = -1;
    QString exit_note;
};

StartFigures measure_start(const VirtualDisplay &display, bool minimized, int idle_seconds)
{
    StartFigures figures;
    QFile::remove(HEARTBEAT_PATH());
    WindowWatch watch(display.name);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.name);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.setStandardOutputFile(QProcess::nullDevice());
    QStringList arguments;
    if (minimized)
        arguments << QStringLiteral("--open-minimized");
    QElapsedTimer since;
    since.start();
    program.start(QStringLiteral(CORVANE_PROGRAM_PATH), arguments);
    if (!program.waitForStarted(10000)) {
        figures.exit_note = QStringLiteral("did not start");
        return figures;
    }
    if (!minimized && watch.ok())
        watch.wait(since, 10000, &figures.mapped_ms, &figures.painted_ms);

    // Memory once start-up is long over.
    while (since.elapsed() < 10000)
        QThread::msleep(50);
    figures.pss_kb = rollup_kb(program.processId(), "Pss");
    figures.rss_kb = rollup_kb(program.processId(), "Rss");
    figures.private_dirty_kb = rollup_kb(program.processId(), "Private_Dirty");

    const std::optional<double> cpu_before = process_cpu_ms(program.processId());
    QThread::sleep(idle_seconds);
    const std::optional<double> cpu_after = process_cpu_ms(program.processId());
    if (cpu_before && cpu_after)
        figures.cpu_per_minute_ms = (*cpu_after - *cpu_before) * 60.0 / idle_seconds;

    // A desktop session's log-out.
    program.terminate();
    if (!program.waitForFinished(20000)) {
        figures.exit_note = QStringLiteral("did not end on SIGTERM");
        program.kill();
        program.waitForFinished(5000);
        return figures;
    }
    figures.exit_code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    return figures;
}

struct TickFigures
{
    double mean_cpu_ms = 0;
    double p99_cpu_ms = 0;
    double max_cpu_ms = 0;
    double mean_wall_ms = 0;
    // The ticks right after another writer replaced config.ini (none unless asked).
    int changed_ticks = 0;
    double changed_mean_cpu_ms = 0;
};

// An exclusion list of `count` entries, as a user with many projects might keep.
QString many_exclusions(int count)
{
    QStringList entries;
    entries.reserve(count);
    for (int i = 0; i < count; ++i)
        entries << QStringLiteral("/home/user/projects/project-%1/build").arg(i);
    return entries.join(QLatin1Char(','));
}

// The tick as the program runs it, with the same configuration and status
// files, on this thread (the GUI thread of this process). With
// `config_changes`, another writer replaces config.ini (one value changed)
// before every third tick, and those ticks are counted apart.
// With `progress`, a backup writes its progress as the worker does (the
// progress record and the status files, once a second: every tick here).
TickFigures measure_ticks(int ticks, bool config_changes = false, bool progress = false)
{
    MainWindow window(false, nullptr);
    window.status_thread->stop();
    window.status_thread->wait();
    window.end_event_loop = [](int) {};
    for (int i = 0; i < 50; ++i)
        window.update_status();
    std::vector<double> cpu;
    cpu.reserve(size_t(ticks));
    double changed_sum = 0;
    TickFigures figures;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < ticks; ++i) {
        // The worker rewrites its status now and then; so does this loop.
        if (progress) {
            BackupProgressRecord record;
            record.phase = i % 50 < 45 ? BackupPhase::Reading : BackupPhase::Uploading;
            record.totals_known = true;
            record.total_files = 30504;
            record.total_bytes = qint64(5) << 30;
            record.files_done = i % 30504;
            record.bytes_done = std::min(record.total_bytes, qint64(i) << 20);
            record.percent_done = double(record.bytes_done) / double(record.total_bytes);
            record.seconds_elapsed = i;
            if (i % 3 != 0) {
                record.seconds_left = 840 - i % 840;
                record.bytes_per_second = 2.0 * (1 << 20);
            }
            const QString selected = format_selected_files(record.files_done, record.bytes_done);
            record.selected_files = record.files_done;
            record.selected_bytes = record.bytes_done;
            record.selected_text = selected;
            save_selected_files(selected);
            save_current_status(QStringLiteral("Processing big%1.bin").arg(i % 16));
            save_backup_progress(record);
        } else if (i % 10 == 0) {
            save_selected_files(format_selected_files(i, qint64(i) * 4096));
        }
        const bool changed = config_changes && i % 3 == 0;
        if (changed) {
            IniFile other = config();
            other.set(QStringLiteral("general"), QStringLiteral("cache_ttl_in_days"),
                      QString::number(30 + i % 2));
            other.write_file(CONFIG_PATH());
        }
        const double before = thread_cpu_ms();
        window.update_status();
        const double spent = thread_cpu_ms() - before;
        if (changed) {
            changed_sum += spent;
            ++figures.changed_ticks;
        } else {
            cpu.push_back(spent);
        }
    }
    figures.mean_wall_ms = double(wall.nsecsElapsed()) / 1e6 / ticks;
    double sum = 0;
    for (const double c : cpu)
        sum += c;
    figures.mean_cpu_ms = sum / double(cpu.size());
    std::sort(cpu.begin(), cpu.end());
    figures.p99_cpu_ms = cpu[size_t(double(cpu.size() - 1) * 0.99)];
    figures.max_cpu_ms = cpu.back();
    if (figures.changed_ticks > 0)
        figures.changed_mean_cpu_ms = changed_sum / figures.changed_ticks;
    return figures;
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void print_ticks(const char *what, int ticks, const TickFigures &tick)
{
    std::printf("the tick, %s (%d ticks in this process)\n", what, ticks);
    if (tick.changed_ticks > 0) {
        // Not the idle figure: the other ticks fall within the two seconds after a write.
        std::printf("  CPU per tick after a change    %8.3f ms   (%d ticks)\n"
                    "  CPU per tick, the others       %8.3f ms\n",
                    tick.changed_mean_cpu_ms, tick.changed_ticks, tick.mean_cpu_ms);
        return;
    }
    std::printf("  CPU per tick, mean             %8.3f ms   goal < 1 ms: %s\n"
                "  CPU per tick, 99th percentile  %8.3f ms\n"
                "  CPU per tick, max              %8.3f ms\n"
                "  wall time per tick, mean       %8.3f ms\n",
                tick.mean_cpu_ms, verdict(tick.mean_cpu_ms < 1.0), tick.p99_cpu_ms, tick.max_cpu_ms,
                tick.mean_wall_ms);
}

void print_start(const char *mode, const StartFigures &f, bool shown)
{
    std::printf("%s\n", mode);
    if (shown)
        std::printf("  window mapped after start      %8.1f ms\n"
                    "  window painted after start     %8.1f ms   goal <= 150 ms: %s\n",
                    f.mapped_ms, f.painted_ms, verdict(f.painted_ms >= 0 && f.painted_ms <= 150));
    std::printf("  PSS after 10 s                 %8.1f MB   goal <= 42 MB: %s\n"
                "  RSS after 10 s                 %8.1f MB\n"
                "  private dirty after 10 s       %8.1f MB\n"
                "  CPU per idle minute            %8.1f ms%s\n"
                "  exit status after SIGTERM      %8d %s\n",
                f.pss_kb / 1024.0, verdict(f.pss_kb >= 0 && f.pss_kb <= 42 * 1024),
                f.rss_kb / 1024.0, f.private_dirty_kb / 1024.0, f.cpu_per_minute_ms,
                shown ? (f.cpu_per_minute_ms >= 0 && f.cpu_per_minute_ms <= 150
                             ? "   goal <= 150 ms: met"
                             : "   goal <= 150 ms: MISSED")
                      : "",
                f.exit_code, qPrintable(f.exit_note));
}

} // namespace

int main(int argc, char **argv)
{
    const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int ticks = argc > 2 ? std::max(100, std::atoi(argv[2])) : 5000;
    // This process shows its own window nowhere; the program gets the display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app;

    ClientFixture fx(false);
    if (!fx.start_with_computer()) {
        std::fprintf(stderr, "bench_idle: %s\n", qPrintable(fx.error()));
        return 1;
    }
    // A computer set up and backed up before, its worker asleep, and no
    // debug logging (the program's default).
    config().transaction([](IniFile &c) {
        c.set(QStringLiteral("general"), QStringLiteral("backup_schedule"),
              QStringLiteral("Manual"));
        c.set(QStringLiteral("general"), QStringLiteral("language"), QStringLiteral("en"));
        c.remove_option(QStringLiteral("maintenance"), QStringLiteral("debug_level"));
        save_config();
    });
    init_log_level();
    init_translator();
    save_current_status(translate(QStringLiteral("MainWindow"), QStringLiteral("Idle")));
    save_selected_files(format_selected_files(123456, 987654321));
    save_last_backed_up(translate(
        QStringLiteral("MainWindow"), QStringLiteral("You are backed up as of %{last_backed_up}"),
        {{QStringLiteral("last_backed_up"), QStringLiteral("05:30 PM on Jan 21 2021")}}));

    StartFigures shown;
    StartFigures minimized;
    bool tray = false;
    {
        VirtualDisplay display;
        if (!display.start()) {
            std::fprintf(stderr, "bench_idle: Xvfb did not start\n");
            return 1;
        }
        tray = display.has_tray();
        std::printf("bench_idle: display %s%s, idle for %d s per start\n", qPrintable(display.name),
                    tray ? " with a tray" : " without a tray", idle_seconds);
        std::fflush(stdout);
        shown = measure_start(display, false, idle_seconds);
        minimized = measure_start(display, true, idle_seconds);
    }
    const TickFigures tick = measure_ticks(ticks);
    config().transaction([](IniFile &c) {
        c.set_text(QStringLiteral("exclusions"), QStringLiteral("paths"),
                   many_exclusions(LONG_EXCLUSION_LIST));
        save_config();
    });
    // The idle program saved its configuration long ago (a file written within
    // the last two seconds is read again on every tick, in case a second write
    // kept its time stamp and size).
    QThread::sleep(3);
    const TickFigures long_list_tick = measure_ticks(ticks);
    const TickFigures changing_tick = measure_ticks(CHANGING_TICKS, true);
    const TickFigures progress_tick = measure_ticks(ticks, false, true);
    // The panel's words for it are the worker's: back to idle for the rest.
    save_backup_progress(BackupProgressRecord {});

    print_start("window shown", shown, true);
    print_start("--open-minimized", minimized, false);
    print_ticks("set-up lists", ticks, tick);
    print_ticks("10,000 exclusions", ticks, long_list_tick);
    print_ticks("10,000 exclusions, config.ini changed before every third tick", CHANGING_TICKS,
                changing_tick);
    print_ticks("10,000 exclusions, a backup writing its progress before every tick", ticks,
                progress_tick);
    return 0;
}
