// The index inside the server process: first build, load from the database, queries, sorting.
#include <sys/resource.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchcommon.h"
#include "benchtool.h"
#include "index/kindex.h"
#include "index/kindexservice.h"
#include "index/kindexstore.h"
#include "index/kquery.h"
#include "ktarvexservices.h"
#include "service/kpagereply.h"
#include "service/kserver.h"
#include "service/kserverconfig.h"
#include "service/ksession.h"

using namespace ktarvex::server;

namespace bench {
namespace {

KServerConfig configFor(const std::string& root)
{
    KServerConfig config = KServerConfig::defaults();
    config.roots = {root};
    return config;
}

void removeDatabase(const std::string& db)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        ::unlink((db + suffix).c_str());
    }
}

struct ServiceRun
{
    double readyMs = -1, storedMs = -1;
    uint32_t entries = 0;
    size_t memoryBytes = 0;
};

// One service from construction to a ready index (and, when asked, a stored one).
ServiceRun runService(const std::string& root, const std::string& db, bool store, int timeoutMs)
{
    ServiceRun run;
    const double start = nowMs();
    KIndexService service(configFor(root), QString::fromStdString(db));
    QEventLoop loop;
    service.setReadyListener([&] {
        run.readyMs = nowMs() - start;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    service.start();
    if (!service.isReady()) {
        loop.exec();
    } else if (run.readyMs < 0) {
        run.readyMs = nowMs() - start;
    }
    if (run.readyMs < 0) {
        std::fprintf(stderr, "ktarvex-bench: the index was not ready within %d ms\n", timeoutMs);
        return run;
    }
    const std::shared_ptr<const KIndexView> view = service.view();
    run.entries = view->count();
    run.memoryBytes = view->memoryBytes();
    // Returns once the first build's work is done and what it queued for the database is written.
    service.stop();
    if (store) {
        run.storedMs = nowMs() - start;
    }
    return run;
}

std::string countMember(const char* name, uint64_t value)
{
    return std::string(",\"") + name + "\":" + std::to_string(value);
}

}  // namespace

// build-index ROOT DB [LOG]: one first index from scratch, the way a new server makes it.
int runBuildIndex(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktarvex-bench build-index ROOT DB [LOG]\n");
        return 2;
    }
    const std::string root = argv[0], db = argv[1];
    configureServerMemory();  // as in the server process
    removeDatabase(db);
    const ServiceRun run = runService(root, db, true, 600000);
    if (run.storedMs < 0) {
        return 1;
    }
    if (argc >= 3) {
        if (FILE* log = std::fopen(argv[2], "a")) {
            std::fprintf(log, "%.3f %.3f %u\n", run.readyMs, run.storedMs, run.entries);
            std::fclose(log);
        }
    }
    std::printf("ready_ms=%.3f stored_ms=%.3f entries=%u\n", run.readyMs, run.storedMs,
                run.entries);
    return 0;
}

// server-side ROOT DB RUNS [QUERY]: load, queries and sorting over the stored index of ROOT; with
// QUERY (a key such as query/path), that query's row alone, for a profile of it.
namespace {

// Kilobytes of a line of /proc/self/status ("VmHWM", "VmRSS").
double statusKb(const char* field)
{
    double kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t len = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, len) == 0 && line[len] == ':')
                kb = std::atof(line + len + 1);
        std::fclose(f);
    }
    return kb;
}

