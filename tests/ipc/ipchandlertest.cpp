// The callback handler over the real client objects: the server's notifications become the
// client's signals, after the reply to the server has been written.

#include <gtest/gtest.h>
#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "ipcwire.h"
#include "ktarvexclient.h"
#include "ktarvexclientprivate.h"
#include "ktarvexprotocol.h"
#include "ktarvexservicesclienthandler.h"
#include "testsupport.h"

using namespace ipctest;
using apache::thrift::protocol::T_CALL;

namespace {

// Joins a real client, its private object, the handler and a Thrift processor. Replies and client
// signals both end up in events, so one vector shows their relative order.
class IpcHandler : public ::testing::Test
{
protected:
    // Members are built in the order of their declaration: log first, so it captures what building
    // the client writes, then client, which d is looked up in, then the handler that takes d, and
    // the processor around it. Reordering the fields would break this chain.
    IpcHandler()
        : client(nullptr),
          d(client.findChild<KTarvexClientPrivate*>()),
          handler(std::make_shared<KTarvexServicesClientHandler>(d)),
          processor(std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
              std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(handler),
              ktarvexProtocolFactory()))
    {
        record(&KTarvexClient::searchInitialized, "searchInitialized");
        record(&KTarvexClient::searchDataChanged, "searchDataChanged");
        record(&KTarvexClient::sortByFileNameFinished, "sortByFileNameFinished");
        record(&KTarvexClient::sortByFileSizeFinished, "sortByFileSizeFinished");
        record(&KTarvexClient::sortByFileDateFinished, "sortByFileDateFinished");
        record(&KTarvexClient::setFilterByPathFinished, "setFilterByPathFinished");
        record(&KTarvexClient::setHotkeyFinished, "setHotkeyFinished");
        // No notification in these tests may raise one of these signals. They share one text,
        // since a single such entry already makes the comparison of events fail.
        for (auto signal :
             {&KTarvexClient::connected, &KTarvexClient::disconnected,
              &KTarvexClient::searchInitializedError, &KTarvexClient::recentFileDataChanged,
              &KTarvexClient::recentFileDataInitialized, &KTarvexClient::filterChanged})
            QObject::connect(&client, signal, [this] { events.push_back("other signal"); });
    }

    void record(void (KTarvexClient::*signal)(), const char* name)
    {
        // The lambda captures the fixture; with client as sender and context on one thread, it
        // runs directly while the signal is emitted.
        QObject::connect(&client, signal, [this, name] { events.push_back(name); });
    }
    // Chosen by the signal's signature. The argument becomes part of the text, as in
    // "setHotkeyFinished(false)", so a lost or inverted value shows up.
    void record(void (KTarvexClient::*signal)(bool), const char* name)
    {
        QObject::connect(&client, signal, [this, name](bool r) {
            events.push_back(std::string(name) + (r ? "(true)" : "(false)"));
        });
    }

    // Hands one call to the processor as the channel would; the reply is noted as an event.
    void receive(const std::string& name, std::vector<Field> args, int32_t seqid)
    {
        auto in = std::make_shared<TMemoryBuffer>();
        auto out = std::make_shared<TMemoryBuffer>();
        // Qualified because the fixture's own record() functions would otherwise hide the one that
        // builds the argument struct.
        fill(*in, message(name, T_CALL, seqid, ipctest::record(std::move(args))));
        // Both buffers are shared pointers, and the callback holds out as well, so the reply can
        // still be read if completion comes after receive() has returned.
        processor->process(
            [this, out](bool ok) {
                // The reply is rendered at the moment of completion, so it must have been written
                // in full by then.
                events.push_back("reply " + (ok ? render(contents(*out)) : "false"));
            },
            in, out);
    }

    testsupport::LogCapture log;
    KTarvexClient client;
    KTarvexClientPrivate* d;
    std::shared_ptr<KTarvexServicesClientHandler> handler;
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor;
    std::vector<std::string> events;
};

}  // namespace

