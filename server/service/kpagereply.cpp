#include "service/kpagereply.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "service/kservicehandler.h"

namespace ktarvex {
namespace server {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// Room for the heads: two bytes of message head, a varint sequence id, the name with its
// length, the field head and a list head with a varint length.
constexpr uint32_t kMaxCallName = 32;
constexpr uint32_t kHeadRoom = 2 + 5 + 1 + kMaxCallName + 2 + 6;

// Compact field heads of one entry: field id delta 1, then the element type.
constexpr uint8_t kStringField = 0x18;
constexpr uint8_t kI64Field = 0x16;
constexpr uint8_t kFieldStop = 0x00;
// Bytes an entry takes beyond its name and path: four field heads, two string lengths, two i64
// values and the stop byte, each varint at its longest.
constexpr size_t kEntryOverhead = 4 + 2 * 5 + 2 * 10 + 1;

// TMemoryBuffer swaps its memory only for its own kind.
struct SwappableBuffer : TMemoryBuffer
{
    static void exchange(TMemoryBuffer& a, TMemoryBuffer& b) { (a.*(&SwappableBuffer::swap))(b); }
};

inline uint8_t* putVarint(uint8_t* p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = uint8_t(v) | 0x80;
        v >>= 7;
    }
    *p++ = uint8_t(v);
    return p;
}

inline uint8_t* putI64(uint8_t* p, int64_t v)
{
    return putVarint(p, (uint64_t(v) << 1) ^ uint64_t(v >> 63));
}

inline uint8_t* putBytes(uint8_t* p, std::string_view s)
{
    memcpy(p, s.data(), s.size());
    return p + s.size();
}

}  // namespace

bool KPageReplyWriter::accepts(TProtocol* oprot)
{
    if (!dynamic_cast<TCompactProtocolT<TMemoryBuffer>*>(oprot))
        return false;
    auto out = std::dynamic_pointer_cast<TMemoryBuffer>(oprot->getTransport());
    return out && out->available_read() == 0;
}

std::shared_ptr<KPageReplyWriter> KPageReplyWriter::start(TProtocol* oprot, const std::string& call,
                                                          int32_t seqid)
{
    if (!accepts(oprot) || call.size() > kMaxCallName)
        return nullptr;
    return std::shared_ptr<KPageReplyWriter>(new KPageReplyWriter(
        std::dynamic_pointer_cast<TMemoryBuffer>(oprot->getTransport()), call, seqid));
}

KPageReplyWriter::KPageReplyWriter(std::shared_ptr<TMemoryBuffer> out, const std::string& call,
                                   int32_t seqid)
    : m_out(std::move(out)), m_call(call), m_seqid(seqid)
{
    m_out->getWritePtr(kHeadRoom);
    m_out->wroteBytes(kHeadRoom);
}

void KPageReplyWriter::append(const KIndexView& view, const uint32_t* ids,
                              const std::string_view* dirs, size_t n)
{
    for (size_t at = 0; at < n; at += kStage)
        appendStage(view, ids + at, dirs + at, std::min(kStage, n - at));
}

// Each entry's values are looked up for the whole stage before any is written: the lookups of
// one entry miss the cache independently of the next one's, so their waits overlap.
void KPageReplyWriter::appendStage(const KIndexView& view, const uint32_t* ids,
                                   const std::string_view* dirs, size_t n)
{
    std::string_view names[kStage];
    int64_t sizes[kStage], mtimes[kStage];
    size_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        names[i] = view.nameView(ids[i]);
        __builtin_prefetch(names[i].data());
    }
    for (size_t i = 0; i < n; ++i) {
        sizes[i] = view.size(ids[i]);
        mtimes[i] = view.mtime(ids[i]);
        most += kEntryOverhead + dirs[i].size() + 1 + 2 * names[i].size();
    }
    if (m_entries == 0 && m_expected > n && n > 0) {
        // Sized once from the first block: growing by doubling would copy megabytes in one slice.
        const size_t room = std::min<size_t>(most / n * m_expected, KSession::kMaxPageBytes * 2);
        m_out->getWritePtr(uint32_t(room));
    }
    if (most > std::numeric_limits<uint32_t>::max())
        throw std::length_error("page block too large");
    uint8_t* const begin = m_out->getWritePtr(uint32_t(most));
    uint8_t* p = begin;
    for (size_t i = 0; i < n; ++i) {
        const std::string_view name = names[i];
        const std::string_view dir = dirs[i];
        *p++ = kStringField;
        p = putVarint(p, uint32_t(name.size()));
        p = putBytes(p, name);
        *p++ = kStringField;
        p = putVarint(p, uint32_t(KPageSink::pathSize(dir, name)));
        // As KIndexView::joinPath puts them together.
        if (!dir.empty()) {
            p = putBytes(p, dir);
            if (dir.back() != '/')
                *p++ = '/';
        }
        p = putBytes(p, name);
        *p++ = kI64Field;
        p = putI64(p, sizes[i]);
        *p++ = kI64Field;
        p = putI64(p, mtimes[i]);
        *p++ = kFieldStop;
    }
    m_out->wroteBytes(uint32_t(p - begin));
    m_entries += uint32_t(n);
}