// The rows of the database at db, as a restarting server reads them.
bool loadRows(const std::string& db, KRawEntries* raw)
{
    std::string note;
    KIndexStore store(QString::fromStdString(db));
    if (store.open(raw, &note) == KIndexStore::OpenResult::Loaded)
        return true;
    std::fprintf(stderr, "ktarvex-bench: %s did not load: %s\n", db.c_str(), note.c_str());
    return false;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// load-build DB RUNS: the rows of a database read, then laid out (KIndexView::build), in process:
// the two steps of a restart before the index answers. The peak is VmHWM during the build over
// the RSS when it starts (the rows held), per entry.
int runLoadBuild(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktarvex-bench load-build DB RUNS\n");
        return 2;
    }
    const std::string db = argv[0];
    const int runs = std::max(1, std::atoi(argv[1]));
    configureServerMemory();
    std::vector<double> readMs, buildMs, buildCpu, peakPer, heldPer;
    uint32_t entries = 0;
    for (int r = 0; r < runs; ++r) {
        KRawEntries raw;
        const double t0 = nowMs();
        if (!loadRows(db, &raw))
            return 1;
        const double t1 = nowMs();
        // Resets VmHWM to the current RSS, so the peak below is the build's alone.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const double before = statusKb("VmRSS"), c0 = cpuSeconds();
        std::shared_ptr<const KIndexView> view = KIndexView::build(std::move(raw));
        const double t2 = nowMs(), c1 = cpuSeconds();
        entries = view->count();
        readMs.push_back(t1 - t0);
        buildMs.push_back(t2 - t1);
        buildCpu.push_back(c1 - c0);
        peakPer.push_back((statusKb("VmHWM") - before) * 1024 / entries);
        heldPer.push_back(double(view->memoryBytes()) / entries);
    }
    const std::string count = countMember("entries", entries);
    publish("load-build/read", summarize(readMs), "ms", count);
    publish("load-build/build", summarize(buildMs), "ms", count);
    publish("load-build/build-cpu", summarize(buildCpu), "s", count);
    publish("load-build/build-peak", summarize(peakPer), "B/entry", count);
    publish("load-build/index", summarize(heldPer), "B/entry", count);
    return 0;
}

