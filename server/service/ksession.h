#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "index/kindex.h"
#include "service/ksessionnotifier.h"
#include "service/ktypefilter.h"

class QObject;

namespace pellum {
namespace tarvex {
class KTarvexIPCSearchEntry;
}
}  // namespace pellum

namespace ktarvex {
namespace server {

class KThreadPool;

// Large pages are built one at a time across all sessions: each holds tens of megabytes while it
// is built, and a turn lasts only until it is handed over.
class KPageTurns : public std::enable_shared_from_this<KPageTurns>
{
public:
    // Released when the last copy goes, whatever becomes of the page.
    using Turn = std::shared_ptr<void>;
    explicit KPageTurns(QObject* context) : m_context(context) {}
    // Runs start with the turn now or, from the loop, once the turns before it are over.
    void take(std::function<void(Turn)> start);

private:
    void passOn();

    QObject* m_context;
    bool m_taken = false;
    std::deque<std::function<void(Turn)>> m_waiting;
};

// The hits of one search over one snapshot, shared by every session that asks for the same: a
// few hundred hosts that all searched for everything hold one list, not one each.
class KHitsCache
{
public:
    std::shared_ptr<const KHits> find(const std::shared_ptr<const KIndexView>& view,
                                      SearchMode mode, const std::string& keyword) const;
    void store(const std::shared_ptr<const KIndexView>& view, SearchMode mode,
               const std::string& keyword, const std::shared_ptr<const KHits>& hits);

private:
    struct Key
    {
        const KIndexView* view;
        SearchMode mode;
        std::string keyword;
        bool operator<(const Key& other) const
        {
            return std::tie(view, mode, keyword) < std::tie(other.view, other.mode, other.keyword);
        }
    };
    struct Held
    {
        std::weak_ptr<const KIndexView> view;  // tells a snapshot from a later one at its address
        std::weak_ptr<const KHits> hits;
    };
    std::map<Key, Held> m_entries;
};

// What a session needs from the server that runs it.
class KSessionHost
{
public:
    virtual ~KSessionHost() = default;
    virtual std::shared_ptr<const KIndexView> currentView() const = 0;
    virtual bool isIndexReady() const = 0;
    virtual KThreadPool& searchPool() = 0;
    // Lives on the sessions' thread for as long as any search may still finish.
    virtual QObject* mainContext() = 0;
    // Stores the hot key and registers it with the desktop; true when it is in effect.
    virtual bool storeHotkey(const std::string& keys, const std::string& command) = 0;
    // Runs after the reply of quitServer has been handed to the connection.
    virtual void requestQuit() = 0;
    // The session misbehaves beyond repair (too many requests held): end its connection.
    virtual void dropSession(class KSession& session) = 0;
    // The session has answered all it could; the pages and hits of those answers are freed.
    virtual void sessionIdle() {}
    virtual KPageTurns& pageTurns() = 0;
    virtual KHitsCache& hitsCache() = 0;
};

// Takes the entries of a page as they are built, a block at a time, in order.
class KPageSink
{
public:
    virtual ~KPageSink() = default;
    // Entries ids[0, n) of view; dirs[i] is the folder of ids[i] as KIndexView::parentPaths
    // gives it. The views are valid only during the call.
    virtual void append(const KIndexView& view, const uint32_t* ids, const std::string_view* dirs,
                        size_t n) = 0;
    // Told before the first block: the page holds at most this many entries.
    virtual void expect(size_t entries) { (void)entries; }
    // A sink of the same kind for the page a host paging through its hits will ask for next,
    // built while it reads this one; null where that page could not be handed over whole.
    virtual std::shared_ptr<KPageSink> makeReadAhead() const { return nullptr; }
    // Takes such a page as if its entries had been appended here.
    virtual void adopt(KPageSink& readAhead) { (void)readAhead; }
    // A sink of the same kind for a part of a page built apart from the rest, reused (emptied)
    // when it is one made before; null where parts cannot be joined.
    virtual std::shared_ptr<KPageSink> makePart(std::shared_ptr<KPageSink> reused) const
    {
        (void)reused;
        return nullptr;
    }
    // Appends the entries of such parts, in order, after those here.
    virtual void appendParts(const std::vector<std::shared_ptr<KPageSink>>& parts) { (void)parts; }
    // The size of an entry's path as KIndexView::joinPath makes it.
    static size_t pathSize(std::string_view dir, std::string_view name)
    {
        return dir.empty() ? name.size() : dir.size() + (dir.back() != '/') + name.size();
    }
};

enum class HitList
{
    Dirs,
    Files
};

// The state of one connected host: its query, filters, sort and hits. Every request is answered
// in the order it came; requests that read hits wait for the session's running search, which
// runs on the host's pool. Lives on the connection's thread; shared so that searches still running
// can find out that it is gone.
class KSession : public std::enable_shared_from_this<KSession>
{
public:
    using Entry = pellum::tarvex::KTarvexIPCSearchEntry;
    struct JobOutput;

