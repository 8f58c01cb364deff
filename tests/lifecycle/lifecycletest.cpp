/*
 * Drives the client from finding the server through connecting and initializing to losing the
 * connection, judging it by the lines it logs and the signals the engine emits. The tests set up
 * the fake platform and the test server, call initial, and then either let the event loop run with
 * waitUntil or run the client's slots by hand with invoke. Nothing queued is delivered between two
 * hand-run steps, so what the log holds there is exact. Comparing the whole log, or its part after
 * a remembered size, makes a step that runs twice show up as an extra line.
 */
#include <gtest/gtest.h>

#include "lifecyclefixture.h"

using namespace lifecycletest;
using Access = KTarvexClientPrivateTestAccess;
using testsupport::waitUntil;
using Lines = std::vector<std::wstring>;

namespace {

// Lines from the given one on.
Lines from(const Lines& all, size_t first)
{
    // Clamping keeps a start beyond the end from forming an invalid iterator: with 3 lines and a
    // start of 5 the result is empty, and the comparison fails with a readable message.
    return Lines(all.begin() + std::min(first, all.size()), all.end());
}

TEST_F(LifecycleTest, ServerAlreadyRunningConnectsOnTheNextTurnAndInitializes)
{
    ASSERT_TRUE(server.listen());
    engine->initial(true);
    // The loop has not run yet, so these lines come from initial itself. The fake lock is found at
    // once, which is why no queryServerRunning line appears and nothing is launched.
    EXPECT_EQ(lifecycleLines(), (Lines{L"init", L"initCobClient"}));
    EXPECT_TRUE(platform.launches.empty());
    ASSERT_NE(Access::channel(d()), nullptr);
    // The first attempt waits for the 0 ms timer.
    EXPECT_EQ(Access::channel(d())->state(), UnconnectedState);

    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    EXPECT_EQ(lifecycleLines(),
              (Lines{L"init", L"initCobClient", L"onServerRunning", L"onStateChanged Connected",
                     L"Connect Server Success", L"onInitialized"}));
    EXPECT_EQ(connected->count(), 1);
    EXPECT_EQ(initializedError->count(), 0);
    EXPECT_TRUE(engine->isInitialized());
    EXPECT_EQ(server.service->initialCalls, 1);
    EXPECT_EQ(Access::tries(d()), 1);

    // Once under way or done, initial is ignored; the pending attempt timer finds nothing to do.
    const size_t before = lifecycleLines().size();
    engine->initial(true);
    invoke("onTryConnectServer");
    // An initial that was not ignored would put its own init line first, and a second connect
    // would raise the accepted count above 1.
    EXPECT_EQ(from(lifecycleLines(), before), (Lines{L"onTryConnectServer"}));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(server.service->initialCalls, 1);
}

TEST_F(LifecycleTest, MutexNeverAppearingFailsOnceAndAHostRetryingFromItsSlotIsServed)
{
    platform.serverRunning = false;
    engine->initial(false);
    EXPECT_EQ(platform.launches.size(), 1u);
    const auto channel = Access::channel(d());
    const auto stub = Access::stub(d());
    // Nine runs leave the series one short of giving up, so the retry can be put in place before
    // the tenth reports the failure.
    for (int i = 0; i < 9; ++i) {
        invoke("onQueryServerRunning");
    }
    EXPECT_EQ(initializedError->count(), 0);
    // This runs inside the error slot before initial is called again, so the second series finds
    // the lock present and an endpoint to connect to.
    retryFromTheErrorSlot([&] {
        ASSERT_TRUE(server.listen());
        platform.serverRunning = true;
    });
    invoke("onQueryServerRunning");
    Lines expected{L"init", L"initCobClient"};
    for (int i = 1; i <= 10; ++i) {
        expected.push_back(QStringLiteral("queryServerRunning count: %1").arg(i).toStdWString());
    }
    // The retry starts over at once, reusing the connection objects.
    expected.insert(expected.end(), {L"Server Run Failed", L"init", L"initCobClient"});
    // No loop turn lies between the failing check and this comparison, so the retry's init lines
    // prove that it started inside the signal and was not refused as already under way.
    EXPECT_EQ(lifecycleLines(), expected);
    EXPECT_EQ(initializedError->count(), 1);
    EXPECT_EQ(Access::channel(d()), channel);
    EXPECT_EQ(Access::stub(d()), stub);
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    // Counting from the end of the expected lines skips the first series. The retry goes straight
    // to onServerRunning, with no further check logged.
    EXPECT_EQ(from(lifecycleLines(), expected.size()).front(), L"onServerRunning");
    EXPECT_EQ(initializedError->count(), 1);
}

TEST_F(LifecycleTest, NeverConnectingFailsAfterTenAttemptsAndAHostRetryingFromItsSlotIsServed)
{
    engine->initial(false);
    // Nothing listens yet, so the attempt made by the client's own timer fails. The nine below
    // bring the failures to ten without waiting out the period between tries.
    ASSERT_TRUE(waitUntil([&] { return connectFailures() == 1; }));
    for (int i = 0; i < 9; ++i) {
        invoke("onTryConnectServer");
    }
    EXPECT_EQ(connectFailures(), 10);
    EXPECT_EQ(initializedError->count(), 0);
    retryFromTheErrorSlot([&] { ASSERT_TRUE(server.listen()); });
    // The eleventh run makes no further attempt: the failure count stays at 10 and the error is
    // emitted instead.
    invoke("onTryConnectServer");
    EXPECT_EQ(connectFailures(), 10);
    EXPECT_EQ(initializedError->count(), 1);
    const Lines tail{L"onTryConnectServer", L"Connect Server Failed", L"init", L"initCobClient"};
    const Lines all = lifecycleLines();
    // The smaller of the two sizes is subtracted so that a log shorter than four lines starts at 0
    // rather than wrapping around the unsigned difference.
    EXPECT_EQ(from(all, all.size() - std::min(all.size(), tail.size())), tail);
    // A failed connect is not a disconnection.
    EXPECT_EQ(disconnected->count(), 0);

    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    EXPECT_EQ(initializedError->count(), 1);
    EXPECT_EQ(connected->count(), 1);
}

TEST_F(LifecycleTest, AnAttemptFindingTheChannelConnectedSucceedsWithoutTheSignal)
{
    ASSERT_TRUE(server.listen());
    server.service->answer = ScriptedServer::InitialAnswer::Never;
    engine->initial(false);
    // Both steps run before the loop can deliver the channel's notification.
    invoke("onServerRunning");
    ASSERT_EQ(Access::channel(d())->state(), ConnectedState);
    invoke("onTryConnectServer");
    EXPECT_EQ(lifecycleLines(), (Lines{L"init", L"initCobClient", L"onServerRunning",
                                       L"onTryConnectServer", L"Connect Server Success"}));
    EXPECT_EQ(connected->count(), 0);
    ASSERT_TRUE(waitUntil([&] { return server.service->initialCalls == 1; }));

    // The notification still comes, and sends nothing more.
    ASSERT_TRUE(waitUntil([&] { return connected->count() == 1; }));
    EXPECT_EQ(lifecycleLines().back(), L"onStateChanged Connected");
    // The condition can never hold, so this simply runs the loop for 50 ms, time in which a second
    // initial request would reach the server.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.service->initialCalls, 1);
    EXPECT_EQ(server.accepted, 1);
}

TEST_F(LifecycleTest, AFalseAnswerWaitsForTheServersInitializedCall)
{
    ASSERT_TRUE(server.listen());
    server.service->answer = ScriptedServer::InitialAnswer::False;
    engine->initial(false);
    // Both are awaited because the server may count the request before or after the client's
    // signal is seen. The pause that follows gives the false answer time to arrive.
    ASSERT_TRUE(
        waitUntil([&] { return server.service->initialCalls == 1 && connected->count() == 1; }));
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(initialized->count(), 0);
    EXPECT_FALSE(engine->isInitialized());
    EXPECT_TRUE(Access::initializing(d()));

    bool answered = false;
    // The server calls the client here, the reverse of the other requests. The callback runs once
    // the reply is back, so the wait below covers the whole round trip as well as the signal.
    server.stub().initialized([&](pellum::tarvex::ktarvexservicesCobClient* c) {
        c->recv_initialized();
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1 && answered; }));
    EXPECT_TRUE(engine->isInitialized());
    EXPECT_FALSE(Access::initializing(d()));
    EXPECT_EQ(lifecycleLines().back(), L"onInitialized");
}

