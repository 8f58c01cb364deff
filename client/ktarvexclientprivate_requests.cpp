#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "kipcclientchannel.h"
#include "ktarvexclientprivate.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"
#include "ktextfromutf8.h"
#include "kxloggerlite.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using pellum::tarvex::ktarvexservicesCobClient;

namespace {

const std::wstring kTag = L"KTarvexClientPrivate";

using Stub = ktarvexservicesCobClient;
using Completion = std::function<void(Stub*)>;

// Read as a C string, so the text sent ends before the first U+0000.
std::string toWire(const QString& text)
{
    return std::string(text.toUtf8().constData());
}

// Requests without a result still get a reply; nobody reads it.
Completion ignoreReply()
{
    return [](Stub*) {};
}

template <int32_t (Stub::*Recv)()>
Completion countReply(const CountCallback& callback)
{
    return [callback](Stub* stub) { callback((stub->*Recv)()); };
}

// An entry of only names, paths, sizes and times in short field headers, as the server writes
// it, in one pass over the bytes: how many bytes it takes, or 0 for anything else and for an
// entry that runs past size. The general reader then takes it or refuses it from its first
// byte, and sets again whatever was set here from the same bytes.
uint32_t plainEntry(const uint8_t* data, size_t available, uint64_t stringLimit,
                    KSearchResult* entry)
{
    constexpr uint8_t kStop = 0;
    constexpr uint8_t kCompactI64 = 6;
    constexpr uint8_t kCompactBinary = 8;
    const uint32_t size = uint32_t(std::min<size_t>(available, UINT32_MAX));
    uint32_t pos = 0;
    int id = 0;
    while (pos < size) {
        const uint8_t header = data[pos++];
        const uint8_t type = header & 0x0f;
        if (type == kStop) {
            return pos;
        }
        const int delta = header >> 4;
        uint64_t value = 0;
        if (delta == 0 || !kPeekCompactVarint(data, size, pos, value)) {
            return 0;
        }
        id += delta;
        if ((id == 1 || id == 2) && type == kCompactBinary) {
            if (value > size - pos || (stringLimit > 0 && value > stringLimit)) {
                return 0;
            }
            *(id == 1 ? &entry->name : &entry->path) = textFromUtf8(
                reinterpret_cast<const char*>(data + pos), int(value), int(size - pos));
            pos += uint32_t(value);
        } else if ((id == 3 || id == 4) && type == kCompactI64) {
            const int64_t number = int64_t(value >> 1) ^ -int64_t(value & 1);
            (id == 3 ? entry->fileSize : entry->lastModifyTime) = number;
        } else {
            return 0;
        }
    }
    return 0;
}

// A list reply decoded while it is still arriving, so that the decoding overlaps the transfer:
// its head read as the compact protocol writes a reply of this method, then each plain entry
// once all its bytes are in. The completion takes over what is done if it finds the list where
// this one began; anything else in the reply leaves all of it to the completion.
class ArrivingList
{
public:
    ArrivingList(std::string method, uint64_t stringLimit)
        : m_method(std::move(method)), m_stringLimit(stringLimit)
    {
    }

    void feed(const uint8_t* data, size_t size, size_t total)
    {
        if (m_state == State::Head && !readHead(data, size, total)) {
            return;
        }
        while (m_state == State::Entries && m_decoded < m_count) {
            const uint32_t taken =
                plainEntry(data + m_pos, size - m_pos, m_stringLimit, m_entries.data() + m_decoded);
            if (taken == 0) {
                return;  // not all here yet, or for the completion to read
            }
            m_pos += taken;
            ++m_decoded;
        }
    }

    // The entries of a list of count starting at offset: how many are decoded and where they
    // end, or false when this is not that list.
    bool takeOver(size_t offset, uint32_t count, QVector<KSearchResult>* entries, uint32_t* decoded,
                  size_t* end)
    {
        if (m_state != State::Entries || offset != m_listStart || count != m_count) {
            return false;
        }
        entries->swap(m_entries);
        *decoded = m_decoded;
        *end = m_pos;
        m_state = State::Done;
        return true;
    }

private:
    enum class State
    {
        Head,
        Entries,
        Done,  // given up, or taken over
    };

