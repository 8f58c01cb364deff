#include "kxloggerlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <mutex>

#include "vrtdirs.h"

namespace {

struct LoggerState
{
    std::mutex mutex;
    QString path;
    int fd = -1;
    orxlite::testing::LogSink sink;
};

LoggerState& state()
{
    static LoggerState* s = new LoggerState;  // never destroyed: logging may run during exit
    return *s;
}

// Reopens when the configured path changes, so a process (or a test) can move its log.
int logFd(LoggerState& s)
{
    const QString path = vrt::dirs::logFilePath();
    if (s.fd >= 0 && path == s.path) {
        return s.fd;
    }
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.path = path;
    QDir().mkpath(QFileInfo(path).absolutePath());
    s.fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                  0600);
    return s.fd;
}

// Local time as 2026-12-22T18:12:00.123. QDateTime re-reads the time zone files on every call,
// which made a log line cost several system calls; the zone is read once instead.
QByteArray localTimestamp()
{
    static const bool zoneRead = (::tzset(), true);
    (void)zoneRead;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1000000L);
    return QByteArray(text);
}

QByteArray formatLine(const std::wstring& tag, const std::wstring& message)
{
    QByteArray line = localTimestamp();
    line += ' ';
    line += QByteArray::number(static_cast<qint64>(::getpid()));
    line += " INFO ";
    line += QString::fromStdWString(tag).toUtf8();
    line += ": ";
    line += QString::fromStdWString(message).toUtf8();
    line += '\n';
    return line;
}

}  // namespace

void KxLoggerLite::writeInfo(const std::wstring& tag, const std::wstring& message)
{
    try {
        const QByteArray line = formatLine(tag, message);
        LoggerState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.sink) {
            s.sink(tag, message);
        }
        const int fd = logFd(s);
        if (fd >= 0) {
            // One write per line keeps lines whole when several processes share the file.
            ssize_t unused = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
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

}  // namespace testing
}  // namespace orxlite
