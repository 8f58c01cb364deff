// The channel's own defences against a peer that misbehaves at the byte level: one that starts a
// frame and stalls, one that stops reading, one that runs as another user.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <cstring>

#include "kipcclientchannel.h"
#include "kipcserver.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "service/kserver.h"
#include "testsupport.h"

using apache::thrift::transport::TMemoryBuffer;
using pellum::tarvex::ktarvexservicesCobClient;
using testsupport::waitUntil;

namespace {

const std::wstring kEndpoint = L"__Tarvex__Server__";
constexpr int kDeadlineMs = 1500;

void idle(int ms)
{
    // The predicate never holds, so this waits the full time, and events go on being handled
    // meanwhile.
    waitUntil([] { return false; }, ms);
}

QByteArray endpointFile()
{
    return QFile::encodeName(KIPCServer::endpointPath(kEndpoint));
}

// A raw socket to the endpoint; -1 when it cannot connect.
int rawConnect(const QByteArray& path = endpointFile())
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendBytes(int fd, const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error where SIGPIPE would end the test
    // process. A partial write counts as failure too.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// True once the other end has closed. What it sent before is read away in the same call, so
// the wait does not grow with the amount the socket holds.
bool closedByPeer(int fd)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // 0 is an orderly close, and errors such as ECONNRESET count as closed too; EAGAIN and
        // EINTR mean the connection is still there. Any data read is lost, so collect a reply
        // before calling this.
        if (n <= 0)
            return n == 0 || (errno != EAGAIN && errno != EINTR);
    }
}

// One framed getDirsCount call as the plug-in sends it.
std::string dirsCountCall(uint32_t id)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    protocol.writeMessageBegin("getDirsCount", apache::thrift::protocol::T_CALL, 0);
    pellum::tarvex::ktarvexservices_getDirsCount_pargs args;
    args.write(&protocol);
    protocol.writeMessageEnd();
    const std::string body = buffer->getBufferAsString();
    // The length covers the single byte and the four id bytes after it, but not itself. This call
    // has a body of 17 bytes, so the length is 22 and the whole frame 26.
    const uint32_t length = uint32_t(body.size()) + 5;
    std::string frame;
    // Most significant byte first: a length of 22 is sent as 00 00 00 16 in hex.
    for (int shift : {24, 16, 8, 0})
        frame.push_back(char(length >> shift));
    frame.push_back('\x01');
    for (int shift : {24, 16, 8, 0})
        frame.push_back(char(id >> shift));
    return frame + body;
}

// A host as the plug-in builds one, minus the engine.
struct Host
{
    Host()
    {
        channel = std::make_shared<KIPCClientChannel>(std::make_shared<KChannelNotifyHandler>());
        stub = std::make_shared<ktarvexservicesCobClient>(channel, ktarvexProtocolFactory().get());
    }
    bool connect()
    {
        channel->connectToServer(kEndpoint, 3000);
        return waitUntil([this] { return channel->state() == ConnectedState; });
    }
    int dirsCount()
    {
        // Stays -1 when no reply comes in time, so callers test for a result of at least 0.
        int answer = -1;
        stub->getDirsCount(
            [&answer](ktarvexservicesCobClient* c) { answer = c->recv_getDirsCount(); });
        waitUntil([&answer] { return answer >= 0; });
        return answer;
    }
    std::shared_ptr<KIPCClientChannel> channel;
    std::shared_ptr<ktarvexservicesCobClient> stub;
};

