#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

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

// The stub's reply reader, which it keeps to itself.
struct StubInput : Stub
{
    static TProtocol* of(Stub* stub) { return stub->*(&StubInput::iprot_); }
};

// The entries of a reply are read straight into what the host gets, each string converted from
// the reply's own bytes. Field for field what the generated reader does: unknown fields and
// fields of another type are skipped, absent ones keep their defaults, sizes and times keep the
// server's units.
class ReplyReader
{
public:
    explicit ReplyReader(Stub* stub)
        : m_in(StubInput::of(stub)), m_bounded(dynamic_cast<KBoundedCompactProtocol*>(m_in))
    {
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
        entries->resize(static_cast<int>(size));
        KSearchResult* entry = entries->data();
        for (uint32_t i = 0; i < size; ++i) {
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

    // An entry of only names, paths, sizes and times in short field headers, as the server
    // writes it, in one pass over the bytes. False for anything else, with nothing consumed:
    // the general reader then takes it or refuses it from its first byte, and sets again
    // whatever was set here from the same bytes.
    bool readPlainEntry(KSearchResult* entry)
    {
        constexpr uint8_t kStop = 0;
        constexpr uint8_t kCompactI64 = 6;
        constexpr uint8_t kCompactBinary = 8;
        uint32_t size = 0;
        const uint8_t* data = m_bounded->unread(&size);
        const uint64_t stringLimit = uint64_t(std::max(0, m_bounded->stringLimit()));
        uint32_t pos = 0;
        int id = 0;
        while (pos < size) {
            const uint8_t header = data[pos++];
            const uint8_t type = header & 0x0f;
            if (type == kStop) {
                m_bounded->consume(pos);
                return true;
            }
            const int delta = header >> 4;
            uint64_t value = 0;
            if (delta == 0 || !kPeekCompactVarint(data, size, pos, value)) {
                return false;
            }
            id += delta;
            if ((id == 1 || id == 2) && type == kCompactBinary) {
                if (value > size - pos || (stringLimit > 0 && value > stringLimit)) {
                    return false;
                }
                *(id == 1 ? &entry->name : &entry->path) = textFromUtf8(
                    reinterpret_cast<const char*>(data + pos), int(value), int(size - pos));
                pos += uint32_t(value);
            } else if ((id == 3 || id == 4) && type == kCompactI64) {
                const int64_t number = int64_t(value >> 1) ^ -int64_t(value & 1);
                (id == 3 ? entry->fileSize : entry->lastModifyTime) = number;
            } else {
                return false;
            }
        }
        return false;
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

Completion listReply(const char* method, const ResultsCallback& callback)
{
    return [method, callback](Stub* stub) {
        ReplyReader reader(stub);
        QVector<KSearchResult> results;
        reader.read(method, [&](TType type) { return reader.entries(type, &results); });
        callback(results);
    };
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
        [&](Stub& stub) { stub.getDirResults(listReply("getDirResults", callback), index, range); },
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
            stub.getFileResults(listReply("getFileResults", callback), index, range);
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
