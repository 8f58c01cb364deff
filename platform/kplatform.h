#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Outcome of probing a named instance lock.
enum class KMutexProbe
{
    NotFound,    // nobody holds it (no lock file, or a lock file whose lock is free)
    Opened,      // an owner holds it
    OtherError,  // it could not be probed (for example permission denied)
};

// A started process; a null handle means "no process".
struct KProcessHandle
{
    std::intptr_t value = 0;
    explicit operator bool() const { return value != 0; }
};

// The operating-system calls that finding and starting the server needs, one virtual per call so
// that tests can replace any of them. All strings are wide, as the callers hold them.
class KPlatform
{
public:
    // Exit code of a process that has not ended yet.
    static constexpr unsigned long kStillActive = 259;

    virtual ~KPlatform();

    virtual KMutexProbe probeMutex(const std::wstring& name) = 0;
    virtual bool pathExists(const std::wstring& path) = 0;

    // Starts a process from a command line with Windows quoting (program first). An empty
    // working directory keeps the caller's. Null on failure, with lastError() set.
    virtual KProcessHandle createProcess(const std::wstring& commandLine,
                                         const std::wstring& workingDirectory) = 0;
    // Waits at most timeoutMs for the process to end.
    virtual void waitForProcess(KProcessHandle process, unsigned timeoutMs) = 0;
    // Stores the exit code, or kStillActive while the process runs. False (lastError() set) when
    // it cannot be read.
    virtual bool exitCode(KProcessHandle process, unsigned long* code) = 0;
    // Error of the calling thread's last failed call here; 0 after a call that succeeded.
    virtual unsigned long lastError() = 0;
    virtual long processId(KProcessHandle process) = 0;
    // Releases the handle; a process still running is reaped when it ends.
    virtual void closeProcess(KProcessHandle process) = 0;

    virtual bool isAdministrator() = 0;
    // Starts file with parameters (Windows quoting) with administrator rights; false when that is
    // impossible or the user declines.
    virtual bool shellExecuteElevated(const std::wstring& file, const std::wstring& parameters) = 0;

    // The process-wide instance: the system's unless a test installed another.
    static KPlatform& current();
    // Tests only: installs a replacement (not owned); nullptr restores the system's. Returns the
    // one installed before.
    static KPlatform* setCurrentForTesting(KPlatform* platform);
};

// Splits a command line into arguments by the Windows rules: the program name ends at the first
// blank or, when it starts with a quote, at the next quote; in the rest 2n backslashes and a quote
// give n backslashes and toggle quoting, 2n+1 backslashes and a quote give n backslashes and a
// literal quote, other backslashes are literal, and "" inside quotes is a literal quote.
std::vector<std::wstring> splitWindowsCommandLine(const std::wstring& commandLine);
// The same rules for a parameter string that has no program name in front.
std::vector<std::wstring> splitWindowsArguments(const std::wstring& arguments);

// Result of taking an instance lock as its owner.
enum class KLockResult
{
    Acquired,
    HeldElsewhere,  // another owner holds it
    Failed,         // the lock file could not be made or locked
};

// The owner side of a named instance lock: held from acquire() until release() or the end of the
// process, and never inherited by children.
class KInstanceLock
{
public:
    KInstanceLock() = default;
    ~KInstanceLock();
    KInstanceLock(const KInstanceLock&) = delete;
    KInstanceLock& operator=(const KInstanceLock&) = delete;

    KLockResult acquire(const std::wstring& name);
    void release();
    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
