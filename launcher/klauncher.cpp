#include "klauncher.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kentrypoint.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kExitStarted = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitBadArguments = 2;

// Well within the 5000 ms that the plug-in waits for us.
constexpr int kReadyWaitMs = 4000;
// A misbehaving module cannot make us read without end.
constexpr std::size_t kMaxReportBytes = 1024;
// The descriptor on which the entry point reports.
constexpr int kReadyFd = 3;
// First byte of a failure report written by the detached process before the entry point runs.
constexpr char kStartError = 'E';

const char kUsage[] =
    "usage: tarvex-launcher Run [/User=Admin] /InstanceId=ID /AppUserModelID=AUMID "
    "-Entry=SYMBOL MODULE";

void printError(const std::string& message)
{
    std::string line = "tarvex-launcher: " + message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    line += '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

bool isSymbolName(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

bool takeValue(const std::string& arg, const char* prefix, std::string* value, std::string* error)
{
    if (!value->empty()) {
        *error = std::string("repeated option ") + prefix;
        return false;
    }
    *value = arg.substr(std::strlen(prefix));
    if (value->empty()) {
        *error = std::string("empty value in ") + prefix;
        return false;
    }
    return true;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void failInChild(int reportFd, const std::string& message)
{
    writeAll(reportFd, kStartError + message);
    ::_exit(kExitStartFailed);
}

// Makes this process stand alone: only the standard streams (on /dev/null) and the report
// descriptor stay open, signals are at their defaults, and no directory is kept busy.
void detachState(int reportFd)
{
    if (reportFd != kReadyFd) {
        ::dup2(reportFd, kReadyFd);
    }
    // The module's own children must not keep the launcher's pipe open.
    ::fcntl(kReadyFd, F_SETFD, FD_CLOEXEC);
    ::closefrom(kReadyFd + 1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    // Keeps no mount busy; staying where the launcher ran is harmless if this fails.
    if (::chdir("/") != 0) {
        return;
    }
}

[[noreturn]] void runEntryPoint(const KLaunchRequest& request)
{
    void* module = ::dlopen(request.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        failInChild(kReadyFd,
                    "cannot load module: " + std::string(reason ? reason : "unknown error"));
    }
    auto entry =
        reinterpret_cast<KEntryPointFunction>(::dlsym(module, request.entrySymbol.c_str()));
    if (!entry) {
        failInChild(kReadyFd,
                    "module " + request.modulePath + " has no entry point " + request.entrySymbol);
    }
    const int code = entry(kReadyFd);
#ifdef __SANITIZE_ADDRESS__
    // _exit skips the sanitizer's exit-time leak check, which the server deserves too.
    __lsan_do_leak_check();
#endif
    ::_exit(code);
}

// Runs in the first child: a new session, then a grandchild that is no session leader (so it
// can never gain a controlling terminal) and that init adopts once this child ends.
[[noreturn]] void startSession(int reportFd, const KLaunchRequest& request)
{
    if (::setsid() < 0) {
        failInChild(reportFd, std::string("cannot start a session: ") + std::strerror(errno));
    }
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
        failInChild(reportFd, std::string("cannot start the module: ") + std::strerror(errno));
    }
    if (grandchild == 0) {
        detachState(reportFd);
        runEntryPoint(request);
    }
    ::_exit(kExitStarted);
}

void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads the first report from the detached process; false on time-out.
bool readReport(int fd, std::string* report)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    char buffer[256];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;  // end of file: the detached process is gone
        }
        report->append(buffer, static_cast<std::size_t>(n));
        // A success is one byte; a failure report ends with the process, so read it to the end.
        if (report->front() != kStartError || report->size() >= kMaxReportBytes) {
            return true;
        }
    }
}

int startDetached(const KLaunchRequest& request)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        printError(std::string("cannot create a pipe: ") + std::strerror(errno));
        return kExitStartFailed;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        printError(std::string("cannot start a process: ") + std::strerror(errno));
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return kExitStartFailed;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        startSession(pipeFds[1], request);
    }
    ::close(pipeFds[1]);
    reap(child);

    std::string report;
    const bool answered = readReport(pipeFds[0], &report);
    ::close(pipeFds[0]);
    if (!answered) {
        // A start that we report as failed must not turn into a server later on.
        ::kill(-child, SIGKILL);
        printError("the module did not report ready within " + std::to_string(kReadyWaitMs) +
                   " ms");
        return kExitStartFailed;
    }
    if (report.empty()) {
        printError("the module ended before it reported ready");
        return kExitStartFailed;
    }
    if (report[0] == kEntryReady || report[0] == kEntryAlreadyRunning) {
        return kExitStarted;
    }
    if (report[0] == kStartError) {
        printError(report.substr(1));
    } else {
        printError("the module sent an unknown report");
    }
    return kExitStartFailed;
}

// A launcher started with a closed standard stream would otherwise hand that number to the pipe.
void ensureStandardStreams()
{
    for (;;) {
        const int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0) {
            return;
        }
        if (fd > STDERR_FILENO) {
            ::close(fd);
            return;
        }
    }
}

}  // namespace

bool parseLaunchArguments(const std::vector<std::string>& args, KLaunchRequest* request,
                          std::string* error)
{
    if (args.empty() || args[0] != "Run") {
        *error = "the first argument must be Run";
        return false;
    }
    const std::size_t last = args.size() - 1;
    for (std::size_t i = 1; i <= last; ++i) {
        const std::string& arg = args[i];
        bool ok = true;
        if (arg == "/User=Admin") {
            if (request->asAdministrator) {
                *error = "repeated option /User=Admin";
                return false;
            }
            request->asAdministrator = true;
        } else if (startsWith(arg, "/InstanceId=")) {
            ok = takeValue(arg, "/InstanceId=", &request->instanceId, error);
        } else if (startsWith(arg, "/AppUserModelID=")) {
            ok = takeValue(arg, "/AppUserModelID=", &request->appUserModelId, error);
        } else if (startsWith(arg, "-Entry=")) {
            ok = takeValue(arg, "-Entry=", &request->entrySymbol, error);
        } else if (i == last && !arg.empty()) {
            request->modulePath = arg;
        } else {
            *error = "unexpected argument \"" + arg + "\"";
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    if (request->instanceId.empty()) {
        *error = "missing /InstanceId=ID";
    } else if (request->appUserModelId.empty()) {
        *error = "missing /AppUserModelID=AUMID";
    } else if (request->entrySymbol.empty()) {
        *error = "missing -Entry=SYMBOL";
    } else if (!isSymbolName(request->entrySymbol)) {
        *error = "not a symbol name: " + request->entrySymbol;
    } else if (request->modulePath.empty()) {
        *error = "no module given";
    } else {
        return true;
    }
    return false;
}

int runLauncher(int argc, char** argv)
{
    ensureStandardStreams();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    KLaunchRequest request;
    std::string error;
    if (!parseLaunchArguments(args, &request, &error)) {
        printError(error + " (" + kUsage + ")");
        return kExitBadArguments;
    }
    char resolved[PATH_MAX];
    if (!::realpath(request.modulePath.c_str(), resolved)) {
        printError("cannot find module " + request.modulePath + ": " + std::strerror(errno));
        return kExitStartFailed;
    }
    request.modulePath = resolved;
    return startDetached(request);
}
