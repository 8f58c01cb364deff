/*
 * Checks what a host sees of the server: hits, counts, order, pages and notifications, on a real
 * index of the fixture's small tree. Most tests connect, search, change a sort or filter, and read
 * the hits back through helpers that block until answered. Tests about overlapping requests call
 * the session directly, because a helper would wait until nothing overlaps. Event counts are
 * totals since the host connected, so a test's first search already accounts for one
 * searchDataChanged.
 */
#include <QFile>
#include <climits>

#include "index/kindexservice.h"
#include "service/kserverconfig.h"
#include "servicefixture.h"

using namespace servicetest;
using ktarvex::server::KServerConfig;
using ktarvex::server::KServerOptions;
using Names = std::vector<std::string>;

TEST_F(ServiceTest, SearchModesFindNamesPathsAndLocalFiles)
{
    Host host = connect();
    search(host, "report");
    EXPECT_EQ(names(host, HitList::Dirs), Names({"gamma-report"}));
    EXPECT_EQ(names(host, HitList::Files), Names({"report.docx", "report.pdf"}));

    // Unsorted hits come by relevance: with no plain term to rank by, newest first.
    search(host, "alpha/", SearchMode::FullPath);
    EXPECT_EQ(names(host, HitList::Files), Names({"report.pdf", "photo.JPG", "notes.txt"}));

    // The same word as the first search, but the folder gamma-report drops out while both files
    // stay.
    search(host, "report", SearchMode::LocalFiles);
    EXPECT_EQ(count(host, HitList::Dirs), 0);
    EXPECT_EQ(count(host, HitList::Files), 2);
}

TEST_F(ServiceTest, EntriesCarryNamePathSizeAndTime)
{
    Host host = connect();
    search(host, "report.pdf");
    const Entry entry = result(host, HitList::Files, 0);
    EXPECT_EQ(entry.m_name, "report.pdf");
    // The path is the full one with the file name, not the folder that holds it.
    EXPECT_EQ(entry.m_path, treePathUtf8("alpha/report.pdf"));
    EXPECT_EQ(entry.m_fileSize, 300);
    EXPECT_EQ(entry.m_lastModifyTime, 1003);
}

TEST_F(ServiceTest, SortingAscendsFirstAndTheSameKeyReverses)
{
    Host host = connect();
    search(host, "o");  // notes.txt photo.JPG report.docx report.pdf song.mp3
    struct Step
    {
        SortKey key;
        Names files;
    };
    // Each row starts from the order the row before left. The second Size turns the first round,
    // while Date after a descending Size starts ascending again.
    const Step steps[] = {
        {SortKey::Size, {"report.docx", "notes.txt", "photo.JPG", "report.pdf", "song.mp3"}},
        {SortKey::Size, {"song.mp3", "report.pdf", "photo.JPG", "notes.txt", "report.docx"}},
        {SortKey::Date, {"notes.txt", "photo.JPG", "report.pdf", "song.mp3", "report.docx"}},
        {SortKey::Name, {"notes.txt", "photo.JPG", "report.docx", "report.pdf", "song.mp3"}},
        {SortKey::Name, {"song.mp3", "report.pdf", "report.docx", "photo.JPG", "notes.txt"}},
    };
    int step = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(step++));
        sortBy(host, s.key);
        EXPECT_EQ(names(host, HitList::Files), s.files);
    }
    // The order holds for the next search too.
    search(host, "report");
    // The last step left Name descending, so report.pdf stands before report.docx.
    EXPECT_EQ(names(host, HitList::Files), Names({"report.pdf", "report.docx"}));
}

TEST_F(ServiceTest, TwoHostsDoNotSeeEachOthersState)
{
    Host a = connect();
    Host b = connect();
    search(a, "report");
    search(b, "o");
    sortBy(a, SortKey::Size);
    // The path filter leaves this host a single file, so its order cannot show below; the event
    // counts tell whose sort it was.
    sortBy(a, SortKey::Size);
    filterType(b, "picture", true);
    filterByPath(a, treePathUtf8("beta"));

    EXPECT_EQ(names(a, HitList::Files), Names({"report.docx"}));
    EXPECT_EQ(names(b, HitList::Files), Names({"photo.JPG"}));
    // The one event is from the search: neither the sorts nor the path filter announce new search
    // data.
    EXPECT_EQ(a.notifier->count("searchDataChanged"), 1);
    EXPECT_EQ(b.notifier->count("sortByFileSizeFinished(true)"), 0);

    a.session->clearAll([] {});
    EXPECT_EQ(count(a, HitList::Files), 0);
    EXPECT_EQ(names(b, HitList::Files), Names({"photo.JPG"}));
}