    // Requests held beyond this many while a search runs mean a host that does not wait for its
    // answers; its connection is closed.
    static constexpr size_t kMaxQueuedRequests = 10000;
    // Upper bound of one page, and of its size on the wire.
    static constexpr int32_t kMaxPageEntries = 100000;
    static constexpr size_t kMaxPageBytes = 32u << 20;
    // Entries filled per turn of the event loop: a large page must not hold up other hosts for
    // more than a millisecond or so at a time.
    static constexpr size_t kPageSliceEntries = 4096;
    // Pages read ahead of their hosts, kAheadPages per session at most, hold no more than this
    // in all.
    static constexpr size_t kMaxReadAheadBytes = 64u << 20;
    static constexpr size_t kAheadPages = 2;
    // A page read ahead is built in parts of at least this many entries, at most kAheadParts;
    // a session keeps the parts for its next page only when they held at most kKeptPartBytes.
    static constexpr size_t kAheadPartEntries = 1024;
    static constexpr size_t kAheadParts = 4;
    static constexpr size_t kKeptPartBytes = 8u << 20;
    // Cores a page read ahead leaves to the hosts, which are most likely decoding the page
    // before it meanwhile (1; a test sets 0 to see pages built in parts on any machine).
    static void setCoresLeftToHosts(size_t cores);

    // The entries of ids[begin, end) in view, as a page goes on the wire: cut after the entry
    // that reaches kMaxPageBytes.
    static void fillPage(const KIndexView& view, const std::vector<uint32_t>& ids, size_t begin,
                         size_t end, std::vector<Entry>& page);
    // Hands to sink what fits of ids[begin, end); bytes counts the page's size so far. Returns
    // the position after the last entry taken.
    static size_t appendToPage(const KIndexView& view, const std::vector<uint32_t>& ids,
                               size_t begin, size_t end, KPageSink& sink, size_t& bytes);

    KSession(KSessionHost& host, std::shared_ptr<KSessionNotifier> notifier);
    ~KSession();
    KSession(const KSession&) = delete;
    KSession& operator=(const KSession&) = delete;

    void initial(std::function<void(bool)> done);
    void clearAll(std::function<void()> done);
    // Answered at once; searchDataChanged follows unless a newer search supersedes this one.
    void search(SearchMode mode, std::string keyword, std::function<void()> done);
    void count(HitList list, std::function<void(int32_t)> done);
    void result(HitList list, int32_t index, std::function<void(const Entry&)> done);
    void results(HitList list, int32_t index, int32_t range,
                 std::function<void(const std::vector<Entry>&)> done);
    // The same page handed to sink in slices; done runs once the last of it is there.
    void results(HitList list, int32_t index, int32_t range, std::shared_ptr<KPageSink> sink,
                 std::function<void()> done);
    void sortBy(SortKey key, std::function<void()> done);
    void filterByPath(std::string path, std::function<void()> done);
    // Without applyNow the filter waits for the next search, sort or path filter.
    void filterType(std::string type, bool applyNow, std::function<void()> done);
    void setHotkey(std::string keys, std::string command, std::function<void()> done);
    void quitServer(std::function<void()> done);

    // From the server, on the session's thread.
    void indexReady();
    void indexChanged();

    // Whether a search or re-ordering is running (tests wait on it).
    bool isBusy() const { return m_job.pending || m_building || !m_queue.empty(); }

    // Answers are held back while this says no (the host does not read what it was sent);
    // resumeOutput() is called once it may say yes again.
    void setOutputGate(std::function<bool()> mayAnswer) { m_mayAnswer = std::move(mayAnswer); }
    void resumeOutput() { pump(); }

