// The seventeen requests through the engine's public operations, with a stub over a channel
// that the tests script: what is sent, what a failure answers, and how replies reach the host.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thrift/TApplicationException.h>
#include <thrift/async/TAsyncChannel.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <climits>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channelpeer.h"
#include "clientprivateaccess.h"
#include "enginesignallog.h"
#include "ktarvexclientprivate.h"
#include "ktarvexengine.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "testsupport.h"

using apache::thrift::TApplicationException;
using apache::thrift::async::TAsyncChannel;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using namespace pellum::tarvex;

namespace {

// Records what is sent and replies when the test says so, meeting the host channel's rules:
// only the call's own reply in the receive buffer, one completion at a time, and an error that
// escapes a completion is caught and kept.
class ScriptedChannel : public TAsyncChannel
{
public:
    // The state queries hold one answer each, so a test cannot script a failure through them; it
    // sets raise, which throws out of the send itself.
    bool good() const override { return true; }
    bool error() const override { return false; }
    bool timedOut() const override { return false; }
    // A one-way send or a bare receive marks the running test as failed and then returns. Neither
    // runs its callback, so a request that took one of these paths would also get no reply.
    void sendMessage(const VoidCallback&, TMemoryBuffer*) override
    {
        ADD_FAILURE() << "one-way send";
    }
    void recvMessage(const VoidCallback&, TMemoryBuffer*) override
    {
        ADD_FAILURE() << "bare receive";
    }
    void sendAndRecvMessage(const VoidCallback& cob, TMemoryBuffer* sendBuf,
                            TMemoryBuffer* recvBuf) override
    {
        // This runs before anything is recorded. When raise throws, sent and pending stay as they
        // were, which is why the send-failure test can expect sent to be empty.
        if (raise) {
            raise();
        }
        // The bytes are copied into a string here because the buffer belongs to the caller and may
        // be reused after the send.
        sent.push_back(sendBuf->getBufferAsString());
        // Only a pointer to the receive buffer is kept, so its owner has to stay alive until the
        // reply has been played. The callback is copied.
        pending.push_back({cob, recvBuf});
    }

    // Runs the oldest call's completion with the given reply on a thread of its own.
    void replyFromOtherThread(const std::string& reply)
    {
        // A fatal assertion returns from this helper only, not from the test that called it; the
        // caller carries on with no completion having run.
        ASSERT_FALSE(pending.empty());
        // The entry is copied before pop_front, since a reference into the deque would dangle
        // afterwards. Taking it off the queue first also means a completion that sends another
        // request appends to a queue that no longer holds this call.
        const Pending call = pending.front();
        pending.pop_front();
        // Capturing by reference is sound only because of the join below: call, reply and the
        // channel all outlive the worker. The join also orders the memory accesses, so the test
        // thread can read completionErrors afterwards without a lock.
        std::thread worker([&] {
            // Emptying the buffer first leaves the stub with exactly the bytes of this reply,
            // whatever an earlier one left unread.
            call.recvBuf->resetBuffer();
            call.recvBuf->write(reinterpret_cast<const uint8_t*>(reply.data()),
                                static_cast<uint32_t>(reply.size()));
            // An exception that left the thread function would end the whole process through
            // std::terminate. Its text is kept instead, so a test can count it or compare it.
            try {
                call.cob();
            } catch (const std::exception& e) {
                completionErrors.push_back(e.what());
            }
        });
        worker.join();
    }

    // Empty by default, in which case sending succeeds. A test assigns a function that throws the
    // error it wants the request to meet.
    std::function<void()> raise;
    std::vector<std::string> sent;
    std::vector<std::string> completionErrors;

private:
    struct Pending
    {
        VoidCallback cob;
        TMemoryBuffer* recvBuf;
    };
    // Calls wait here in the order they were sent, and replies are played from the front.
    std::deque<Pending> pending;
};

// One Thrift message in the compact protocol, sequence id 0.
template <typename Record>
std::string message(const std::string& name, TMessageType type, const Record& record)
{
    // The protocol writes straight into the memory buffer, so the string returned at the end holds
    // the header followed by the record. Record may be a generated struct or any local type with a
    // suitable write method.
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocol protocol(buffer);
    protocol.writeMessageBegin(name, type, 0);
    record.write(&protocol);
    protocol.writeMessageEnd();
    return buffer->getBufferAsString();
}

// A record with no fields, which in the compact protocol is a single stop byte. It serves as the
// arguments of a method that takes none, and as a result whose success value is missing.
struct NoFields
{
    uint32_t write(TCompactProtocol* protocol) const
    {
        return protocol->writeStructBegin("args") + protocol->writeFieldStop() +
               protocol->writeStructEnd();
    }
};

std::string call(const std::string& name)
{
    return message(name, apache::thrift::protocol::T_CALL, NoFields());
}

template <typename Args>
std::string call(const std::string& name, const Args& args)
{
    return message(name, apache::thrift::protocol::T_CALL, args);
}

template <typename Result, typename Value>
std::string reply(const std::string& name, const Value& value)
{
    // The success member is assigned directly, so its __isset flag has to be raised by hand. The
    // generated writer leaves out an unflagged success, and the reply would then go out as a
    // result without a value.
    Result result;
    result.success = value;
    result.__isset.success = true;
    return message(name, apache::thrift::protocol::T_REPLY, result);
}

KTarvexIPCSearchEntry entry(const std::string& name, const std::string& path, int64_t size,
                            int64_t time)
{
    KTarvexIPCSearchEntry e;
    e.__set_m_name(name);
    e.__set_m_path(path);
    e.__set_m_fileSize(size);
    e.__set_m_lastModifyTime(time);
    return e;
}

// A getFileResult reply whose entry is written field by field by writeFields, as a peer with
// another notion of the entry would.
template <typename WriteFields>
std::string replyWithEntryFields(WriteFields writeFields)
{
    // The wrapper supplies everything around the entry's fields: field 0, where a Thrift result
    // keeps its return value, then the nested struct and both stop markers. Beginning the nested
    // struct restarts the count of field ids, so the first id written by writeFields is measured
    // from 0.
    struct Written
    {
        WriteFields writeFields;
        uint32_t write(TCompactProtocol* p) const
        {
            uint32_t n = p->writeStructBegin("result");
            n += p->writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, 0);
            n += p->writeStructBegin("KTarvexIPCSearchEntry");
            // The callback writes fields only. A stop marker written by it would end the entry
            // early, and the one below would then be read as the end of the result.
            n += writeFields(p);
            n += p->writeFieldStop();
            n += p->writeStructEnd();
            n += p->writeFieldEnd();
            n += p->writeFieldStop();
            return n + p->writeStructEnd();
        }
    };
    return message("getFileResult", apache::thrift::protocol::T_REPLY, Written{writeFields});
}

