#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "kplatform.h"
#include "kplatform_p.h"
#include "kxloggerlite.h"
#include "vrtdirs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

thread_local unsigned long t_lastError = 0;

void setLastError(int error)
{
    t_lastError = static_cast<unsigned long>(error);
}

QByteArray toLocal(const std::wstring& text)
{
    return QFile::encodeName(QString::fromStdWString(text));
}

struct Process
{
    pid_t pid = -1;
    int pidfd = -1;
    bool reaped = false;
    unsigned long code = KPlatform::kStillActive;
};

Process* toProcess(KProcessHandle handle)
{
    return reinterpret_cast<Process*>(handle.value);
}

int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Starts args[0] (searched on PATH when it has no '/') with nothing inherited but the standard
// streams and with default signal handling. Returns the pid, or -1 with the error in *error.
pid_t spawnProcess(const std::vector<std::wstring>& args, const std::wstring& workingDirectory,
                   int* error)
{
    if (args.empty() || args[0].empty()) {
        *error = ENOENT;
        return -1;
    }
    std::vector<QByteArray> encoded;
    encoded.reserve(args.size());
    for (const std::wstring& arg : args) {
        encoded.push_back(toLocal(arg));
    }
    std::vector<char*> argv;
    for (QByteArray& arg : encoded) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const QByteArray directory = toLocal(workingDirectory);
    if (!directory.isEmpty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const bool hasPath = std::strchr(argv[0], '/') != nullptr;
    const int rc = hasPath
                       ? posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                       : posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *error = rc;
        return -1;
    }
    return pid;
}

// Waits up to timeoutMs (negative: without bound) for the process to end, without reaping it.
void waitForExit(const Process& process, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            remaining = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        if (process.pidfd >= 0) {
            pollfd entry{process.pidfd, POLLIN, 0};
            const int rc = ::poll(&entry, 1, remaining);
            if (rc >= 0 || errno != EINTR) {
                return;
            }
            continue;
        }
        // Without pidfds (old kernels) look every few milliseconds.
        siginfo_t info{};
        if (::waitid(P_PID, process.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0 || remaining == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reaps the process if it has ended; false (errno set) if that cannot be asked.
bool collectExit(Process& process)
{
    if (process.reaped) {
        return true;
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, process.pid, &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    if (info.si_pid != 0) {
        process.reaped = true;
        process.code = info.si_code == CLD_EXITED
                           ? static_cast<unsigned long>(info.si_status)
                           : 128ul + static_cast<unsigned long>(info.si_status);
    }
    return true;
}

// Blocks until the process ends, then reaps it and drops its pidfd.
void reapWhenEnded(pid_t pid, int pidfd)
{
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
}

// A detached thread blocked in waitid on this one pid reaps it whenever it ends; unlike a SIGCHLD
// handler it cannot disturb the host's own children or signal handling.
void reapInBackground(Process* process)
{
    const pid_t pid = process->pid;
    const int pidfd = process->pidfd;
    delete process;
    // The thread runs this library's code, so a host that unloads the plug-in must not unmap it.
    Dl_info self{};
    if (::dladdr(reinterpret_cast<const void*>(&reapWhenEnded), &self) && self.dli_fname) {
        ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    try {
        std::thread(reapWhenEnded, pid, pidfd).detach();
    } catch (const std::system_error&) {
        // No thread to be had: wait here rather than leave a zombie.
        reapWhenEnded(pid, pidfd);
    }
}

class KPosixPlatform final : public KPlatform
{
public:
    KMutexProbe probeMutex(const std::wstring& name) override
    {
        const QByteArray path = instanceLockPath(name);
        if (path.isEmpty()) {
            setLastError(EACCES);
            return KMutexProbe::OtherError;
        }
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0) {
            setLastError(errno);
            return errno == ENOENT ? KMutexProbe::NotFound : KMutexProbe::OtherError;
        }
        // A shared lock is enough to see the owner's exclusive one, and probes never block
        // each other; it is dropped at once.
        const int rc = ::flock(fd, LOCK_SH | LOCK_NB);
        const int error = errno;
        ::close(fd);
        if (rc == 0) {
            setLastError(0);
            return KMutexProbe::NotFound;
        }
        setLastError(error);
        return error == EWOULDBLOCK ? KMutexProbe::Opened : KMutexProbe::OtherError;
    }

    bool pathExists(const std::wstring& path) override
    {
        struct stat st
        {
        };
        const bool exists = ::stat(toLocal(path).constData(), &st) == 0;
        setLastError(exists ? 0 : errno);
        return exists;
    }

    KProcessHandle createProcess(const std::wstring& commandLine,
                                 const std::wstring& workingDirectory) override
    {
        int error = 0;
        const pid_t pid =
            spawnProcess(splitWindowsCommandLine(commandLine), workingDirectory, &error);
        if (pid < 0) {
            setLastError(error);
            return KProcessHandle{};
        }
        auto* process = new Process;
        process->pid = pid;
        process->pidfd = openPidfd(pid);
        setLastError(0);
        return KProcessHandle{reinterpret_cast<std::intptr_t>(process)};
    }

    void waitForProcess(KProcessHandle handle, unsigned timeoutMs) override
    {
        Process* process = toProcess(handle);
        if (!process) {
            setLastError(EBADF);
            return;
        }
        if (!process->reaped) {
            waitForExit(*process, static_cast<int>(std::min(timeoutMs, 0x7fffffffu)));
        }
        setLastError(0);
    }

    bool exitCode(KProcessHandle handle, unsigned long* code) override
    {
        Process* process = toProcess(handle);
        if (!process) {
            setLastError(EBADF);
            return false;
        }
        if (!collectExit(*process)) {
            setLastError(errno);
            return false;
        }
        *code = process->code;
        setLastError(0);
        return true;
    }

    unsigned long lastError() override { return t_lastError; }

    long processId(KProcessHandle handle) override
    {
        Process* process = toProcess(handle);
        return process ? static_cast<long>(process->pid) : 0;
    }

    void closeProcess(KProcessHandle handle) override
    {
        Process* process = toProcess(handle);
        if (!process) {
            return;
        }
        if (collectExit(*process) && !process->reaped) {
            reapInBackground(process);
            return;
        }
        if (process->pidfd >= 0) {
            ::close(process->pidfd);
        }
        delete process;
    }

    bool isAdministrator() override { return ::geteuid() == 0; }

    // A server started as root would put its lock and endpoint in root's runtime folder, where
    // this user's plug-in (rightly, by the peer check) never reaches it; and it never needs root
    // to read a user's files. So the elevated try starts nothing.
    bool shellExecuteElevated(const std::wstring& file, const std::wstring&) override
    {
        KxLoggerLite::writeInfo(
            L"KPlatform",
            L"elevated start of " + file +
                L" declined: a server running as root would be unreachable for this user");
        setLastError(EPERM);
        return false;
    }
};

}  // namespace

KPlatform& systemPlatform()
{
    static KPosixPlatform platform;
    return platform;
}

QByteArray instanceLockPath(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos) {
        return QByteArray();
    }
    const QString dir = vrt::dirs::runtimeDir();
    if (dir.isEmpty()) {
        return QByteArray();
    }
    return QFile::encodeName(dir + QLatin1Char('/') + QString::fromStdWString(name) +
                             QStringLiteral(".lock"));
}
