#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kserialexecutor.h"
#include "kthreadpool.h"
#include "testsupport.h"

namespace {

using ktarvex::server::KPending;
using ktarvex::server::KSerialExecutor;
using ktarvex::server::KThreadPool;

constexpr int kPatienceMs = 20000;

// A task that holds its worker until the test lets it go.
struct Gate
{
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> entered{false};
    std::function<void()> wait()
    {
        return [this, f = opened] {
            entered = true;
            f.wait();
        };
    }
    bool waitUntilEntered() const
    {
        return testsupport::waitUntil([this] { return entered.load(); }, kPatienceMs);
    }
};

struct ShutdownRow
{
    const char* name;
    KPending pending;
    int queuedThatRun;
};
const ShutdownRow kShutdownRows[] = {{"run", KPending::Run, 3}, {"drop", KPending::Drop, 0}};

// The work behind a busy worker, when shutdown comes: all of it runs, or none of it.
TEST(KThreadPool, ShutdownRunsOrDropsTheQueuedTasksAndRefusesNewOnes)
{
    for (const ShutdownRow& row : kShutdownRows) {
        SCOPED_TRACE(row.name);
        KThreadPool pool(1);
        Gate gate;
        std::atomic<bool> firstDone{false};
        std::atomic<int> queuedRan{0};
        ASSERT_TRUE(pool.start([&, wait = gate.wait()] {
            wait();
            firstDone = true;
        }));
        ASSERT_TRUE(gate.waitUntilEntered());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pool.start([&] { ++queuedRan; }));
        // Opens the gate only once the pool refuses work: the shutdown has begun by then.
        std::thread opener([&] {
            testsupport::waitUntil([&] { return !pool.start([] {}); }, kPatienceMs);
            gate.open.set_value();
        });
        pool.shutdown(row.pending);
        opener.join();
        EXPECT_TRUE(firstDone);
        EXPECT_EQ(queuedRan.load(), row.queuedThatRun);
        EXPECT_FALSE(pool.start([] {}));
    }
}

TEST(KThreadPool, CancelQueuedDropsOnlyWhatHasNotStarted)
{
    KThreadPool pool(1);
    Gate gate;
    std::atomic<bool> firstDone{false};
    std::atomic<int> queuedRan{0};
    pool.start([&, wait = gate.wait()] {
        wait();
        firstDone = true;
    });
    ASSERT_TRUE(gate.waitUntilEntered());
    pool.start([&] { ++queuedRan; });
    pool.start([&] { ++queuedRan; });
    EXPECT_EQ(pool.cancelQueued(), 2u);
    gate.open.set_value();
    pool.waitForDone();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(queuedRan.load(), 0);
    // Still serving.
    pool.start([&] { ++queuedRan; });
    pool.waitForDone();
    EXPECT_EQ(queuedRan.load(), 1);
}

// The walk runs its workers' loops this way; without threads (one core) the caller does it all,
// and a task queued there would never run.
TEST(KThreadPool, ForEachRunsEveryTaskOnceWithAnyNumberOfWorkers)
{
    for (unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        KThreadPool pool(threads);
        std::vector<std::atomic<int>> runs(64);
        pool.forEach(runs.size(), [&](size_t i) { ++runs[i]; });
        for (const std::atomic<int>& r : runs)
            ASSERT_EQ(r.load(), 1);
        EXPECT_EQ(pool.start([] {}), threads > 0);
    }
}

// --- the serial executor --------------------------------------------------------------------

// Typed over where the jobs run: a thread of the executor's own, or a pool shared with others.
struct Placement
{
    const char* name;
    bool onPool;
};
const Placement kPlacements[] = {{"own thread", false}, {"on a pool", true}};

struct Executor
{
    explicit Executor(bool onPool)
        : pool(onPool ? std::make_unique<KThreadPool>(4) : nullptr),
          executor(pool ? std::make_unique<KSerialExecutor>(*pool)
                        : std::make_unique<KSerialExecutor>())
    {
    }
    std::unique_ptr<KThreadPool> pool;
    std::unique_ptr<KSerialExecutor> executor;
};

TEST(KSerialExecutor, RunsJobsOneAtATimeInOrderAndFlushWaitsForThem)
{
    for (const Placement& placement : kPlacements) {
        SCOPED_TRACE(placement.name);
        Executor e(placement.onPool);
        std::vector<int> order;  // unguarded: only one job may touch it at a time
        std::atomic<int> inside{0}, overlaps{0};
        for (int i = 0; i < 300; ++i) {
            e.executor->post([&, i] {
                if (++inside > 1)
                    ++overlaps;
                order.push_back(i);
                // Other work on the same pool meanwhile must not break the order.
                if (e.pool && i % 10 == 0)
                    e.pool->start([] {});
                --inside;
            });
        }
        e.executor->flush();
        ASSERT_EQ(order.size(), 300u);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(order[size_t(i)], i);
        EXPECT_EQ(overlaps.load(), 0);
    }
}

TEST(KSerialExecutor, ShutdownLetsTheRunningJobFinishAndRunsOrDropsTheRest)
{
    for (const Placement& placement : kPlacements) {
        for (const ShutdownRow& row : kShutdownRows) {
            SCOPED_TRACE(std::string(placement.name) + ", " + row.name);
            Executor e(placement.onPool);
            Gate gate;
            std::atomic<bool> firstDone{false};
            std::atomic<int> queuedRan{0};
            e.executor->post([&, wait = gate.wait()] {
                wait();
                firstDone = true;
            });
            ASSERT_TRUE(gate.waitUntilEntered());
            for (int i = 0; i < 3; ++i)
                e.executor->post([&] { ++queuedRan; });
            std::thread opener([&] {
                testsupport::waitUntil([&] { return !e.executor->post([] {}); }, kPatienceMs);
                gate.open.set_value();
            });
            e.executor->shutdown(row.pending);
            opener.join();
            EXPECT_TRUE(firstDone);
            EXPECT_EQ(queuedRan.load(), row.queuedThatRun);
            // Nothing of it is left behind on the pool.
            if (e.pool)
                e.pool->waitForDone();
            EXPECT_FALSE(e.executor->post([] {}));
        }
    }
}

// An error in one piece of background work must neither end the server nor stop the rest.
TEST(ServerThreads, AThrowingTaskIsLoggedAndTheNextRuns)
{
    KThreadPool pool(1);
    KSerialExecutor executor;
    struct Row
    {
        const char* name;
        std::function<void(std::function<void()>)> post;
        std::function<void()> wait;
    };
    const Row rows[] = {
        {"pool", [&](std::function<void()> task) { pool.start(std::move(task)); },
         [&] { pool.waitForDone(); }},
        {"serial executor", [&](std::function<void()> job) { executor.post(std::move(job)); },
         [&] { executor.flush(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture log;
        std::atomic<bool> nextRan{false};
        row.post([] { throw std::runtime_error("no space left"); });
        row.post([&] { nextRan = true; });
        row.wait();
        EXPECT_TRUE(nextRan);
        const std::vector<std::wstring> lines = log.messages(L"KTarvexServer");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(L"no space left"), std::wstring::npos);
    }
}

}  // namespace
