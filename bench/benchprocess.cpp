// Whole-process timing: several commands on the same data, run in turn, several times.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchcommon.h"
#include "benchtool.h"

extern char** environ;

namespace bench {
namespace {

struct Command
{
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> samples;
    std::string firstOutput;
};

std::string readAll(int fd)
{
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
    }
    return out;
}

// Empties a capture file; the children write at the shared offset, so it goes back to 0 too.
bool rewind(int fd)
{
    return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

// Runs one command with stdout to outFd and stderr to errFd; returns the wall time in ms,
// or a negative value when it could not start or did not exit with 0.
double timeOnce(const Command& c, int outFd, int errFd)
{
    std::vector<char*> argv;
    for (const std::string& a : c.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    const double start = nowMs();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "ktarvex-bench: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double elapsed = nowMs() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

}  // namespace

// alternate KEY RUNS WARMUP NAME ARGC ARG... [NAME ARGC ARG...]...
int runAlternate(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: ktarvex-bench alternate KEY RUNS WARMUP NAME ARGC ARG...\n");
        return 2;
    }
    const std::string key = argv[0];
    const int runs = std::atoi(argv[1]);
    const int warmup = std::atoi(argv[2]);
    std::vector<Command> commands;
    for (int i = 3; i + 1 < argc;) {
        Command c;
        c.name = argv[i];
        const int n = std::atoi(argv[i + 1]);
        i += 2;
        for (int k = 0; k < n && i < argc; ++k, ++i) {
            c.argv.push_back(argv[i]);
        }
        if (c.argv.empty()) {
            std::fprintf(stderr, "ktarvex-bench: %s has no command\n", c.name.c_str());
            return 2;
        }
        commands.push_back(std::move(c));
    }
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int capture = ::memfd_create("bench-out", MFD_CLOEXEC);
    const int errors = ::memfd_create("bench-err", MFD_CLOEXEC);
    if (devNull < 0 || capture < 0 || errors < 0) {
        std::perror("ktarvex-bench: open");
        return 1;
    }
    const size_t k = commands.size();
    for (int run = 0; run < warmup + runs; ++run) {
        // A different command goes first each time, so none always meets a cold cache.
        for (size_t j = 0; j < k; ++j) {
            Command& c = commands[(size_t(run) + j) % k];
            const bool keepOutput = run == 0;
            if (!rewind(errors) || (keepOutput && !rewind(capture))) {
                return 1;
            }
            const double ms = timeOnce(c, keepOutput ? capture : devNull, errors);
            if (ms < 0) {
                std::fprintf(stderr, "ktarvex-bench: %s failed:\n%s\n", c.name.c_str(),
                             readAll(errors).c_str());
                return 1;
            }
            if (keepOutput) {
                c.firstOutput = readAll(capture).substr(0, 4096);
            }
            if (run >= warmup) {
                c.samples.push_back(ms);
            }
        }
    }
    for (const Command& c : commands) {
        publish(key + "/" + c.name, summarize(c.samples), "ms",
                ",\"output\":" + jsonString(c.firstOutput));
    }
    return 0;
}

}  // namespace bench
