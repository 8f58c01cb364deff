#include "kindexparallel.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace ktarvex {
namespace server {
namespace detail {

namespace {

struct Job
{
    size_t tasks;
    void (*run)(void*, size_t);
    void* context;
    std::atomic<size_t> next{0};
    // Guarded by the pool's mutex: workers inside the job, and the first error of a task.
    size_t holders = 0;
    std::exception_ptr error;
    std::condition_variable released;
};

// Workers take tasks from the oldest job that still has some; the caller of a job works on it
// too, so a job always progresses even when every worker is busy elsewhere (or waits inside a
// task for a job of its own).
class Pool
{
public:
    static Pool& instance()
    {
        // Never destroyed: the workers may still wait on it while the process exits.
        static Pool* pool = new Pool(indexThreads() - 1);
        return *pool;
    }

    void run(Job& job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(&job);
        }
        m_wake.notify_all();
        work(job);
        // Every task is taken now; those not finished are in the hands of the holders.
        std::unique_lock<std::mutex> lock(m_mutex);
        removeLocked(&job);
        job.released.wait(lock, [&] { return job.holders == 0; });
        if (job.error)
            std::rethrow_exception(job.error);
    }

private:
    explicit Pool(unsigned workers)
    {
        for (unsigned i = 0; i < workers; ++i)
            std::thread([this] { serve(); }).detach();
    }

    // A failed task leaves the rest unstarted; its error reaches the job's caller.
    void work(Job& job)
    {
        try {
            for (size_t t = job.next++; t < job.tasks; t = job.next++)
                job.run(job.context, t);
        } catch (...) {
            job.next = job.tasks;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!job.error)
                job.error = std::current_exception();
        }
    }

    void removeLocked(Job* job)
    {
        for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
            if (*it == job) {
                m_jobs.erase(it);
                return;
            }
        }
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            Job* job = nullptr;
            while (!m_jobs.empty()) {
                if (m_jobs.front()->next.load() < m_jobs.front()->tasks) {
                    job = m_jobs.front();
                    break;
                }
                m_jobs.pop_front();  // every task taken; its caller waits for the rest
            }
            if (!job) {
                m_wake.wait(lock);
                continue;
            }
            // The job lives on the caller's stack until nobody holds it any more.
            ++job->holders;
            lock.unlock();
            work(*job);
            lock.lock();
            if (--job->holders == 0)
                job->released.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job*> m_jobs;
};

}  // namespace

void runParallel(size_t tasks, void (*run)(void*, size_t), void* context)
{
    Job job;
    job.tasks = tasks;
    job.run = run;
    job.context = context;
    Pool::instance().run(job);
}

}  // namespace detail
}  // namespace server
}  // namespace ktarvex
