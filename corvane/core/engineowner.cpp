#include "core/engineowner.h"

#include "core/engineprocess.h"
#include "core/logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <utility>

namespace corvane {

namespace {

// How often the end looks whether the work is done.
constexpr int POLL_MS = 25;
// After the kill the workers only have to see their engine's output end.
constexpr std::chrono::milliseconds AFTER_KILL_LIMIT {2000};

struct Worker
{
    QThread *thread = nullptr;
    std::function<void()> stop;
};

class Owner
{
public:
    void add(QThread *thread, std::function<void()> stop)
    {
        QMutexLocker lock(&m_mutex);
        m_workers.append({thread, std::move(stop)});
        watch_application_end();
    }

    void remove(QThread *thread)
    {
        QMutexLocker lock(&m_mutex);
        m_workers.removeIf([thread](const Worker &worker) { return worker.thread == thread; });
    }

    // The lock is held across the calls: a worker being destroyed on another
    // thread waits in remove() until its stop has returned.
    void stop_all()
    {
        QMutexLocker lock(&m_mutex);
        for (const Worker &worker : std::as_const(m_workers))
            worker.stop();
    }

    bool threads_finished()
    {
        QMutexLocker lock(&m_mutex);
        for (const Worker &worker : std::as_const(m_workers)) {
            if (worker.thread->isRunning())
                return false;
        }
        return true;
    }

    int running_threads()
    {
        QMutexLocker lock(&m_mutex);
        int running = 0;
        for (const Worker &worker : std::as_const(m_workers))
            running += worker.thread->isRunning() ? 1 : 0;
        return running;
    }

private:
    // Whatever ends the main loop (a session's end included) ends the work
    // too; whoever ended the loop on purpose has done so already.
    void watch_application_end()
    {
        QCoreApplication *application = QCoreApplication::instance();
        if (m_watched == application || !application)
            return;
        m_watched = application;
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] {
            if (!engine_work_finished())
                finish_engine_work(true);
        });
    }

    QMutex m_mutex;
    QList<Worker> m_workers;
    QCoreApplication *m_watched = nullptr;
};

Owner &owner()
{
    static Owner instance;
    return instance;
}

bool wait_until_finished(std::chrono::milliseconds limit, bool run_event_loop)
{
    const QDeadlineTimer deadline(limit);
    if (engine_work_finished())
        return true;
    if (!run_event_loop) {
        while (!engine_work_finished() && !deadline.hasExpired())
            QThread::msleep(POLL_MS);
        return engine_work_finished();
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (engine_work_finished() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(POLL_MS);
    // Timers, the ticker's heartbeat and a second start's knock still come
    // through; clicks and keys wait, so no dialog or menu can start new work.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return engine_work_finished();
}

} // namespace

void own_engine_worker(QThread *worker, std::function<void()> stop)
{
    owner().add(worker, std::move(stop));
}

void disown_engine_worker(QThread *worker)
{
    owner().remove(worker);
    apirestic::forget_engine_starter(worker);
}

void stop_engine_work()
{
    owner().stop_all();
    apirestic::interrupt_engines();
}

bool engine_work_finished()
{
    return owner().threads_finished() && apirestic::running_engines() == 0;
}

std::chrono::milliseconds engine_work_end_limit()
{
    return apirestic::stop_grace_period() + std::chrono::seconds(1);
}

bool finish_engine_work(bool run_event_loop)
{
    Logger &log = get_logger();
    stop_engine_work();
    if (engine_work_finished())
        return true;
    log.info(QStringLiteral("Waiting for the engine work to end."));
    if (wait_until_finished(engine_work_end_limit(), run_event_loop))
        return true;
    const int killed = apirestic::kill_engines();
    log.warning(QStringLiteral("Engine work did not end in time: %1 engine(s) killed, %2 "
                               "worker(s) still running.")
                    .arg(killed)
                    .arg(owner().running_threads()));
    if (!wait_until_finished(AFTER_KILL_LIMIT, run_event_loop))
        log.error(QStringLiteral("%1 worker(s) did not end after their engines were killed.")
                      .arg(owner().running_threads()));
    return false;
}

} // namespace corvane
