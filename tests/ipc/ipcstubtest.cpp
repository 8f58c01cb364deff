// The client stub: the call messages it writes and how its decoders treat replies.

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipcwire.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

using namespace ipctest;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::transport::TTransportException;
using pellum::tarvex::KTarvexIPCSearchEntry;
using pellum::tarvex::ktarvexservicesCobClient;

namespace {

// Drives the generated client stub over a recording channel in both directions. For requests, a
// test calls a stub method and inspects the message the channel recorded. For replies, the test
// hands the channel bytes with deliver(), which runs the completion passed to the call, and the
// completion runs the matching recv_ method. The stub reuses one output and one input buffer for
// all calls, so several tests check that what one message leaves behind does not reach the next.
// Tables of calls and decoders let the same checks run over many methods.
class IpcStub : public ::testing::Test
{
protected:
    IpcStub()
        : channel(std::make_shared<RecordingChannel>()),
          factory(ktarvexProtocolFactory()),
          stub(std::make_shared<ktarvexservicesCobClient>(channel, factory.get()))
    {
    }

    // The declaration order matters: members are initialized in it, so channel and factory exist
    // when the stub is built from them, and the stub is destroyed first.
    std::shared_ptr<RecordingChannel> channel;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory;
    std::shared_ptr<ktarvexservicesCobClient> stub;
};

using Cob = std::function<void(ktarvexservicesCobClient*)>;
// A completion that decodes nothing, for tests that look at the request alone or want the reply
// left unread.
void noop(ktarvexservicesCobClient*) {}

struct CallCase
{
    const char* method;
    // Takes the interface rather than the stub class, so a row compiles just for methods the
    // interface offers.
    std::function<void(pellum::tarvex::ktarvexservicesCobClIf&)> call;
    const char* args;
};

// One row per method, with the record text expected for its arguments. The values include edge
// cases: a negative index, the largest 32-bit integer, multi-byte UTF-8, and an empty string and a
// false flag, both of which must still be written. A new method in the interface needs a row here,
// since nothing else notices its absence.
const CallCase kCalls[] = {
    {"initial", [](auto& s) { s.initial(noop); }, "{}"},
    {"clearAll", [](auto& s) { s.clearAll(noop); }, "{}"},
    {"searchAll", [](auto& s) { s.searchAll(noop, "abc"); }, "{1:string=abc}"},
    {"searchDetailDictionary", [](auto& s) { s.searchDetailDictionary(noop, "d"); },
     "{1:string=d}"},
    {"searchLocalFile", [](auto& s) { s.searchLocalFile(noop, "\xc3\xa9t\xc3\xa9"); },
     "{1:string=\xc3\xa9t\xc3\xa9}"},
    {"getDirsCount", [](auto& s) { s.getDirsCount(noop); }, "{}"},
    {"getDirResult", [](auto& s) { s.getDirResult(noop, -3); }, "{1:i32=-3}"},
    {"getDirResults", [](auto& s) { s.getDirResults(noop, 10, 20); }, "{1:i32=10 2:i32=20}"},
    {"getFilesCount", [](auto& s) { s.getFilesCount(noop); }, "{}"},
    {"getFileResult", [](auto& s) { s.getFileResult(noop, 7); }, "{1:i32=7}"},
    {"getFileResults", [](auto& s) { s.getFileResults(noop, 0, 2147483647); },
     "{1:i32=0 2:i32=2147483647}"},
    {"sortByFileName", [](auto& s) { s.sortByFileName(noop); }, "{}"},
    {"sortByFileSize", [](auto& s) { s.sortByFileSize(noop); }, "{}"},
    {"sortByFileDate", [](auto& s) { s.sortByFileDate(noop); }, "{}"},
    {"setFilterByPath", [](auto& s) { s.setFilterByPath(noop, "/home/u"); }, "{1:string=/home/u}"},
    {"setFilterType", [](auto& s) { s.setFilterType(noop, "", false); },
     "{1:string= 2:bool=false}"},
    {"setHotkey", [](auto& s) { s.setHotkey(noop, "Ctrl+K", "run -x"); },
     "{1:string=Ctrl+K 2:string=run -x}"},
    {"quitServer", [](auto& s) { s.quitServer(noop); }, "{}"},
    {"initialized", [](auto& s) { s.initialized(noop); }, "{}"},
    {"searchDataChanged", [](auto& s) { s.searchDataChanged(noop); }, "{}"},
    {"sortByFileNameFinished", [](auto& s) { s.sortByFileNameFinished(noop, true); },
     "{1:bool=true}"},
    {"sortByFileSizeFinished", [](auto& s) { s.sortByFileSizeFinished(noop, false); },
     "{1:bool=false}"},
    {"sortByFileDateFinished", [](auto& s) { s.sortByFileDateFinished(noop, true); },
     "{1:bool=true}"},
    {"setFilterByPathFinished", [](auto& s) { s.setFilterByPathFinished(noop, false); },
     "{1:bool=false}"},
    {"setHotkeyFinished", [](auto& s) { s.setHotkeyFinished(noop, true); }, "{1:bool=true}"},
};

}  // namespace