TEST_F(IpcHandler, NotificationsAreAnsweredThenReachTheClientInOrder)
{
    // findChild returns null when the client has no such child, and the handler would then have no
    // target.
    ASSERT_NE(d, nullptr);
    // Drops what was logged while the fixture was built, so the messages below come from the seven
    // calls alone.
    log.clear();
    receive("sortByFileNameFinished", {boolField(1, false)}, 1);
    receive("initialized", {}, 2);
    receive("searchDataChanged", {}, 3);
    receive("sortByFileSizeFinished", {boolField(1, true)}, 4);
    receive("sortByFileDateFinished", {boolField(1, false)}, 5);
    receive("setFilterByPathFinished", {boolField(1, true)}, 6);
    receive("setHotkeyFinished", {boolField(1, false)}, 7);
    // The first number is the message type, 2 for a Thrift reply, and the second repeats the seqid
    // of the call; {} is a result without fields.
    const std::vector<std::string> replies = {
        "reply sortByFileNameFinished 2 1 {}", "reply initialized 2 2 {}",
        "reply searchDataChanged 2 3 {}",      "reply sortByFileSizeFinished 2 4 {}",
        "reply sortByFileDateFinished 2 5 {}", "reply setFilterByPathFinished 2 6 {}",
        "reply setHotkeyFinished 2 7 {}"};
    // Compared before the event loop has run: only replies may be there, which shows that no
    // signal is emitted from inside a call.
    EXPECT_EQ(events, replies);
    EXPECT_EQ(
        log.messages(L"KTarvexServicesClientHandler"),
        (std::vector<std::wstring>{L"sortByFileNameFinished", L"initialized", L"searchDataChanged",
                                   L"sortByFileSizeFinished", L"sortByFileDateFinished",
                                   L"setFilterByPathFinished", L"setHotkeyFinished"}));

    // Signals follow all the replies, in the order of the calls; the "initialized" call surfaces
    // as searchInitialized.
    std::vector<std::string> expected = replies;
    for (const char* signal :
         {"sortByFileNameFinished(false)", "searchInitialized", "searchDataChanged",
          "sortByFileSizeFinished(true)", "sortByFileDateFinished(false)",
          "setFilterByPathFinished(true)", "setHotkeyFinished(false)"})
        expected.push_back(signal);
    // The wait ends at the expected count or above it, and the exact comparison after it catches
    // surplus events.
    EXPECT_TRUE(testsupport::waitUntil([&] { return events.size() >= expected.size(); }));
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(client.isInitialized());
}

TEST_F(IpcHandler, RequestsLeaveNoTrace)
{
    log.clear();
    bool completed = false;
    auto done = [&] { completed = true; };
    // Generic, so one callback serves the requests that return a count, a single result or a list.
    auto doneWith = [&](const auto&) { completed = true; };
    handler->initial(doneWith);
    handler->clearAll(done);
    handler->searchAll(done, "k");
    handler->searchDetailDictionary(done, "k");
    handler->searchLocalFile(done, "k");
    handler->getDirsCount(doneWith);
    handler->getDirResult(doneWith, 0);
    handler->getDirResults(doneWith, 0, 1);
    handler->getFilesCount(doneWith);
    handler->getFileResult(doneWith, 0);
    handler->getFileResults(doneWith, 0, 1);
    handler->sortByFileName(done);
    handler->sortByFileSize(done);
    handler->sortByFileDate(done);
    handler->setFilterByPath(done, "/");
    handler->setFilterType(done, "all", true);
    handler->setHotkey(done, "Ctrl+K", "cmd");
    handler->quitServer(done);
    // Two rounds, so that an event posted while the first one is handled would also be delivered
    // before the checks.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // None of the requests above may call its completion, write to the log or raise a signal.
    EXPECT_FALSE(completed);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(events.empty());
}

TEST(IpcHandlerWithoutTarget, FailedPostingStillCompletes)
{
    testsupport::LogCapture log;
    // Without a target nothing can be posted, yet each call must still complete, or its reply
    // would never be sent.
    KTarvexServicesClientHandler handler(nullptr);
    int completions = 0;
    handler.setHotkeyFinished([&] { ++completions; }, true);
    handler.initialized([&] { ++completions; });
    // No event loop runs in this test, so both completions have to come from within the calls
    // themselves.
    EXPECT_EQ(completions, 2);
    // The log entry is written even though there is no client to notify.
    EXPECT_EQ(log.messages(L"KTarvexServicesClientHandler"),
              (std::vector<std::wstring>{L"setHotkeyFinished", L"initialized"}));
}
