/*
 * Feeds hand-made frames to each end of the connection and checks that they are answered, ignored
 * or end it. In the first fixture a raw peer talks to a real server; in the second a raw peer
 * takes the server's place and a real channel with a stub is under test. Ordinary calls with known
 * answers, such as index 4 giving entry4, show that the server still works after bad input. Calls
 * and replies are paired by the id in the frame.
 */
#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <QCoreApplication>

#include "channelpeer.h"
#include "ktarvexprotocol.h"
#include "testsupport.h"

using namespace channeltest;
using pellum::tarvex::ktarvexservicesCobClient;
using testsupport::waitUntil;

namespace {

const std::wstring kName = L"__Frame__Test__";

// The next frame, which must be the reply to that call; its message.
QByteArray takeReply(RawPeer& peer, uint32_t callId)
{
    uint8_t kind = 0;
    uint32_t id = 0;
    QByteArray body;
    EXPECT_TRUE(peer.takeFrame(&kind, &id, &body));
    EXPECT_EQ(kind, kReply);
    EXPECT_EQ(id, callId);
    return body;
}

// A call the server could not decode is answered, with an exception under the call's id.
void expectExceptionReply(RawPeer& peer, uint32_t callId)
{
    QByteArray body = takeReply(peer, callId);
    // The buffer only looks at the bytes and does not copy them, so body must outlive it.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(body.data()), uint32_t(body.size()));
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = -1;
    // Reading the message header is enough, as it carries the type.
    protocol.readMessageBegin(name, type, seqid);
    EXPECT_EQ(type, apache::thrift::protocol::T_EXCEPTION);
}

class FramingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.connectTo(KIPCServer::endpointPath(kName)));
        // Besides confirming the accept, this makes connections.front() the server's end of this
        // peer.
        ASSERT_TRUE(waitUntil([&] { return server.connections.size() == 1; }));
    }

    // The server is still there for this peer: a call gets its answer.
    void expectAnswered(uint32_t id, int32_t index)
    {
        peer.send(frame(kCall, id, getDirResultCall(index)));
        EXPECT_EQ(decodeGetDirResultReply(takeReply(peer, id)), "entry" + std::to_string(index));
    }

    testsupport::IsolatedHome home;
    testsupport::LogCapture log;
    TestServer server{kName};
    RawPeer peer;
};

TEST_F(FramingTest, AFrameSplitIntoSingleBytesIsReassembled)
{
    const QByteArray bytes = frame(kCall, 41, getDirResultCall(4));
    for (char byte : bytes) {
        peer.send(QByteArray(1, byte));
        // Runs the loop for a moment after each byte, so that the server meets the frame at every
        // stage, with the header itself cut as well.
        waitUntil([] { return false; }, 1);
    }
    uint8_t kind = 0;
    uint32_t id = 0;
    QByteArray body;
    ASSERT_TRUE(peer.takeFrame(&kind, &id, &body));
    EXPECT_EQ(kind, kReply);
    EXPECT_EQ(id, 41u);
    EXPECT_EQ(decodeGetDirResultReply(body), "entry4");
}

TEST_F(FramingTest, SeveralFramesInOneWriteAreAllAnswered)
{
    peer.send(frame(kCall, 7, getDirResultCall(1)) + frame(kCall, 9, getDirResultCall(2)) +
              frame(kOneWay, 11, getDirResultCall(3)) + frame(kCall, 8, getDirResultCall(4)));
    std::vector<std::pair<uint32_t, std::string>> replies;
    // Four frames but three replies: id 11 is one-way. Replies follow the order of the calls, 7,
    // 9, 8, and not that of the ids. The call with id 12 at the end would take a late reply to 11
    // for its own and fail on the id.
    for (int i = 0; i < 3; ++i) {
        uint8_t kind = 0;
        uint32_t id = 0;
        QByteArray body;
        ASSERT_TRUE(peer.takeFrame(&kind, &id, &body));
        EXPECT_EQ(kind, kReply);
        replies.emplace_back(id, decodeGetDirResultReply(body));
    }
    const std::vector<std::pair<uint32_t, std::string>> expected{
        {7, "entry1"}, {9, "entry2"}, {8, "entry4"}};
    EXPECT_EQ(replies, expected);
    // The one-way call got no answer of its own.
    expectAnswered(12, 5);
}

struct BadInput
{
    const char* name;
    QByteArray bytes;
    // Closes the peer's sending side after the bytes. An unfinished frame needs this, since the
    // server would otherwise go on waiting for the rest.
    bool thenEof;
    // Whether the server is to drop the connection; if not, it must still answer a proper call on
    // it.
    bool closes;
    // An exception reply is due first. It is looked at only where closes is false.
    bool answered = false;
};

