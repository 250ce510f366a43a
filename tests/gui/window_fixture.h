#pragma once
// The control panel as the window tests use it (header-only): its ticker
// stopped, so that a test decides when a tick runs, and every end of the
// program recorded instead of ending the test's own event loop.

#include "core/apirestic.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/statusthread.h"
#include "core/util.h"
#include "gui/mainwindow.h"
#include "tests/support/clientfixture.h"
#include "tests/support/temphome.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QTest>

#include <functional>
#include <memory>

namespace corvane::test {

class TestWindow
{
public:
    explicit TestWindow(Platform platform = Platform::Other, bool first_time = false)
        : window(std::make_unique<MainWindow>(first_time, nullptr, platform))
    {
        window->status_thread->stop();
        window->status_thread->wait();
        window->end_event_loop = [this](int code) {
            if (on_end)
                on_end(code);
            ended << code;
        };
    }

    MainWindow *operator->() const { return window.get(); }
    MainWindow *get() const { return window.get(); }

    std::unique_ptr<MainWindow> window;
    // The exit codes the window ended the event loop with, in order.
    QList<int> ended;
    // Runs at the moment the window ends the loop, before it is recorded.
    std::function<void(int)> on_end;
};

// Sets a value in the configuration and saves the file.
inline void set_setting(const char *section, const char *key, const QString &value)
{
    config().transaction([&](IniFile &c) {
        c.add_section(QLatin1String(section));
        c.set_text(QLatin1String(section), QLatin1String(key), value);
        save_config();
    });
}

// Every message level reaches today's log from here on.
inline void log_everything()
{
    set_setting("maintenance", "debug_level", QStringLiteral("debug"));
    init_log_level();
}

inline QString log_text()
{
    return read_text(LOGS_PATH() + QStringLiteral("/general-") + today_iso()
                     + QStringLiteral(".txt"));
}

// How many lines of today's log end with `message`.
inline int log_count(const QString &message)
{
    int count = 0;
    const QStringList lines = log_text().split(QLatin1Char('\n'));
    for (const QString &line : lines)
        count += line.endsWith(message);
    return count;
}

// Waits until the current worker has read the schedule and gone to sleep on it
// (it reads the configuration only once an hour from then on).
inline bool wait_until_worker_skips(int timeout_ms = 20000)
{
    return QTest::qWaitFor(
        [] { return log_count(QStringLiteral("Skipped backup (on 'Manual').")) > 0; }, timeout_ms);
}

// Signs in, creates the computer and its repository with the real engine,
// and sets up a backup that runs long enough to be caught running with its
// lock held: 4 MiB of random data sent at 64 KiB/s, on the "Automatic" schedule.
inline bool prepare_slow_backup(ClientFixture &fx)
{
    if (!fx.start() || !fx.add_computer(QStringLiteral("desk"), true))
        return false;
    const QString data = fx.home().user_home() + QStringLiteral("/data");
    QDir().mkpath(data);
    QFile file(data + QStringLiteral("/random.bin"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < 4; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()),
                                              block.size() / 4);
        file.write(block);
    }
    file.close();
    set_setting("inclusions", "paths", data);
    set_setting("exclusions", "paths", QString());
    set_setting("general", "max_upload_kibs", QStringLiteral("64"));
    set_setting("general", "backup_schedule", QStringLiteral("Automatic"));
    return true;
}

// The repository's locks as the real engine lists them.
inline QStringList repository_locks(const QJsonObject &computer)
{
    const apirestic::FinishedRun run = apirestic::run_command(
        {apirestic::RESTIC_PATH(), QStringLiteral("list"), QStringLiteral("locks"),
         QStringLiteral("--no-lock")},
        apirestic::_get_restic_env(computer, ClientFixture::PASSWORD), {true});
    return run.stdout_text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace corvane::test
