#include "core/engineprocess.h"

#include "core/apirestic_output.h"
#include "core/engineprocess_platform.h"
#include "core/logger.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvane::apirestic {

static std::atomic<qint64> g_grace_ms {5000};

std::chrono::milliseconds stop_grace_period()
{
    return std::chrono::milliseconds(g_grace_ms.load());
}

void set_stop_grace_period(std::chrono::milliseconds grace)
{
    g_grace_ms.store(grace.count());
}

// How long one wait on the child may hold the handle's lock; a stop request
// from another thread waits at most this long.
static constexpr int WAIT_SLICE_MS = 50;

// Sets up channels, environment and start flags, starts the child and waits
// for the start. The log file, when it has a name, is appended to by the child
// itself; otherwise *forward_stderr says the caller must copy the error output.
static void start_process(QProcess &process, const CommandLine &command, const Environment &env,
                          const RunOptions &options, bool *forward_stderr)
{
    if (command.isEmpty())
        throw EngineStartError("empty command line");

    QProcessEnvironment process_env;
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        process_env.insert(it.key(), it.value());
    process.setProcessEnvironment(process_env);

    const bool read_stdout = options.capture_output || options.stdout_pipe;
    const bool stderr_to_file = options.stderr_file != nullptr;
    const bool stderr_named = stderr_to_file && !options.stderr_file->fileName().isEmpty();
    const bool read_stderr = options.capture_output || (stderr_to_file && !stderr_named);
    *forward_stderr = stderr_to_file && !stderr_named && !options.capture_output;

    // Streams that are neither collected nor sent to the log go where the
    // program's own go.
    if (read_stdout && (read_stderr || stderr_named))
        process.setProcessChannelMode(QProcess::SeparateChannels);
    else if (read_stdout)
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else if (read_stderr || stderr_named)
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    else
        process.setProcessChannelMode(QProcess::ForwardedChannels);

    if (stderr_named && !options.capture_output) {
        // Whatever the program wrote to the log before must come first.
        options.stderr_file->flush();
        process.setStandardErrorFile(options.stderr_file->fileName(), QIODevice::Append);
    }
    // The engine never reads its input; a terminal there would let it stop and
    // ask for a password instead of failing.
    process.setStandardInputFile(QProcess::nullDevice());

    detail::prepare_process(process, env);
    process.start(command.first(), command.mid(1), QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        const QString reason = process.errorString();
        throw EngineStartError(
            QString(command.first() + QStringLiteral(": ") + reason).toStdString());
    }
}

// A child killed by a signal has no exit code of its own; like Python's
// subprocess, answer the signal number negated so that it is never 0.
static int exit_code_of(const QProcess &process)
{
    if (process.exitStatus() == QProcess::CrashExit)
        return process.exitCode() > 0 ? -process.exitCode() : -1;
    return process.exitCode();
}

// Text mode reads line ends the way the engine's readers expect on every system.
static QByteArray as_text(QByteArray data, bool text)
{
    if (text)
        data.replace("\r\n", "\n");
    return data;
}

namespace {

// What may touch a child from any thread: its id, whether it has ended (been
// reaped), and the stop with its watchdog. The lock is held across every wait
// on the child, because QProcess reaps it inside that wait: a signal sent
// under the lock never reaches an id that has been given back to the system.
class ChildControl
{
public:
    ChildControl(qint64 pid, const QThread *starter)
        : m_pid(pid)
        , m_starter(starter)
    {
    }

    ~ChildControl() { join_watchdog(); }

    std::mutex &mutex() { return m_mutex; }
    const QThread *starter() const { return m_starter; }
    qint64 pid() const { return m_pid; }

    // Under mutex().
    bool ended_locked() const { return m_ended; }
    void mark_ended_locked()
    {
        m_ended = true;
        m_cv.notify_all();
    }

    bool ended()
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

