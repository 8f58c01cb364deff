#include <sys/socket.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "kipcframedconnection_p.h"
#include "kipcsocket_p.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

// Bytes taken from the socket per wake-up before the frames are handled.
constexpr int kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeUp = 16;

uint32_t readBigEndian32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

void appendBigEndian32(QByteArray& out, uint32_t value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

bool isKnownKind(uint8_t kind)
{
    return kind == kipc::CallFrame || kind == kipc::ReplyFrame || kind == kipc::OneWayFrame;
}

}  // namespace

KIPCFramedConnection::KIPCFramedConnection(int fd, std::wstring logTag)
    : m_fd(fd), m_tag(std::move(logTag))
{
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    QObject::connect(m_readNotifier, &QSocketNotifier::activated, this,
                     [this] { readAvailable(); });
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    QObject::connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { flush(); });
}

KIPCFramedConnection::~KIPCFramedConnection()
{
    releaseSocket();
}

void KIPCFramedConnection::setProcessor(std::shared_ptr<Processor> processor)
{
    m_processor = std::move(processor);
}

void KIPCFramedConnection::setPartialFrameDeadline(int ms)
{
    m_frameDeadlineMs = ms;
    if (!m_frameTimer) {
        m_frameTimer = new QTimer(this);
        m_frameTimer->setSingleShot(true);
        QObject::connect(m_frameTimer, &QTimer::timeout, this, [this] { frameDeadlinePassed(); });
    }
    if (ms <= 0) {
        m_frameTimer->stop();
    }
}

// The clock runs from the first byte of a frame and restarts only when a frame completes, so
// a peer trickling bytes cannot hold a connection open.
void KIPCFramedConnection::updateFrameDeadline(uint64_t framesBefore)
{
    if (!m_frameTimer || m_frameDeadlineMs <= 0 || m_fd < 0) {
        return;
    }
    if (m_in.isEmpty()) {
        m_frameTimer->stop();
    } else if (m_framesIn != framesBefore || !m_frameTimer->isActive()) {
        m_frameTimer->start(m_frameDeadlineMs);
    }
}

void KIPCFramedConnection::frameDeadlinePassed()
{
    if (m_dispatching) {
        // A completion runs a loop of its own; the frames it came from are not the peer's fault.
        m_frameTimer->start(m_frameDeadlineMs);
        return;
    }
    const uint64_t before = m_framesIn;
    std::weak_ptr<int> alive = m_alive;
    // A busy loop may have left the rest of the frame unread in the socket.
    readAvailable();
    if (!alive.expired() && m_fd >= 0 && !m_failing && !m_in.isEmpty() && m_framesIn == before) {
        fail(QStringLiteral("frame not completed within %1 ms; closing").arg(m_frameDeadlineMs));
    }
}

void KIPCFramedConnection::setClosedHandler(std::function<void()> handler)
{
    m_closedHandler = std::move(handler);
}

void KIPCFramedConnection::close()
{
    releaseSocket();
}