TEST_F(ServiceTest, PathFilterKeepsHitsBelowAnIndexedFolder)
{
    Host host = connect();
    search(host, "report");

    // The trailing slash is accepted. Of the two report files only the one in alpha stays, and
    // gamma-report lies outside, so no folder is left.
    filterByPath(host, treePathUtf8("alpha") + "/");
    EXPECT_EQ(host.notifier->events.back(), "setFilterByPathFinished(true)");
    EXPECT_EQ(names(host, HitList::Files), Names({"report.pdf"}));
    EXPECT_EQ(count(host, HitList::Dirs), 0);

    // A folder that is not indexed leaves the filter as it was.
    for (const std::string& missing :
         {treePathUtf8("nowhere"), treePathUtf8("alpha/report.pdf"), std::string("relative")}) {
        // The three cases are a folder that does not exist, an indexed file, and a path that is
        // not absolute. Reading the names after each shows the alpha filter still at work.
        filterByPath(host, missing);
        EXPECT_EQ(host.notifier->events.back(), "setFilterByPathFinished(false)") << missing;
        EXPECT_EQ(names(host, HitList::Files), Names({"report.pdf"}));
    }

    filterByPath(host, "");
    EXPECT_EQ(host.notifier->events.back(), "setFilterByPathFinished(true)");
    EXPECT_EQ(count(host, HitList::Dirs), 1);
    EXPECT_EQ(count(host, HitList::Files), 2);
}

TEST_F(ServiceTest, TypeFilterAppliesAtOnceOnlyWhenAskedTo)
{
    Host host = connect();
    search(host, "o");

    filterType(host, "pdf;mp3", false);
    EXPECT_EQ(count(host, HitList::Files), 5) << "held until the next search";
    // The one event is from the search; a filter that is held announces nothing.
    EXPECT_EQ(host.notifier->count("searchDataChanged"), 1);
    search(host, "o");
    EXPECT_EQ(names(host, HitList::Files), Names({"song.mp3", "report.pdf"}));  // newest first

    struct Row
    {
        const char* type;
        int32_t dirs;
        Names files;
    };
    const Row rows[] = {
        {"document", 0, {"report.docx", "report.pdf", "notes.txt"}},
        {"folder", 1, {}},
        {"file", 0, {"report.docx", "song.mp3", "report.pdf", "photo.JPG", "notes.txt"}},
        {"", 1, {"report.docx", "song.mp3", "report.pdf", "photo.JPG", "notes.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // This search still runs under the filter of the row before. The filter applied next
        // replaces that one instead of narrowing it: "file" brings back all five files after
        // "folder" had left none.
        search(host, "o");
        filterType(host, row.type, true);
        EXPECT_EQ(count(host, HitList::Dirs), row.dirs);
        EXPECT_EQ(names(host, HitList::Files), row.files);
    }
}

TEST_F(ServiceTest, PagingClampsAndRefusesNegativeValues)
{
    Host host = connect();
    search(host, "o");  // by relevance: report.docx song.mp3 report.pdf photo.JPG notes.txt
    struct Row
    {
        int32_t index, range;
        size_t expected;
        // Null where the page is empty, as front() must not be called on an empty vector.
        const char* first;
    };
    // A page holds at most the hits from index on: {3, 5} leaves 5 - 3 = 2, photo.JPG and
    // notes.txt. {1, INT_MAX} gives 4, although 1 + INT_MAX does not fit in 32 bits.
    const Row rows[] = {
        {0, 5, 5, "report.docx"},
        {0, 100, 5, "report.docx"},
        {3, 5, 2, "photo.JPG"},
        {4, 1, 1, "notes.txt"},
        {5, 1, 0, nullptr},
        {-1, 2, 0, nullptr},
        {0, -1, 0, nullptr},
        {0, 0, 0, nullptr},
        {INT_MAX, INT_MAX, 0, nullptr},
        {1, INT_MAX, 4, "song.mp3"},
        {INT_MIN, INT_MIN, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.index) + "," + std::to_string(row.range));
        const auto page = results(host, HitList::Files, row.index, row.range);
        ASSERT_EQ(page.size(), row.expected);
        if (row.first) {
            EXPECT_EQ(page.front().m_name, row.first);
        }
    }
    // With five hits, 5 is the first index past the end. A single result outside the list is still
    // answered, with a size of 0.
    for (int32_t index : {-1, 5, INT_MAX, INT_MIN}) {
        const Entry entry = result(host, HitList::Files, index);
        EXPECT_EQ(entry.m_name, "") << index;
        EXPECT_EQ(entry.m_path, "") << index;
        EXPECT_EQ(entry.m_fileSize, 0) << index;
    }
    // Folders are numbered in a list of their own, so index 0 here is not the first file.
    EXPECT_EQ(result(host, HitList::Dirs, 0).m_name, "gamma-report");
}

TEST_F(ServiceTest, SupersededSearchNeverDeliversItsHits)
{
    Host host = connect();
    host.session->search(SearchMode::All, "report", [] {});
    // Sent without waiting, so the search for "report" is superseded before its hits can be shown.
    host.session->search(SearchMode::All, "song", [] {});
    ASSERT_TRUE(waitForEvent(host, "searchDataChanged"));
    // Lets both searches finish and delivers what they queued. Without this, a late result of the
    // first search would go unnoticed and the count of 1 would prove nothing.
    m_server->searchPool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(host.notifier->count("searchDataChanged"), 1);
    EXPECT_EQ(names(host, HitList::Files), Names({"song.mp3"}));
}

TEST_F(ServiceTest, AnswersComeInRequestOrderAfterThePendingSearch)
{
    Host host = connect();
    std::vector<std::string> answers;
    host.session->search(SearchMode::All, "report", [&] { answers.push_back("search"); });
    host.session->count(HitList::Files,
                        [&](int32_t n) { answers.push_back("files " + std::to_string(n)); });
    // This answer needs no hits, yet it keeps its place behind the count before it.
    host.session->initial([&](bool ready) { answers.push_back(ready ? "ready" : "not ready"); });
    // A newer search must not overtake the answers held for the older one.
    host.session->search(SearchMode::All, "song", [&] { answers.push_back("search"); });
    host.session->count(HitList::Files,
                        [&](int32_t n) { answers.push_back("files " + std::to_string(n)); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return answers.size() == 5; }));
    // "files 2" belongs to "report" and "files 1" to "song": each count is answered from the
    // search sent before it.
    EXPECT_EQ(answers, Names({"search", "files 2", "ready", "search", "files 1"}));
    // The last count may be answered before the session has settled, so the events are counted
    // only once it is idle.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !host.session->isBusy(); }));
    EXPECT_EQ(host.notifier->count("searchDataChanged"), 1) << "only the newer search is shown";
}

