#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kplatform.h"
#include "kplatform_p.h"

namespace {
// A probe holds a shared lock for an instant; a few short retries keep it from being taken for
// another owner.
constexpr int kProbeRetries = 5;
constexpr auto kProbeRetryDelay = std::chrono::milliseconds(10);
}  // namespace

KInstanceLock::~KInstanceLock()
{
    release();
}

KLockResult KInstanceLock::acquire(const std::wstring& name)
{
    release();
    const QByteArray path = instanceLockPath(name);
    if (path.isEmpty()) {
        return KLockResult::Failed;
    }
    // The file is never unlinked: removing it would let a second owner lock a new file while the
    // first still holds the old one.
    const int fd =
        ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        return KLockResult::Failed;
    }
    int retries = 0;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return KLockResult::Acquired;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK || retries++ == kProbeRetries) {
            break;
        }
        std::this_thread::sleep_for(kProbeRetryDelay);
    }
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? KLockResult::HeldElsewhere : KLockResult::Failed;
}

void KInstanceLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
