// Stands in for the engine during a benchmark: runs the real engine named in
// "<own path>.target" with the same arguments and environment, passes SIGINT
// on, and appends "<subcommand> <nanoseconds>" to "<own path>.times".

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
pid_t g_child = -1;
void forward(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}
} // namespace

int main(int argc, char **argv)
{
    const std::string self = argv[0];
    std::string target;
    std::ifstream(self + ".target") >> target;
    if (target.empty()) {
        std::fprintf(stderr, "engine-timer: no %s.target\n", self.c_str());
        return 127;
    }
    signal(SIGINT, forward);
    const auto start = std::chrono::steady_clock::now();
    g_child = fork();
    if (g_child == 0) {
        argv[0] = target.data();
        execve(target.c_str(), argv, environ);
        _exit(127);
    }
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::ofstream(self + ".times", std::ios::app) << (argc > 1 ? argv[1] : "-") << ' ' << ns.count() << '\n';
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