void KIPCFramedConnection::releaseSocket()
{
    // Dropped, never run: the caller of a lost call learns of it from the disconnection.
    m_pending.clear();
    // A processor whose handler holds this connection would otherwise keep both alive.
    m_processor.reset();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (m_frameTimer) {
        m_frameTimer->stop();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_in.clear();
    m_out.clear();
    m_outOffset = 0;
}

void KIPCFramedConnection::log(const QString& message) const
{
    kipc::log(m_tag, message);
}

void KIPCFramedConnection::sendCall(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                                    TMemoryBuffer* recvBuf)
{
    const uint32_t id = send(kipc::CallFrame, sendBuf);
    m_pending[id] = PendingCall{cob, recvBuf};
}

void KIPCFramedConnection::sendOneWay(const VoidCallback& cob, TMemoryBuffer* message)
{
    send(kipc::OneWayFrame, message);
    // The message is on its way; the caller hears so from the loop, like from any other reply.
    std::weak_ptr<int> alive = m_alive;
    QTimer::singleShot(0, this, [this, alive, cob] {
        if (!alive.expired() && cob) {
            kipc::runGuarded(m_tag, "completion", cob);
        }
    });
}

uint32_t KIPCFramedConnection::send(uint8_t kind, TMemoryBuffer* message)
{
    if (!isOpen()) {
        throw TTransportException(TTransportException::NOT_OPEN, "Channel not connected");
    }
    // Copied out now: the caller reuses its buffer for the next message.
    uint8_t* data = nullptr;
    uint32_t size = 0;
    message->getBuffer(&data, &size);
    const uint32_t id = m_nextId++;
    if (!queueFrame(kind, id, data, size)) {
        throw TTransportException(TTransportException::INTERNAL_ERROR, "Message could not be sent");
    }
    flush();
    return id;
}

bool KIPCFramedConnection::queueFrame(uint8_t kind, uint32_t id, const uint8_t* body, uint32_t size)
{
    const uint64_t length = uint64_t(size) + kipc::kKindAndIdSize;
    if (length < kipc::kMinFrameLength || length > kipc::kMaxFrameLength) {
        log(QStringLiteral("message of %1 bytes does not fit a frame").arg(size));
        return false;
    }
    const uint64_t pending = uint64_t(m_out.size() - m_outOffset);
    if (pending + kipc::kFrameHeaderSize + size > kipc::kMaxPendingOutput) {
        failLater(QStringLiteral("peer does not read; closing"));
        return false;
    }
    appendBigEndian32(m_out, uint32_t(length));
    m_out.append(char(kind));
    appendBigEndian32(m_out, id);
    m_out.append(reinterpret_cast<const char*>(body), int(size));
    return true;
}

void KIPCFramedConnection::flush()
{
    while (m_fd >= 0 && m_outOffset < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outOffset,
                                 size_t(m_out.size() - m_outOffset), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outOffset += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // What was sent goes, or a peer that reads slowly but never catches up would let
            // the buffer grow past the limit on pending bytes.
            if (m_outOffset >= m_out.size() / 2) {
                m_out.remove(0, m_outOffset);
                m_outOffset = 0;
            }
            m_writeNotifier->setEnabled(true);
            return;
        }
        // Sending runs inside callers' code; the breakage is reported from the loop.
        failLater(QStringLiteral("write failed: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (m_fd >= 0) {
        m_writeNotifier->setEnabled(false);
        m_out.clear();
        m_outOffset = 0;
    }
}

void KIPCFramedConnection::readAvailable()
{
    // A completion that spins a nested loop must not see the next frames under its feet.
    if (m_fd < 0 || (m_failing && !m_draining) || m_dispatching) {
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    const uint64_t framesBefore = m_framesIn;
    bool peerGone = false;
    QString readError;
    char chunk[kReadChunk];
    for (int i = 0; i < kReadsPerWakeUp; ++i) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            m_in.append(chunk, int(n));
            if (n < ssize_t(sizeof(chunk))) {
                break;
            }
            continue;
        }
        if (n == 0) {
            peerGone = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            readError = QString::fromLocal8Bit(std::strerror(errno));
        }
        break;
    }
    if (!dispatchFrames() || alive.expired() || m_fd < 0 || m_failing) {
        return;
    }
    updateFrameDeadline(framesBefore);
    if (!readError.isEmpty()) {
        fail(QStringLiteral("read failed: ") + readError);
    } else if (peerGone) {
        fail(m_in.isEmpty() ? QStringLiteral("peer closed the connection")
                            : QStringLiteral("peer closed the connection inside a frame"));
    }
}

// False when this connection was closed or destroyed meanwhile.
bool KIPCFramedConnection::dispatchFrames()
{
    std::weak_ptr<int> alive = m_alive;
    int offset = 0;
    bool result = true;
    m_dispatching = true;
    while (m_in.size() - offset >= 4) {
        const char* frame = m_in.constData() + offset;
        const uint32_t length = readBigEndian32(frame);
        if (length < kipc::kMinFrameLength || length > kipc::kMaxFrameLength) {
            m_dispatching = false;
            fail(QStringLiteral("bad frame length %1").arg(length));
            return false;
        }
        if (m_in.size() - offset >= 5 && !isKnownKind(uint8_t(frame[4]))) {
            m_dispatching = false;
            fail(QStringLiteral("unknown frame kind %1").arg(int(uint8_t(frame[4]))));
            return false;
        }
        if (uint64_t(m_in.size() - offset) < uint64_t(length) + 4) {
            break;
        }
        const uint8_t kind = uint8_t(frame[4]);
        const uint32_t id = readBigEndian32(frame + 5);
        const uint32_t bodySize = length - kipc::kKindAndIdSize;
        // The body is copied out before user code runs, which may append to m_in.
        const QByteArray body(frame + kipc::kFrameHeaderSize, int(bodySize));
        offset += int(length) + 4;
        ++m_framesIn;
        if (kind == kipc::ReplyFrame) {
            dispatchReply(id, body.constData(), bodySize);
        } else {
            dispatchCall(kind, id, body.constData(), bodySize);
        }
        if (alive.expired()) {
            return false;
        }
        if (m_fd < 0 || (m_failing && !m_draining)) {
            result = false;
            break;
        }
    }
    m_dispatching = false;
    if (m_fd >= 0) {
        m_in.remove(0, offset);
    }
    return result;
}

void KIPCFramedConnection::dispatchReply(uint32_t id, const char* body, uint32_t size)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end()) {
        log(QStringLiteral("reply to unknown call %1 ignored").arg(id));
        return;
    }
    PendingCall call = std::move(it->second);
    m_pending.erase(it);
    call.recvBuf->resetBuffer();
    call.recvBuf->write(reinterpret_cast<const uint8_t*>(body), size);
    kipc::runGuarded(m_tag, "completion", call.cob);
}