// An entry that carries its name and no other field.
std::string replyWithOnlyName(const std::string& name)
{
    return replyWithEntryFields([name](TCompactProtocol* p) {
        uint32_t n = p->writeFieldBegin("m_name", apache::thrift::protocol::T_STRING, 1);
        n += p->writeString(name);
        return n + p->writeFieldEnd();
    });
}

// An entry with a field of an unknown id and its size as a string: both are skipped, as by
// the generated reader.
std::string replyWithStrangeFields()
{
    return replyWithEntryFields([](TCompactProtocol* p) {
        // The ids go 9, 3, 2. The first fits the short header, which holds a step upwards of at
        // most 15; the two that follow go down and so need the long form with the id written out.
        // The path comes last, which shows that reading carried on after both skipped fields.
        uint32_t n = p->writeFieldBegin("unknown", apache::thrift::protocol::T_I32, 9);
        n += p->writeI32(7);
        n += p->writeFieldEnd();
        n += p->writeFieldBegin("m_fileSize", apache::thrift::protocol::T_STRING, 3);
        n += p->writeString("12");
        n += p->writeFieldEnd();
        n += p->writeFieldBegin("m_path", apache::thrift::protocol::T_STRING, 2);
        n += p->writeString("/p");
        return n + p->writeFieldEnd();
    });
}

// Names whose bytes QString::fromUtf8 must decode however the reply reader gets there: ASCII
// runs longer than a block, multi-byte sequences at block edges, and what is not plain UTF-8.
std::vector<std::string> awkwardTexts()
{
    // Fifteen letters put the next character at offset 15. The two bytes of \xc3\xa7 then lie at
    // 15 and 16, on either side of a 16-byte edge, and the three of \xe2\x82\xac at 15 to 17.
    const std::string run(15, 'a');
    // The literal before "bom" is split because a hex escape takes every hex digit that follows,
    // and the b would become part of it. The text with a zero byte needs its length given, or it
    // would end after the z. There are fourteen texts, the same number as the range its result row
    // asks for.
    return {run + "b" + run + "c",
            run + "\xc3\xa7" + run,
            run + "\xe2\x82\xac",
            "\xf0\x9f\x93\x81 folder",
            "\xef\xbb\xbf"
            "bom",
            "in\xef\xbb\xbf"
            "side",
            "bad \xc3 end",
            "\xc0\xaf overlong",
            "\xed\xa0\x80 surrogate",
            "\xef\xbf\xbe nonchar",
            "\xe0\x80\xaf",
            std::string("z\0\x80", 3),
            "\xff\xfe",
            "trail \xe2\x82"};
}

std::string awkwardTextsReply()
{
    std::vector<KTarvexIPCSearchEntry> entries;
    for (const std::string& text : awkwardTexts()) {
        // The prefix moves each text three bytes along in the path, so the sequences that meet a
        // block edge in the name are also read at another offset: \xc3\xa7 at 15 in the name is at
        // 18 in the path.
        entries.push_back(entry(text, "/d/" + text, 1, 2));
    }
    return reply<ktarvexservices_getFileResults_result>("getFileResults", entries);
}

QString awkwardTextsSignal()
{
    QStringList shown;
    for (const std::string& text : awkwardTexts()) {
        // The length is passed explicitly, as one text holds a zero byte and would otherwise be
        // cut there.
        const QString name = QString::fromUtf8(text.data(), int(text.size()));
        // The path is decoded as a whole rather than built from the decoded name. A byte order
        // mark counts as a header only at the very start of the bytes, so the same text can decode
        // differently behind the prefix.
        const std::string path = "/d/" + text;
        shown << "{" + name + "|" + QString::fromUtf8(path.data(), int(path.size())) + "|1|2}";
    }
    return "sigFileResults([" + shown.join(",") + "])";
}

// A getDirResults reply whose list claims two thousand million entries and holds none.
std::string replyClaimingHugeList()
{
    // The record stops right after the list header, with no elements and no stop marker. The
    // claimed 2,000,000,000 is below the 32-bit signed limit of 2,147,483,647, so it reads as a
    // large positive size and not as a negative one.
    struct HugeList
    {
        uint32_t write(TCompactProtocol* p) const
        {
            uint32_t n = p->writeStructBegin("result");
            n += p->writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
            return n + p->writeListBegin(apache::thrift::protocol::T_STRUCT, 2000000000u);
        }
    };
    return message("getDirResults", apache::thrift::protocol::T_REPLY, HugeList());
}

// GoogleTest builds the test's name from this string, so every row name must be unique within its
// table and hold only letters, digits and underscores.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// Both the thrown exception and the expected log lines use this text, so the two cannot drift
// apart.
const char* const kTransportError = "No more data to read.";

class ClientRequestsBase : public ::testing::Test
{
protected:
    // The tests compare whole lists of log lines, and some count the lines under every tag, so
    // each one has to start from an empty log.
    void SetUp() override { log.clear(); }

    // Called by the tests themselves and not from SetUp, because one test needs an engine that has
    // no stub.
    void installStub()
    {
        // The helper dereferences this pointer, so a missing private object has to end the set-up
        // here as a test failure, not as a crash.
        ASSERT_NE(KTarvexClientPrivateTestAccess::of(engine), nullptr);
        KTarvexClientPrivateTestAccess::installStub(engine, channel);
    }

    // Delivers what the requests posted to the engine's thread.
    static void deliverPosted() { QCoreApplication::sendPostedEvents(); }

    // Only lines logged under the client's own tag are returned. A test that must rule out lines
    // from elsewhere looks at log.lines() as well.
    std::vector<std::wstring> requestLog() const { return log.messages(L"KTarvexClientPrivate"); }

    // Members are built in this order and destroyed in reverse: the home exists before the engine
    // and outlasts it, and signalLog, which holds a pointer to the engine, is gone before the
    // engine is.
    testsupport::IsolatedHome home;
    KTarvexEngine engine{nullptr, false};
    // Requests are made through the interface, as a host would make them, and not through the
    // concrete engine type.
    IKSearchEngine& host = engine;
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    enginetest::EngineSignalLog signalLog{&engine};
    testsupport::LogCapture log;
};

// One request with everything expected of it, both when the send succeeds and when it throws. The
// same rows drive all three ClientRequests tests.
struct RequestRow
{
    const char* name;
    std::function<void(IKSearchEngine&)> request;
    // The exact bytes of the message, compared whole, so a wrong method name, argument, field
    // order or sequence id shows up as a difference.
    std::string sent;
    // When sending fails: the lines after the request's own, and what the host gets.
    std::vector<std::wstring> failureLog;
    QStringList failureAnswer;
    // True where the failure signal is emitted while the request is still running; false where it
    // arrives only once posted events are delivered, and also where there is no answer at all.
    bool answeredBeforeReturn;
};

