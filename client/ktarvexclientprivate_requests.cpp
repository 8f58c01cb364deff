#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ktarvexclientprivate.h"
#include "ktarvexservices.h"
#include "kxloggerlite.h"

using pellum::tarvex::KTarvexIPCSearchEntry;
using pellum::tarvex::ktarvexservicesCobClient;

namespace {

const std::wstring kTag = L"KTarvexClientPrivate";

using Stub = ktarvexservicesCobClient;
using Completion = std::function<void(Stub*)>;
using Entries = std::vector<KTarvexIPCSearchEntry>;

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

template <void (Stub::*Recv)(KTarvexIPCSearchEntry&)>
Completion entryReply(const ResultCallback& callback)
{
    return [callback](Stub* stub) {
        KTarvexIPCSearchEntry entry;
        (stub->*Recv)(entry);
        callback(KTarvexClientPrivate::toSearchResult(entry));
    };
}

template <void (Stub::*Recv)(Entries&)>
Completion listReply(const ResultsCallback& callback)
{
    return [callback](Stub* stub) {
        Entries entries;
        (stub->*Recv)(entries);
        QVector<KSearchResult> results;
        results.reserve(static_cast<int>(entries.size()));
        for (const KTarvexIPCSearchEntry& entry : entries) {
            results.append(KTarvexClientPrivate::toSearchResult(entry));
        }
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
        [&](Stub& stub) {
            stub.getDirResult(entryReply<&Stub::recv_getDirResult>(callback), index);
        },
        [&] { callback(KSearchResult()); });
}

void KTarvexClientPrivate::getDirResults(int index, int range, ResultsCallback callback)
{
    runRequest(
        m_cobClient, L"getDirResults", L"getDirResults exception ",
        [&](Stub& stub) {
            stub.getDirResults(listReply<&Stub::recv_getDirResults>(callback), index, range);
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
        [&](Stub& stub) {
            stub.getFileResult(entryReply<&Stub::recv_getFileResult>(callback), index);
        },
        [&] { callback(KSearchResult()); });
}

void KTarvexClientPrivate::getFileResults(int index, int range, ResultsCallback callback)
{
    runRequest(
        m_cobClient, L"getFileResults", L"getFileResults exception ",
        [&](Stub& stub) {
            stub.getFileResults(listReply<&Stub::recv_getFileResults>(callback), index, range);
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

// Size and time keep the server's units; presence flags are not looked at, so an absent field
// passes on the entry's default.
KSearchResult KTarvexClientPrivate::toSearchResult(const KTarvexIPCSearchEntry& entry)
{
    KSearchResult result;
    result.name = QString::fromUtf8(entry.m_name.data(), static_cast<int>(entry.m_name.size()));
    result.path = QString::fromUtf8(entry.m_path.data(), static_cast<int>(entry.m_path.size()));
    result.fileSize = entry.m_fileSize;
    result.lastModifyTime = entry.m_lastModifyTime;
    return result;
}