void KIPCFramedConnection::dispatchCall(uint8_t kind, uint32_t id, const char* body, uint32_t size)
{
    if (!m_processor) {
        log(QStringLiteral("call %1 ignored: no processor").arg(id));
        return;
    }
    auto in = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(body)),
                                              size, TMemoryBuffer::COPY);
    auto out = std::make_shared<TMemoryBuffer>();
    std::weak_ptr<int> alive = m_alive;
    const bool wantsReply = kind == kipc::CallFrame;
    // The processor may finish long after this returns, even after the connection is gone.
    // Its generated completions point back into it, so the completion keeps it alive, and
    // the buffers with it.
    std::shared_ptr<Processor> processor = m_processor;
    auto done = [this, alive, id, wantsReply, in, out, processor](bool healthy) {
        if (alive.expired() || !isOpen()) {
            return;
        }
        if (!healthy) {
            log(QStringLiteral("call %1 could not be processed").arg(id));
            return;
        }
        if (!wantsReply) {
            return;
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        out->getBuffer(&data, &length);
        if (queueFrame(kipc::ReplyFrame, id, data, length)) {
            flush();
        }
    };
    kipc::runGuarded(m_tag, "incoming call", [&] { processor->process(done, in, out); });
}

void KIPCFramedConnection::fail(const QString& reason)
{
    if (m_fd < 0) {
        return;
    }
    log(reason);
    m_failed = true;
    releaseSocket();
    // Last thing touched: the handler may destroy this connection.
    auto handler = m_closedHandler;
    if (handler) {
        handler();
    }
}

void KIPCFramedConnection::failLater(const QString& reason)
{
    if (m_failing || m_fd < 0) {
        return;
    }
    m_failing = true;
    if (m_readNotifier) {
        m_readNotifier->setEnabled(false);
    }
    if (m_writeNotifier) {
        m_writeNotifier->setEnabled(false);
    }
    QTimer::singleShot(0, this, [this, reason] {
        // A peer that went away may have answered first: those replies are still owed.
        std::weak_ptr<int> alive = m_alive;
        m_draining = true;
        readAvailable();
        if (alive.expired()) {
            return;
        }
        m_draining = false;
        fail(reason);
    });
}