TEST(ChannelFaults, ServerDropsAPeerThatLeavesAFrameUnfinishedAndServesTheOthers)
{
    testsupport::IsolatedHome home;
    QDir().mkpath(home.home() + "/docs");
    orxlite::testing::setPartialFrameDeadline(kDeadlineMs);
    // The deadline is a global setting; the guard puts it back even when a failed ASSERT leaves
    // the test early.
    auto restore = qScopeGuard([] { orxlite::testing::setPartialFrameDeadline(10000); });
    ktarvex::server::KServer server(ktarvex::server::KServerOptions::defaults());
    ASSERT_TRUE(server.listen());
    server.startIndex();
    Host good;
    ASSERT_TRUE(good.connect());

    const std::string call = dirsCountCall(1);
    const int stalled = rawConnect();   // half a frame, then nothing
    const int trickler = rawConnect();  // a frame a byte at a time, never finished in time
    const int slow = rawConnect();      // a frame in two parts, well within the deadline
    ASSERT_GE(stalled, 0);
    ASSERT_GE(trickler, 0);
    ASSERT_GE(slow, 0);
    // One session for the good host and one for each of the three raw sockets.
    ASSERT_TRUE(waitUntil([&] { return server.sessionCount() == 4; }));
    ASSERT_TRUE(sendBytes(stalled, call.substr(0, call.size() / 2)));
    // Six of the nine header bytes: the length, the byte after it and the first byte of the id, so
    // the split falls inside the header.
    ASSERT_TRUE(sendBytes(slow, call.substr(0, 6)));
    // Gives the server time to see the first part alone; 100 ms is far below the 1500 ms deadline.
    idle(100);
    ASSERT_TRUE(sendBytes(slow, call.substr(6)));

    std::string slowReply;
    size_t trickled = 0;
    const bool dropped = waitUntil(
        [&] {
            // The last byte is held back so that the frame can never complete. At one byte in 150
            // ms or more, the other 25 need at least 3.6 s, so the 1500 ms deadline passes while
            // bytes are still arriving.
            if (trickled < call.size() - 1 && sendBytes(trickler, call.substr(trickled, 1)))
                ++trickled;
            char buffer[256];
            const ssize_t n = ::recv(slow, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
                slowReply.append(buffer, size_t(n));
            EXPECT_GE(good.dirsCount(), 0) << "the other host waits on the stalled peers";
            idle(kDeadlineMs / 10);
            return closedByPeer(stalled) && closedByPeer(trickler);
        },
        kDeadlineMs * 4);
    EXPECT_TRUE(dropped);
    EXPECT_GT(trickled, 1u);
    EXPECT_GE(slowReply.size(), 9u) << "a frame finished in time is answered";
    EXPECT_FALSE(closedByPeer(slow));
    EXPECT_TRUE(waitUntil([&] { return server.sessionCount() == 2; }));
    EXPECT_GE(good.dirsCount(), 0);
    for (int fd : {stalled, trickler, slow})
        ::close(fd);
}

TEST(ChannelFaults, ServerCutsOffAPeerThatStopsReading)
{
    testsupport::IsolatedHome home;
    testsupport::LogCapture log;
    KIPCServer listener;
    std::shared_ptr<KIPCServerConnection> connection;
    int disconnects = 0;
    listener.setConnectionHandler([&](std::shared_ptr<KIPCServerConnection> c) {
        c->setDisconnectHandler([&disconnects] { ++disconnects; });
        connection = std::move(c);
    });
    ASSERT_TRUE(listener.listen(kEndpoint));
    const int deaf = rawConnect();
    ASSERT_GE(deaf, 0);
    ASSERT_TRUE(waitUntil([&] { return connection != nullptr; }));

    // Big calls of the server to a host that never reads them: 16 MiB each against a bound
    // of 256 MiB held for one peer.
    TMemoryBuffer message;
    const std::string chunk(16 << 20, 'x');
    message.write(reinterpret_cast<const uint8_t*>(chunk.data()), uint32_t(chunk.size()));
    TMemoryBuffer reply;
    int sent = 0;
    bool refused = false;
    while (!refused && sent < 40) {
        try {
            connection->sendAndRecvMessage([] { ADD_FAILURE() << "a reply from a deaf peer"; },
                                           &message, &reply);
            ++sent;
        } catch (const apache::thrift::transport::TTransportException&) {
            refused = true;
        }
        idle(1);
    }
    EXPECT_TRUE(refused);
    // 256 MiB divided by 16 MiB is 16 calls. The limits leave room for framing bytes, which can
    // make the sixteenth too much, and for data the socket has already taken.
    EXPECT_GE(sent, 15);
    EXPECT_LE(sent, 20);
    EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }));
    EXPECT_FALSE(connection->isOpen());
    EXPECT_TRUE(waitUntil([&] { return closedByPeer(deaf); }));
    // Time for a second, unwanted disconnect notice to arrive before the count is checked again.
    idle(100);
    EXPECT_EQ(disconnects, 1);
    ::close(deaf);
}