    // SIGINT, then a kill once the grace period has passed (a kill at once
    // where there is no interrupt to send). Only the first call acts.
    bool interrupt()
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_stop_requested)
            return false;
        m_stop_requested = true;
        if (!detail::interrupt_process(m_pid))
            return true;
        const auto grace = stop_grace_period();
        m_watchdog = std::thread([this, grace] {
            bool killed = false;
            {
                std::unique_lock wait_lock(m_mutex);
                if (!m_cv.wait_for(wait_lock, grace, [this] { return m_ended; })) {
                    detail::kill_process(m_pid);
                    killed = true;
                }
            }
            if (killed)
                get_logger().warning(
                    QStringLiteral("The engine did not stop after an interrupt; killed it"));
        });
        return true;
    }

    bool kill()
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return false;
        detail::kill_process(m_pid);
        return true;
    }

    void join_watchdog()
    {
        std::thread watchdog;
        {
            std::lock_guard lock(m_mutex);
            watchdog = std::move(m_watchdog);
        }
        if (watchdog.joinable())
            watchdog.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const qint64 m_pid;
    const QThread *const m_starter;
    bool m_ended = false;
    bool m_stop_requested = false;
    std::thread m_watchdog;
};

// The engine children running now and the threads whose engines are to stop.
class Registry
{
public:
    // Known from now on; stopped at once when its thread's engines are to stop.
    void add(const std::shared_ptr<ChildControl> &child)
    {
        bool stop = false;
        {
            std::lock_guard lock(m_mutex);
            m_children.push_back(child);
            stop = m_stopped.count(child->starter()) > 0;
        }
        if (stop)
            child->interrupt();
    }

    void remove(const ChildControl *child)
    {
        std::lock_guard lock(m_mutex);
        m_children.erase(
            std::remove_if(m_children.begin(), m_children.end(),
                           [child](const auto &known) { return known.get() == child; }),
            m_children.end());
    }

    // The children of `starter` (every child when null), each kept alive
    // while the caller acts on it outside the registry's lock.
    std::vector<std::shared_ptr<ChildControl>> children(const QThread *starter = nullptr)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::shared_ptr<ChildControl>> found;
        for (const auto &child : m_children) {
            if (!starter || child->starter() == starter)
                found.push_back(child);
        }
        return found;
    }

    void set_stopped(const QThread *starter, bool stopped)
    {
        std::lock_guard lock(m_mutex);
        if (stopped)
            m_stopped.insert(starter);
        else
            m_stopped.erase(starter);
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<ChildControl>> m_children;
    std::set<const QThread *> m_stopped;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// A child known to the registry for as long as this lives, and stopped from
// there while it runs.
class KnownChild
{
public:
    explicit KnownChild(qint64 pid)
        : m_control(std::make_shared<ChildControl>(pid, QThread::currentThread()))
    {
        registry().add(m_control);
    }
    ~KnownChild()
    {
        registry().remove(m_control.get());
        m_control->join_watchdog();
    }
    KnownChild(const KnownChild &) = delete;
    KnownChild &operator=(const KnownChild &) = delete;

    ChildControl &operator*() const { return *m_control; }
    ChildControl *operator->() const { return m_control.get(); }

private:
    std::shared_ptr<ChildControl> m_control;
};

} // namespace

FinishedRun run_command(const CommandLine &command, const Environment &env,
                        const RunOptions &options)
{
    QProcess process;
    bool forward_stderr = false;
    start_process(process, command, env, options, &forward_stderr);
    {
        const KnownChild child(process.processId());
        for (;;) {
            std::lock_guard lock(child->mutex());
            if (process.state() != QProcess::NotRunning)
                process.waitForFinished(WAIT_SLICE_MS);
            if (process.state() == QProcess::NotRunning) {
                child->mark_ended_locked();
                break;
            }
        }
    }
    FinishedRun run;
    run.exit_code = exit_code_of(process);
    if (options.capture_output || options.stdout_pipe)
        run.stdout_data = as_text(process.readAllStandardOutput(), options.text);
    if (options.capture_output)
        run.stderr_data = as_text(process.readAllStandardError(), options.text);
    if (forward_stderr) {
        options.stderr_file->write(process.readAllStandardError());
        options.stderr_file->flush();
    }
    return run;
}

namespace {

class EngineProcess final : public RunningProcess
{
public:
    EngineProcess(const CommandLine &command, const Environment &env, const RunOptions &options)
        : m_log(options.stderr_file)
    {
        start_process(m_process, command, env, options, &m_forward_stderr);
        m_pid = m_process.processId();
        m_child.emplace(m_pid);
        m_reads_stdout = options.capture_output || options.stdout_pipe;
        m_chunks = options.chunks;
    }

