/*
 * Support for testing a channel that carries Thrift messages in length-prefixed frames over Unix
 * sockets. TestServer runs a real KIPCServer with a scripted service, while RawPeer is a bare
 * socket that exchanges frames by hand, facing either a server or, through acceptChannel(), a
 * client channel. RawPeer shares its thread with the object under test, so its sends and reads do
 * not block and the event loop gets turns in between. The free functions build frames and encode
 * or decode a getDirResult message without a channel.
 */
#include "channelpeer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <cerrno>

#include "ktarvexprotocol.h"
#include "testsupport.h"

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace channeltest {

// Each connection gets its own processor over the one shared service, so scripted answers apply to
// all connections of a server.
std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> makeProcessor(
    std::shared_ptr<ScriptedService> service)
{
    auto processor = std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(service);
    return std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
        processor, ktarvexProtocolFactory());
}

TestServer::TestServer(const std::wstring& name)
{
    server.setConnectionHandler([this](std::shared_ptr<KIPCServerConnection> connection) {
        connection->setServiceProcessor(makeProcessor(service));
        // The handler is stored in the connection itself; capturing the shared pointer there would
        // keep the connection alive for ever.
        KIPCServerConnection* raw = connection.get();
        connection->setDisconnectHandler([this, raw] {
            ++disconnects;
            // Drops the last share from inside the connection's own notification.
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [raw](const auto& c) { return c.get() == raw; }),
                              connections.end());
        });
        ++accepted;
        connections.push_back(std::move(connection));
    });
    // Comes after the handler is set, so no connection can arrive without one.
    server.listen(name);
}

RawPeer::~RawPeer()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool RawPeer::connectTo(const QString& path)
{
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // The address starts zeroed, which terminates the copied path. The path must be shorter than
    // sun_path.
    std::copy(native.begin(), native.end(), address.sun_path);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Plays the server for a client channel. The listener is bound before the channel connects, so the
// endpoint already exists by then. Returns null if bind or listen fails.
std::unique_ptr<RawPeer> acceptChannel(KIPCClientChannel& channel, const std::wstring& name)
{
    const QByteArray path = QFile::encodeName(KIPCServer::endpointPath(name));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 4) != 0) {
        ::close(listener);
        return nullptr;
    }
    channel.connectToServer(name, 3000);
    // Blocks until a connection is there. The accepted socket belongs to the peer and outlives the
    // listener.
    auto peer = std::make_unique<RawPeer>(::accept(listener, nullptr, nullptr));
    ::close(listener);
    return peer;
}

// Sends everything or gives up quietly when the other end is gone. MSG_NOSIGNAL turns what would
// be a SIGPIPE into an error return.
void RawPeer::send(const QByteArray& bytes)
{
    int offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset += int(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The channel lives on this thread: let it read.
            QCoreApplication::processEvents();
        } else {
            return;
        }
    }
}

void RawPeer::shutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

// Reads what is there without blocking and returns false once the other end has closed. Bytes that
// came before the close stay in m_in.
bool RawPeer::pump()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            m_in.append(chunk, int(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            m_closed = true;
        }
        return !m_closed;
    }
}

static uint32_t readBigEndian32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Bytes are read as unsigned, or values from 0x80 up would be sign-extended and spoil the sum.
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// The length counts kind, id and body but not itself. A 10-byte body gives length 15 and 19 bytes
// in all, with the body starting at 9.
bool RawPeer::takeFrame(uint8_t* kind, uint32_t* id, QByteArray* body)
{
    auto complete = [this] {
        return m_in.size() >= 4 && uint32_t(m_in.size()) >= readBigEndian32(m_in.constData()) + 4;
    };
    testsupport::waitUntil([&] { return !pump() || complete(); });
    // Tested again because the wait also ends on a close or a time-out; a full frame received
    // before a close is still delivered.
    if (!complete()) {
        return false;
    }
    const uint32_t length = readBigEndian32(m_in.constData());
    *kind = uint8_t(m_in[4]);
    *id = readBigEndian32(m_in.constData() + 5);
    *body = m_in.mid(9, int(length) - 5);
    // Bytes of a following frame stay for the next call.
    m_in.remove(0, int(length) + 4);
    return true;
}

bool RawPeer::waitForClose()
{
    return testsupport::waitUntil([this] { return !pump(); });
}

static void appendBigEndian32(QByteArray& out, uint32_t value)
{
    out.append(char(value >> 24)).append(char(value >> 16)).append(char(value >> 8));
    out.append(char(value));
}

// Takes the length as given, so a test can announce one that does not fit the body.
QByteArray frameHeader(uint32_t length, uint8_t kind, uint32_t id)
{
    QByteArray out;
    appendBigEndian32(out, length);
    out.append(char(kind));
    appendBigEndian32(out, id);
    return out;
}

QByteArray frame(uint8_t kind, uint32_t id, const QByteArray& body)
{
    // The 5 is one byte of kind plus four of id.
    return frameHeader(uint32_t(body.size()) + 5, kind, id) + body;
}

QByteArray getDirResultCall(int32_t index)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocol protocol(buffer);
    pellum::tarvex::ktarvexservices_getDirResult_pargs args;
    // The argument struct holds a pointer, so index must live until write() is done.
    args.index = &index;
    protocol.writeMessageBegin("getDirResult", apache::thrift::protocol::T_CALL, 0);
    args.write(&protocol);
    protocol.writeMessageEnd();
    return QByteArray::fromStdString(buffer->getBufferAsString());
}

// Returns the entry's name, or an empty string for another message type or bytes that cannot be
// decoded. An entry with an empty name looks the same.
std::string decodeGetDirResultReply(const QByteArray& body)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t*>(body.constData()), uint32_t(body.size()));
    TCompactProtocol protocol(buffer);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    try {
        protocol.readMessageBegin(name, type, seqid);
        if (type != apache::thrift::protocol::T_REPLY) {
            return std::string();
        }
        pellum::tarvex::KTarvexIPCSearchEntry entry;
        pellum::tarvex::ktarvexservices_getDirResult_presult result;
        result.success = &entry;
        result.read(&protocol);
        return entry.m_name;
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace channeltest