// Literals with zero bytes are given their length, as they would end at the first zero otherwise.
// The entries made of a header alone send no body and no end of file, so the server has to reject
// them by the length field without waiting for more.
std::vector<BadInput> badInputs()
{
    const QByteArray call = getDirResultCall(1);
    return {
        {"truncated header then EOF", QByteArray("\0\0\0", 3), true, true},
        {"truncated body then EOF", frame(kCall, 1, call).left(12), true, true},
        {"zero length", frameHeader(0, kCall, 1), false, true},
        {"length below the header", frameHeader(8, kCall, 1), false, true},
        {"one past the maximum", frameHeader(kMaxFrameLength + 1, kCall, 1), false, true},
        {"length of all ones", frameHeader(0xffffffffu, kCall, 1), false, true},
        {"unknown kind", frame(4, 1, call), false, true},
        {"kind zero", frame(0, 1, call), false, true},
        {"garbage inside a call",
         frame(kCall, 1, QByteArray("\xff\xfe\x01\x80\x80\x80\x80\x80", 8)), false, false, true},
        {"empty message", frame(kCall, 1, QByteArray()), false, true},
        {"shortest frame, garbage", frame(kCall, 1, QByteArray("\x82\x21\x00\x00", 4)), false,
         false, true},
        {"reply nobody asked for", frame(kReply, 99, call), false, false},
    };
}

TEST_F(FramingTest, BadInputEndsInACleanErrorOrADisconnection)
{
    for (const BadInput& input : badInputs()) {
        SCOPED_TRACE(input.name);
        // A connection for each input, because many of them end it. The fixture's own peer stays
        // connected throughout as the bystander.
        RawPeer other;
        const int before = server.accepted;
        ASSERT_TRUE(other.connectTo(KIPCServer::endpointPath(kName)));
        ASSERT_TRUE(waitUntil([&] { return server.accepted == before + 1; }));
        // Taken after the accept, so that the difference below belongs to this input alone.
        const int disconnectsBefore = server.disconnects;
        other.send(input.bytes);
        if (input.thenEof) {
            other.shutdownWrite();
        }
        if (input.closes) {
            EXPECT_TRUE(other.waitForClose());
            EXPECT_EQ(server.disconnects, disconnectsBefore + 1);
        } else {
            // The exception has to be read off first, or it would be taken for the answer to call
            // 5. For the unasked reply nothing is read here, so an answer to it would show as a
            // wrong id.
            if (input.answered)
                expectExceptionReply(other, 1);
            other.send(frame(kCall, 5, getDirResultCall(6)));
            uint8_t kind = 0;
            uint32_t id = 0;
            QByteArray body;
            ASSERT_TRUE(other.takeFrame(&kind, &id, &body));
            EXPECT_EQ(id, 5u);
            EXPECT_EQ(decodeGetDirResultReply(body), "entry6");
        }
    }
    // None of it disturbed the well-behaved peer.
    expectAnswered(3, 3);
}

TEST_F(FramingTest, AFrameOfTheMaximumLengthIsAccepted)
{
    // The length field counts the kind byte and the four id bytes along with the body, so a body
    // of maximum - 5 gives exactly the maximum.
    QByteArray body(int(kMaxFrameLength - 5), '\0');
    peer.send(frame(kCall, 1, body));
    body.clear();
    // Zeros are no message that can be decoded. Getting an exception back instead of a
    // disconnection shows that the length was accepted.
    expectExceptionReply(peer, 1);
    expectAnswered(2, 2);
    EXPECT_EQ(server.disconnects, 0);
}

TEST_F(FramingTest, APeerThatStopsReadingIsDisconnectedOnceTooMuchIsPending)
{
    // Below the 64 MiB limit on a frame, so no single message is refused for its size. What counts
    // is the sum: four make 240 MiB and a fifth would make 300 MiB.
    const std::string message(60u * 1024 * 1024, 'x');
    apache::thrift::transport::TMemoryBuffer request;
    request.write(reinterpret_cast<const uint8_t*>(message.data()), uint32_t(message.size()));
    apache::thrift::transport::TMemoryBuffer reply;
    // Keeps the connection object alive after the server has let go of it, so that it can still be
    // asked for its state.
    std::shared_ptr<KIPCServerConnection> connection = server.connections.front();
    int sent = 0;
    try {
        // The send that throws is not counted, so a refusal of the fifth leaves sent at 4. The
        // bound of 8 ends the loop if no limit takes effect, and the check then fails.
        for (; sent < 8; ++sent) {
            connection->sendAndRecvMessage([] {}, &request, &reply);
        }
    } catch (const apache::thrift::transport::TTransportException&) {
    }
    // The peer has read nothing: the limit lies between four and five such messages.
    EXPECT_EQ(sent, 4);
    EXPECT_TRUE(waitUntil([&] { return server.disconnects == 1; }));
    EXPECT_FALSE(connection->isOpen());
}

