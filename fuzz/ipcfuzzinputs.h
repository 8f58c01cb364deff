#pragma once

// What the service-code fuzz targets do with one input; the normal test run replays kept
// inputs through the same functions.

#include <thrift/TApplicationException.h>
#include <thrift/async/TAsyncChannel.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

namespace ipcfuzz {

enum class Decoder
{
    Initial,
    GetDirsCount,
    GetDirResult,
    GetDirResults,
    GetFilesCount,
    GetFileResult,
    GetFileResults,
};

// Answers every call at once with the input as the reply.
class ReplayChannel : public apache::thrift::async::TAsyncChannel
{
public:
    ReplayChannel(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool good() const override { return true; }
    bool error() const override { return false; }
    bool timedOut() const override { return false; }
    void sendMessage(const VoidCallback&, apache::thrift::transport::TMemoryBuffer*) override {}
    void recvMessage(const VoidCallback&, apache::thrift::transport::TMemoryBuffer*) override {}
    void sendAndRecvMessage(const VoidCallback& cob, apache::thrift::transport::TMemoryBuffer*,
                            apache::thrift::transport::TMemoryBuffer* recvBuf) override
    {
        recvBuf->resetBuffer();
        recvBuf->write(m_data, uint32_t(m_size));
        cob();
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// Decodes the input as the reply of one of the stub's decoders; errors propagate.
inline void decodeReplyWith(Decoder which, const uint8_t* data, size_t size,
                            apache::thrift::protocol::TProtocolFactory& factory)
{
    using pellum::tarvex::KTarvexIPCSearchEntry;
    using pellum::tarvex::ktarvexservicesCobClient;
    ktarvexservicesCobClient stub(std::make_shared<ReplayChannel>(data, size), &factory);
    stub.getDirsCount([which](ktarvexservicesCobClient* c) {
        KTarvexIPCSearchEntry entry;
        std::vector<KTarvexIPCSearchEntry> entries;
        switch (which) {
            case Decoder::Initial:
                c->recv_initial();
                break;
            case Decoder::GetDirsCount:
                c->recv_getDirsCount();
                break;
            case Decoder::GetDirResult:
                c->recv_getDirResult(entry);
                break;
            case Decoder::GetDirResults:
                c->recv_getDirResults(entries);
                break;
            case Decoder::GetFilesCount:
                c->recv_getFilesCount();
                break;
            case Decoder::GetFileResult:
                c->recv_getFileResult(entry);
                break;
            case Decoder::GetFileResults:
                c->recv_getFileResults(entries);
                break;
        }
    });
}

// Feeds the input to the callback processor as an incoming message, with a handler that
// answers every method, so that every reply writer runs too. Returns how the processor
// completed the message; errors that escape it propagate.
enum class Completion
{
    None,
    Handled,
    NotHandled
};
inline Completion processMessageWith(const uint8_t* data, size_t size)
{
    static const auto processor = std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
        std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(
            std::make_shared<pellum::tarvex::ktarvexservicesCobSvNull>()),
        ktarvexProtocolFactory());
    auto in = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    in->write(data, uint32_t(size));
    Completion completion = Completion::None;
    processor->process(
        [&](bool ok) { completion = ok ? Completion::Handled : Completion::NotHandled; }, in, out);
    return completion;
}

// The fuzz targets' view: library errors are the expected outcome of bad input; anything else
// escapes and is a finding.
inline void decodeReply(Decoder which, const uint8_t* data, size_t size)
{
    static const auto factory = ktarvexProtocolFactory();
    try {
        decodeReplyWith(which, data, size, *factory);
    } catch (const apache::thrift::TException&) {
    }
}

inline void processMessage(const uint8_t* data, size_t size)
{
    try {
        processMessageWith(data, size);
    } catch (const apache::thrift::TException&) {
    }
}

}  // namespace ipcfuzz