std::shared_ptr<KPageSink> KPageReplyWriter::makeReadAhead() const
{
    return std::shared_ptr<KPageReplyWriter>(
        new KPageReplyWriter(std::make_shared<TMemoryBuffer>(), m_call, 0));
}

// Both hold only the room for the heads and their entries: the reply takes the other's bytes
// as they are, without copying megabytes while the host waits.
void KPageReplyWriter::adopt(KPageSink& readAhead)
{
    auto& ahead = dynamic_cast<KPageReplyWriter&>(readAhead);
    if (m_entries != 0 || m_out->available_read() != kHeadRoom)
        throw std::logic_error("a page read ahead goes only into an empty reply");
    SwappableBuffer::exchange(*m_out, *ahead.m_out);
    std::swap(m_entries, ahead.m_entries);
}

std::shared_ptr<KPageSink> KPageReplyWriter::makePart(std::shared_ptr<KPageSink> reused) const
{
    auto part = std::dynamic_pointer_cast<KPageReplyWriter>(reused);
    if (!part)
        return makeReadAhead();
    part->m_out->resetBuffer();
    part->m_out->getWritePtr(kHeadRoom);
    part->m_out->wroteBytes(kHeadRoom);
    part->m_call = m_call;
    part->m_entries = 0;
    part->m_expected = 0;
    return part;
}

// Room for all of them at once: growing part by part would copy the first parts again.
void KPageReplyWriter::appendParts(const std::vector<std::shared_ptr<KPageSink>>& parts)
{
    size_t total = 0;
    for (const auto& part : parts)
        total += dynamic_cast<KPageReplyWriter&>(*part).m_out->available_read() - kHeadRoom;
    if (total > std::numeric_limits<uint32_t>::max())
        throw std::length_error("page too large");
    uint8_t* at = m_out->getWritePtr(uint32_t(total));
    for (const auto& part : parts) {
        auto& other = dynamic_cast<KPageReplyWriter&>(*part);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        other.m_out->getBuffer(&data, &size);
        memcpy(at, data + kHeadRoom, size - kHeadRoom);
        at += size - kHeadRoom;
        m_entries += other.m_entries;
    }
    m_out->wroteBytes(uint32_t(total));
}

void KPageReplyWriter::finish()
{
    // The heads and the tail as the generated writer makes them, from the protocol itself.
    auto heads = std::make_shared<TMemoryBuffer>(kHeadRoom * 2);
    TCompactProtocolT<TMemoryBuffer> proto(heads);
    proto.writeMessageBegin(m_call, apache::thrift::protocol::T_REPLY, m_seqid);
    proto.writeStructBegin("presult");
    proto.writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
    proto.writeListBegin(apache::thrift::protocol::T_STRUCT, m_entries);
    const uint32_t headSize = heads->available_read();
    proto.writeListEnd();
    proto.writeFieldEnd();
    proto.writeFieldStop();
    proto.writeStructEnd();
    proto.writeMessageEnd();
    uint8_t* written = nullptr;
    uint32_t writtenSize = 0;
    heads->getBuffer(&written, &writtenSize);
    if (headSize > kHeadRoom)
        throw std::length_error("reply head too large");

    uint8_t* data = nullptr;
    uint32_t size = 0;
    m_out->getBuffer(&data, &size);
    memcpy(data + kHeadRoom - headSize, written, headSize);
    // Read past the room left over; a plain consume refuses bytes not yet borrowed.
    uint8_t unused[kHeadRoom];
    m_out->read(unused, kHeadRoom - headSize);
    m_out->write(written + headSize, writtenSize - headSize);
    m_out->writeEnd();
    m_out->flush();
}

KServiceProcessor::KServiceProcessor(std::shared_ptr<KServiceHandler> handler)
    : ktarvexservicesAsyncProcessor(handler), m_handler(std::move(handler))
{
}

namespace {

template <typename Args>
bool readPageArgs(TProtocol* iprot, int32_t& index, int32_t& range)
{
    try {
        Args args;
        args.read(iprot);
        iprot->readMessageEnd();
        iprot->getTransport()->readEnd();
        index = args.index;
        range = args.range;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void KServiceProcessor::dispatchCall(std::function<void(bool ok)> cob, TProtocol* iprot,
                                     TProtocol* oprot, const std::string& fname, int32_t seqid)
{
    const bool dirs = fname == "getDirResults";
    if (!dirs && fname != "getFileResults")
        return ktarvexservicesAsyncProcessor::dispatchCall(std::move(cob), iprot, oprot, fname,
                                                           seqid);
    if (!KPageReplyWriter::accepts(oprot))
        return ktarvexservicesAsyncProcessor::dispatchCall(std::move(cob), iprot, oprot, fname,
                                                           seqid);
    int32_t index = 0, range = 0;
    const bool read =
        dirs ? readPageArgs<pellum::tarvex::ktarvexservices_getDirResults_args>(iprot, index, range)
             : readPageArgs<pellum::tarvex::ktarvexservices_getFileResults_args>(iprot, index,
                                                                                 range);
    if (!read)
        return cob(false);
    auto writer = KPageReplyWriter::start(oprot, fname, seqid);
    m_handler->writeResults(dirs ? HitList::Dirs : HitList::Files, index, range, writer,
                            [cob, writer] {
                                writer->finish();
                                cob(true);
                            });
}

}  // namespace server
}  // namespace ktarvex