// Every method, called through the client interface, writes one call with sequence id 0 and
// its arguments under their ids and types, and asks the channel for a reply.
TEST_F(IpcStub, EveryMethodWritesItsCallMessage)
{
    for (const CallCase& c : kCalls) {
        SCOPED_TRACE(c.method);
        const size_t before = channel->calls.size();
        c.call(*stub);
        // An assertion rather than an expectation, because the lines below use the newest recorded
        // call and would examine the wrong one if none had been added.
        ASSERT_EQ(channel->calls.size(), before + 1);
        const auto& sent = channel->calls.back();
        // For searchAll this must read "searchAll 1 0 {1:string=abc}": type 1 is T_CALL and 0 the
        // sequence id.
        EXPECT_EQ(render(sent.request), std::string(c.method) + " 1 0 " + c.args);
        // Requests and replies need separate buffers, or an arriving reply would overwrite an
        // outgoing message.
        EXPECT_NE(sent.sendBuf, sent.recvBuf);
    }
    // Methods without a result also go out as ordinary calls that expect a reply.
    EXPECT_EQ(channel->oneWaySends, 0);
    // One pair of buffers serves every call.
    for (const auto& sent : channel->calls) {
        // Identity is compared here, not content: every recorded call must point to the same
        // buffer objects.
        EXPECT_EQ(sent.sendBuf, channel->calls.front().sendBuf);
        EXPECT_EQ(sent.recvBuf, channel->calls.front().recvBuf);
    }
}

TEST_F(IpcStub, SearchAllBytesOnTheWire)
{
    stub->searchAll(noop, "abc");
    // 0x82 is the protocol id, 0x21 is type 1 shifted left by five plus version 1, then come id 0,
    // name length 9 and the name. 0x18 means field 1, a string, followed by length 3, the text and
    // the stop byte: 4 + 9 + 2 + 3 + 1 = 19. The literal is split because "a", "b" and "c" are hex
    // digits and would otherwise be taken into the escape before them.
    EXPECT_EQ(channel->calls.at(0).request, Bytes("\x82\x21\x00\x09searchAll\x18\x03"
                                                  "abc\x00",
                                                  19));
}

TEST_F(IpcStub, SecondCallReplacesTheFirstInTheOutputBuffer)
{
    stub->searchAll(noop, "a much longer keyword than the next one");
    stub->getDirResult(noop, 1);
    // Reads the shared buffer itself. The first message is the longer one, so leftovers before or
    // after the second would show up.
    EXPECT_EQ(render(contents(*channel->calls.back().sendBuf)), "getDirResult 1 0 {1:i32=1}");
}