    // False until the head is in, or for good when it is not the one expected.
    bool readHead(const uint8_t* data, size_t available, size_t total)
    {
        const uint32_t size = uint32_t(std::min<size_t>(available, UINT32_MAX));
        uint32_t pos = 0;
        uint64_t value = 0;
        auto give = [this] {
            m_state = State::Done;
            return false;
        };
        // Protocol id, version 1 and the reply type; then the sequence id.
        if (size < 2) {
            return false;
        }
        if (data[0] != 0x82 || data[1] != (0x01 | (apache::thrift::protocol::T_REPLY << 5))) {
            return give();
        }
        pos = 2;
        // A varint that does not end here may only not be all here yet.
        if (!kPeekCompactVarint(data, size, pos, value) ||
            !kPeekCompactVarint(data, size, pos, value)) {
            return false;
        }
        if (value != m_method.size()) {
            return give();
        }
        if (size - pos < value + 3) {
            return false;
        }
        if (std::memcmp(data + pos, m_method.data(), m_method.size()) != 0) {
            return give();
        }
        pos += uint32_t(value);
        // Field 0, a list, in the long form; then the list's size and element type.
        if (data[pos] != 0x09 || data[pos + 1] != 0x00) {
            return give();
        }
        pos += 2;
        uint64_t count = data[pos] >> 4;
        ++pos;
        if (count == 15 && !kPeekCompactVarint(data, size, pos, count)) {
            return false;
        }
        // As the bounded reader, at most an entry per byte left.
        if (count > total - pos) {
            return give();
        }
        m_count = uint32_t(count);
        m_entries.resize(int(m_count));
        m_listStart = m_pos = pos;
        m_state = State::Entries;
        return true;
    }

    const std::string m_method;
    const uint64_t m_stringLimit;
    State m_state = State::Head;
    size_t m_listStart = 0;
    size_t m_pos = 0;
    uint32_t m_count = 0;
    uint32_t m_decoded = 0;
    QVector<KSearchResult> m_entries;
};

// The stub's reply reader, which it keeps to itself.
struct StubInput : Stub
{
    static TProtocol* of(Stub* stub) { return stub->*(&StubInput::iprot_); }
};

uint64_t stringLimit(const KBoundedCompactProtocol* in)
{
    return uint64_t(std::max(0, in->stringLimit()));
}

// The entries of a reply are read straight into what the host gets, each string converted from
// the reply's own bytes. Field for field what the generated reader does: unknown fields and
// fields of another type are skipped, absent ones keep their defaults, sizes and times keep the
// server's units.
class ReplyReader
{
public:
    explicit ReplyReader(Stub* stub, ArrivingList* arriving = nullptr)
        : m_in(StubInput::of(stub)), m_bounded(dynamic_cast<KBoundedCompactProtocol*>(m_in))
    {
        if (m_bounded && arriving) {
            uint32_t size = 0;
            m_start = m_bounded->unread(&size);
            m_arriving = arriving;
        }
    }

    // The reply to method, as the generated recv_ takes it apart; readSuccess(type) reads
    // field 0 and is false when it is not of the expected type.
    template <typename ReadSuccess>
    void read(const char* method, ReadSuccess readSuccess)
    {
        int32_t seqid = 0;
        std::string name;
        TMessageType type;
        m_in->readMessageBegin(name, type, seqid);
        if (type == apache::thrift::protocol::T_EXCEPTION) {
            TApplicationException error;
            error.read(m_in);
            endMessage();
            throw error;
        }
        // Two checks, as in the generated reader: a message that is neither a reply nor for
        // this method has two records skipped before the result is looked for.
        if (type != apache::thrift::protocol::T_REPLY) {
            m_in->skip(apache::thrift::protocol::T_STRUCT);
            endMessage();
        }
        if (name != method) {
            m_in->skip(apache::thrift::protocol::T_STRUCT);
            endMessage();
        }
        bool found = false;
        readStruct([&](int16_t id, TType fieldType) {
            if (id == 0 && readSuccess(fieldType)) {
                found = true;
                return true;
            }
            return false;
        });
        endMessage();
        if (!found) {
            throw TApplicationException(TApplicationException::MISSING_RESULT,
                                        std::string(method) + " failed: unknown result");
        }
    }

