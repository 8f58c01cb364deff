#include "kipcserver.h"

#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TTransportException.h>

#include "vrtdirs.h"

// Placeholder until the framed socket transport lands: never listens.
class KIPCServerConnection::Private
{
};

class KIPCServer::Private
{
public:
    ConnectionHandler handler;
};

KIPCServerConnection::KIPCServerConnection(std::unique_ptr<Private> p) : d(std::move(p)) {}
KIPCServerConnection::~KIPCServerConnection() = default;
void KIPCServerConnection::setServiceProcessor(
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor>)
{
}
void KIPCServerConnection::setDisconnectHandler(std::function<void()>) {}
bool KIPCServerConnection::isOpen() const
{
    return false;
}
void KIPCServerConnection::close() {}
qint64 KIPCServerConnection::peerPid() const
{
    return -1;
}
bool KIPCServerConnection::good() const
{
    return false;
}
bool KIPCServerConnection::error() const
{
    return true;
}
bool KIPCServerConnection::timedOut() const
{
    return false;
}
void KIPCServerConnection::sendMessage(const VoidCallback&,
                                       apache::thrift::transport::TMemoryBuffer*)
{
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN);
}
void KIPCServerConnection::recvMessage(const VoidCallback&,
                                       apache::thrift::transport::TMemoryBuffer*)
{
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN);
}
void KIPCServerConnection::sendAndRecvMessage(const VoidCallback&,
                                              apache::thrift::transport::TMemoryBuffer*,
                                              apache::thrift::transport::TMemoryBuffer*)
{
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN);
}

KIPCServer::KIPCServer(QObject* parent) : QObject(parent), d(new Private) {}
KIPCServer::~KIPCServer() = default;
void KIPCServer::setConnectionHandler(ConnectionHandler handler)
{
    d->handler = std::move(handler);
}
bool KIPCServer::listen(const std::wstring&)
{
    return false;
}
void KIPCServer::close() {}
QString KIPCServer::errorString() const
{
    return QStringLiteral("not implemented");
}
QString KIPCServer::endpointPath(const std::wstring& name)
{
    return vrt::dirs::runtimeDir() + QLatin1Char('/') + QString::fromStdWString(name);
}
