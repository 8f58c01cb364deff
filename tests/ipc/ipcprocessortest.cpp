// The callback processor behind the protocol processor, as the channel drives it.

#include <gtest/gtest.h>
#include <thrift/async/TAsyncProtocolProcessor.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipcwire.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

using namespace ipctest;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using pellum::tarvex::KTarvexIPCSearchEntry;
using ::testing::_;
using ::testing::InvokeArgument;
using ::testing::StrictMock;

namespace {

// Sends encoded Thrift messages through the asynchronous processor and checks the handler calls
// they cause, the bytes written back and the completion flags. A test states its handler
// expectations first, builds a message with call(), passes it to process() and compares the reply,
// mostly as the text render() makes of it. The handler's first argument is the callback that
// produces the reply, so a test decides whether a request is answered by invoking that callback or
// leaving it alone. Completion flags pile up in the fixture across messages, so loops that check
// them per message clear them first.
class IpcProcessor : public ::testing::Test
{
protected:
    IpcProcessor()
        : handler(std::make_shared<StrictMock<MockHandler>>()),
          processor(std::make_shared<apache::thrift::async::TAsyncProtocolProcessor>(
              std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(handler),
              ktarvexProtocolFactory()))
    {
    }

    // Feeds one incoming message; returns what was written back.
    Bytes process(const Bytes& in)
    {
        // Fresh buffers for each message keep a reply, or the unread rest of a broken message,
        // from reaching the next one.
        auto ibuf = std::make_shared<TMemoryBuffer>();
        auto obuf = std::make_shared<TMemoryBuffer>();
        fill(*ibuf, in);
        // The output is read as soon as process() returns, so this works for handlers that answer
        // during the call; a callback kept for later would find the returned bytes already taken.
        processor->process([this](bool ok) { completions.push_back(ok); }, ibuf, obuf);
        return contents(*obuf);
    }

    // Being strict, the mock turns any call without an expectation into a failure. Tests that set
    // none thereby also prove that the handler was not reached.
    std::shared_ptr<StrictMock<MockHandler>> handler;
    std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> processor;
    // One entry per finished message, in order. An unanswered message adds nothing, which differs
    // from one that finished with false.
    std::vector<bool> completions;
};

Bytes call(const std::string& name, std::vector<Field> args, int32_t seqid = 0,
           TMessageType type = T_CALL)
{
    return message(name, type, seqid, record(std::move(args)));
}

// Field order is name, path, size, time, so this entry renders as {1:string=n 2:string=/p 3:i64=3
// 4:i64=4}.
const KTarvexIPCSearchEntry kEntry = entry("n", "/p", 3, 4);

}  // namespace

// The server's notifications are answered with an empty reply under the call's id.
TEST_F(IpcProcessor, NotificationsAreAnsweredWithAnEmptyReply)
{
    // Invokes argument 0 of the mocked call, the completion callback, with no value, since these
    // methods return nothing.
    auto answer = InvokeArgument<0>();
    EXPECT_CALL(*handler, initialized(_)).WillOnce(answer);
    EXPECT_CALL(*handler, searchDataChanged(_)).WillOnce(answer);
    EXPECT_CALL(*handler, sortByFileNameFinished(_, true)).WillOnce(answer);
    EXPECT_CALL(*handler, sortByFileSizeFinished(_, false)).WillOnce(answer);
    EXPECT_CALL(*handler, sortByFileDateFinished(_, true)).WillOnce(answer);
    EXPECT_CALL(*handler, setFilterByPathFinished(_, false)).WillOnce(answer);
    EXPECT_CALL(*handler, setHotkeyFinished(_, true)).WillOnce(answer);
    struct Case
    {
        const char* name;
        std::vector<Field> args;
    } cases[] = {
        {"initialized", {}},
        {"searchDataChanged", {}},
        {"sortByFileNameFinished", {boolField(1, true)}},
        {"sortByFileSizeFinished", {boolField(1, false)}},
        {"sortByFileDateFinished", {boolField(1, true)}},
        {"setFilterByPathFinished", {boolField(1, false)}},
        {"setHotkeyFinished", {boolField(1, true)}},
    };
    // Each case gets its own id, 41 for the first, so a reply that carried a fixed or stale id
    // would not match.
    int32_t seqid = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        ++seqid;
        // The rendered form is name, message type, sequence id, record. The first case must give
        // "initialized 2 41 {}", where 2 is T_REPLY.
        EXPECT_EQ(render(process(call(c.name, c.args, seqid))),
                  std::string(c.name) + " 2 " + std::to_string(seqid) + " {}");
        // Comparing the whole vector also catches a message completed twice.
        EXPECT_EQ(completions, std::vector<bool>{true});
    }
}

