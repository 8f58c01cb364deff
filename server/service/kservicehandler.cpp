/*
 * Translates the calls of the IPC interface into calls on one session. A request locks a weak
 * pointer for the length of the call and passes its reply callback on, so the session decides when
 * the answer goes out. The search variants meet in one method that limits the keyword, and the
 * calls for directories and files differ only in the list they name. The notification methods at
 * the end answer at once and do not touch the session.
 */
#include "service/kservicehandler.h"

#include "service/ksession.h"

namespace ktarvex {
namespace server {

using pellum::tarvex::KTarvexIPCSearchEntry;

// Held weakly, so the handler does not keep an ended session alive.
KServiceHandler::KServiceHandler(std::weak_ptr<KSession> session) : m_session(std::move(session)) {}

// Calls for a session that is gone stay unanswered: its connection is closing.

void KServiceHandler::initial(std::function<void(bool const&)> cob)
{
    // The locked pointer lives until the call returns, so the session outlasts it even if its
    // owner lets go of it meanwhile.
    if (auto session = m_session.lock())
        session->initial([cob](bool ready) { cob(ready); });
}

void KServiceHandler::clearAll(std::function<void()> cob)
{
    if (auto session = m_session.lock())
        session->clearAll(std::move(cob));
}

void KServiceHandler::search(std::function<void()> cob, SearchMode mode, const std::string& keyword)
{
    // A keyword over the limit becomes an empty one and is not cut, since a shortened keyword
    // would search for something else. The limit counts bytes, not characters, and a keyword of
    // exactly that size passes. The conditional yields a temporary string, so a session that needs
    // the keyword after the call must have its own copy.
    if (auto session = m_session.lock())
        session->search(mode, keyword.size() > kMaxKeywordBytes ? std::string() : keyword,
                        std::move(cob));
}

void KServiceHandler::searchAll(std::function<void()> cob, const std::string& keyword)
{
    search(std::move(cob), SearchMode::All, keyword);
}

void KServiceHandler::searchDetailDictionary(std::function<void()> cob, const std::string& keyword)
{
    // The mode decides what is searched here, and it is FullPath, which the method's name does not
    // show.
    search(std::move(cob), SearchMode::FullPath, keyword);
}

void KServiceHandler::searchLocalFile(std::function<void()> cob, const std::string& keyword)
{
    search(std::move(cob), SearchMode::LocalFiles, keyword);
}

void KServiceHandler::getDirsCount(std::function<void(int32_t const&)> cob)
{
    if (auto session = m_session.lock())
        session->count(HitList::Dirs, [cob](int32_t n) { cob(n); });
}

void KServiceHandler::getDirResult(std::function<void(KTarvexIPCSearchEntry const&)> cob,
                                   const int32_t index)
{
    // The index goes on unchecked, so negative values and ones past the end are left to the
    // session.
    if (auto session = m_session.lock())
        session->result(HitList::Dirs, index, std::move(cob));
}

void KServiceHandler::getDirResults(
    std::function<void(std::vector<KTarvexIPCSearchEntry> const&)> cob, const int32_t index,
    const int32_t range)
{
    if (auto session = m_session.lock())
        session->results(HitList::Dirs, index, range, std::move(cob));
}

void KServiceHandler::getFilesCount(std::function<void(int32_t const&)> cob)
{
    if (auto session = m_session.lock())
        session->count(HitList::Files, [cob](int32_t n) { cob(n); });
}

void KServiceHandler::getFileResult(std::function<void(KTarvexIPCSearchEntry const&)> cob,
                                    const int32_t index)
{
    if (auto session = m_session.lock())
        session->result(HitList::Files, index, std::move(cob));
}

void KServiceHandler::getFileResults(
    std::function<void(std::vector<KTarvexIPCSearchEntry> const&)> cob, const int32_t index,
    const int32_t range)
{
    if (auto session = m_session.lock())
        session->results(HitList::Files, index, range, std::move(cob));
}

// Serves both lists, with the caller naming the one it wants, and hands the page to a sink instead
// of returning a vector. The session takes over this method's share of the sink. If the session is
// gone, nothing is written and done is not called.
void KServiceHandler::writeResults(HitList list, int32_t index, int32_t range,
                                   std::shared_ptr<KPageSink> sink, std::function<void()> done)
{
    if (auto session = m_session.lock())
        session->results(list, index, range, std::move(sink), std::move(done));
}

// The three sorts differ only in the key. No direction is passed, so the order is up to the
// session.
void KServiceHandler::sortByFileName(std::function<void()> cob)
{
    if (auto session = m_session.lock())
        session->sortBy(SortKey::Name, std::move(cob));
}

void KServiceHandler::sortByFileSize(std::function<void()> cob)
{
    if (auto session = m_session.lock())
        session->sortBy(SortKey::Size, std::move(cob));
}

void KServiceHandler::sortByFileDate(std::function<void()> cob)
{
    if (auto session = m_session.lock())
        session->sortBy(SortKey::Date, std::move(cob));
}

void KServiceHandler::setFilterByPath(std::function<void()> cob, const std::string& name)
{
    if (auto session = m_session.lock())
        session->filterByPath(name, std::move(cob));
}

void KServiceHandler::setFilterType(std::function<void()> cob, const std::string& name,
                                    const bool bSearch)
{
    if (auto session = m_session.lock())
        session->filterType(name, bSearch, std::move(cob));
}

// The callback carries no value, so a caller cannot learn from it whether the key was accepted.
void KServiceHandler::setHotkey(std::function<void()> cob, const std::string& keySequence,
                                const std::string& cmdline)
{
    if (auto session = m_session.lock())
        session->setHotkey(keySequence, cmdline, std::move(cob));
}

// Goes through the session like other requests, so a handler whose session has ended cannot stop
// the service.
void KServiceHandler::quitServer(std::function<void()> cob)
{
    if (auto session = m_session.lock())
        session->quitServer(std::move(cob));
}

void KServiceHandler::initialized(std::function<void()> cob)
{
    // Answered without locking the session, so this reply goes out even after the session has
    // ended.
    cob();
}

void KServiceHandler::searchDataChanged(std::function<void()> cob)
{
    cob();
}

// The flag is unnamed because it is ignored; the answer is the same for either value.
void KServiceHandler::sortByFileNameFinished(std::function<void()> cob, const bool)
{
    cob();
}

void KServiceHandler::sortByFileSizeFinished(std::function<void()> cob, const bool)
{
    cob();
}

void KServiceHandler::sortByFileDateFinished(std::function<void()> cob, const bool)
{
    cob();
}

void KServiceHandler::setFilterByPathFinished(std::function<void()> cob, const bool)
{
    cob();
}

void KServiceHandler::setHotkeyFinished(std::function<void()> cob, const bool)
{
    cob();
}

}  // namespace server
}  // namespace ktarvex
