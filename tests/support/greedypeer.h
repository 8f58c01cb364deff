/*
 * Sends Thrift calls as hand-made frames over a Unix socket and leaves the replies unread until
 * readReplies() is called, so they can pile up on the server's side. Server and peer share one
 * thread, so sending and receiving never block; waitUntil() turns the server's loop in between.
 * connect() has to come before any call.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cstring>
#include <string>
#include <vector>

#include "ktarvexservices.h"
#include "testsupport.h"

namespace testsupport {

// A host that asks for much and reads its replies only when told to: raw frames on a socket.
struct GreedyPeer
{
    ~GreedyPeer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool connect(const QString& endpoint)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(endpoint);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        // The kernel completes this from the listen backlog, so it need not wait for the server's
        // loop to turn.
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    template <typename Args>
    void call(const std::string& name, const Args& args)
    {
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        apache::thrift::protocol::TCompactProtocol protocol(buffer);
        protocol.writeMessageBegin(name, apache::thrift::protocol::T_CALL, 0);
        args.write(&protocol);
        protocol.writeMessageEnd();
        const std::string body = buffer->getBufferAsString();
        // The length counts what follows it: one byte of kind, four of id, then the body. A body
        // of 20 bytes gives 25, and 29 bytes on the wire.
        const uint32_t length = uint32_t(body.size() + 5), id = nextId++;
        std::string frame = {
            char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(1),
            char(id >> 24),     char(id >> 16),     char(id >> 8),     char(id)};
        frame += body;
        // The server runs on this thread: its loop must turn while the socket is full.
        size_t sent = 0;
        // A full socket gives -1, counted as nothing sent, and the next round goes on from there.
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test binary.
        ASSERT_TRUE(waitUntil([&] {
            const ssize_t n =
                ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            sent += n > 0 ? size_t(n) : 0;
            return sent == frame.size();
        }));
    }
    void searchAll(std::string keyword)
    {
        pellum::tarvex::ktarvexservices_searchAll_pargs args;
        // The arguments hold pointers, so keyword has to live until call() has serialized them.
        args.keyword = &keyword;
        call("searchAll", args);
    }
    void getFileResults(int32_t index, int32_t range)
    {
        pellum::tarvex::ktarvexservices_getFileResults_pargs args;
        args.index = &index;
        args.range = &range;
        call("getFileResults", args);
    }
    // Reads (running the server's loop between reads) until that many replies came or the
    // server closed; the ids of the replies, in order.
    std::vector<uint32_t> readReplies(size_t wanted, bool* closed = nullptr)
    {
        std::vector<uint32_t> ids;
        waitUntil(
            [&] {
                char chunk[1 << 16];
                ssize_t n;
                // Empties the socket. Afterwards n is 0 if the server closed and -1 if nothing
                // more is there for now.
                while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                    input.append(chunk, size_t(n));
                if (n == 0 && closed)
                    *closed = true;
                // Nine bytes are the header: length, kind and id. An incomplete frame stays in
                // input for the next round, or the next call.
                while (input.size() >= 9) {
                    const auto byte = [&](size_t i) { return uint32_t(uint8_t(input[i])); };
                    const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
                    if (input.size() < length + 4)
                        break;
                    // Only frames of kind 2 count as replies; others are consumed without a trace.
                    if (input[4] == 2)
                        ids.push_back(byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8));
                    input.erase(0, length + 4);
                }
                // After a close or a timeout the result may be shorter than wanted.
                return ids.size() >= wanted || n == 0;
            },
            20000);
        return ids;
    }

    int fd = -1;
    uint32_t nextId = 1;
    std::string input;
};

}  // namespace testsupport
