#pragma once

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <string>

// The longest varint the compact protocol accepts (it reads lengths as 64-bit varints).
constexpr uint32_t kMaxCompactVarintBytes = 10;

// Decodes a varint at data[pos] exactly as the compact reader does (bits past the 64th dropped);
// false when it does not end within the data or the longest varint, which the reader refuses.
inline bool kPeekCompactVarint(const uint8_t* data, uint32_t size, uint32_t& pos, uint64_t& value)
{
    value = 0;
    for (uint32_t shift = 0, n = 0; pos < size && n < kMaxCompactVarintBytes; ++n, shift += 7) {
        const uint8_t byte = data[pos++];
        value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// The compact protocol over a memory buffer that refuses any string, list, set or map whose
// declared length the unread bytes of the buffer cannot hold, before anything is allocated.
// Thrift's own check compares with a 100 MB configured maximum, not with the data, so without
// this a six-byte message could make the decoder reserve hundreds of megabytes.
// Bound: one element per remaining byte (eight for doubles), one string byte per remaining byte.
class KBoundedCompactProtocol
    : public apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer>
{
public:
    explicit KBoundedCompactProtocol(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buf);

    uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                   int32_t& seqid) override;
    uint32_t readString_virt(std::string& str) override;
    uint32_t readBinary_virt(std::string& str) override;
    uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                               apache::thrift::protocol::TType& valType, uint32_t& size) override;
    // The library's skip calls the base readers directly; route it through the checks above.
    uint32_t skip_virt(apache::thrift::protocol::TType type) override;

    // Reads a string or binary as readString does, with the same checks, but leaves its bytes
    // in the buffer: *data stays valid until the buffer is reset or written to.
    uint32_t readStringView(const char** data, uint32_t* size);

    // The unread bytes, for a caller that decodes plain values itself and then consumes what it
    // took; it leaves to the readers above whatever needs a check it does not make.
    const uint8_t* unread(uint32_t* size) const;
    void consume(uint32_t size) { m_buffer->consume(size); }
    // Longest string the readers take; 0 for no limit beyond the buffer.
    int32_t stringLimit() const { return string_limit_; }

private:
    void checkStringAt(uint32_t offset) const;
    void checkElements(uint64_t count, uint32_t bytesPerElement) const;

    apache::thrift::transport::TMemoryBuffer* m_buffer;
};

// Makes KBoundedCompactProtocol; any transport other than a TMemoryBuffer is refused with a
// TTransportException, since its remaining length cannot be known.
class KBoundedCompactProtocolFactory : public apache::thrift::protocol::TProtocolFactory
{
public:
    std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
        std::shared_ptr<apache::thrift::transport::TTransport> trans) override;
};

// The factory every ktarvex endpoint uses for its compact protocols.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ktarvexProtocolFactory();
