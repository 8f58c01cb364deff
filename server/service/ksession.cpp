#include "service/ksession.h"

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "index/kindexparallel.h"
#include "index/kquery.h"
#include "kserverlog.h"
#include "ktarvexservices_types.h"

namespace ktarvex {
namespace server {

struct KSession::JobOutput
{
    std::shared_ptr<const KIndexView> view;
    std::shared_ptr<const KHits> found;
    std::shared_ptr<const KHits> shown;
    std::optional<uint64_t> print;       // of shown, when the job compares
    std::optional<uint64_t> shownPrint;  // of the hits shown before, when not known yet
    bool searched = false;               // found is a new search's, worth sharing
    SearchMode mode = SearchMode::All;
    std::string keyword;
};

std::shared_ptr<const KHits> KHitsCache::find(const std::shared_ptr<const KIndexView>& view,
                                              SearchMode mode, const std::string& keyword) const
{
    auto it = m_entries.find(Key{view.get(), mode, keyword});
    if (it == m_entries.end() || it->second.view.lock() != view)
        return nullptr;
    return it->second.hits.lock();
}

void KHitsCache::store(const std::shared_ptr<const KIndexView>& view, SearchMode mode,
                       const std::string& keyword, const std::shared_ptr<const KHits>& hits)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.hits.expired() || it->second.view.expired())
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_entries[Key{view.get(), mode, keyword}] = Held{view, hits};
}

struct KSession::PageBuild
{
    Listing listing;
    HitList list;
    int32_t index = 0, range = 0;  // as the host asked
    size_t begin = 0;
    size_t next = 0;
    size_t end = 0;
    size_t bytes = 0;
    bool inOrder = false;  // began where the host's previous page of this list ended
    std::vector<std::shared_ptr<KPageSink>> parts;  // of a page read ahead, to be reused
    std::shared_ptr<KPageSink> sink;
    std::function<void()> done;
    KPageTurns::Turn turn;
};

namespace {

std::atomic<size_t> readAheadBytes{0};
std::atomic<size_t> coresLeftToHosts{1};

}  // namespace

struct KSession::ReadAhead
{
    explicit ReadAhead(size_t bytes) : held(bytes) { readAheadBytes += held; }
    ~ReadAhead()
    {
        *stop = true;
        readAheadBytes -= held;
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    const size_t held;
    std::shared_ptr<PageBuild> page;
    // Set once this page is no longer wanted: its build on the pool ends early.
    const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    bool building = false;
    bool ready = false;
};

namespace {

// A page as the generated writer takes it.
class KEntrySink : public KPageSink
{
public:
    explicit KEntrySink(std::vector<KSession::Entry>& page) : m_page(page) {}
    void append(const KIndexView& view, const uint32_t* ids, const std::string_view* dirs,
                size_t n) override
    {
        // Filled in place: a page of ten thousand would otherwise copy each entry once more.
        size_t k = m_page.size();
        m_page.resize(k + n);
        for (size_t i = 0; i < n; ++i, ++k) {
            KSession::Entry& e = m_page[k];
            const std::string_view name = view.nameView(ids[i]);
            e.m_name.assign(name.data(), name.size());
            KIndexView::joinPath(dirs[i], name, e.m_path);
            e.m_fileSize = view.size(ids[i]);
            e.m_lastModifyTime = view.mtime(ids[i]);
        }
    }

private:
    std::vector<KSession::Entry>& m_page;
};

struct KCollectedPage
{
    std::vector<KSession::Entry> entries;
    KEntrySink sink{entries};
};

}  // namespace

void KPageTurns::take(std::function<void(Turn)> start)
{
    m_waiting.push_back(std::move(start));
    if (!m_taken)
        passOn();
}

void KPageTurns::passOn()
{
    if (m_waiting.empty()) {
        m_taken = false;
        return;
    }
    m_taken = true;
    std::weak_ptr<KPageTurns> weak = shared_from_this();
    Turn turn(nullptr, [weak](void*) {
        auto turns = weak.lock();
        if (!turns)
            return;
        // Handed on from the loop: the one releasing may be deep inside its own reply.
        QMetaObject::invokeMethod(
            turns->m_context,
            [weak] {
                if (auto t = weak.lock())
                    t->passOn();
            },
            Qt::QueuedConnection);
    });
    auto start = std::move(m_waiting.front());
    m_waiting.pop_front();
    start(std::move(turn));
}

namespace {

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
    // Only a refresh tells whether the hits changed; every other job skips hashing them.
    bool comparePrints = false;
    std::shared_ptr<const KIndexView> shownView;
    std::shared_ptr<const KHits> shown;
};

// Whether entries lie inside one folder's subtree, for many of them at once.
class KSubtreeTest
{
public:
    KSubtreeTest(const KIndexView& view, uint32_t dir, size_t lookups)
        : m_view(view), m_dir(dir), m_folders(view, lookups)
    {
    }