namespace {

// The defaults give a well-formed answer to a stub call; a test overrides the id or the type to
// see how a decoder treats a mismatch.
Bytes reply(const std::string& name, std::vector<Field> fields, int32_t seqid = 0,
            TMessageType type = T_REPLY)
{
    return message(name, type, seqid, record(std::move(fields)));
}

Bytes exceptionReply(const std::string& name, TApplicationException::TApplicationExceptionType kind,
                     const std::string& text)
{
    // Thrift's own exception class writes the record, so the layout is what a real server using
    // the library sends.
    return message(name, T_EXCEPTION, 0, [&](apache::thrift::protocol::TProtocol& p) {
        TApplicationException(kind, text).write(&p);
    });
}

// The seven decoders, each as "call, then decode into text".
struct Decoder
{
    const char* method;
    std::function<void(ktarvexservicesCobClient&, Cob)> call;
    // Has to run inside the completion, once the reply is in the input buffer. It lets exceptions
    // through for decodeWith() to turn into text.
    std::function<std::string(ktarvexservicesCobClient&)> decode;
};

// Decoders of an entry or a list of entries, rendered as text.
std::function<std::string(ktarvexservicesCobClient&)> entryDecoder(
    void (ktarvexservicesCobClient::*recv)(KTarvexIPCSearchEntry&))
{
    // The member pointer is captured by value because the returned function outlives this call.
    return [recv](ktarvexservicesCobClient& s) {
        // Starts from a default entry, so fields missing from the reply print as their defaults.
        KTarvexIPCSearchEntry e;
        (s.*recv)(e);
        return print(e);
    };
}

std::function<std::string(ktarvexservicesCobClient&)> listDecoder(
    void (ktarvexservicesCobClient::*recv)(std::vector<KTarvexIPCSearchEntry>&))
{
    return [recv](ktarvexservicesCobClient& s) {
        std::vector<KTarvexIPCSearchEntry> v;
        (s.*recv)(v);
        std::string text;
        // Each entry ends in a semicolon, so the number of entries stays visible and an empty list
        // gives an empty text.
        for (const auto& e : v)
            text += print(e) + ";";
        return text;
    };
}

// Covers the methods whose results have a recv_ function used here. The index arguments have no
// influence on the outcome, since the test supplies the reply itself.
const Decoder kDecoders[] = {
    {"initial", [](auto& s, Cob c) { s.initial(c); },
     [](auto& s) { return std::string(s.recv_initial() ? "true" : "false"); }},
    {"getDirsCount", [](auto& s, Cob c) { s.getDirsCount(c); },
     [](auto& s) { return std::to_string(s.recv_getDirsCount()); }},
    {"getDirResult", [](auto& s, Cob c) { s.getDirResult(c, 0); },
     entryDecoder(&ktarvexservicesCobClient::recv_getDirResult)},
    {"getDirResults", [](auto& s, Cob c) { s.getDirResults(c, 0, 1); },
     listDecoder(&ktarvexservicesCobClient::recv_getDirResults)},
    {"getFilesCount", [](auto& s, Cob c) { s.getFilesCount(c); },
     [](auto& s) { return std::to_string(s.recv_getFilesCount()); }},
    {"getFileResult", [](auto& s, Cob c) { s.getFileResult(c, 0); },
     entryDecoder(&ktarvexservicesCobClient::recv_getFileResult)},
    {"getFileResults", [](auto& s, Cob c) { s.getFileResults(c, 0, 1); },
     listDecoder(&ktarvexservicesCobClient::recv_getFileResults)},
};

const Decoder& decoder(const std::string& method)
{
    for (const Decoder& d : kDecoders)
        if (method == d.method)
            return d;
    // A misspelled method in a test table ends the test with an error instead of running some
    // other decoder.
    throw std::logic_error(method);
}

// Runs one decoder on `bytes`: its value, or the error as "kind: message".
std::string decodeWith(RecordingChannel& channel, ktarvexservicesCobClient& stub, const Decoder& d,
                       const Bytes& bytes)
{
    // Stays as the result if the channel never runs the completion, so that case cannot pass for
    // an empty list, whose text is empty.
    std::string outcome = "completion not run";
    // Captures local variables by reference, which holds because deliver() below runs the
    // completion before this function returns.
    d.call(stub, [&](ktarvexservicesCobClient* c) {
        // Errors are caught inside the completion, so they become part of the outcome instead of
        // passing through the channel. Other exception types are not caught and fail the test.
        try {
            outcome = d.decode(*c);
        } catch (const TApplicationException& e) {
            outcome = "application " + std::to_string(e.getType()) + ": " + e.what();
        } catch (const TTransportException& e) {
            outcome = "transport " + std::to_string(e.getType()) + ": " + e.what();
        } catch (const apache::thrift::protocol::TProtocolException& e) {
            outcome = "protocol " + std::to_string(e.getType()) + ": " + e.what();
        }
    });
    // The call just made is the last one recorded. Calls accumulate over a loop, so a fixed index
    // would deliver to an old one.
    channel.deliver(channel.calls.size() - 1, bytes);
    return outcome;
}

const KTarvexIPCSearchEntry kEntry = entry("abc", "C:\\x", 12, 345);
const char kEntryText[] =
    "KTarvexIPCSearchEntry(m_name=abc, m_path=C:\\x, m_fileSize=12, m_lastModifyTime=345)";
const char kDefaultText[] =
    "KTarvexIPCSearchEntry(m_name=, m_path=, m_fileSize=0, m_lastModifyTime=0)";

}  // namespace

