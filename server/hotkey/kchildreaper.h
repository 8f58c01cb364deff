#pragma once

#include <sys/types.h>

#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <vector>

namespace ktarvex {
namespace server {

// Reaps the processes this server starts, from the event loop of the thread that owns it: a
// command may run for hours, and no thread should sit waiting for it.
class KChildReaper
{
public:
    KChildReaper();
    // Reaps those that have ended; the others pass to init when the server exits.
    ~KChildReaper();
    KChildReaper(const KChildReaper&) = delete;
    KChildReaper& operator=(const KChildReaper&) = delete;

    void watch(pid_t pid);
    std::vector<pid_t> watched() const;

private:
    struct Child
    {
        pid_t pid;
        int pidfd;  // -1 where the kernel has none: looked at by the timer instead
        std::unique_ptr<QSocketNotifier> ended;
    };
    void reapEnded();

    std::vector<Child> m_children;
    // Notifiers of children reaped, disabled: one may be the caller of reapEnded.
    std::vector<std::unique_ptr<QSocketNotifier>> m_retired;
    QTimer m_poll;
};

}  // namespace server
}  // namespace ktarvex
