/*
 * Connects to a Unix socket endpoint without blocking and carries Thrift messages over it through
 * a KIPCFramedConnection. connectToServer leads to tryConnect, which passes a connected descriptor
 * to established, arms a timer to try again, or ends in connectFailed. State changes go through
 * setState to onStateChanged, which informs the handler: onConnected and onError arrive from the
 * event loop, while onDisconnected runs inside the state change itself. Retries and posted
 * notifications therefore need a running Qt event loop.
 */
#include "kipcclientchannel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "kipcframedconnection_p.h"
#include "kipcserver.h"
#include "kipcsocket_p.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

const std::wstring kTag = L"KIPCClientChannel";
// A full listen backlog refuses a non-blocking connect; it is tried again this often.
constexpr int kConnectRetryMs = 10;

// EAGAIN and EINPROGRESS do not get here, because tryConnect retries or times out on them first.
LocalSocketError errorForErrno(int error)
{
    switch (error) {
        case ENOENT:
            return ServerNotFoundError;
        case ECONNREFUSED:
            return ConnectionRefusedError;
        case EACCES:
        case EPERM:
            return SocketAccessError;
        default:
            return UnknownSocketError;
    }
}

}  // namespace

class KIPCClientChannel::Private
{
public:
    explicit Private(KIPCClientChannel* channel) : q(channel) {}

    void startConnecting(const QString& path, unsigned int timeout);
    void tryConnect();
    void connectFailed(LocalSocketError error, const QString& reason);
    void established(int fd);
    void connectionClosed();
    void setState(LocalSocketState state);
    void post(std::function<void()> call);
    void stopConnecting();

    KIPCClientChannel* q;
    std::shared_ptr<KChannelNotifyHandler> handler;
    // Kept here as well as in the connection, so a processor set before connecting, or between two
    // connections, reaches the next one.
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor;
    // Receiver of everything posted to the loop; it dies with the channel, and with it the posts.
    QObject context;
    std::unique_ptr<KIPCFramedConnection> connection;
    LocalSocketState state = UnconnectedState;
    // Set by a failed attempt and by the loss of a connection; only the next attempt clears it.
    bool error = false;
    bool timedOut = false;
    // The current connection reached the connected state, so its end must be heard of.
    bool endOwed = false;
    // Each connectToServer starts a new generation; posts of older ones are void.
    quint64 generation = 0;

    QString connectPath;
    // Started once per attempt and not per retry, so the timeout bounds all tries together.
    QElapsedTimer connectClock;
    unsigned int connectTimeout = 0;
    QTimer retryTimer;
    ReplyPartListener nextReplyListener;
};

void KIPCClientChannel::Private::post(std::function<void()> call)
{
    const quint64 posted = generation;
    QMetaObject::invokeMethod(
        &context,
        [this, posted, call] {
            // A call posted in generation 3 is dropped if a new connectToServer has made it 4 by
            // the time the loop gets to it.
            if (posted == generation) {
                call();
            }
        },
        Qt::QueuedConnection);
}

void KIPCClientChannel::Private::setState(LocalSocketState newState)
{
    // Each retry sets ConnectingState again; only the first one counts as a change.
    if (state == newState) {
        return;
    }
    state = newState;
    q->onStateChanged(newState);
}

void KIPCClientChannel::Private::stopConnecting()
{
    retryTimer.stop();
}

void KIPCClientChannel::Private::startConnecting(const QString& path, unsigned int timeout)
{
    ++generation;
    error = false;
    timedOut = false;
    endOwed = false;
    // A connection that ended is kept until here or the destructor, since connectionClosed only
    // changes the state.
    connection.reset();
    connectPath = path;
    connectTimeout = timeout;
    connectClock.start();
    tryConnect();
}

void KIPCClientChannel::Private::tryConnect()
{
    sockaddr_un address{};
    unsigned length = 0;
    if (connectPath.isEmpty() || !kipc::makeAddress(connectPath, &address, &length)) {
        connectFailed(ServerNotFoundError, QStringLiteral("no usable endpoint path"));
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        connectFailed(SocketResourceError, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(length));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        stopConnecting();
        established(fd);
        return;
    }
    // Saved at once, because closing the descriptor may overwrite errno.
    const int connectErrno = errno;
    ::close(fd);
    if (connectErrno == EAGAIN || connectErrno == EINPROGRESS) {
        // Checked only after a refused try, so a timeout of 0 still gets one attempt. With 25 ms,
        // tries fall at about 0, 10, 20 and 30 ms, and the last one gives up if refused.
        if (connectClock.elapsed() >= qint64(connectTimeout)) {
            timedOut = true;
            connectFailed(SocketTimeoutError, QStringLiteral("connect timed out"));
            return;
        }
        setState(ConnectingState);
        retryTimer.start(kConnectRetryMs);
        return;
    }
    connectFailed(errorForErrno(connectErrno), QString::fromLocal8Bit(std::strerror(connectErrno)));
}

void KIPCClientChannel::Private::connectFailed(LocalSocketError socketError, const QString& reason)
{
    stopConnecting();
    error = true;
    kipc::log(kTag, QStringLiteral("connect to %1 failed: %2").arg(connectPath, reason));
    // No onDisconnected follows from this, as endOwed is still false for an attempt that never
    // connected.
    setState(UnconnectedState);
    // connectToServer returns at once; the failure is heard from the loop.
    post([this, socketError] { q->onError(socketError); });
}

