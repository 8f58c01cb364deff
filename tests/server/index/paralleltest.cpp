#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/kblockcolumn.h"
#include "index/kindexparallel.h"

namespace {

using ktarvex::server::parallelFor;

// Blocks a task until another thread's task has begun, so a test does not depend on which
// thread the scheduler lets win; false when that never happens.
bool waitFor(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Searches run on several threads at once, and a sort inside a task starts tasks of its own:
// every task must run exactly once and every call return.
TEST(ParallelFor, ConcurrentAndNestedCallsRunEveryTaskOnce)
{
    constexpr size_t kCallers = 6, kOuter = 40, kInner = 25;
    std::vector<std::atomic<int>> runs(kCallers * kOuter * kInner);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                parallelFor(kOuter, [&](size_t o) {
                    parallelFor(kInner, [&](size_t i) {
                        if (round == 0)
                            ++runs[(c * kOuter + o) * kInner + i];
                    });
                });
            }
        });
    }
    for (std::thread& t : callers)
        t.join();
    for (const std::atomic<int>& r : runs)
        ASSERT_EQ(r.load(), 1);
}

TEST(ParallelFor, AnErrorInTheCallersTaskReachesTheCallerAfterTheOthersFinish)
{
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> running{0};
    std::atomic<bool> callerStarted{false};
    std::atomic<bool> overlapAfterReturn{false};
    bool thrown = false;
    try {
        // Workers hold their first task until the caller has one, so the caller always gets one.
        parallelFor(200, [&](size_t) {
            ++running;
            if (std::this_thread::get_id() == caller) {
                callerStarted = true;
                throw std::runtime_error("no memory");
            }
            EXPECT_TRUE(waitFor(callerStarted));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
        });
    } catch (const std::runtime_error&) {
        thrown = true;
        overlapAfterReturn = running.load() > 1;
    }
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(overlapAfterReturn.load());
    // The pool still works afterwards.
    std::atomic<int> count{0};
    parallelFor(100, [&](size_t) { ++count; });
    EXPECT_EQ(count.load(), 100);
}

TEST(ParallelFor, AnErrorInAWorkersTaskReachesTheCaller)
{
    if (ktarvex::server::indexThreads() < 2)
        GTEST_SKIP() << "no worker threads on one core";
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> workerStarted{false};
    // The caller holds its first task until a worker has one, so a worker always gets one.
    EXPECT_THROW(parallelFor(200,
                             [&](size_t) {
                                 if (std::this_thread::get_id() == caller) {
                                     EXPECT_TRUE(waitFor(workerStarted));
                                     return;
                                 }
                                 workerStarted = true;
                                 throw std::runtime_error("no memory");
                             }),
                 std::runtime_error);
    std::atomic<int> count{0};
    parallelFor(100, [&](size_t) { ++count; });
    EXPECT_EQ(count.load(), 100);
}

// Names are appended in runs that cross block ends: drained, the column gives back every value in
// order, in blocks no larger than one, and holds nothing after.
TEST(BlockColumn, DrainsWhatWasAddedInOrderAcrossBlocks)
{
    using ktarvex::server::KBlockColumn;
    KBlockColumn<char> names;
    KBlockColumn<uint64_t> refs;
    std::string expected;
    for (size_t i = 0; i < 3 * KBlockColumn<uint64_t>::kBlock + 5 ||
                       expected.size() < 3 * KBlockColumn<char>::kBlock + 5;
         ++i) {
        const std::string name = "name" + std::to_string(i) + std::string(i % 7, 'x');
        names.append(name.data(), name.size());
        expected += name;
        refs.push_back(uint64_t(i) << 40 | i);
    }
    ASSERT_EQ(names.size(), expected.size());
    const size_t count = refs.size();
    ASSERT_GT(count, KBlockColumn<uint64_t>::kBlock);

    std::string drained;
    names.drain([&](const char* c, size_t n) {
        EXPECT_LE(n, KBlockColumn<char>::kBlock);
        drained.append(c, n);
    });
    EXPECT_EQ(drained, expected);
    std::vector<uint64_t> values;
    refs.drain([&](const uint64_t* v, size_t n) { values.insert(values.end(), v, v + n); });
    ASSERT_EQ(values.size(), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(values[i], uint64_t(i) << 40 | i) << i;
    EXPECT_EQ(names.size(), 0u);
    size_t blocks = 0;
    names.drain([&](const char*, size_t) { ++blocks; });
    EXPECT_EQ(blocks, 0u);
}

}  // namespace