// Builds the lines expected after the request's own. With L"sortByFileName exception " and
// L"onSortByFileNameFinished" the result is "sortByFileName exception No more data to read."
// followed by "onSortByFileNameFinished"; without a second argument only the first line is there.
std::vector<std::wstring> failed(const wchar_t* exceptionText, const wchar_t* slotLine = nullptr)
{
    std::vector<std::wstring> lines{exceptionText + QString(kTransportError).toStdWString()};
    if (slotLine != nullptr) {
        lines.emplace_back(slotLine);
    }
    return lines;
}

std::vector<RequestRow> requestRows()
{
    // The expected arguments are filled in here and encoded by the generated writers, while the
    // lambdas below state the same values again for the engine. Change a value in both places, or
    // the comparison of bytes fails.
    ktarvexservices_searchDetailDictionary_args detail;
    detail.keyword = "Grüße/日本";
    ktarvexservices_searchLocalFile_args local;
    local.keyword = "report";
    ktarvexservices_getDirResult_args dirResult;
    dirResult.index = 7;
    ktarvexservices_getDirResults_args dirResults;
    // Negative and extreme indexes are expected on the wire exactly as the host gave them; the
    // client is not to clamp or refuse them.
    dirResults.index = -1;
    dirResults.range = INT_MAX;
    ktarvexservices_getFileResult_args fileResult;
    fileResult.index = INT_MIN;
    ktarvexservices_getFileResults_args fileResults;
    fileResults.index = 20;
    fileResults.range = 10;
    ktarvexservices_setFilterByPath_args byPath;
    byPath.name = "/home/ü";
    ktarvexservices_setFilterType_args type;
    type.name = "pdf;docx";
    type.bSearch = true;
    ktarvexservices_setHotkey_args hotkey;
    hotkey.keySequence = "Ctrl+Alt+F";
    hotkey.cmdline = "/usr/bin/ktarvex show";

    // The 18 bytes spelled out for searchAll are 4 of header (protocol id, version with type,
    // sequence id, name length 9), 9 letters, a field header, the length 2, "ab" and the stop. The
    // log texts are written per row and not derived from the name, since getFilesCount logs its
    // failure as "filesCount exception". The four rows with a slot line are the ones answered
    // before the request returns.
    return {
        {"clearAll",
         [](IKSearchEngine& e) { e.clearAll(); },
         call("clearAll"),
         failed(L"clearAll exception "),
         {},
         false},
        {"searchAll",
         [](IKSearchEngine& e) { e.searchAll(QString("ab") + QChar(0) + "cd"); },
         // Spelled out once: compact call header, sequence id 0, field 1 holding "ab" only.
         std::string("\x82\x21\x00\x09searchAll\x18\x02"
                     "ab\x00",
                     18),
         failed(L"searchAll exception "),
         {},
         false},
        {"searchDetailDictionary",
         [](IKSearchEngine& e) { e.searchDetailDictionary(QString::fromUtf8("Grüße/日本")); },
         call("searchDetailDictionary", detail),
         failed(L"searchDetailDictionary exception "),
         {},
         false},
        {"searchLocalFile",
         [](IKSearchEngine& e) { e.searchLocalFile("report"); },
         call("searchLocalFile", local),
         failed(L"searchLocalFile exception "),
         {},
         false},
        {"getDirsCount",
         [](IKSearchEngine& e) { e.getDirsCount(); },
         call("getDirsCount"),
         failed(L"getDirsCount exception "),
         {"sigDirsCount(0)"},
         false},
        {"getDirResult",
         [](IKSearchEngine& e) { e.getDirResult(7); },
         call("getDirResult", dirResult),
         failed(L"getDirResult exception "),
         {"sigDirResult({||0|0})"},
         false},
        {"getDirResults",
         [](IKSearchEngine& e) { e.getDirResults(-1, INT_MAX); },
         call("getDirResults", dirResults),
         failed(L"getDirResults exception "),
         {"sigDirResults([])"},
         false},
        {"getFilesCount",
         [](IKSearchEngine& e) { e.getFilesCount(); },
         call("getFilesCount"),
         failed(L"filesCount exception "),
         {"sigFilesCount(0)"},
         false},
        {"getFileResult",
         [](IKSearchEngine& e) { e.getFileResult(INT_MIN); },
         call("getFileResult", fileResult),
         failed(L"getFileResult exception "),
         {"sigFileResult({||0|0})"},
         false},
        {"getFileResults",
         [](IKSearchEngine& e) { e.getFileResults(20, 10); },
         call("getFileResults", fileResults),
         failed(L"getFileResults exception "),
         {"sigFileResults([])"},
         false},
        {"sortByFileName",
         [](IKSearchEngine& e) { e.sortByFileName(); },
         call("sortByFileName"),
         failed(L"sortByFileName exception ", L"onSortByFileNameFinished"),
         {"sigSortByFileNameFinished(false)"},
         true},
        {"sortByFileSize",
         [](IKSearchEngine& e) { e.sortByFileSize(); },
         call("sortByFileSize"),
         failed(L"sortByFileSize exception ", L"onSortByFileSizeFinished"),
         {"sigSortByFileSizeFinished(false)"},
         true},
        {"sortByFileDate",
         [](IKSearchEngine& e) { e.sortByFileDate(); },
         call("sortByFileDate"),
         failed(L"sortByFileDate exception ", L"onSortByFileDateFinished"),
         {"sigSortByFileDateFinished(false)"},
         true},
        {"setFilterByPath",
         [](IKSearchEngine& e) { e.setFilterByPath(QString::fromUtf8("/home/ü")); },
         call("setFilterByPath", byPath),
         failed(L"setFilterByPath exception ", L"onSetFilterByPathFinished"),
         {"sigSetFilterByPathFinished(false)"},
         true},
        {"setFilterType",
         [](IKSearchEngine& e) { e.setFilterType("pdf;docx", true); },
         call("setFilterType", type),
         failed(L"setFilterType exception "),
         {},
         false},
        {"setHotkey",
         [](IKSearchEngine& e) { e.setHotkey("Ctrl+Alt+F", "/usr/bin/ktarvex show"); },
         call("setHotkey", hotkey),
         failed(L"setHotkey exception "),
         {},
         false},
        {"quitServer",
         [](IKSearchEngine& e) { e.quitServer(); },
         call("quitServer"),
         failed(L"quitServer exception "),
         {},
         false},
    };
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the row type. Without it a failing test would print the row as raw bytes.
void PrintTo(const RequestRow& row, std::ostream* os)
{
    *os << row.name;
}

// The parameter interface is mixed in here and not in the base, so the same base can also serve
// plain TEST_F tests.
class ClientRequests : public ClientRequestsBase, public ::testing::WithParamInterface<RequestRow>
{
};

TEST_P(ClientRequests, LogsThenSendsItsCallMessage)
{
    installStub();
    GetParam().request(host);
    EXPECT_EQ(requestLog(), std::vector<std::wstring>{QString(GetParam().name).toStdWString()});
    EXPECT_EQ(channel->sent, std::vector<std::string>{GetParam().sent});
    // With no reply played, even running the posted events must bring the host nothing: a
    // successful send gives no answer of its own.
    deliverPosted();
    EXPECT_TRUE(signalLog.emitted().isEmpty());
}

TEST_P(ClientRequests, FailureToSendLogsAndGivesTheFixedAnswer)
{
    installStub();
    channel->raise = [] {
        throw TTransportException(TTransportException::END_OF_FILE, kTransportError);
    };
    GetParam().request(host);
    // Checked before any event is delivered, so only a signal emitted directly inside the request
    // can be here. The rows that post their answer must still show an empty list.
    EXPECT_EQ(signalLog.emitted(),
              GetParam().answeredBeforeReturn ? GetParam().failureAnswer : QStringList());
    deliverPosted();
    // The log is cumulative, so equality with the full answer also shows that a signal emitted
    // directly was not posted a second time.
    EXPECT_EQ(signalLog.emitted(), GetParam().failureAnswer);
    std::vector<std::wstring> expectedLog{QString(GetParam().name).toStdWString()};
    expectedLog.insert(expectedLog.end(), GetParam().failureLog.begin(),
                       GetParam().failureLog.end());
    EXPECT_EQ(requestLog(), expectedLog);
    EXPECT_TRUE(channel->sent.empty());
}

TEST_P(ClientRequests, WithoutStubOnlyTheLogLine)
{
    GetParam().request(host);
    deliverPosted();
    // Counts lines under every tag, where requestLog sees one tag only. Together the two checks
    // show that the request's own line is the only one logged.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(requestLog(), std::vector<std::wstring>{QString(GetParam().name).toStdWString()});
    EXPECT_TRUE(signalLog.emitted().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Client, ClientRequests, ::testing::ValuesIn(requestRows()),
                         rowName<RequestRow>);

using ClientRequestErrors = ClientRequestsBase;

// Any standard error counts, and its description is read as UTF-8.
TEST_F(ClientRequestErrors, AnyStandardErrorIsLoggedWithItsUtf8Description)
{
    installStub();
    channel->raise = [] { throw std::runtime_error("Verbindung unterbrochen – ü"); };
    host.getFilesCount();
    deliverPosted();
    // The request logs as getFilesCount and its failure as filesCount. Whole lines are compared,
    // so this difference in spelling is part of what is checked.
    EXPECT_EQ(requestLog(),
              (std::vector<std::wstring>{
                  L"getFilesCount",
                  L"filesCount exception " +
                      QString::fromUtf8("Verbindung unterbrochen – ü").toStdWString()}));
    EXPECT_EQ(signalLog.emitted(), QStringList{"sigFilesCount(0)"});
}

using Entries = std::vector<KTarvexIPCSearchEntry>;

// A request, the bytes that answer it and the one signal the host must then see. The index and
// range passed by a row do not shape the expected signal; the scripted reply alone does.
struct ResultRow
{
    const char* name;
    std::function<void(IKSearchEngine&)> request;
    std::string reply;
    QString hostSignal;
};

std::vector<ResultRow> resultRows()
{
    // 1,099,511,627,776 does not fit in 32 bits, so a size narrowed anywhere on the way would
    // show. The cast comes before the shift because shifting a 32-bit int by 40 is undefined.
    const int64_t tebibyte = int64_t(1) << 40;
    // A zero byte inside a received name is kept, unlike in the searchAll request, whose text is
    // sent only up to the first one. The INT64_MIN time is the longest case for the encoding: its
    // zigzag form is 2^64 - 1, which takes ten varint bytes.
    return {
        {"DirsCount", [](IKSearchEngine& e) { e.getDirsCount(); },
         reply<ktarvexservices_getDirsCount_result>("getDirsCount", 42), "sigDirsCount(42)"},
        {"FilesCount", [](IKSearchEngine& e) { e.getFilesCount(); },
         reply<ktarvexservices_getFilesCount_result>("getFilesCount", INT_MAX),
         "sigFilesCount(2147483647)"},
        {"DirResultUtf8HugeSizeNegativeTime", [](IKSearchEngine& e) { e.getDirResult(0); },
         reply<ktarvexservices_getDirResult_result>(
             "getDirResult", entry("Документы", "/home/ü/Документы", tebibyte, -86400)),
         QString::fromUtf8("sigDirResult({Документы|/home/ü/Документы|1099511627776|-86400})")},
        {"FileResultWithOnlyName", [](IKSearchEngine& e) { e.getFileResult(3); },
         replyWithOnlyName("a.txt"), "sigFileResult({a.txt||0|0})"},
        {"FileResultKeepsZeroByteInName", [](IKSearchEngine& e) { e.getFileResult(0); },
         reply<ktarvexservices_getFileResult_result>("getFileResult",
                                                     entry(std::string("a\0b", 3), "/", 1, 2)),
         "sigFileResult({a" + QString(QChar(0)) + "b|/|1|2})"},
        {"DirResultsInServerOrder", [](IKSearchEngine& e) { e.getDirResults(0, 3); },
         reply<ktarvexservices_getDirResults_result>(
             "getDirResults",
             Entries{entry("b", "/b", 2, 20), entry("a", "/a", 1, 10), entry("ç", "/ç", 3, -1)}),
         QString::fromUtf8("sigDirResults([{b|/b|2|20},{a|/a|1|10},{ç|/ç|3|-1}])")},
        {"FileResultsThree", [](IKSearchEngine& e) { e.getFileResults(5, 3); },
         reply<ktarvexservices_getFileResults_result>(
             "getFileResults", Entries{entry("a", "/x/a", tebibyte, 0), entry("b", "/x/b", 0, 0),
                                       entry("c", "/x/c", 0, INT64_MIN)}),
         "sigFileResults([{a|/x/a|1099511627776|0},{b|/x/b|0|0},{c|/x/c|0|-9223372036854775808}])"},
        {"FileResultSkipsUnknownAndMistypedFields", [](IKSearchEngine& e) { e.getFileResult(1); },
         replyWithStrangeFields(), "sigFileResult({|/p|0|0})"},
        {"FileResultsTextAsFromUtf8Decodes", [](IKSearchEngine& e) { e.getFileResults(0, 14); },
         awkwardTextsReply(), awkwardTextsSignal()},
        {"FileResultsEmpty", [](IKSearchEngine& e) { e.getFileResults(100, 10); },
         reply<ktarvexservices_getFileResults_result>("getFileResults", Entries{}),
         "sigFileResults([])"},
    };
}

void PrintTo(const ResultRow& row, std::ostream* os)
{
    *os << row.name;
}

class ClientResults : public ClientRequestsBase, public ::testing::WithParamInterface<ResultRow>
{
};

// The completion runs on another thread; the host hears the value later, on the engine's thread.
TEST_P(ClientResults, ReplyReachesTheHostQueuedOnTheEngineThread)
{
    installStub();
    GetParam().request(host);
    // The helper joins its thread, so the completion has finished by the time this returns and the
    // checks below do not race with it.
    channel->replyFromOtherThread(GetParam().reply);
    EXPECT_TRUE(channel->completionErrors.empty());
    // The completion is over, but this thread has not run its events yet. A signal seen here would
    // mean it was emitted on the completion's thread instead of being queued.
    EXPECT_TRUE(signalLog.emitted().isEmpty());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !signalLog.emitted().isEmpty(); }));
    // The wait ends at the first signal. Delivering once more brings out a second one, if there is
    // any, before the list is compared.
    deliverPosted();
    EXPECT_EQ(signalLog.emitted(), QStringList{GetParam().hostSignal});
    // One element, matching the single signal: it was emitted on the thread the engine belongs to.
    EXPECT_EQ(signalLog.threads(), std::vector<QThread*>{engine.thread()});
}

