/*
 * Decodes compact-protocol data from a memory buffer, comparing declared lengths with the bytes
 * still unread. String lengths are peeked at without moving the read position, so the base reader
 * then starts from the same byte. Container headers are read by the base first, and the count is
 * checked before the caller receives it. A length that cannot fit ends in a SIZE_LIMIT exception.
 */
#include "ktarvexprotocol.h"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

using Base = apache::thrift::protocol::TCompactProtocolT<TMemoryBuffer>;

// This must stay a lower bound: a figure above the real minimum would refuse valid containers.
uint32_t minWireBytes(TType type)
{
    // Every value takes at least one byte on the wire (an empty struct is its stop byte).
    return type == apache::thrift::protocol::T_DOUBLE ? 8 : 1;
}

}  // namespace

// m_buffer does not own the buffer; the base protocol holds the shared pointer that keeps it
// alive.
KBoundedCompactProtocol::KBoundedCompactProtocol(std::shared_ptr<TMemoryBuffer> buf)
    : Base(buf), m_buffer(buf.get())
{
}

// Looks ahead past `offset` bytes at a length varint and refuses a length longer than the rest.
void KBoundedCompactProtocol::checkStringAt(uint32_t offset) const
{
    uint32_t available = m_buffer->available_read();
    // The request is capped at the unread bytes because borrow returns null when asked for more
    // than it has.
    uint32_t peek = std::min(available, offset + 2 * kMaxCompactVarintBytes);
    const uint8_t* data = m_buffer->borrow(nullptr, &peek);
    if (!data)
        return;
    uint32_t pos = offset;
    uint64_t raw = 0;
    // An unfinished varint is not reported here; the base reader meets the same bytes and refuses
    // them itself.
    if (!kPeekCompactVarint(data, peek, pos, raw))
        return;
    const int32_t length = static_cast<int32_t>(raw);  // the reader truncates the same way
    // With 6 bytes unread and a one-byte length at offset 0, 5 remain: a length of 5 passes and 10
    // throws. Negative lengths pass through to the reader's own check.
    if (length > 0 && uint64_t(length) > available - pos)
        throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                 "string of " + std::to_string(length) + " bytes declared, " +
                                     std::to_string(available - pos) + " remain");
}

void KBoundedCompactProtocol::checkElements(uint64_t count, uint32_t bytesPerElement) const
{
    const uint32_t available = m_buffer->available_read();
    // The header is already consumed, so only element bytes are counted: three doubles need 24,
    // and 20 unread bytes refuse them. The 64-bit count keeps the product from wrapping.
    if (count * bytesPerElement > available)
        throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                 "container of " + std::to_string(count) + " elements declared, " +
                                     std::to_string(available) + " bytes remain");
}

uint32_t KBoundedCompactProtocol::readMessageBegin_virt(std::string& name, TMessageType& type,
                                                        int32_t& seqid)
{
    // Header: protocol id, version and type, varint sequence id, then the name's length.
    uint32_t peek = std::min(m_buffer->available_read(), 2 + kMaxCompactVarintBytes);
    // The base reads the name with its own string reader, bypassing readString_virt, so the name's
    // length is checked here. A one-byte sequence id puts that length at offset 3.
    if (const uint8_t* data = m_buffer->borrow(nullptr, &peek)) {
        uint32_t pos = 2;
        uint64_t ignored = 0;
        if (peek > pos && kPeekCompactVarint(data, peek, pos, ignored))
            checkStringAt(pos);
    }
    return Base::readMessageBegin(name, type, seqid);
}

uint32_t KBoundedCompactProtocol::readString_virt(std::string& str)
{
    return readBinary_virt(str);
}

uint32_t KBoundedCompactProtocol::readBinary_virt(std::string& str)
{
    checkStringAt(0);
    return Base::readBinary(str);
}

uint32_t KBoundedCompactProtocol::readStringView(const char** data, uint32_t* size)
{
    checkStringAt(0);
    int32_t length = 0;
    const uint32_t lengthBytes = readVarint32(length);
    *data = "";
    *size = 0;
    if (length == 0)
        return lengthBytes;
    // The base string reader is not used for the content, so its sign and limit checks are
    // repeated here.
    if (length < 0)
        throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    if (string_limit_ > 0 && length > string_limit_)
        throw TProtocolException(TProtocolException::SIZE_LIMIT);
    uint32_t available = uint32_t(length);
    const uint8_t* bytes = m_buffer->borrow(nullptr, &available);
    if (!bytes)
        throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
    // borrow leaves the read position alone, so the bytes are consumed separately. It may also
    // raise available above the request, which is why the size comes from length.
    m_buffer->consume(uint32_t(length));
    *data = reinterpret_cast<const char*>(bytes);
    *size = uint32_t(length);
    return lengthBytes + uint32_t(length);
}

const uint8_t* KBoundedCompactProtocol::unread(uint32_t* size) const
{
    *size = m_buffer->available_read();
    // An empty buffer gives null and size 0, so callers must test before reading through the
    // pointer.
    if (*size == 0)
        return nullptr;
    return m_buffer->borrow(nullptr, size);
}

uint32_t KBoundedCompactProtocol::readListBegin_virt(TType& elemType, uint32_t& size)
{
    const uint32_t bytes = Base::readListBegin(elemType, size);
    // Throwing here stops the caller before it can reserve room for size elements.
    checkElements(size, minWireBytes(elemType));
    return bytes;
}

uint32_t KBoundedCompactProtocol::readSetBegin_virt(TType& elemType, uint32_t& size)
{
    const uint32_t bytes = Base::readSetBegin(elemType, size);
    checkElements(size, minWireBytes(elemType));
    return bytes;
}

uint32_t KBoundedCompactProtocol::readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size)
{
    const uint32_t bytes = Base::readMapBegin(keyType, valType, size);
    // An entry needs both its parts: an integer key with a double value takes at least 9 bytes, so
    // two entries need 18.
    checkElements(size, minWireBytes(keyType) + minWireBytes(valType));
    return bytes;
}

uint32_t KBoundedCompactProtocol::skip_virt(TType type)
{
    // The cast makes the generic skip call the virtual readers; with the concrete type it would
    // bind to the base ones.
    return apache::thrift::protocol::skip(static_cast<TProtocol&>(*this), type);
}

std::shared_ptr<TProtocol> KBoundedCompactProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> trans)
{
    // The cast pointer shares ownership with trans, so the protocol keeps the buffer alive. A
    // transport that merely wraps a TMemoryBuffer fails the cast as well.
    auto buffer = std::dynamic_pointer_cast<TMemoryBuffer>(trans);
    if (!buffer)
        throw TTransportException(TTransportException::BAD_ARGS,
                                  "the bounded compact protocol needs a TMemoryBuffer");
    return std::make_shared<KBoundedCompactProtocol>(std::move(buffer));
}

std::shared_ptr<TProtocolFactory> ktarvexProtocolFactory()
{
    return std::make_shared<KBoundedCompactProtocolFactory>();
}
