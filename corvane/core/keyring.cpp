#include "core/keyring.h"

#include "core/logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <functional>
#include <memory>

namespace corvane {

namespace {

const QString KEYRING_SERVICE = QStringLiteral("corvane");
const QString KEYRING_ENTRY = QStringLiteral("account");

// A locked store may show the user an unlock prompt; give them time, but never
// leave a caller (a backup worker, the GUI thread) waiting for ever.
constexpr int STORE_ANSWER_TIMEOUT_MS = 120000;

std::atomic<KeyringBackend> g_backend {KeyringBackend::System};
std::atomic<int> g_answer_timeout_ms {STORE_ANSWER_TIMEOUT_MS};

QMutex g_memory_mutex;
std::optional<QString> g_memory_password;

struct JobOutcome
{
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString error_text;
    QString data;
};

// Filled by the store's thread, read by the caller; shared so that a caller
// that gave up waiting leaves nothing dangling.
struct PendingJob
{
    QMutex mutex;
    QWaitCondition finished;
    bool done = false;
    JobOutcome outcome;
    // Set while a caller on the GUI thread waits in an event loop: wakes it.
    std::function<void()> wake;
};

bool on_gui_thread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The GUI thread must go on with its timers, repaints and the heartbeat while
// the store takes its time (an unlock prompt): it waits in an event loop of its
// own, as the service calls do, with the same time-out.
void wait_in_event_loop(PendingJob &pending, int timeout_ms)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    {
        QMutexLocker lock(&pending.mutex);
        if (pending.done)
            return;
        pending.wake = [&loop] {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
    }
    deadline.start(timeout_ms);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Under the lock: the store's thread never wakes a loop that is gone.
    QMutexLocker lock(&pending.mutex);
    pending.wake = nullptr;
}

// QtKeychain queues every job on one process-wide executor that is a plain
// QObject living in the thread of the first job, and it learns that a job has
// finished through a signal. Jobs started from several threads (the set-up
// worker, then the backup worker, then the GUI thread) leave that signal queued
// to a thread that may be blocked or gone, and every later job waits for ever.
// So all jobs run on one thread of our own, and callers block until it answers.
class StoreThread
{
public:
    static StoreThread &instance()
    {
        // Never destroyed: a running QThread must not be deleted, and the
        // post routine below stops it while the application object goes away.
        static StoreThread *store = new StoreThread;
        return *store;
    }

    JobOutcome run(const std::function<QKeychain::Job *()> &make_job)
    {
        auto pending = std::make_shared<PendingJob>();
        {
            QMutexLocker lock(&m_state_mutex);
            if (m_stopped)
                return {};
            QMetaObject::invokeMethod(
                m_context,
                [make_job, pending] {
                    QKeychain::Job *job = make_job();
                    job->setAutoDelete(false);
                    // Never fall back to a clear-text settings file.
                    job->setInsecureFallback(false);
                    QObject::connect(
                        job, &QKeychain::Job::finished, job,
                        [pending](QKeychain::Job *finished_job) {
                            QMutexLocker lock(&pending->mutex);
                            pending->outcome.answered = true;
                            pending->outcome.error = finished_job->error();
                            pending->outcome.error_text = finished_job->errorString();
                            if (auto *read
                                = qobject_cast<QKeychain::ReadPasswordJob *>(finished_job))
                                pending->outcome.data = read->textData();
                            pending->done = true;
                            pending->finished.wakeAll();
                            if (pending->wake)
                                pending->wake();
                            finished_job->deleteLater();
                        });
                    job->start();
                },
                Qt::QueuedConnection);
        }
        const int timeout_ms = g_answer_timeout_ms;
        if (on_gui_thread()) {
            wait_in_event_loop(*pending, timeout_ms);
            QMutexLocker lock(&pending->mutex);
            return pending->outcome;
        }
        QMutexLocker lock(&pending->mutex);
        QDeadlineTimer deadline(timeout_ms);
        while (!pending->done) {
            if (!pending->finished.wait(&pending->mutex, deadline))
                break;
        }
        return pending->outcome;
    }

    void post(std::function<void()> work)
    {
        QMutexLocker lock(&m_state_mutex);
        if (!m_stopped)
            QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
    }

private:
    StoreThread()
    {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("keyring"));
        m_context = new QObject;
        m_context->moveToThread(m_thread);
        QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread->start();
        qAddPostRoutine(&StoreThread::stop_instance);
    }

    static void stop_instance() { instance().stop(); }

    void stop()
    {
        {
            QMutexLocker lock(&m_state_mutex);
            m_stopped = true;
        }
        m_thread->quit();
        // A job stuck in an unlock prompt must not hold the program's exit;
        // the thread object is then left to the operating system.
        m_thread->wait(QDeadlineTimer(2000));
    }

    QMutex m_state_mutex;
    bool m_stopped = false;
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
};

bool save_in_system_store(const QString &password)
{
    const JobOutcome outcome = StoreThread::instance().run([password] {
        auto *job = new QKeychain::WritePasswordJob(KEYRING_SERVICE);
        job->setKey(KEYRING_ENTRY);
        job->setTextData(password);
        return job;
    });
    if (!outcome.answered) {
        get_logger().error(
            QStringLiteral("The password was not stored: the credential store did not answer"));
        return false;
    }
    if (outcome.error != QKeychain::NoError) {
        get_logger().error(QStringLiteral("The password was not stored in the credential store: ")
                           + outcome.error_text);
        return false;
    }
    return true;
}

std::optional<QString> read_from_system_store()
{
    const JobOutcome outcome = StoreThread::instance().run([] {
        auto *job = new QKeychain::ReadPasswordJob(KEYRING_SERVICE);
        job->setKey(KEYRING_ENTRY);
        return job;
    });
    if (!outcome.answered) {
        get_logger().error(
            QStringLiteral("The password was not read: the credential store did not answer"));
        return std::nullopt;
    }
    if (outcome.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (outcome.error != QKeychain::NoError) {
        get_logger().error(
            QStringLiteral("The password could not be read from the credential store: ")
            + outcome.error_text);
        return std::nullopt;
    }
    return outcome.data;
}

} // namespace

void set_keyring_backend(KeyringBackend backend)
{
    // Choosing the in-process store starts it empty, so every test that picks
    // it begins with nothing stored.
    if (backend == KeyringBackend::Memory) {
        QMutexLocker lock(&g_memory_mutex);
        g_memory_password.reset();
    }
    g_backend = backend;
}

KeyringBackend keyring_backend()
{
    return g_backend;
}

void set_keyring_timeout(int timeout_ms)
{
    g_answer_timeout_ms = timeout_ms > 0 ? timeout_ms : STORE_ANSWER_TIMEOUT_MS;
}

void run_on_keyring_thread(std::function<void()> work)
{
    StoreThread::instance().post(std::move(work));
}

bool save_password_in_keyring(const QString &password)
{
    if (g_backend == KeyringBackend::Memory) {
        QMutexLocker lock(&g_memory_mutex);
        g_memory_password = password;
        return true;
    }
    return save_in_system_store(password);
}

std::optional<QString> get_password_from_keyring()
{
    if (g_backend == KeyringBackend::Memory) {
        QMutexLocker lock(&g_memory_mutex);
        return g_memory_password;
    }
    return read_from_system_store();
}

} // namespace corvane
