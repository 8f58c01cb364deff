#include "kipcserver.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>

#include "kipcframedconnection_p.h"
#include "kipcsocket_p.h"
#include "klogepisodes.h"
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
// A host sends its first call as soon as it is connected; a connection that sends nothing only
// holds a descriptor a real host may need.
constexpr int kFirstFrameDeadlineMs = 10000;
std::atomic<int> g_firstFrameDeadlineMs{kFirstFrameDeadlineMs};
// A host that reads none of its replies for this long is gone or stuck; its memory goes back.
constexpr int kOutputStallDeadlineMs = 30000;
std::atomic<int> g_outputStallDeadlineMs{kOutputStallDeadlineMs};
// Replies waiting for slow readers, all connections together, and one connection's share: a
// connection over its share, or holding any when all are over the budget, gets no answers
// until its host reads.
constexpr size_t kOutputBudgetBytes = 128u << 20;
constexpr size_t kOutputShareBytes = 16u << 20;
// Descriptors kept for everything but connections: index, database, log, watches.
constexpr int kReservedDescriptors = 128;
constexpr int kMaxConnections = 512;
std::atomic<int> g_connectionLimit{0};
std::atomic<int> g_logQuietMs{KLogEpisodes::kDefaultQuietMs};
// accept() out of descriptors or memory: waits before the next try, doubling up to a second.
constexpr int kFirstAcceptRetryMs = 50;
constexpr int kLastAcceptRetryMs = 1000;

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

int connectionLimit()
{
    if (g_connectionLimit > 0) {
        return g_connectionLimit;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxConnections;
    }
    return int(std::clamp<rlim_t>(limit.rlim_cur, 2 * kReservedDescriptors,
                                  kMaxConnections + kReservedDescriptors) -
               kReservedDescriptors);
}

}  // namespace

// What the listener and all its connections share: the output budget and the log.
struct KIPCServerShared
{
    KLogEpisodes log{[](const QString& line) { kipc::log(kTag, line); }, g_logQuietMs.load()};
    size_t queuedOutput = 0;
    // Connections held back by the budget, told when their output fits again.
    std::set<KIPCServerConnection::Private*> waiting;

    void wakeThoseThatFit();
};

class KIPCServerConnection::Private
{
public:
    Private(int fd, pid_t peerPid, std::shared_ptr<KIPCServerShared> sharedState)
        : connection(fd, kTag), pid(peerPid), shared(std::move(sharedState))
    {
        connection.setPartialFrameDeadline(g_partialFrameDeadlineMs.load());
        connection.setFirstFrameDeadline(g_firstFrameDeadlineMs.load());
        connection.setOutputStallDeadline(g_outputStallDeadlineMs.load());
        connection.setAnswerUndecodedCalls(true);
        connection.setLogSink(
            [shared = this->shared](const QString& line) { shared->log.record(line); });
        connection.setOutputHandler([this] { outputChanged(); });
    }

    ~Private()
    {
        // The connection outlives this body and reports its last output as it closes.
        connection.setOutputHandler(nullptr);
        shared->queuedOutput -= counted;
        shared->waiting.erase(this);
        if (counted > 0) {
            shared->wakeThoseThatFit();
        }
    }

    bool fits() const
    {
        return counted == 0 ||
               (counted <= kOutputShareBytes && shared->queuedOutput <= kOutputBudgetBytes);
    }

    void outputChanged()
    {
        const size_t pending = connection.outputMemory();
        const bool shrank = pending < counted;
        shared->queuedOutput = shared->queuedOutput - counted + pending;
        counted = pending;
        if (shrank) {
            shared->wakeThoseThatFit();
        }
    }

