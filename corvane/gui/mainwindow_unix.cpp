/*
 * A pipe carries each signal out of the signal handler: the handler writes a byte, and a notifier
 * on the read end wakes the event loop, which empties the pipe and calls back. The pipe is opened
 * once and kept for later watches. The notifier is replaced on each watch.
 */
#include "gui/mainwindow_platform.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::detail {

namespace {

int g_pipe[2] = {-1, -1};
QPointer<QSocketNotifier> g_notifier;

// Only async-signal-safe calls here: the GUI thread does the work once the
// byte arrives.
void on_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe makes this fail at no cost, since the bytes already waiting wake the reader.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool open_pipe()
{
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe(g_pipe) != 0)
        return false;
    for (const int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void set_handler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

void watch_termination_signals(QObject *context, std::function<void()> handler)
{
    if (!open_pipe())
        return;
    delete g_notifier.data();
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler] {
        char buffer[64];
        bool received = false;
        // The read end is non-blocking, so this stops when the pipe is empty. Three signals
        // waiting together give one call.
        while (::read(g_pipe[0], buffer, sizeof(buffer)) > 0)
            received = true;
        if (received)
            handler();
    });
    g_notifier = notifier;
    // Comes last, so the pipe and its reader exist before the first signal can write.
    set_handler(on_signal);
}

void stop_watching_termination_signals()
{
    set_handler(SIG_DFL);
    delete g_notifier.data();
}

} // namespace corvane::detail
