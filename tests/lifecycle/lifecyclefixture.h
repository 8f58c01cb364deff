#pragma once

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientprivateaccess.h"
#include "kipcclientchannel.h"
#include "kipcserver.h"
#include "klifecycletiming.h"
#include "kplatform.h"
#include "ktarvexclientprivate.h"
#include "ktarvexengine.h"
#include "ktarvexservices.h"
#include "testsupport.h"

namespace lifecycletest {

// Shorter periods and limits for one test; the product's come back with it.
class ScopedLifecycleTiming
{
public:
    explicit ScopedLifecycleTiming(const KLifecycleTiming& timing)
        : m_previous(setLifecycleTimingForTesting(timing))
    {
    }
    ~ScopedLifecycleTiming() { setLifecycleTimingForTesting(m_previous); }

private:
    KLifecycleTiming m_previous;
};

// The operating system as far as finding and starting the server goes: the instance lock is
// whatever the test says, and the launcher always "runs".
class FakePlatform : public KPlatform
{
public:
    KMutexProbe probeMutex(const std::wstring&) override
    {
        return serverRunning ? KMutexProbe::Opened : KMutexProbe::NotFound;
    }
    bool pathExists(const std::wstring&) override { return true; }
    KProcessHandle createProcess(const std::wstring& commandLine, const std::wstring&) override
    {
        launches.push_back(commandLine);
        return KProcessHandle{1};
    }
    void waitForProcess(KProcessHandle, unsigned) override {}
    bool exitCode(KProcessHandle, unsigned long* code) override
    {
        *code = 0;
        return true;
    }
    unsigned long lastError() override { return 0; }
    long processId(KProcessHandle) override { return 1; }
    void closeProcess(KProcessHandle) override {}
    bool isAdministrator() override { return false; }
    bool shellExecuteElevated(const std::wstring&, const std::wstring&) override { return false; }

    bool serverRunning = true;
    std::vector<std::wstring> launches;
};

// The server's side of the service, answering initial as the test scripts it.
class ScriptedServer : public pellum::tarvex::ktarvexservicesCobSvNull
{
public:
    enum class InitialAnswer
    {
        True,
        False,
        Never
    };

    void initial(std::function<void(bool const&)> cob) override
    {
        ++initialCalls;
        if (answer == InitialAnswer::Never) {
            return;
        }
        cob(answer == InitialAnswer::True);
    }
    void getDirsCount(std::function<void(int32_t const&)> cob) override
    {
        heldCounts.push_back(std::move(cob));
    }

    InitialAnswer answer = InitialAnswer::True;
    int initialCalls = 0;
    std::vector<std::function<void(int32_t const&)>> heldCounts;
};

// A search server stand-in on the real endpoint.
class TestServer
{
public:
    TestServer();
    ~TestServer();
    bool listen();
    // The server's own calls to the plug-in go through this stub on the newest connection.
    pellum::tarvex::ktarvexservicesCobClient& stub();
    void closeConnections();

    KIPCServer server;
    std::shared_ptr<ScriptedServer> service = std::make_shared<ScriptedServer>();
    std::vector<std::shared_ptr<KIPCServerConnection>> connections;
    int accepted = 0;
    int disconnects = 0;

private:
    std::unique_ptr<pellum::tarvex::ktarvexservicesCobClient> m_stub;
};

class LifecycleTest : public ::testing::Test
{
protected:
    LifecycleTest();
    ~LifecycleTest() override;

    // Runs a slot of the private object by name, as its timers do.
    void invoke(const char* slot);
    // Lines of the client core and its channel handler, in order.
    std::vector<std::wstring> lifecycleLines() const;
    std::vector<std::wstring> lines(const std::wstring& tag) const { return log.messages(tag); }
    KTarvexClientPrivate* d() const { return KTarvexClientPrivateTestAccess::of(*engine); }
    int connectFailures() const;
    // The host calls initial again from inside its initializedError slot, once, after prepare.
    void retryFromTheErrorSlot(std::function<void()> prepare);

    testsupport::IsolatedHome home;
    testsupport::ScopedEnv plugins;
    FakePlatform platform;
    KPlatform* previousPlatform;
    TestServer server;
    testsupport::LogCapture log;
    std::unique_ptr<KTarvexEngine> engine;
    std::unique_ptr<QSignalSpy> initialized;
    std::unique_ptr<QSignalSpy> initializedError;
    std::unique_ptr<QSignalSpy> connected;
    std::unique_ptr<QSignalSpy> disconnected;
};

}  // namespace lifecycletest
