#include "kipcclientchannel.h"

#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TTransportException.h>

// Placeholder until the framed socket transport lands: never connects.
class KIPCClientChannel::Private
{
public:
    std::shared_ptr<KChannelNotifyHandler> handler;
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor;
};

KIPCClientChannel::KIPCClientChannel(std::shared_ptr<KChannelNotifyHandler> handler)
    : d(new Private)
{
    d->handler = std::move(handler);
}

KIPCClientChannel::~KIPCClientChannel() = default;

void KIPCClientChannel::connectToServer(const std::wstring&, unsigned int) {}

void KIPCClientChannel::setServiceProcessor(
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor)
{
    d->processor = std::move(processor);
}

LocalSocketState KIPCClientChannel::state() const
{
    return UnconnectedState;
}

bool KIPCClientChannel::good() const
{
    return false;
}

bool KIPCClientChannel::error() const
{
    return false;
}

bool KIPCClientChannel::timedOut() const
{
    return false;
}

void KIPCClientChannel::sendMessage(const VoidCallback&, apache::thrift::transport::TMemoryBuffer*)
{
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN, "Channel not connected");
}

void KIPCClientChannel::recvMessage(const VoidCallback&, apache::thrift::transport::TMemoryBuffer*)
{
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN, "Channel not connected");
}

void KIPCClientChannel::sendAndRecvMessage(const VoidCallback&,
                                           apache::thrift::transport::TMemoryBuffer*,
                                           apache::thrift::transport::TMemoryBuffer*)
{
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN, "Channel not connected");
}

void KIPCClientChannel::onStateChanged(LocalSocketState) {}
void KIPCClientChannel::onError(LocalSocketError) {}
void KIPCClientChannel::onReadyRead() {}