INSTANTIATE_TEST_SUITE_P(Client, ClientResults, ::testing::ValuesIn(resultRows()),
                         rowName<ResultRow>);

// No expected signal is stored, since every row has the same outcome: one error out of the
// completion and nothing for the host.
struct BadReplyRow
{
    const char* name;
    std::function<void(IKSearchEngine&)> request;
    std::string reply;
};

std::vector<BadReplyRow> badReplyRows()
{
    // The last two bytes are the value, 9 in zigzag form as 18, and the stop marker. The truncated
    // row drops both, so the reply ends just after announcing a field whose value never comes.
    const std::string count = reply<ktarvexservices_getFilesCount_result>("getFilesCount", 9);
    // The rows fail at different depths: no bytes at all, a wrong first byte, a well-formed reply
    // to another method, a result without its value, and a list far longer than its data. A
    // missing value must raise an error here and not pass as a count of 0.
    return {
        {"ExceptionReply", [](IKSearchEngine& e) { e.getFileResult(1); },
         message("getFileResult", apache::thrift::protocol::T_EXCEPTION,
                 TApplicationException(TApplicationException::INTERNAL_ERROR, "index"))},
        {"MissingResult", [](IKSearchEngine& e) { e.getDirsCount(); },
         message("getDirsCount", apache::thrift::protocol::T_REPLY, NoFields())},
        {"WrongMethodName", [](IKSearchEngine& e) { e.getDirResult(1); },
         reply<ktarvexservices_getFileResult_result>("getFileResult", entry("a", "/a", 1, 1))},
        {"Truncated", [](IKSearchEngine& e) { e.getFilesCount(); },
         count.substr(0, count.size() - 2)},
        {"Garbage", [](IKSearchEngine& e) { e.getFileResults(0, 1); }, "\xff\xfe\xfd\xfc"},
        {"Empty", [](IKSearchEngine& e) { e.getDirResults(0, 1); }, ""},
        {"HugeListLength", [](IKSearchEngine& e) { e.getDirResults(0, 1); },
         replyClaimingHugeList()},
    };
}

