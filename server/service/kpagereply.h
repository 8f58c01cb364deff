#pragma once

#include <memory>
#include <string>

#include "ktarvexservices.h"
#include "service/ksession.h"

namespace apache {
namespace thrift {
namespace transport {
class TMemoryBuffer;
}
}  // namespace thrift
}  // namespace apache

namespace ktarvex {
namespace server {

class KServiceHandler;

// Writes the reply of getDirResults or getFileResults straight from the index into the reply
// buffer, byte for byte what the generated processor writes for the same entries, without an
// entry object per hit. The list's length is known only once the page is cut, so its head is
// written last, into room kept before the entries.
class KPageReplyWriter : public KPageSink
{
public:
    // Whether the reply goes out in the compact protocol into an empty memory buffer.
    static bool accepts(apache::thrift::protocol::TProtocol* oprot);
    // Null unless it accepts oprot and the call's name is one of this service's.
    static std::shared_ptr<KPageReplyWriter> start(apache::thrift::protocol::TProtocol* oprot,
                                                   const std::string& call, int32_t seqid);

    void append(const KIndexView& view, const uint32_t* ids, const std::string_view* dirs,
                size_t n) override;
    void expect(size_t entries) override { m_expected = entries; }
    std::shared_ptr<KPageSink> makeReadAhead() const override;
    void adopt(KPageSink& readAhead) override;
    std::shared_ptr<KPageSink> makePart(std::shared_ptr<KPageSink> reused) const override;
    void appendParts(const std::vector<std::shared_ptr<KPageSink>>& parts) override;
    // Puts the message, field and list heads before the entries and closes the reply.
    void finish();

private:
    static constexpr size_t kStage = 256;
    void appendStage(const KIndexView& view, const uint32_t* ids, const std::string_view* dirs,
                     size_t n);
    KPageReplyWriter(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> out,
                     const std::string& call, int32_t seqid);

    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> m_out;
    std::string m_call;
    int32_t m_seqid;
    uint32_t m_entries = 0;
    size_t m_expected = 0;
};

// The generated processor, except that pages of hits are written by KPageReplyWriter, in the
// session's slices, so that no page is encoded whole on the loop.
class KServiceProcessor : public pellum::tarvex::ktarvexservicesAsyncProcessor
{
public:
    explicit KServiceProcessor(std::shared_ptr<KServiceHandler> handler);

protected:
    void dispatchCall(std::function<void(bool ok)> cob, apache::thrift::protocol::TProtocol* iprot,
                      apache::thrift::protocol::TProtocol* oprot, const std::string& fname,
                      int32_t seqid) override;

private:
    std::shared_ptr<KServiceHandler> m_handler;
};

}  // namespace server
}  // namespace ktarvex
