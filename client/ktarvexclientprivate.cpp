/*
 * Sets up and tears down the state behind the client and turns incoming events into the client's
 * signals. Most event slots only log and relay; onInitialized also moves the flags that decide
 * whether init may run. The channel and the stub start empty here and are filled by initCobClient,
 * so until then requests find no stub and are dropped.
 */
#include "ktarvexclientprivate.h"

#include <string>

#include "ktarvexclient.h"
#include "kxloggerlite.h"

namespace {

const std::wstring kTag = L"KTarvexClientPrivate";

// Each event slot logs its own name and passes its value on unchanged as the client's signal.
template <typename... Args>
void announce(KTarvexClient* q, const wchar_t* slotName, void (KTarvexClient::*signal)(Args...),
              Args... args)
{
    KxLoggerLite::writeInfo(kTag, slotName);
    (q->*signal)(args...);
}

}  // namespace

KTarvexClientPrivate::Handler::Handler(KTarvexClientPrivate* d) : m_d(d) {}

KTarvexClientPrivate::Handler::~Handler() = default;

// The handler receives this before construction has ended, which works because its constructor
// only stores the pointer. The client becomes the QObject parent and so deletes this object at the
// latest with itself.
KTarvexClientPrivate::KTarvexClientPrivate(KTarvexClient* client)
    : QObject(client),
      m_channel(),
      m_handler(std::make_shared<Handler>(this)),
      m_cobClient(),
      q(client),
      m_initializing(false),
      m_initialized(false),
      m_connected(false),
      m_connectTries(0)
{
    KxLoggerLite::writeInfo(kTag, L"KTarvexClientPrivate");
}

KTarvexClientPrivate::~KTarvexClientPrivate()
{
    KxLoggerLite::writeInfo(kTag, L"~KTarvexClientPrivate");
    // The stub holds a share of the channel, so it goes first.
    m_cobClient.reset();
    m_handler.reset();
    m_channel.reset();
}

void KTarvexClientPrivate::onSearchDataChanged()
{
    announce(q, L"onSearchDataChanged", &KTarvexClient::searchDataChanged);
}

void KTarvexClientPrivate::onInitialized()
{
    KxLoggerLite::writeInfo(kTag, L"onInitialized");
    // Both flags change before the signal, so a slot that calls init again finds m_initialized set
    // and returns at once.
    m_initializing = false;
    m_initialized = true;
    emit q->searchInitialized();
}

void KTarvexClientPrivate::onSortByFileNameFinished(bool result)
{
    announce(q, L"onSortByFileNameFinished", &KTarvexClient::sortByFileNameFinished, result);
}

void KTarvexClientPrivate::onSortByFileSizeFinished(bool result)
{
    announce(q, L"onSortByFileSizeFinished", &KTarvexClient::sortByFileSizeFinished, result);
}

void KTarvexClientPrivate::onSortByFileDateFinished(bool result)
{
    announce(q, L"onSortByFileDateFinished", &KTarvexClient::sortByFileDateFinished, result);
}

void KTarvexClientPrivate::onSetHotkeyFinished(bool result)
{
    announce(q, L"onSetHotkeyFinished", &KTarvexClient::setHotkeyFinished, result);
}

void KTarvexClientPrivate::onSetFilterByPathFinished(bool result)
{
    announce(q, L"onSetFilterByPathFinished", &KTarvexClient::setFilterByPathFinished, result);
}