TEST_F(IpcProcessor, InitializedReplyBytes)
{
    EXPECT_CALL(*handler, initialized(_)).WillOnce(InvokeArgument<0>());
    // 0x82 is the compact protocol id, 0x41 is type 2 shifted left by five plus version 1, then
    // come id 5, name length 11, the name and the stop byte: 4 + 11 + 1 = 16. The length is passed
    // explicitly because the literal's own last byte is a zero, where a plain C string would end.
    EXPECT_EQ(process(call("initialized", {}, 5)), Bytes("\x82\x41\x05\x0binitialized\x00", 16));
}

// The plug-in's own requests reach the handler with their arguments; nothing is written and
// the message is never completed.
TEST_F(IpcProcessor, RequestsReachTheHandlerAndStayUnanswered)
{
    // No action is given here or below, so the mock returns without invoking the callback it was
    // handed. That is what leaves these requests unanswered.
    EXPECT_CALL(*handler, initial(_));
    EXPECT_CALL(*handler, clearAll(_));
    EXPECT_CALL(*handler, searchAll(_, "a"));
    EXPECT_CALL(*handler, searchDetailDictionary(_, "b"));
    EXPECT_CALL(*handler, searchLocalFile(_, "c"));
    EXPECT_CALL(*handler, getDirsCount(_));
    EXPECT_CALL(*handler, getDirResult(_, 4));
    EXPECT_CALL(*handler, getDirResults(_, 5, 6));
    EXPECT_CALL(*handler, getFilesCount(_));
    EXPECT_CALL(*handler, getFileResult(_, -7));
    EXPECT_CALL(*handler, getFileResults(_, 8, 9));
    EXPECT_CALL(*handler, sortByFileName(_));
    EXPECT_CALL(*handler, sortByFileSize(_));
    EXPECT_CALL(*handler, sortByFileDate(_));
    EXPECT_CALL(*handler, setFilterByPath(_, "/d"));
    EXPECT_CALL(*handler, setFilterType(_, "pdf;docx", true));
    EXPECT_CALL(*handler, setHotkey(_, "Ctrl+K", "cmd"));
    EXPECT_CALL(*handler, quitServer(_));
    struct Case
    {
        const char* name;
        std::vector<Field> args;
    } cases[] = {
        {"initial", {}},
        {"clearAll", {}},
        {"searchAll", {stringField(1, "a")}},
        {"searchDetailDictionary", {stringField(1, "b")}},
        {"searchLocalFile", {stringField(1, "c")}},
        {"getDirsCount", {}},
        {"getDirResult", {i32Field(1, 4)}},
        {"getDirResults", {i32Field(1, 5), i32Field(2, 6)}},
        {"getFilesCount", {}},
        {"getFileResult", {i32Field(1, -7)}},
        {"getFileResults", {i32Field(1, 8), i32Field(2, 9)}},
        {"sortByFileName", {}},
        {"sortByFileSize", {}},
        {"sortByFileDate", {}},
        {"setFilterByPath", {stringField(1, "/d")}},
        {"setFilterType", {stringField(1, "pdf;docx"), boolField(2, true)}},
        {"setHotkey", {stringField(1, "Ctrl+K"), stringField(2, "cmd")}},
        {"quitServer", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process(call(c.name, c.args, 3)), "");
    }
    // Checked once after the loop, and nothing clears the flags in between, so a completion by any
    // one of the requests would show.
    EXPECT_TRUE(completions.empty());
}

// A handler that does answer a request gets its result written as field 0.
TEST_F(IpcProcessor, ResultsAreWrittenAsFieldZero)
{
    EXPECT_CALL(*handler, initial(_)).WillOnce(InvokeArgument<0>(true));
    EXPECT_CALL(*handler, getFilesCount(_)).WillOnce(InvokeArgument<0>(-2));
    // The calls below carry no arguments, yet the handler is expected to get 0: an integer
    // argument missing from the message arrives as zero.
    EXPECT_CALL(*handler, getDirResult(_, 0)).WillOnce(InvokeArgument<0>(kEntry));
    EXPECT_CALL(*handler, getFileResults(_, 0, 0))
        .WillOnce(InvokeArgument<0>(std::vector<KTarvexIPCSearchEntry>{kEntry, {}}));
    const char* entryText = "{1:string=n 2:string=/p 3:i64=3 4:i64=4}";
    EXPECT_EQ(render(process(call("initial", {}, 1))), "initial 2 1 {0:bool=true}");
    EXPECT_EQ(render(process(call("getFilesCount", {}, 2))), "getFilesCount 2 2 {0:i32=-2}");
    EXPECT_EQ(render(process(call("getDirResult", {}, 3))),
              std::string("getDirResult 2 3 {0:struct=") + entryText + "}");
    EXPECT_EQ(render(process(call("getFileResults", {}, 4))),
              std::string("getFileResults 2 4 {0:list=struct[") + entryText +
                  " {1:string= 2:string= 3:i64=0 4:i64=0}]}");
    EXPECT_EQ(completions, std::vector<bool>(4, true));
}