void PrintTo(const BadReplyRow& row, std::ostream* os)
{
    *os << row.name;
}

class ClientBadReplies : public ClientRequestsBase,
                         public ::testing::WithParamInterface<BadReplyRow>
{
};

TEST_P(ClientBadReplies, UndecodableReplyGivesNothing)
{
    installStub();
    GetParam().request(host);
    channel->replyFromOtherThread(GetParam().reply);
    deliverPosted();
    // The error has to leave the completion and reach the channel. If the client swallowed it,
    // this count would be 0.
    EXPECT_EQ(channel->completionErrors.size(), 1u);
    // Unlike a failed send, which gives the host a fixed empty or zero answer, a reply that cannot
    // be decoded gives no answer.
    EXPECT_TRUE(signalLog.emitted().isEmpty());
    // The one line is the request's own; the client adds none about the bad reply.
    EXPECT_EQ(log.lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientBadReplies, ::testing::ValuesIn(badReplyRows()),
                         rowName<BadReplyRow>);

// The reply reader and the generated decoder, on the same bytes: a header of every message type,
// with the method's own name or another, followed by one to three result records, each with an
// entry named after its place. Both must take the same record, or refuse alike.
class ClientReplyHeaders : public ClientRequestsBase
{
protected:
    // The flag selects between the two shapes under test: a result holding one entry, or a result
    // holding a list of them.
    struct Method
    {
        const char* name;
        bool list;
    };

    // The name in the header is passed apart from the method, so a reply can be shaped for one
    // method and labelled as another's.
    static std::string replyBytes(const Method& method, const std::string& name, TMessageType type,
                                  int records)
    {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TCompactProtocol protocol(buffer);
        protocol.writeMessageBegin(name, type, 0);
        // The records follow one another behind a single header. Record 2 holds the entry "r2"
        // with size 2 and time 2, so the text that comes out tells which record was taken.
        for (int r = 1; r <= records; ++r) {
            const KTarvexIPCSearchEntry e = entry("r" + std::to_string(r), "/p", r, r);
            if (method.list) {
                ktarvexservices_getDirResults_result result;
                result.success = {e};
                result.__isset.success = true;
                result.write(&protocol);
            } else {
                ktarvexservices_getDirResult_result result;
                result.success = e;
                result.__isset.success = true;
                result.write(&protocol);
            }
        }
        protocol.writeMessageEnd();
        return buffer->getBufferAsString();
    }

    // Text as the host is to get it: what QString::fromUtf8 makes of the bytes.
    static std::string shown(const KTarvexIPCSearchEntry& e)
    {
        // Going through QString and back replaces malformed bytes in the same way as the text in
        // the host's signal, so the two strings can be compared directly.
        const auto text = [](const std::string& bytes) {
            return QString::fromUtf8(bytes.data(), int(bytes.size())).toStdString();
        };
        return "{" + text(e.m_name) + "|" + text(e.m_path) + "|" + std::to_string(e.m_fileSize) +
               "|" + std::to_string(e.m_lastModifyTime) + "}";
    }

    // What the generated recv_ makes of the bytes, in the form the host's signal is logged.
    static std::string generated(const Method& method, const std::string& bytes)
    {
        // This stub has a channel of its own, apart from the engine's, so working out the expected
        // outcome leaves the fixture's queue and error list untouched.
        auto scripted = std::make_shared<ScriptedChannel>();
        ktarvexservicesCobClient stub(scripted, ktarvexProtocolFactory().get());
        std::string outcome = "nothing";
        // Runs inside the completion, on the worker thread. The outcome is assigned only after
        // recv_ has returned, so a decoder that throws leaves it at "nothing" and the error text
        // is reported instead.
        const auto decode = [&](ktarvexservicesCobClient* c) {
            if (method.list) {
                std::vector<KTarvexIPCSearchEntry> entries;
                c->recv_getDirResults(entries);
                std::string items;
                for (const auto& e : entries) {
                    items += (items.empty() ? "" : ",") + shown(e);
                }
                outcome = "sigDirResults([" + items + "])";
            } else {
                KTarvexIPCSearchEntry e;
                c->recv_getDirResult(e);
                outcome = "sigDirResult(" + shown(e) + ")";
            }
        };
        // The arguments are irrelevant to the outcome, as the reply bytes are supplied below
        // whatever was asked.
        if (method.list) {
            stub.getDirResults(decode, 0, 1);
        } else {
            stub.getDirResult(decode, 0);
        }
        scripted->replyFromOtherThread(bytes);
        return scripted->completionErrors.empty() ? outcome
                                                  : "error " + scripted->completionErrors.back();
    }

    // What the host gets through the plug-in's own reader.
    std::string throughThePlugin(const Method& method, const std::string& bytes)
    {
        // One fixture plays many replies in a single test and both lists keep growing, so each
        // call looks only for growth beyond these counts.
        const int signalsBefore = signalLog.emitted().size();
        const size_t errorsBefore = channel->completionErrors.size();
        if (method.list) {
            host.getDirResults(0, 1);
        } else {
            host.getDirResult(0);
        }
        channel->replyFromOtherThread(bytes);
        // Either a signal or an error ends the wait. A reply that produces neither is waited for
        // until waitUntil gives up, and then counts as "nothing".
        testsupport::waitUntil([&] {
            deliverPosted();
            return signalLog.emitted().size() > signalsBefore ||
                   channel->completionErrors.size() > errorsBefore;
        });
        // Errors are looked at before signals, in the same order as in generated(), so both sides
        // describe a case by the same rule.
        if (channel->completionErrors.size() > errorsBefore) {
            return "error " + channel->completionErrors.back();
        }
        return signalLog.emitted().size() > signalsBefore ? signalLog.emitted().last().toStdString()
                                                          : "nothing";
    }
};

TEST_F(ClientReplyHeaders, ReaderTakesOrRefusesExactlyWhatTheGeneratedDecoderDoes)
{
    installStub();
    const Method methods[] = {{"getDirResult", false}, {"getDirResults", true}};
    const std::pair<const char*, TMessageType> types[] = {
        {"call", apache::thrift::protocol::T_CALL},
        {"reply", apache::thrift::protocol::T_REPLY},
        {"exception", apache::thrift::protocol::T_EXCEPTION},
        {"oneway", apache::thrift::protocol::T_ONEWAY}};
    // Two methods, four types, two names and one to three records make 48 cases. Agreement alone
    // would also hold if both sides refused all of them, so accepted outcomes are counted as well.
    int accepted = 0;
    for (const Method& method : methods) {
        for (const auto& type : types) {
            // The second name belongs to neither method in the table, so it is a mismatch for
            // both.
            for (const std::string& name :
                 {std::string(method.name), std::string("getFileResults")}) {
                for (int records = 1; records <= 3; ++records) {
                    SCOPED_TRACE(std::string(method.name) + " answered by " + type.first + " " +
                                 name + " with " + std::to_string(records) + " records");
                    const std::string bytes = replyBytes(method, name, type.second, records);
                    const std::string expected = generated(method, bytes);
                    EXPECT_EQ(throughThePlugin(method, bytes), expected);
                    // rfind with position 0 can match only at the start, so this counts outcomes
                    // that begin with "sig", meaning a decoded value and not "nothing" or an
                    // error.
                    accepted += expected.rfind("sig", 0) == 0 ? 1 : 0;
                }
            }
        }
    }
    // The table reaches both outcomes, and records past the first.
    EXPECT_GT(accepted, 2);
}

// Entries as a peer may write them, short and long field headers, out of order, repeated,
// mistyped, cut short or overlong, each followed by a plain entry: the reader must make of the
// bytes what the generated decoder makes of them, and then read on from the same place.
class ClientReplyEntries : public ClientReplyHeaders
{
protected:
    // Wraps raw entry bytes in an otherwise regular reply. Only the list form has a plain entry
    // behind them; if the reader stopped at the wrong byte, that second entry would come out
    // wrong.
    static std::string replyWithEntry(const Method& method, const std::string& entryBytes)
    {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TCompactProtocol protocol(buffer);
        // Writes past the protocol object, straight into its buffer. The protocol keeps no bytes
        // of its own back, so the order is preserved, and its field count is not moved by what is
        // written here. The raw bytes must bring their own stop marker where one is wanted.
        const auto raw = [&](const std::string& bytes) {
            buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
        };
        protocol.writeMessageBegin(method.name, apache::thrift::protocol::T_REPLY, 0);
        protocol.writeStructBegin("result");
        if (method.list) {
            protocol.writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
            protocol.writeListBegin(apache::thrift::protocol::T_STRUCT, 2);
            raw(entryBytes);
            entry("next", "/n/next", 5, 6).write(&protocol);
            protocol.writeListEnd();
        } else {
            protocol.writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, 0);
            raw(entryBytes);
        }
        protocol.writeFieldEnd();
        protocol.writeFieldStop();
        protocol.writeStructEnd();
        protocol.writeMessageEnd();
        return buffer->getBufferAsString();
    }
};

