/*
 * Turns the notifications the server sends over Thrift into slot calls on KTarvexClientPrivate.
 * Each notification method passes a slot name, its completion and, for most, a bool result to
 * notify, which logs the event, queues the slot and then calls the completion. The request methods
 * of the same service interface are overridden with empty bodies. The handler keeps no state but
 * the pointer to the private object, so the order in which slots run comes from that object's
 * event queue.
 */
#include "ktarvexservicesclienthandler.h"

#include <QMetaObject>

#include "ktarvexclientprivate.h"
#include "kxloggerlite.h"

using pellum::tarvex::KTarvexIPCSearchEntry;

namespace {
const wchar_t kTag[] = L"KTarvexServicesClientHandler";
}

// Only stores d, which must be non-null and alive whenever a notification arrives, because notify
// hands it straight to Qt.
KTarvexServicesClientHandler::KTarvexServicesClientHandler(KTarvexClientPrivate* d) : m_d(d) {}

KTarvexServicesClientHandler::~KTarvexServicesClientHandler() = default;

// The plug-in only sends these; a server that calls them gets no answer.
void KTarvexServicesClientHandler::initial(std::function<void(bool const&)>) {}
// Dropping cob is what leaves the call unanswered: in Thrift's callback style a call completes
// when the handler invokes it. Invoking it here would report success for work that was not done.
void KTarvexServicesClientHandler::clearAll(std::function<void()>) {}
void KTarvexServicesClientHandler::searchAll(std::function<void()>, const std::string&) {}
void KTarvexServicesClientHandler::searchDetailDictionary(std::function<void()>, const std::string&)
{
}
void KTarvexServicesClientHandler::searchLocalFile(std::function<void()>, const std::string&) {}
void KTarvexServicesClientHandler::getDirsCount(std::function<void(int32_t const&)>) {}
// The index is not looked at and no entry goes back, not even an empty one.
void KTarvexServicesClientHandler::getDirResult(std::function<void(KTarvexIPCSearchEntry const&)>,
                                                const int32_t)
{
}
void KTarvexServicesClientHandler::getDirResults(
    std::function<void(std::vector<KTarvexIPCSearchEntry> const&)>, const int32_t, const int32_t)
{
}
void KTarvexServicesClientHandler::getFilesCount(std::function<void(int32_t const&)>) {}
void KTarvexServicesClientHandler::getFileResult(std::function<void(KTarvexIPCSearchEntry const&)>,
                                                 const int32_t)
{
}
void KTarvexServicesClientHandler::getFileResults(
    std::function<void(std::vector<KTarvexIPCSearchEntry> const&)>, const int32_t, const int32_t)
{
}
void KTarvexServicesClientHandler::sortByFileName(std::function<void()>) {}
void KTarvexServicesClientHandler::sortByFileSize(std::function<void()>) {}
void KTarvexServicesClientHandler::sortByFileDate(std::function<void()>) {}
void KTarvexServicesClientHandler::setFilterByPath(std::function<void()>, const std::string&) {}
void KTarvexServicesClientHandler::setFilterType(std::function<void()>, const std::string&,
                                                 const bool)
{
}
void KTarvexServicesClientHandler::setHotkey(std::function<void()>, const std::string&,
                                             const std::string&)
{
}
void KTarvexServicesClientHandler::quitServer(std::function<void()>) {}

void KTarvexServicesClientHandler::initialized(std::function<void()> cob)
{
    // The slot is named as text and looked up at run time through the meta-object, so renaming
    // onInitialized in the private class means changing this string too; the compiler does not
    // check it.
    notify(L"initialized", "onInitialized", cob);
}

void KTarvexServicesClientHandler::searchDataChanged(std::function<void()> cob)
{
    notify(L"searchDataChanged", "onSearchDataChanged", cob);
}

void KTarvexServicesClientHandler::sortByFileNameFinished(std::function<void()> cob,
                                                          const bool result)
{
    // A false result travels the same way as a true one: with result false,
    // onSortByFileNameFinished(false) is queued and cob is still called, so telling failure apart
    // is left to the slot.
    notify(L"sortByFileNameFinished", "onSortByFileNameFinished", result, cob);
}

void KTarvexServicesClientHandler::sortByFileSizeFinished(std::function<void()> cob,
                                                          const bool result)
{
    notify(L"sortByFileSizeFinished", "onSortByFileSizeFinished", result, cob);
}

void KTarvexServicesClientHandler::sortByFileDateFinished(std::function<void()> cob,
                                                          const bool result)
{
    notify(L"sortByFileDateFinished", "onSortByFileDateFinished", result, cob);
}

void KTarvexServicesClientHandler::setFilterByPathFinished(std::function<void()> cob,
                                                           const bool result)
{
    notify(L"setFilterByPathFinished", "onSetFilterByPathFinished", result, cob);
}

void KTarvexServicesClientHandler::setHotkeyFinished(std::function<void()> cob, const bool result)
{
    notify(L"setHotkeyFinished", "onSetHotkeyFinished", result, cob);
}

// The slot runs later on the private object's thread; the server is answered right away.
void KTarvexServicesClientHandler::notify(const wchar_t* method, const char* slot,
                                          const std::function<void()>& cob)
{
    KxLoggerLite::writeInfo(kTag, method);
    // Queued even if the caller is already on the private object's thread, so the slot never runs
    // inside this call. That thread needs a running event loop, and notifications posted from one
    // thread are delivered in the order they were posted.
    QMetaObject::invokeMethod(m_d, slot, Qt::QueuedConnection);
    // cob must hold a callable, since calling an empty std::function throws
    // std::bad_function_call. It tells the caller that the notification was taken in, not that the
    // slot has run.
    cob();
}

void KTarvexServicesClientHandler::notify(const wchar_t* method, const char* slot, bool result,
                                          const std::function<void()>& cob)
{
    KxLoggerLite::writeInfo(kTag, method);
    // Q_ARG supplies the type name that Qt matches against the slot's signature, so the slot must
    // accept a single bool. The value is copied into the queued event and therefore outlives this
    // function's parameter.
    QMetaObject::invokeMethod(m_d, slot, Qt::QueuedConnection, Q_ARG(bool, result));
    cob();
}