int runServerSide(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ktarvex-bench server-side ROOT DB RUNS [QUERY]\n");
        return 2;
    }
    const std::string root = argv[0], db = argv[1];
    const int runs = std::max(1, std::atoi(argv[2]));
    const std::string only = argc >= 4 ? argv[3] : "";
    configureServerMemory();

    // The service's own path from the database to a ready index.
    std::vector<double> serviceLoad;
    uint32_t indexedEntries = 0;
    for (int r = 0; r < runs; ++r) {
        const ServiceRun run = runService(root, db, false, 120000);
        if (run.readyMs < 0) {
            return 1;
        }
        serviceLoad.push_back(run.readyMs);
        indexedEntries = run.entries;
    }
    publish("load/service", summarize(serviceLoad), "ms", countMember("entries", indexedEntries));

    // Its two steps: reading the rows, laying them out for searching.
    std::vector<double> readMs, layoutMs;
    std::shared_ptr<const KIndexView> view;
    for (int r = 0; r < runs; ++r) {
        KRawEntries raw;
        const double t0 = nowMs();
        if (!loadRows(db, &raw))
            return 1;
        const double t1 = nowMs();
        view = KIndexView::build(std::move(raw));
        readMs.push_back(t1 - t0);
        layoutMs.push_back(nowMs() - t1);
    }
    publish("load/read", summarize(readMs), "ms");
    publish("load/layout", summarize(layoutMs), "ms");
    publishValue("memory/index", double(view->memoryBytes()) / view->count(), "B/entry",
                 countMember("entries", view->count()));

    struct Query
    {
        const char* key;
        std::string text;
        SearchMode mode;
        std::vector<double> samples;
        size_t hits = 0;
    };
    std::vector<Query> queries = {
        {"query/selective", kSelectiveMarker, SearchMode::All, {}, 0},
        {"query/unselective", kUnselectiveMarker, SearchMode::All, {}, 0},
        {"query/two-terms", std::string("budget ") + kUnselectiveMarker, SearchMode::All, {}, 0},
        {"query/wildcard", "*.pdf", SearchMode::All, {}, 0},
        {"query/path", "/alpha", SearchMode::FullPath, {}, 0},
        {"query/case", "case:Résumé", SearchMode::All, {}, 0},
        {"query/regex", "regex:^budget.*_\\d+\\.pdf$", SearchMode::All, {}, 0},
        {"query/regex-path", "regex:/alpha[^/]*/.*\\.mp3$", SearchMode::All, {}, 0},
        {"query/ext", "ext:pdf;docx", SearchMode::All, {}, 0},
        {"query/size", "size:>1g", SearchMode::All, {}, 0},
        {"query/dm", "dm:2024-06", SearchMode::All, {}, 0},
        {"query/age", "age:>4y", SearchMode::All, {}, 0},
        {"query/negated-forms",
         std::string(kUnselectiveMarker) + " !ext:pdf|size:<1k",
         SearchMode::All,
         {},
         0},
    };
    if (!only.empty()) {
        queries.erase(std::remove_if(queries.begin(), queries.end(),
                                     [&](const Query& q) { return q.key != only; }),
                      queries.end());
        if (queries.empty()) {
            std::fprintf(stderr, "ktarvex-bench: no query %s\n", only.c_str());
            return 2;
        }
    }
    const int queryRuns = std::max(runs * 4, 10) * (only.empty() ? 1 : 50);
    for (int r = 0; r < queryRuns + 1; ++r) {
        for (Query& q : queries) {
            const double t0 = nowMs();
            const KHits hits = view->search(KQuery::parse(q.text), q.mode);
            const double ms = nowMs() - t0;
            if (r > 0) {  // the first round warms the caches
                q.samples.push_back(ms);
            }
            q.hits = hits.dirs.size() + hits.files.size();
        }
    }
    for (const Query& q : queries) {
        publish(q.key, summarize(q.samples), "ms",
                countMember("hits", q.hits) + ",\"query\":" + jsonString(q.text));
    }
    if (!only.empty())
        return 0;

    // 200k hits spread over the whole index, as a broad query would give.
    constexpr uint32_t kSortHits = 200000;
    const uint32_t step = std::max<uint32_t>(1, view->count() / kSortHits);
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < view->count() && ids.size() < kSortHits; id += step) {
        ids.push_back(id);
    }
    struct Sort
    {
        const char* key;
        SortKey sortKey;
        std::vector<double> samples;
    };
    std::vector<Sort> sorts = {{"sort/name", SortKey::Name, {}},
                               {"sort/size", SortKey::Size, {}},
                               {"sort/date", SortKey::Date, {}}};
    for (int r = 0; r < queryRuns + 1; ++r) {
        for (Sort& s : sorts) {
            std::vector<uint32_t> input =
                ids;  // copied outside the timing, as the session owns its hits
            const double t0 = nowMs();
            const std::vector<uint32_t> out = view->sorted(std::move(input), s.sortKey, false);
            const double ms = nowMs() - t0;
            if (r > 0) {
                s.samples.push_back(ms);
            }
            if (out.size() != ids.size()) {
                std::fprintf(stderr, "ktarvex-bench: sorting lost hits\n");
                return 1;
            }
        }
    }
    for (const Sort& s : sorts) {
        publish(s.key, summarize(s.samples), "ms", countMember("hits", ids.size()));
    }

    // The order of unsorted hits: every hit of a broad query ranked against it.
    const KQuery broadQuery = KQuery::parse(kUnselectiveMarker);
    const KHits broad = view->search(broadQuery, SearchMode::All);
    std::vector<double> relevanceMs;
    for (int r = 0; r < queryRuns + 1; ++r) {
        std::vector<uint32_t> input = broad.files;
        const double t0 = nowMs();
        const std::vector<uint32_t> out = view->byRelevance(std::move(input), broadQuery);
        if (r > 0) {
            relevanceMs.push_back(nowMs() - t0);
        }
        if (out.size() != broad.files.size()) {
            std::fprintf(stderr, "ktarvex-bench: ranking lost hits\n");
            return 1;
        }
    }
    publish("sort/relevance", summarize(relevanceMs), "ms",
            countMember("hits", broad.files.size()));

    // The server's share of a page of 10,000 hits: entries, then the generated writer's bytes,
    // against the same bytes written straight from the index as the server now answers. Each
    // side reads pages the other has not, as a host paging through its hits would, in the
    // order a session serves them: ranked, so each entry is somewhere else in the index.
    const std::vector<uint32_t> ranked = view->byRelevance(broad.files, broadQuery);
    const size_t pageSize = std::min<size_t>(10000, ranked.size());
    const size_t span = std::max<size_t>(1, ranked.size() - pageSize);
    std::vector<double> entriesMs, encodeMs, directMs;
    using Compact =
        apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer>;
    auto generatedPage = [&](size_t from, int seqid, double* entries, double* encode) {
        const double t0 = nowMs();
        std::vector<pellum::tarvex::KTarvexIPCSearchEntry> page;
        KSession::fillPage(*view, ranked, from, from + pageSize, page);
        const double t1 = nowMs();
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        Compact out(buffer);
        pellum::tarvex::ktarvexservices_getFileResults_presult result;
        result.success = &page;
        result.__isset.success = true;
        out.writeMessageBegin("getFileResults", apache::thrift::protocol::T_REPLY, seqid);
        result.write(&out);
        out.writeMessageEnd();
        *entries = t1 - t0;
        *encode = nowMs() - t1;
        return buffer->getBufferAsString();
    };
    auto directPage = [&](size_t from, int seqid, double* ms) {
        const double t0 = nowMs();
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        Compact out(buffer);
        auto writer = KPageReplyWriter::start(&out, "getFileResults", seqid);
        writer->expect(pageSize);
        size_t bytes = 0;
        for (size_t at = from; at < from + pageSize;)
            at = KSession::appendToPage(*view, ranked, at,
                                        std::min(from + pageSize, at + KSession::kPageSliceEntries),
                                        *writer, bytes);
        writer->finish();
        *ms = nowMs() - t0;
        return buffer->getBufferAsString();
    };
    for (int r = 0; r < queryRuns + 1; ++r) {
        double entries = 0, encode = 0, direct = 0;
        generatedPage((2 * r + 1) * pageSize % span, r, &entries, &encode);
        const std::string written = directPage(2 * r * pageSize % span, r, &direct);
        if (r == 0 && written != generatedPage(2 * r * pageSize % span, r, &entries, &encode)) {
            std::fprintf(stderr, "ktarvex-bench: the direct page differs from the generated one\n");
            return 1;
        }
        if (r > 0) {
            entriesMs.push_back(entries);
            encodeMs.push_back(encode);
            directMs.push_back(direct);
        }
    }
    publish("page/server-entries", summarize(entriesMs), "ms", countMember("entries", pageSize));
    publish("page/server-encode", summarize(encodeMs), "ms", countMember("entries", pageSize));
    publish("page/server-direct", summarize(directMs), "ms", countMember("entries", pageSize));

    // How long a greedy host's page of 60,000 holds the loop at once: the longest slice now,
    // against the generated writer encoding the whole page in one go as before.
    const size_t greedySize = std::min<size_t>(60000, ranked.size());
    std::vector<double> sliceMs, wholeMs;
    for (int r = 0; r < queryRuns + 1; ++r) {
        auto direct = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        Compact directOut(direct);
        auto writer = KPageReplyWriter::start(&directOut, "getFileResults", r);
        writer->expect(greedySize);
        size_t bytes = 0;
        double longest = 0;
        for (size_t at = 0; at < greedySize;) {
            const double t0 = nowMs();
            at = KSession::appendToPage(*view, ranked, at,
                                        std::min(greedySize, at + KSession::kPageSliceEntries),
                                        *writer, bytes);
            if (at >= greedySize)
                writer->finish();
            longest = std::max(longest, nowMs() - t0);
        }
        std::vector<pellum::tarvex::KTarvexIPCSearchEntry> page;
        KSession::fillPage(*view, ranked, 0, greedySize, page);
        auto generated = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        Compact out(generated);
        pellum::tarvex::ktarvexservices_getFileResults_presult result;
        result.success = &page;
        result.__isset.success = true;
        const double t0 = nowMs();
        out.writeMessageBegin("getFileResults", apache::thrift::protocol::T_REPLY, r);
        result.write(&out);
        out.writeMessageEnd();
        if (r > 0) {
            sliceMs.push_back(longest);
            wholeMs.push_back(nowMs() - t0);
        }
    }
    publish("page/greedy-slice", summarize(sliceMs), "ms", countMember("entries", greedySize));
    publish("page/greedy-whole-encode", summarize(wholeMs), "ms",
            countMember("entries", greedySize));
    return 0;
}