// Runs fn in a child process as user 65534 that may still reach root's private files, so that
// only the peer check can refuse it. The child's exit status: fn's result.
pid_t runAsOtherUser(const std::function<int()>& fn)
{
    // The parent gets the child's pid, or -1 when fork fails, and returns; the code below runs in
    // the child alone. It ends with _exit so that the exit handlers inherited from the test
    // process do not run there.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_KEEPCAPS, 1);
    // The group must go first, since changing it needs the rights that leaving user 0 takes away.
    // Exit codes 90 and 91 keep a failed set-up apart from fn's own results.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(90);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface takes two entries of 32 bits; CAP_DAC_OVERRIDE lies in
    // the first. PR_SET_KEEPCAPS preserved only the permitted set across the user change, so the
    // effective one has to be raised again here.
    __user_cap_data_struct data[2]{};
    data[0].permitted = data[0].effective = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0)
        ::_exit(91);
    ::_exit(fn());
}

int waitChild(pid_t pid)
{
    // -1 does not read as a normal exit, so a child still running after 10 s is killed and reaped
    // below, and the caller gets -1.
    int status = -1;
    waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(ChannelFaults, PeersOfAnotherUserAreRefusedBothWays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    testsupport::IsolatedHome home;
    testsupport::LogCapture log;
    const std::string call = dirsCountCall(1);

    {
        SCOPED_TRACE("a host of another user connects to the server");
        KIPCServer listener;
        int accepted = 0;
        listener.setConnectionHandler([&](std::shared_ptr<KIPCServerConnection>) { ++accepted; });
        ASSERT_TRUE(listener.listen(kEndpoint));
        const QByteArray path = endpointFile();
        // The child returns 2 when it cannot connect, 3 when nothing happens for 5 s and 4 when it
        // gets data or another error; only 0 means refused.
        const pid_t child = runAsOtherUser([&call, &path] {
            const int fd = rawConnect(path);
            if (fd < 0)
                return 2;
            sendBytes(fd, call);
            pollfd p{fd, POLLIN, 0};
            char byte;
            // Refused means closed without a word (reset, as the call was never read).
            if (::poll(&p, 1, 5000) != 1)
                return 3;
            const ssize_t n = ::recv(fd, &byte, 1, 0);
            return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4;
        });
        EXPECT_EQ(waitChild(child), 0);
        EXPECT_EQ(accepted, 0);
        bool logged = false;
        for (const std::wstring& line : log.messages(L"KIPCServer"))
            logged = logged || line.find(L"refused a peer of another user") != std::wstring::npos;
        EXPECT_TRUE(logged);
    }
    {
        SCOPED_TRACE("a server of another user listens on the endpoint");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // Computed here: the other user may not use root's runtime directory as its own.
        const QByteArray path = endpointFile();
        const pid_t child = runAsOtherUser([&ready, &path] {
            ::unlink(path.constData());
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(fd, 4) != 0)
                return 2;
            ::chmod(path.constData(), 0777);
            // Sent only after bind and listen have succeeded, so the parent does not connect
            // before the socket is ready.
            char go = 'r';
            (void)::write(ready[1], &go, 1);
            const int peer = ::accept(fd, nullptr, nullptr);
            char byte;
            // Held open until the other side gives up on it.
            return peer >= 0 && ::recv(peer, &byte, 1, 0) == 0 ? 0 : 3;
        });
        ::close(ready[1]);
        char go = 0;
        // Blocks until the child is listening. The parent has closed its own write end, so if the
        // child exits early the read returns 0 and the ASSERT fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        ::close(ready[0]);

        struct Notify : KChannelNotifyHandler
        {
            void onConnected() override { ++connected; }
            void onError(LocalSocketError e) override { errors.push_back(e); }
            int connected = 0;
            std::vector<LocalSocketError> errors;
        };
        auto notify = std::make_shared<Notify>();
        {
            // The channel lives in this inner block so that it is gone before waitChild: by then
            // at the latest the child's recv returns 0, and the child can exit.
            KIPCClientChannel channel(notify);
            channel.connectToServer(kEndpoint, 3000);
            EXPECT_TRUE(waitUntil([&] { return !notify->errors.empty(); }));
            // Leaves time for a late onConnected or a second error, so the checks below see
            // exactly one refusal.
            idle(100);
            EXPECT_EQ(notify->connected, 0);
            EXPECT_EQ(notify->errors, std::vector<LocalSocketError>{SocketAccessError});
            EXPECT_EQ(channel.state(), UnconnectedState);
        }
        EXPECT_EQ(waitChild(child), 0);
    }
}

}  // namespace
