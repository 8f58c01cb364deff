#pragma once

#include <memory>

#include "index/kindex.h"

namespace apache {
namespace thrift {
namespace async {
class TAsyncChannel;
}
}  // namespace thrift
}  // namespace apache

namespace pellum {
namespace tarvex {
class ktarvexservicesCobClient;
}
}  // namespace pellum

namespace ktarvex {
namespace server {

// The server's own calls to one host (the notifications of the service).
class KSessionNotifier
{
public:
    virtual ~KSessionNotifier() = default;
    virtual void initialized() = 0;
    virtual void searchDataChanged() = 0;
    virtual void sortFinished(SortKey key, bool result) = 0;
    virtual void filterByPathFinished(bool result) = 0;
    virtual void hotkeyFinished(bool result) = 0;
};

// Sends the notifications over the connection with the service's stub. The host's replies carry
// nothing the server needs; they are read and dropped.
class KCobClientNotifier : public KSessionNotifier
{
public:
    explicit KCobClientNotifier(std::shared_ptr<apache::thrift::async::TAsyncChannel> channel);
    ~KCobClientNotifier() override;

    void initialized() override;
    void searchDataChanged() override;
    void sortFinished(SortKey key, bool result) override;
    void filterByPathFinished(bool result) override;
    void hotkeyFinished(bool result) override;

    // Calls still waiting for the host's reply.
    struct Unanswered
    {
        int count = 0;
        bool warned = false;
    };

private:
    std::shared_ptr<pellum::tarvex::ktarvexservicesCobClient> m_client;
    std::shared_ptr<Unanswered> m_unanswered = std::make_shared<Unanswered>();
};

}  // namespace server
}  // namespace ktarvex