TEST_F(IpcStub, EveryDecoderReportsAMissingResult)
{
    for (const Decoder& d : kDecoders) {
        SCOPED_TRACE(d.method);
        // An empty record is a valid reply without field 0. Each decoder must report kind 5, a
        // missing result, rather than return a default value.
        EXPECT_EQ(decodeWith(*channel, *stub, d, reply(d.method, {})),
                  std::string("application 5: ") + d.method + " failed: unknown result");
    }
}

TEST_F(IpcStub, ReplyDecoding)
{
    // Writes a single byte as the whole list header, giving control over count and element type.
    // With 0x0c the count is 0 and the element type is 12, a struct. The byte is captured by value
    // because the writer runs after this lambda has returned.
    auto rawList = [](uint8_t header) {
        return Field{0, apache::thrift::protocol::T_LIST,
                     [header](TProtocol& p) { p.getTransport()->write(&header, 1); }};
    };
    // Entries use ids 1 to 4, so id 5 is unknown to them and its nested list must be skipped
    // whole.
    auto nestedStruct = Field{5, apache::thrift::protocol::T_STRUCT,
                              record({stringField(1, "x"), entryListField(2, {kEntry})})};
    // A record holding a record holding ... `depth` levels down.
    std::function<Field(int)> nested = [&nested](int depth) {
        // Depth 1 is an empty record and each further level wraps one more around it. The lambda
        // calls itself through the captured reference, which is why the variable has a spelled-out
        // function type.
        std::vector<Field> inner;
        if (depth > 1)
            inner.push_back(nested(depth - 1));
        return Field{5, apache::thrift::protocol::T_STRUCT, record(inner)};
    };
    // Rows worth knowing before changing a decoder: a field of the wrong type is skipped, so a
    // size sent as i32 leaves 0; a repeated field keeps its later value, "second"; the announced
    // element type of a list is ignored. A reply under another name, or a message that is no
    // reply, ends in the end-of-data error. The truncated reply keeps 16 bytes, 4 of header and 12
    // of name, so its record is missing entirely.
    struct Case
    {
        const char* name;
        const char* method;
        Bytes bytes;
        std::string expected;
    } cases[] = {
        {"bool result", "initial", reply("initial", {boolField(0, true)}), "true"},
        {"other sequence id accepted", "getDirsCount", reply("getDirsCount", {i32Field(0, 42)}, 7),
         "42"},
        {"result of the wrong type", "getDirsCount", reply("getDirsCount", {i64Field(0, 42)}),
         "application 5: getDirsCount failed: unknown result"},
        {"entry", "getFileResult", reply("getFileResult", {entryField(0, kEntry)}), kEntryText},
        {"empty entry", "getDirResult",
         reply("getDirResult", {{0, apache::thrift::protocol::T_STRUCT, record({})}}),
         kDefaultText},
        {"entry with a size sent as i32 and an unknown nested field", "getDirResult",
         reply("getDirResult",
               {{0, apache::thrift::protocol::T_STRUCT,
                 record({stringField(1, "abc"), i32Field(3, 99), nestedStruct, stringField(2, "p"),
                         stringField(1, "second"), i64Field(4, -1)})}}),
         "KTarvexIPCSearchEntry(m_name=second, m_path=p, m_fileSize=0, m_lastModifyTime=-1)"},
        {"list of three", "getDirResults",
         reply("getDirResults", {entryListField(0, {kEntry, {}, kEntry})}),
         std::string(kEntryText) + ";" + kDefaultText + ";" + kEntryText + ";"},
        {"list announcing another element type", "getFileResults",
         reply("getFileResults", {entryListField(0, {kEntry}, T_I32)}),
         std::string(kEntryText) + ";"},
        {"empty list", "getFileResults", reply("getFileResults", {rawList(0x0c)}), ""},
        {"exception reply", "getFileResult",
         exceptionReply("getFileResult", TApplicationException::INTERNAL_ERROR, "disk on fire"),
         "application 6: disk on fire"},
        {"reply of another method", "getDirResult", reply("getFileResult", {entryField(0, kEntry)}),
         "transport 3: No more data to read."},
        {"message that is no reply", "getDirsCount",
         reply("getDirsCount", {i32Field(0, 1)}, 0, T_CALL), "transport 3: No more data to read."},
        {"unknown field nested beyond the depth limit", "getDirsCount",
         reply("getDirsCount", {nested(70), i32Field(0, 1)}),
         "protocol 6: TProtocolException: Exceeded depth limit"},
        {"truncated reply", "getDirsCount",
         reply("getDirsCount", {i32Field(0, 1000)}).substr(0, 16),
         "transport 3: No more data to read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one stub and one channel, so a row also shows that the failed or partly
        // read reply before it left nothing behind.
        EXPECT_EQ(decodeWith(*channel, *stub, decoder(c.method), c.bytes), c.expected);
    }
}

TEST_F(IpcStub, ExceptionReplyIsReadToTheEnd)
{
    decodeWith(*channel, *stub, decoder("getFileResult"),
               exceptionReply("getFileResult", TApplicationException::UNKNOWN, "x"));
    // Zero unread bytes means that the record's stop byte was consumed too, not just the text and
    // the kind.
    EXPECT_EQ(channel->calls.back().recvBuf->available_read(), 0u);
}

// A reply that no decoder reads stays in the shared input buffer until the next one replaces it.
TEST_F(IpcStub, UnreadReplyDoesNotDisturbTheNextDecode)
{
    stub->clearAll(noop);
    // The number is the position of the call in the recorded list, here the clearAll just made.
    channel->deliver(0, reply("clearAll", {}));
    stub->getDirResults(noop, 0, 1);
    // Three entries make this unread reply longer than the ones that follow, so remains of it
    // would corrupt the next decodes.
    channel->deliver(1, reply("getDirResults", {entryListField(0, {kEntry, kEntry, kEntry})}));
    EXPECT_EQ(decodeWith(*channel, *stub, decoder("getDirsCount"),
                         reply("getDirsCount", {i32Field(0, 3)})),
              "3");
    EXPECT_EQ(decodeWith(*channel, *stub, decoder("getFileResult"),
                         reply("getFileResult", {entryField(0, kEntry)})),
              kEntryText);
}

// The list reader replaces what the caller's vector held; entries are filled in place.
TEST_F(IpcStub, ListDecodeReplacesTheCallersVector)
{
    // Starts with more entries than the reply holds; appending, or overwriting without shrinking,
    // would leave a size other than 1.
    std::vector<KTarvexIPCSearchEntry> v{kEntry, kEntry, kEntry, kEntry};
    stub->getDirResults([&](ktarvexservicesCobClient* c) { c->recv_getDirResults(v); }, 0, 1);
    channel->deliver(0, reply("getDirResults", {entryListField(0, {entry("n", "", 0, 0)})}));
    // Stops the test on a wrong size, because the checks below index the first element.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].m_name, "n");
    // The flag records that the name was present in the reply, beyond its value being right.
    EXPECT_TRUE(v[0].__isset.m_name);
}

TEST(IpcRecords, WritingWritesEveryField)
{
    // A default entry has had no field assigned, yet all four are written with empty or zero
    // values. A receiver can therefore count on finding every field.
    EXPECT_EQ(
        render(message("m", T_REPLY, 0, [](TProtocol& p) { KTarvexIPCSearchEntry().write(&p); })),
        "m 2 0 {1:string= 2:string= 3:i64=0 4:i64=0}");
    EXPECT_EQ(print(KTarvexIPCSearchEntry()), kDefaultText);
    EXPECT_EQ(print(kEntry), kEntryText);
}
