#include "kthreadpool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "kserverlog.h"

namespace ktarvex {
namespace server {

struct KThreadPool::Loop
{
    size_t tasks;
    void (*run)(void*, size_t);
    void* context;
    std::atomic<size_t> next{0};
    // Guarded by the pool's mutex: workers inside the loop, and the first error of a task.
    size_t holders = 0;
    std::exception_ptr error;
    std::condition_variable released;
};

KThreadPool::KThreadPool(unsigned maxThreads) : m_maxThreads(maxThreads) {}

KThreadPool::~KThreadPool()
{
    shutdown(KPending::Run);
}

unsigned KThreadPool::affinityThreads()
{
    static const unsigned threads = [] {
        cpu_set_t set;
        unsigned n = 0;
        if (::sched_getaffinity(0, sizeof(set), &set) == 0)
            n = unsigned(CPU_COUNT(&set));
        if (n == 0)
            n = std::thread::hardware_concurrency();
        return n ? std::min(n, 16u) : 4u;
    }();
    return threads;
}

KThreadPool& KThreadPool::shared()
{
    static KThreadPool pool(affinityThreads() - 1);
    return pool;
}

bool KThreadPool::start(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_maxThreads == 0)
            return false;
        m_tasks.push_back(std::move(task));
        try {
            addWorkersLocked(m_tasks.size());
        } catch (...) {
            m_tasks.pop_back();
            throw;
        }
    }
    m_wake.notify_one();
    return true;
}

size_t KThreadPool::cancelQueued()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_tasks);
        if (m_running == 0)
            m_idle.notify_all();
    }
    return dropped.size();
}

void KThreadPool::waitForDone()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [&] { return m_tasks.empty() && m_running == 0; });
}

void KThreadPool::shutdown(KPending pending)
{
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pending == KPending::Drop)
            dropped.swap(m_tasks);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.notify_all();
}

// A thread that cannot be had leaves the work to those there are; with none at all, a queued
// task would never run, so the caller hears of it.
void KThreadPool::addWorkersLocked(size_t wanted)
{
    while (!m_stopping && m_waiting < wanted && m_threads.size() < m_maxThreads) {
        try {
            m_threads.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            if (m_threads.empty())
                throw;
            return;
        }
        ++m_waiting;  // counted idle until it has looked for work
    }
}

void runLoggingErrors(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        serverError(QStringLiteral("background task failed: %1").arg(e.what()));
    } catch (...) {
        serverError(QStringLiteral("background task failed"));
    }
}

void KThreadPool::serve()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    --m_waiting;
    for (;;) {
        if (Loop* loop = loopWithTasksLocked()) {
            // The loop lives on its caller's stack until nobody holds it any more.
            ++loop->holders;
            lock.unlock();
            workOn(*loop);
            lock.lock();
            if (--loop->holders == 0)
                loop->released.notify_all();
            continue;
        }
        if (!m_tasks.empty()) {
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            ++m_running;
            lock.unlock();
            runLoggingErrors(task);
            task = nullptr;  // what it holds may be large: freed outside the lock
            lock.lock();
            if (--m_running == 0 && m_tasks.empty())
                m_idle.notify_all();
            continue;
        }
        if (m_stopping)
            return;
        ++m_waiting;
        m_wake.wait(lock);
        --m_waiting;
    }
}

KThreadPool::Loop* KThreadPool::loopWithTasksLocked()
{
    while (!m_loops.empty()) {
        Loop* loop = m_loops.front();
        if (loop->next.load() < loop->tasks)
            return loop;
        m_loops.pop_front();  // every task taken; its caller waits for the rest
    }
    return nullptr;
}

void KThreadPool::removeLoopLocked(Loop* loop)
{
    auto it = std::find(m_loops.begin(), m_loops.end(), loop);
    if (it != m_loops.end())
        m_loops.erase(it);
}

// A failed task leaves the rest unstarted; its error reaches the loop's caller.
void KThreadPool::workOn(Loop& loop)
{
    try {
        for (size_t t = loop.next++; t < loop.tasks; t = loop.next++)
            loop.run(loop.context, t);
    } catch (...) {
        loop.next = loop.tasks;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!loop.error)
            loop.error = std::current_exception();
    }
}

// The caller works on its own loop too, so a loop always progresses even when every worker is
// busy elsewhere, waits inside a task for a loop of its own, or there is no worker at all.
void KThreadPool::runLoop(size_t tasks, void (*run)(void*, size_t), void* context)
{
    Loop loop;
    loop.tasks = tasks;
    loop.run = run;
    loop.context = context;
    bool shared = false;
    if (tasks > 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping && m_maxThreads > 0) {
            m_loops.push_back(&loop);
            shared = true;
            try {
                addWorkersLocked(tasks - 1);
            } catch (const std::system_error&) {
            }
        }
    }
    if (shared)
        m_wake.notify_all();
    workOn(loop);
    if (shared) {
        // Every task is taken now; those not finished are in the hands of the holders.
        std::unique_lock<std::mutex> lock(m_mutex);
        removeLoopLocked(&loop);
        loop.released.wait(lock, [&] { return loop.holders == 0; });
    }
    if (loop.error)
        std::rethrow_exception(loop.error);
}

}  // namespace server
}  // namespace ktarvex