TEST_F(ServiceTest, InitialIsFalseUntilTheFirstIndexThenInitializedFollows)
{
    // Replaces the fixture's server with one whose index has not been started.
    m_server.reset();
    createServer();
    Host host = connect();
    std::optional<bool> ready;
    host.session->initial([&](bool r) { ready = r; });
    // Read right after the call: the answer comes at once and does not wait for an index.
    ASSERT_EQ(ready, false);
    search(host, "report");
    // A search without an index is still announced, with no hits; that is the first
    // searchDataChanged.
    EXPECT_EQ(count(host, HitList::Files), 0);

    m_server->startIndex();
    ASSERT_TRUE(waitForEvent(host, "initialized"));
    // The search made before the index was there is run again and announced.
    ASSERT_TRUE(waitForEvent(host, "searchDataChanged", 2));
    EXPECT_EQ(count(host, HitList::Files), 2);
    host.session->initial([&](bool r) { ready = r; });
    EXPECT_EQ(ready, true);
}

TEST_F(ServiceTest, IndexChangesReachTheHostsWhoseHitsChange)
{
    Host watching = connect();
    Host other = connect();
    search(watching, "report");
    search(other, "song");

    QFile file(treePath("beta/report.odt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(waitForEvent(watching, "searchDataChanged", 2));
    // The new file is the newest of the three, so it comes first.
    EXPECT_EQ(names(watching, HitList::Files), Names({"report.odt", "report.docx", "report.pdf"}));

    ASSERT_TRUE(QFile::remove(treePath("beta/report.odt")));
    ASSERT_TRUE(waitForEvent(watching, "searchDataChanged", 3));
    EXPECT_EQ(count(watching, HitList::Files), 2);
    // Checked after both changes have reached the watching host, so the server has already handled
    // them.
    EXPECT_EQ(other.notifier->count("searchDataChanged"), 1) << "its hits never changed";
}

TEST_F(ServiceTest, QuitServerRepliesThenAsksTheServerToStop)
{
    Host host = connect();
    bool replied = false, quit = false;
    // Connected before the request so that the signal cannot be missed. The check inside the
    // handler is what proves the order, since both flags would be true by the end either way.
    QObject::connect(m_server.get(), &ktarvex::server::KServer::quitRequested, [&] {
        EXPECT_TRUE(replied);
        quit = true;
    });
    host.session->quitServer([&] { replied = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return quit; }));
    // The signal only asks; stopping is left to whoever receives it. No session is counted
    // afterwards, although host still holds its pointer.
    m_server->shutdown();
    EXPECT_EQ(m_server->sessionCount(), 0u);
}
