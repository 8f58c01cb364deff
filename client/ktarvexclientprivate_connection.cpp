#include <thrift/async/TAsyncProtocolProcessor.h>

#include <QString>
#include <QTimer>
#include <exception>
#include <memory>
#include <string>

#include "kipcclientchannel.h"
#include "kserverlauncher.h"
#include "ktarvexclient.h"
#include "ktarvexclientprivate.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "ktarvexservicesclienthandler.h"
#include "kxloggerlite.h"

using pellum::tarvex::ktarvexservicesAsyncProcessor;
using pellum::tarvex::ktarvexservicesCobClient;

namespace {

const std::wstring kTag = L"KTarvexClientPrivate";
const std::wstring kHandlerTag = L"KChannelNotifyHandler";
const std::wstring kServerEndpoint = L"__Tarvex__Server__";
constexpr int kPeriodMs = 3000;
constexpr int kTryLimit = 10;
constexpr unsigned int kConnectTimeout = 3000;

}  // namespace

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
        m_initializing = false;
        emit q->searchInitializedError();
    }
}

void KTarvexClientPrivate::initCobClient()
{
    KxLoggerLite::writeInfo(kTag, L"initCobClient");
    if (!m_cobClient) {
        std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory =
            ktarvexProtocolFactory();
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
    if (KNamedMutex(kTarvexInstanceMutexName).exists()) {
        QTimer::singleShot(0, this, SLOT(onServerRunning()));
        return;
    }
    if (m_connectTries >= kTryLimit) {
        KxLoggerLite::writeInfo(kTag, L"Server Run Failed");
        emit q->searchInitializedError();
        // Left set, a failed start would make every later initial a silent no-op.
        m_initializing = false;
        return;
    }
    ++m_connectTries;
    QTimer::singleShot(kPeriodMs, this, SLOT(onQueryServerRunning()));
    KxLoggerLite::writeInfo(
        kTag, QStringLiteral("queryServerRunning count: %1").arg(m_connectTries).toStdWString());
}

void KTarvexClientPrivate::onServerRunning()
{
    KxLoggerLite::writeInfo(kTag, L"onServerRunning");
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
    if (m_connected) {
        return;
    }
    if (m_connectTries >= kTryLimit) {
        KxLoggerLite::writeInfo(kTag, L"Connect Server Failed");
        emit q->searchInitializedError();
        // As after a failed start: a later initial must be able to start over.
        m_initializing = false;
        return;
    }
    if (m_channel->state() == ConnectedState) {
        connectSucceeded();
        return;
    }
    if (m_channel->state() == ConnectingState) {
        return;
    }
    m_channel->connectToServer(kServerEndpoint, kConnectTimeout);
    ++m_connectTries;
    QTimer::singleShot(kPeriodMs, this, SLOT(onTryConnectServer()));
}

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
    m_d->connectSucceeded();
    emit m_d->q->connected();
}

void KTarvexClientPrivate::Handler::onDisconnected()
{
    KxLoggerLite::writeInfo(kHandlerTag, L"onStateChanged Disconnected");
    m_d->m_connectTries = 0;
    m_d->m_initialized = false;
    m_d->m_connected = false;
    m_d->m_initializing = false;
    emit m_d->q->disconnected();
}
