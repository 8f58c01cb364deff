/*
 * Answers one client's requests in order and keeps the hits of its latest search. Each request
 * goes through enqueue into a queue, and pump runs the front one as soon as canRun allows it.
 * Searching, filtering and sorting are done by runJob on the host's search pool, from a copy of
 * the criteria; the output comes back through the event loop to onJobDone, which stores it,
 * notifies the client and pumps again. m_view, m_found and m_shown belong together, because the
 * ids in the lists mean something only in the snapshot they came from.
 */
#include "ksession.h"

#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>
#include <algorithm>
#include <limits>

#include "kquery.h"
#include "kserverlog.h"
#include "ktarvexservices_types.h"

namespace ktarvex {
namespace server {

// What a job hands back. found holds all hits of the search, so that a new filter or order can
// start from them without searching again; shown holds what the client sees. Both index into view.
struct KSession::JobOutput
{
    std::shared_ptr<const KIndexView> view;
    std::shared_ptr<const KHits> found;
    KHits shown;
};

namespace {

// A job's own copy of all it needs, so the worker never touches the session's fields. The shared
// pointers keep the snapshot and the old hits alive even if the session moves on meanwhile.
struct JobInput
{
    std::shared_ptr<const KIndexView> view;
    bool searchAgain = false;
    std::string keyword;
    SearchMode mode = SearchMode::All;
    std::shared_ptr<const KHits> found;
    KTypeFilter type;
    std::string pathFilter;
    std::optional<SortKey> sortKey;
    bool descending = false;
};

// Keeps the order of ids. Folders pass or fail the type filter as a whole, files one by one by
// name; below, when set, must hold for both.
std::vector<uint32_t> filtered(const KIndexView& view, const std::vector<uint32_t>& ids,
                               bool folders, const KTypeFilter& type, std::optional<uint32_t> below)
{
    if (folders && !type.acceptsFolders())
        return {};
    std::vector<uint32_t> out;
    out.reserve(ids.size());
    for (uint32_t id : ids) {
        if (below && !view.isBelow(id, *below))
            continue;
        if (!folders && !type.acceptsFile(view.nameView(id)))
            continue;
        out.push_back(id);
    }
    return out;
}

// Filters, then orders; the folder of a path filter is looked up in this very snapshot, so a
// folder that has gone since the filter was set leaves nothing.
KHits shownHits(const KIndexView& view, const KHits& found, const JobInput& in,
                const std::atomic<bool>& cancel)
{
    std::optional<uint32_t> below;
    if (!in.pathFilter.empty()) {
        below = view.findDir(in.pathFilter);
        if (!below)
            return {};
    }
    KHits shown;
    if (in.type.acceptsEverything() && !below) {
        shown = found;
    } else {
        shown.dirs = filtered(view, found.dirs, true, in.type, below);
        // The cancel checks between the costly steps may leave the result incomplete. That does no
        // harm, since the worker discards the output of a cancelled job.
        if (cancel)
            return {};
        shown.files = filtered(view, found.files, false, in.type, below);
    }
    if (in.sortKey && !cancel) {
        shown.dirs = view.sorted(std::move(shown.dirs), *in.sortKey, in.descending);
        shown.files = view.sorted(std::move(shown.files), *in.sortKey, in.descending);
    } else if (!cancel) {
        // Without a sort key the order is by relevance, which needs the query again even when only
        // a filter changed.
        const KQuery query = KQuery::parse(in.keyword);
        shown.dirs = view.byRelevance(std::move(shown.dirs), query);
        shown.files = view.byRelevance(std::move(shown.files), query);
    }
    return shown;
}

KSession::JobOutput runJob(JobInput in, const std::atomic<bool>& cancel)
{
    KSession::JobOutput out;
    out.view = in.view;
    if (!in.view) {
        // The index is not there yet: nothing is found.
        out.found = std::make_shared<const KHits>();
    } else if (in.searchAgain) {
        const KQuery query = KQuery::parse(in.keyword);
        // An empty query finds nothing and never reaches the search.
        out.found = std::make_shared<const KHits>(
            query.isEmpty() ? KHits() : in.view->search(query, in.mode, &cancel));
    } else {
        out.found = std::move(in.found);
    }
    if (in.view && !cancel)
        out.shown = shownHits(*in.view, *out.found, in, cancel);
    return out;
}

// Compares position by position, so a changed order counts as a difference. Ids from two snapshots
// cannot be compared directly; the entries behind them are.
bool sameEntries(const KIndexView& a, const std::vector<uint32_t>& idsA, const KIndexView& b,
                 const std::vector<uint32_t>& idsB)
{
    if (idsA.size() != idsB.size())
        return false;
    for (size_t i = 0; i < idsA.size(); ++i) {
        const uint32_t x = idsA[i], y = idsB[i];
        if (a.nodeId(x) != b.nodeId(y) || a.size(x) != b.size(y) || a.mtime(x) != b.mtime(y) ||
            a.nameView(x) != b.nameView(y))
            return false;
    }
    return true;
}

// Without a snapshot on either side there is nothing to look up: the two are then the same only if
// all four lists are empty.
bool sameHits(const KIndexView* a, const KHits& hitsA, const KIndexView* b, const KHits& hitsB)
{
    if (!a || !b)
        return hitsA.dirs.empty() && hitsA.files.empty() && hitsB.dirs.empty() &&
               hitsB.files.empty();
    return sameEntries(*a, hitsA.dirs, *b, hitsB.dirs) &&
           sameEntries(*a, hitsA.files, *b, hitsB.files);
}

// Makes /a/b// into /a/b, but leaves the root / as it is.
std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

KSession::KSession(KSessionHost& host, std::shared_ptr<KSessionNotifier> notifier)
    : m_host(host), m_notifier(std::move(notifier))
{
}

// A worker may still be busy. It holds only a weak pointer to the session, and the flag tells it
// to stop early.
KSession::~KSession()
{
    cancelJob();
}

// --- requests -----------------------------------------------------------------------------

void KSession::initial(std::function<void(bool)> done)
{
    enqueue(Waits::Nothing, [this, done = std::move(done)] {
        const bool ready = m_host.isIndexReady();
        // Remembers a "not ready" answer, so that indexReady sends the initialized notification
        // later, and just once.
        m_awaitingInitialized = !ready;
        done(ready);
    });
}

void KSession::clearAll(std::function<void()> done)
{
    enqueue(Waits::ForHitsUnlessCancellable, [this, done = std::move(done)] {
        // Comes first, so that output already on its way cannot bring the cleared hits back.
        cancelJob();
        m_criteria = Criteria();
        m_view.reset();
        m_found.reset();
        m_shown = KHits();
        done();
    });
}

void KSession::search(SearchMode mode, std::string keyword, std::function<void()> done)
{
    enqueue(Waits::ForHitsUnlessCancellable,
            [this, mode, keyword = std::move(keyword), done = std::move(done)]() mutable {
                m_criteria.keyword = std::move(keyword);
                m_criteria.mode = mode;
                // The reply goes out before the job starts, and so before any notification about
                // its hits. Sort key and filters stay as they were for the new search.
                done();
                startJob(true, Then::DataChanged);
            });
}

void KSession::count(HitList list, std::function<void(int32_t)> done)
{
    enqueue(Waits::ForHits, [this, list, done = std::move(done)] {
        const size_t n = listOf(list).size();
        // Clamped, as the reply carries a signed 32-bit number.
        done(int32_t(std::min<size_t>(n, std::numeric_limits<int32_t>::max())));
    });
}

void KSession::result(HitList list, int32_t index, std::function<void(const Entry&)> done)
{
    enqueue(Waits::ForHits, [this, list, index, done = std::move(done)] {
        std::vector<Entry> one;
        // m_view may be dereferenced here: the list has entries, and onJobDone stores those
        // together with their snapshot. A bad index gives a default Entry.
        if (index >= 0 && size_t(index) < listOf(list).size())
            fillPage(*m_view, listOf(list), size_t(index), size_t(index) + 1, one);
        done(one.empty() ? Entry() : one.front());
    });
}

void KSession::results(HitList list, int32_t index, int32_t range,
                       std::function<void(const std::vector<Entry>&)> done)
{
    enqueue(Waits::ForHits, [this, list, index, range, done = std::move(done)] {
        std::vector<Entry> page;
        const size_t total = listOf(list).size();
        if (index >= 0 && range > 0 && size_t(index) < total) {
            // The end is capped by the list and by kMaxPageEntries: with 100 hits, index 90 and
            // range 50 give entries 90 to 99. The page may be shorter still, as fillPage also
            // limits its bytes.
            const size_t end =
                std::min(total, size_t(index) + size_t(std::min(range, kMaxPageEntries)));
            fillPage(*m_view, listOf(list), size_t(index), end, page);
        }
        done(page);
    });
}

void KSession::sortBy(SortKey key, std::function<void()> done)
{
    enqueue(Waits::ForHits, [this, key, done = std::move(done)] {
        // The same key again flips the direction; a new key starts ascending.
        if (m_criteria.sortKey == key) {
            m_criteria.descending = !m_criteria.descending;
        } else {
            m_criteria.sortKey = key;
            m_criteria.descending = false;
        }
        done();
        startJob(false, Then::SortFinished);
    });
}

void KSession::filterByPath(std::string path, std::function<void()> done)
{
    enqueue(Waits::ForHits, [this, path = std::move(path), done = std::move(done)]() mutable {
        done();
        // An empty path passes the check below and removes the filter.
        path = withoutTrailingSlash(std::move(path));
        if (!path.empty()) {
            // Looked up in the snapshot the hits came from, as the job will filter in that one. An
            // unknown folder is reported as failed and leaves the old filter in force.
            const auto view = m_view ? m_view : m_host.currentView();
            if (!view || !view->findDir(path)) {
                m_notifier->filterByPathFinished(false);
                return;
            }
        }
        m_criteria.pathFilter = std::move(path);
        startJob(false, Then::PathFinished);
    });
}

void KSession::filterType(std::string type, bool applyNow, std::function<void()> done)
{
    enqueue(Waits::ForHits, [this, type = std::move(type), applyNow, done = std::move(done)] {
        m_criteria.type = KTypeFilter::parse(type);
        done();
        // Otherwise the type is merely stored and takes effect with the next job.
        if (applyNow)
            startJob(false, Then::DataChanged);
    });
}

void KSession::setHotkey(std::string keys, std::string command, std::function<void()> done)
{
    enqueue(Waits::Nothing,
            [this, keys = std::move(keys), command = std::move(command), done = std::move(done)] {
                const bool registered = m_host.storeHotkey(keys, command);
                done();
                m_notifier->hotkeyFinished(registered);
            });
}

void KSession::quitServer(std::function<void()> done)
{
    enqueue(Waits::Nothing, [this, done = std::move(done)] {
        // Replies first, since quitting may end the connection.
        done();
        m_host.requestQuit();
    });
}

// --- from the server ----------------------------------------------------------------------

void KSession::indexReady()
{
    if (m_awaitingInitialized) {
        m_awaitingInitialized = false;
        m_notifier->initialized();
    }
    refreshIfStale();
}

void KSession::indexChanged()
{
    refreshIfStale();
}

// --- ordering of requests -----------------------------------------------------------------

void KSession::enqueue(Waits waits, std::function<void()> run)
{
    if (m_dropped)
        return;
    if (m_queue.size() >= kMaxQueuedRequests) {
        serverLog(QStringLiteral("a host holds more than %1 requests; closing its connection")
                      .arg(kMaxQueuedRequests));
        // Set before the host is told: from here on enqueue, pump and onJobDone do nothing more
        // for this session.
        m_dropped = true;
        m_queue.clear();
        cancelJob();
        m_host.dropSession(*this);
        return;
    }
    m_queue.push_back(Request{waits, std::move(run)});
    pump();
}

// Decides for the front request alone, so order is kept: a search queued behind a count waits with
// it, even though it could cancel the running job itself.
bool KSession::canRun(const Request& request) const
{
    switch (request.waits) {
        case Waits::Nothing:
            return true;
        case Waits::ForHits:
            return !m_job.pending;
        // For requests that replace the hits: they need not wait for a running search, but do wait
        // for a sort or filter job, whose finished notification is still owed.
        case Waits::ForHitsUnlessCancellable:
            return !m_job.pending || m_job.cancellable;
    }
    return false;
}

void KSession::pump()
{
    // A reply handed over below may come straight back with the next request.
    if (m_pumping)
        return;
    m_pumping = true;
    // A reply or dropSession may release the last outside reference to this session; self keeps it
    // alive until the end of pump.
    auto self = shared_from_this();
    while (!m_queue.empty() && !m_dropped && canRun(m_queue.front())) {
        // Taken out of the queue before it runs, because running it may add requests or clear the
        // queue.
        Request request = std::move(m_queue.front());
        m_queue.pop_front();
        try {
            request.run();
        } catch (const std::exception& e) {
            // The connection failed under a reply; the rest of the queue is still answered.
            serverLog(QStringLiteral("request failed: %1").arg(e.what()));
        }
    }
    m_pumping = false;
    refreshIfStale();
    m_host.sessionIdle();
}

// True for a queued clearAll as well, which waits in the same way and makes the current hits just
// as outdated.
bool KSession::hasQueuedSearch() const
{
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [](const Request& r) { return r.waits == Waits::ForHitsUnlessCancellable; });
}

// --- searching ----------------------------------------------------------------------------

void KSession::startJob(bool searchAgain, Then then)
{
    // The current generation is passed along so that onJobDone accepts the call, and the client
    // still gets its notification.
    if (!searchAgain && (!m_view || !m_found)) {
        // No search yet: nothing to re-filter or re-order.
        onJobDone(m_job.generation, then, nullptr);
        return;
    }
    cancelJob();
    JobInput in;
    // A re-filter or re-sort stays on the old snapshot, because the ids in m_found fit no other.
    // refreshIfStale brings the session up to date afterwards.
    in.view = searchAgain ? m_host.currentView() : m_view;
    in.searchAgain = searchAgain;
    in.keyword = m_criteria.keyword;
    in.mode = m_criteria.mode;
    if (!searchAgain)
        in.found = m_found;
    in.type = m_criteria.type;
    in.pathFilter = m_criteria.pathFilter;
    in.sortKey = m_criteria.sortKey;
    in.descending = m_criteria.descending;

    const uint64_t generation = ++m_job.generation;
    m_job.pending = true;
    m_job.cancellable = searchAgain;
    m_job.cancel = std::make_shared<std::atomic<bool>>(false);

    // Weak, so that a job waiting in the pool does not prolong the session's life.
    std::weak_ptr<KSession> weak = shared_from_this();
    QObject* context = m_host.mainContext();
    auto cancel = m_job.cancel;
    m_host.searchPool().start(
        QRunnable::create([weak, context, cancel, generation, then, in = std::move(in)]() mutable {
            // A job cancelled while it waited for a worker costs nothing more.
            if (*cancel)
                return;
            auto output = std::make_shared<JobOutput>(runJob(std::move(in), *cancel));
            if (*cancel)
                return;
            // Queued to the context's thread, so that onJobDone never runs on a pool worker and
            // the session's fields need no lock.
            QMetaObject::invokeMethod(
                context,
                [weak, generation, then, output] {
                    if (auto session = weak.lock())
                        session->onJobDone(generation, then, output);
                },
                Qt::QueuedConnection);
        }));
}

// Works in two ways: the flag makes the worker give up early, and the new generation makes
// onJobDone refuse output that was already queued when the flag was set.
void KSession::cancelJob()
{
    if (m_job.cancel)
        *m_job.cancel = true;
    m_job.cancel.reset();
    m_job.pending = false;
    ++m_job.generation;
}

void KSession::onJobDone(uint64_t generation, Then then, std::shared_ptr<JobOutput> output)
{
    if (generation != m_job.generation || m_dropped)
        return;  // superseded: its hits are never shown
    m_job.pending = false;
    m_job.cancel.reset();
    bool changed = true;
    // Without output the old hits stay, and changed stays true.
    if (output) {
        // Must come before the moves below, which overwrite the hits the client has seen.
        if (then == Then::DataChangedIfDifferent)
            changed = !sameHits(m_view.get(), m_shown, output->view.get(), output->shown);
        m_view = std::move(output->view);
        m_found = std::move(output->found);
        m_shown = std::move(output->shown);
    }
    switch (then) {
        case Then::Nothing:
            break;
        case Then::DataChanged:
        case Then::DataChangedIfDifferent:
            // A newer search already waits: these hits are only there for the requests before it.
            if (changed && !hasQueuedSearch())
                m_notifier->searchDataChanged();
            break;
        case Then::SortFinished:
            m_notifier->sortFinished(m_criteria.sortKey.value_or(SortKey::Name), true);
            break;
        case Then::PathFinished:
            m_notifier->filterByPathFinished(true);
            break;
    }
    // Requests that waited for these hits run now, after the notification.
    pump();
}

// Hits of an older snapshot are searched again once the session is idle; the host hears of it
// only when what it sees differs.
void KSession::refreshIfStale()
{
    // Without a keyword there is nothing to search again, as after clearAll.
    if (m_job.pending || !m_queue.empty() || m_dropped || m_criteria.keyword.empty())
        return;
    // Compares the snapshots by identity. This also covers a search made before there was an
    // index: its m_view is null and differs once a snapshot exists.
    if (m_view == m_host.currentView())
        return;
    startJob(true, Then::DataChangedIfDifferent);
}

// --- hits ---------------------------------------------------------------------------------

const std::vector<uint32_t>& KSession::listOf(HitList list) const
{
    return list == HitList::Dirs ? m_shown.dirs : m_shown.files;
}

void KSession::fillPage(const KIndexView& view, const std::vector<uint32_t>& ids, size_t begin,
                        size_t end, std::vector<Entry>& page)
{
    page.clear();
    if (begin >= end)
        return;
    // Filled in place: a page of ten thousand would otherwise copy each entry once more.
    page.resize(end - begin);
    constexpr size_t kBlock = 256;
    std::string_view dirs[kBlock];
    size_t bytes = 0, k = 0;
    // Parent paths are fetched in blocks of up to 256, so dirs keeps a fixed size: 600 entries
    // from 300 on are read as 300 to 555, 556 to 811 and 812 to 899.
    for (size_t b = begin; b < end && bytes < kMaxPageBytes; b += kBlock) {
        const size_t blockEnd = std::min(end, b + kBlock);
        view.parentPaths(&ids[b], blockEnd - b, dirs);
        // The size is tested before an entry is added, so the one that crosses kMaxPageBytes is
        // still included and a page is never empty for lack of room.
        for (size_t i = b; i < blockEnd && bytes < kMaxPageBytes; ++i, ++k) {
            const uint32_t id = ids[i];
            Entry& e = page[k];
            const std::string_view name = view.nameView(id);
            e.m_name.assign(name.data(), name.size());
            KIndexView::joinPath(dirs[i - b], name, e.m_path);
            e.m_fileSize = view.size(id);
            e.m_lastModifyTime = view.mtime(id);
            bytes += e.m_name.size() + e.m_path.size() + 24;
        }
    }
    // Cuts off the entries left blank when the byte limit ended the loop early.
    page.resize(k);
}

}  // namespace server
}  // namespace ktarvex
