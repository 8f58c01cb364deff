/*
 * Helpers for Unix sockets: they build addresses, identify the peer's user and stop exceptions
 * from callbacks by turning them into log lines.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <cstring>
#include <exception>

#include "kipcsocket_p.h"
#include "kxloggerlite.h"

namespace kipc {

void log(const std::wstring& tag, const QString& message)
{
    KxLoggerLite::writeInfo(tag, message.toStdWString());
}

void runGuarded(const std::wstring& tag, const char* what, const std::function<void()>& code)
{
    try {
        code();
    } catch (const std::exception& e) {
        log(tag,
            QStringLiteral("%1 failed: ").arg(QLatin1String(what)) + QString::fromUtf8(e.what()));
    } catch (...) {
        log(tag, QStringLiteral("%1 failed").arg(QLatin1String(what)));
    }
}

bool makeAddress(const QString& path, sockaddr_un* address, unsigned* length)
{
    const QByteArray native = QFile::encodeName(path);
    std::memset(address, 0, sizeof(*address));
    // An exact fit is refused too: the terminating zero needs its own byte.
    if (native.isEmpty() || size_t(native.size()) >= sizeof(address->sun_path)) {
        return false;
    }
    address->sun_family = AF_UNIX;
    // The memset left the zero after the path, which the + 1 below counts: 6 bytes of path give
    // the offset of sun_path plus 7.
    std::memcpy(address->sun_path, native.constData(), size_t(native.size()));
    *length = unsigned(offsetof(sockaddr_un, sun_path) + size_t(native.size()) + 1);
    return true;
}

bool peerIsSameUser(int fd, pid_t* pid)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials)) {
        return false;
    }
    // Set before the users are compared, so the caller can log a refused peer's pid; a failed
    // query leaves it untouched.
    if (pid) {
        *pid = credentials.pid;
    }
    return credentials.uid == ::geteuid();
}

}  // namespace kipc