    // chain is the caller's, one per thread.
    bool holds(uint32_t id, std::vector<uint32_t>& chain) const
    {
        if (!m_view.has(id))
            return false;
        const uint32_t dir = m_dir;
        auto step = [dir](uint32_t folder, uint8_t above) {
            return folder == dir ? kInside : above;
        };
        return m_folders.of(m_view.parent(id), kOutside, step, chain) == kInside;
    }

private:
    static constexpr uint8_t kInside = 1, kOutside = 2;
    const KIndexView& m_view;
    const uint32_t m_dir;
    KFolderValues m_folders;
};

// The hits that pass, in their order; chunks of them are judged in parallel.
std::vector<uint32_t> filtered(const KIndexView& view, const std::vector<uint32_t>& ids,
                               bool folders, const KTypeFilter& type, const KSubtreeTest* below)
{
    if (folders && !type.acceptsFolders())
        return {};
    const bool byType = !folders && !type.acceptsEveryFile();
    if (!byType && !below)
        return ids;
    auto passes = [&](uint32_t id, std::vector<uint32_t>& chain) {
        return (!below || below->holds(id, chain)) &&
               (!byType || type.acceptsFile(view.nameView(id)));
    };
    constexpr size_t kChunk = 16384;
    // Hits of a broad query lie all over the pools: every entry is judged in id order instead,
    // which reads them front to back, and the hits are kept by that.
    std::vector<uint8_t> verdicts;
    if (ids.size() * 4 >= view.idEnd()) {
        verdicts.resize(view.idEnd());
        parallelFor((verdicts.size() + kChunk - 1) / kChunk, [&](size_t c) {
            std::vector<uint32_t> chain;
            for (size_t id = c * kChunk, end = std::min(verdicts.size(), id + kChunk); id < end;
                 ++id)
                verdicts[id] = passes(uint32_t(id), chain);
        });
    }
    std::vector<std::vector<uint32_t>> kept((ids.size() + kChunk - 1) / kChunk);
    parallelFor(kept.size(), [&](size_t c) {
        std::vector<uint32_t> chain;
        std::vector<uint32_t>& out = kept[c];
        for (size_t i = c * kChunk, end = std::min(ids.size(), i + kChunk); i < end; ++i) {
            const uint32_t id = ids[i];
            if (verdicts.empty() ? passes(id, chain) : verdicts[id] != 0)
                out.push_back(id);
        }
    });
    size_t total = 0;
    for (const auto& part : kept)
        total += part.size();
    std::vector<uint32_t> out;
    out.reserve(total);
    for (const auto& part : kept)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Filters, then orders; the folder of a path filter is looked up in this very snapshot, so a
// folder that has gone since the filter was set leaves nothing. Without filters or order the
// hits as found are shared, not copied.
std::shared_ptr<const KHits> shownHits(const KIndexView& view,
                                       const std::shared_ptr<const KHits>& found,
                                       const JobInput& in, const std::atomic<bool>& cancel)
{
    std::optional<KSubtreeTest> below;
    if (!in.pathFilter.empty()) {
        const std::optional<uint32_t> dir = view.findDir(in.pathFilter);
        if (!dir)
            return std::make_shared<const KHits>();
        below.emplace(view, *dir, found->dirs.size() + found->files.size());
    }
    if (in.type.acceptsEverything() && !below && !in.sortKey)
        return found;
    KHits shown;
    if (in.type.acceptsEverything() && !below) {
        shown = *found;
    } else {
        const KSubtreeTest* subtree = below ? &*below : nullptr;
        shown.dirs = filtered(view, found->dirs, true, in.type, subtree);
        if (cancel)
            return std::make_shared<const KHits>();
        shown.files = filtered(view, found->files, false, in.type, subtree);
    }
    if (in.sortKey && !cancel) {
        shown.dirs = view.sorted(std::move(shown.dirs), *in.sortKey, in.descending);
        shown.files = view.sorted(std::move(shown.files), *in.sortKey, in.descending);
    }
    return std::make_shared<const KHits>(std::move(shown));
}

void mixInto(uint64_t& print, uint64_t value)
{
    print ^= value + 0x9e3779b97f4a7c15ull + (print << 6) + (print >> 2);
}

// Stands for the hits as the host would read them, so that a change is told apart from a new
// snapshot with the same entries without keeping the old hits.
uint64_t fingerprint(const KIndexView* view, const KHits& hits)
{
    uint64_t print = 0xcbf29ce484222325ull;
    mixInto(print, hits.dirs.size());
    mixInto(print, hits.files.size());
    if (!view)
        return print;
    // Every hit's name is read from a pool in no useful order: for a large list that is most of
    // a search's time on one thread, so fixed chunks are hashed in parallel and combined in order.
    constexpr size_t kChunk = 16384;
    for (const auto* ids : {&hits.dirs, &hits.files}) {
        std::vector<uint64_t> parts((ids->size() + kChunk - 1) / kChunk, 0xcbf29ce484222325ull);
        parallelFor(parts.size(), [&](size_t c) {
            const size_t end = std::min(ids->size(), (c + 1) * kChunk);
            for (size_t i = c * kChunk; i < end; ++i) {
                const uint32_t id = (*ids)[i];
                mixInto(parts[c], view->nodeId(id));
                mixInto(parts[c], uint64_t(view->size(id)));
                mixInto(parts[c], uint64_t(view->mtime(id)));
                mixInto(parts[c], std::hash<std::string_view>()(view->nameView(id)));
            }
        });
        for (uint64_t part : parts)
            mixInto(print, part);
    }
    return print;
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
        KHits hits = query.isEmpty() ? KHits() : in.view->search(query, in.mode, &cancel);
        // Ranked once here, so sessions that share these hits share their order too; a sort
        // starts again from name order, whatever order it is given.
        if (!cancel) {
            hits.dirs = in.view->byRelevance(std::move(hits.dirs), query);
            hits.files = in.view->byRelevance(std::move(hits.files), query);
        }
        out.found = std::make_shared<const KHits>(std::move(hits));
        out.searched = true;
        out.mode = in.mode;
        out.keyword = in.keyword;
    } else {
        out.found = std::move(in.found);
    }
    out.shown = in.view && !cancel ? shownHits(*in.view, out.found, in, cancel)
                                   : std::make_shared<const KHits>();
    if (!cancel && in.comparePrints) {
        out.print = fingerprint(out.view.get(), *out.shown);
        if (in.shown)
            out.shownPrint = fingerprint(in.shownView.get(), *in.shown);
    }
    return out;
}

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

KSession::~KSession()
{
    cancelJob();
}

// --- requests -----------------------------------------------------------------------------

void KSession::initial(std::function<void(bool)> done)
{
    enqueue(Waits::Nothing, [this, done = std::move(done)] {
        const bool ready = m_host.isIndexReady();
        m_awaitingInitialized = !ready;
        done(ready);
    });
}

void KSession::clearAll(std::function<void()> done)
{
    enqueue(Waits::ForHitsUnlessCancellable, [this, done = std::move(done)] {
        cancelJob();
        m_criteria = Criteria();
        m_view.reset();
        m_found.reset();
        m_shown.reset();
        m_shownPrint.reset();
        m_released = false;
        m_listed = {};
        done();
    });
}

void KSession::search(SearchMode mode, std::string keyword, std::function<void()> done)
{
    enqueue(Waits::ForHitsUnlessCancellable,
            [this, mode, keyword = std::move(keyword), done = std::move(done)]() mutable {
                m_criteria.keyword = std::move(keyword);
                m_criteria.mode = mode;
                done();
                startJob(true, Then::DataChanged);
            });
}

void KSession::count(HitList list, std::function<void(int32_t)> done)
{
    // A count changes no hits: a page read ahead stays for the page after it, taken only if it
    // still reads the hits counted.
    enqueue(
        Waits::ForHits,
        [this, list, done = std::move(done)] {
            // Counting starts a new listing: from here on pages read what this count describes.
            listLatest(list);
            const size_t n = listingOf(list).ids(list).size();
            done(int32_t(std::min<size_t>(n, std::numeric_limits<int32_t>::max())));
        },
        true);
}

void KSession::result(HitList list, int32_t index, std::function<void(const Entry&)> done)
{
    enqueue(Waits::ForHits, [this, list, index, done = std::move(done)] {
        const Listing listing = listingOf(list);
        const auto& ids = listing.ids(list);
        std::vector<Entry> one;
        if (index >= 0 && size_t(index) < ids.size())
            fillPage(*listing.view, ids, size_t(index), size_t(index) + 1, one);
        done(one.empty() ? Entry() : one.front());
    });
}

void KSession::results(HitList list, int32_t index, int32_t range,
                       std::function<void(const std::vector<Entry>&)> done)
{
    auto page = std::make_shared<KCollectedPage>();
    std::shared_ptr<KPageSink> sink(page, &page->sink);
    results(list, index, range, std::move(sink),
            [page, done = std::move(done)] { done(page->entries); });
}

void KSession::results(HitList list, int32_t index, int32_t range, std::shared_ptr<KPageSink> sink,
                       std::function<void()> done)
{
    enqueue(
        Waits::ForHitsAndPageAhead,
        [this, list, index, range, sink = std::move(sink), done = std::move(done)] {
            auto build = std::make_shared<PageBuild>();
            build->listing = listingOf(list);
            build->list = list;
            build->index = index;
            build->range = range;
            build->sink = sink;
            build->done = done;
            const size_t total = build->listing.ids(list).size();
            if (index >= 0 && range > 0 && size_t(index) < total) {
                build->next = size_t(index);
                build->end =
                    std::min(total, size_t(index) + size_t(std::min(range, kMaxPageEntries)));
            }
            build->begin = build->next;
            const auto& last = m_lastPage[size_t(list)];
            build->inOrder = last.first >= 0 && int64_t(index) == int64_t(last.first) + last.second;
            m_lastPage[size_t(list)] = {index, range};
            if (adoptReadAhead(*build)) {
                build->done();
                readAheadAfter(*build);
                return;
            }
            m_aheads.clear();
            build->sink->expect(build->end - build->next);
            startPage(std::move(build));
        },
        true);
}

// Builds at once what fits a slice; a larger page waits for its turn.
void KSession::startPage(std::shared_ptr<PageBuild> build)
{
    m_building = true;
    if (build->end - build->next <= kPageSliceEntries) {
        buildPage(std::move(build));
        return;
    }
    std::weak_ptr<KSession> weak = shared_from_this();
    m_host.pageTurns().take([weak, build](KPageTurns::Turn turn) mutable {
        auto session = weak.lock();
        if (!session || session->m_dropped)
            return;
        build->turn = std::move(turn);
        session->buildPage(std::move(build));
    });
}

// The page read ahead stands for the one asked only when it is the same entries of the same
// hits of the same snapshot.
bool KSession::adoptReadAhead(PageBuild& build)
{
    if (m_aheads.empty() || !m_aheads.front()->ready)
        return false;
    const PageBuild& ahead = *m_aheads.front()->page;
    if (ahead.list != build.list || ahead.listing.view != build.listing.view ||
        ahead.listing.hits != build.listing.hits || ahead.begin != build.begin ||
        ahead.end != build.end)
        return false;
    build.sink->adopt(*ahead.sink);
    build.next = ahead.next;
    build.bytes = ahead.bytes;
    m_aheads.pop_front();
    return true;
}

// A host that reads its pages in order gets the next ones built while it reads this one. The
// pages already read ahead follow the one adopted; a page built when asked starts afresh.
void KSession::readAheadAfter(const PageBuild& page)
{
    if (m_aheads.empty()) {
        if (page.inOrder)
            startAheadAfter(page);
        return;
    }
    topUpAheads();
}

// Two pages ahead: a host that asks for the next page as soon as it has one would otherwise
// often find that page still being built. The second starts only once the first is ready, so
// the two never compete for the pool.
void KSession::topUpAheads()
{
    if (m_aheads.empty() || m_aheads.size() >= kAheadPages || !m_aheads.back()->ready)
        return;
    startAheadAfter(*m_aheads.back()->page);
}

void KSession::startAheadAfter(const PageBuild& page)
{
    const size_t total = page.listing.ids(page.list).size();
    const int64_t index = int64_t(page.index) + page.range;
    if (page.next != page.end || page.bytes == 0 || index >= int64_t(total) ||
        index > std::numeric_limits<int32_t>::max())
        return;
    if (readAheadBytes + page.bytes > kMaxReadAheadBytes)
        return;
    auto sink = page.sink->makeReadAhead();
    if (!sink)
        return;
    auto build = std::make_shared<PageBuild>();
    build->listing = page.listing;
    build->list = page.list;
    build->index = int32_t(index);
    build->range = page.range;
    build->begin = build->next = size_t(index);
    build->end = std::min(total, size_t(index) + size_t(std::min(page.range, kMaxPageEntries)));
    build->sink = sink;
    build->parts = std::move(m_spareParts);
    m_spareParts.clear();
    auto ahead = std::make_shared<ReadAhead>(page.bytes);
    ahead->page = build;
    m_aheads.push_back(ahead);
    sink->expect(build->end - build->next);
    buildAhead(ahead);
}

// On the pool, not the loop: the host woken by this page's reply often runs on the loop's core
// and would hold the loop off until it has decoded the page, so the next one would only begin
// then. The page holds its own snapshot and sink; the loop looks at it only once it is ready.
void KSession::buildAhead(const std::shared_ptr<ReadAhead>& ahead)
{
    ahead->building = true;
    std::weak_ptr<KSession> weakSession = shared_from_this();
    std::weak_ptr<ReadAhead> weakAhead = ahead;
    std::shared_ptr<PageBuild> build = ahead->page;
    std::shared_ptr<std::atomic<bool>> stop = ahead->stop;
    QObject* context = m_host.mainContext();
    KThreadPool* pool = &m_host.searchPool();
    const bool started = pool->start([weakSession, weakAhead, build, stop, context, pool] {
        bool built = false;
        try {
            built = fillAhead(*build, *stop, *pool);
        } catch (const std::exception& e) {
            serverLog(QStringLiteral("page read ahead failed: %1").arg(e.what()));
        }
        if (*stop)
            return;
        QMetaObject::invokeMethod(
            context,
            [weakSession, weakAhead, built, build] {
                auto session = weakSession.lock();
                auto a = weakAhead.lock();
                if (!session || !a || session->m_dropped ||
                    std::find(session->m_aheads.begin(), session->m_aheads.end(), a) ==
                        session->m_aheads.end())
                    return;
                if (build->bytes <= kKeptPartBytes)
                    session->m_spareParts = std::move(build->parts);
                a->building = false;
                a->ready = built;
                if (!built)
                    session->dropAheadsFrom(a);
                // A host waiting for this page gets it before the one after it is started.
                session->pump();
                if (!session->m_dropped)
                    session->topUpAheads();
            },
            Qt::QueuedConnection);
    });
    if (!started)
        dropAheadsFrom(ahead);  // no pool to build it on: the page is built when asked
}

// A page ahead that could not be built takes the ones after it along.
void KSession::dropAheadsFrom(const std::shared_ptr<ReadAhead>& ahead)
{
    auto it = std::find(m_aheads.begin(), m_aheads.end(), ahead);
    m_aheads.erase(it, m_aheads.end());
}

void KSession::setCoresLeftToHosts(size_t cores)
{
    coresLeftToHosts = cores;
}

// In parts on the idle workers, each into a sink of its own, joined in order: over a large
// index the lookups of a page mostly wait on memory, and the parts' waits overlap. False when
// the page is given up: a page that parts would make too large is cut, and cut only in order.
bool KSession::fillAhead(PageBuild& build, const std::atomic<bool>& stop, KThreadPool& pool)
{
    const auto& ids = build.listing.ids(build.list);
    const size_t n = build.end - build.next;
    const size_t cores = KThreadPool::affinityThreads();
    const size_t left = coresLeftToHosts;
    const size_t parts =
        std::min({kAheadParts, n / kAheadPartEntries, cores > left ? cores - left : size_t(1)});
    std::vector<std::shared_ptr<KPageSink>> sinks;
    for (size_t p = 0; parts > 1 && p < parts; ++p) {
        if (auto sink = build.sink->makePart(p < build.parts.size() ? build.parts[p] : nullptr))
            sinks.push_back(std::move(sink));
    }
    if (sinks.size() != parts || parts < 2) {
        while (build.next < build.end && build.bytes < kMaxPageBytes && !stop) {
            const size_t sliceEnd = std::min(build.end, build.next + kPageSliceEntries);
            build.next = appendToPage(*build.listing.view, ids, build.next, sliceEnd, *build.sink,
                                      build.bytes);
        }
        return !stop;
    }
    std::vector<size_t> bytes(parts, 0);
    std::vector<char> whole(parts, false);  // not vector<bool>: the parts write it at once
    pool.forEach(parts, [&](size_t p) {
        const size_t begin = build.next + n * p / parts;
        const size_t end = build.next + n * (p + 1) / parts;
        sinks[p]->expect(end - begin);
        size_t at = begin;
        while (at < end && bytes[p] < kMaxPageBytes && !stop)
            at = appendToPage(*build.listing.view, ids, at, std::min(end, at + kPageSliceEntries),
                              *sinks[p], bytes[p]);
        whole[p] = at == end;
    });
    size_t total = 0;
    for (size_t p = 0; p < parts; ++p)
        total += bytes[p];
    if (stop || total >= kMaxPageBytes || std::count(whole.begin(), whole.end(), false) > 0)
        return false;
    build.sink->appendParts(sinks);
    build.parts = std::move(sinks);
    build.next = build.end;
    build.bytes = total;
    return true;
}

// Fills one slice of the page per turn of the loop; the session answers nothing else meanwhile.
void KSession::buildPage(std::shared_ptr<PageBuild> build)
{
    if (build->next < build->end) {
        const auto& ids = build->listing.ids(build->list);
        const size_t sliceEnd = std::min(build->end, build->next + kPageSliceEntries);
        build->next = appendToPage(*build->listing.view, ids, build->next, sliceEnd, *build->sink,
                                   build->bytes);
        if (build->next < build->end && build->bytes < kMaxPageBytes) {
            std::weak_ptr<KSession> weak = shared_from_this();
            QMetaObject::invokeMethod(
                m_host.mainContext(),
                [weak, build] {
                    auto session = weak.lock();
                    if (session && !session->m_dropped)
                        session->buildPage(build);
                },
                Qt::QueuedConnection);
            return;
        }
    }
    m_building = false;
    build->turn.reset();
    try {
        build->done();
    } catch (const std::exception& e) {
        serverLog(QStringLiteral("request failed: %1").arg(e.what()));
    }
    // Only once the reply is on its way.
    readAheadAfter(*build);
    pump();
}

void KSession::sortBy(SortKey key, std::function<void()> done)
{
    enqueue(Waits::ForHits, [this, key, done = std::move(done)] {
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
        path = withoutTrailingSlash(std::move(path));
        if (!path.empty()) {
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

void KSession::enqueue(Waits waits, std::function<void()> run, bool keepsReadAhead)
{
    if (m_dropped)
        return;
    if (!keepsReadAhead)
        m_aheads.clear();
    m_lastRequest = std::chrono::steady_clock::now();
    if (m_queue.size() >= kMaxQueuedRequests) {
        serverLog(QStringLiteral("a host holds more than %1 requests; closing its connection")
                      .arg(kMaxQueuedRequests));
        m_dropped = true;
        m_queue.clear();
        cancelJob();
        m_host.dropSession(*this);
        return;
    }
    m_queue.push_back(Request{waits, std::move(run)});
    pump();
}

bool KSession::canRun(const Request& request) const
{
    switch (request.waits) {
        case Waits::Nothing:
            return true;
        case Waits::ForHits:
            return !m_job.pending;
        case Waits::ForHitsUnlessCancellable:
            return !m_job.pending || m_job.cancellable;
        case Waits::ForHitsAndPageAhead:
            return !m_job.pending && !(!m_aheads.empty() && m_aheads.front()->building);
    }
    return false;
}

bool KSession::mayAnswer() const
{
    return !m_building && (!m_mayAnswer || m_mayAnswer());
}

void KSession::pump()
{
    // A reply handed over below may come straight back with the next request.
    if (m_pumping)
        return;
    m_pumping = true;
    auto self = shared_from_this();
    while (!m_queue.empty() && !m_dropped && mayAnswer() && canRun(m_queue.front())) {
        const Waits waits = m_queue.front().waits;
        if (m_released && (waits == Waits::ForHits || waits == Waits::ForHitsAndPageAhead)) {
            // Hits given back while idle: searched again before the host reads them.
            startJob(true, Then::Rebuilt);
            break;
        }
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
    if (!m_building)
        m_host.sessionIdle();
}

bool KSession::hasQueuedSearch() const
{
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [](const Request& r) { return r.waits == Waits::ForHitsUnlessCancellable; });
}

// --- searching ----------------------------------------------------------------------------

void KSession::startJob(bool searchAgain, Then then)
{
    if (!searchAgain && (!m_view || !m_found)) {
        // No search yet: nothing to re-filter or re-order.
        onJobDone(m_job.generation, then, nullptr);
        return;
    }
    cancelJob();
    JobInput in;
    in.view = searchAgain ? m_host.currentView() : m_view;
    in.searchAgain = searchAgain;
    in.keyword = m_criteria.keyword;
    in.mode = m_criteria.mode;
    if (searchAgain && in.view) {
        in.found = m_host.hitsCache().find(in.view, in.mode, in.keyword);
        in.searchAgain = !in.found;
    } else if (!searchAgain) {
        in.found = m_found;
    }
    in.type = m_criteria.type;
    in.pathFilter = m_criteria.pathFilter;
    in.sortKey = m_criteria.sortKey;
    in.descending = m_criteria.descending;
    in.comparePrints = then == Then::DataChangedIfDifferent || then == Then::Rebuilt;
    if (in.comparePrints && !m_shownPrint) {
        in.shownView = m_view;
        in.shown = m_shown;
    }

    const uint64_t generation = ++m_job.generation;
    m_job.pending = true;
    m_job.cancellable = searchAgain && then != Then::Rebuilt;
    m_job.cancel = std::make_shared<std::atomic<bool>>(false);

    std::weak_ptr<KSession> weak = shared_from_this();
    QObject* context = m_host.mainContext();
    auto cancel = m_job.cancel;
    m_host.searchPool().start(
        [weak, context, cancel, generation, then, in = std::move(in)]() mutable {
            if (*cancel)
                return;
            auto output = std::make_shared<JobOutput>(runJob(std::move(in), *cancel));
            if (*cancel)
                return;
            QMetaObject::invokeMethod(
                context,
                [weak, generation, then, output] {
                    if (auto session = weak.lock())
                        session->onJobDone(generation, then, output);
                },
                Qt::QueuedConnection);
        });
}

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
    if (output) {
        if (then == Then::DataChangedIfDifferent || then == Then::Rebuilt) {
            const std::optional<uint64_t> before = m_shownPrint ? m_shownPrint : output->shownPrint;
            changed = !before || output->print != before;
        }
        if (output->searched && output->view)
            m_host.hitsCache().store(output->view, output->mode, output->keyword, output->found);
        m_shownPrint = output->print;
        m_view = std::move(output->view);
        if (then == Then::DataChangedIfDifferent && m_released) {
            // Only told whether the host should hear of a change; the hits stay given back.
        } else {
            m_found = std::move(output->found);
            m_shown = std::move(output->shown);
            m_released = false;
        }
    }
    // A counted listing holds still through refreshes; whatever the host asks for ends it.
    if (then != Then::DataChangedIfDifferent)
        m_listed = {};
    switch (then) {
        case Then::Nothing:
            break;
        case Then::DataChanged:
        case Then::DataChangedIfDifferent:
        case Then::Rebuilt:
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
    pump();
}

// Hits of an older snapshot are searched again once the session is idle; the host hears of it
// only when what it sees differs.
void KSession::refreshIfStale()
{
    if (m_job.pending || m_building || !m_queue.empty() || m_dropped || m_criteria.keyword.empty())
        return;
    if (m_view == m_host.currentView())
        return;
    startJob(true, Then::DataChangedIfDifferent);
}

bool KSession::releaseIfIdleSince(std::chrono::steady_clock::time_point since)
{
    if (m_released || !m_shown || isBusy() || m_dropped || m_lastRequest >= since)
        return false;
    // A later refresh compares against these hits once they are gone.
    if (!m_shownPrint)
        m_shownPrint = fingerprint(m_view.get(), *m_shown);
    // The snapshot stays: it is the index's own unless it changes, and tells when it does.
    m_found.reset();
    m_shown.reset();
    m_listed = {};
    m_aheads.clear();
    m_spareParts.clear();
    m_released = !m_criteria.keyword.empty();
    return true;
}

size_t KSession::heldHits() const
{
    std::vector<const KHits*> held;
    for (const auto* hits :
         {m_found.get(), m_shown.get(), m_listed[0].hits.get(), m_listed[1].hits.get()}) {
        if (hits && std::find(held.begin(), held.end(), hits) == held.end())
            held.push_back(hits);
    }
    size_t n = 0;
    for (const KHits* hits : held)
        n += hits->dirs.size() + hits->files.size();
    return n;
}

// --- hits ---------------------------------------------------------------------------------

void KSession::listLatest(HitList list)
{
    m_listed[size_t(list)] = Listing{m_view, m_shown};
}

const std::vector<uint32_t>& KSession::Listing::ids(HitList list) const
{
    static const std::vector<uint32_t> none;
    return !hits ? none : list == HitList::Dirs ? hits->dirs : hits->files;
}

// Until the host counts, its pages read the latest hits.
KSession::Listing KSession::listingOf(HitList list) const
{
    const Listing& listing = m_listed[size_t(list)];
    return listing.hits ? listing : Listing{m_view, m_shown};
}

void KSession::fillPage(const KIndexView& view, const std::vector<uint32_t>& ids, size_t begin,
                        size_t end, std::vector<Entry>& page)
{
    page.clear();
    KEntrySink sink(page);
    size_t bytes = 0;
    appendToPage(view, ids, begin, end, sink, bytes);
}

size_t KSession::appendToPage(const KIndexView& view, const std::vector<uint32_t>& ids,
                              size_t begin, size_t end, KPageSink& sink, size_t& bytes)
{
    constexpr size_t kBlock = 256;
    std::string_view dirs[kBlock];
    size_t i = begin;
    for (size_t b = begin; b < end && bytes < kMaxPageBytes; b = i) {
        const size_t blockEnd = std::min(end, b + kBlock);
        view.parentPaths(&ids[b], blockEnd - b, dirs);
        for (i = b; i < blockEnd && bytes < kMaxPageBytes; ++i) {
            const std::string_view name = view.nameView(ids[i]);
            bytes += name.size() + KPageSink::pathSize(dirs[i - b], name) + 24;
        }
        sink.append(view, &ids[b], dirs, i - b);
    }
    return i;
}

}  // namespace server
}  // namespace ktarvex