namespace {

// A tree of n entries laid out as a walk would give it: a folder for every 20 entries, below
// one another a few levels deep, names in the shapes the generator uses.
KRawEntries syntheticTree(uint32_t n)
{
    KRawEntries raw;
    raw.add("/bench", KRawEntries::kNoParent, 0, 0, kEntryDir | kEntryLocal | kEntryRoot, 1);
    std::vector<uint32_t> dirs = {0};
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    static const char* const kStems[] = {"report", "Budget", "notes", "Résumé", "photo", "track"};
    static const char* const kExts[] = {".pdf", ".docx", ".txt", ".jpg", ".mp3", ""};
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t parent = dirs[next() % dirs.size()];
        const bool dir = i % 20 == 0;
        const std::string name =
            dir ? "folder " + std::to_string(i)
                : std::string(kStems[next() % 6]) + "_" + std::to_string(i) + kExts[next() % 6];
        raw.add(name, parent, dir ? 0 : int64_t(next() % 5000000),
                int64_t(1600000000 + next() % 100000000),
                uint8_t(kEntryLocal | (dir ? kEntryDir : 0)), i + 1);
        if (dir)
            dirs.push_back(i);
    }
    return raw;
}

}  // namespace

// live-change RUNS N...: one file created in a snapshot of N entries until a search shows it
// with its path, then deleted until a search no longer finds it; in process (no file system, no
// database): the index's share of a live update. Once over a fresh snapshot, once over one whose
// layer already holds as many changes as the server lets it hold before merging it ("busy"),
// the time of that merge, and a change made while the merge runs beside it: until visible, and
// its replay over the new base.
int runLiveChange(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktarvex-bench live-change RUNS N [N...]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[0]));
    configureServerMemory();
    std::vector<std::pair<uint32_t, double>> medians, busyMedians;
    for (int a = 1; a < argc; ++a) {
        const uint32_t n = uint32_t(std::strtoul(argv[a], nullptr, 10));
        std::shared_ptr<const KIndexView> fresh = KIndexView::build(syntheticTree(n));
        // As a live server would be: the folder paths of hits already made.
        std::string warm;
        fresh->assignPath(fresh->count() - 1, warm);
        const std::string count = countMember("entries", n);
        const std::string suffix = "/" + std::to_string(n);

        // Other files created beside the measured one, up to where the server merges.
        KIndexDelta many;
        const uint32_t elsewhere = *fresh->findDir("/bench");
        for (size_t i = 0; i + 2 < KIndexView::kLayerLimit / 2; ++i) {
            KIndexDelta::Added added;
            added.name = "busy " + std::to_string(i) + ".txt";
            added.parent = elsewhere;
            added.flags = kEntryLocal;
            added.nodeId = fresh->maxNodeId() + 1 + uint32_t(i);
            many.added.push_back(added);
        }
        const std::shared_ptr<const KIndexView> busy = fresh->apply(many);

        for (const bool loaded : {false, true}) {
            std::shared_ptr<const KIndexView> view = loaded ? busy : fresh;
            std::vector<double> applyMs, searchMs, pageMs, totalMs, goneMs;
            for (int r = 0; r < runs + 1; ++r) {
                const std::string name = "livefile " + std::to_string(r) + ".txt";
                KIndexDelta delta;
                KIndexDelta::Added added;
                added.name = name;
                added.parent = *view->findDir("/bench");
                added.flags = kEntryLocal;
                added.nodeId = view->maxNodeId() + 1;
                delta.added.push_back(added);
                const double t0 = nowMs();
                std::shared_ptr<const KIndexView> next = view->apply(delta);
                const double t1 = nowMs();
                const KHits hits = next->search(KQuery::parse("livefile"), SearchMode::All);
                const double t2 = nowMs();
                std::string path;
                for (uint32_t id : hits.files)
                    next->assignPath(id, path);
                const double t3 = nowMs();
                if (hits.files.size() != 1 || path.rfind("/bench/", 0) != 0) {
                    std::fprintf(stderr, "ktarvex-bench: the new file is not visible\n");
                    return 1;
                }
                // And deleted again: gone from the next search.
                KIndexDelta removal;
                removal.removed.push_back(hits.files.back());
                const double t4 = nowMs();
                std::shared_ptr<const KIndexView> after = next->apply(removal);
                const size_t left =
                    after->search(KQuery::parse("livefile"), SearchMode::All).files.size();
                const double t5 = nowMs();
                view =
                    std::move(after);  // the older snapshots go outside the timing, as in a server
                if (left != 0) {
                    std::fprintf(stderr, "ktarvex-bench: the deleted file is still found\n");
                    return 1;
                }
                next.reset();
                if (r > 0) {  // the first round warms the caches
                    applyMs.push_back(t1 - t0);
                    searchMs.push_back(t2 - t1);
                    pageMs.push_back(t3 - t2);
                    totalMs.push_back(t3 - t0);
                    goneMs.push_back(t5 - t4);
                }
            }
            const std::string kind = loaded ? "live-change-busy/" : "live-change/";
            publish(kind + "apply" + suffix, summarize(applyMs), "ms", count);
            publish(kind + "search" + suffix, summarize(searchMs), "ms", count);
            publish(kind + "path" + suffix, summarize(pageMs), "ms", count);
            const Stats total = summarize(totalMs);
            publish(kind + "visible" + suffix, total, "ms", count);
            publish(kind + "gone" + suffix, summarize(goneMs), "ms", count);
            (loaded ? busyMedians : medians).emplace_back(n, total.median);
        }
        // A change that arrives during a merge of the busy layer, as the server merges it: the
        // layout runs on a thread of its own while the change is applied over the old base; then
        // the change is replayed over the new base. Before, the change waited for the merge.
        std::vector<double> mergeMs, duringMs, replayMs;
        int overlapped = 0;
        for (int r = 0; r < runs + 1; ++r) {
            std::atomic<bool> begun{false}, done{false};
            std::shared_ptr<const KIndexView> merged;
            double took = 0;
            std::thread merger([&] {
                begun = true;
                const double m0 = nowMs();
                merged = busy->merged();
                took = nowMs() - m0;
                done = true;
            });
            while (!begun)
                std::this_thread::yield();
            KIndexDelta delta;
            KIndexDelta::Added added;
            added.name = "livefile during merge " + std::to_string(r) + ".txt";
            added.parent = *busy->findDir("/bench");
            added.flags = kEntryLocal;
            added.nodeId = busy->maxNodeId() + 1;
            delta.added.push_back(added);
            const double c0 = nowMs();
            const std::shared_ptr<const KIndexView> next = busy->apply(delta);
            const KHits hits = next->search(KQuery::parse("livefile"), SearchMode::All);
            std::string path;
            for (uint32_t id : hits.files)
                next->assignPath(id, path);
            const double c1 = nowMs();
            const bool during = !done;
            merger.join();
            const double r0 = nowMs();
            const std::shared_ptr<const KIndexView> replayed = next->rebased(*busy, merged);
            const double r1 = nowMs();
            if (hits.files.size() != 1 || !replayed ||
                replayed->search(KQuery::parse("livefile"), SearchMode::All).files.size() != 1) {
                std::fprintf(stderr, "ktarvex-bench: the change made during a merge is lost\n");
                return 1;
            }
            if (r > 0) {
                mergeMs.push_back(took);
                duringMs.push_back(c1 - c0);
                replayMs.push_back(r1 - r0);
                overlapped += during;
            }
        }
        publish("live-change/merge" + suffix, summarize(mergeMs), "ms", count);
        publish("live-change/during-merge" + suffix, summarize(duringMs), "ms", count);
        publish("live-change/replay" + suffix, summarize(replayMs), "ms", count);
        publishValue("live-change/during-merge-overlapped" + suffix, overlapped, "runs", count);
        // The folder made last removed (a few entries below it): its subtree is found by a
        // pass over the base's parents.
        uint32_t folder = 0;
        for (uint32_t id = 0; id < fresh->idEnd(); ++id)
            if (fresh->isDir(id) && !fresh->isRoot(id) && fresh->nodeId(id) > fresh->nodeId(folder))
                folder = id;
        KIndexDelta folderGone;
        folderGone.removed.push_back(folder);
        const double f0 = nowMs();
        const std::shared_ptr<const KIndexView> withoutFolder = fresh->apply(folderGone);
        publishValue("live-change/folder-gone" + suffix, nowMs() - f0, "ms", count);
    }
    for (const auto* m : {&medians, &busyMedians})
        if (m->size() > 1 && m->front().second > 0)
            publishValue(
                m == &medians ? "live-change/ratio" : "live-change-busy/ratio",
                m->back().second / m->front().second, "x",
                countMember("small", m->front().first) + countMember("large", m->back().first));
    return 0;
}

}  // namespace bench
