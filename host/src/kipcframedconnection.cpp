#include <sys/socket.h>
#include <sys/uio.h>
#include <thrift/TApplicationException.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kipcframedconnection_p.h"
#include "kipcsocket_p.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

// The least asked of the socket per read, and the bytes taken per wake-up before the frames are
// handled.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadBudget = 16 * kReadChunk;
// An emptied input block larger than this goes back, so one large frame does not pin its size.
constexpr size_t kKeptInputCapacity = 4 * kReadChunk;
// Enough of a call to read its method name and sequence id for an answer to it.
constexpr size_t kCallHeadBytes = 256;
// A reply at least this long is read straight into its call's buffer.
constexpr size_t kDirectReplyBytes = kReadChunk;

uint32_t readBigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool isKnownKind(uint8_t kind)
{
    return kind == kipc::CallFrame || kind == kipc::ReplyFrame || kind == kipc::OneWayFrame;
}

}  // namespace

bool KIPCFramedConnection::InputBuffer::reserve(size_t capacity)
{
    if (capacity <= m_capacity) {
        return true;
    }
    capacity = std::max(capacity, m_capacity + m_capacity / 2);
    auto* data = static_cast<uint8_t*>(std::realloc(m_data, capacity));
    if (!data) {
        return false;
    }
    m_data = data;
    m_capacity = capacity;
    return true;
}

void KIPCFramedConnection::InputBuffer::drop(size_t bytes)
{
    if (bytes == 0) {
        return;
    }
    m_size -= bytes;
    if (m_size > 0) {
        std::memmove(m_data, m_data + bytes, m_size);
    } else if (m_capacity > kKeptInputCapacity) {
        clear();
    }
}

uint8_t* KIPCFramedConnection::InputBuffer::release()
{
    uint8_t* data = m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    return data;
}

void KIPCFramedConnection::InputBuffer::clear()
{
    std::free(release());
}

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
    if (!frameInProgress()) {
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
    if (!alive.expired() && m_fd >= 0 && !m_failing && frameInProgress() && m_framesIn == before) {
        fail(QStringLiteral("frame not completed within %1 ms; closing").arg(m_frameDeadlineMs));
    }
}

void KIPCFramedConnection::setClosedHandler(std::function<void()> handler)
{
    m_closedHandler = std::move(handler);
}

void KIPCFramedConnection::setFirstFrameDeadline(int ms)
{
    if (ms <= 0 || m_fd < 0) {
        return;
    }
    QTimer::singleShot(ms, this, [this, ms] {
        std::weak_ptr<int> alive = m_alive;
        // A busy loop may have left a first frame unread in the socket.
        if (m_framesIn == 0 && !m_dispatching) {
            readAvailable();
        }
        if (!alive.expired() && m_framesIn == 0 && m_fd >= 0 && !m_failing) {
            fail(QStringLiteral("no call within %1 ms of connecting; closing").arg(ms));
        }
    });
}

void KIPCFramedConnection::setOutputStallDeadline(int ms)
{
    m_stallDeadlineMs = ms;
    if (!m_stallTimer) {
        m_stallTimer = new QTimer(this);
        m_stallTimer->setSingleShot(true);
        QObject::connect(m_stallTimer, &QTimer::timeout, this, [this] {
            if (m_fd >= 0 && !m_failing && pendingOutput() > 0) {
                fail(QStringLiteral("peer has read none of its replies for %1 ms; closing")
                         .arg(m_stallDeadlineMs));
            }
        });
    }
    if (ms <= 0) {
        m_stallTimer->stop();
    }
}

void KIPCFramedConnection::setOutputHandler(std::function<void()> handler)
{
    m_outputHandler = std::move(handler);
}

