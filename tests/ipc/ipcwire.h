/*
 * Lets tests check service code against bytes that the Thrift library itself writes. Each Field
 * pairs an id and type with a function that writes the value; record() joins them into one struct
 * writer, and message() puts a header in front and returns the bytes. RecordingChannel keeps each
 * request until the test answers it by index, while MockHandler takes the calls that a processor
 * decodes. render() turns bytes back into text for comparison.
 */
#pragma once

// Helpers shared by the service-code tests: a channel that records what the stub hands it,
// message builders over the plain library protocol, and a reader that renders a message.

#include <gmock/gmock.h>
#include <thrift/async/TAsyncChannel.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ktarvexservices.h"

namespace ipctest {

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using Bytes = std::string;

// Copies the bytes not yet read and leaves the read position alone, so the buffer's owner can
// still consume them.
inline Bytes contents(TMemoryBuffer& buf)
{
    return buf.getBufferAsString();
}

// Resetting first drops old content and rewinds both positions; otherwise a reader would meet
// leftovers of an earlier message before these bytes.
inline void fill(TMemoryBuffer& buf, const Bytes& bytes)
{
    buf.resetBuffer();
    buf.write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
}

// Writes one message with the library's own compact protocol; `body` writes the record.
inline Bytes message(const std::string& name, TMessageType type, int32_t seqid,
                     const std::function<void(TProtocol&)>& body)
{
    auto buf = std::make_shared<TMemoryBuffer>();
    TCompactProtocol prot(buf);
    prot.writeMessageBegin(name, type, seqid);
    body(prot);
    prot.writeMessageEnd();
    return contents(*buf);
}

// A record holding the given fields, each written by its own function.
struct Field
{
    int16_t id;
    TType type;
    std::function<void(TProtocol&)> value;
};

inline std::function<void(TProtocol&)> record(std::vector<Field> fields)
{
    // The fields are captured by value, so the writer stays valid after record() returns and can
    // run more than once. They go out in the order given, with no sorting or check for duplicate
    // ids: {i32Field(1, 7), boolField(2, true)} renders as {1:i32=7 2:bool=true}.
    return [fields](TProtocol& p) {
        p.writeStructBegin("r");
        for (const Field& f : fields) {
            p.writeFieldBegin("f", f.type, f.id);
            f.value(p);
            p.writeFieldEnd();
        }
        // Readers loop until they meet this marker; without it they would take the following bytes
        // for another field.
        p.writeFieldStop();
        p.writeStructEnd();
    };
}

inline Field boolField(int16_t id, bool v)
{
    return {id, apache::thrift::protocol::T_BOOL, [v](TProtocol& p) { p.writeBool(v); }};
}
inline Field i32Field(int16_t id, int32_t v)
{
    return {id, apache::thrift::protocol::T_I32, [v](TProtocol& p) { p.writeI32(v); }};
}
inline Field i64Field(int16_t id, int64_t v)
{
    return {id, apache::thrift::protocol::T_I64, [v](TProtocol& p) { p.writeI64(v); }};
}
inline Field stringField(int16_t id, std::string v)
{
    return {id, apache::thrift::protocol::T_STRING, [v](TProtocol& p) { p.writeString(v); }};
}
// The nested record is written by the entry's own write(), not by record(), and from a copy, so
// later changes to `e` do not reach the message.
inline Field entryField(int16_t id, const pellum::tarvex::KTarvexIPCSearchEntry& e)
{
    return {id, apache::thrift::protocol::T_STRUCT, [e](TProtocol& p) { e.write(&p); }};
}
inline Field entryListField(int16_t id, std::vector<pellum::tarvex::KTarvexIPCSearchEntry> es,
                            TType announced = apache::thrift::protocol::T_STRUCT)
{
    // Only the list header uses `announced`; the elements are written as records whatever it says.
    // Passing T_I32 with two entries gives a header for two i32 values followed by two structs,
    // which is how a test builds a list of the wrong element type.
    return {id, apache::thrift::protocol::T_LIST, [es, announced](TProtocol& p) {
                p.writeListBegin(announced, uint32_t(es.size()));
                for (const auto& e : es)
                    e.write(&p);
                p.writeListEnd();
            }};
}

inline pellum::tarvex::KTarvexIPCSearchEntry entry(std::string name, std::string path, int64_t size,
                                                   int64_t time)
{
    pellum::tarvex::KTarvexIPCSearchEntry e;
    e.m_name = std::move(name);
    e.m_path = std::move(path);
    e.m_fileSize = size;
    e.m_lastModifyTime = time;
    return e;
}

inline std::string print(const pellum::tarvex::KTarvexIPCSearchEntry& e)
{
    std::ostringstream out;
    e.printTo(out);
    return out.str();
}

// Renders a whole message as text: "name type seqid {id:type=value ...}", values of nested
// records in braces and lists in brackets; throws if the bytes do not hold exactly that.
std::string render(const Bytes& bytes);

// Records every message the stub hands over and lets the test deliver the reply.
class RecordingChannel : public apache::thrift::async::TAsyncChannel
{
public:
    // `request` is a copy taken at send time, so it survives reuse of the send buffer. The two
    // buffer pointers are borrowed from the caller, and recvBuf must still be alive when deliver()
    // writes to it.
    struct Call
    {
        Bytes request;
        TMemoryBuffer* sendBuf;
        TMemoryBuffer* recvBuf;
        VoidCallback cob;
    };

