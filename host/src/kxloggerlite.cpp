#include "kxloggerlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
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

QByteArray formatLine(const std::wstring& tag, const std::wstring& message)
{
    const QString line =
        QStringLiteral("%1 %2 INFO %3: %4\n")
            .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))
            .arg(::getpid())
            .arg(QString::fromStdWString(tag), QString::fromStdWString(message));
    return line.toUtf8();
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
