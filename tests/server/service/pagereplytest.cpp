#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstring>
#include <limits>

#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "service/kpagereply.h"
#include "service/kservicehandler.h"
#include "servicefixture.h"

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::transport::TMemoryBuffer;
using ktarvex::server::KIndexView;
using ktarvex::server::KPageReplyWriter;
using ktarvex::server::KRawEntries;
using ktarvex::server::KServiceHandler;
using ktarvex::server::KServiceProcessor;
using ktarvex::server::KSession;
using Compact = apache::thrift::protocol::TCompactProtocolT<TMemoryBuffer>;
namespace gen = pellum::tarvex;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Two roots, one of them "/"; values at the varint steps and the ends of 64 bits; names and
// paths in several scripts, one path of a few kilobytes.
std::shared_ptr<const KIndexView> oddView()
{
    using ktarvex::server::kEntryDir;
    using ktarvex::server::kEntryLocal;
    using ktarvex::server::kEntryRoot;
    const uint8_t dir = kEntryDir | kEntryLocal;
    KRawEntries raw;
    raw.add("/", KRawEntries::kNoParent, 0, 0, dir | kEntryRoot, 1);
    raw.add("srv", 0, 4096, 1700000000, dir, 2);
    raw.add("Übersicht – März.txt", 1, 0, 0, kEntryLocal, 3);
    raw.add("日本語のファイル.md", 1, int64_t(1) << 32, -1, kEntryLocal, 4);
    raw.add("huge.bin", 1, kMax, kMin, kEntryLocal, 5);
    raw.add("neg", 1, -1, (int64_t(1) << 33) + 7, kEntryLocal, 6);
    raw.add(std::string(124, 'n') + ".txt", 1, 127, 128, kEntryLocal, 7);
    uint32_t parent = 1;
    for (int depth = 0; depth < 15; ++depth) {
        raw.add(std::string(200, char('a' + depth)), parent, 0, -128, dir, 8 + depth);
        parent = uint32_t(raw.count() - 1);
    }
    raw.add("leaf 🌲.txt", parent, kMin, kMax, kEntryLocal, 30);
    raw.add("/data/home", KRawEntries::kNoParent, 0, 0, dir | kEntryRoot, 31);
    raw.add("a.txt", uint32_t(raw.count() - 1), 300, -1700000000, kEntryLocal, 32);
    return KIndexView::build(std::move(raw));
}

template <typename Presult>
std::string generatedReply(const std::string& call, int32_t seqid,
                           std::vector<gen::KTarvexIPCSearchEntry> entries)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    Compact out(buffer);
    Presult result;
    result.success = &entries;
    result.__isset.success = true;
    out.writeMessageBegin(call, T_REPLY, seqid);
    result.write(&out);
    out.writeMessageEnd();
    return buffer->getBufferAsString();
}

}  // namespace

TEST(PageReply, WritesTheGeneratedWritersBytes)
{
    const auto view = oddView();
    std::vector<uint32_t> ids(view->count());
    for (uint32_t id = 0; id < view->count(); ++id)
        ids[id] = view->count() - 1 - id;
    const size_t all = ids.size();
    struct Case
    {
        const char* call;
        int32_t seqid;
        size_t begin, end, slice;
    };
    const Case cases[] = {
        {"getDirResults", 0, 0, 0, 1},
        {"getFileResults", 1, 3, 4, 1},
        {"getDirResults", std::numeric_limits<int32_t>::max(), 0, all, all},
        {"getFileResults", -5, 0, all, 3},
        {"getDirResults", 300, 2, all - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.begin) + ".." +
                     std::to_string(c.end) + " by " + std::to_string(c.slice));
        auto out = std::make_shared<TMemoryBuffer>();
        Compact oprot(out);
        auto writer = KPageReplyWriter::start(&oprot, c.call, c.seqid);
        ASSERT_TRUE(writer);
        writer->expect(c.end - c.begin);
        size_t bytes = 0;
        for (size_t at = c.begin; at < c.end;)
            at = KSession::appendToPage(*view, ids, at, std::min(c.end, at + c.slice), *writer,
                                        bytes);
        writer->finish();

        std::vector<gen::KTarvexIPCSearchEntry> entries;
        KSession::fillPage(*view, ids, c.begin, c.end, entries);
        ASSERT_EQ(entries.size(), c.end - c.begin);
        const std::string expected =
            std::string(c.call) == "getDirResults"
                ? generatedReply<gen::ktarvexservices_getDirResults_presult>(c.call, c.seqid,
                                                                             entries)
                : generatedReply<gen::ktarvexservices_getFileResults_presult>(c.call, c.seqid,
                                                                              entries);
        EXPECT_EQ(out->getBufferAsString(), expected);
    }
}

