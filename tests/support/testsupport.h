#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Captures the host logger's lines (tag, message) while alive.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::pair<std::wstring, std::wstring>> lines() const;
    // Messages only, in order, for one tag.
    std::vector<std::wstring> messages(const std::wstring& tag) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::wstring, std::wstring>> m_lines;
};

// Sets (or unsets, with a null value) an environment variable for the scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();

private:
    QByteArray m_name;
    QByteArray m_old;
    bool m_had;
};

// A private user environment below a temporary directory: HOME, the XDG directories,
// the runtime directory and the log file all point inside it.
class IsolatedHome
{
public:
    IsolatedHome();
    ~IsolatedHome();
    QString root() const { return m_dir.path(); }
    QString home() const { return m_dir.path() + "/home"; }
    QString runtimeDir() const { return m_dir.path() + "/run"; }
    QString logFile() const { return m_dir.path() + "/state/velmor-office/ktarvex.log"; }
    QByteArray readLog() const;

private:
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The user a test's second pass runs as: a uid that no account names and no process on the
// machine runs as, so that per-user limits (inotify's among them) are the test's alone.
// Returns uid_t(-1) when every candidate is taken.
uid_t unusedTestUid();

// Runs the current test again in a child process as unusedTestUid() (permissions mean nothing
// to root); returns the child's exit status, 0 when the test passed or skipped there (the
// current test is then skipped too), 92 when no uid was free, 93 when its report could not be
// prepared. For tests run as root.
int rerunCurrentTestAsOtherUser();

// Runs the Qt event loop until pred() is true or the time is up; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

}  // namespace testsupport