TEST_F(IpcProcessor, UnknownMethodNamesGetAnExceptionReply)
{
    // The near misses show that names match exactly: a capital letter, a trailing space and the
    // empty name are all unknown.
    for (const std::string name : {"nosuchMethod", "Initialized", "initialized ", ""}) {
        SCOPED_TRACE("'" + name + "'");
        completions.clear();
        // The reply is type 3, T_EXCEPTION, under the call's name and id. Field 1 holds the text
        // and field 2 the kind, 1 for an unknown method. The string argument has to be read past
        // without disturbing this.
        EXPECT_EQ(render(process(call(name, {stringField(1, "ignored")}, 9))),
                  name + " 3 9 {1:string=Invalid method name: '" + name + "' 2:i32=1}");
        EXPECT_EQ(completions, std::vector<bool>{true});
    }
}

TEST_F(IpcProcessor, MessageKinds)
{
    // A one-way message is handled like a call and even gets a reply, as the type 2 in the
    // expected text shows.
    EXPECT_CALL(*handler, setHotkeyFinished(_, false)).WillOnce(InvokeArgument<0>());
    EXPECT_EQ(render(process(call("setHotkeyFinished", {boolField(1, false)}, 2, T_ONEWAY))),
              "setHotkeyFinished 2 2 {}");
    EXPECT_EQ(completions, std::vector<bool>{true});
    // Message types that a server does not receive are refused before the handler: no expectation
    // covers them, nothing is written and the completion gets false.
    for (TMessageType type : {T_REPLY, T_EXCEPTION}) {
        completions.clear();
        EXPECT_EQ(process(call("initialized", {}, 2, type)), "");
        EXPECT_EQ(completions, std::vector<bool>{false});
    }
}

TEST_F(IpcProcessor, UnknownArgumentFieldsAreSkipped)
{
    EXPECT_CALL(*handler, sortByFileNameFinished(_, true)).WillOnce(InvokeArgument<0>());
    // A record that itself holds a list of records, so skipping it means walking nested values
    // rather than stepping over a fixed size.
    Field nested{7, apache::thrift::protocol::T_STRUCT,
                 record({stringField(1, "x"), entryListField(2, {kEntry})})};
    // The record's own id with another type is skipped too, so its later value counts.
    Bytes in = call("sortByFileNameFinished",
                    {i64Field(9, 1), stringField(1, "not a bool"), nested, boolField(1, true)});
    // Reaching the reply shows that reading stayed aligned across all skipped fields; a misread
    // length would have lost the final bool.
    EXPECT_EQ(render(process(in)), "sortByFileNameFinished 2 0 {}");
}

TEST_F(IpcProcessor, BrokenArgumentsCompleteWithFalse)
{
    const Bytes good = call("setHotkey", {stringField(1, "Ctrl+K"), stringField(2, "cmd")});
    // The message is 27 bytes long: 13 of header and name, 8 for the first field, 5 for the second
    // and the stop byte. Cutting at 14 and at 22 leaves a field header without its string, and
    // cutting at 26 loses just the stop byte, so even complete arguments are refused when the
    // record does not end.
    for (size_t cut : {size_t(14), good.size() - 5, good.size() - 1}) {
        SCOPED_TRACE(cut);
        completions.clear();
        EXPECT_EQ(process(good.substr(0, cut)), "");
        EXPECT_EQ(completions, std::vector<bool>{false});
    }
    completions.clear();
    // An element type that no Thrift type has, met while skipping.
    Field badList{3, apache::thrift::protocol::T_LIST, [](TProtocol& p) {
                      // Written straight to the transport because the bytes are a hand-made list
                      // header: the high half of 0x1e announces one element and the low half, 14,
                      // is the type code.
                      p.getTransport()->write(reinterpret_cast<const uint8_t*>("\x1e\x00"), 2);
                  }};
    // Field 3 is not an argument of this method, so the failure comes from skipping it and still
    // has to end the message with false.
    EXPECT_EQ(process(call("setHotkeyFinished", {badList})), "");
    EXPECT_EQ(completions, std::vector<bool>{false});
}