    bool entry(TType type, KSearchResult* entry)
    {
        if (type != apache::thrift::protocol::T_STRUCT) {
            return false;
        }
        readEntry(entry);
        return true;
    }

    bool entries(TType type, QVector<KSearchResult>* entries)
    {
        if (type != apache::thrift::protocol::T_LIST) {
            return false;
        }
        entries->clear();
        uint32_t size = 0;
        TType elementType;
        // The element type is not looked at, as by the generated reader.
        m_in->readListBegin(elementType, size);
        uint32_t first = 0;
        uint32_t unread = 0;
        size_t end = 0;
        const size_t offset = m_arriving ? size_t(m_bounded->unread(&unread) - m_start) : 0;
        if (m_arriving && m_arriving->takeOver(offset, size, entries, &first, &end)) {
            m_bounded->consume(uint32_t(end - offset));
        } else {
            entries->resize(static_cast<int>(size));
        }
        KSearchResult* entry = entries->data();
        for (uint32_t i = first; i < size; ++i) {
            readEntry(entry + i);
        }
        m_in->readListEnd();
        return true;
    }

private:
    void endMessage()
    {
        m_in->readMessageEnd();
        m_in->getTransport()->readEnd();
    }

    // readField(id, type) reads the field and is false when it did not: then it is skipped.
    template <typename ReadField>
    void readStruct(ReadField readField)
    {
        TInputRecursionTracker tracker(*m_in);
        std::string name;
        TType type;
        int16_t id = 0;
        m_in->readStructBegin(name);
        for (;;) {
            m_in->readFieldBegin(name, type, id);
            if (type == apache::thrift::protocol::T_STOP) {
                break;
            }
            if (!readField(id, type)) {
                m_in->skip(type);
            }
            m_in->readFieldEnd();
        }
        m_in->readStructEnd();
    }

    void readEntry(KSearchResult* entry)
    {
        if (!m_bounded || !readPlainEntry(entry)) {
            readEntryFields(entry);
        }
    }

    // See plainEntry; nothing is consumed when it is false.
    bool readPlainEntry(KSearchResult* entry)
    {
        uint32_t size = 0;
        const uint8_t* data = m_bounded->unread(&size);
        const uint32_t taken = plainEntry(data, size, stringLimit(m_bounded), entry);
        if (taken > 0) {
            m_bounded->consume(taken);
        }
        return taken > 0;
    }

    void readEntryFields(KSearchResult* entry)
    {
        readStruct([&](int16_t id, TType type) {
            if ((id == 1 || id == 2) && type == apache::thrift::protocol::T_STRING) {
                readText(id == 1 ? &entry->name : &entry->path);
                return true;
            }
            if ((id == 3 || id == 4) && type == apache::thrift::protocol::T_I64) {
                int64_t value = 0;
                m_in->readI64(value);
                (id == 3 ? entry->fileSize : entry->lastModifyTime) = value;
                return true;
            }
            return false;
        });
    }

    void readText(QString* text)
    {
        if (m_bounded) {
            const char* data = nullptr;
            uint32_t size = 0;
            m_bounded->readStringView(&data, &size);
            *text = textFromUtf8(data, static_cast<int>(size), static_cast<int>(size));
            return;
        }
        std::string bytes;
        m_in->readString(bytes);
        *text = textFromUtf8(bytes.data(), static_cast<int>(bytes.size()),
                             static_cast<int>(bytes.size()));
    }

