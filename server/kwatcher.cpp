/*
 * Keeps a set of inotify watches on folders and turns the kernel's events into lists of changed
 * paths. Two maps, guarded by one mutex, tie each watch number to its path and back: adding and
 * removing folders update both, and the event reader uses them to name what changed. When the
 * kernel refuses more watches, a flag is set and one log message written, and callers are left to
 * rescan.
 */
#include "kwatcher.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>

#include "kxloggerlite.h"

namespace ktarvex {
namespace server {

namespace {

// A path that is a symlink or no folder makes the add fail, which addDir ignores.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::mutex g_hookMutex;
KWatcher::AddWatchFn g_addWatch;

int addWatch(int fd, const char* path, uint32_t mask)
{
    {
        // Held while the hook runs, so a hook must not call setAddWatchForTest.
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_addWatch)
            return g_addWatch(fd, path, mask);
    }
    return inotify_add_watch(fd, path, mask);
}

std::string maxUserWatches()
{
    QFile f(QStringLiteral("/proc/sys/fs/inotify/max_user_watches"));
    if (!f.open(QIODevice::ReadOnly))
        return "unknown";
    return f.readAll().trimmed().toStdString();
}

}  // namespace

void KWatcher::setAddWatchForTest(AddWatchFn fn)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_addWatch = std::move(fn);
}

KWatcher::KWatcher(QObject* parent) : QObject(parent)
{
    // Without IN_NONBLOCK the last read in readEvents would block once the queue is empty.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        KxLoggerLite::writeInfo(L"KTarvexServer",
                                L"inotify unavailable, live updates only by rescans");
        m_limitHit = true;
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

KWatcher::~KWatcher()
{
    // Goes first, so that it never watches a closed descriptor.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void KWatcher::addDir(const std::string& dir)
{
    if (m_fd < 0)
        return;
    const int wd = addWatch(m_fd, dir.c_str(), kMask);
    // Saved at once, since later calls may change errno.
    const int error = errno;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (wd < 0) {
            if (error == ENOSPC || error == ENOMEM)
                m_limitHit = true;
            else
                return;
        } else {
            // The kernel returns the same number for a folder it already watches. If 7 stood for
            // /a/x and the folder is now added as /a/y, the entry for /a/x goes and 7 means /a/y.
            auto old = m_pathOf.find(wd);
            if (old != m_pathOf.end())
                m_wdOf.erase(old->second);
            m_pathOf[wd] = dir;
            m_wdOf[dir] = wd;
            return;
        }
    }
    // Outside the block above, as reportLimit takes the same mutex.
    reportLimit();
}

void KWatcher::reportLimit()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_limitLogged)
            return;
        m_limitLogged = true;
    }
    const std::string limit = maxUserWatches();
    KxLoggerLite::writeInfo(
        L"KTarvexServer",
        QString::fromStdString(
            "inotify watch limit reached (fs.inotify.max_user_watches = " + limit +
            "); folders beyond it are kept current by periodic rescans. To watch all, raise it: "
            "sysctl fs.inotify.max_user_watches=1048576")
            .toStdWString());
}

// The path must not be empty, as its last character is read.
void KWatcher::removeBelow(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_wdOf.lower_bound(path);
    while (it != m_wdOf.end()) {
        const std::string& p = it->first;
        const bool below =
            p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 &&
                          (path.back() == '/' || p[path.size()] == '/'));
        if (!below) {
            // A sibling can sort between a folder and its content: for /a/b, /a/b-old comes before
            // /a/b/c, so it is skipped. Only a key without the prefix ends the search.
            if (p.compare(0, path.size(), path) != 0)
                break;
            ++it;
            continue;
        }
        inotify_rm_watch(m_fd, it->second);
        m_pathOf.erase(it->second);
        it = m_wdOf.erase(it);
    }
}

// Once true, it stays so.
bool KWatcher::limitHit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limitHit;
}

size_t KWatcher::watchCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pathOf.size();
}

void KWatcher::readEvents()
{
    alignas(struct inotify_event) char buffer[64 * 1024];
    std::vector<Event> events;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ssize_t pos = 0; pos < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + pos);
            // Advanced before the checks, so each continue moves on to the next record; len
            // includes the name's padding.
            pos += ssize_t(sizeof(struct inotify_event) + ev->len);
            // Comes before the lookup because an overflow belongs to no watch.
            if (ev->mask & IN_Q_OVERFLOW) {
                events.push_back(Event{std::string(), true});
                continue;
            }
            auto it = m_pathOf.find(ev->wd);
            if (it == m_pathOf.end())
                continue;
            // The kernel has dropped this watch, so both maps forget it.
            if (ev->mask & IN_IGNORED) {
                m_wdOf.erase(it->second);
                m_pathOf.erase(it);
                continue;
            }
            std::string path = it->second;
            // Events about the watched folder itself carry no name and report its own path.
            if (ev->len && ev->name[0]) {
                if (path.back() != '/')
                    path += '/';
                path += ev->name;
            }
            events.push_back(Event{std::move(path), false});
        }
    }
    // Called without the mutex, so the handler may add or remove folders.
    if (!events.empty() && m_handler)
        m_handler(std::move(events));
}

}  // namespace server
}  // namespace ktarvex
