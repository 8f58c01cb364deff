// The plug-in against a search server that misbehaves: a real process (fault_peer) whose answer
// to each call the test chooses, reached through the real engine, client core and channel.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include "faultsupport.h"
#include "kplatform.h"
#include "kplatform_p.h"
#include "testsupport.h"

using faultsupport::EngineProbe;
using testsupport::waitUntil;
using Replies = std::vector<std::string>;

namespace {

// Long enough to see an answer that should not come.
constexpr int kQuietMs = 500;

class EngineFaults : public ::testing::Test
{
protected:
    EngineFaults() { faultsupport::becomeSubreaper(); }

    bool startPeer(const QStringList& script = {})
    {
        return m_peer.start(QStringLiteral(FAULT_PEER_PATH), script, "ready");
    }

    // After a disconnection: the next initial against a fresh, well-behaved server works.
    void expectRecovery(EngineProbe& probe)
    {
        m_peer.stop();
        // An attempt timer armed before the disconnection is never cancelled: it may have
        // connected again to the old server. The end of every connection is heard of first.
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitUntil([&] { return probe.disconnected >= probe.connected; }));
        ASSERT_TRUE(startPeer());
        const int disconnects = probe.disconnected;
        ASSERT_TRUE(probe.initialize()) << "initial after the disconnection";
        const size_t before = probe.replies.size();
        probe.engine().getDirResults(0, 3);
        ASSERT_TRUE(waitUntil([&] { return probe.replies.size() > before; }));
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(Replies(probe.replies.begin() + long(before), probe.replies.end()),
                  Replies{"dirResults:3"});
        EXPECT_EQ(probe.disconnected, disconnects);
    }

    testsupport::IsolatedHome m_home;
    // A server found missing must not be started for real.
    testsupport::ScopedEnv m_launcher{"VELMOR_OFFICE_LAUNCHER", "/bin/false"};
    faultsupport::Child m_peer;
};

struct PendingCase
{
    const char* name;
    QStringList script;
    bool killedByTest;  // the test kills the server while calls wait for it
    Replies answered;
    int disconnects;
};

TEST_F(EngineFaults, ServerFailingWithCallsPendingAnswersEachOnceOrDropsIt)
{
    const Replies beforeFault{"dirsCount", "fileResult"};
    const std::vector<PendingCase> cases = {
        {"killed while calls wait", {"getFileResult=stall"}, true, {"dirsCount"}, 1},
        {"killed on receiving a call", {"getDirResults=kill"}, false, beforeFault, 1},
        {"exits on receiving a call", {"getDirResults=exit"}, false, beforeFault, 1},
        {"killed halfway through a page", {"getDirResults=halfpage"}, false, beforeFault, 1},
        {"frame longer than allowed", {"getDirResults=badframe"}, false, beforeFault, 1},
        {"reply that does not decode",
         {"getDirResults=garbage"},
         false,
         {"dirsCount", "fileResult", "filesCount"},
         0},
    };
    for (const PendingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(startPeer(c.script));
        EngineProbe probe;
        ASSERT_TRUE(probe.initialize());
        probe.engine().getDirsCount();
        probe.engine().getFileResult(0);
        probe.engine().getDirResults(0, 4000);  // about a megabyte on the wire
        probe.engine().getFilesCount();
        if (c.killedByTest) {
            ASSERT_TRUE(waitUntil([&] { return probe.results() >= 1; }));
            ::kill(pid_t(m_peer.pid()), SIGKILL);
        }
        EXPECT_TRUE(waitUntil([&] {
            return probe.results() >= int(c.answered.size()) && probe.disconnected >= c.disconnects;
        }));
        waitUntil([] { return false; }, kQuietMs);
        EXPECT_EQ(probe.replies, c.answered) << m_home.readLog().toStdString();
        EXPECT_EQ(probe.disconnected, c.disconnects);
        EXPECT_EQ(probe.initializedError, 0);
        EXPECT_EQ(probe.engine().isInitialized(), c.disconnects == 0);
        if (c.disconnects > 0) {
            expectRecovery(probe);
        }
        m_peer.stop();
    }
}

TEST_F(EngineFaults, ServerDyingBeforeItAnswersInitialLeavesTheHostFreeToRetry)
{
    for (const char* action : {"initial=kill", "initial=halfpage"}) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(startPeer({action}));
        EngineProbe probe;
        probe.engine().initial(false);
        EXPECT_TRUE(waitUntil([&] { return probe.disconnected == 1; }));
        waitUntil([] { return false; }, kQuietMs);
        EXPECT_EQ(probe.connected, 1);
        EXPECT_EQ(probe.disconnected, 1);
        EXPECT_EQ(probe.initialized, 0);
        EXPECT_FALSE(probe.engine().isInitialized());
        expectRecovery(probe);
        m_peer.stop();
    }
}