// The stall clock runs while output waits and restarts whenever the peer takes some of it.
void KIPCFramedConnection::outputChanged(size_t pendingBefore)
{
    const size_t pending = pendingOutput();
    if (pending == pendingBefore) {
        return;
    }
    if (m_stallTimer && m_stallDeadlineMs > 0) {
        if (pending == 0) {
            m_stallTimer->stop();
        } else if (pending < pendingBefore || !m_stallTimer->isActive()) {
            m_stallTimer->start(m_stallDeadlineMs);
        }
    }
    if (m_outputHandler) {
        m_outputHandler();
    }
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
    if (m_stallTimer) {
        m_stallTimer->stop();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_in.clear();
    m_scanned = 0;
    m_direct = DirectReply{};
    const size_t pendingBefore = pendingOutput();
    m_out.clear();
    m_outOffset = 0;
    if (pendingBefore > 0 && m_outputHandler) {
        m_outputHandler();
    }
}

void KIPCFramedConnection::log(const QString& message) const
{
    if (m_logSink) {
        m_logSink(message);
    } else {
        kipc::log(m_tag, message);
    }
}

void KIPCFramedConnection::sendCall(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                                    TMemoryBuffer* recvBuf, ReplyPartListener onPart)
{
    const uint32_t id = send(kipc::CallFrame, sendBuf);
    m_pending[id] = PendingCall{cob, recvBuf, std::move(onPart)};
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
    if (!sendFrame(kind, id, data, size)) {
        throw TTransportException(TTransportException::INTERNAL_ERROR, "Message could not be sent");
    }
    return id;
}

// With nothing waiting, the frame goes straight from the caller's buffer to the socket and only
// what the socket does not take is queued; otherwise it queues behind what waits.
bool KIPCFramedConnection::sendFrame(uint8_t kind, uint32_t id, const uint8_t* body, uint32_t size)
{
    const uint64_t length = uint64_t(size) + kipc::kKindAndIdSize;
    if (length < kipc::kMinFrameLength || length > kipc::kMaxFrameLength) {
        log(QStringLiteral("message of %1 bytes does not fit a frame").arg(size));
        return false;
    }
    const uint64_t pending = pendingOutput();
    if (pending + kipc::kFrameHeaderSize + size > kipc::kMaxPendingOutput) {
        failLater(QStringLiteral("peer does not read; closing"));
        return false;
    }
    const uint8_t header[kipc::kFrameHeaderSize] = {
        uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), kind,
        uint8_t(id >> 24),     uint8_t(id >> 16),     uint8_t(id >> 8),     uint8_t(id)};
    size_t sent = 0;
    if (pending == 0 && m_fd >= 0) {
        iovec parts[2] = {{const_cast<uint8_t*>(header), sizeof(header)},
                          {const_cast<uint8_t*>(body), size}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t n;
        do {
            n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Sending runs inside callers' code; the breakage is reported from the loop.
            failLater(QStringLiteral("write failed: ") +
                      QString::fromLocal8Bit(std::strerror(errno)));
            return true;
        }
        sent = n > 0 ? size_t(n) : 0;
        if (sent == sizeof(header) + size) {
            return true;
        }
    }
    if (sent < sizeof(header)) {
        m_out.append(reinterpret_cast<const char*>(header) + sent, int(sizeof(header) - sent));
        sent = 0;
    } else {
        sent -= sizeof(header);
    }
    m_out.append(reinterpret_cast<const char*>(body) + sent, int(size - sent));
    if (pending == 0) {
        // The socket is full for now: the notifier says when it takes more.
        if (m_writeNotifier) {
            m_writeNotifier->setEnabled(true);
        }
        outputChanged(0);
    } else {
        flush(size_t(pending));
    }
    return true;
}

void KIPCFramedConnection::flush(size_t pendingBefore)
{
    const size_t before = pendingBefore == size_t(-1) ? pendingOutput() : pendingBefore;
    writeQueued();
    outputChanged(before);
}

void KIPCFramedConnection::writeQueued()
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
    size_t budget = kReadBudget;
    for (bool first = true; budget > 0; first = false) {
        const size_t wanted = readWanted();
        if (m_direct.active || (m_scanned == 0 && startDirectReply())) {
            // Bounded by the reply's own length, which is the one frame in progress.
            ssize_t n = 0;
            if (!readDirect(&n)) {
                readError = QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            peerGone = n == 0;
            if (n > 0 && m_direct.remaining > 0) {
                showDirectPart();
                continue;
            }
            break;
        }
        // What was read ends with a complete frame: asking again would most likely only be
        // told EAGAIN, and if more is there the notifier says so on the next turn.
        if (!first && m_scanned == m_in.size()) {
            break;
        }
        // Room for what this wake-up may read, not for all the length field claims: a peer
        // that announces a large frame gets memory only as its bytes arrive.
        const size_t want = std::min(wanted, budget);
        if (!m_in.reserve(m_in.size() + want)) {
            readError = QString::fromLocal8Bit(std::strerror(ENOMEM));
            break;
        }
        const ssize_t n = ::recv(m_fd, m_in.data() + m_in.size(), want, MSG_DONTWAIT);
        if (n > 0) {
            m_in.grow(size_t(n));
            budget -= size_t(n);
            if (size_t(n) < want) {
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
    if (m_direct.active && m_direct.remaining == 0 && !dispatchDirectReply()) {
        return;
    }
    if (!dispatchFrames() || alive.expired() || m_fd < 0 || m_failing) {
        return;
    }
    updateFrameDeadline(framesBefore);
    if (!readError.isEmpty()) {
        fail(QStringLiteral("read failed: ") + readError);
    } else if (peerGone) {
        fail(!frameInProgress() ? QStringLiteral("peer closed the connection")
                                : QStringLiteral("peer closed the connection inside a frame"));
    }
}

// A large reply to a pending call whose head is in: what has come of it moves to the call's
// buffer, and the rest is read there.
bool KIPCFramedConnection::startDirectReply()
{
    if (m_in.size() < kipc::kFrameHeaderSize) {
        return false;
    }
    const uint8_t* frame = m_in.data();
    const uint32_t length = readBigEndian32(frame);
    if (frame[4] != kipc::ReplyFrame || length < kDirectReplyBytes ||
        length > kipc::kMaxFrameLength || m_in.size() >= size_t(length) + 4) {
        return false;
    }
    const uint32_t id = readBigEndian32(frame + 5);
    auto it = m_pending.find(id);
    if (it == m_pending.end()) {
        return false;
    }
    TMemoryBuffer* to = it->second.recvBuf;
    try {
        to->resetBuffer();
        to->write(frame + kipc::kFrameHeaderSize, uint32_t(m_in.size() - kipc::kFrameHeaderSize));
    } catch (const std::exception&) {
        // A buffer that cannot take it gets the frame the usual way.
        return false;
    }
    m_direct = DirectReply{true, id, to, size_t(length) + 4 - m_in.size(), it->second.onPart};
    m_in.drop(m_in.size());
    m_scanned = 0;
    return true;
}

// The call's listener sees what has come of its reply while the rest is on its way.
void KIPCFramedConnection::showDirectPart()
{
    if (!m_direct.onPart) {
        return;
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;
    m_direct.to->getBuffer(&data, &size);
    const size_t total = size + m_direct.remaining;
    const ReplyPartListener& onPart = m_direct.onPart;
    kipc::runGuarded(m_tag, "reply part", [&] { onPart(data, size, total); });
}

// Memory only as the bytes come: each read asks for at most as much as has come already.
bool KIPCFramedConnection::readDirect(ssize_t* n)
{
    const size_t received = m_direct.to->available_read();
    const size_t want = std::min(m_direct.remaining, std::max(kReadChunk, received));
    uint8_t* at = nullptr;
    try {
        at = m_direct.to->getWritePtr(uint32_t(want));
    } catch (const std::exception&) {
        errno = ENOMEM;
        return false;
    }
    do {
        *n = ::recv(m_fd, at, want, MSG_DONTWAIT);
    } while (*n < 0 && errno == EINTR);
    if (*n > 0) {
        m_direct.to->wroteBytes(uint32_t(*n));
        m_direct.remaining -= size_t(*n);
    }
    return *n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// False when this connection was closed or destroyed meanwhile.
bool KIPCFramedConnection::dispatchDirectReply()
{
    const uint32_t id = m_direct.id;
    m_direct = DirectReply{};
    ++m_framesIn;
    auto it = m_pending.find(id);
    if (it == m_pending.end()) {
        return true;
    }
    PendingCall call = std::move(it->second);
    m_pending.erase(it);
    std::weak_ptr<int> alive = m_alive;
    m_dispatching = true;
    kipc::runGuarded(m_tag, "completion", call.cob);
    if (alive.expired()) {
        return false;
    }
    m_dispatching = false;
    return m_fd >= 0 && !(m_failing && !m_draining);
}

// How much to ask the socket for: the rest of the frame whose length is known, and never less
// than a chunk. Moves m_scanned past the frames that are complete.
size_t KIPCFramedConnection::readWanted()
{
    while (m_in.size() - m_scanned >= 4) {
        const uint32_t length = readBigEndian32(m_in.data() + m_scanned);
        if (length > kipc::kMaxFrameLength) {
            // Refused once dispatched; nothing is reserved for it.
            return kReadChunk;
        }
        const size_t end = m_scanned + 4 + size_t(length);
        if (end > m_in.size()) {
            return std::max(kReadChunk, end - m_in.size());
        }
        m_scanned = end;
    }
    return kReadChunk;
}

// False when this connection was closed or destroyed meanwhile.
bool KIPCFramedConnection::dispatchFrames()
{
    std::weak_ptr<int> alive = m_alive;
    size_t offset = 0;
    bool result = true;
    m_dispatching = true;
    while (m_in.size() - offset >= 4) {
        const uint8_t* frame = m_in.data() + offset;
        const uint32_t length = readBigEndian32(frame);
        if (length < kipc::kMinFrameLength || length > kipc::kMaxFrameLength) {
            m_dispatching = false;
            fail(QStringLiteral("bad frame length %1").arg(length));
            return false;
        }
        if (m_in.size() - offset >= 5 && !isKnownKind(frame[4])) {
            m_dispatching = false;
            fail(QStringLiteral("unknown frame kind %1").arg(int(frame[4])));
            return false;
        }
        if (uint64_t(m_in.size() - offset) < uint64_t(length) + 4) {
            break;
        }
        const uint8_t kind = frame[4];
        const uint32_t id = readBigEndian32(frame + 5);
        const size_t next = offset + size_t(length) + 4;
        // A large frame that is all the block holds leaves with the block; the others are
        // copied out, which for small ones costs less than a new block.
        const bool handOver = offset == 0 && next == m_in.size() && length >= kReadChunk;
        ++m_framesIn;
        if (kind == kipc::ReplyFrame) {
            dispatchReply(id, offset, length, handOver);
        } else {
            dispatchCall(kind, id, offset, length, handOver);
        }
        if (alive.expired()) {
            return false;
        }
        if (m_fd < 0 || (m_failing && !m_draining)) {
            result = false;
            break;
        }
        offset = m_in.isEmpty() ? 0 : next;
    }
    m_dispatching = false;
    if (m_fd >= 0) {
        m_in.drop(offset);
        m_scanned = 0;
    }
    return result;
}

// Puts the frame's message into the buffer before any user code runs, which may close this
// connection and with it m_in.
void KIPCFramedConnection::takeFrame(size_t offset, uint32_t length, bool handOver,
                                     TMemoryBuffer* to)
{
    if (handOver) {
        to->resetBuffer(m_in.release(), length + 4, TMemoryBuffer::TAKE_OWNERSHIP);
        to->consume(kipc::kFrameHeaderSize);
        return;
    }
    to->resetBuffer();
    to->write(m_in.data() + offset + kipc::kFrameHeaderSize, length - kipc::kKindAndIdSize);
}

void KIPCFramedConnection::dispatchReply(uint32_t id, size_t offset, uint32_t length, bool handOver)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end()) {
        log(QStringLiteral("reply to unknown call %1 ignored").arg(id));
        return;
    }
    PendingCall call = std::move(it->second);
    m_pending.erase(it);
    takeFrame(offset, length, handOver, call.recvBuf);
    kipc::runGuarded(m_tag, "completion", call.cob);
}

void KIPCFramedConnection::dispatchCall(uint8_t kind, uint32_t id, size_t offset,
                                        uint32_t frameLength, bool handOver)
{
    if (!m_processor) {
        log(QStringLiteral("call %1 ignored: no processor").arg(id));
        return;
    }
    const bool wantsReply = kind == kipc::CallFrame;
    std::string head;
    if (m_answerUndecoded && wantsReply) {
        const size_t bodySize = frameLength - kipc::kKindAndIdSize;
        head.assign(reinterpret_cast<const char*>(m_in.data() + offset + kipc::kFrameHeaderSize),
                    std::min(bodySize, kCallHeadBytes));
    }
    auto in = std::make_shared<TMemoryBuffer>();
    takeFrame(offset, frameLength, handOver, in.get());
    auto out = std::make_shared<TMemoryBuffer>();
    std::weak_ptr<int> alive = m_alive;
    auto answered = std::make_shared<bool>(false);
    // The processor may finish long after this returns, even after the connection is gone.
    // Its generated completions point back into it, so the completion keeps it alive, and
    // the buffers with it.
    std::shared_ptr<Processor> processor = m_processor;
    auto done = [this, alive, id, wantsReply, in, out, processor, head, answered](bool healthy) {
        *answered = true;
        if (alive.expired() || !isOpen()) {
            return;
        }
        if (!healthy) {
            log(QStringLiteral("call %1 could not be processed").arg(id));
            if (m_answerUndecoded && wantsReply) {
                answerUndecoded(id, head);
            }
            return;
        }
        if (!wantsReply) {
            return;
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        out->getBuffer(&data, &length);
        sendFrame(kipc::ReplyFrame, id, data, length);
    };
    try {
        processor->process(done, in, out);
    } catch (const std::exception& e) {
        log(QStringLiteral("incoming call failed: ") + QString::fromUtf8(e.what()));
        if (!alive.expired() && isOpen() && !*answered && m_answerUndecoded && wantsReply) {
            answerUndecoded(id, head);
        }
    } catch (...) {
        log(QStringLiteral("incoming call failed"));
    }
}

// The caller's stub gets an exception it can report instead of waiting for good.
void KIPCFramedConnection::answerUndecoded(uint32_t id, const std::string& head)
{
    using namespace apache::thrift::protocol;
    std::string name;
    int32_t seqid = 0;
    try {
        auto in = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(head.data())), uint32_t(head.size()));
        TCompactProtocol reader(in);
        TMessageType type;
        reader.readMessageBegin(name, type, seqid);
    } catch (const std::exception&) {
        name.clear();
        seqid = 0;
    }
    auto out = std::make_shared<TMemoryBuffer>();
    TCompactProtocol writer(out);
    const apache::thrift::TApplicationException error(
        apache::thrift::TApplicationException::PROTOCOL_ERROR, "the call could not be decoded");
    writer.writeMessageBegin(name, T_EXCEPTION, seqid);
    error.write(&writer);
    writer.writeMessageEnd();
    uint8_t* data = nullptr;
    uint32_t length = 0;
    out->getBuffer(&data, &length);
    sendFrame(kipc::ReplyFrame, id, data, length);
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
