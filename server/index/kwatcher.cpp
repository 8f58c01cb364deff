#include "index/kwatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "index/klongpath.h"
#include "kserverlog.h"

namespace ktarvex {
namespace server {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::mutex g_hookMutex;
KWatcher::AddWatchFn g_addWatch;

int addWatch(int fd, const char* path, uint32_t mask)
{
    {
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

bool canOpenDir(const std::string& dir, bool followLink)
{
    const int fd = openLongPath(dir, O_RDONLY | O_DIRECTORY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

void KWatcher::setAddWatchForTest(AddWatchFn fn)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_addWatch = std::move(fn);
}

KWatcher::KWatcher(QObject* parent) : QObject(parent)
{
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        serverWarning(QStringLiteral("inotify unavailable, live updates only by rescans"));
        m_limitHit = true;
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

KWatcher::~KWatcher()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<KWatcher::Watch>::iterator KWatcher::lowerBound(int wd)
{
    return std::lower_bound(m_watches.begin(), m_watches.end(), wd,
                            [](const Watch& w, int x) { return w.wd < x; });
}

std::vector<KWatcher::Watch>::iterator KWatcher::findWatch(int wd)
{
    auto it = lowerBound(wd);
    return it != m_watches.end() && it->wd == wd && it->length != kGone ? it : m_watches.end();
}

void KWatcher::forget(std::vector<Watch>::iterator it)
{
    m_full = false;  // a watch given back may be had again
    --m_live;
    m_liveBytes -= it->length;
    it->length = kGone;
}

// Gone watches stay in place (an IN_IGNORED for each folder of a deleted tree must not move the
// whole list every time) until they, or their paths, outnumber the live ones.
void KWatcher::compactIfSparse()
{
    if (m_watches.size() < 2 * m_live + 64 && m_pool.size() < 2 * m_liveBytes + 4096)
        return;
    std::string pool;
    pool.reserve(m_liveBytes);
    size_t k = 0;
    for (const Watch& w : m_watches) {
        if (w.length == kGone)
            continue;
        const uint32_t offset = uint32_t(pool.size());
        pool.append(m_pool, w.offset, w.length);
        m_watches[k++] = Watch{w.wd, offset, w.length};
    }
    m_watches.resize(k);
    m_watches.shrink_to_fit();
    m_pool.swap(pool);
}

void KWatcher::addDir(const std::string& dir, bool followLink)
{
    if (m_fd < 0)
        return;
    {
        // Past the limit every add fails after a full path lookup; on a large tree that is most
        // of its folders, one at a time, while the walk waits for them. Only a walk that began
        // with nothing watched skips them: in any other, a folder may hold a watch already.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_full) {
            ++m_unwatched;
            return;
        }
    }
    uint32_t mask = followLink ? kMask & ~IN_DONT_FOLLOW : kMask;
    // Beyond PATH_MAX only the open folder can name itself; that name is a link to follow.
    const int longFd =
        dir.size() < PATH_MAX ? -1 : openLongPath(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (longFd >= 0)
        mask &= ~IN_DONT_FOLLOW;
    const int wd = addWatch(m_fd, shortPathOf(dir, longFd).c_str(), mask);
    const int error = errno;
    if (longFd >= 0)
        ::close(longFd);
    const bool atLimit = wd < 0 && (error == ENOSPC || error == ENOMEM);
    // A folder gone or unreadable by now has nothing indexed below it, and the watch of the
    // folder above tells when that changes.
    if (wd < 0 && !atLimit && !canOpenDir(dir, followLink))
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (wd < 0) {
            m_limitHit = true;
            m_full = m_full || (atLimit && m_freshWalk);
            ++m_unwatched;
        } else {
            auto it = lowerBound(wd);
            const bool known = it != m_watches.end() && it->wd == wd;
            if (known && it->length != kGone) {
                // The same folder again (a rescan) gets its old descriptor back; otherwise the
                // folder was renamed and the descriptor follows it.
                if (pathOf(*it) == dir)
                    return;
                forget(it);
            }
            const Watch w{wd, uint32_t(m_pool.size()), uint32_t(dir.size())};
            m_pool += dir;
            ++m_live;
            m_liveBytes += dir.size();
            if (known)
                *it = w;
            else
                m_watches.insert(it, w);
            compactIfSparse();
            return;
        }
    }
    if (atLimit)
        reportLimit();
    else
        reportUnwatchable(dir, error);
}

void KWatcher::reportUnwatchable(const std::string& dir, int error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failureLogged)
            return;
        m_failureLogged = true;
    }
    serverWarning(
        QStringLiteral("folder cannot be watched (%1): %2; it and others like it are "
                       "kept current by periodic rescans")
            .arg(QString::fromLocal8Bit(std::strerror(error)), QString::fromStdString(dir)));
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
    serverWarning(QString::fromStdString(
        "inotify watch limit reached (fs.inotify.max_user_watches = " + limit +
        "); folders beyond it are kept current by periodic rescans. To watch all, raise it: "
        "sysctl fs.inotify.max_user_watches=1048576"));
}

void KWatcher::removeBelow(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    std::unordered_set<std::string_view> gone;
    for (const std::string& path : paths)
        if (!path.empty())
            gone.insert(path);
    // A watch goes when its path, or the part before one of its slashes (with or without that
    // slash, so that a root "/" counts), is one of the paths.
    auto isGone = [&](std::string_view p) {
        if (gone.count(p))
            return true;
        for (size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1))
            if (gone.count(p.substr(0, i)) || gone.count(p.substr(0, i + 1)))
                return true;
        return false;
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        if (it->length == kGone || !isGone(pathOf(*it)))
            continue;
        inotify_rm_watch(m_fd, it->wd);
        forget(it);
    }
    compactIfSparse();
}

bool KWatcher::limitHit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limitHit;
}

size_t KWatcher::unwatchedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unwatched;
}

void KWatcher::resetUnwatched()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unwatched = 0;
    // The limit may have been raised since: the walk that follows finds out again.
    m_full = false;
    m_freshWalk = m_live == 0;
    if (m_fd >= 0)
        m_limitHit = false;
}

void KWatcher::endWalk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freshWalk = false;
    m_full = false;
}

size_t KWatcher::watchCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live;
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
            pos += ssize_t(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                events.push_back(Event{std::string(), true});
                continue;
            }
            auto it = findWatch(ev->wd);
            if (it == m_watches.end())
                continue;
            if (ev->mask & IN_IGNORED) {
                forget(it);
                continue;
            }
            std::string path(pathOf(*it));
            if (ev->len && ev->name[0]) {
                if (path.back() != '/')
                    path += '/';
                path += ev->name;
            }
            const bool self = !ev->len && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT));
            events.push_back(Event{std::move(path), false, self});
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        compactIfSparse();
    }
    if (!events.empty() && m_handler)
        m_handler(std::move(events));
}

}  // namespace server
}  // namespace ktarvex
