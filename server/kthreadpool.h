#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace ktarvex {
namespace server {

// What a shutdown does with the work that has not started yet.
enum class KPending
{
    Run,   // runs it first
    Drop,  // drops it
};

// Runs work; what it throws is logged and goes no further, since a worker has no caller to
// take it.
void runLoggingErrors(const std::function<void()>& work);

// Worker threads, started as work arrives up to a fixed number and kept until the pool ends: a
// dozen threads started for every search cost more than a selective search itself. Two kinds of
// work: queued tasks, run in order of arrival, and parallel loops, whose caller works on them
// too and waits for them; idle workers serve loops first, since their callers are waiting.
class KThreadPool
{
public:
    // With no threads at all, only loops run, on their callers' threads.
    explicit KThreadPool(unsigned maxThreads);
    ~KThreadPool();  // shutdown(KPending::Run) unless shut down before
    KThreadPool(const KThreadPool&) = delete;
    KThreadPool& operator=(const KThreadPool&) = delete;

    // The cores this process may run on (taskset, cgroups), not the machine's: more threads than
    // that only take turns.
    static unsigned affinityThreads();
    // The process's pool for parallel loops: affinityThreads() threads with the caller's.
    static KThreadPool& shared();

    // Queues a task; false (and dropped) once the pool is shut down, or when it has no threads
    // to run it. A task that throws is logged, and the pool goes on with the next.
    bool start(std::function<void()> task);
    // Drops the tasks not started yet and says how many.
    size_t cancelQueued();
    // Returns when no task is queued or running.
    void waitForDone();
    // Takes no more tasks, runs or drops those queued, and joins every worker. Never from a task
    // of this pool.
    void shutdown(KPending pending);

    // Runs fn(i) for every i in [0, tasks) on the idle workers and the caller's thread, and
    // returns when all have finished. Safe from several threads at once and from inside a task;
    // the first error of a task reaches the caller, and the tasks not started by then never run.
    template <typename Fn>
    void forEach(size_t tasks, Fn&& fn)
    {
        using F = std::remove_reference_t<Fn>;
        runLoop(
            tasks, [](void* context, size_t task) { (*static_cast<F*>(context))(task); },
            const_cast<void*>(static_cast<const void*>(&fn)));
    }

private:
    struct Loop;

    void runLoop(size_t tasks, void (*run)(void*, size_t), void* context);
    void workOn(Loop& loop);
    Loop* loopWithTasksLocked();
    void removeLoopLocked(Loop* loop);
    void addWorkersLocked(size_t wanted);
    void serve();

    const unsigned m_maxThreads;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::deque<Loop*> m_loops;
    std::vector<std::thread> m_threads;
    size_t m_waiting = 0;  // workers with nothing to do
    size_t m_running = 0;  // queued tasks being run
    bool m_stopping = false;
};

}  // namespace server
}  // namespace ktarvex