    TProtocol* m_in;
    KBoundedCompactProtocol* m_bounded;
    ArrivingList* m_arriving = nullptr;
    const uint8_t* m_start = nullptr;  // of the reply, where m_arriving counts from
};

Completion entryReply(const char* method, const ResultCallback& callback)
{
    return [method, callback](Stub* stub) {
        ReplyReader reader(stub);
        KSearchResult result;
        reader.read(method, [&](TType type) { return reader.entry(type, &result); });
        callback(result);
    };
}

Completion listReply(const char* method, const ResultsCallback& callback,
                     std::shared_ptr<ArrivingList> arriving)
{
    return [method, callback, arriving](Stub* stub) {
        ReplyReader reader(stub, arriving.get());
        QVector<KSearchResult> results;
        reader.read(method, [&](TType type) { return reader.entries(type, &results); });
        callback(results);
    };
}

// A list request whose reply is decoded as it arrives, where the channel shows it.
template <typename Send>
void sendListRequest(Stub& stub, KIPCClientChannel* channel, const char* method,
                     const ResultsCallback& callback, Send send)
{
    auto* bounded = dynamic_cast<KBoundedCompactProtocol*>(StubInput::of(&stub));
    std::shared_ptr<ArrivingList> arriving;
    if (channel && bounded) {
        arriving = std::make_shared<ArrivingList>(method, stringLimit(bounded));
        channel->setNextReplyListener([arriving](const uint8_t* data, size_t size, size_t total) {
            arriving->feed(data, size, total);
        });
    }
    // The listener is for this call alone, whether it went out or not.
    struct Clear
    {
        KIPCClientChannel* channel;
        ~Clear()
        {
            if (channel) {
                channel->setNextReplyListener(nullptr);
            }
        }
    } clear{arriving ? channel : nullptr};
    send(listReply(method, callback, std::move(arriving)));
}

// One request: log it, hold the stub while sending, and turn a failure to send into the
// request's fixed answer. Without a stub nothing has been set up yet and the request is dropped.
template <typename Send, typename Fail>
void runRequest(const std::shared_ptr<Stub>& current, const wchar_t* name,
                const wchar_t* exceptionText, Send send, Fail fail)
{
    KxLoggerLite::writeInfo(kTag, name);
    const std::shared_ptr<Stub> stub = current;
    if (!stub) {
        return;
    }
    try {
        send(*stub);
    } catch (const std::exception& e) {
        KxLoggerLite::writeInfo(kTag, exceptionText + QString::fromUtf8(e.what()).toStdWString());
        fail();
    }
}

void noAnswer() {}

}  // namespace

void KTarvexClientPrivate::clearAll()
{
    runRequest(
        m_cobClient, L"clearAll", L"clearAll exception ",
        [](Stub& stub) { stub.clearAll(ignoreReply()); }, noAnswer);
}

void KTarvexClientPrivate::searchAll(const QString& keyword)
{
    runRequest(
        m_cobClient, L"searchAll", L"searchAll exception ",
        [&](Stub& stub) { stub.searchAll(ignoreReply(), toWire(keyword)); }, noAnswer);
}

void KTarvexClientPrivate::searchDetailDictionary(const QString& keyword)
{
    runRequest(
        m_cobClient, L"searchDetailDictionary", L"searchDetailDictionary exception ",
        [&](Stub& stub) { stub.searchDetailDictionary(ignoreReply(), toWire(keyword)); }, noAnswer);
}

void KTarvexClientPrivate::searchLocalFile(const QString& keyword)
{
    runRequest(
        m_cobClient, L"searchLocalFile", L"searchLocalFile exception ",
        [&](Stub& stub) { stub.searchLocalFile(ignoreReply(), toWire(keyword)); }, noAnswer);
}

void KTarvexClientPrivate::getDirsCount(CountCallback callback)
{
    runRequest(
        m_cobClient, L"getDirsCount", L"getDirsCount exception ",
        [&](Stub& stub) { stub.getDirsCount(countReply<&Stub::recv_getDirsCount>(callback)); },
        [&] { callback(0); });
}