TEST_F(EngineFaults, ServerThatStopsReadingIsCutOffAtTheBufferLimit)
{
    testsupport::LogCapture log;
    ASSERT_TRUE(startPeer({"searchAll=deaf"}));
    EngineProbe probe;
    ASSERT_TRUE(probe.initialize());
    // 16 MiB a call: the writer may hold 256 MiB for a peer, so this needs about seventeen.
    const QString keyword(16 << 20, QLatin1Char('k'));
    int sent = 0;
    while (probe.disconnected == 0 && sent < 40) {
        probe.engine().searchAll(keyword);
        ++sent;
        waitUntil([] { return false; }, 5);
    }
    EXPECT_TRUE(waitUntil([&] { return probe.disconnected == 1; }));
    EXPECT_GE(sent, 16);
    EXPECT_LE(sent, 20);
    bool cutOff = false;
    for (const std::wstring& line : log.messages(L"KIPCClientChannel"))
        cutOff = cutOff || line.find(L"peer does not read") != std::wstring::npos;
    EXPECT_TRUE(cutOff);
    // Requests after the end are refused by the channel, not queued.
    probe.engine().searchAll(QStringLiteral("after"));
    waitUntil([] { return false; }, kQuietMs);
    EXPECT_EQ(probe.disconnected, 1);
    expectRecovery(probe);
}

// As a user, not as root: the launcher's result counts only then.
class UserPlatform : public KPlatform
{
public:
    KMutexProbe probeMutex(const std::wstring& n) override { return sys().probeMutex(n); }
    bool pathExists(const std::wstring& p) override { return sys().pathExists(p); }
    KProcessHandle createProcess(const std::wstring& c, const std::wstring& w) override
    {
        return sys().createProcess(c, w);
    }
    void waitForProcess(KProcessHandle p, unsigned ms) override { sys().waitForProcess(p, ms); }
    bool exitCode(KProcessHandle p, unsigned long* code) override
    {
        return sys().exitCode(p, code);
    }
    unsigned long lastError() override { return sys().lastError(); }
    long processId(KProcessHandle p) override { return sys().processId(p); }
    void closeProcess(KProcessHandle p) override { sys().closeProcess(p); }
    bool isAdministrator() override { return false; }
    bool shellExecuteElevated(const std::wstring&, const std::wstring&) override { return false; }

private:
    static KPlatform& sys() { return systemPlatform(); }
};

TEST_F(EngineFaults, LauncherThatFailsOrHangsEndsInInitializedError)
{
    UserPlatform platform;
    KPlatform* previous = KPlatform::setCurrentForTesting(&platform);
    const QString pidFile = m_home.root() + "/launcher.pid";
    struct Case
    {
        const char* name;
        QByteArray body;
    };
    for (const Case& c :
         {Case{"exits non-zero", "exit 3"},
          Case{"hangs", "echo $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 60"}}) {
        SCOPED_TRACE(c.name);
        const QString script = m_home.root() + "/launcher.sh";
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\n" + c.body + "\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        testsupport::ScopedEnv launcher("VELMOR_OFFICE_LAUNCHER", QFile::encodeName(script));

        EngineProbe probe;
        QElapsedTimer clock;
        clock.start();
        probe.engine().initial(false);
        // The plug-in waits for the launcher 5 s at most; the rest is slack for a busy machine.
        EXPECT_LT(clock.elapsed(), 8000);
        EXPECT_TRUE(waitUntil([&] { return probe.initializedError == 1; }, 2000))
            << m_home.readLog().toStdString();
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(probe.initializedError, 1);
        EXPECT_EQ(probe.initialized + probe.connected, 0);

        QFile pid(pidFile);
        if (pid.open(QIODevice::ReadOnly)) {
            // The plug-in gave up on it, but must still reap it: no zombie left in the host.
            const QString proc = "/proc/" + pid.readAll().trimmed();
            ::kill(pid_t(proc.mid(6).toLongLong()), SIGKILL);
            pid.remove();
            EXPECT_TRUE(waitUntil([&] { return !QFile::exists(proc); })) << "not reaped";
        }
    }
    KPlatform::setCurrentForTesting(previous);
}

}  // namespace