namespace servicetest {

namespace {

struct Answer
{
    bool healthy = false;
    std::string bytes;
};

Answer process(const std::shared_ptr<apache::thrift::async::TAsyncProcessor>& processor,
               const std::string& call)
{
    auto in = std::make_shared<TMemoryBuffer>();
    in->write(reinterpret_cast<const uint8_t*>(call.data()), uint32_t(call.size()));
    auto out = std::make_shared<TMemoryBuffer>();
    apache::thrift::async::TAsyncProtocolProcessor protocols(processor, ktarvexProtocolFactory());
    std::optional<bool> healthy;
    protocols.process([&healthy](bool ok) { healthy = ok; }, in, out);
    EXPECT_TRUE(testsupport::waitUntil([&] { return healthy.has_value(); })) << "no answer";
    return Answer{healthy.value_or(false), out->getBufferAsString()};
}

std::string pageCall(const std::string& name, int32_t seqid, int32_t index, int32_t range)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    Compact out(buffer);
    gen::ktarvexservices_getDirResults_pargs args;  // the same fields as getFileResults'
    args.index = &index;
    args.range = &range;
    out.writeMessageBegin(name, T_CALL, seqid);
    args.write(&out);
    out.writeMessageEnd();
    return buffer->getBufferAsString();
}

}  // namespace

// The whole call through the session: the clamps and odd arguments give the same bytes too.
TEST_F(ServiceTest, PageRepliesAreTheGeneratedProcessorsBytes)
{
    Host host = connect();
    search(host, "o");
    ASSERT_EQ(count(host, HitList::Files), 5);
    ASSERT_EQ(count(host, HitList::Dirs), 1);
    auto handler = std::make_shared<KServiceHandler>(host.session);
    std::shared_ptr<apache::thrift::async::TAsyncProcessor> generated =
        std::make_shared<gen::ktarvexservicesAsyncProcessor>(handler);
    std::shared_ptr<apache::thrift::async::TAsyncProcessor> direct =
        std::make_shared<KServiceProcessor>(handler);

    constexpr int32_t kLow = std::numeric_limits<int32_t>::min();
    constexpr int32_t kHigh = std::numeric_limits<int32_t>::max();
    const std::pair<int32_t, int32_t> arguments[] = {
        {0, 100}, {0, 0},   {0, -1},    {-1, 3},       {1, 2},         {4, 10},
        {5, 1},   {100, 1}, {2, kHigh}, {kLow, kHigh}, {kHigh, kHigh},
    };
    int32_t seqid = 0;
    for (const char* name : {"getDirResults", "getFileResults"}) {
        for (const auto& [index, range] : arguments) {
            SCOPED_TRACE(std::string(name) + "(" + std::to_string(index) + ", " +
                         std::to_string(range) + ")");
            const std::string call = pageCall(name, ++seqid, index, range);
            const Answer expected = process(generated, call);
            const Answer answer = process(direct, call);
            EXPECT_TRUE(answer.healthy);
            EXPECT_EQ(answer.bytes, expected.bytes);
        }
        // Arguments cut short are refused alike, with nothing written.
        const std::string cut = pageCall(name, ++seqid, 1, 2).substr(0, 4 + strlen(name));
        const Answer expected = process(generated, cut);
        const Answer answer = process(direct, cut);
        EXPECT_EQ(answer.healthy, expected.healthy);
        EXPECT_EQ(answer.bytes, expected.bytes);
    }
    // Pages read in order, the later ones read ahead of the host, under their own sequence ids.
    std::vector<std::string> expected;
    for (int32_t index = 0; index < 5; ++index)
        expected.push_back(
            process(generated, pageCall("getFileResults", 40 + index, index, 1)).bytes);
    for (int32_t index = 0; index < 5; ++index) {
        SCOPED_TRACE("page " + std::to_string(index) + " in order");
        EXPECT_EQ(process(direct, pageCall("getFileResults", 40 + index, index, 1)).bytes,
                  expected[size_t(index)]);
    }
}

