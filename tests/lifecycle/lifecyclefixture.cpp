/*
 * Puts both ends of the channel into one test process. TestServer listens on the endpoint, gives
 * each accepted connection a processor for the shared `service`, and keeps a stub for calls in the
 * other direction. LifecycleTest owns the engine with spies on its signals, and reads the log to
 * see which steps the engine went through.
 */
#include "lifecyclefixture.h"

#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "ktarvexprotocol.h"

using pellum::tarvex::ktarvexservicesCobClient;

namespace lifecycletest {

namespace {

const std::wstring kEndpoint = L"__Tarvex__Server__";

// The server library's path is computed once per process, so its folder must outlive the tests.
QByteArray pluginsDir()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        QDir().mkpath(dir.path() + "/tarvex");
        QFile dll(dir.path() + "/tarvex/tarvexserver.dll");
        return dll.open(QIODevice::WriteOnly);
    }();
    (void)made;
    return QFile::encodeName(dir.path());
}

}  // namespace

TestServer::TestServer()
{
    // Runs once per accepted connection. `service` and the counters are shared by all of them, but
    // the stub is replaced each time, so stub() speaks to the newest connection.
    server.setConnectionHandler([this](std::shared_ptr<KIPCServerConnection> connection) {
        auto processor = std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(service);
        connection->setServiceProcessor(
            std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
                processor, ktarvexProtocolFactory()));
        connection->setDisconnectHandler([this] { ++disconnects; });
        ++accepted;
        connections.push_back(connection);
        m_stub =
            std::make_unique<ktarvexservicesCobClient>(connection, ktarvexProtocolFactory().get());
    });
}

TestServer::~TestServer()
{
    // Held completions keep their processor, and so the service, alive.
    service->heldCounts.clear();
}

bool TestServer::listen()
{
    return server.listen(kEndpoint);
}

ktarvexservicesCobClient& TestServer::stub()
{
    // Valid only after a connection has been accepted; until then there is no stub to dereference.
    return *m_stub;
}

void TestServer::closeConnections()
{
    // Closed connections stay in the list, so their number still tells how many were accepted.
    for (const auto& connection : connections) {
        connection->close();
    }
}

LifecycleTest::LifecycleTest()
    : plugins("VELMOR_OFFICE_PLUGINS", pluginsDir()),
      previousPlatform(KPlatform::setCurrentForTesting(&platform))
{
    // The plug-in folder and the test platform are already in place here, so the engine is built
    // against them.
    engine = std::make_unique<KTarvexEngine>(nullptr, false);
    initialized = std::make_unique<QSignalSpy>(engine.get(), SIGNAL(initialized()));
    initializedError = std::make_unique<QSignalSpy>(engine.get(), SIGNAL(initializedError()));
    connected = std::make_unique<QSignalSpy>(engine.get(), SIGNAL(connected()));
    disconnected = std::make_unique<QSignalSpy>(engine.get(), SIGNAL(disconnected()));
    // Drops what was logged during construction, so tests see only the lines they cause.
    log.clear();
}

LifecycleTest::~LifecycleTest()
{
    // Teardown runs in reverse: the spies go before the engine they watch, and the engine goes
    // while the test platform is still current.
    initialized.reset();
    initializedError.reset();
    connected.reset();
    disconnected.reset();
    engine.reset();
    KPlatform::setCurrentForTesting(previousPlatform);
}

void LifecycleTest::invoke(const char* slot)
{
    // A direct connection runs the slot before this returns. An unknown slot name fails with that
    // name in the message.
    ASSERT_TRUE(QMetaObject::invokeMethod(d(), slot, Qt::DirectConnection)) << slot;
}

std::vector<std::wstring> LifecycleTest::lifecycleLines() const
{
    std::vector<std::wstring> out;
    for (const auto& line : log.lines()) {
        if (line.first == L"KTarvexClientPrivate" || line.first == L"KChannelNotifyHandler") {
            out.push_back(line.second);
        }
    }
    return out;
}

void LifecycleTest::retryFromTheErrorSlot(std::function<void()> prepare)
{
    auto retried = std::make_shared<bool>(false);
    QObject::connect(
        engine.get(), &IKSearchEngine::initializedError, engine.get(),
        [this, retried, prepare] {
            // The flag is set before the retry, so an error raised from within initial() returns
            // here instead of retrying without end.
            if (*retried) {
                return;
            }
            *retried = true;
            prepare();
            engine->initial(false);
        },
        Qt::DirectConnection);
}

int LifecycleTest::connectFailures() const
{
    int count = 0;
    for (const auto& message : log.messages(L"KIPCClientChannel")) {
        // rfind() with position 0 matches only at the start: "connect to x" counts, "cannot
        // connect to x" does not.
        count += message.rfind(L"connect to ", 0) == 0 ? 1 : 0;
    }
    return count;
}

}  // namespace lifecycletest
