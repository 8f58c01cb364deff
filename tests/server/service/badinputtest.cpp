/*
 * Sends sessions hostile input in process, without a socket, and checks that the answers stay
 * defined. Keywords go through the handler, filters through the fixture's helpers, and the flood
 * of requests straight to the session. In the keyword and flood tests a second host keeps a search
 * of its own open, and its results are read at the end, so that harm leaking from one session into
 * another would show.
 */
#include "service/kservicehandler.h"
#include "servicefixture.h"

using namespace servicetest;
using ktarvex::server::KServiceHandler;
using Names = std::vector<std::string>;

TEST_F(ServiceTest, HostileKeywordsMatchNothingAndDisturbNoOne)
{
    Host victim = connect();
    search(victim, "report");
    Host hostile = connect();
    KServiceHandler handler(hostile.session);

    // The NUL case passes its length, 7, because a string built from the bare literal would end
    // after "rep".
    const std::string keywords[] = {
        std::string(1 << 20, 'o'),   // a megabyte: over the keyword cap
        "\xff\xfe\xc3",              // not UTF-8
        std::string("rep\0ort", 7),  // an embedded NUL
        "\"",                        // an unterminated phrase
        "|||!!!**??",                // operators only
    };
    for (const std::string& keyword : keywords) {
        SCOPED_TRACE(keyword.size() > 40 ? "huge keyword" : keyword);
        // Taken anew for each keyword, as every pass adds one notification; before + 1 ties the
        // wait to this search.
        const int before = hostile.notifier->count("searchDataChanged");
        bool replied = false;
        handler.searchAll([&] { replied = true; }, keyword);
        // No wait here: the reply has to run before searchAll returns, while the result may come
        // later.
        EXPECT_TRUE(replied);
        ASSERT_TRUE(waitForEvent(hostile, "searchDataChanged", before + 1));
        EXPECT_EQ(count(hostile, HitList::Files), 0);
    }
    // The cap itself still searches.
    bool replied = false;
    handler.searchAll([&] { replied = true; }, std::string(KServiceHandler::kMaxKeywordBytes, 'o'));
    EXPECT_TRUE(replied);

    EXPECT_EQ(names(victim, HitList::Files), Names({"report.docx", "report.pdf"}));
    // The one notification is from the victim's own search at the start.
    EXPECT_EQ(victim.notifier->count("searchDataChanged"), 1);
}

TEST_F(ServiceTest, HostileFiltersGetDefinedAnswers)
{
    Host host = connect();
    search(host, "o");
    filterByPath(host, "\xff\xfe/" + std::string(1 << 20, 'a'));
    EXPECT_EQ(host.notifier->events.back(), "setFilterByPathFinished(false)");
    filterByPath(host, treePathUtf8());
    EXPECT_EQ(host.notifier->events.back(), "setFilterByPathFinished(true)");
    EXPECT_EQ(count(host, HitList::Files), 5);

    filterType(host, std::string(1 << 20, ';'), true);
    EXPECT_EQ(count(host, HitList::Files), 0) << "an oversized type text matches nothing";
    // The unreadable first entry must not spoil the "pdf" after the semicolon.
    filterType(host, "\xff.\xfe;pdf", true);
    EXPECT_EQ(names(host, HitList::Files), Names({"report.pdf"}));
}

TEST_F(ServiceTest, HostThatFloodsRequestsIsDisconnectedAlone)
{
    Host calm = connect();
    search(calm, "song");
    Host flood = connect();
    ASSERT_EQ(m_server->sessionCount(), 2u);

    // Requests held behind a running search pile up until the cap.
    int answered = 0;
    flood.session->search(SearchMode::All, "o", [] {});
    // With <= the loop sends kMaxQueuedRequests + 1 counts, one more than may wait.
    for (size_t i = 0; i <= KSession::kMaxQueuedRequests; ++i)
        flood.session->count(HitList::Files, [&](int32_t) { ++answered; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_server->sessionCount() == 1; }));
    m_server->searchPool().waitForDone();
    // Delivers whatever the finished search posted, so the zeros below are not merely read too
    // early.
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(flood.notifier->count("searchDataChanged"), 0);

    EXPECT_EQ(names(calm, HitList::Files), Names({"song.mp3"}));
}