void KIPCClientChannel::Private::established(int fd)
{
    // Checked before the connection object exists, so no frame is exchanged with another user's
    // process.
    if (!kipc::peerIsSameUser(fd, nullptr)) {
        ::close(fd);
        connectFailed(SocketAccessError, QStringLiteral("endpoint owned by another user"));
        return;
    }
    connection = std::make_unique<KIPCFramedConnection>(fd, kTag);
    connection->setProcessor(processor);
    connection->setClosedHandler([this] { connectionClosed(); });
    // Comes last, so that whoever sees ConnectedState finds the connection in place with its
    // processor and closed handler.
    setState(ConnectedState);
}

void KIPCClientChannel::Private::connectionClosed()
{
    // Set before the state change, because onDisconnected runs inside setState and may already ask
    // for error(). A lost connection produces no onError.
    error = true;
    setState(UnconnectedState);
}

KIPCClientChannel::KIPCClientChannel(std::shared_ptr<KChannelNotifyHandler> handler)
    : d(new Private(this))
{
    d->handler = std::move(handler);
    d->retryTimer.setSingleShot(true);
    QObject::connect(&d->retryTimer, &QTimer::timeout, &d->context, [this] { d->tryConnect(); });
}

KIPCClientChannel::~KIPCClientChannel()
{
    // Nothing may reach the handler from here on.
    ++d->generation;
    // Destroying the connection drops the completions of pending calls without running them, and
    // does not call the closed handler.
    d->connection.reset();
}

void KIPCClientChannel::connectToServer(const std::wstring& name, unsigned int timeout)
{
    // Ignored even when the name differs. After a failure or a lost connection the state is
    // UnconnectedState, so a new attempt is accepted.
    if (d->state == ConnectedState || d->state == ConnectingState) {
        return;
    }
    // The first try happens inside this call, so state() may already be ConnectedState on return,
    // before onConnected is heard.
    d->startConnecting(KIPCServer::endpointPath(name), timeout);
}

void KIPCClientChannel::setServiceProcessor(
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor)
{
    d->processor = std::move(processor);
    if (d->connection) {
        d->connection->setProcessor(d->processor);
    }
}

LocalSocketState KIPCClientChannel::state() const
{
    return d->state;
}

bool KIPCClientChannel::good() const
{
    return d->state == ConnectedState && d->connection && d->connection->isOpen();
}

bool KIPCClientChannel::error() const
{
    return d->error;
}

bool KIPCClientChannel::timedOut() const
{
    return d->timedOut;
}

void KIPCClientChannel::sendMessage(const VoidCallback& cob, TMemoryBuffer* message)
{
    if (!good()) {
        throw TTransportException(TTransportException::NOT_OPEN, "Channel not connected");
    }
    // The callback runs from the loop once the message is sent or queued; it does not mean that
    // the peer has read it.
    d->connection->sendOneWay(cob, message);
}

void KIPCClientChannel::recvMessage(const VoidCallback&, TMemoryBuffer*)
{
    // Messages arrive as replies to calls or as calls for the processor, never on request.
    throw TTransportException(TTransportException::NOT_OPEN,
                              "recvMessage is not supported by this channel");
}

void KIPCClientChannel::sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                                           TMemoryBuffer* recvBuf)
{
    // Taken before the connection check, so a call that throws uses up its listener too and cannot
    // leave it to an unrelated later call.
    ReplyPartListener listener = std::move(d->nextReplyListener);
    d->nextReplyListener = nullptr;
    if (!good()) {
        throw TTransportException(TTransportException::NOT_OPEN, "Channel not connected");
    }
    // The callback runs once the reply is in recvBuf. If the connection ends first it never runs,
    // and onDisconnected is the only sign.
    d->connection->sendCall(cob, sendBuf, recvBuf, std::move(listener));
}

void KIPCClientChannel::setNextReplyListener(ReplyPartListener listener)
{
    d->nextReplyListener = std::move(listener);
}

void KIPCClientChannel::onStateChanged(LocalSocketState state)
{
    if (state == ConnectedState) {
        // Heard on the next turn of the loop, after connectToServer has returned.
        d->endOwed = true;
        d->post([this] {
            // The connection may have ended since the post without a new generation; the handler
            // then hears onDisconnected alone.
            if (d->state == ConnectedState && d->handler) {
                auto handler = d->handler;
                kipc::runGuarded(kTag, "onConnected", [handler] { handler->onConnected(); });
            }
        });
    } else if (state == UnconnectedState && d->endOwed) {
        // Cleared before the handler runs: onDisconnected may call connectToServer and connect at
        // once, and clearing afterwards would wipe the flag of the new connection.
        d->endOwed = false;
        if (auto handler = d->handler) {
            kipc::runGuarded(kTag, "onDisconnected", [handler] { handler->onDisconnected(); });
        }
    }
}

void KIPCClientChannel::onError(LocalSocketError error)
{
    if (auto handler = d->handler) {
        kipc::runGuarded(kTag, "onError", [handler, error] { handler->onError(error); });
    }
}

void KIPCClientChannel::onReadyRead()
{
    // The connection also reads by itself when its socket has data; this call does nothing while
    // it is still dispatching earlier frames.
    if (d->connection) {
        d->connection->readAvailable();
    }
}