TEST_F(ClientReplyEntries, EntryBytesAreReadAsByTheGeneratedDecoder)
{
    installStub();
    // Field header: id delta in the high nibble (0: a zigzag id follows), type in the low one
    // (6 i64, 8 string, 1 true, 5 i32, 0 stop). i64 values are zigzag varints.
    const std::string name = std::string("\x18\x01n", 3);
    // The header is relative: a step of 1 makes this field 2 only when field 1 was the last one
    // read, so it has to follow the name or another field with id 1.
    const std::string path = std::string("\x18\x02/p", 4);
    // Two more steps of 1 give fields 3 and 4. The zigzag values 4 and 6 stand for a size of 2 and
    // a time of 3.
    const std::string sizeAndTime = std::string("\x16\x04\x16\x06", 4);
    // Explicit lengths keep the zero bytes that a plain literal would end at. In "overlong length"
    // the bytes 81 80 00 are a three-byte way to write 1. In "negative length" ff ff ff ff 0f is
    // 2^32 - 1, or -1 as a signed 32-bit number. The ten-byte time decodes to INT64_MIN, and the
    // next row is one byte longer. After a cut entry the rest of the message follows, so its bytes
    // are read as the missing part.
    const std::pair<const char*, std::string> rows[] = {
        {"plain", name + path + sizeAndTime + '\0'},
        {"empty strings", std::string("\x18\x00\x18\x00\x00", 5)},
        {"no fields", std::string(1, '\0')},
        {"stop with a delta", name + '\x10'},
        {"long headers", std::string("\x08\x02\x01n\x06\x08\x04\x00", 8)},
        {"reverse order", std::string("\x46\x04\x08\x04\x01p\x08\x02\x01n\x00", 10)},
        {"repeated name", name + std::string("\x08\x02\x01m\x00", 5)},
        {"unknown field between",
         name + std::string("\x65\x02", 2) + std::string("\x08\x04\x02/q\x00", 6)},
        {"name as i64", std::string("\x16\x04", 2) + path + '\0'},
        {"size as string", std::string("\x38\x01x\x00", 4)},
        {"bool field", std::string("\x11", 1) + path + '\0'},
        {"unknown type", std::string("\x1d\x00", 2)},
        {"overlong length", std::string("\x18\x81\x80\x00n\x00", 6)},
        {"time of ten bytes",
         name + std::string("\x36\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 12)},
        {"time of eleven bytes",
         name + std::string("\x36\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 13)},
        {"length past the end", std::string("\x18\x7f", 2) + "abc"},
        {"negative length", std::string("\x18\xff\xff\xff\xff\x0f", 6) + '\0'},
        {"cut in a string", std::string("\x18\x05", 2) + "ab"},
        {"cut in a header", std::string("\x18", 1)},
    };
    const Method methods[] = {{"getDirResult", false}, {"getDirResults", true}};
    for (const Method& method : methods) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(method.name) + ", entry: " + row.first);
            const std::string bytes = replyWithEntry(method, row.second);
            EXPECT_EQ(throughThePlugin(method, bytes), generated(method, bytes));
        }
    }
}

// Every byte of a reply replaced by values that mean something in a header, a length or a
// varint, and the reply cut at every length: wherever the one-pass reading gives up, the
// general reader must come to the generated decoder's answer.
TEST_F(ClientReplyEntries, EveryByteChangedOrCutIsReadAsByTheGeneratedDecoder)
{
    installStub();
    const Method methods[] = {{"getDirResult", false}, {"getDirResults", true}};
    const uint8_t values[] = {0x00, 0x01, 0x08, 0x0f, 0x16, 0x18, 0x38, 0x7f, 0x80, 0xc3, 0xff};
    // Chosen to give the changes something to hit: a two-byte character in both texts, a negative
    // size, and a time whose varint takes five bytes.
    KTarvexIPCSearchEntry first = entry("a\xc3\xa7", "/x/a\xc3\xa7", -3, 1700000000);
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocol protocol(buffer);
    first.write(&protocol);
    const std::string firstBytes = buffer->getBufferAsString();
    for (const Method& method : methods) {
        const std::string bytes = replyWithEntry(method, firstBytes);
        std::vector<std::pair<std::string, std::string>> variants;
        // Each position gives twelve variants, one cut and eleven replaced bytes. The cut at 0 is
        // the empty reply. Where the value equals the byte already there, the variant is simply
        // the unchanged reply.
        for (size_t at = 0; at < bytes.size(); ++at) {
            variants.emplace_back("cut at " + std::to_string(at), bytes.substr(0, at));
            for (const uint8_t value : values) {
                std::string changed = bytes;
                changed[at] = char(value);
                variants.emplace_back("byte " + std::to_string(at) + " = " + std::to_string(value),
                                      changed);
            }
        }
        for (const auto& variant : variants) {
            SCOPED_TRACE(std::string(method.name) + ", " + variant.first);
            EXPECT_EQ(throughThePlugin(method, variant.second), generated(method, variant.second));
        }
    }
}

// Long list replies over the host's own channel, arriving in pieces: what is decoded while they
// arrive and what the completion reads after it must together be what the generated decoder
// makes of the bytes, whatever the reply holds.
class ClientArrivingLists : public ClientReplyHeaders
{
protected:
    // This replaces the base's SetUp and does not call it, so lines logged while connecting stay
    // in the log. That is why inPieces works with counts taken beforehand and not with totals.
    void SetUp() override
    {
        peer = channeltest::acceptChannel(*ipc, kTarvexEndpoint);
        ASSERT_NE(peer, nullptr);
        // The connection is reported through the event loop, so the channel is handed to the
        // engine only once that report has come. A fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_TRUE(testsupport::waitUntil([&] { return notify->connected == 1; }));
        KTarvexClientPrivateTestAccess::installChannel(engine, ipc);
    }

    // The reply sent in pieces, the loop run after each so the client reads it part by part.
    std::string inPieces(const std::string& bytes, int pieces)
    {
        const int signalsBefore = signalLog.emitted().size();
        // An error that escapes the completion is the channel's to log, as "completion failed".
        const size_t failuresBefore = completionFailures().size();
        // The request has to go out first: the reply frame must carry the id that the peer reads
        // from the request's frame.
        host.getDirResults(0, 1);
        uint8_t kind = 0;
        uint32_t id = 0;
        QByteArray body;
        EXPECT_TRUE(peer->takeFrame(&kind, &id, &body));
        const QByteArray reply =
            channeltest::frame(channeltest::kReply, id, QByteArray::fromStdString(bytes));
        // Adding 1 after the division keeps the step above zero and the number of pieces within
        // the limit. A frame of 100 bytes in 7 pieces gets a step of 15: six full pieces and one
        // of 10 bytes. With 1 piece the step exceeds the frame, which then goes out whole.
        const int step = reply.size() / pieces + 1;
        for (int at = 0; at < reply.size(); at += step) {
            peer->send(reply.mid(at, step));
            for (int turn = 0; turn < 3; ++turn) {
                QCoreApplication::processEvents();
            }
        }
        testsupport::waitUntil([&] {
            deliverPosted();
            return signalLog.emitted().size() > signalsBefore ||
                   completionFailures().size() > failuresBefore;
        });
        // Same order and same "error " prefix as in generated(), so the two results can be
        // compared as strings.
        if (completionFailures().size() > failuresBefore) {
            return "error " + completionFailures().back();
        }

        return signalLog.emitted().size() > signalsBefore ? signalLog.emitted().last().toStdString()
                                                          : "nothing";
    }

    // Returns the error texts alone, by cutting the prefix off the channel's log lines, so that
    // they match the exception text generated() reports. A line shorter than the prefix simply
    // does not match.
    std::vector<std::string> completionFailures() const
    {
        std::vector<std::string> out;
        const std::wstring prefix = L"completion failed: ";
        for (const std::wstring& line : log.messages(L"KIPCClientChannel")) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(QString::fromStdWString(line.substr(prefix.size())).toStdString());
            }
        }
        return out;
    }

    // count entries, the one at odd (if any) with a field no plain entry has.
    static std::string listReply(const std::string& name, TMessageType type, int count, int odd)
    {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TCompactProtocol protocol(buffer);
        protocol.writeMessageBegin(name, type, 0);
        protocol.writeStructBegin("result");
        protocol.writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
        protocol.writeListBegin(apache::thrift::protocol::T_STRUCT, uint32_t(count));
        for (int i = 0; i < count; ++i) {
            // The literal is split after \xa9 because the e behind it is a hex digit and would be
            // taken into the escape.
            const std::string text =
                "entr\xc3\xa9"
                "e-" +
                std::to_string(i) + "-\xe6\x96\x87";
            // Field 9 comes before field 1, so the name needs a long header, and path, size and
            // time are left out. Passing -1 as odd never matches the index, so every entry is then
            // a plain one.
            if (i == odd) {
                protocol.writeStructBegin("entry");
                protocol.writeFieldBegin("extra", apache::thrift::protocol::T_I32, 9);
                protocol.writeI32(7);
                protocol.writeFieldEnd();
                protocol.writeFieldBegin("name", apache::thrift::protocol::T_STRING, 1);
                protocol.writeString(text);
                protocol.writeFieldEnd();
                protocol.writeFieldStop();
                protocol.writeStructEnd();
            } else {
                // Size, time and both texts depend on i, so an entry lost, repeated or out of
                // place changes the result.
                entry(text, "/a/b/" + text, i, 1700000000 + i).write(&protocol);
            }
        }
        protocol.writeListEnd();
        protocol.writeFieldEnd();
        protocol.writeFieldStop();
        protocol.writeStructEnd();
        protocol.writeMessageEnd();
        return buffer->getBufferAsString();
    }

    const std::wstring kTarvexEndpoint = L"__Tarvex__Server__";
    // Declared before ipc because the channel's initialiser uses it.
    std::shared_ptr<channeltest::RecordingNotify> notify =
        std::make_shared<channeltest::RecordingNotify>();
    // The engine's private object is given a shared pointer to this channel too, so the channel
    // can outlive this member, which is destroyed before the base class's engine.
    std::shared_ptr<KIPCClientChannel> ipc = std::make_shared<KIPCClientChannel>(notify);
    std::unique_ptr<channeltest::RawPeer> peer;
};

