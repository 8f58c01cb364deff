#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
    };
    using Handler = std::function<void(std::vector<Event>)>;
    using AddWatchFn = std::function<int(int fd, const char* path, uint32_t mask)>;

    explicit KWatcher(QObject* parent = nullptr);
    ~KWatcher() override;

    bool isValid() const { return m_fd >= 0; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Safe from any thread.
    void addDir(const std::string& dir);
    void removeBelow(const std::string& path);
    bool limitHit() const;  // some folders are not watched: only rescans keep them current
    size_t watchCount() const;

    // Lets tests make adding a watch fail (e.g. with ENOSPC).
    static void setAddWatchForTest(AddWatchFn fn);

private:
    void readEvents();
    void reportLimit();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    Handler m_handler;
    mutable std::mutex m_mutex;
    std::unordered_map<int, std::string> m_pathOf;
    std::map<std::string, int> m_wdOf;
    bool m_limitHit = false;
    bool m_limitLogged = false;
};

}  // namespace server
}  // namespace ktarvex
