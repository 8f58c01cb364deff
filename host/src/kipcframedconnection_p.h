#pragma once

#include <thrift/async/TAsyncChannel.h>
#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QByteArray>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

// One framed connection over a connected, non-blocking stream socket, shared by both ends of
// the channel: numbered calls and their replies, incoming calls fed to a processor.
// Everything runs from the event loop of the thread that made it. A QObject only so that the
// calls it posts to itself die with it.
class KIPCFramedConnection : public QObject
{
public:
    using VoidCallback = apache::thrift::async::TAsyncChannel::VoidCallback;
    using Processor = apache::thrift::async::TAsyncProtocolProcessor;
    using ReplyPartListener = std::function<void(const uint8_t*, size_t, size_t)>;

    // Takes ownership of fd.
    KIPCFramedConnection(int fd, std::wstring logTag);
    ~KIPCFramedConnection() override;

    void setProcessor(std::shared_ptr<Processor> processor);
    // A peer that starts a frame and does not finish it within ms is dropped (0: never).
    void setPartialFrameDeadline(int ms);
    // Runs once when the peer goes or the stream breaks, not on close(). It may destroy this.
    void setClosedHandler(std::function<void()> handler);
    // A peer that completes no frame within ms of the connection is dropped (0: never).
    void setFirstFrameDeadline(int ms);
    // A peer that takes none of the output queued for it within ms is dropped (0: never).
    void setOutputStallDeadline(int ms);
    // Runs whenever the output queued for the peer grows or shrinks.
    void setOutputHandler(std::function<void()> handler);
    // A call the processor cannot decode is answered with an exception instead of nothing.
    void setAnswerUndecodedCalls(bool answer) { m_answerUndecoded = answer; }
    // Where the connection's own log lines go instead of the logger.
    void setLogSink(std::function<void(const QString&)> sink) { m_logSink = std::move(sink); }

    uint64_t framesIn() const { return m_framesIn; }
    size_t pendingOutput() const { return size_t(m_out.size() - m_outOffset); }
    // The memory that queued output holds, sent parts included until it drains.
    size_t outputMemory() const { return m_out.isEmpty() ? 0 : size_t(m_out.capacity()); }

    bool isOpen() const { return m_fd >= 0 && !m_failing; }
    bool hasFailed() const { return m_failed; }
    // Closes without running the closed handler; pending calls are dropped.
    void close();

    // Raises TTransportException when closed or when the peer does not keep up. A reply
    // large enough to be read into recvBuf directly shows its bytes to onPart as they come:
    // onPart(bytes so far, how many, how many in all) before the completion runs.
    void sendCall(const VoidCallback& cob, apache::thrift::transport::TMemoryBuffer* sendBuf,
                  apache::thrift::transport::TMemoryBuffer* recvBuf,
                  ReplyPartListener onPart = nullptr);
    void sendOneWay(const VoidCallback& cob, apache::thrift::transport::TMemoryBuffer* message);

    // Reads what the socket holds and dispatches the complete frames.
    void readAvailable();

private:
    struct PendingCall
    {
        VoidCallback cob;
        apache::thrift::transport::TMemoryBuffer* recvBuf;
        ReplyPartListener onPart;
    };

    // Bytes read and not yet dispatched, in one malloc'd block: a large frame that fills it is
    // handed to a TMemoryBuffer as it is, without a copy.
    class InputBuffer
    {
    public:
        InputBuffer() = default;
        InputBuffer(const InputBuffer&) = delete;
        InputBuffer& operator=(const InputBuffer&) = delete;
        ~InputBuffer() { clear(); }

        uint8_t* data() const { return m_data; }
        size_t size() const { return m_size; }
        bool isEmpty() const { return m_size == 0; }
        // False when the memory cannot be had.
        bool reserve(size_t capacity);
        void grow(size_t bytes) { m_size += bytes; }
        // Forgets the first bytes, keeping the rest.
        void drop(size_t bytes);
        // The block and its ownership; the buffer is empty afterwards.
        uint8_t* release();
        void clear();

    private:
        uint8_t* m_data = nullptr;
        size_t m_size = 0;
        size_t m_capacity = 0;
    };

    // A large reply read straight into the buffer of its call, which keeps its memory from one
    // reply to the next: no block per frame, no copy of it.
    struct DirectReply
    {
        bool active = false;
        uint32_t id = 0;
        apache::thrift::transport::TMemoryBuffer* to = nullptr;
        size_t remaining = 0;
        ReplyPartListener onPart;
    };

    // Sends or queues a frame with the message's bytes; its id, or TTransportException.
    uint32_t send(uint8_t kind, apache::thrift::transport::TMemoryBuffer* message);
    bool sendFrame(uint8_t kind, uint32_t id, const uint8_t* body, uint32_t size);
    // pendingBefore: the output queued before the caller added to it, when it did.
    void flush(size_t pendingBefore = size_t(-1));
    void writeQueued();
    size_t readWanted();
    bool dispatchFrames();
    bool frameInProgress() const { return !m_in.isEmpty() || m_direct.active; }
    bool startDirectReply();
    // False when the socket could not be read; n is what it gave (0: the peer is gone).
    bool readDirect(ssize_t* n);
    void showDirectPart();
    bool dispatchDirectReply();
    void takeFrame(size_t offset, uint32_t length, bool handOver,
                   apache::thrift::transport::TMemoryBuffer* to);
    void dispatchReply(uint32_t id, size_t offset, uint32_t length, bool handOver);
    void dispatchCall(uint8_t kind, uint32_t id, size_t offset, uint32_t length, bool handOver);
    void updateFrameDeadline(uint64_t framesBefore);
    void frameDeadlinePassed();
    void outputChanged(size_t pendingBefore);
    void answerUndecoded(uint32_t id, const std::string& head);
    void fail(const QString& reason);
    void failLater(const QString& reason);
    void releaseSocket();
    void log(const QString& message) const;

    int m_fd;
    std::wstring m_tag;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_frameTimer = nullptr;
    int m_frameDeadlineMs = 0;
    QTimer* m_stallTimer = nullptr;
    int m_stallDeadlineMs = 0;
    std::function<void()> m_outputHandler;
    std::function<void(const QString&)> m_logSink;
    bool m_answerUndecoded = false;
    uint64_t m_framesIn = 0;
    std::shared_ptr<Processor> m_processor;
    std::function<void()> m_closedHandler;
    std::map<uint32_t, PendingCall> m_pending;
    uint32_t m_nextId = 1;
    InputBuffer m_in;
    // Frames before this offset in m_in are complete.
    size_t m_scanned = 0;
    DirectReply m_direct;
    QByteArray m_out;
    int m_outOffset = 0;
    bool m_failing = false;
    bool m_failed = false;
    bool m_dispatching = false;
    // Reading what the peer sent before a failure that is about to close the connection.
    bool m_draining = false;
    // Expires with this object; callbacks that may outlive it check it first.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