TEST_F(ClientArrivingLists, WhatArrivesInPiecesIsReadAsByTheGeneratedDecoder)
{
    const Method list{"getDirResults", true};
    // A plain entry with a four-digit number takes 51 bytes, so the whole reply comes to about
    // 300,000 bytes.
    constexpr int kCount = 6000;  // far more than one read of the channel
    // For the last row, 4 header bytes, 13 letters and a two-byte field header make the head of
    // 19. Byte 19 is the list's type byte, and bytes 20 and 21 hold 6,000 as f0 2e. The
    // replacement is also two bytes long, so nothing behind it moves and only the claimed count
    // changes.
    const struct
    {
        const char* label;
        std::string bytes;
    } rows[] = {
        {"plain entries",
         listReply("getDirResults", apache::thrift::protocol::T_REPLY, kCount, -1)},
        {"an entry no plain one is, halfway",
         listReply("getDirResults", apache::thrift::protocol::T_REPLY, kCount, kCount / 2)},
        {"the first entry not plain",
         listReply("getDirResults", apache::thrift::protocol::T_REPLY, kCount, 0)},
        {"the reply of another method",
         listReply("getFileResults", apache::thrift::protocol::T_REPLY, kCount, -1)},
        {"an exception",
         listReply("getDirResults", apache::thrift::protocol::T_EXCEPTION, kCount, -1)},
        // The list's size, a varint after the head of 19 bytes, made 16,383.
        {"more entries claimed than sent",
         listReply("getDirResults", apache::thrift::protocol::T_REPLY, kCount, -1)
             .replace(20, 2, "\xff\x7f")},
    };
    for (const auto& row : rows) {
        // One piece is the plain case, while 7 and 40 put the breaks at different places in the
        // reply, with about 7,600 bytes in each of the forty.
        for (int pieces : {1, 7, 40}) {
            SCOPED_TRACE(std::string(row.label) + " in " + std::to_string(pieces) + " pieces");
            const std::string expected = generated(list, row.bytes);
            const std::string got = inPieces(row.bytes, pieces);
            // The first 200 characters are compared separately so that a failure prints something
            // readable. The full comparison below prints only the two lengths, as the texts
            // themselves run to hundreds of thousands of characters.
            EXPECT_EQ(got.substr(0, 200), expected.substr(0, 200));
            EXPECT_TRUE(got == expected) << got.size() << " against " << expected.size();
        }
    }

    // Each byte of the head and of the first entry replaced by values that mean something
    // there, and the message cut inside its first entries.
    const std::string plain = rows[0].bytes;
    const uint8_t values[] = {0x00, 0x01, 0x09, 0x0c, 0x0f, 0x18, 0x41, 0x7f, 0x82, 0xff};
    std::vector<std::pair<std::string, std::string>> variants;
    // The head up to the first entry takes 22 bytes and that entry 44, so 64 positions cover
    // everything but its last two bytes. The many entries behind stay intact, so a change is met
    // while most of the list is still to arrive.
    for (size_t at = 0; at < 64; ++at) {
        for (const uint8_t value : values) {
            std::string changed = plain;
            changed[at] = char(value);
            variants.emplace_back("byte " + std::to_string(at) + " = " + std::to_string(value),
                                  changed);
        }
    }
    // The first two cuts are one byte apart and fall far inside the list. The last one drops only
    // the final stop marker, so every entry is there but the result is never closed.
    for (size_t keep : {size_t(70000), size_t(70001), plain.size() - 1}) {
        variants.emplace_back("cut to " + std::to_string(keep), plain.substr(0, keep));
    }
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.first);
        const std::string expected = generated(list, variant.second);
        // Seven pieces are enough here, as the variants differ in content and not in how they are
        // split. Only the start of the expected text is printed on failure.
        EXPECT_TRUE(inPieces(variant.second, 7) == expected) << expected.substr(0, 200);
    }
}

}  // namespace