    ~EngineProcess() override
    {
        if (!ended()) {
            terminate();
            wait();
        }
    }

    std::optional<QByteArray> read_line() override
    {
        for (;;) {
            // Once the child has ended, all of its output has been fed.
            const bool done = ended();
            std::optional<LineSplitter::Line> line = m_lines.next_line();
            if (!line && done)
                line = m_lines.finish();
            if (line) {
                if (line->cut)
                    get_logger().warning(
                        QStringLiteral("An engine output line longer than %1 bytes was cut; the "
                                       "rest of it is skipped.")
                            .arg(MAX_ENGINE_LINE_BYTES));
                return std::move(line->text);
            }
            if (done)
                return std::nullopt;
            step(WAIT_SLICE_MS);
        }
    }

    std::optional<QByteArray> read_chunk() override
    {
        if (!m_chunks) {
            std::optional<QByteArray> line = read_line();
            if (line)
                line->append('\n');
            return line;
        }
        for (;;) {
            // Once the child has ended, all of its output has been collected.
            const bool done = ended();
            if (!m_chunk.isEmpty()) {
                QByteArray chunk;
                chunk.swap(m_chunk);
                return chunk;
            }
            if (done)
                return std::nullopt;
            step(WAIT_SLICE_MS);
        }
    }

    std::optional<int> poll() override
    {
        step(0);
        if (!ended())
            return std::nullopt;
        return m_exit_code;
    }

    int wait() override
    {
        while (!ended())
            step(WAIT_SLICE_MS);
        return m_exit_code;
    }

    void terminate() override { (*m_child)->interrupt(); }

    qint64 pid() const override { return m_pid; }

private:
    bool ended() { return (*m_child)->ended(); }

    // One wait on the child, under the lock that keeps signals from an id the
    // system may have given away (see ChildControl).
    void step(int timeout_ms)
    {
        ChildControl &child = **m_child;
        std::lock_guard lock(child.mutex());
        if (child.ended_locked())
            return;
        if (m_process.state() != QProcess::NotRunning) {
            if (m_reads_stdout || m_forward_stderr)
                m_process.waitForReadyRead(timeout_ms);
            else
                m_process.waitForFinished(timeout_ms);
        }
        collect();
        if (m_process.state() == QProcess::NotRunning) {
            m_exit_code = exit_code_of(m_process);
            child.mark_ended_locked();
        }
    }

    void collect()
    {
        if (m_reads_stdout && m_chunks)
            m_chunk += m_process.readAllStandardOutput();
        else if (m_reads_stdout)
            m_lines.feed(m_process.readAllStandardOutput());
        if (m_forward_stderr) {
            const QByteArray data = m_process.readAllStandardError();
            if (!data.isEmpty()) {
                m_log->write(data);
                m_log->flush();
            }
        }
    }

    QProcess m_process;
    QFile *m_log = nullptr;
    bool m_forward_stderr = false;
    bool m_reads_stdout = false;
    qint64 m_pid = 0;
    LineSplitter m_lines;
    bool m_chunks = false;
    QByteArray m_chunk; // output not yet read, when it is read in chunks

    int m_exit_code = -1;
    // Known to the registry from the start; declared last, so that it goes
    // before the process it watches.
    std::optional<KnownChild> m_child;
};

} // namespace

std::unique_ptr<RunningProcess> start_command(const CommandLine &command, const Environment &env,
                                              const RunOptions &options)
{
    return std::make_unique<EngineProcess>(command, env, options);
}

void stop_engines_of(const QThread *starter)
{
    if (!starter)
        return;
    registry().set_stopped(starter, true);
    for (const auto &child : registry().children(starter))
        child->interrupt();
}

void forget_engine_starter(const QThread *starter)
{
    registry().set_stopped(starter, false);
}

int interrupt_engines()
{
    int asked = 0;
    for (const auto &child : registry().children())
        asked += child->interrupt() ? 1 : 0;
    return asked;
}

int kill_engines()
{
    int reached = 0;
    for (const auto &child : registry().children())
        reached += child->kill() ? 1 : 0;
    return reached;
}

int running_engines()
{
    int running = 0;
    for (const auto &child : registry().children())
        running += child->ended() ? 0 : 1;
    return running;
}

} // namespace corvane::apirestic