void KTarvexClientPrivate::getDirResult(int index, ResultCallback callback)
{
    runRequest(
        m_cobClient, L"getDirResult", L"getDirResult exception ",
        [&](Stub& stub) { stub.getDirResult(entryReply("getDirResult", callback), index); },
        [&] { callback(KSearchResult()); });
}

void KTarvexClientPrivate::getDirResults(int index, int range, ResultsCallback callback)
{
    runRequest(
        m_cobClient, L"getDirResults", L"getDirResults exception ",
        [&](Stub& stub) {
            sendListRequest(stub, m_channel.get(), "getDirResults", callback,
                            [&](Completion reply) { stub.getDirResults(reply, index, range); });
        },
        [&] { callback(QVector<KSearchResult>()); });
}

void KTarvexClientPrivate::getFilesCount(CountCallback callback)
{
    runRequest(
        m_cobClient, L"getFilesCount", L"filesCount exception ",
        [&](Stub& stub) { stub.getFilesCount(countReply<&Stub::recv_getFilesCount>(callback)); },
        [&] { callback(0); });
}

void KTarvexClientPrivate::getFileResult(int index, ResultCallback callback)
{
    runRequest(
        m_cobClient, L"getFileResult", L"getFileResult exception ",
        [&](Stub& stub) { stub.getFileResult(entryReply("getFileResult", callback), index); },
        [&] { callback(KSearchResult()); });
}

void KTarvexClientPrivate::getFileResults(int index, int range, ResultsCallback callback)
{
    runRequest(
        m_cobClient, L"getFileResults", L"getFileResults exception ",
        [&](Stub& stub) {
            sendListRequest(stub, m_channel.get(), "getFileResults", callback,
                            [&](Completion reply) { stub.getFileResults(reply, index, range); });
        },
        [&] { callback(QVector<KSearchResult>()); });
}

// The sorts and the path filter answer a failure through their own slot, directly, so the host
// hears false before the request returns.
void KTarvexClientPrivate::sortByFileName()
{
    runRequest(
        m_cobClient, L"sortByFileName", L"sortByFileName exception ",
        [](Stub& stub) { stub.sortByFileName(ignoreReply()); },
        [this] { onSortByFileNameFinished(false); });
}

void KTarvexClientPrivate::sortByFileSize()
{
    runRequest(
        m_cobClient, L"sortByFileSize", L"sortByFileSize exception ",
        [](Stub& stub) { stub.sortByFileSize(ignoreReply()); },
        [this] { onSortByFileSizeFinished(false); });
}

void KTarvexClientPrivate::sortByFileDate()
{
    runRequest(
        m_cobClient, L"sortByFileDate", L"sortByFileDate exception ",
        [](Stub& stub) { stub.sortByFileDate(ignoreReply()); },
        [this] { onSortByFileDateFinished(false); });
}

void KTarvexClientPrivate::setFilterByPath(const QString& name)
{
    runRequest(
        m_cobClient, L"setFilterByPath", L"setFilterByPath exception ",
        [&](Stub& stub) { stub.setFilterByPath(ignoreReply(), toWire(name)); },
        [this] { onSetFilterByPathFinished(false); });
}

void KTarvexClientPrivate::setFilterType(const QString& name, bool bSearch)
{
    runRequest(
        m_cobClient, L"setFilterType", L"setFilterType exception ",
        [&](Stub& stub) { stub.setFilterType(ignoreReply(), toWire(name), bSearch); }, noAnswer);
}

void KTarvexClientPrivate::setHotkey(const QString& keySequence, const QString& cmdline)
{
    runRequest(
        m_cobClient, L"setHotkey", L"setHotkey exception ",
        [&](Stub& stub) { stub.setHotkey(ignoreReply(), toWire(keySequence), toWire(cmdline)); },
        noAnswer);
}

void KTarvexClientPrivate::quitServer()
{
    runRequest(
        m_cobClient, L"quitServer", L"quitServer exception ",
        [](Stub& stub) { stub.quitServer(ignoreReply()); }, noAnswer);
}
