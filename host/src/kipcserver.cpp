#include "kipcserver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kipcframedconnection_p.h"
#include "kipcsocket_p.h"
#include "vrtdirs.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

const std::wstring kTag = L"KIPCServer";
constexpr int kBacklog = 64;
constexpr int kSendBufferBytes = 4 * 1024 * 1024;
// A peer that starts a frame and stalls would otherwise hold its buffer and descriptor for good.
constexpr int kPartialFrameDeadlineMs = 10000;
std::atomic<int> g_partialFrameDeadlineMs{kPartialFrameDeadlineMs};

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// True when something accepts connections on the socket file at that address.
bool someoneListens(const sockaddr_un& address, unsigned length)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return true;
    }
    const int result =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), socklen_t(length));
    const int error = errno;
    ::close(fd);
    // A full backlog also means a live listener.
    return result == 0 || error == EAGAIN || error == EINPROGRESS;
}

}  // namespace

class KIPCServerConnection::Private
{
public:
    Private(int fd, pid_t pid) : connection(fd, kTag), pid(pid)
    {
        connection.setPartialFrameDeadline(g_partialFrameDeadlineMs.load());
    }

    void closed()
    {
        if (notified) {
            return;
        }
        notified = true;
        auto handler = disconnectHandler;
        if (!handler) {
            return;
        }
        // Last thing touched: the handler may drop the last share of the connection.
        kipc::runGuarded(kTag, "disconnect handler", handler);
    }

    KIPCFramedConnection connection;
    pid_t pid;
    std::function<void()> disconnectHandler;
    bool notified = false;
};

KIPCServerConnection::KIPCServerConnection(std::unique_ptr<Private> p) : d(std::move(p))
{
    d->connection.setClosedHandler([this] { d->closed(); });
}

KIPCServerConnection::~KIPCServerConnection() = default;

void KIPCServerConnection::setServiceProcessor(
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor)
{
    d->connection.setProcessor(std::move(processor));
}

void KIPCServerConnection::setDisconnectHandler(std::function<void()> handler)
{
    d->disconnectHandler = std::move(handler);
}

bool KIPCServerConnection::isOpen() const
{
    return d->connection.isOpen();
}

void KIPCServerConnection::close()
{
    if (!d->connection.isOpen() && d->notified) {
        return;
    }
    d->connection.close();
    d->closed();
}

qint64 KIPCServerConnection::peerPid() const
{
    return d->pid;
}

bool KIPCServerConnection::good() const
{
    return d->connection.isOpen();
}

bool KIPCServerConnection::error() const
{
    return d->connection.hasFailed();
}

bool KIPCServerConnection::timedOut() const
{
    return false;
}

void KIPCServerConnection::sendMessage(const VoidCallback& cob, TMemoryBuffer* message)
{
    d->connection.sendOneWay(cob, message);
}

void KIPCServerConnection::recvMessage(const VoidCallback&, TMemoryBuffer*)
{
    // Messages arrive as replies to calls or as calls for the processor, never on request.
    throw TTransportException(TTransportException::NOT_OPEN,
                              "recvMessage is not supported by this channel");
}

void KIPCServerConnection::sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                                              TMemoryBuffer* recvBuf)
{
    d->connection.sendCall(cob, sendBuf, recvBuf);
}

class KIPCServer::Private
{
public:
    void acceptPending();
    bool fail(const QString& message)
    {
        errorString = message;
        kipc::log(kTag, message);
        return false;
    }

    ConnectionHandler handler;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    QString errorString;
};

void KIPCServer::Private::acceptPending()
{
    while (fd >= 0) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                kipc::log(kTag, QStringLiteral("accept failed: ") + errnoText(errno));
            }
            return;
        }
        pid_t pid = -1;
        if (!kipc::peerIsSameUser(client, &pid)) {
            kipc::log(kTag, QStringLiteral("refused a peer of another user (pid %1)").arg(pid));
            ::close(client);
            continue;
        }
        // A page of results is a few megabytes: taken by the socket in one write, it reaches
        // the host in a few reads rather than in a wake-up per default-sized buffer. The
        // system caps the size at its own maximum.
        const int sendBuffer = kSendBufferBytes;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        std::shared_ptr<KIPCServerConnection> connection(
            new KIPCServerConnection(std::make_unique<KIPCServerConnection::Private>(client, pid)));
        if (!handler) {
            continue;
        }
        kipc::runGuarded(kTag, "connection handler", [&] { handler(connection); });
    }
}

KIPCServer::KIPCServer(QObject* parent) : QObject(parent), d(new Private) {}

KIPCServer::~KIPCServer()
{
    close();
}

void KIPCServer::setConnectionHandler(ConnectionHandler handler)
{
    d->handler = std::move(handler);
}

bool KIPCServer::listen(const std::wstring& name)
{
    close();
    if (name.empty() || name.find(L'/') != std::wstring::npos) {
        return d->fail(QStringLiteral("invalid endpoint name"));
    }
    if (vrt::dirs::runtimeDir().isEmpty()) {
        return d->fail(QStringLiteral("no private runtime directory"));
    }
    const QString path = endpointPath(name);
    sockaddr_un address{};
    unsigned length = 0;
    if (!kipc::makeAddress(path, &address, &length)) {
        return d->fail(QStringLiteral("endpoint path too long: ") + path);
    }
    struct stat existing
    {
    };
    if (::lstat(address.sun_path, &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return d->fail(QStringLiteral("endpoint path is not a socket: ") + path);
        }
        if (someoneListens(address, length)) {
            return d->fail(QStringLiteral("endpoint in use: ") + path);
        }
        // Left behind by a listener that died.
        ::unlink(address.sun_path);
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return d->fail(QStringLiteral("socket failed: ") + errnoText(errno));
    }
    // The socket file must never be connectable by others, not even for an instant.
    const mode_t oldMask = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(length));
    const int bindError = errno;
    ::umask(oldMask);
    if (bound != 0) {
        ::close(fd);
        return d->fail(QStringLiteral("bind failed: ") + errnoText(bindError));
    }
    struct stat created
    {
    };
    if (::chmod(address.sun_path, 0600) != 0 || ::lstat(address.sun_path, &created) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        const int error = errno;
        ::unlink(address.sun_path);
        ::close(fd);
        return d->fail(QStringLiteral("listen failed: ") + errnoText(error));
    }
    d->fd = fd;
    d->path = path;
    d->device = created.st_dev;
    d->inode = created.st_ino;
    d->errorString.clear();
    d->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(d->notifier.get(), &QSocketNotifier::activated, this,
                     [this] { d->acceptPending(); });
    return true;
}

void KIPCServer::close()
{
    if (d->fd < 0) {
        return;
    }
    d->notifier.reset();
    ::close(d->fd);
    d->fd = -1;
    // Only our own socket file: a later listener may have replaced it.
    const QByteArray native = QFile::encodeName(d->path);
    struct stat current
    {
    };
    if (::lstat(native.constData(), &current) == 0 && current.st_dev == d->device &&
        current.st_ino == d->inode) {
        ::unlink(native.constData());
    }
    d->path.clear();
}

QString KIPCServer::errorString() const
{
    return d->errorString;
}

QString KIPCServer::endpointPath(const std::wstring& name)
{
    return vrt::dirs::runtimeDir() + QLatin1Char('/') + QString::fromStdWString(name);
}

namespace orxlite {
namespace testing {

void setPartialFrameDeadline(int ms)
{
    g_partialFrameDeadlineMs = ms;
}

}  // namespace testing
}  // namespace orxlite
