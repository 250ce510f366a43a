#include "core/engineprocess.h"

#include "core/apirestic_output.h"
#include "core/engineprocess_platform.h"
#include "core/logger.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

FinishedRun run_command(const CommandLine &command, const Environment &env,
                        const RunOptions &options)
{
    QProcess process;
    bool forward_stderr = false;
    start_process(process, command, env, options, &forward_stderr);
    while (!process.waitForFinished(-1)) {
        if (process.state() == QProcess::NotRunning)
            break;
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
        m_reads_stdout = options.capture_output || options.stdout_pipe;
        m_chunks = options.chunks;
    }

    ~EngineProcess() override
    {
        if (!ended()) {
            terminate();
            wait();
        }
        std::thread watchdog;
        {
            std::lock_guard lock(m_mutex);
            watchdog = std::move(m_watchdog);
        }
        if (watchdog.joinable())
            watchdog.join();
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

    void terminate() override
    {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_stop_requested)
            return;
        m_stop_requested = true;
        if (!detail::interrupt_process(m_pid))
            return;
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
    }

    qint64 pid() const override { return m_pid; }

private:
    bool ended()
    {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

    // One wait on the child. The lock is held across it because QProcess reaps
    // the child inside this call: a signal sent from another thread must never
    // reach a process id that has been given back to the system.
    void step(int timeout_ms)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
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
            m_ended = true;
            m_cv.notify_all();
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

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    bool m_stop_requested = false;
    int m_exit_code = -1;
    std::thread m_watchdog;
};

} // namespace

std::unique_ptr<RunningProcess> start_command(const CommandLine &command, const Environment &env,
                                              const RunOptions &options)
{
    return std::make_unique<EngineProcess>(command, env, options);
}

} // namespace corvane::apirestic
