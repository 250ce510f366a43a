#pragma once
// The engine runner: starts a child from a command line and an environment,
// reads its output, and stops it so that it releases its repository lock
// (SIGINT, a grace period, then a kill).
//
// A command line is a list whose first element is the executable; it is
// handed to the system without a shell. The environment is exactly the map
// given; nothing of the program's own environment reaches the engine.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QFile;
class QThread;

namespace corvane::apirestic {

using CommandLine = QStringList;
using Environment = QMap<QString, QString>;

// The engine could not be started (missing or not executable). Carries the
// system's error text.
class EngineStartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct RunOptions
{
    bool capture_output = false; // collect stdout and stderr
    bool stdout_pipe = false; // collect / pipe stdout only
    QFile *stderr_file = nullptr; // append stderr to this open file
    bool text = false; // decode as UTF-8 text rather than bytes
    bool line_buffered = false; // read the pipe line by line
    bool chunks = false; // a running process's stdout is read with read_chunk, as it came
};

struct FinishedRun
{
    int exit_code = -1;
    QByteArray stdout_data; // empty unless captured
    QByteArray stderr_data; // empty unless captured
    QString stdout_text() const { return QString::fromUtf8(stdout_data); }
    QString stderr_text() const { return QString::fromUtf8(stderr_data); }
};

// A running engine owned by whoever received it. Its reading methods, and its
// destruction, belong to the thread that started it; terminate() may be called
// from any thread. Destroying a handle whose engine still runs stops it first.
class RunningProcess
{
public:
    virtual ~RunningProcess() = default;
    // The next line of standard output without its line end, blocking until it
    // is complete; nothing once the output has ended. A last line without a
    // line end is still returned. A line longer than MAX_ENGINE_LINE_BYTES comes
    // cut to that length as soon as that much of it is there; the rest of it is
    // skipped, with one warning in the log.
    virtual std::optional<QByteArray> read_line() = 0;
    // Whatever standard output has arrived and not been read yet, as it came
    // (lines cut anywhere), blocking until there is some; nothing once the
    // output has ended and all of it was read. For outputs too large to be
    // taken line by line, from a process started with RunOptions::chunks; on
    // another it answers the next line with its line end.
    virtual std::optional<QByteArray> read_chunk() = 0;
    // The exit code once the process has ended, nothing while it runs.
    virtual std::optional<int> poll() = 0;
    // Waits for the end and answers the exit code.
    virtual int wait() = 0;
    // Asks the engine to stop so that it releases its repository lock: SIGINT,
    // then a kill after a grace period (Unix); a kill on Windows.
    virtual void terminate() = 0;
    virtual qint64 pid() const = 0;
};

// How long terminate() lets the engine clean up after SIGINT before it is
// killed. Process-wide; tests shorten it.
std::chrono::milliseconds stop_grace_period();
void set_stop_grace_period(std::chrono::milliseconds grace);

// subprocess_type "run": waits and answers a finished run. "pipe": answers a
// running process at once. Throws EngineStartError when the child cannot start.
FinishedRun run_command(const CommandLine &command, const Environment &env,
                        const RunOptions &options);
std::unique_ptr<RunningProcess> start_command(const CommandLine &command, const Environment &env,
                                              const RunOptions &options);

// ---- Every engine child of the program ----------------------------------------
// Each child, from its start until it has been reaped, is known here with the
// thread that started it, whichever of the two calls above started it. The
// signals below reach a child only while it is known, so never a process that
// took its id after it.

// Asks every engine that `starter` runs to stop, as terminate() does (SIGINT,
// then a kill after the grace period), and every engine it starts from now on
// as soon as it has started, until forget_engine_starter(starter).
void stop_engines_of(const QThread *starter);
// Drops the request above: the thread object is about to go away, and another
// one may be given its address.
void forget_engine_starter(const QThread *starter);
// terminate() for every engine running now. Answers how many it asked.
int interrupt_engines();
// Kills every engine still running, at once. Answers how many it reached.
int kill_engines();
// How many engine children run now.
int running_engines();

} // namespace corvane::apirestic
