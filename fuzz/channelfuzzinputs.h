#pragma once

// What the frame-reader fuzz target does with one input; the normal test run replays kept
// inputs through the same function. The framed connection is internal to the host library, so
// whoever includes this compiles host/src/kipcframedconnection.cpp and kipcsocket_unix.cpp in.

#include <sys/socket.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "../host/src/kipcframedconnection_p.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

namespace channelfuzz {

// Empties what the connection wrote back, so that its writes never block.
inline void drain(int fd)
{
    char sink[64 * 1024];
    while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
}

// The input is the byte stream a peer sent to a connection with three of our calls waiting for
// their replies and a processor that answers every incoming call; then the peer closes. The reply
// to the first call sends a fourth call from inside its completion, the reply to the second one
// closes the connection, and a breakage of the stream destroys it from its closed handler.
// Every completion runs once at most, and unless we closed it the connection ends with exactly
// one closed notification; anything else aborts. Returns whether the connection was still open
// when the stream ended.
inline bool feedStream(const uint8_t* data, size_t size)
{
    using apache::thrift::transport::TMemoryBuffer;
    static const auto processor = std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
        std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(
            std::make_shared<pellum::tarvex::ktarvexservicesCobSvNull>()),
        ktarvexProtocolFactory());

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    const int peer = fds[1];
    int closedNotifications = 0;
    bool closedByUs = false;
    int completions[4] = {0, 0, 0, 0};
    auto connection = std::make_unique<KIPCFramedConnection>(fds[0], L"FuzzChannel");
    connection->setProcessor(processor);
    connection->setClosedHandler([&] {
        ++closedNotifications;
        connection.reset();
    });

    TMemoryBuffer request;
    TMemoryBuffer replies[4];
    const uint8_t message[] = {0x82, 0x21, 0x01, 0x07, 'i', 'n', 'i', 't', 'i', 'a', 'l', 0x00};
    std::function<void(int, std::function<void()>)> call = [&](int slot,
                                                               std::function<void()> then) {
        request.resetBuffer();
        request.write(message, sizeof(message));
        connection->sendCall(
            [&, slot, then] {
                ++completions[slot];
                then();
            },
            &request, &replies[slot]);
    };
    call(0, [&] {
        if (connection && connection->isOpen()) {
            call(3, [] {});
        }
    });
    call(1, [&] {
        if (connection) {
            closedByUs = true;
            connection->close();
        }
    });
    call(2, [] {});
    drain(peer);

    auto settle = [&] {
        // Deferred failures and one-way completions run from the loop.
        QCoreApplication::processEvents();
        drain(peer);
    };
    size_t offset = 0;
    while (offset < size && connection && connection->isOpen()) {
        const ssize_t n = ::send(peer, data + offset, size - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset += size_t(n);
        }
        connection->readAvailable();
        settle();
    }
    ::shutdown(peer, SHUT_WR);
    const bool open = connection && connection->isOpen();
    if (connection) {
        connection->readAvailable();
    }
    settle();
    const bool stillThere = connection != nullptr;
    connection.reset();
    ::close(peer);

    for (int n : completions) {
        if (n > 1) {
            std::abort();
        }
    }
    // Closing it ourselves is never notified; any other end is, once.
    if (closedByUs ? closedNotifications != 0 : (closedNotifications != 1 || stillThere)) {
        std::abort();
    }
    return open;
}

}  // namespace channelfuzz
