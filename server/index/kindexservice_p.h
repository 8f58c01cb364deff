#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/kindexservice.h"
#include "index/kindexstore.h"
#include "index/kwalker.h"
#include "index/kwatcher.h"
#include "kserialexecutor.h"

namespace ktarvex {
namespace server {

// The state and the work of KIndexService: the main thread's timers and listeners, and the
// updater thread that runs every change to the index in order.
class KIndexServicePrivate
{
public:
    KIndexServicePrivate(KIndexService* service, KServerConfig config, QString dbPath);

    // The updater thread and the way back to the main thread.
    void post(std::function<void()> job);
    void stopThread();
    void onMainThread(std::function<void()> fn);

    // The snapshot served and what the user is told of it.
    std::shared_ptr<const KIndexView> current() const;
    void publish(std::shared_ptr<const KIndexView> view);
    KIndexStatus status() const;
    void notifyStatus();
    void setState(KIndexStatus::State state);
    void announceChange();
    void markReady();
    void onDatabaseWritten();
    void retryDatabase();

    // Full walks: the first index, the check after a load, rescans.
    // options: m_options, or a copy that hands each folder to a listener.
    KWalkResult walkAll(const KWalkOptions* options = nullptr);
    void noteLoops(const std::vector<std::string>& loops);
    // stored: a database was there when the index started, so the state says it is loading.
    void initialJob(bool stored);
    void catchUpJob();
    void rescanJob();
    // Walks, comparing each folder with base as it is read: the changes that make base what the
    // disk holds. False where a new build is the better way: a root came or went, or much of the
    // tree is new.
    bool checkWalk(const KIndexView& base, KIndexDelta& delta, std::vector<KIndexStore::Row>& rows);
    void rebuildWalk(const KIndexView& base);  // walks and builds anew

    void mergeSoon(const KIndexView& view);
    void finishMerge(const KIndexView& from, const std::shared_ptr<const KIndexView>& merged);
    void queueRescan();

    // Roots and mounts that come or go.
    void checkRoots();
    void watched();
    void updateRescanTimer();
    void watchMounts();
    void onMountsChanged();
    void forgetRootIdentity(const std::string& root);
    bool isRoot(const std::string& path) const;
    bool underRoots(const std::string& path) const;

    // Live changes: paths from the watcher, applied as one new snapshot per batch.
    void onWatcherEvents(std::vector<KWatcher::Event> events);
    void flushPendingPaths();
    void applyPaths(const std::vector<std::string>& rawPaths,
                    const std::unordered_set<std::string>& rewalk);
    // What one batch of paths changes, gathered before it becomes a snapshot.
    struct PathBatch
    {
        KIndexDelta delta;
        std::vector<KIndexStore::Row> rows;
        uint64_t newDirs = 0;               // folders walked, and so watched, anew
        std::vector<std::string> goneDirs;  // their watches to drop
        std::unordered_set<std::string> seen;
        std::vector<std::string> handledTrees;  // subtrees walked or removed in this batch
        bool insideHandled(const std::string& path) const;
    };
    static std::vector<std::string> withParents(const std::vector<std::string>& paths);
    std::string firstUnindexed(const KIndexView& base, std::string path,
                               std::optional<uint32_t>* parentId) const;
    void updateEntry(const KIndexView& base, const std::string& path,
                     std::optional<uint32_t> parentId,
                     const std::unordered_set<std::string>& rewalk, PathBatch& batch);
    void removeEntry(const KIndexView& base, uint32_t id, const std::string& path, bool walkedAgain,
                     PathBatch& batch);
    void addEntry(const KIndexView& base, const std::string& path, uint32_t parentId, int64_t size,
                  int64_t mtime, uint8_t flags, PathBatch& batch);
    void publishBatch(const KIndexView& base, PathBatch& batch);
    void addTree(KIndexDelta& delta, std::vector<KIndexStore::Row>& rows, const KIndexView& base,
                 uint32_t parentId, const KRawEntries& tree);

    KIndexService* q;
    KServerConfig m_config;
    KWalkOptions m_options;
    std::unique_ptr<KWalkFilter> m_filter;
    KIndexStore m_store;
    KWatcher* m_watcher = nullptr;

    mutable std::mutex m_viewMutex;
    std::shared_ptr<const KIndexView> m_view;
    std::shared_ptr<const KIndexView> m_empty;
    std::atomic<bool> m_ready{false};
    std::atomic<KIndexStatus::State> m_state{KIndexStatus::State::Building};
    std::atomic<uint64_t> m_progress{0};
    mutable std::mutex m_statusMutex;
    std::vector<std::string> m_skippedRoots;  // guarded by m_statusMutex
    std::vector<std::string> m_loopDirs;      // guarded by m_statusMutex
    std::function<void()> m_statusListener;
    QTimer m_retryTimer;
    // What each root led to at the last full walk (guarded by m_statusMutex); a root that goes,
    // comes back or is replaced is walked again. Polled only while one is missing.
    std::vector<std::pair<uint64_t, uint64_t>> m_rootIds;
    QTimer m_rootTimer;
    std::unordered_set<std::string> m_unreadable;  // updater thread: folders listed, not read
    std::atomic<int64_t> m_lastWalkMs{0};          // wall time of the last full walk
    int m_rescanFloor = 30 * 1000;                 // main thread: the shortest time between rescans
    std::atomic<uint64_t> m_walks{0};
    std::atomic<uint64_t> m_walksAtReady{0};
    uint32_t m_nextNode = 0;  // updater thread only

    std::function<void()> m_readyListener, m_changeListener;
    QTimer m_changeTimer, m_coalesceTimer, m_rescanTimer;
    std::vector<std::string> m_pendingPaths;  // main thread

    // The updater: one thread that runs every change to the index in order.
    KSerialExecutor m_updater;
    std::mutex m_jobMutex;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_rescanQueued{false};
    // Merges a layer into a new base beside the updater, one at a time: changes go on over the
    // old base meanwhile and are replayed over the new one. A thread of its own, since a pool
    // worker held for a whole layout would be one fewer for searches and the layout's own tasks.
    KSerialExecutor m_merger;
    bool m_merging = false;  // updater thread
    std::function<void()> m_mergeHook;
    std::function<void()> m_changeHook;
    std::function<void()> m_loadHook;
    std::atomic<uint64_t> m_merges{0};
    std::vector<std::string> m_queuedPaths;  // guarded by m_jobMutex
    // Folders whose own watch went (deleted, moved, or a mount on them gone): walked again
    // whatever their size and time say. Guarded by m_jobMutex.
    std::unordered_set<std::string> m_rewalkPaths;
    // A mount below a root that comes or goes sends no inotify event: the mount table tells.
    int m_mountsFd = -1;
    QSocketNotifier* m_mountsNotifier = nullptr;
    std::set<std::string> m_mounts;  // main thread
    bool m_pathsJobQueued = false;
};

}  // namespace server
}  // namespace ktarvex
