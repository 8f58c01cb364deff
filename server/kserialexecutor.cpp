/*
 * Runs posted jobs one after the other on a KThreadPool. post queues a job and asks the pool for a
 * turn if none is under way; runNext runs one job and asks for another turn while jobs remain.
 * m_scheduled keeps it to one turn at a time, and the counts m_posted and m_finished tell flush
 * when to return.
 */
#include "kserialexecutor.h"

namespace ktarvex {
namespace server {

KSerialExecutor::KSerialExecutor()
    : m_ownThread(std::make_unique<KThreadPool>(1)), m_pool(*m_ownThread)
{
}

KSerialExecutor::KSerialExecutor(KThreadPool& pool) : m_pool(pool) {}

KSerialExecutor::~KSerialExecutor()
{
    shutdown(KPending::Run);
}

bool KSerialExecutor::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return false;
    m_jobs.push_back(std::move(job));
    ++m_posted;
    if (!m_scheduled)
        scheduleLocked();
    return true;
}

// One job per turn: on a shared pool, the tasks queued behind a turn get their go in between.
void KSerialExecutor::scheduleLocked()
{
    m_scheduled = true;
    // The turn holds a bare this, so shutdown waits for m_scheduled to clear before the object may
    // go.
    if (!m_pool.start([this] { runNext(); })) {
        // The pool is shut down under us: nothing will run what is left.
        m_finished += m_jobs.size();
        m_jobs.clear();
        m_scheduled = false;
        m_progress.notify_all();
    }
}

void KSerialExecutor::runNext()
{
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The queue may have been emptied after this turn was asked for.
        if (m_jobs.empty()) {
            m_scheduled = false;
            m_progress.notify_all();
            return;
        }
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
    }
    runLoggingErrors(job);
    // What the job captured is released outside the lock, and before the job counts as finished.
    job = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_finished;
    if (m_jobs.empty())
        m_scheduled = false;
    else
        scheduleLocked();
    m_progress.notify_all();
}

size_t KSerialExecutor::cancelQueued()
{
    // Declared before the lock, so the dropped jobs are destroyed after it is released.
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_jobs);
    m_finished += dropped.size();
    m_progress.notify_all();
    return dropped.size();
}

void KSerialExecutor::flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t target = m_posted;
    m_progress.wait(lock, [&] { return m_finished >= target; });
}

void KSerialExecutor::shutdown(KPending pending)
{
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_closed = true;
        if (pending == KPending::Drop) {
            m_finished += m_jobs.size();
            dropped.swap(m_jobs);
        }
        m_progress.wait(lock, [&] { return !m_scheduled; });
    }
    if (m_ownThread)
        m_ownThread->shutdown(KPending::Run);
}

}  // namespace server
}  // namespace ktarvex
