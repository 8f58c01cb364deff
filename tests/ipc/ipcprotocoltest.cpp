// The bounded compact protocol: declared lengths that the message cannot hold are refused
// before anything is allocated, while everything a well-formed peer sends still decodes.

#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ipcfuzzinputs.h"
#include "ipcwire.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

using namespace ipctest;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TProtocolException;
using pellum::tarvex::KTarvexIPCSearchEntry;
using pellum::tarvex::ktarvexservicesCobClient;

// Every allocation request is watched while the guard is armed, and one larger than the limit
// fails, so a decoder that trusts a declared length is caught without the machine paying for it.
namespace {
constexpr size_t kGuardLimit = 8u << 20;
std::atomic<bool> g_guardArmed{false};
std::atomic<size_t> g_largestRequest{0};

bool admit(size_t n)
{
    if (!g_guardArmed.load(std::memory_order_relaxed))
        return true;
    size_t seen = g_largestRequest.load();
    while (n > seen && !g_largestRequest.compare_exchange_weak(seen, n)) {
    }
    return n <= kGuardLimit;
}

void* guardedNew(size_t n)
{
    if (admit(n))
        if (void* p = std::malloc(n ? n : 1))
            return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n)
{
    return guardedNew(n);
}
void* operator new[](size_t n)
{
    return guardedNew(n);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

// The library sizes its string buffer with realloc; the sanitizers bring their own allocator.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* realloc(void* p, size_t n)
{
    return admit(n) ? __libc_realloc(p, n) : nullptr;
}
#endif

namespace {

// The largest allocation requested while f runs.
template <typename F>
size_t largestRequest(F&& f)
{
    g_largestRequest = 0;
    g_guardArmed = true;
    f();
    g_guardArmed = false;
    return g_largestRequest.load();
}

Bytes raw(std::initializer_list<int> bytes)
{
    Bytes b;
    for (int v : bytes)
        b.push_back(char(v));
    return b;
}

Bytes varint(uint64_t v)
{
    Bytes b;
    do {
        uint8_t byte = v & 0x7f;
        v >>= 7;
        b.push_back(char(v ? byte | 0x80 : byte));
    } while (v);
    return b;
}

Bytes header(const std::string& name, int type)
{
    return raw({0x82, (type << 5) | 1, 0x00}) + varint(name.size()) + name;
}

// A field 0 (long form) or a short-form field delta, then a raw value.
Bytes field0(int compactType)
{
    return raw({compactType, 0x00});
}
Bytes field(int delta, int compactType)
{
    return raw({(delta << 4) | compactType});
}
Bytes listOf(int compactElemType, uint64_t count)
{
    return raw({0xf0 | compactElemType}) + varint(count);
}

constexpr uint64_t kTenMillion = 10000000;
constexpr uint64_t kHugeString = 0x7ffffff0;

// Compact type codes.
enum
{
    cBool = 1,
    cI32 = 5,
    cI64 = 6,
    cDouble = 7,
    cString = 8,
    cList = 9,
    cSet = 10,
    cMap = 11,
    cStruct = 12
};

using ipcfuzz::Decoder;
constexpr Decoder kProcessor = Decoder(-1);

struct Bomb
{
    const char* name;
    Decoder decoder;  // a stub decoder, or kProcessor
    Bytes bytes;
};

const std::vector<Bomb>& bombs()
{
    static const std::vector<Bomb> all = {
        {"list of ten million entries", Decoder::GetDirResults,
         header("getDirResults", 2) + field0(cList) + listOf(cStruct, kTenMillion)},
        {"list of i32 announced as entries", Decoder::GetFileResults,
         header("getFileResults", 2) + field0(cList) + listOf(cI32, kTenMillion) + raw({0, 0, 0})},
        {"huge name in an entry", Decoder::GetDirResult,
         header("getDirResult", 2) + field0(cStruct) + field(1, cString) + varint(kHugeString) +
             "ab"},
        {"huge string in a skipped field", Decoder::GetDirsCount,
         header("getDirsCount", 2) + field(5, cString) + varint(kHugeString)},
        {"huge list in a skipped field", Decoder::GetDirsCount,
         header("getDirsCount", 2) + field(5, cList) + listOf(cI64, kTenMillion)},
        {"huge set in a skipped field", Decoder::Initial,
         header("initial", 2) + field(5, cSet) + listOf(cDouble, kTenMillion / 8)},
        {"huge map in a skipped field", Decoder::Initial,
         header("initial", 2) + field(5, cMap) + varint(kTenMillion) + raw({0x88})},
        {"string bomb inside a skipped nested list", Decoder::GetFilesCount,
         header("getFilesCount", 2) + field(3, cList) + raw({0x18}) + varint(kHugeString)},
        {"huge text in an exception reply", Decoder::GetDirsCount,
         header("getDirsCount", 3) + field(1, cString) + varint(kHugeString)},
        {"huge message name", Decoder::GetDirsCount,
         raw({0x82, 0x41, 0x00}) + varint(kHugeString) + "get"},
        {"huge keyword in a call", kProcessor,
         header("searchAll", 1) + field(1, cString) + varint(kHugeString)},
        {"six-byte argument record announcing ten million entries", kProcessor,
         header("setHotkeyFinished", 1) + field(4, cList) + listOf(cStruct, kTenMillion)},
        {"huge string in the arguments of an unknown method", kProcessor,
         header("noSuchMethod", 1) + field(2, cString) + varint(kHugeString)},
        {"huge name of a call", kProcessor, raw({0x82, 0x21, 0x07}) + varint(kHugeString)},
    };
    return all;
}

// What a bomb ends in: the bound's refusal, or for an argument record the processor's
// "not handled".
std::string outcomeOf(const Bomb& b, apache::thrift::protocol::TProtocolFactory& factory)
{
    const auto* data = reinterpret_cast<const uint8_t*>(b.bytes.data());
    try {
        if (b.decoder == kProcessor)
            return ipcfuzz::processMessageWith(data, b.bytes.size()) ==
                           ipcfuzz::Completion::NotHandled
                       ? "not handled"
                       : "handled";
        ipcfuzz::decodeReplyWith(b.decoder, data, b.bytes.size(), factory);
        return "decoded";
    } catch (const TProtocolException& e) {
        return e.getType() == TProtocolException::SIZE_LIMIT ? "refused" : e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::vector<KTarvexIPCSearchEntry> decodeEntries(const Bytes& bytes)
{
    std::vector<KTarvexIPCSearchEntry> decoded;
    auto channel = std::make_shared<RecordingChannel>();
    auto factory = ktarvexProtocolFactory();
    ktarvexservicesCobClient stub(channel, factory.get());
    stub.getFileResults([&](ktarvexservicesCobClient* c) { c->recv_getFileResults(decoded); }, 0,
                        0);
    channel->deliver(0, bytes);
    return decoded;
}

}  // namespace

TEST(IpcBoundedProtocol, BombsAreRefusedBeforeAllocating)
{
    auto factory = ktarvexProtocolFactory();
    for (const Bomb& b : bombs()) {
        SCOPED_TRACE(b.name);
        std::string outcome;
        const size_t largest = largestRequest([&] { outcome = outcomeOf(b, *factory); });
        EXPECT_THAT(outcome, ::testing::AnyOf("refused", "not handled"));
        EXPECT_LT(largest, size_t(64) << 10);
    }
}

// The library protocol without the bound reserves what the message declares, which the
// watch above would see.
TEST(IpcBoundedProtocol, UnboundedLibraryProtocolWouldAllocate)
{
    apache::thrift::protocol::TCompactProtocolFactoryT<TMemoryBuffer> plain;
    for (size_t i : {size_t(0), size_t(2)}) {
        const Bomb& b = bombs().at(i);
        SCOPED_TRACE(b.name);
#if defined(__SANITIZE_ADDRESS__)
        if (i == 2)
            continue;
#endif
        EXPECT_GT(largestRequest([&] { outcomeOf(b, plain); }), kGuardLimit);
    }
}

// Lengths that exactly fill the message pass; one byte more is refused.
TEST(IpcBoundedProtocol, BoundIsTheRemainingBytes)
{
    auto factory = ktarvexProtocolFactory();
    struct Row
    {
        int declaredBeyondText;  // the two stop bytes follow the text
        const char* outcome;
    } rows[] = {{0, "decoded"}, {2, "No more data to read."}, {3, "refused"}};
    for (int length : {1, 200}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(length) + " + " + std::to_string(row.declaredBeyondText));
            const Bomb b{"", Decoder::GetDirResult,
                         header("getDirResult", 2) + field0(cStruct) + field(1, cString) +
                             varint(length + row.declaredBeyondText) + Bytes(length, 'x') +
                             raw({0, 0})};
            EXPECT_EQ(outcomeOf(b, *factory), row.outcome);
        }
    }
    // A list of empty entries, one byte each, exactly as long as the rest of the message.
    Bytes list = header("getFileResults", 2) + field0(cList) + listOf(cStruct, 1000) +
                 Bytes(1000, '\0') + raw({0});
    EXPECT_EQ(decodeEntries(list).size(), 1000u);
    list.erase(list.size() - 2);  // 999 bytes left for 1000 entries
    EXPECT_THROW(decodeEntries(list), TProtocolException);
}

// The reply reader's strings left in the buffer obey the same bound as the strings it copies.
TEST(IpcBoundedProtocol, StringViewsAreBoundLikeStrings)
{
    struct Row
    {
        Bytes bytes;
        const char* outcome;
    } rows[] = {
        {varint(5) + "hello", "hello"},
        {varint(0) + "x", ""},
        {varint(6) + "hello", "refused"},
        {varint(0xffffffffu), "negative"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outcome);
        auto buffer = std::make_shared<TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(row.bytes.data())),
            uint32_t(row.bytes.size()), TMemoryBuffer::OBSERVE);
        KBoundedCompactProtocol protocol(buffer);
        const char* data = nullptr;
        uint32_t size = 0;
        std::string outcome;
        try {
            protocol.readStringView(&data, &size);
            outcome.assign(data, size);
            if (size > 0) {
                EXPECT_GE(data, row.bytes.data());  // in place, not a copy
                EXPECT_LT(data, row.bytes.data() + row.bytes.size());
            }
        } catch (const TProtocolException& e) {
            outcome = e.getType() == TProtocolException::SIZE_LIMIT ? "refused" : "negative";
        }
        EXPECT_EQ(outcome, row.outcome);
    }
}

// A large legitimate page and long strings decode in full.
TEST(IpcBoundedProtocol, LargePagesStillDecode)
{
    std::vector<KTarvexIPCSearchEntry> page;
    for (int i = 0; i < 50000; ++i)
        page.push_back(entry("file" + std::to_string(i),
                             "/a/rather/long/path/to/some/folder/" + std::to_string(i), i, -i));
    page.push_back(entry(std::string(3 << 20, 'n'), "", 0, 0));
    EXPECT_EQ(
        decodeEntries(message("getFileResults", T_REPLY, 0, record({entryListField(0, page)}))),
        page);
}

TEST(IpcBoundedProtocol, OnlyMemoryBuffersAreAccepted)
{
    auto factory = ktarvexProtocolFactory();
    EXPECT_NE(factory->getProtocol(std::make_shared<TMemoryBuffer>()), nullptr);
    auto framed = std::make_shared<apache::thrift::transport::TFramedTransport>(
        std::make_shared<TMemoryBuffer>());
    EXPECT_THROW(factory->getProtocol(framed), apache::thrift::transport::TTransportException);
}
