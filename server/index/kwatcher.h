#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;

namespace ktarvex {
namespace server {

// Watches folders with inotify; reports changed paths on the thread that created it.
class KWatcher : public QObject
{
    Q_OBJECT
public:
    struct Event
    {
        std::string path;       // the entry that changed (created, deleted, renamed, written)
        bool overflow = false;  // events were lost: everything must be rescanned
        bool selfGone = false;  // path is a watched folder that was deleted or moved away
    };
    using Handler = std::function<void(std::vector<Event>)>;
    using AddWatchFn = std::function<int(int fd, const char* path, uint32_t mask)>;

    explicit KWatcher(QObject* parent = nullptr);
    ~KWatcher() override;

    bool isValid() const { return m_fd >= 0; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Safe from any thread. followLink: dir is a root reached through a symlink.
    void addDir(const std::string& dir, bool followLink = false);
    // Stops watching each folder and everything below it; one pass over the watches, however
    // many folders a deleted tree had.
    void removeBelow(const std::vector<std::string>& paths);
    void removeBelow(const std::string& path) { removeBelow(std::vector<std::string>{path}); }
    bool limitHit() const;  // some folders are not watched: only rescans keep them current
    // Folders that could not be watched since the last reset (a full walk resets).
    size_t unwatchedCount() const;
    void resetUnwatched();  // a full walk begins
    void endWalk();         // and ends
    size_t watchCount() const;

    // Lets tests make adding a watch fail (e.g. with ENOSPC).
    static void setAddWatchForTest(AddWatchFn fn);

private:
    void readEvents();
    void reportLimit();
    void reportUnwatchable(const std::string& dir, int error);

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    Handler m_handler;
    // Watched folders by watch descriptor; their paths sit in one pool, as a map node and a string
    // for each of a million folders would cost more than the index of their entries.
    struct Watch
    {
        int wd;
        uint32_t offset, length;  // in m_pool; kGone once removed
    };
    static constexpr uint32_t kGone = 0xffffffffu;
    std::vector<Watch>::iterator lowerBound(int wd);
    std::vector<Watch>::iterator findWatch(int wd);  // a live one, or end()
    std::string_view pathOf(const Watch& w) const { return {m_pool.data() + w.offset, w.length}; }
    void forget(std::vector<Watch>::iterator it);
    void compactIfSparse();

    mutable std::mutex m_mutex;
    std::vector<Watch> m_watches;  // by wd; the kernel hands them out mostly ascending
    std::string m_pool;
    size_t m_live = 0;       // watches not gone
    size_t m_liveBytes = 0;  // of their paths
    bool m_limitHit = false;
    bool m_full = false;       // the last add hit the limit, and no watch went since
    bool m_freshWalk = false;  // a full walk runs that began with no watch
    size_t m_unwatched = 0;
    bool m_limitLogged = false;
    bool m_failureLogged = false;
};

}  // namespace server
}  // namespace ktarvex
