/*
 * Runs a client channel and a listening server in one process, with Thrift stubs on top, and
 * checks connection state, reply matching, disconnection and who may use an endpoint. The fixture
 * builds a fresh server, notify handler, channel and stub for each test. Results arrive through
 * the event loop, so tests wait with waitUntil for a counter or list of the recording classes to
 * reach its value before they look further. The last two tests fork a child under a second uid and
 * skip themselves unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "channelpeer.h"
#include "ktarvexprotocol.h"
#include "testsupport.h"

using namespace channeltest;
using apache::thrift::transport::TTransportException;
using pellum::tarvex::ktarvexservicesCobClient;
using testsupport::waitUntil;

namespace {

const std::wstring kName = L"__Channel__Test__";

// Members are built in the order declared and destroyed in reverse. The home folder comes first
// because the endpoint is created below it, and the server listens before a test makes the channel
// connect.
class ChannelTest : public ::testing::Test
{
protected:
    // Waits for both ends, since the client's notification and the server's accepted connection
    // come separately. Counting from the earlier value lets a test connect twice; the size check
    // then also needs the server to have let go of the previous connection.
    void connect()
    {
        const int before = notify->connected;
        channel->connectToServer(kName, 3000);
        ASSERT_TRUE(waitUntil(
            [&] { return notify->connected == before + 1 && server->connections.size() == 1; }));
    }

    testsupport::IsolatedHome home;
    testsupport::LogCapture log;
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(kName);
    std::shared_ptr<RecordingNotify> notify = std::make_shared<RecordingNotify>();
    std::shared_ptr<KIPCClientChannel> channel = std::make_shared<KIPCClientChannel>(notify);
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory = ktarvexProtocolFactory();
    // The stub gets a bare pointer to the factory, so the factory is declared above it and
    // outlives it.
    std::unique_ptr<ktarvexservicesCobClient> stub =
        std::make_unique<ktarvexservicesCobClient>(channel, factory.get());
};

TEST_F(ChannelTest, ConnectsAtOnceAndNotifiesOnTheNextTurnOfTheLoop)
{
    EXPECT_EQ(channel->state(), UnconnectedState);
    EXPECT_FALSE(channel->good());
    // The state changes before this call returns, but the owner is told only once the loop runs,
    // so a handler is not entered from inside its owner's own call.
    channel->connectToServer(kName, 3000);
    EXPECT_EQ(channel->state(), ConnectedState);
    EXPECT_TRUE(channel->good());
    EXPECT_FALSE(channel->error());
    EXPECT_EQ(notify->connected, 0);
    ASSERT_TRUE(waitUntil([&] { return notify->connected == 1; }));

    // The server accepts on its own schedule, and front() below needs the connection to be there.
    ASSERT_TRUE(waitUntil([&] { return server->connections.size() == 1; }));
    server->connections.front()->close();
    ASSERT_TRUE(waitUntil([&] { return notify->disconnected == 1; }));
    EXPECT_EQ(channel->state(), UnconnectedState);
    EXPECT_FALSE(channel->good());
    EXPECT_EQ(notify->connected, 1);
    EXPECT_EQ(server->disconnects, 1);
}

// Three calls of one method are left open while a fourth is answered at once, then the three are
// completed in a mixed order.
TEST_F(ChannelTest, RepliesAreMatchedToTheirCallsWhenAnsweredOutOfOrder)
{
    connect();
    // Pairs of the call's number and the count it received.
    std::vector<std::pair<int, int32_t>> answers;
    for (int call = 0; call < 3; ++call) {
        stub->getDirsCount([&answers, call](ktarvexservicesCobClient* c) {
            answers.emplace_back(call, c->recv_getDirsCount());
        });
    }
    std::string entryName;
    stub->getDirResult(
        [&](ktarvexservicesCobClient* c) {
            pellum::tarvex::KTarvexIPCSearchEntry entry;
            c->recv_getDirResult(entry);
            entryName = entry.m_name;
        },
        7);
    ASSERT_TRUE(waitUntil(
        [&] { return server->service->deferredCounts.size() == 3 && !entryName.empty(); }));
    EXPECT_EQ(entryName, "entry7");
    // The fourth call has overtaken the three before it, so an open call does not hold up later
    // ones.
    EXPECT_TRUE(answers.empty());

    auto& counts = server->service->deferredCounts;
    // Call n is given (n + 1) * 10, so a reply handed to the wrong call would show: call 2 must
    // get 30, call 0 gets 10 and call 1 gets 20. The expected list is in order of answering, not
    // of calling.
    counts[2](30);
    counts[0](10);
    counts[1](20);
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 3; }));
    const std::vector<std::pair<int, int32_t>> expected{{2, 30}, {0, 10}, {1, 20}};
    EXPECT_EQ(answers, expected);
}

// The roles are turned round: the server's connection serves as the channel of a stub, and the
// client end holds the processor.
TEST_F(ChannelTest, ServerCallsReachTheProcessorAndAreAnsweredWhenItCompletesLater)
{
    auto clientService = std::make_shared<ScriptedService>();
    // Set before connecting, so that it is in place when the first call from the server arrives.
    channel->setServiceProcessor(makeProcessor(clientService));
    connect();
    auto serverStub =
        std::make_unique<ktarvexservicesCobClient>(server->connections.front(), factory.get());
    bool sortAnswered = false;
    bool initializedAnswered = false;
    serverStub->sortByFileNameFinished(
        [&](ktarvexservicesCobClient* c) {
            c->recv_sortByFileNameFinished();
            sortAnswered = true;
        },
        true);
    serverStub->initialized([&](ktarvexservicesCobClient* c) {
        c->recv_initialized();
        initializedAnswered = true;
    });
    // Sent second but answered first: ScriptedService completes initialized at once and keeps the
    // completion of the sort call.
    ASSERT_TRUE(waitUntil([&] { return initializedAnswered; }));
    EXPECT_EQ(clientService->initializedCalls, 1);
    ASSERT_EQ(clientService->sortResults, std::vector<bool>{true});
    EXPECT_FALSE(sortAnswered);

    // The processor's buffers must still be alive when its handler finishes after the fact.
    clientService->deferredVoids.front()();
    EXPECT_TRUE(waitUntil([&] { return sortAnswered; }));
    // Running a completion does not take it out of the list. Without this the service would hold a
    // completion that in turn holds the service, and neither would be freed.
    clientService->dropCompletions();
}

TEST_F(ChannelTest, SendingWhileNotConnectedRaisesNotOpen)
{
    // Used for both ways of being unconnected: before the first connection and after one was lost.
    // The exception must come out of the stub call itself, as no reply will ever run the callback.
    auto expectNotOpen = [&] {
        try {
            stub->getDirsCount([](ktarvexservicesCobClient*) {});
            ADD_FAILURE() << "no exception";
        } catch (const TTransportException& e) {
            EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
        }
    };
    expectNotOpen();
    connect();
    server->connections.front()->close();
    // The client learns of the server's close only through the loop; until then it would still
    // take itself for connected.
    ASSERT_TRUE(waitUntil([&] { return notify->disconnected == 1; }));
    expectNotOpen();
}

TEST_F(ChannelTest, CallsPendingAtADisconnectionAreDropped)
{
    connect();
    int completions = 0;
    stub->getDirsCount([&](ktarvexservicesCobClient*) { ++completions; });
    // The call must have reached the service before the close, so that it is truly pending and its
    // held answer can be given afterwards.
    ASSERT_TRUE(waitUntil([&] { return server->service->deferredCounts.size() == 1; }));
    server->connections.front()->close();
    ASSERT_TRUE(waitUntil([&] { return notify->disconnected == 1; }));
    // Answering on a closed connection is harmless.
    server->service->deferredCounts.front()(5);

    // A new connection numbers afresh and works.
    connect();
    stub->getDirResult([&](ktarvexservicesCobClient*) { ++completions; }, 1);
    ASSERT_TRUE(waitUntil([&] { return completions == 1; }));
    // The same channel object announced both connections.
    EXPECT_EQ(notify->connected, 2);
}

TEST_F(ChannelTest, NothingRunsAfterTheChannelIsDestroyed)
{
    connect();
    bool ran = false;
    stub->getDirsCount([&](ktarvexservicesCobClient*) { ran = true; });
    ASSERT_TRUE(waitUntil([&] { return server->service->deferredCounts.size() == 1; }));
    // The stub shares ownership of the channel, so both must go before the channel is destroyed.
    // The answer given next then belongs to a call whose client no longer exists.
    stub.reset();
    channel.reset();
    server->service->deferredCounts.front()(3);
    EXPECT_TRUE(waitUntil([&] { return server->disconnects == 1; }));
    EXPECT_FALSE(ran);
    // Destroying the channel is not reported to its owner as a disconnection.
    EXPECT_EQ(notify->disconnected, 0);

    // Destroying a channel from its own disconnected notification is allowed as well.
    auto second = std::make_shared<RecordingNotify>();
    auto doomed = std::make_shared<KIPCClientChannel>(second);
    // The hook drops the last reference to the channel while that channel is still inside its
    // notification. The handler itself lives on, as the test holds it too.
    second->onDisconnectedHook = [&] { doomed.reset(); };
    doomed->connectToServer(kName, 3000);
    ASSERT_TRUE(
        waitUntil([&] { return second->connected == 1 && server->connections.size() == 1; }));
    server->connections.front()->close();
    EXPECT_TRUE(waitUntil([&] { return !doomed; }));
}

TEST_F(ChannelTest, ExceptionsFromACompletionAreLoggedAndTheChannelGoesOn)
{
    connect();
    // This completion throws without reading its reply. The second call has to complete normally
    // all the same.
    stub->getDirResult([](ktarvexservicesCobClient*) { throw std::runtime_error("boom"); }, 1);
    std::string name;
    stub->getDirResult(
        [&](ktarvexservicesCobClient* c) {
            pellum::tarvex::KTarvexIPCSearchEntry entry;
            c->recv_getDirResult(entry);
            name = entry.m_name;
        },
        2);
    ASSERT_TRUE(waitUntil([&] { return !name.empty(); }));
    EXPECT_EQ(name, "entry2");
    const auto lines = log.messages(L"KIPCClientChannel");
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"completion failed: boom"), lines.end());
    EXPECT_TRUE(channel->good());
}

TEST_F(ChannelTest, AFailedConnectIsReportedFromTheLoopAndNotAsADisconnection)
{
    channel->connectToServer(L"__Nobody__Listens__", 3000);
    // State and error are set when connectToServer returns, while the handler hears of them only
    // from the loop, hence the empty list two lines on.
    EXPECT_EQ(channel->state(), UnconnectedState);
    EXPECT_TRUE(channel->error());
    EXPECT_TRUE(notify->errors.empty());
    ASSERT_TRUE(waitUntil([&] { return !notify->errors.empty(); }));
    EXPECT_EQ(notify->errors.front(), ServerNotFoundError);
    EXPECT_EQ(notify->disconnected, 0);
    EXPECT_EQ(notify->connected, 0);
}

TEST_F(ChannelTest, EndpointIsOwnerOnlyAndOnlyAStaleOneIsReplaced)
{
    const QByteArray path = QFile::encodeName(KIPCServer::endpointPath(kName));
    struct stat st
    {
    };
    // lstat looks at the file itself and does not follow a link.
    ASSERT_EQ(::lstat(path.constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask leaves out the file type bits; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KIPCServer rival;
    // The fixture's server is alive on this name, so a second listener must fail instead of taking
    // the endpoint over.
    EXPECT_FALSE(rival.listen(kName));
    EXPECT_FALSE(rival.errorString().isEmpty());

    // A socket file nobody listens on is what a crashed server leaves behind.
    const std::wstring staleName = L"__Stale__";
    const QByteArray stalePath = QFile::encodeName(KIPCServer::endpointPath(staleName));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(stalePath.begin(), stalePath.end(), address.sun_path);
    // bind creates the socket file and close leaves it behind. As listen is not called, a
    // connection attempt finds nobody there.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    EXPECT_TRUE(rival.listen(staleName)) << rival.errorString().toStdString();
    rival.close();
    // Closing a listener removes its socket file.
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(stalePath)));
}

// Opens the path from the endpoint up to others, as a careless administrator might.
void openUpTo(const QString& root, const QString& path)
{
    // Climbs from the folder of path to root: for /r/a/s below /r it visits /r/a and /r, then
    // stops at /. Mode 0711 lets others pass through a folder without listing it.
    for (QString p = QFileInfo(path).path(); p.startsWith(root); p = QFileInfo(p).path()) {
        ::chmod(QFile::encodeName(p).constData(), 0711);
    }
    ::chmod(QFile::encodeName(root).constData(), 0711);
    ::chmod(QFile::encodeName(path).constData(), 0777);
}

// With the file permissions opened up, the child's connect succeeds, so the refusal has to come
// from the server's own look at the peer.
TEST_F(ChannelTest, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under a second uid";
    }
    const QString path = KIPCServer::endpointPath(kName);
    openUpTo(home.root(), path);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit codes tell the parent what happened: 2 for no change of user, 3 for no connection,
        // 1 for an answer received, 0 for a refusal.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        RawPeer peer;
        if (!peer.connectTo(path)) {
            ::_exit(3);
        }
        peer.send(frame(kCall, 1, getDirResultCall(1)));
        char byte;
        // Refused means closed (or reset, our call being unread) without an answer.
        const ssize_t n = ::recv(peer.fd(), &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = -1;
    // Polled instead of blocking, so that the loop keeps running and can turn the child away while
    // the child waits in recv.
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A refused peer never shows up as a connection, nor as a disconnection.
    EXPECT_TRUE(server->connections.empty());
    EXPECT_EQ(server->disconnects, 0);
}

TEST_F(ChannelTest, AnEndpointServedByAnotherUserIsNotConnected)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener under a second uid";
    }
    // The other user's listener is made in a folder of its own, then put where ours would be.
    const QString foreignDir = home.root() + "/foreign";
    ASSERT_EQ(::mkdir(QFile::encodeName(foreignDir).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(foreignDir).constData(), 65534, 65534), 0);
    // Nothing called x exists there; the name only makes the climb start at the foreign folder
    // itself.
    openUpTo(home.root(), foreignDir + "/x");
    const QByteArray foreignPath = QFile::encodeName(foreignDir + "/sock");
    // Through ready the child reports that it is listening; done keeps it alive until the parent
    // closes its end. Each side closes the ends it does not use, or the child would never see the
    // end of done.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(foreignPath.begin(), foreignPath.end(), address.sun_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(3);
        }
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Our own listener must be gone before the foreign socket takes its place.
    server.reset();
    const QByteArray endpoint = QFile::encodeName(KIPCServer::endpointPath(kName));
    // A socket keeps its listener when its file is renamed, so connecting to our endpoint now
    // reaches the child.
    ASSERT_EQ(::rename(foreignPath.constData(), endpoint.constData()), 0);

    channel->connectToServer(kName, 3000);
    EXPECT_EQ(channel->state(), UnconnectedState);
    EXPECT_TRUE(channel->error());
    EXPECT_TRUE(waitUntil([&] { return !notify->errors.empty(); }));
    // Exactly one error, and an access error: the listener was found but not accepted.
    EXPECT_EQ(notify->errors, std::vector<LocalSocketError>{SocketAccessError});
    EXPECT_EQ(notify->connected, 0);

    ::close(done[1]);
    ::close(ready[0]);
    // With done closed, the child's read has ended and it exits, so a blocking wait is enough
    // here.
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