TEST_F(LifecycleTest, ASecondConnectedNotificationOnlyRepeatsTheSignal)
{
    ASSERT_TRUE(server.listen());
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    const size_t before = lifecycleLines().size();
    // Calling the handler directly imitates a repeated notification on a live connection. The
    // signal count goes from 1 to 2, while the server still sees a single initial.
    Access::handler(d())->onConnected();
    EXPECT_EQ(from(lifecycleLines(), before), (Lines{L"onStateChanged Connected"}));
    EXPECT_EQ(connected->count(), 2);
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.service->initialCalls, 1);
}

TEST_F(LifecycleTest, ADisconnectionWhenReadyResetsAndANewInitialReconnectsOverTheSameChannel)
{
    ASSERT_TRUE(server.listen());
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    const auto channel = Access::channel(d());
    const auto stub = Access::stub(d());

    server.closeConnections();
    ASSERT_TRUE(waitUntil([&] { return disconnected->count() == 1; }));
    EXPECT_EQ(lifecycleLines().back(), L"onStateChanged Disconnected");
    EXPECT_FALSE(engine->isInitialized());
    EXPECT_FALSE(Access::connected(d()));
    // With the count back at 0, the next initial gets a full series of attempts instead of what
    // the last one left.
    EXPECT_EQ(Access::tries(d()), 0);
    EXPECT_EQ(Access::stub(d()), stub);

    // Requests now fail to send and get their failure answers.
    QSignalSpy counts(engine.get(), SIGNAL(sigDirsCount(int)));
    QSignalSpy sorted(engine.get(), SIGNAL(sigSortByFileNameFinished(bool)));
    engine->getDirsCount();
    engine->sortByFileName();
    // The sort's failure answer must already be there when the call returns, whereas the directory
    // count below is allowed to come on a later loop turn.
    ASSERT_EQ(sorted.count(), 1);
    EXPECT_FALSE(sorted.at(0).at(0).toBool());
    ASSERT_TRUE(waitUntil([&] { return counts.count() == 1; }));
    EXPECT_EQ(counts.at(0).at(0).toInt(), 0);
    const Lines client = lines(L"KTarvexClientPrivate");
    EXPECT_NE(
        std::find(client.begin(), client.end(), L"getDirsCount exception Channel not connected"),
        client.end());

    // Starting from an empty log lets the reconnection be compared in full with the sequence of a
    // first start. The spies are not cleared, hence the wait for a second initialized signal.
    log.clear();
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 2; }));
    EXPECT_EQ(Access::channel(d()), channel);
    EXPECT_EQ(Access::stub(d()), stub);
    EXPECT_EQ(lifecycleLines(),
              (Lines{L"init", L"initCobClient", L"onServerRunning", L"onStateChanged Connected",
                     L"Connect Server Success", L"onInitialized"}));
    EXPECT_EQ(server.accepted, 2);
}

