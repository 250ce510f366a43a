#include "core/engineprocess_platform.h"

#include <QProcess>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::apirestic::detail {

void prepare_process(QProcess &, const Environment &) { }

// SIGINT, not SIGTERM: the engine releases its repository lock on SIGINT only.
bool interrupt_process(qint64 pid)
{
    if (pid > 0)
        ::kill(pid_t(pid), SIGINT);
    return true;
}

void kill_process(qint64 pid)
{
    if (pid > 0)
        ::kill(pid_t(pid), SIGKILL);
}

} // namespace corvane::apirestic::detail
