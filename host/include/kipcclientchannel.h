#pragma once

#include <thrift/async/TAsyncChannel.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ikxlocalsocketnotify.h"
#include "kchannelnotifyhandler.h"
#include "orxlite_export.h"

namespace apache {
namespace thrift {
namespace async {
class TAsyncProtocolProcessor;
}
}  // namespace thrift
}  // namespace apache

class KIPCFramedConnection;

// Client end of the host's IPC channel: framed Thrift messages over a local stream socket.
// Belongs to the thread that made it; every completion, notification and incoming call runs
// there from the event loop, one at a time, and none runs after the channel is destroyed.
class ORXLITE_EXPORT KIPCClientChannel : public IKxLocalSocketNotify,
                                         public apache::thrift::async::TAsyncChannel
{
public:
    explicit KIPCClientChannel(std::shared_ptr<KChannelNotifyHandler> handler);
    ~KIPCClientChannel() override;

    // Returns at once; the outcome arrives as a notification or through state().
    void connectToServer(const std::wstring& name, unsigned int timeout);
    void setServiceProcessor(
        std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor);
    LocalSocketState state() const;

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
    // For the next call sent: a large reply's bytes as they arrive, (bytes so far, how many,
    // how many in all), before its completion; so a caller may start on them meanwhile.
    using ReplyPartListener = std::function<void(const uint8_t*, size_t, size_t)>;
    void setNextReplyListener(ReplyPartListener listener);

    void onStateChanged(LocalSocketState state) override;
    void onError(LocalSocketError error) override;
    void onReadyRead() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};
