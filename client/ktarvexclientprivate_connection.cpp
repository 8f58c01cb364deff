/*
 * Drives the connection from starting the server to the initialized signal, without blocking
 * between tries. After startServer, init builds the stub and polls for the server's named mutex,
 * then polls the channel until it connects, and then sends the initial request. Each poll step
 * arms a single-shot timer for the next one, so a step that returns without a timer ends the
 * chain. A disconnect clears the flags and the counter, after which init can run the whole course
 * again.
 */
#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QString>
#include <QTimer>
#include <exception>
#include <memory>
#include <string>

#include "kipcclientchannel.h"
#include "klifecycletiming.h"
#include "kserverlauncher.h"
#include "ktarvexclient.h"
#include "ktarvexclientprivate.h"
#include "ktarvexnames.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "ktarvexservicesclienthandler.h"
#include "kxloggerlite.h"

using pellum::tarvex::ktarvexservicesAsyncProcessor;
using pellum::tarvex::ktarvexservicesCobClient;

namespace {

const std::wstring kTag = L"KTarvexClientPrivate";
const std::wstring kHandlerTag = L"KChannelNotifyHandler";

// Shared by all clients in the process and read at each step, so a change also affects a poll
// already under way.
KLifecycleTiming g_timing;

}  // namespace

// Returns the timing it replaces, so a test can put it back afterwards.
KLifecycleTiming setLifecycleTimingForTesting(const KLifecycleTiming& timing)
{
    const KLifecycleTiming previous = g_timing;
    g_timing = timing;
    return previous;
}

void KTarvexClientPrivate::init(bool allowElevation)
{
    if (m_initialized || m_initializing) {
        return;
    }
    m_initializing = true;
    KxLoggerLite::writeInfo(kTag, L"init");
    if (startServer(allowElevation)) {
        initCobClient();
    } else {
        failInitialization();
    }
}

void KTarvexClientPrivate::initCobClient()
{
    KxLoggerLite::writeInfo(kTag, L"initCobClient");
    // On a second init after a disconnect the stub and channel are still there, and only the
    // polling starts again.
    if (!m_cobClient) {
        std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory =
            ktarvexProtocolFactory();
        // Calls that come from the server go through this handler to the object's slots, while
        // replies to requests go through the stub.
        auto handler = std::make_shared<KTarvexServicesClientHandler>(this);
        auto asyncProcessor = std::make_shared<ktarvexservicesAsyncProcessor>(handler);
        auto protocolProcessor = std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
            asyncProcessor, factory);
        m_channel = std::make_shared<KIPCClientChannel>(m_handler);
        m_channel->setServiceProcessor(protocolProcessor);
        m_cobClient = std::make_shared<ktarvexservicesCobClient>(m_channel, factory.get());
        // The locals go here, leaving the channel the only path to the processors.
    }
    m_connectTries = 0;
    onQueryServerRunning();
}

void KTarvexClientPrivate::onQueryServerRunning()
{
    if (KNamedMutex(kTarvexInstanceName).exists()) {
        QTimer::singleShot(0, this, SLOT(onServerRunning()));
        return;
    }
    // The mutex is looked at before the limit. With tryLimit 3 it is checked at counts 0, 1, 2 and
    // 3, so there are four looks with three waits of periodMs between them before the failure.
    if (m_connectTries >= g_timing.tryLimit) {
        KxLoggerLite::writeInfo(kTag, L"Server Run Failed");
        failInitialization();
        return;
    }
    ++m_connectTries;
    // The slot is found by its name at run time, so renaming it would still compile but stop the
    // polling.
    QTimer::singleShot(g_timing.periodMs, this, SLOT(onQueryServerRunning()));
    KxLoggerLite::writeInfo(
        kTag, QStringLiteral("queryServerRunning count: %1").arg(m_connectTries).toStdWString());
}

void KTarvexClientPrivate::onServerRunning()
{
    KxLoggerLite::writeInfo(kTag, L"onServerRunning");
    // Connecting gets the full number of tries, however many the wait for the server used up.
    m_connectTries = 0;
    tryConnectServer();
}

void KTarvexClientPrivate::onTryConnectServer()
{
    KxLoggerLite::writeInfo(kTag, L"onTryConnectServer");
    tryConnectServer();
}

void KTarvexClientPrivate::tryConnectServer()
{
    // The channel's notification may have come since the timer was armed; returning here ends the
    // poll.
    if (m_connected) {
        return;
    }
    // With tryLimit 3, connectToServer is called at counts 0, 1 and 2. The next look finds 3 and
    // fails, unless onConnected has set m_connected by then.
    if (m_connectTries >= g_timing.tryLimit) {
        KxLoggerLite::writeInfo(kTag, L"Connect Server Failed");
        failInitialization();
        return;
    }
    if (m_channel->state() == ConnectedState) {
        connectSucceeded();
        return;
    }
    // Only a new attempt raises the count; a look at one still connecting leaves it as it is.
    if (m_channel->state() != ConnectingState) {
        m_channel->connectToServer(kTarvexEndpointName, g_timing.connectTimeoutMs);
        ++m_connectTries;
    }
    // A connect still under way (a full listen queue) is looked at again, so one that times
    // out counts as a failed attempt instead of leaving the lifecycle without a timer.
    QTimer::singleShot(g_timing.periodMs, this, SLOT(onTryConnectServer()));
}

// Cleared before the signal, so a host that calls initial again from its slot is served; left
// set, every later initial would be a silent no-op.
void KTarvexClientPrivate::failInitialization()
{
    m_initializing = false;
    emit q->searchInitializedError();
}

// Reached from the poll and from Handler::onConnected, whichever sees the connection first; the
// second call does nothing.
void KTarvexClientPrivate::connectSucceeded()
{
    if (m_connected) {
        return;
    }
    m_connected = true;
    KxLoggerLite::writeInfo(kTag, L"Connect Server Success");
    requestInitial();
}

void KTarvexClientPrivate::requestInitial()
{
    if (m_initialized) {
        return;
    }
    // This local share keeps the stub alive until the call has returned, even if the member is
    // reset meanwhile.
    const std::shared_ptr<ktarvexservicesCobClient> client = m_cobClient;
    if (!client) {
        return;
    }
    try {
        client->initial([this](ktarvexservicesCobClient* stub) {
            if (!stub->recv_initial()) {
                // The server reports later through its own initialized call.
                return;
            }
            KxLoggerLite::writeInfo(kTag, L"onInitialized");
            m_initializing = false;
            m_initialized = true;
            emit q->searchInitialized();
        });
    } catch (const std::exception& e) {
        KxLoggerLite::writeInfo(
            kTag, (QStringLiteral("init exception ") + QString::fromUtf8(e.what())).toStdWString());
        emit q->searchInitializedError();
    }
}

void KTarvexClientPrivate::Handler::onConnected()
{
    KxLoggerLite::writeInfo(kHandlerTag, L"onStateChanged Connected");
    // The initial request goes out before the host hears connected, so requests made from that
    // slot follow it.
    m_d->connectSucceeded();
    emit m_d->q->connected();
}

void KTarvexClientPrivate::Handler::onDisconnected()
{
    KxLoggerLite::writeInfo(kHandlerTag, L"onStateChanged Disconnected");
    // All state is reset before the signal, so a slot that calls init from there is not turned
    // away by the old flags.
    m_d->m_connectTries = 0;
    m_d->m_initialized = false;
    m_d->m_connected = false;
    m_d->m_initializing = false;
    emit m_d->q->disconnected();
}
