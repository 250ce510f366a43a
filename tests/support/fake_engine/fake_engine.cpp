// A stand-in for the backup engine in tests. It is installed as
// <asset root>/bin/corvane.exe and started with the exact environment the
// program builds, so everything it needs sits next to it:
//
//   <exe>.record   one JSON line per invocation, appended:
//                  {"args":[...],"env":{...},"stdin":"eof"|"data"|"open"}
//   <exe>.signals  one line "SIGINT" per interrupt received (when handled)
//   <exe>.overlaps one line (the arguments) per invocation that started while
//                  another invocation of the same executable was still running
//   <exe>.script   what to do, one directive per line:
//
//     on <arg> [<arg>...]  starts a section used when the invocation's
//                          arguments (after the executable) begin with these;
//                          the first matching section wins, and the lines
//                          before the first "on" serve every other invocation
//     out <text>           <text> and a line end to standard output
//     part <text>          <text> without a line end to standard output
//     err <text>           <text> and a line end to standard error
//     sleep <ms>           wait (an interrupt does not cut it short)
//     await <path>         wait until <path> exists (a gate the test opens)
//     sigint ignore        note SIGINT in <exe>.signals and carry on
//     sigint exit <code>   note SIGINT and exit with <code>
//     exit <code>          exit now with <code> (the default end is 0)
//     repeat <n> <text>    <text> <n> times over, without a line end (for
//                          very long lines)
//     lines <n> <text>     <n> lines of <text>
//     touch <path>         creates <path> (a gate for a later invocation)
//     if <path> <line>     runs the directive <line> only when <path> exists
//     ifnot <path> <line>  runs it only when <path> does not exist
//
// Texts are taken verbatim after the first space; "#" starts a comment line.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

extern char **environ;

namespace {

int g_signal_fd = -1;
volatile sig_atomic_t g_exit_code = 0;

void note_sigint()
{
    static const char line[] = "SIGINT\n";
    if (g_signal_fd >= 0) {
        ssize_t written = write(g_signal_fd, line, sizeof(line) - 1);
        (void)written;
    }
}

void on_sigint_ignore(int)
{
    note_sigint();
}

void on_sigint_exit(int)
{
    note_sigint();
    _exit(g_exit_code);
}

std::string json_escape(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
                out += buffer;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

std::string stdin_state()
{
    pollfd fd {0, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return "open";
    if (fd.revents & (POLLNVAL))
        return "closed";
    char c;
    const ssize_t n = read(0, &c, 1);
    return n == 0 ? "eof" : n > 0 ? "data" : "closed";
}

void record(const std::string &exe, int argc, char **argv)
{
    std::ostringstream line;
    line << "{\"args\":[";
    for (int i = 1; i < argc; ++i)
        line << (i > 1 ? "," : "") << '"' << json_escape(argv[i]) << '"';
    line << "],\"env\":{";
    bool first = true;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        line << (first ? "" : ",") << '"' << json_escape(text.substr(0, eq)) << "\":\""
             << json_escape(text.substr(eq + 1)) << '"';
        first = false;
    }
    line << "},\"stdin\":\"" << stdin_state() << "\"}\n";
    std::ofstream out(exe + ".record", std::ios::app);
    out << line.str();
}

// Holds an exclusive lock on <exe>.busy for the life of the process (the
// system drops it however the process ends); an invocation that finds it
// taken notes itself as an overlap.
void note_overlap(const std::string &exe, int argc, char **argv)
{
    const int busy = open((exe + ".busy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (busy < 0 || flock(busy, LOCK_EX | LOCK_NB) == 0)
        return;
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    std::ofstream out(exe + ".overlaps", std::ios::app);
    out << line << "\n";
}

void sleep_ms(long ms)
{
    timespec left {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += size_t(n);
    }
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

bool begins_with(int argc, char **argv, const std::vector<std::string> &prefix)
{
    if (int(prefix.size()) > argc - 1)
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] != argv[i + 1])
            return false;
    }
    return true;
}

// The lines of the section that serves this invocation.
std::vector<std::string> section_for(const std::string &script_path, int argc, char **argv)
{
    std::ifstream in(script_path);
    std::vector<std::string> fallback;
    std::vector<std::string> current;
    std::vector<std::string> *target = &fallback;
    bool matched = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("on ", 0) == 0) {
            if (matched)
                return current;
            const std::vector<std::string> prefix(words(line.substr(3)));
            matched = begins_with(argc, argv, prefix);
            current.clear();
            target = &current;
            continue;
        }
        target->push_back(line);
    }
    return matched ? current : fallback;
}

// <text> <count> times over, written in large pieces as a fast engine would.
void write_repeated(long count, const std::string &text)
{
    if (text.empty())
        return;
    std::string piece;
    while (piece.size() < 65536 && long(piece.size() / text.size()) < count)
        piece += text;
    const long per_piece = long(piece.size() / text.size());
    for (; per_piece > 0 && count >= per_piece; count -= per_piece)
        write_all(1, piece);
    for (; count > 0; --count)
        write_all(1, text);
}

// Runs one directive; answers the exit code when it ends the engine.
std::optional<int> run_directive(const std::string &line)
{
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "out") {
        write_all(1, rest + "\n");
    } else if (verb == "part") {
        write_all(1, rest);
    } else if (verb == "err") {
        write_all(2, rest + "\n");
    } else if (verb == "repeat" || verb == "lines") {
        const auto gap = rest.find(' ');
        const std::string text = (gap == std::string::npos ? std::string() : rest.substr(gap + 1))
            + (verb == "lines" ? "\n" : "");
        write_repeated(std::atol(rest.substr(0, gap).c_str()), text);
    } else if (verb == "sleep") {
        sleep_ms(std::atol(rest.c_str()));
    } else if (verb == "await") {
        while (access(rest.c_str(), F_OK) != 0)
            sleep_ms(5);
    } else if (verb == "touch") {
        const int fd = open(rest.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    } else if (verb == "if" || verb == "ifnot") {
        const auto gap = rest.find(' ');
        const bool exists = access(rest.substr(0, gap).c_str(), F_OK) == 0;
        if (gap != std::string::npos && exists == (verb == "if"))
            return run_directive(rest.substr(gap + 1));
    } else if (verb == "exit") {
        return std::atoi(rest.c_str());
    } else if (verb == "sigint") {
        const std::vector<std::string> how = words(rest);
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        sigemptyset(&action.sa_mask);
        if (!how.empty() && how[0] == "exit") {
            g_exit_code = how.size() > 1 ? std::atoi(how[1].c_str()) : 130;
            action.sa_handler = on_sigint_exit;
        } else {
            action.sa_handler = on_sigint_ignore;
        }
        sigaction(SIGINT, &action, nullptr);
    } else {
        write_all(2, "fake engine: unknown directive: " + line + "\n");
        return 99;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string exe = argv[0];
    g_signal_fd = open((exe + ".signals").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    record(exe, argc, argv);
    note_overlap(exe, argc, argv);

    for (const std::string &line : section_for(exe + ".script", argc, argv)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (const std::optional<int> exit_code = run_directive(line))
            return *exit_code;
    }
    return 0;
}
