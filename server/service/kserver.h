#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index/kindexservice.h"
#include "klogepisodes.h"
#include "kserverlog.h"
#include "kthreadpool.h"
#include "service/ksession.h"

class KIPCServer;
class KIPCServerConnection;

namespace ktarvex {
namespace server {

class KIndexService;
class KHotkeyRegistrar;
class KStatusFile;
struct KServerConfig;

struct KServerOptions
{
    QString configPath;
    QString dbPath;
    QString statePath;   // what the server keeps of its own (the hot key), beside the database
    QString statusPath;  // what `ktarvex status` shows; empty: not published
    std::wstring endpoint;
    // A session with nothing to do for this long gives its hits back; they are searched again
    // when its host next reads them.
    std::chrono::milliseconds idleHitsRelease{30000};
    // The desktop's own registrar unless set (tests give one that needs no display).
    std::function<std::unique_ptr<KHotkeyRegistrar>()> hotkeyRegistrar;

    // The configuration file, the index database below the suite's home, the state file beside
    // it, the service endpoint.
    static KServerOptions defaults();
};

// The running service: the index, the endpoint and one session per connected host.
// Lives on the thread that runs its event loop.
class KServer : public QObject, public KSessionHost
{
    Q_OBJECT
public:
    static constexpr size_t kMaxHotkeyBytes = 256;
    static constexpr size_t kMaxCommandBytes = 32767;

    explicit KServer(KServerOptions options, QObject* parent = nullptr);
    ~KServer() override;

    // Loads or builds the index in the background.
    void startIndex();
    // False (logged) when the endpoint cannot be opened.
    bool listen();
    // A session without a connection, driven by direct calls.
    std::shared_ptr<KSession> openSession(std::shared_ptr<KSessionNotifier> notifier);
    void closeSession(KSession& session);
    size_t sessionCount() const { return m_sessions.size(); }
    size_t queuedOutputBytes() const;
    // Stores the index, closes every connection and the endpoint.
    void shutdown();

    KIndexService& indexService() { return *m_index; }

    std::shared_ptr<const KIndexView> currentView() const override;
    bool isIndexReady() const override;
    KThreadPool& searchPool() override { return m_searchPool; }
    QObject* mainContext() override { return this; }
    bool storeHotkey(const std::string& keys, const std::string& command) override;
    void requestQuit() override;
    void dropSession(KSession& session) override;
    void sessionIdle() override;
    KPageTurns& pageTurns() override { return *m_pageTurns; }
    KHitsCache& hitsCache() override { return m_hitsCache; }

Q_SIGNALS:
    // A host asked the service to end; its reply is on the way.
    void quitRequested();

private:
    struct Slot
    {
        uint64_t id;
        std::shared_ptr<KSession> session;
        std::shared_ptr<KIPCServerConnection> connection;  // null for a direct session
    };

    void onConnection(std::shared_ptr<KIPCServerConnection> connection);
    void forEachSession(void (KSession::*event)());
    void endAllSessions();
    uint64_t idOf(const KSession& session) const;
    void removeSession(uint64_t id);
    void removeSessionLater(uint64_t id);
    void releaseIdleHits();
    void registerStoredHotkey(const KServerConfig& config);
    void scheduleStatus();
    void publishStatus();

    KServerOptions m_options;
    // Threads of their own, so that searches never wait behind a walk or a database write; the
    // index scans in parallel itself, and a few keep several hosts' searches apart.
    KThreadPool m_searchPool{std::max(2u, std::min(4u, KThreadPool::affinityThreads()))};
    std::unique_ptr<KIndexService> m_index;
    std::unique_ptr<KIPCServer> m_listener;
    std::unique_ptr<KHotkeyRegistrar> m_hotkey;
    std::vector<Slot> m_sessions;
    uint64_t m_nextSessionId = 1;
    // Hands the heap's free pages back once requests have paused: pages, sorts and replies leave
    // megabytes behind that the next burst would only partly reuse.
    QTimer m_trimTimer;
    QTimer m_idleTimer;
    std::shared_ptr<KPageTurns> m_pageTurns = std::make_shared<KPageTurns>(this);
    KHitsCache m_hitsCache;
    // Hosts that come and go by the hundred get a line per burst, not one each.
    KLogEpisodes m_connectionLog{[](const QString& line) { serverLog(line); }};
    std::unique_ptr<KStatusFile> m_statusFile;
    std::vector<std::string> m_roots, m_configWarnings;
    bool m_configFound = false;
    QTimer m_statusTimer;
    KIndexStatus::State m_publishedState = KIndexStatus::State::Building;
};

// Process-wide allocator settings of the server, made before anything large is allocated.
void configureServerMemory();

// The whole life of the server process: the instance lock, the service, until quitServer.
// Writes the launcher's ready byte to readyFd (unless it is negative) and closes it.
int runServerEntryPoint(int readyFd);

}  // namespace server
}  // namespace ktarvex
