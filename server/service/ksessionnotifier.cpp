#include "service/ksessionnotifier.h"

#include <thrift/async/TAsyncChannel.h>

#include <exception>
#include <functional>

#include "kserverlog.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

namespace ktarvex {
namespace server {

using pellum::tarvex::ktarvexservicesCobClient;

namespace {

using Stub = ktarvexservicesCobClient;
using Completion = std::function<void(Stub*)>;
template <typename T>
struct Same
{
    using type = T;
};

// Each unanswered call is held by the channel; a host that never answers must not make that
// grow without end.
constexpr int kMaxUnanswered = 1000;

// The stub hands the completion its own pointer; a weak share is kept instead so that a reply
// arriving after the notifier has gone is ignored rather than read through a dead stub.
template <typename... Args>
void notify(const std::shared_ptr<Stub>& stub,
            const std::shared_ptr<KCobClientNotifier::Unanswered>& unanswered, const char* name,
            void (Stub::*send)(Completion, Args...), void (Stub::*receive)(),
            typename Same<Args>::type... args)
{
    if (unanswered->count >= kMaxUnanswered) {
        if (!unanswered->warned)
            serverLog(QStringLiteral("host answers no notifications; %1 and later ones dropped")
                          .arg(name));
        unanswered->warned = true;
        return;
    }
    unanswered->warned = false;
    std::weak_ptr<Stub> weak = stub;
    auto completion = [weak, unanswered, name, receive](Stub*) {
        --unanswered->count;
        auto alive = weak.lock();
        if (!alive)
            return;
        try {
            ((*alive).*receive)();
        } catch (const std::exception& e) {
            serverLog(QStringLiteral("%1 reply failed: %2").arg(name, e.what()));
        }
    };
    try {
        ((*stub).*send)(completion, args...);
        ++unanswered->count;
    } catch (const std::exception& e) {
        serverLog(QStringLiteral("%1 not sent: %2").arg(name, e.what()));
    }
}

}  // namespace

KCobClientNotifier::KCobClientNotifier(
    std::shared_ptr<apache::thrift::async::TAsyncChannel> channel)
{
    // The stub takes its protocols from the factory at once and keeps no hold on it.
    auto factory = ktarvexProtocolFactory();
    m_client = std::make_shared<Stub>(std::move(channel), factory.get());
}

KCobClientNotifier::~KCobClientNotifier() = default;

void KCobClientNotifier::initialized()
{
    notify(m_client, m_unanswered, "initialized", &Stub::initialized, &Stub::recv_initialized);
}

void KCobClientNotifier::searchDataChanged()
{
    notify(m_client, m_unanswered, "searchDataChanged", &Stub::searchDataChanged,
           &Stub::recv_searchDataChanged);
}

void KCobClientNotifier::sortFinished(SortKey key, bool result)
{
    switch (key) {
        case SortKey::Name:
            return notify(m_client, m_unanswered, "sortByFileNameFinished",
                          &Stub::sortByFileNameFinished, &Stub::recv_sortByFileNameFinished,
                          result);
        case SortKey::Size:
            return notify(m_client, m_unanswered, "sortByFileSizeFinished",
                          &Stub::sortByFileSizeFinished, &Stub::recv_sortByFileSizeFinished,
                          result);
        case SortKey::Date:
            return notify(m_client, m_unanswered, "sortByFileDateFinished",
                          &Stub::sortByFileDateFinished, &Stub::recv_sortByFileDateFinished,
                          result);
    }
}

void KCobClientNotifier::filterByPathFinished(bool result)
{
    notify(m_client, m_unanswered, "setFilterByPathFinished", &Stub::setFilterByPathFinished,
           &Stub::recv_setFilterByPathFinished, result);
}

void KCobClientNotifier::hotkeyFinished(bool result)
{
    notify(m_client, m_unanswered, "setHotkeyFinished", &Stub::setHotkeyFinished,
           &Stub::recv_setHotkeyFinished, result);
}

}  // namespace server
}  // namespace ktarvex
