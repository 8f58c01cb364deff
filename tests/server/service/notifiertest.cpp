/*
 * Tests the notifier on its own, over a channel that stores each call and replies only when a test
 * runs the stored answer. The channel reads the method name from the encoded message, so the tests
 * see what would go over the wire. Holding answers back shows how the notifier treats a host that
 * stays silent.
 */
#include <gtest/gtest.h>
#include <thrift/async/TAsyncChannel.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <memory>
#include <vector>

#include "service/ksessionnotifier.h"

using apache::thrift::transport::TMemoryBuffer;

namespace {

// A channel whose peer answers only when the test says so.
class HeldChannel : public apache::thrift::async::TAsyncChannel
{
public:
    bool good() const override { return true; }
    bool error() const override { return false; }
    bool timedOut() const override { return false; }
    void sendMessage(const VoidCallback&, TMemoryBuffer*) override {}
    void recvMessage(const VoidCallback&, TMemoryBuffer*) override {}
    void sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                            TMemoryBuffer* recvBuf) override
    {
        names.push_back(messageName(sendBuf));
        // Builds the reply only when run. recvBuf belongs to the caller and must still exist by
        // then; the name is copied because a client accepts only a reply that carries the name of
        // its call.
        held.push_back([cob, recvBuf, name = names.back()] {
            // An empty reply, as a host writes it.
            auto reply = std::make_shared<TMemoryBuffer>();
            apache::thrift::protocol::TCompactProtocol protocol(reply);
            protocol.writeMessageBegin(name, apache::thrift::protocol::T_REPLY, 0);
            protocol.writeStructBegin("result");
            protocol.writeFieldStop();
            protocol.writeStructEnd();
            protocol.writeMessageEnd();
            // Drops what an earlier reply left behind, so that the client reads this one from its
            // start.
            recvBuf->resetBuffer();
            const std::string bytes = reply->getBufferAsString();
            recvBuf->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
            // Comes last, because the client decodes recvBuf inside this callback.
            cob();
        });
    }

    static std::string messageName(TMemoryBuffer* buffer)
    {
        // Reading the header consumes bytes, so it is done on a copy and the caller's buffer stays
        // whole.
        auto copy = std::make_shared<TMemoryBuffer>();
        const std::string bytes = buffer->getBufferAsString();
        copy->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        apache::thrift::protocol::TCompactProtocol protocol(copy);
        std::string name;
        apache::thrift::protocol::TMessageType type;
        int32_t seqid;
        protocol.readMessageBegin(name, type, seqid);
        return name;
    }

    std::vector<std::string> names;
    std::vector<std::function<void()>> held;
};

}  // namespace

TEST(ServerNotifier, SendsEachNotificationByItsName)
{
    auto channel = std::make_shared<HeldChannel>();
    ktarvex::server::KCobClientNotifier notifier(channel);
    notifier.initialized();
    notifier.searchDataChanged();
    notifier.sortFinished(ktarvex::server::SortKey::Name, true);
    notifier.sortFinished(ktarvex::server::SortKey::Size, true);
    notifier.sortFinished(ktarvex::server::SortKey::Date, true);
    notifier.filterByPathFinished(false);
    notifier.hotkeyFinished(false);
    // The sort key chooses among three methods, so the order of these names also proves that
    // mapping.
    EXPECT_EQ(channel->names, std::vector<std::string>(
                                  {"initialized", "searchDataChanged", "sortByFileNameFinished",
                                   "sortByFileSizeFinished", "sortByFileDateFinished",
                                   "setFilterByPathFinished", "setHotkeyFinished"}));
    // Each held reply is decoded by the client here, which covers the answering half of all seven
    // calls.
    for (auto& answer : channel->held)
        answer();
}

TEST(ServerNotifier, HostThatNeverAnswersIsNotSentWithoutEnd)
{
    auto channel = std::make_shared<HeldChannel>();
    auto notifier = std::make_unique<ktarvex::server::KCobClientNotifier>(channel);
    for (int i = 0; i < 5000; ++i)
        notifier->searchDataChanged();
    // The exact limit is left open; the test needs only that sending stopped before 5000.
    const size_t capped = channel->names.size();
    EXPECT_LT(capped, 5000u);

    // An answer makes room for one more.
    channel->held.front()();
    notifier->searchDataChanged();
    // Exactly one more: the limit counts calls still unanswered, not all calls ever sent.
    EXPECT_EQ(channel->names.size(), capped + 1);
}