// A raw server for the client end: the same checks guard the channel's own side.
class ClientFramingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = acceptChannel(*channel, kName);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(waitUntil([&] { return notify->connected == 1; }));
    }

    // The id of the call the client sent.
    uint32_t takeCall()
    {
        uint8_t kind = 0;
        uint32_t id = 0;
        QByteArray body;
        EXPECT_TRUE(server->takeFrame(&kind, &id, &body));
        EXPECT_EQ(kind, kCall);
        return id;
    }

    testsupport::IsolatedHome home;
    std::shared_ptr<RecordingNotify> notify = std::make_shared<RecordingNotify>();
    std::shared_ptr<KIPCClientChannel> channel = std::make_shared<KIPCClientChannel>(notify);
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory = ktarvexProtocolFactory();
    // Declared after the channel and the factory it uses, so it is destroyed before them.
    ktarvexservicesCobClient stub{channel, factory.get()};
    std::unique_ptr<RawPeer> server;
};

TEST_F(ClientFramingTest, AnUnknownKindFromTheServerDisconnectsAndDropsPendingCalls)
{
    bool completed = false;
    stub.getDirsCount([&](ktarvexservicesCobClient*) { completed = true; });
    uint8_t kind = 0;
    uint32_t id = 0;
    QByteArray body;
    ASSERT_TRUE(server->takeFrame(&kind, &id, &body));
    EXPECT_EQ(kind, kCall);
    // Id and body are those of a real pending call; the kind alone is wrong, so the kind alone
    // must bring the connection down.
    server->send(frame(9, id, body));
    ASSERT_TRUE(waitUntil([&] { return notify->disconnected == 1; }));
    EXPECT_FALSE(completed);
    EXPECT_EQ(channel->state(), UnconnectedState);
    EXPECT_TRUE(channel->error());
    EXPECT_TRUE(server->waitForClose());
}

QByteArray dirResultReply(const std::string& name)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    pellum::tarvex::ktarvexservices_getDirResult_result result;
    result.success.__set_m_name(name);
    // Setting the name marks only the field inside the entry. Without this flag the result would
    // be written without its entry, and the client would find no return value.
    result.__isset.success = true;
    protocol.writeMessageBegin("getDirResult", apache::thrift::protocol::T_REPLY, 0);
    result.write(&protocol);
    protocol.writeMessageEnd();
    const std::string bytes = buffer->getBufferAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// Replies far larger than one read, alone or sharing writes with others, in pieces or whole:
// each completion reads exactly its own message, and the next large one still arrives whole.
TEST_F(ClientFramingTest, LargeRepliesReachTheirCallsWholeHoweverTheyArrive)
{
    const std::string large(300 * 1024, 'L');
    const std::string other(200 * 1024, 'M');
    std::vector<std::string> names;
    // Sends one request and gives its id, so replies can be framed for calls that are really open.
    auto call = [&] {
        stub.getDirResult(
            [&](ktarvexservicesCobClient* c) {
                pellum::tarvex::KTarvexIPCSearchEntry entry;
                c->recv_getDirResult(entry);
                names.push_back(entry.m_name);
            },
            0);
        return takeCall();
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> replies;  // answered in one write, in this order
        int pieces;                        // that write cut into so many parts
    };
    // The cases share one channel, so bytes left over or lost in one case would upset the next.
    const std::vector<Case> cases = {
        {"large alone, in pieces", {large}, 5}, {"large, then small", {large, "s"}, 1},
        {"small, then large", {"s", large}, 1}, {"two large", {large, other}, 3},
        {"large alone, whole", {other}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        names.clear();
        QByteArray bytes;
        for (const std::string& reply : c.replies) {
            bytes += frame(kReply, call(), dirResultReply(reply));
        }
        // Rounded up so that no extra piece remains: 1000 bytes in 3 pieces give a step of 334 and
        // parts of 334, 334 and 332. One piece gives a step beyond the end, and so a single write.
        const int step = bytes.size() / c.pieces + 1;
        for (int at = 0; at < bytes.size(); at += step) {
            server->send(bytes.mid(at, step));
            // Lets the client read what has come so far, so that it has to keep a partial frame
            // between reads.
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(waitUntil([&] { return names.size() == c.replies.size(); }));
        // Compares contents and order, so a reply cut short or mixed with its neighbour fails.
        EXPECT_EQ(names, c.replies);
    }
    EXPECT_EQ(notify->disconnected, 0);
}

// A server that goes away in the middle of a large reply leaves its call unanswered.
TEST_F(ClientFramingTest, APeerGoneInsideALargeReplyRunsNoCompletion)
{
    bool completed = false;
    stub.getDirResult([&](ktarvexservicesCobClient*) { completed = true; }, 0);
    const QByteArray bytes =
        frame(kReply, takeCall(), dirResultReply(std::string(600 * 1024, 'L')));
    // The header promises over 600 KiB and about half of it arrives before the end of file.
    server->send(bytes.left(bytes.size() / 2));
    server->shutdownWrite();
    ASSERT_TRUE(waitUntil([&] { return notify->disconnected == 1; }));
    // The call is dropped with the connection; its completion is not run on the part that did
    // arrive.
    EXPECT_FALSE(completed);
    EXPECT_EQ(channel->state(), UnconnectedState);
}

}  // namespace