// Pages large enough to be read ahead in parts, on several workers, come out byte for byte as
// the generated processor writes them, the last short one too.
TEST_F(ServiceTest, PagesReadAheadInPartsAreTheGeneratedProcessorsBytes)
{
    constexpr int32_t kRange = 2 * int32_t(KSession::kAheadPartEntries) + 52;
    constexpr int32_t kFiles = 3 * kRange + 7;
    // Parts even where the machine has two cores, one of which a page ahead leaves to the host.
    KSession::setCoresLeftToHosts(0);
    const std::shared_ptr<void> restore(nullptr, [](void*) { KSession::setCoresLeftToHosts(1); });
    for (int32_t i = 0; i < kFiles; ++i) {
        const QString dir = treePath(QStringLiteral("many/d%1").arg(i % 37));
        ASSERT_TRUE(QDir().mkpath(dir));
        QFile file(dir + QStringLiteral("/bulk-\u00e9t\u00e9%1.dat").arg(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(i % 13, 'x'));
    }
    m_server.reset();
    createServer();
    m_server->startIndex();
    ASSERT_TRUE(testsupport::waitUntil([this] { return m_server->isIndexReady(); }, 10000));
    Host host = connect();
    // Loaded from the database first, the index finds the new files when it checks the disk.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            search(host, "bulk");
            return count(host, HitList::Files) == kFiles;
        },
        20000));
    auto handler = std::make_shared<KServiceHandler>(host.session);
    std::shared_ptr<apache::thrift::async::TAsyncProcessor> generated =
        std::make_shared<gen::ktarvexservicesAsyncProcessor>(handler);
    std::shared_ptr<apache::thrift::async::TAsyncProcessor> direct =
        std::make_shared<KServiceProcessor>(handler);

    std::vector<std::string> expected;
    for (int32_t page = 0; page < 4; ++page)
        expected.push_back(
            process(generated, pageCall("getFileResults", 60 + page, page * kRange, kRange)).bytes);
    // The first two are built when asked, the third in parts ahead of the host, the last whole.
    for (int32_t page = 0; page < 4; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        EXPECT_EQ(
            process(direct, pageCall("getFileResults", 60 + page, page * kRange, kRange)).bytes,
            expected[size_t(page)]);
    }
}

}  // namespace servicetest

namespace servicetest {

namespace {

// Keeps the names it is given; tells whether it took a page read ahead instead.
class RecordingSink : public ktarvex::server::KPageSink
{
public:
    void append(const KIndexView& view, const uint32_t* ids, const std::string_view*,
                size_t n) override
    {
        for (size_t i = 0; i < n; ++i)
            names.push_back(view.name(ids[i]));
    }
    std::shared_ptr<KPageSink> makeReadAhead() const override
    {
        ++*readAheads;
        auto sink = std::make_shared<RecordingSink>();
        sink->readAheads = readAheads;
        return sink;
    }
    void adopt(KPageSink& readAhead) override
    {
        names = dynamic_cast<RecordingSink&>(readAhead).names;
        adopted = true;
    }