    void resumeLater()
    {
        QTimer::singleShot(0, &connection, [this] {
            if (resumeHandler && connection.isOpen()) {
                kipc::runGuarded(kTag, "output resume handler", resumeHandler);
            }
        });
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
    std::shared_ptr<KIPCServerShared> shared;
    size_t counted = 0;  // this connection's part of shared->queuedOutput
    std::function<void()> disconnectHandler;
    std::function<void()> resumeHandler;
    bool notified = false;
};

void KIPCServerShared::wakeThoseThatFit()
{
    for (auto it = waiting.begin(); it != waiting.end();) {
        KIPCServerConnection::Private* connection = *it;
        if (connection->fits()) {
            it = waiting.erase(it);
            connection->resumeLater();
        } else {
            ++it;
        }
    }
}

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

bool KIPCServerConnection::hasSentCall() const
{
    return d->connection.framesIn() > 0;
}

bool KIPCServerConnection::outputFits()
{
    if (d->fits()) {
        return true;
    }
    d->shared->waiting.insert(d.get());
    return false;
}

void KIPCServerConnection::setOutputResumeHandler(std::function<void()> handler)
{
    d->resumeHandler = std::move(handler);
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
    void backOff(int error);
    bool makeRoom();

    ConnectionHandler handler;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::shared_ptr<KIPCServerShared> shared = std::make_shared<KIPCServerShared>();
    // In the order they came, for the connection limit.
    std::deque<std::weak_ptr<KIPCServerConnection>> connections;
    QTimer retryTimer;
    int retryMs = 0;
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    QString errorString;
};

// Without a descriptor to take it, the pending connection stays and the notifier fires again at
// once: the listener sleeps instead of spinning until one is free.
void KIPCServer::Private::backOff(int error)
{
    retryMs = retryMs == 0 ? kFirstAcceptRetryMs : std::min(2 * retryMs, kLastAcceptRetryMs);
    shared->log.record(
        QStringLiteral("accept failed: %1; trying again shortly").arg(errnoText(error)));
    notifier->setEnabled(false);
    retryTimer.start(retryMs);
}

// At the limit, the oldest connection that never sent a call makes way; with none such, the
// new one is refused. True when the new one may stay.
bool KIPCServer::Private::makeRoom()
{
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const std::weak_ptr<KIPCServerConnection>& weak) {
                                         auto c = weak.lock();
                                         return !c || !c->isOpen();
                                     }),
                      connections.end());
    const int limit = connectionLimit();
    if (int(connections.size()) < limit) {
        return true;
    }
    for (const auto& weak : connections) {
        auto connection = weak.lock();
        if (connection && !connection->hasSentCall()) {
            shared->log.record(
                QStringLiteral("%1 connections open; closed the oldest that sent no call")
                    .arg(limit));
            connection->close();
            return true;
        }
    }
    shared->log.record(QStringLiteral("%1 connections open; refused a new one").arg(limit));
    return false;
}

void KIPCServer::Private::acceptPending()
{
    while (fd >= 0) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                backOff(error);
            } else if (error != EAGAIN && error != EWOULDBLOCK) {
                shared->log.record(QStringLiteral("accept failed: ") + errnoText(error));
            }
            return;
        }
        retryMs = 0;
        pid_t pid = -1;
        if (!kipc::peerIsSameUser(client, &pid)) {
            shared->log.record(QStringLiteral("refused a peer of another user (pid %1)").arg(pid));
            ::close(client);
            continue;
        }
        if (!makeRoom()) {
            ::close(client);
            continue;
        }
        // A page of results is a few megabytes: taken by the socket in one write, it reaches
        // the host in a few reads rather than in a wake-up per default-sized buffer. The
        // system caps the size at its own maximum.
        const int sendBuffer = kSendBufferBytes;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        std::shared_ptr<KIPCServerConnection> connection(new KIPCServerConnection(
            std::make_unique<KIPCServerConnection::Private>(client, pid, shared)));
        connections.push_back(connection);
        if (!handler) {
            continue;
        }
        kipc::runGuarded(kTag, "connection handler", [&] { handler(connection); });
    }
}

KIPCServer::KIPCServer(QObject* parent) : QObject(parent), d(new Private)
{
    d->retryTimer.setSingleShot(true);
    connect(&d->retryTimer, &QTimer::timeout, this, [this] {
        if (d->notifier) {
            d->notifier->setEnabled(true);
            d->acceptPending();
        }
    });
}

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
    d->retryTimer.stop();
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

size_t KIPCServer::queuedOutputBytes() const
{
    return d->shared->queuedOutput;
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

void setFirstFrameDeadline(int ms)
{
    g_firstFrameDeadlineMs = ms;
}

void setOutputStallDeadline(int ms)
{
    g_outputStallDeadlineMs = ms;
}

void setConnectionLimit(int connections)
{
    g_connectionLimit = connections;
}

void setLogQuietPeriod(int ms)
{
    g_logQuietMs = ms;
}

}  // namespace testing
}  // namespace orxlite