    // Gives back the hits of a session that has had nothing to do since before the given time;
    // they are searched again when the host next asks for them. True when it gave them back.
    bool releaseIfIdleSince(std::chrono::steady_clock::time_point since);
    // Folder and file hits the session keeps, in its latest state and its listings.
    size_t heldHits() const;

private:
    enum class Waits
    {
        Nothing,
        ForHits,
        ForHitsUnlessCancellable,
        // A page: also waits for the page being read ahead, which it may be.
        ForHitsAndPageAhead
    };
    enum class Then
    {
        Nothing,
        DataChanged,
        DataChangedIfDifferent,
        Rebuilt,
        SortFinished,
        PathFinished
    };
    struct Request
    {
        Waits waits;
        std::function<void()> run;
    };
    struct Criteria
    {
        std::string keyword;
        SearchMode mode = SearchMode::All;
        KTypeFilter type;
        std::string pathFilter;
        std::optional<SortKey> sortKey;
        bool descending = false;
    };
    // What the host's last count described, and the pages read from until it counts again.
    struct Listing
    {
        std::shared_ptr<const KIndexView> view;
        std::shared_ptr<const KHits> hits;
        // Empty without hits.
        const std::vector<uint32_t>& ids(HitList list) const;
    };
    struct PageBuild;
    struct ReadAhead;
    struct JobState
    {
        bool pending = false;
        bool cancellable = false;
        uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    // Any request but a page (or a count, when told to keep it) ends the page read ahead: it may
    // change what the next page reads.
    void enqueue(Waits waits, std::function<void()> run, bool keepsReadAhead = false);
    void pump();
    bool canRun(const Request& request) const;
    bool mayAnswer() const;
    bool hasQueuedSearch() const;

    // Searches again over the current snapshot, or only re-filters and re-orders the hits held.
    void startJob(bool searchAgain, Then then);
    void cancelJob();
    void onJobDone(uint64_t generation, Then then, std::shared_ptr<JobOutput> output);
    void refreshIfStale();

    void listLatest(HitList list);
    void searchAgainIfReleased();
    Listing listingOf(HitList list) const;
    void buildPage(std::shared_ptr<PageBuild> build);
    void startPage(std::shared_ptr<PageBuild> build);
    bool adoptReadAhead(PageBuild& build);
    void readAheadAfter(const PageBuild& page);
    void topUpAheads();
    void startAheadAfter(const PageBuild& page);
    void buildAhead(const std::shared_ptr<ReadAhead>& ahead);
    void dropAheadsFrom(const std::shared_ptr<ReadAhead>& ahead);
    static bool fillAhead(PageBuild& build, const std::atomic<bool>& stop, KThreadPool& pool);

    KSessionHost& m_host;
    std::shared_ptr<KSessionNotifier> m_notifier;
    Criteria m_criteria;
    // The latest state: what sorts and filters start from and what a count adopts.
    std::shared_ptr<const KIndexView> m_view;  // the snapshot the ids below refer to
    std::shared_ptr<const KHits> m_found;      // as searched, by relevance
    std::shared_ptr<const KHits> m_shown;      // after filters, in the current order
    std::optional<uint64_t> m_shownPrint;      // tells a change apart without the old hits
    bool m_released = false;
    std::array<Listing, 2> m_listed;
    JobState m_job;
    std::deque<Request> m_queue;
    std::function<bool()> m_mayAnswer;
    std::chrono::steady_clock::time_point m_lastRequest = std::chrono::steady_clock::now();
    bool m_building = false;
    // The pages built ahead of a host that pages in order, each following the one before it,
    // and the index and range of the last page asked of each list, which tell whether the next
    // one carries on from it.
    std::deque<std::shared_ptr<ReadAhead>> m_aheads;
    // The parts of the last page read ahead, kept so that the next one writes into memory that
    // is already there.
    std::vector<std::shared_ptr<KPageSink>> m_spareParts;
    std::array<std::pair<int32_t, int32_t>, 2> m_lastPage{{{-1, 0}, {-1, 0}}};
    bool m_pumping = false;
    bool m_dropped = false;
    bool m_awaitingInitialized = false;
};

}  // namespace server
}  // namespace ktarvex
