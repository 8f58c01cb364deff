/*
 * Collects ended children without blocking. A watched pid gets a pidfd whose notifier fires when
 * the process ends, or relies on a shared one-second timer where no pidfd could be opened. Both
 * lead to one sweep over the whole list, so it does not matter which fired. The list has no lock,
 * so calls belong on the event loop's thread.
 */
#include "hotkey/kchildreaper.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ktarvex {
namespace server {

KChildReaper::KChildReaper()
{
    m_poll.setInterval(1000);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { reapEnded(); });
}

KChildReaper::~KChildReaper()
{
    reapEnded();
    for (Child& child : m_children) {
        // The notifier goes first, so it never watches a closed descriptor.
        child.ended.reset();
        if (child.pidfd >= 0)
            ::close(child.pidfd);
    }
}

void KChildReaper::watch(pid_t pid)
{
    Child child{pid, int(::syscall(SYS_pidfd_open, pid, 0)), nullptr};
    if (child.pidfd >= 0) {
        child.ended = std::make_unique<QSocketNotifier>(child.pidfd, QSocketNotifier::Read);
        QObject::connect(child.ended.get(), &QSocketNotifier::activated, [this] { reapEnded(); });
    } else if (!m_poll.isActive()) {
        m_poll.start();
    }
    m_children.push_back(std::move(child));
}

std::vector<pid_t> KChildReaper::watched() const
{
    std::vector<pid_t> pids;
    for (const Child& child : m_children)
        pids.push_back(child.pid);
    return pids;
}

void KChildReaper::reapEnded()
{
    std::vector<std::unique_ptr<QSocketNotifier>> retired;
    std::vector<Child> running;
    bool polled = false;
    for (Child& child : m_children) {
        pid_t rc;
        do {
            rc = ::waitpid(child.pid, nullptr, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        // Zero means still running; a reaped pid and an error such as ECHILD both drop the child
        // from the list.
        if (rc == 0) {
            polled |= child.pidfd < 0;
            running.push_back(std::move(child));
            continue;
        }
        if (child.ended) {
            child.ended->setEnabled(false);
            retired.push_back(std::move(child.ended));
        }
        if (child.pidfd >= 0)
            ::close(child.pidfd);
    }
    m_children.swap(running);
    // This sweep's notifiers live until a later sweep; the previous ones are destroyed when
    // retired goes out of scope.
    m_retired.swap(retired);
    if (!polled)
        m_poll.stop();
}

}  // namespace server
}  // namespace ktarvex
