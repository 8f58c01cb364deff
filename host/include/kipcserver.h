#pragma once

#include <thrift/async/TAsyncChannel.h>

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "orxlite_export.h"

namespace apache {
namespace thrift {
namespace async {
class TAsyncProtocolProcessor;
}
}  // namespace thrift
}  // namespace apache

// One accepted connection of the listening side, framed exactly like KIPCClientChannel.
// It is the TAsyncChannel for the listener's own calls to the peer, and feeds the installed
// processor with the peer's calls. Lives on the thread of its KIPCServer.
class ORXLITE_EXPORT KIPCServerConnection : public apache::thrift::async::TAsyncChannel
{
public:
    ~KIPCServerConnection() override;

    void setServiceProcessor(
        std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor);
    // Called once, on the connection's thread, when the connection is closed for any reason.
    void setDisconnectHandler(std::function<void()> handler);
    bool isOpen() const;
    void close();
    qint64 peerPid() const;
    // Whether the peer has sent a complete frame yet.
    bool hasSentCall() const;
    // False while the peer's unread replies are over its share of the listener's output
    // budget; the resume handler then runs, from the loop, once they fit again.
    bool outputFits();
    void setOutputResumeHandler(std::function<void()> handler);

    bool good() const override;
    bool error() const override;
    bool timedOut() const override;
    void sendMessage(const VoidCallback& cob,
                     apache::thrift::transport::TMemoryBuffer* message) override;
    void recvMessage(const VoidCallback& cob,
                     apache::thrift::transport::TMemoryBuffer* message) override;
    void sendAndRecvMessage(const VoidCallback& cob,
                            apache::thrift::transport::TMemoryBuffer* sendBuf,
                            apache::thrift::transport::TMemoryBuffer* recvBuf) override;

    class Private;

private:
    friend class KIPCServer;
    explicit KIPCServerConnection(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

// Listening side of the IPC channel: a user-only endpoint in the private runtime directory.
class ORXLITE_EXPORT KIPCServer : public QObject
{
    Q_OBJECT
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<KIPCServerConnection>)>;

    explicit KIPCServer(QObject* parent = nullptr);
    ~KIPCServer() override;

    void setConnectionHandler(ConnectionHandler handler);
    // Listens on the endpoint of that name; false with errorString() set on failure.
    bool listen(const std::wstring& name);
    void close();
    QString errorString() const;
    // Replies accepted for the peers and not yet taken by them, all connections together.
    size_t queuedOutputBytes() const;
    // Full path of the endpoint for a name, in the runtime directory.
    static QString endpointPath(const std::wstring& name);

private:
    class Private;
    std::unique_ptr<Private> d;
};

namespace orxlite {
namespace testing {

// Test support: how long a connection accepted from now on may hold an unfinished frame before
// it is closed (10000 ms unless set; 0: no limit).
ORXLITE_EXPORT void setPartialFrameDeadline(int ms);
// For connections accepted from now on: how long one may go without a first complete frame
// (10000 ms unless set), and without the peer taking any queued output (30000 ms); 0: no limit.
ORXLITE_EXPORT void setFirstFrameDeadline(int ms);
ORXLITE_EXPORT void setOutputStallDeadline(int ms);
// How many connections a listener keeps open (0: from the descriptor limit, at most 512).
ORXLITE_EXPORT void setConnectionLimit(int connections);
// For listeners made from now on: how long like log lines must pause to end an episode.
ORXLITE_EXPORT void setLogQuietPeriod(int ms);

}  // namespace testing
}  // namespace orxlite
