#include "kxloggerlite.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "vrtdirs.h"

namespace {

// About 27 KB per long search: weeks of ordinary use, and never a full disk.
constexpr qint64 kDefaultSizeLimit = 10 * 1024 * 1024;

struct LoggerState
{
    std::mutex mutex;
    QByteArray pathKey;
    QByteArray path;
    int fd = -1;
    qint64 sizeLimit = kDefaultSizeLimit;
    // Written through this descriptor since its size was last looked at.
    qint64 unchecked = 0;
    orxlite::testing::LogSink sink;
};

// getpid() is a system call for every line otherwise; a forked child starts over.
std::atomic<pid_t> g_pid{0};

LoggerState& state()
{
    static LoggerState* s = [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
        return new LoggerState;  // never destroyed: logging may run during exit
    }();
    return *s;
}

pid_t currentPid()
{
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// What vrt::dirs::logFilePath() is made of: the path is worked out again only when this changes.
QByteArray logPathKey()
{
    QByteArray key = qgetenv("VELMOR_OFFICE_LOG");
    key += '\0';
    key += qgetenv("XDG_STATE_HOME");
    key += '\0';
    key += qgetenv("HOME");
    return key;
}

void closeLog(LoggerState& s)
{
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
}

// Reopens when the configured path changes, so a process (or a test) can move its log.
int logFd(LoggerState& s)
{
    QByteArray key = logPathKey();
    if (s.fd >= 0 && key == s.pathKey) {
        return s.fd;
    }
    closeLog(s);
    s.pathKey = std::move(key);
    const QString path = vrt::dirs::logFilePath();
    const QString folder = QFileInfo(path).absolutePath();
    // Root with a user's environment (sudo -E) would leave a root-owned folder that the user's
    // own processes could never log into again: then nothing is logged at all.
    if (!vrt::dirs::folderProblem(folder).isEmpty()) {
        s.path.clear();
        return -1;
    }
    QDir().mkpath(folder);
    s.path = QFile::encodeName(path);
    s.fd = ::open(s.path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // Whatever the file already holds counts against the cap at the next line.
    s.unchecked = s.sizeLimit;
    return s.fd;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Several processes append to the same file; whichever finds it near the cap moves it aside
// under an exclusive lock, and the others notice that the name now holds another file.
// Looking costs two system calls, so it is done once for every sixteenth of the cap written,
// and the file is moved while that much room is left.
void keepBelowSizeLimit(LoggerState& s, qint64 lineSize)
{
    const qint64 margin = std::max<qint64>(1, s.sizeLimit / 16);
    s.unchecked += lineSize;
    if (s.unchecked < margin) {
        return;
    }
    s.unchecked = 0;
    struct stat written = {};
    struct stat named = {};
    if (::fstat(s.fd, &written) != 0) {
        return;
    }
    const bool stillNamed = ::stat(s.path.constData(), &named) == 0 && sameFile(written, named);
    if (stillNamed && written.st_size + margin <= s.sizeLimit) {
        return;
    }
    if (stillNamed && ::flock(s.fd, LOCK_EX) == 0) {
        // Another process may have rotated while this one waited for the lock.
        if (::stat(s.path.constData(), &named) == 0 && sameFile(written, named)) {
            const QByteArray rotated = s.path + ".1";
            ::rename(s.path.constData(), rotated.constData());
        }
        ::flock(s.fd, LOCK_UN);
    }
    closeLog(s);
    s.pathKey.clear();  // opens the name again
    logFd(s);
    s.unchecked = 0;
}

// Local time as 2026-12-22T18:12:00.123. QDateTime re-reads the time zone files on every call,
// which made a log line cost several system calls; the zone is read once instead, and the part
// up to the seconds is formatted once a second per thread.
void appendLocalTimestamp(QByteArray& line)
{
    static const bool zoneRead = (::tzset(), true);
    (void)zoneRead;
    struct Seconds
    {
        time_t at = -1;
        char text[32];
        size_t length = 0;
    };
    thread_local Seconds seconds;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != seconds.at) {
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        seconds.length =
            std::strftime(seconds.text, sizeof seconds.text, "%Y-%m-%dT%H:%M:%S", &local);
        seconds.at = now.tv_sec;
    }
    const int ms = int(now.tv_nsec / 1000000L);
    const char millis[4] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10),
                            char('0' + ms % 10)};
    line.append(seconds.text, int(seconds.length));
    line.append(millis, 4);
}

// Tags and messages are nearly always ASCII; anything else goes through Qt's conversion.
void appendUtf8(QByteArray& line, const std::wstring& text)
{
    for (wchar_t c : text) {
        if (c < 0 || c >= 0x80) {
            line += QString::fromStdWString(text).toUtf8();
            return;
        }
    }
    const int start = line.size();
    line.resize(start + int(text.size()));
    char* out = line.data() + start;
    for (wchar_t c : text) {
        *out++ = char(c);
    }
}

const char* levelMark(KxLoggerLite::Level level)
{
    switch (level) {
        case KxLoggerLite::Level::Warning:
            return " WARN ";
        case KxLoggerLite::Level::Error:
            return " ERROR ";
        case KxLoggerLite::Level::Info:
            break;
    }
    return " INFO ";
}

QByteArray formatLine(KxLoggerLite::Level level, const std::wstring& tag,
                      const std::wstring& message)
{
    QByteArray line;
    line.reserve(int(40 + tag.size() + message.size()));
    appendLocalTimestamp(line);
    line += ' ';
    line += QByteArray::number(static_cast<qint64>(currentPid()));
    line += levelMark(level);
    appendUtf8(line, tag);
    line += ": ";
    appendUtf8(line, message);
    line += '\n';
    return line;
}

}  // namespace

void KxLoggerLite::writeInfo(const std::wstring& tag, const std::wstring& message)
{
    write(Level::Info, tag, message);
}

void KxLoggerLite::write(Level level, const std::wstring& tag, const std::wstring& message)
{
    try {
        const QByteArray line = formatLine(level, tag, message);
        LoggerState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.sink) {
            s.sink(tag, message);
        }
        if (logFd(s) >= 0) {
            keepBelowSizeLimit(s, line.size());
        }
        if (s.fd >= 0) {
            // One write per line keeps lines whole when several processes share the file.
            ssize_t unused = ::write(s.fd, line.constData(), static_cast<size_t>(line.size()));
            (void)unused;
        }
    } catch (...) {
        // The logger must never take its caller down.
    }
}

namespace orxlite {
namespace testing {

void setLogSink(LogSink sink)
{
    LoggerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = std::move(sink);
}

void clearLogSink()
{
    setLogSink(nullptr);
}

void setLogSizeLimit(std::int64_t bytes)
{
    LoggerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sizeLimit = bytes > 0 ? bytes : kDefaultSizeLimit;
}

}  // namespace testing
}  // namespace orxlite