TEST_F(LifecycleTest, AnInitialThatCannotBeSentFailsTheInitialization)
{
    ASSERT_TRUE(server.listen());
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    server.closeConnections();
    ASSERT_TRUE(waitUntil([&] { return disconnected->count() == 1; }));

    const size_t before = lifecycleLines().size();
    // Entering this step by hand while the channel is down makes the sending of initial throw. The
    // exception must end as one initializedError, and the connected flag set by this step stays
    // set.
    d()->connectSucceeded();
    EXPECT_EQ(from(lifecycleLines(), before),
              (Lines{L"Connect Server Success", L"init exception Channel not connected"}));
    EXPECT_EQ(initializedError->count(), 1);
    EXPECT_TRUE(Access::connected(d()));
}

TEST_F(LifecycleTest, DestroyingTheEngineWithCallsInFlightRunsNothingAfterwards)
{
    ASSERT_TRUE(server.listen());
    engine->initial(false);
    ASSERT_TRUE(waitUntil([&] { return initialized->count() == 1; }));
    engine->getDirsCount();
    // The server keeps the callback instead of answering, which leaves a request open on the
    // client's side when the engine is destroyed.
    ASSERT_TRUE(waitUntil([&] { return server.service->heldCounts.size() == 1; }));
    // A server call on its way while the engine goes.
    bool serverCallAnswered = false;
    server.stub().sortByFileNameFinished(
        [&](pellum::tarvex::ktarvexservicesCobClient*) { serverCallAnswered = true; }, true);

    initialized.reset();
    initializedError.reset();
    connected.reset();
    disconnected.reset();
    engine.reset();
    // The late answer is given before the loop has run again, so it is written for a client that
    // no longer exists. It must neither crash nor be delivered.
    server.service->heldCounts.front()(42);
    EXPECT_TRUE(waitUntil([&] { return server.disconnects == 1; }));
    EXPECT_FALSE(serverCallAnswered);
}

}  // namespace
