#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "kthreadpool.h"

namespace ktarvex {
namespace server {

// Runs jobs one at a time, in the order they were posted, on a thread of its own or on a pool's
// workers. A job that throws is logged, and the next one runs.
class KSerialExecutor
{
public:
    // On a thread of its own, started with the first job.
    KSerialExecutor();
    // On the pool's workers, one at a time. The pool must outlive the executor and run what it
    // is given: a turn it drops (cancelQueued) would leave the executor waiting for it.
    explicit KSerialExecutor(KThreadPool& pool);
    ~KSerialExecutor();  // shutdown(KPending::Run) unless shut down before
    KSerialExecutor(const KSerialExecutor&) = delete;
    KSerialExecutor& operator=(const KSerialExecutor&) = delete;

    // False (and dropped) once shut down.
    bool post(std::function<void()> job);
    // Drops the jobs not started yet and says how many.
    size_t cancelQueued();
    // Returns when every job posted before the call has run or been dropped. Never from a job.
    void flush();
    // Takes no more jobs, runs or drops those queued, and returns once the last has finished.
    // Never from a job.
    void shutdown(KPending pending);

private:
    void runNext();
    void scheduleLocked();

    std::unique_ptr<KThreadPool> m_ownThread;
    KThreadPool& m_pool;
    std::mutex m_mutex;
    std::condition_variable m_progress;
    std::deque<std::function<void()>> m_jobs;
    uint64_t m_posted = 0, m_finished = 0;
    bool m_scheduled = false;  // a turn is queued on the pool or running
    bool m_closed = false;
};

}  // namespace server
}  // namespace ktarvex