    std::vector<std::string> names;
    bool adopted = false;
    // Shared by a sink and the pages read ahead from it.
    std::shared_ptr<int> readAheads = std::make_shared<int>(0);
};

}  // namespace

// The page after one read in order is built while the host reads it; anything the host asks in
// between ends that page, so a page never shows hits in an order the host has left.
TEST_F(ServiceTest, PagesReadInOrderAreReadAheadUntilTheHostAsksForSomethingElse)
{
    Host host = connect();
    search(host, "o");
    ASSERT_EQ(count(host, HitList::Files), 5);
    auto namesOf = [&] {
        std::vector<std::string> out;
        for (const Entry& entry : results(host, HitList::Files, 0, 5))
            out.push_back(entry.m_name);
        return out;
    };
    const std::vector<std::string> byRelevance = namesOf();
    sortBy(host, SortKey::Size);
    const std::vector<std::string> bySize = namesOf();
    sortBy(host, SortKey::Size);  // back to where it was
    ASSERT_EQ(namesOf(), std::vector<std::string>(bySize.rbegin(), bySize.rend()));
    sortBy(host, SortKey::Size);
    ASSERT_NE(bySize, byRelevance);

    struct Step
    {
        int32_t index;
        bool readAhead;
        bool countFirst = false;
    };
    // In size order: pages in order from the second on, a count between two of them, then one
    // out of order.
    const Step inOrder[] = {{0, false},      {1, false}, {2, true}, {3, true},
                            {4, true, true}, {1, false}, {2, false}};
    std::string trace;
    for (const Step& step : inOrder) {
        trace += std::string(step.countFirst ? " count" : "") + " " + std::to_string(step.index);
        SCOPED_TRACE("pages" + trace);
        if (step.countFirst) {
            ASSERT_EQ(count(host, HitList::Files), 5);
        }
        auto sink = std::make_shared<RecordingSink>();
        bool done = false;
        host.session->results(HitList::Files, step.index, 1, sink, [&done] { done = true; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return done; }));
        EXPECT_EQ(sink->adopted, step.readAhead);
        EXPECT_EQ(sink->names, std::vector<std::string>{bySize[size_t(step.index)]});
    }
    // The page after 2 was read ahead in size order; the host turns the order round first.
    sortBy(host, SortKey::Size);
    auto sink = std::make_shared<RecordingSink>();
    bool done = false;
    host.session->results(HitList::Files, 3, 1, sink, [&done] { done = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return done; }));
    EXPECT_FALSE(sink->adopted);
    EXPECT_EQ(sink->names, std::vector<std::string>{bySize[1]});
}

// A host that reads its pages in order finds the two after the one it holds built before it
// asks for either; a page out of order drops both.
TEST_F(ServiceTest, TwoPagesAreReadAheadOfAHostReadingInOrder)
{
    Host host = connect();
    search(host, "o");
    ASSERT_EQ(count(host, HitList::Files), 5);
    std::vector<std::string> all;
    for (const Entry& entry : results(host, HitList::Files, 0, 5))
        all.push_back(entry.m_name);
    auto page = [&](int32_t index) {
        auto sink = std::make_shared<RecordingSink>();
        bool done = false;
        host.session->results(HitList::Files, index, 1, sink, [&done] { done = true; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return done; }));
        EXPECT_EQ(sink->names, std::vector<std::string>{all.at(size_t(index))});
        return sink;
    };
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "page 2 skipped" : "pages in order");
        page(0);
        auto second = page(1);
        // Pages 2 and 3, one after the other, before the host asks again.
        ASSERT_TRUE(testsupport::waitUntil([&] { return *second->readAheads == 2; }));
        if (skip) {
            EXPECT_FALSE(page(3)->adopted);
        } else {
            EXPECT_TRUE(page(2)->adopted);
            EXPECT_TRUE(page(3)->adopted);
        }
    }
}

}  // namespace servicetest
