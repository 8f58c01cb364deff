/*
 * Runs a listening server against hosts that reach it over the real channel. A RemoteHost encodes
 * calls through the generated stub, decodes the answers in callbacks and records the notifications
 * the server sends back; a GreedyPeer sends requests but reads replies only when told to. The
 * tests must call listen() before a host connects, except where the entry point runs a server of
 * its own on another thread. Since most effects arrive later, nearly every check first waits for a
 * condition.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QThread>
#include <atomic>
#include <optional>

#include "greedypeer.h"
#include "kentrypoint.h"
#include "kipcclientchannel.h"
#include "kipcserver.h"
#include "kplatform.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "servicefixture.h"

using namespace servicetest;
using apache::thrift::async::TAsyncProtocolProcessor;
using apache::thrift::transport::TMemoryBuffer;
using pellum::tarvex::ktarvexservicesCobClient;
using testsupport::GreedyPeer;
using testsupport::waitUntil;
using Names = std::vector<std::string>;

namespace {

const std::wstring kEndpoint = L"__Tarvex__Server__";
using StubCob = std::function<void(ktarvexservicesCobClient*)>;

// The host's side of the notifications: records them and answers at once.
class HostNotifications : public pellum::tarvex::ktarvexservicesCobSvNull
{
public:
    void initialized(std::function<void()> cob) override { record("initialized", cob); }
    void searchDataChanged(std::function<void()> cob) override { record("searchDataChanged", cob); }
    void sortByFileSizeFinished(std::function<void()> cob, const bool result) override
    {
        record(result ? "sortByFileSizeFinished(true)" : "sortByFileSizeFinished(false)", cob);
    }
    void setHotkeyFinished(std::function<void()> cob, const bool result) override
    {
        record(result ? "setHotkeyFinished(true)" : "setHotkeyFinished(false)", cob);
    }
    int count(const std::string& event) const
    {
        return int(std::count(events.begin(), events.end(), event));
    }
    std::vector<std::string> events;

private:
    void record(const std::string& event, const std::function<void()>& cob)
    {
        events.push_back(event);
        // Completing the call sends the server its reply, so notifications do not stay unanswered
        // on its side.
        cob();
    }
};

class ChannelNotify : public KChannelNotifyHandler
{
public:
    // A counter and not a flag, so that a test can demand exactly one disconnect.
    void onDisconnected() override { ++disconnected; }
    int disconnected = 0;
};

// A host the way the plug-in builds one: the real channel, the stub, a processor for the
// server's calls.
struct RemoteHost
{
    RemoteHost()
    {
        notify = std::make_shared<ChannelNotify>();
        channel = std::make_shared<KIPCClientChannel>(notify);
        notifications = std::make_shared<HostNotifications>();
        // The processor decodes calls arriving from the server and passes them to notifications.
        // It is set before connect(), so it is in place for the first one.
        channel->setServiceProcessor(std::make_shared<TAsyncProtocolProcessor>(
            std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(notifications),
            ktarvexProtocolFactory()));
        // The stub needs the factory only while it is constructed, to make its input and output
        // protocols, so a raw pointer is enough.
        stub = std::make_shared<ktarvexservicesCobClient>(channel, ktarvexProtocolFactory().get());
    }

    bool connect()
    {
        channel->connectToServer(kEndpoint, 3000);
        return waitUntil([this] { return channel->state() == ConnectedState; });
    }

    // Sends through the stub and waits for the decoded answer.
    template <typename R>
    std::optional<R> ask(const std::function<void(StubCob)>& send,
                         const std::function<R(ktarvexservicesCobClient&)>& receive)
    {
        std::optional<R> answer;
        // receive is captured by copy because the callback may run after send has returned. It
        // must call the matching recv_ method, which reads the reply out of the client's buffer.
        send([&answer, receive](ktarvexservicesCobClient* c) { answer = receive(*c); });
        // The result of the wait can be dropped: an answer that never came leaves the optional
        // empty, and callers turn that into their own failure value.
        waitUntil([&answer] { return answer.has_value(); });
        return answer;
    }

    int32_t filesCount()
    {
        // -1 marks a missing answer, since 0 is a valid count.
        return ask<int32_t>([this](auto cob) { stub->getFilesCount(cob); },
                            [](ktarvexservicesCobClient& c) { return c.recv_getFilesCount(); })
            .value_or(-1);
    }
    Names fileNames()
    {
        std::vector<pellum::tarvex::KTarvexIPCSearchEntry> page;
        // The entries go into page by reference, so the bool only records that a reply came. At
        // most the first 100 files are asked for.
        const bool got = ask<bool>([this](auto cob) { stub->getFileResults(cob, 0, 100); },
                                   [&page](ktarvexservicesCobClient& c) {
                                       c.recv_getFileResults(page);
                                       return true;
                                   })
                             .has_value();
        Names names;
        for (const auto& entry : page)
            names.push_back(entry.m_name);
        // A marker name keeps a lost reply apart from an empty page in the failure text.
        return got ? names : Names({"<no answer>"});
    }
    bool searchAll(const std::string& keyword)
    {
        // Counted before sending, because the notification could arrive before the reply has been
        // handled.
        const int before = notifications->count("searchDataChanged");
        const bool replied = ask<bool>([&](auto cob) { stub->searchAll(cob, keyword); },
                                       [](ktarvexservicesCobClient& c) {
                                           c.recv_searchAll();
                                           return true;
                                       })
                                 .has_value();
        // The reply only acknowledges the request; the hits can be read once the notification has
        // followed.
        return replied &&
               waitUntil([&] { return notifications->count("searchDataChanged") > before; });
    }

    void disconnect()
    {
        // The stub shares ownership of the channel, so both must go before the channel is
        // destroyed. After this no call may be made through the host, while its recorded
        // notifications remain readable.
        stub.reset();
        channel.reset();
    }

    std::shared_ptr<ChannelNotify> notify;
    std::shared_ptr<KIPCClientChannel> channel;
    std::shared_ptr<HostNotifications> notifications;
    std::shared_ptr<ktarvexservicesCobClient> stub;
};

}  // namespace

TEST_F(ServiceTest, HostsTalkToTheServerOverTheChannel)
{
    ASSERT_TRUE(m_server->listen());
    RemoteHost first, second;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(waitUntil([this] { return m_server->sessionCount() == 2; }));

    EXPECT_EQ(first.ask<bool>([&](auto cob) { first.stub->initial(cob); },
                              [](ktarvexservicesCobClient& c) { return c.recv_initial(); }),
              true);
    ASSERT_TRUE(first.searchAll("report"));
    ASSERT_TRUE(second.searchAll("song"));
    EXPECT_EQ(first.filesCount(), 2);
    EXPECT_EQ(first.fileNames(), Names({"report.docx", "report.pdf"}));

    // The names already stand in this order before sorting, so the first sort alone would prove
    // little. The second call reverses the direction, and only the swapped names show that sorting
    // took effect.
    first.stub->sortByFileSize([](ktarvexservicesCobClient* c) { c->recv_sortByFileSize(); });
    ASSERT_TRUE(
        waitUntil([&] { return first.notifications->count("sortByFileSizeFinished(true)") == 1; }));
    EXPECT_EQ(first.fileNames(), Names({"report.docx", "report.pdf"}));
    first.stub->sortByFileSize([](ktarvexservicesCobClient* c) { c->recv_sortByFileSize(); });
    ASSERT_TRUE(
        waitUntil([&] { return first.notifications->count("sortByFileSizeFinished(true)") == 2; }));
    EXPECT_EQ(first.fileNames(), Names({"report.pdf", "report.docx"}));

    // Each session keeps its own hits and order: the two sorts in the first host left this list
    // alone.
    EXPECT_EQ(second.fileNames(), Names({"song.mp3"}));

    // One host leaving ends only its own session.
    first.disconnect();
    ASSERT_TRUE(waitUntil([this] { return m_server->sessionCount() == 1; }));
    EXPECT_EQ(second.filesCount(), 1);
}

TEST_F(ServiceTest, MalformedMessagesAreAnsweredAndLeaveTheConnectionUsable)
{
    ASSERT_TRUE(m_server->listen());
    RemoteHost host;
    ASSERT_TRUE(host.connect());
    ASSERT_TRUE(host.searchAll("report"));

    // Garbage where a message belongs, a call of no known method, a call cut short, and a
    // list that announces far more elements than the message holds: each gets an exception as
    // its answer, and none may take the server down or leave the caller waiting.
    std::vector<std::unique_ptr<TMemoryBuffer>> buffers;  // the channel writes replies into them
    auto sendRaw = [&](const std::string& bytes, bool* answered) {
        buffers.push_back(std::make_unique<TMemoryBuffer>());
        // The raw pointer stays valid when the vector grows, because only the unique_ptr moves and
        // not the buffer it owns.
        TMemoryBuffer* request = buffers.back().get();
        buffers.push_back(std::make_unique<TMemoryBuffer>());
        request->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        host.channel->sendAndRecvMessage([answered] { *answered = true; }, request,
                                         buffers.back().get());
    };
    using apache::thrift::protocol::TProtocol;
    // Writes the message header and opens the argument struct, then leaves the rest to body.
    // Nothing is closed here, so a body that stops early yields a call cut off at exactly that
    // point.
    auto callBytes = [](const std::string& name,
                        const std::function<void(TProtocol&, TMemoryBuffer&)>& body) {
        auto buffer = std::make_shared<TMemoryBuffer>();
        apache::thrift::protocol::TCompactProtocol protocol(buffer);
        protocol.writeMessageBegin(name, apache::thrift::protocol::T_CALL, 0);
        protocol.writeStructBegin("args");
        body(protocol, *buffer);
        return buffer->getBufferAsString();
    };
    // A complete, empty argument list, so that the unknown name is the only thing wrong with the
    // call.
    auto endArgs = [](TProtocol& p, TMemoryBuffer&) {
        p.writeFieldStop();
        p.writeStructEnd();
    };
    bool garbageAnswered = false, cutAnswered = false, hugeAnswered = false,
         unknownAnswered = false;
    // The length is given because the second byte is NUL and would otherwise end the string: three
    // bytes plus the seven of "garbage" make 10.
    sendRaw(std::string("\xff\x00\x13garbage", 10), &garbageAnswered);
    sendRaw(callBytes("getDirResults",
                      [](TProtocol& p, TMemoryBuffer&) {
                          // A field header with no value after it: the reader expects an integer
                          // and meets the end of the message.
                          p.writeFieldBegin("index", apache::thrift::protocol::T_I32, 1);
                      }),
            &cutAnswered);
    sendRaw(callBytes("searchAll",
                      [](TProtocol& p, TMemoryBuffer& buffer) {
                          p.writeFieldBegin("keyword", apache::thrift::protocol::T_STRING, 1);
                          const uint8_t fourGigabytes[] = {0xff, 0xff, 0xff, 0xff, 0x0f};
                          // Written past the protocol, which would only write a length that fits
                          // its string. As a varint the four 0xff bytes give 28 one bits and 0x0f
                          // four more: 4294967295 bytes announced, none present.
                          buffer.write(fourGigabytes, sizeof fourGigabytes);
                      }),
            &hugeAnswered);
    sendRaw(callBytes("noSuchMethod", endArgs), &unknownAnswered);
    EXPECT_TRUE(waitUntil([&] {
        return unknownAnswered && garbageAnswered && cutAnswered && hugeAnswered;
    })) << garbageAnswered
        << cutAnswered << hugeAnswered << unknownAnswered;

    EXPECT_EQ(host.filesCount(), 2) << "the session survived";
    // Still the one from "report": the broken searchAll started no search.
    EXPECT_EQ(host.notifications->count("searchDataChanged"), 1);
    EXPECT_EQ(host.notify->disconnected, 0);
}

TEST_F(ServiceTest, EntryPointServesUntilQuitAndRefusesASecondInstance)
{
    // The entry point below brings up its own server on the same endpoint, so the fixture's has to
    // be gone first.
    m_server.reset();
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Written by the server thread and read here. It starts at -1 so that 0 can only mean a
    // finished, successful run.
    std::atomic<int> exitCode{-1};
    // A thread of Qt's: the server's sockets and timers need its event dispatcher.
    std::unique_ptr<QThread> serverThread(
        QThread::create([&] { exitCode = ktarvex::server::runServerEntryPoint(pipeFds[1]); }));
    serverThread->start();
    // Also runs when an ASSERT leaves the test early. The guard is declared after the thread and
    // so acts before the QThread is destroyed, which must not happen while it runs; if the server
    // is still up, a fresh host asks it to quit.
    auto stopServer = qScopeGuard([&] {
        if (serverThread->isRunning()) {
            RemoteHost quitter;
            if (quitter.connect())
                quitter.stub->quitServer([](ktarvexservicesCobClient*) {});
            waitUntil([&] { return serverThread->isFinished(); }, 10000);
        }
        serverThread->wait(1000);
    });
    char ready = 0;
    // Blocks until the server thread reports its state through the pipe, so nothing below races
    // with its start.
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    EXPECT_EQ(ready, kEntryReady);
    ::close(pipeFds[0]);

    int secondFds[2];
    ASSERT_EQ(::pipe2(secondFds, O_CLOEXEC), 0);
    testsupport::LogCapture log;
    // Called on the test's own thread, so it has to return by itself while the first instance
    // keeps running. The refusal is told through the pipe and the log; the exit code is still 0.
    EXPECT_EQ(ktarvex::server::runServerEntryPoint(secondFds[1]), 0);
    const auto lines = log.messages(L"KTarvexServer");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
        return line.find(L"already holds __KTARVEX_INSTANCE__") != std::wstring::npos;
    }));
    char answer = 0;
    EXPECT_EQ(::read(secondFds[0], &answer, 1), 1);
    EXPECT_EQ(answer, kEntryAlreadyRunning);
    ::close(secondFds[0]);
    // Nobody reads any more: the answer is lost, but the process lives on.
    ASSERT_EQ(::pipe2(secondFds, O_CLOEXEC), 0);
    ::close(secondFds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; coming
    // back with 0 shows that it did not.
    EXPECT_EQ(ktarvex::server::runServerEntryPoint(secondFds[1]), 0);

    RemoteHost host;
    ASSERT_TRUE(host.connect());
    // Being ready to accept hosts is not taken to mean that searches will find anything yet, so
    // initial is asked again until it answers true.
    ASSERT_TRUE(waitUntil(
        [&] {
            return host.ask<bool>([&](auto cob) { host.stub->initial(cob); },
                                  [](ktarvexservicesCobClient& c) { return c.recv_initial(); }) ==
                   true;
        },
        10000));
    ASSERT_TRUE(host.searchAll("song"));
    EXPECT_EQ(host.fileNames(), Names({"song.mp3"}));

    bool replied = false;
    host.stub->quitServer([&](ktarvexservicesCobClient* c) {
        c->recv_quitServer();
        replied = true;
    });
    // The reply to quitServer has to reach the host before the server closes the connection.
    EXPECT_TRUE(waitUntil([&] { return replied; }));
    // exitCode is stored only after the entry point has returned, so the lock taken below is tried
    // after the server's shutdown.
    EXPECT_TRUE(waitUntil([&] { return exitCode.load() == 0; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return host.notify->disconnected == 1; }));

    KInstanceLock lock;
    EXPECT_EQ(lock.acquire(L"__KTARVEX_INSTANCE__"), KLockResult::Acquired) << "lock released";
}

// Some 2.6 MB of paths for a page of all 6000 files below bulk/.
void addBulkFiles(const QString& bulk)
{
    ASSERT_TRUE(QDir().mkpath(bulk));
    // The files stay empty; the long names are what makes each result entry, and so each page,
    // large.
    const QString longName = QString(180, QChar('n'));
    for (int i = 0; i < 6000; ++i)
        QFile(QString("%1/%2-%3.bin").arg(bulk, longName).arg(i)).open(QIODevice::WriteOnly);
}

void askForBulkPages(GreedyPeer& greedy, int pages)
{
    // The search gets a reply too, so a reader has to expect pages + 1 replies.
    greedy.searchAll("*.bin");
    for (int i = 0; i < pages; ++i)
        greedy.getFileResults(0, 6000);
}

// Hosts that ask for many large pages and read none of them get answers only as far as their
// share of the output budget; everyone else is answered meanwhile, and the greedy host gets
// every reply, in order, once it reads.
TEST_F(ServiceTest, GreedyHostsWaitForTheirRepliesToBeReadWhileOthersAreServed)
{
    addBulkFiles(treePath("bulk"));
    // The index also holds the fixture's own entries, hence more than 6000. Searching earlier
    // would give smaller pages and might never fill the budget.
    ASSERT_TRUE(waitUntil([this] { return m_server->currentView()->count() > 6000; }, 20000));
    ASSERT_TRUE(m_server->listen());

    constexpr int kPages = 20;
    GreedyPeer greedy;
    ASSERT_TRUE(greedy.connect(KIPCServer::endpointPath(kEndpoint)));
    askForBulkPages(greedy, kPages);

    RemoteHost host;
    ASSERT_TRUE(host.connect());
    ASSERT_TRUE(host.searchAll("song"));
    EXPECT_EQ(host.filesCount(), 1);
    EXPECT_EQ(host.fileNames(), Names({"song.mp3"}));
    // Past its 16 MiB share the host is answered no more: all twenty pages would be over 50 MB
    // (the memory that holds them grows by doubling).
    ASSERT_TRUE(waitUntil([&] { return m_server->queuedOutputBytes() > (16u << 20); }, 20000));
    // A condition that never holds makes this a plain pause, time in which a server without a
    // limit would go on queueing pages.
    waitUntil([] { return false; }, 200);
    // Twice the share, because a buffer that grows by doubling can take up to double what it
    // holds.
    EXPECT_LE(m_server->queuedOutputBytes(), size_t(32u << 20));

    const std::vector<uint32_t> ids = greedy.readReplies(kPages + 1);
    ASSERT_EQ(ids.size(), size_t(kPages + 1));
    // The ids count requests from 1: the search is 1 and the twenty pages are 2 to 21, so a lost
    // or reordered reply shows at its place.
    for (int i = 0; i <= kPages; ++i)
        EXPECT_EQ(ids[i], uint32_t(i + 1));
    EXPECT_TRUE(waitUntil([&] { return m_server->queuedOutputBytes() == 0; }));
}

TEST_F(ServiceTest, AHostThatReadsNoneOfItsRepliesIsCutOff)
{
    orxlite::testing::setOutputStallDeadline(300);
    // The deadline is shared by the whole process, so it is put back even when an ASSERT ends the
    // test early.
    auto restore = qScopeGuard([] { orxlite::testing::setOutputStallDeadline(30000); });
    addBulkFiles(treePath("bulk"));
    ASSERT_TRUE(waitUntil([this] { return m_server->currentView()->count() > 6000; }, 20000));
    ASSERT_TRUE(m_server->listen());
    GreedyPeer greedy;
    ASSERT_TRUE(greedy.connect(KIPCServer::endpointPath(kEndpoint)));
    askForBulkPages(greedy, 5);
    // Needed before the next check: sessionCount() is also 0 while the peer has not been admitted
    // yet, and the test would pass without any cut-off.
    ASSERT_TRUE(waitUntil([&] { return m_server->queuedOutputBytes() > 0; }));
    EXPECT_TRUE(waitUntil([this] { return m_server->sessionCount() == 0; }));
    // Ending the session also returns its unsent replies to the budget.
    EXPECT_EQ(m_server->queuedOutputBytes(), 0u);
}
