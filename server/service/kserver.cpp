#include "service/kserver.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <cerrno>

#include "hotkey/khotkey.h"
#include "index/kindexservice.h"
#include "kentrypoint.h"
#include "kipcserver.h"
#include "kplatform.h"
#include "kserverlog.h"
#include "ktarvexnames.h"
#include "ktarvexprotocol.h"
#include "service/kpagereply.h"
#include "service/kserverconfig.h"
#include "service/kserverstate.h"
#include "service/kservicehandler.h"
#include "service/kstatusfile.h"
#include "vrtdirs.h"

namespace ktarvex {
namespace server {

namespace {

bool hasControlCharacter(const std::string& s)
{
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

}  // namespace

KServerOptions KServerOptions::defaults()
{
    KServerOptions options;
    options.configPath = KServerConfig::defaultPath();
    options.dbPath = tarvexDatabasePathBelow(vrt::dirs::officeHome());
    options.statePath = QFileInfo(options.dbPath).path() + QStringLiteral("/tarvex-state.json");
    options.statusPath = KStatusFile::defaultPath();
    options.endpoint = kTarvexEndpointName;
    return options;
}

KServer::KServer(KServerOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options))
{
    KServerConfig config = KServerConfig::load(m_options.configPath, &m_configWarnings);
    for (const std::string& warning : m_configWarnings)
        serverWarning(QString::fromStdString(warning));
    m_configFound = QFileInfo::exists(m_options.configPath);
    m_roots = config.roots;
    m_statusFile = std::make_unique<KStatusFile>(m_options.statusPath);
    m_hotkey = m_options.hotkeyRegistrar ? m_options.hotkeyRegistrar()
                                         : KHotkeyRegistrar::createForDesktop();
    registerStoredHotkey(config);
    m_index = std::make_unique<KIndexService>(std::move(config), m_options.dbPath);
    m_index->setReadyListener([this] {
        serverLog(QStringLiteral("index ready"));
        // Before the hosts hear of it: a status read once their search is answered says ready.
        scheduleStatus();
        forEachSession(&KSession::indexReady);
    });
    m_index->setChangeListener([this] {
        forEachSession(&KSession::indexChanged);
        scheduleStatus();
    });
    m_index->setStatusListener([this] { scheduleStatus(); });
    // A few times a second at most, however fast the walk or the changes go.
    m_statusTimer.setSingleShot(true);
    m_statusTimer.setInterval(250);
    connect(&m_statusTimer, &QTimer::timeout, this, &KServer::publishStatus);
    m_trimTimer.setSingleShot(true);
    m_trimTimer.setInterval(300);
    connect(&m_trimTimer, &QTimer::timeout, this, [] { malloc_trim(0); });
    m_idleTimer.setInterval(std::max<int>(10, int(m_options.idleHitsRelease.count() / 2)));
    connect(&m_idleTimer, &QTimer::timeout, this, &KServer::releaseIdleHits);
    m_idleTimer.start();
}

size_t KServer::queuedOutputBytes() const
{
    return m_listener ? m_listener->queuedOutputBytes() : 0;
}

void KServer::releaseIdleHits()
{
    const auto since = std::chrono::steady_clock::now() - m_options.idleHitsRelease;
    bool released = false;
    for (const Slot& slot : m_sessions)
        released |= slot.session->releaseIfIdleSince(since);
    if (released)
        m_trimTimer.start();
}

void KServer::sessionIdle()
{
    if (QThread::currentThread() == thread())
        m_trimTimer.start();
    else
        QMetaObject::invokeMethod(
            this, [this] { m_trimTimer.start(); }, Qt::QueuedConnection);
}

KServer::~KServer()
{
    // Searches still running post their results here; none may outlive the server.
    m_searchPool.cancelQueued();
    endAllSessions();
    m_searchPool.waitForDone();
    m_listener.reset();
    m_index.reset();
}

void KServer::startIndex()
{
    m_index->start();
    publishStatus();
}

// A new state of the index is published at once, as hosts may act on it; the rest waits.
void KServer::scheduleStatus()
{
    if (m_index->state() != m_publishedState)
        publishStatus();
    else if (!m_statusTimer.isActive())
        m_statusTimer.start();
}

void KServer::publishStatus()
{
    KStatusFacts facts;
    facts.roots = m_roots;
    facts.index = m_index->status();
    facts.configPath = m_configFound ? m_options.configPath : QString();
    facts.configWarnings = m_configWarnings;
    facts.rescanSeconds = m_index->rescanInterval() / 1000;
    m_statusFile->write(facts);
    m_publishedState = facts.index.state;
    m_statusTimer.stop();
    // The walk's progress moves without telling anyone.
    if (facts.index.state != KIndexStatus::State::Ready)
        m_statusTimer.start();
}

bool KServer::listen()
{
    m_listener = std::make_unique<KIPCServer>();
    m_listener->setConnectionHandler([this](std::shared_ptr<KIPCServerConnection> connection) {
        onConnection(std::move(connection));
    });
    if (!m_listener->listen(m_options.endpoint)) {
        serverError(
            QStringLiteral("cannot listen on %1: %2")
                .arg(KIPCServer::endpointPath(m_options.endpoint), m_listener->errorString()));
        m_listener.reset();
        return false;
    }
    serverLog(QStringLiteral("listening on %1").arg(KIPCServer::endpointPath(m_options.endpoint)));
    return true;
}

std::shared_ptr<KSession> KServer::openSession(std::shared_ptr<KSessionNotifier> notifier)
{
    auto session = std::make_shared<KSession>(*this, std::move(notifier));
    m_sessions.push_back(Slot{m_nextSessionId++, session, nullptr});
    return session;
}

void KServer::onConnection(std::shared_ptr<KIPCServerConnection> connection)
{
    using apache::thrift::async::TAsyncProtocolProcessor;
    auto session =
        std::make_shared<KSession>(*this, std::make_shared<KCobClientNotifier>(connection));
    auto handler = std::make_shared<KServiceHandler>(session);
    auto processor = std::make_shared<KServiceProcessor>(handler);
    connection->setServiceProcessor(
        std::make_shared<TAsyncProtocolProcessor>(processor, ktarvexProtocolFactory()));
    std::weak_ptr<KIPCServerConnection> weakConnection = connection;
    session->setOutputGate([weakConnection] {
        auto c = weakConnection.lock();
        return !c || c->outputFits();
    });
    std::weak_ptr<KSession> weakSession = session;
    connection->setOutputResumeHandler([weakSession] {
        if (auto s = weakSession.lock())
            s->resumeOutput();
    });
    QPointer<KServer> self(this);
    const uint64_t id = m_nextSessionId++;
    connection->setDisconnectHandler([self, id] {
        if (self)
            self->removeSessionLater(id);
    });
    m_connectionLog.record(QStringLiteral("host connected (pid %1)").arg(connection->peerPid()));
    m_sessions.push_back(Slot{id, std::move(session), std::move(connection)});
}

uint64_t KServer::idOf(const KSession& session) const
{
    for (const Slot& slot : m_sessions) {
        if (slot.session.get() == &session)
            return slot.id;
    }
    return 0;
}

void KServer::removeSession(uint64_t id)
{
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [id](const Slot& slot) { return slot.id == id; });
    if (it == m_sessions.end())
        return;
    Slot slot = std::move(*it);
    m_sessions.erase(it);
    if (slot.connection) {
        m_connectionLog.record(
            QStringLiteral("host disconnected (pid %1)").arg(slot.connection->peerPid()));
        slot.connection->close();
    }
    sessionIdle();
}

void KServer::closeSession(KSession& session)
{
    removeSession(idOf(session));
}

// Sessions go from a queued call: the one asking may be deep inside its own call chain.
void KServer::removeSessionLater(uint64_t id)
{
    QMetaObject::invokeMethod(
        this, [this, id] { removeSession(id); }, Qt::QueuedConnection);
}

void KServer::dropSession(KSession& session)
{
    removeSessionLater(idOf(session));
}

void KServer::forEachSession(void (KSession::*notify)())
{
    std::vector<std::shared_ptr<KSession>> sessions;
    for (const Slot& slot : m_sessions)
        sessions.push_back(slot.session);
    for (const auto& session : sessions)
        ((*session).*notify)();
}

void KServer::endAllSessions()
{
    std::vector<Slot> sessions;
    sessions.swap(m_sessions);
    // Closed before the sessions go: a reply arriving later would be written into their stubs.
    for (Slot& slot : sessions) {
        if (slot.connection)
            slot.connection->close();
    }
}

void KServer::shutdown()
{
    serverLog(QStringLiteral("stopping"));
    if (m_listener)
        m_listener->close();
    m_index->flush();
    endAllSessions();
    m_searchPool.waitForDone();
    m_index->stop();
    m_statusTimer.stop();
    m_statusFile->remove();
}

std::shared_ptr<const KIndexView> KServer::currentView() const
{
    return m_index->view();
}

bool KServer::isIndexReady() const
{
    return m_index->isReady();
}

// The state file wins; a key found only in the [hotkey] section of an older configuration is
// still honoured (and never written back there).
void KServer::registerStoredHotkey(const KServerConfig& config)
{
    std::string problem;
    const std::optional<KServerState> state = KServerState::load(m_options.statePath, &problem);
    if (!problem.empty())
        serverLog(QString::fromStdString(problem));
    const std::string keys = state ? state->hotkey : config.hotkey;
    const std::string command = state ? state->hotkeyCommand : config.hotkeyCommand;
    if (!keys.empty())
        applyHotkey(*m_hotkey, keys, command);
}

bool KServer::storeHotkey(const std::string& keys, const std::string& command)
{
    // A command line with line breaks or escapes is no command a key should run.
    if (keys.size() > kMaxHotkeyBytes || command.size() > kMaxCommandBytes ||
        hasControlCharacter(keys) || hasControlCharacter(command)) {
        serverLog(QStringLiteral("hot key refused: too long or with control characters"));
        return false;
    }
    const KHotkeyResult result = applyHotkey(*m_hotkey, keys, command);
    // Only a key that works is kept: a failed one would be retried, and fail, at every start.
    if (result != KHotkeyResult::Registered && result != KHotkeyResult::Removed)
        return false;
    KServerState state;
    state.hotkey = keys;
    state.hotkeyCommand = keys.empty() ? std::string() : command;
    std::string problem;
    if (!state.save(m_options.statePath, &problem))
        serverLog(QStringLiteral("hot key not stored: %1").arg(QString::fromStdString(problem)));
    return true;
}

void KServer::requestQuit()
{
    QMetaObject::invokeMethod(this, &KServer::quitRequested, Qt::QueuedConnection);
}

// --- the process ----------------------------------------------------------------------------

namespace {

// The launcher's pipe: exactly one byte, then closed.
class ReadyChannel
{
public:
    explicit ReadyChannel(int fd) : m_fd(fd) {}
    ~ReadyChannel() { close(); }
    void send(char byte)
    {
        if (m_fd < 0)
            return;
        // A launcher that gave up has closed its end; that must not end this process by SIGPIPE.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        ssize_t n;
        do {
            n = ::write(m_fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EPIPE) {
            const struct timespec noWait = {0, 0};
            sigtimedwait(&pipeSignal, nullptr, &noWait);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close();
    }

private:
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd;
};

// Folders of another user (left by a start with sudo -E, or prepared by someone else) are
// never filled: the owner's own searches would hang on them later.
QString foldersProblem(const KServerOptions& options)
{
    QString problem = vrt::dirs::runtimeDirProblem();
    for (const QString& dir : {QFileInfo(options.dbPath).absolutePath(),
                               QFileInfo(vrt::dirs::logFilePath()).absolutePath()}) {
        if (problem.isEmpty())
            problem = vrt::dirs::folderProblem(dir);
    }
    return problem;
}

int serve(ReadyChannel& ready)
{
    const QString problem = foldersProblem(KServerOptions::defaults());
    if (!problem.isEmpty()) {
        serverLog(QStringLiteral("cannot start: %1").arg(problem));
        return 1;
    }
    KInstanceLock lock;
    switch (lock.acquire(kTarvexInstanceName)) {
        case KLockResult::Acquired:
            break;
        case KLockResult::HeldElsewhere:
            serverLog(QStringLiteral("another server already holds __KTARVEX_INSTANCE__; exiting"));
            ready.send(kEntryAlreadyRunning);
            return 0;
        case KLockResult::Failed:
            serverError(
                QStringLiteral("cannot take the instance lock __KTARVEX_INSTANCE__; exiting"));
            return 1;
    }
    {
        KServer server(KServerOptions::defaults());
        if (!server.listen())
            return 2;
        ready.send(kEntryReady);
        serverLog(QStringLiteral("started (pid %1)").arg(::getpid()));
        server.startIndex();
        QEventLoop loop;
        QObject::connect(&server, &KServer::quitRequested, &loop, &QEventLoop::quit,
                         Qt::QueuedConnection);
        loop.exec();
        server.shutdown();
    }
    lock.release();
    serverLog(QStringLiteral("stopped"));
    return 0;
}

}  // namespace

void configureServerMemory()
{
    // The index is a few large arrays, made anew on every change: mapped on their own they go back
    // to the system when freed, where a heap would keep them (a fixed threshold also stops glibc
    // from raising it after each free). What a sort or a page needs for a moment stays below it,
    // and the heap keeps that much free (a page of 10,000 entries frees some 5 MB of strings and
    // vectors) so the next one does not fault its pages in again; the trim after a burst of
    // requests gives it back. Few arenas keep the walk's threads from each leaving a fragmented
    // heap behind.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_ARENA_MAX, 2);
}

int runServerEntryPoint(int readyFd)
{
    ReadyChannel ready(readyFd);
    configureServerMemory();
    try {
        if (QCoreApplication::instance())
            return serve(ready);
        static int argc = 1;
        static char name[] = "tarvexserver";
        static char* argv[] = {name, nullptr};
        // The server needs only sockets and timers: Qt's own dispatcher wakes with fewer calls
        // than the GLib one. Unset again so the commands the server starts see our environment.
        const bool glibChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
        if (!glibChosen)
            qputenv("QT_NO_GLIB", "1");
        QCoreApplication app(argc, argv);
        if (!glibChosen)
            qunsetenv("QT_NO_GLIB");
        return serve(ready);
    } catch (const std::exception& e) {
        serverError(QStringLiteral("server failed: %1").arg(e.what()));
        return 1;
    }
}

}  // namespace server
}  // namespace ktarvex
