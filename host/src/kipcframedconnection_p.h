#pragma once

#include <thrift/async/TAsyncChannel.h>
#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QByteArray>
#include <QObject>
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

    // Takes ownership of fd.
    KIPCFramedConnection(int fd, std::wstring logTag);
    ~KIPCFramedConnection() override;

    void setProcessor(std::shared_ptr<Processor> processor);
    // A peer that starts a frame and does not finish it within ms is dropped (0: never).
    void setPartialFrameDeadline(int ms);
    // Runs once when the peer goes or the stream breaks, not on close(). It may destroy this.
    void setClosedHandler(std::function<void()> handler);

    bool isOpen() const { return m_fd >= 0 && !m_failing; }
    bool hasFailed() const { return m_failed; }
    // Closes without running the closed handler; pending calls are dropped.
    void close();

    // Raises TTransportException when closed or when the peer does not keep up.
    void sendCall(const VoidCallback& cob, apache::thrift::transport::TMemoryBuffer* sendBuf,
                  apache::thrift::transport::TMemoryBuffer* recvBuf);
    void sendOneWay(const VoidCallback& cob, apache::thrift::transport::TMemoryBuffer* message);

    // Reads what the socket holds and dispatches the complete frames.
    void readAvailable();

private:
    struct PendingCall
    {
        VoidCallback cob;
        apache::thrift::transport::TMemoryBuffer* recvBuf;
    };

    // Queues a frame with the message's bytes; its id, or TTransportException.
    uint32_t send(uint8_t kind, apache::thrift::transport::TMemoryBuffer* message);
    bool queueFrame(uint8_t kind, uint32_t id, const uint8_t* body, uint32_t size);
    void flush();
    bool dispatchFrames();
    void dispatchReply(uint32_t id, const char* body, uint32_t size);
    void dispatchCall(uint8_t kind, uint32_t id, const char* body, uint32_t size);
    void updateFrameDeadline(uint64_t framesBefore);
    void frameDeadlinePassed();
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
    uint64_t m_framesIn = 0;
    std::shared_ptr<Processor> m_processor;
    std::function<void()> m_closedHandler;
    std::map<uint32_t, PendingCall> m_pending;
    uint32_t m_nextId = 1;
    QByteArray m_in;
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
