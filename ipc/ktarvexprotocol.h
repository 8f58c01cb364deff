#pragma once

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <string>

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