    // The state is fixed: the channel looks open and free of errors and timeouts at every point,
    // so a stub's completion finds nothing wrong with it.
    bool good() const override { return true; }
    bool error() const override { return false; }
    bool timedOut() const override { return false; }
    // Separate sends and receives are only counted, in one shared counter, and their callbacks are
    // not run. A count of zero shows that all traffic went through sendAndRecvMessage().
    void sendMessage(const VoidCallback&, TMemoryBuffer*) override { ++oneWaySends; }
    void recvMessage(const VoidCallback&, TMemoryBuffer*) override { ++oneWaySends; }
    void sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                            TMemoryBuffer* recvBuf) override
    {
        // The completion is stored, not run, so the call stays pending until deliver(). Several
        // calls can be open at once and answered in any order.
        calls.push_back({contents(*sendBuf), sendBuf, recvBuf, cob});
    }

    // Puts exactly `reply` into the call's receive buffer, then runs its completion.
    void deliver(size_t call, const Bytes& reply)
    {
        // Calls are numbered from 0 in sending order, and at() throws for one that was not made.
        // The buffer has to be filled first, because the completion runs before deliver() returns
        // and may read the reply straight away.
        fill(*calls.at(call).recvBuf, reply);
        calls.at(call).cob();
    }

    std::vector<Call> calls;
    int oneWaySends = 0;
};

// The handler interface as a mock, for driving the processor.
class MockHandler : public pellum::tarvex::ktarvexservicesCobSvIf
{
public:
    using Entry = pellum::tarvex::KTarvexIPCSearchEntry;
    using Entries = std::vector<Entry>;
    // Results and completion travel through the function in the first parameter, not a return
    // value. With no action set, a mocked method simply returns without running it, so an
    // expectation that needs a reply must invoke or save that function. `override` turns any
    // mismatch with the generated interface into a compile error.
    MOCK_METHOD(void, initial, (std::function<void(bool const&)>), (override));
    MOCK_METHOD(void, clearAll, (std::function<void()>), (override));
    MOCK_METHOD(void, searchAll, (std::function<void()>, const std::string&), (override));
    MOCK_METHOD(void, searchDetailDictionary, (std::function<void()>, const std::string&),
                (override));
    MOCK_METHOD(void, searchLocalFile, (std::function<void()>, const std::string&), (override));
    MOCK_METHOD(void, getDirsCount, (std::function<void(int32_t const&)>), (override));
    MOCK_METHOD(void, getDirResult, (std::function<void(Entry const&)>, const int32_t), (override));
    MOCK_METHOD(void, getDirResults,
                (std::function<void(Entries const&)>, const int32_t, const int32_t), (override));
    MOCK_METHOD(void, getFilesCount, (std::function<void(int32_t const&)>), (override));
    MOCK_METHOD(void, getFileResult, (std::function<void(Entry const&)>, const int32_t),
                (override));
    MOCK_METHOD(void, getFileResults,
                (std::function<void(Entries const&)>, const int32_t, const int32_t), (override));
    MOCK_METHOD(void, sortByFileName, (std::function<void()>), (override));
    MOCK_METHOD(void, sortByFileSize, (std::function<void()>), (override));
    MOCK_METHOD(void, sortByFileDate, (std::function<void()>), (override));
    MOCK_METHOD(void, setFilterByPath, (std::function<void()>, const std::string&), (override));
    MOCK_METHOD(void, setFilterType, (std::function<void()>, const std::string&, const bool),
                (override));
    MOCK_METHOD(void, setHotkey, (std::function<void()>, const std::string&, const std::string&),
                (override));
    MOCK_METHOD(void, quitServer, (std::function<void()>), (override));
    MOCK_METHOD(void, initialized, (std::function<void()>), (override));
    MOCK_METHOD(void, searchDataChanged, (std::function<void()>), (override));
    MOCK_METHOD(void, sortByFileNameFinished, (std::function<void()>, const bool), (override));
    MOCK_METHOD(void, sortByFileSizeFinished, (std::function<void()>, const bool), (override));
    MOCK_METHOD(void, sortByFileDateFinished, (std::function<void()>, const bool), (override));
    MOCK_METHOD(void, setFilterByPathFinished, (std::function<void()>, const bool), (override));
    MOCK_METHOD(void, setHotkeyFinished, (std::function<void()>, const bool), (override));
};

}  // namespace ipctest
