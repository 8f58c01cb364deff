#include "index/kindexservice_p.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <optional>

#include "index/klongpath.h"
#include "kserverlog.h"
#include "vrtdirs.h"

namespace ktarvex {
namespace server {

namespace {

void logInfo(const std::string& message)
{
    serverLog(QString::fromStdString(message));
}

void logWarning(const std::string& message)
{
    serverWarning(QString::fromStdString(message));
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Which folder a root path leads to now (through a symlink, if it is one); zero when none.
std::pair<uint64_t, uint64_t> rootIdentity(const std::string& root)
{
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {0, 0};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool canReadDir(const std::string& path)
{
    const int fd = openLongPath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Mount points of this process's mount table, decoded ("\\040" is a blank).
std::set<std::string> readMountPoints(int fd)
{
    std::set<std::string> out;
    std::string text;
    char buffer[8192];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // id parent major:minor root mountpoint ...
        size_t field = start;
        for (int i = 0; i < 4 && field < end; ++i) {
            const size_t blank = text.find(' ', field);
            field = blank == std::string::npos ? end : blank + 1;
        }
        const size_t stop = std::min(text.find(' ', field), end);
        std::string point;
        for (size_t i = field; i < stop && field < end; ++i) {
            if (text[i] == '\\' && i + 3 < stop) {
                point +=
                    char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
                i += 3;
            } else {
                point += text[i];
            }
        }
        if (!point.empty())
            out.insert(point);
        start = end + 1;
    }
    return out;
}

void addExcluded(std::vector<std::string>& list, const QString& path)
{
    if (path.isEmpty())
        return;
    const std::string p = QFileInfo(path).absoluteFilePath().toStdString();
    if (!p.empty() && p != "/")
        list.push_back(p);
}

}  // namespace

KIndexServicePrivate::KIndexServicePrivate(KIndexService* service, KServerConfig config,
                                           QString dbPath)
    : q(service),
      m_config(std::move(config)),
      m_store(dbPath),
      m_empty(std::make_shared<KIndexView>())
{
    m_options.excludedPaths = m_config.excludedPaths;
    m_options.excludedNames = m_config.excludedNames;
    m_options.followMounts = m_config.followMounts;
    m_options.cancel = &m_cancel;
    m_options.progress = &m_progress;
    m_options.beforeRead = [this](const std::string& dir, bool followLink) {
        if (m_watcher)
            m_watcher->addDir(dir, followLink);
    };
    // The server's own files: their writes would come back as live updates.
    addExcluded(m_options.excludedPaths, QFileInfo(dbPath).absolutePath());
    addExcluded(m_options.excludedPaths, vrt::dirs::logFilePath());
    addExcluded(m_options.excludedPaths, vrt::dirs::runtimeDir());
    m_filter = std::make_unique<KWalkFilter>(m_options);
    m_view = m_empty;
    m_store.setWriteListener([this] { onDatabaseWritten(); });
}

std::shared_ptr<const KIndexView> KIndexServicePrivate::current() const
{
    std::lock_guard<std::mutex> lock(m_viewMutex);
    return m_view;
}

void KIndexServicePrivate::post(std::function<void()> job)
{
    m_updater.post(std::move(job));
}

// Runs fn on the service's (main) thread, unless the service is gone by then.
void KIndexServicePrivate::onMainThread(std::function<void()> fn)
{
    QPointer<KIndexService> guard(q);
    QMetaObject::invokeMethod(
        q,
        [guard, fn = std::move(fn)] {
            if (guard)
                fn();
        },
        Qt::QueuedConnection);
}

void KIndexServicePrivate::publish(std::shared_ptr<const KIndexView> view)
{
    std::lock_guard<std::mutex> lock(m_viewMutex);
    m_view = std::move(view);
}

void KIndexServicePrivate::notifyStatus()
{
    onMainThread([this] {
        if (m_statusListener)
            m_statusListener();
    });
}

void KIndexServicePrivate::setState(KIndexStatus::State state)
{
    m_state = state;
    notifyStatus();
}

// Writer thread. A failed write leaves the file behind the index: a full write later, once
// space or permission may be back.
void KIndexServicePrivate::onDatabaseWritten()
{
    const bool failed = m_store.writeState().failed;
    onMainThread([this, failed] {
        if (failed && !m_retryTimer.isActive())
            m_retryTimer.start();
        if (m_statusListener)
            m_statusListener();
    });
}

void KIndexServicePrivate::retryDatabase()
{
    post([this] {
        // A database that could not even be made is tried again first; failing, it says so and
        // the timer runs again.
        if (m_store.openAgain() && m_ready)
            m_store.writeAll(current());
    });
}

KIndexStatus KIndexServicePrivate::status() const
{
    KIndexStatus st;
    st.state = m_state;
    st.progress = m_progress;
    st.entries = current()->count();
    st.unwatchedFolders = m_watcher ? m_watcher->unwatchedCount() : 0;
    st.liveComplete = m_watcher && m_watcher->isValid() && st.unwatchedFolders == 0;
    const KIndexStore::WriteState db = m_store.writeState();
    if (db.failed) {
        st.database = KIndexStatus::Database::NotWritten;
        st.databaseError = db.error;
    } else if (db.complete) {
        st.database = KIndexStatus::Database::Written;
    } else {
        st.database = QFileInfo::exists(m_store.path()) ? KIndexStatus::Database::NotWritten
                                                        : KIndexStatus::Database::Missing;
    }
    std::lock_guard<std::mutex> lock(m_statusMutex);
    st.skippedRoots = m_skippedRoots;
    st.loopDirs = m_loopDirs;
    return st;
}

void KIndexServicePrivate::announceChange()
{
    onMainThread([this] {
        if (!m_changeTimer.isActive())
            m_changeTimer.start();
    });
}

void KIndexServicePrivate::markReady()
{
    m_walksAtReady = m_walks.load();
    m_ready = true;
    onMainThread([this] {
        updateRescanTimer();
        if (m_readyListener)
            m_readyListener();
    });
}

void KIndexServicePrivate::updateRescanTimer()
{
    const bool partial = m_watcher && m_watcher->limitHit();
    // A tree too large to watch whole also takes long to walk: rescans of it take at most a
    // tenth of the time, or they would keep the cores busy for good.
    const int interval = int(std::min<int64_t>(
        std::max<int64_t>(m_rescanFloor, 9 * m_lastWalkMs.load()), 24 * 3600 * 1000));
    if (interval != m_rescanTimer.interval())
        m_rescanTimer.setInterval(interval);
    if (partial && !m_rescanTimer.isActive())
        m_rescanTimer.start();
    else if (!partial)
        m_rescanTimer.stop();
}

KWalkResult KIndexServicePrivate::walkAll(const KWalkOptions* options)
{
    ++m_walks;
    QElapsedTimer timer;
    timer.start();
    m_progress = 0;
    if (m_watcher)
        m_watcher->resetUnwatched();
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    for (const std::string& root : m_config.roots)
        ids.push_back(rootIdentity(root));
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_rootIds = ids;
    }
    KWalkResult r = KWalker::walkRoots(m_config.roots, options ? *options : m_options);
    if (m_watcher)
        m_watcher->endWalk();
    m_unreadable.clear();
    m_unreadable.insert(r.unreadableDirs.begin(), r.unreadableDirs.end());
    for (const std::string& root : r.skippedRoots)
        logWarning("root not indexed (missing, not a folder, excluded or a pseudo file system): " +
                   root);
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        m_skippedRoots = r.skippedRoots;
        m_loopDirs.clear();
    }
    noteLoops(r.loopDirs);
    m_lastWalkMs = timer.elapsed();
    // A walk that lists its folders as it goes keeps only its roots; its progress counts the rest.
    const uint64_t walked = r.entries.count() + (options ? m_progress.load() : 0);
    logInfo("walked " + std::to_string(walked) + " entries in " +
            std::to_string(m_lastWalkMs.load()) + " ms");
    return r;
}

void KIndexServicePrivate::noteLoops(const std::vector<std::string>& loops)
{
    if (loops.empty())
        return;
    for (const std::string& loop : loops)
        logWarning("folder not entered, a file system loop (a mount of a folder above it): " +
                   loop);
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        // The status names a few; a tree full of them must not grow the list without end.
        for (const std::string& loop : loops)
            if (m_loopDirs.size() < 100 &&
                std::find(m_loopDirs.begin(), m_loopDirs.end(), loop) == m_loopDirs.end())
                m_loopDirs.push_back(loop);
    }
    notifyStatus();
}

// Main thread: walks again when a root is not what the last walk found there.
void KIndexServicePrivate::checkRoots()
{
    bool missing = false, changed = false;
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        for (size_t i = 0; i < m_rootIds.size() && i < m_config.roots.size(); ++i) {
            const auto now = rootIdentity(m_config.roots[i]);
            missing = missing || now.first == 0;
            if (now != m_rootIds[i]) {
                changed = true;
                gone.push_back(m_config.roots[i]);
            }
        }
    }
    if (changed) {
        logInfo("a root was removed, replaced or created; walking again");
        // Watches of a root moved elsewhere would report its new content under the old path.
        if (m_watcher)
            m_watcher->removeBelow(gone);
        queueRescan();
    }
    if (missing && !m_rootTimer.isActive())
        m_rootTimer.start();
    else if (!missing && !changed)
        m_rootTimer.stop();
}

void KIndexServicePrivate::watched()
{
    onMainThread([this] {
        checkRoots();
        updateRescanTimer();
        if (m_statusListener)
            m_statusListener();
    });
}

void KIndexServicePrivate::initialJob(bool stored)
{
    KRawEntries loaded;
    std::string note;
    if (stored && m_loadHook)
        m_loadHook();
    const KIndexStore::OpenResult r = m_store.open(&loaded, &note);
    if (stored && r != KIndexStore::OpenResult::Loaded)
        setState(KIndexStatus::State::Building);
    const std::string line = "index database " + m_store.path().toStdString() + ": " + note;
    // Moved aside or not there at all: the user's index is being rebuilt, or lives in memory only.
    if (r == KIndexStore::OpenResult::Replaced || r == KIndexStore::OpenResult::Failed)
        logWarning(line);
    else
        logInfo(line);
    if (r == KIndexStore::OpenResult::Loaded) {
        QElapsedTimer timer;
        timer.start();
        auto view = KIndexView::build(std::move(loaded));
        m_nextNode = view->count() ? view->maxNodeId() + 1 : 0;
        publish(view);
        malloc_trim(0);
        logInfo("index loaded with " + std::to_string(view->count()) + " entries in " +
                std::to_string(timer.elapsed()) + " ms");
        m_state = KIndexStatus::State::CatchingUp;
        markReady();
        // Queued behind the ready listener, so hosts hear of the ready index first.
        onMainThread([this] { post([this] { catchUpJob(); }); });
        return;
    }
    KWalkResult walk = walkAll();
    if (m_cancel)
        return;
    QElapsedTimer timer;
    timer.start();
    auto view = KIndexView::build(std::move(walk.entries));
    m_nextNode = uint32_t(view->count());
    publish(view);
    // The walk's buffers are freed by now; hand their pages back instead of keeping them.
    malloc_trim(0);
    logInfo("index built with " + std::to_string(view->count()) + " entries in " +
            std::to_string(timer.elapsed()) + " ms");
    // Queued before ready is announced, so a flush() after ready waits for this write.
    m_store.writeAll(view);
    m_state = KIndexStatus::State::Ready;
    markReady();
    watched();
}

void KIndexServicePrivate::catchUpJob()
{
    rescanJob();
    if (m_cancel)
        return;
    // Hosts answered from the database so far: what they show may be out of date.
    logInfo("index checked against the disk");
    setState(KIndexStatus::State::Ready);
    onMainThread([this] {
        if (m_changeListener)
            m_changeListener();
    });
}

void KIndexServicePrivate::rescanJob()
{
    m_rescanQueued = false;
    const auto base = current();
    KIndexDelta delta;
    std::vector<KIndexStore::Row> rows;
    if (base->count() == 0 || !checkWalk(*base, delta, rows)) {
        if (!m_cancel)
            rebuildWalk(*base);
    } else if (!m_cancel && !delta.isEmpty()) {
        std::vector<uint32_t> removedNodes;
        publish(base->apply(delta, &removedNodes));
        mergeSoon(*current());
        m_store.writeChanges(std::move(removedNodes), std::move(rows));
        announceChange();
    }
    if (m_cancel)
        return;
    // What the check held beside the snapshot; the heap would keep that peak for good.
    malloc_trim(0);
    watched();
}

namespace {

// Compares each folder a walk reads with the snapshot's entries in it, as the walk goes, so that
// a check holds the changes it finds and a mark per entry beside the snapshot, never the walk.
// A folder's tag is its id in the snapshot, or kAdded | its index in the changes' added entries.
class KFolderCheck
{
public:
    static constexpr uint32_t kAdded = 0x80000000u;

    KFolderCheck(const KIndexView& base, uint32_t firstNode, const std::atomic<bool>& quit)
        : m_base(base),
          m_matched(new std::atomic<uint8_t>[base.idEnd()]),
          m_firstNode(firstNode),
          m_quit(quit),
          m_addLimit(base.count() / 4 + 1024)
    {
        for (uint32_t id = 0; id < base.idEnd(); ++id)
            m_matched[id].store(0, std::memory_order_relaxed);
    }

    const std::atomic<bool>* stop() const { return &m_stop; }

    // Any walker thread, several at once.
    void list(KWalkFolder& f)
    {
        if (m_quit.load(std::memory_order_relaxed))
            m_stop = true;
        if (m_stop.load(std::memory_order_relaxed))
            return;
        uint32_t folder = uint32_t(f.tag);
        if (f.top) {
            const std::optional<uint32_t> root = rootNamed(f.path);
            if (!root) {
                m_stop = true;  // a root that is new: built anew
                return;
            }
            folder = *root;
        }
        const bool isNew = folder & kAdded;
        bool changes = false;
        for (size_t i = 0; i < f.count(); ++i) {
            std::optional<uint32_t> found;
            if (!isNew)
                found = m_base.findChild(folder, f.name(i));
            // A file that became a folder, or moved to another file system, is new.
            if (found && (m_base.flags(*found) & kKind) != (f.flags[i] & kKind))
                found.reset();
            if (found) {
                m_matched[*found].store(1, std::memory_order_relaxed);
                f.tags[i] = *found;
                changes = changes || differs(*found, f, i);
            } else {
                f.tags[i] = kUnmatched;
                changes = true;
            }
        }
        if (!changes)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < f.count(); ++i) {
            if (f.tags[i] != kUnmatched) {
                const uint32_t m = uint32_t(f.tags[i]);
                if (differs(m, f, i)) {
                    m_delta.changed.push_back({m, f.size[i], f.mtime[i]});
                    m_rows.push_back({m_base.nodeId(m), int64_t(m_base.nodeId(folder)),
                                      m_base.name(m), f.size[i], f.mtime[i], m_base.flags(m)});
                }
                continue;
            }
            const uint32_t index = uint32_t(m_delta.added.size());
            KIndexDelta::Added a;
            a.name = std::string(f.name(i));
            a.parentIsNew = isNew;
            a.parent = folder & ~kAdded;
            a.size = f.size[i];
            a.mtime = f.mtime[i];
            a.flags = f.flags[i] & kKind;
            a.nodeId = m_firstNode + index;
            const int64_t parentNode =
                isNew ? int64_t(m_firstNode + a.parent) : int64_t(m_base.nodeId(folder));
            m_rows.push_back({a.nodeId, parentNode, a.name, a.size, a.mtime, a.flags});
            m_delta.added.push_back(std::move(a));
            f.tags[i] = kAdded | index;
        }
        // Past this a build of a whole walk costs less than the changes, held and applied.
        if (m_delta.added.size() > m_addLimit)
            m_stop = true;
    }

    // After the walk, with its top entries: false where a new build is the better way (a root
    // came or went, or much of the tree is new).
    bool finish(const KRawEntries& tops, KIndexDelta& delta, std::vector<KIndexStore::Row>& rows)
    {
        if (m_stop)
            return false;
        for (size_t e = 0; e < tops.count(); ++e) {
            const std::optional<uint32_t> root = rootNamed(tops.name(e));
            if (!root || (m_base.flags(*root) & kKind) != (tops.flags[e] & kKind))
                return false;
            m_matched[*root].store(1, std::memory_order_relaxed);
        }
        for (uint32_t r : m_base.roots())
            if (!m_matched[r].load(std::memory_order_relaxed))
                return false;
        // What was in a folder read and is no longer: each gone subtree by its top.
        for (uint32_t id = 0; id < m_base.idEnd(); ++id)
            if (m_base.has(id) && !m_matched[id].load(std::memory_order_relaxed) &&
                m_matched[m_base.parent(id)].load(std::memory_order_relaxed))
                m_delta.removed.push_back(id);
        delta = std::move(m_delta);
        rows = std::move(m_rows);
        return true;
    }

private:
    static constexpr uint8_t kKind = kEntryDir | kEntryLocal;
    static constexpr uint64_t kUnmatched = ~uint64_t(0);

    std::optional<uint32_t> rootNamed(std::string_view path) const
    {
        for (uint32_t r : m_base.roots())
            if (m_base.nameView(r) == path)
                return r;
        return std::nullopt;
    }
    bool differs(uint32_t id, const KWalkFolder& f, size_t i) const
    {
        return !m_base.isRoot(id) &&
               (f.size[i] != m_base.size(id) || f.mtime[i] != m_base.mtime(id));
    }

    const KIndexView& m_base;
    std::unique_ptr<std::atomic<uint8_t>[]> m_matched;  // by snapshot id: listed by the walk
    const uint32_t m_firstNode;
    const std::atomic<bool>& m_quit;
    const size_t m_addLimit;
    std::atomic<bool> m_stop{false};  // the walk's cancel
    std::mutex m_mutex;
    KIndexDelta m_delta;  // guarded by m_mutex
    std::vector<KIndexStore::Row> m_rows;
};

}  // namespace

bool KIndexServicePrivate::checkWalk(const KIndexView& base, KIndexDelta& delta,
                                     std::vector<KIndexStore::Row>& rows)
{
    KFolderCheck check(base, m_nextNode, m_cancel);
    KWalkOptions options = m_options;
    options.cancel = check.stop();
    options.listFolder = [&check](KWalkFolder& f) { check.list(f); };
    const KWalkResult walk = walkAll(&options);
    if (m_cancel || !check.finish(walk.entries, delta, rows))
        return false;
    m_nextNode += uint32_t(delta.added.size());
    return true;
}

void KIndexServicePrivate::rebuildWalk(const KIndexView& base)
{
    if (base.count())
        logInfo("a root came or went, or much of the tree is new: walking again to build anew");
    KWalkResult walk = walkAll();
    if (m_cancel || walk.cancelled)
        return;
    auto view = KIndexView::build(std::move(walk.entries));
    walk = KWalkResult();
    if (!view->sameContent(base)) {
        m_nextNode = uint32_t(view->count());
        publish(view);
        m_store.writeAll(view);
        announceChange();
    }
}

// A layer halfway to its limit is merged into a new base on a thread of its own, from the
// snapshot as it is now, so that no change waits for a layout of the whole index.
void KIndexServicePrivate::mergeSoon(const KIndexView& view)
{
    if (m_merging || view.layerChanges() < KIndexView::kLayerLimit / 2)
        return;
    std::shared_ptr<const KIndexView> from = current();
    m_merging = m_merger.post([this, from] {
        std::shared_ptr<const KIndexView> merged;
        runLoggingErrors([&] {
            if (m_mergeHook)
                m_mergeHook();
            merged = from->merged();
        });
        post([this, from, merged] { finishMerge(*from, merged); });
    });
}

// The changes made while the merge ran are few: laid over the new base, they make the next
// snapshot, and the old base goes once the listings that hold it do.
void KIndexServicePrivate::finishMerge(const KIndexView& from,
                                       const std::shared_ptr<const KIndexView>& merged)
{
    m_merging = false;
    // A merge that failed (logged) is tried again at the next change; the layers serve meanwhile.
    if (!merged)
        return;
    // Null where a change laid the snapshot out flat meanwhile: the merge is then out of date.
    if (std::shared_ptr<const KIndexView> view = current()->rebased(from, merged))
        publish(std::move(view));
    ++m_merges;
    mergeSoon(*current());
}

void KIndexServicePrivate::queueRescan()
{
    if (m_rescanQueued.exchange(true))
        return;
    post([this] { rescanJob(); });
}

void KIndexServicePrivate::onWatcherEvents(std::vector<KWatcher::Event> events)
{
    bool rootTouched = false;
    for (KWatcher::Event& e : events) {
        if (e.overflow) {
            logWarning("inotify queue overflow, rescanning");
            queueRescan();
            continue;
        }
        if (e.selfGone && isRoot(e.path)) {
            forgetRootIdentity(e.path);
        } else if (e.selfGone) {
            std::lock_guard<std::mutex> lock(m_jobMutex);
            m_rewalkPaths.insert(e.path);
        }
        rootTouched = rootTouched || isRoot(e.path);
        m_pendingPaths.push_back(std::move(e.path));
    }
    if (!m_pendingPaths.empty() && !m_coalesceTimer.isActive())
        m_coalesceTimer.start();
    // A root's own watch tells when it is deleted or moved; nothing above it is watched.
    if (rootTouched)
        checkRoots();
}

void KIndexServicePrivate::watchMounts()
{
    m_mountsFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountsFd < 0)
        return;
    m_mounts = readMountPoints(m_mountsFd);
    m_mountsNotifier = new QSocketNotifier(m_mountsFd, QSocketNotifier::Exception, q);
    QObject::connect(m_mountsNotifier, &QSocketNotifier::activated, q,
                     [this] { onMountsChanged(); });
}

// Each mount point below a root that came or went is walked again, as the disk now has it.
void KIndexServicePrivate::onMountsChanged()
{
    std::set<std::string> now = readMountPoints(m_mountsFd);
    std::vector<std::string> changed;
    std::set_symmetric_difference(m_mounts.begin(), m_mounts.end(), now.begin(), now.end(),
                                  std::back_inserter(changed));
    m_mounts.swap(now);
    bool any = false;
    for (const std::string& point : changed) {
        if (!underRoots(point) || isRoot(point))
            continue;
        {
            std::lock_guard<std::mutex> lock(m_jobMutex);
            m_rewalkPaths.insert(point);
        }
        m_pendingPaths.push_back(point);
        any = true;
    }
    if (any && !m_coalesceTimer.isActive())
        m_coalesceTimer.start();
}

// A folder made anew at the same path may get the same inode: the watch going away is what
// tells that the root must be walked again.
void KIndexServicePrivate::forgetRootIdentity(const std::string& root)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    for (size_t i = 0; i < m_rootIds.size() && i < m_config.roots.size(); ++i)
        if (m_config.roots[i] == root)
            m_rootIds[i] = {~uint64_t(0), ~uint64_t(0)};
}

bool KIndexServicePrivate::isRoot(const std::string& path) const
{
    return std::find(m_config.roots.begin(), m_config.roots.end(), path) != m_config.roots.end();
}

// Paths wait in one list until the updater takes them, so a burst that arrives while it is
// busy becomes a single new snapshot.
void KIndexServicePrivate::flushPendingPaths()
{
    bool queue = false;
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        m_queuedPaths.insert(m_queuedPaths.end(), std::make_move_iterator(m_pendingPaths.begin()),
                             std::make_move_iterator(m_pendingPaths.end()));
        queue = !m_pathsJobQueued;
        m_pathsJobQueued = true;
    }
    m_pendingPaths.clear();
    if (queue)
        post([this] {
            std::vector<std::string> paths;
            std::unordered_set<std::string> rewalk;
            {
                std::lock_guard<std::mutex> lock(m_jobMutex);
                paths.swap(m_queuedPaths);
                rewalk.swap(m_rewalkPaths);
                m_pathsJobQueued = false;
            }
            // Changes that could not be applied are not in the index: a check against the disk
            // brings them in, as after a lost event.
            bool applied = false;
            runLoggingErrors([&] {
                if (m_changeHook)
                    m_changeHook();
                applyPaths(paths, rewalk);
                applied = true;
            });
            if (!applied && !m_cancel) {
                logWarning("live changes not applied, rescanning");
                queueRescan();
            }
        });
}

bool KIndexServicePrivate::underRoots(const std::string& path) const
{
    for (const std::string& r : m_config.roots)
        if (path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 &&
                          (r == "/" || path[r.size()] == '/')))
            return true;
    return false;
}

// Brings the entries at the given paths in line with the disk, as one new snapshot.
void KIndexServicePrivate::applyPaths(const std::vector<std::string>& rawPaths,
                                      const std::unordered_set<std::string>& rewalk)
{
    const auto base = current();
    if (!m_ready || base->count() == 0)
        return;
    PathBatch batch;
    for (std::string path : withParents(rawPaths)) {
        if (!underRoots(path) || m_filter->excludedPath(path) ||
            m_filter->excludedName(baseName(path).c_str()))
            continue;
        std::optional<uint32_t> parentId;
        path = firstUnindexed(*base, std::move(path), &parentId);
        if (!batch.seen.insert(path).second || batch.insideHandled(path))
            continue;
        updateEntry(*base, path, parentId, rewalk, batch);
    }
    publishBatch(*base, batch);
}

bool KIndexServicePrivate::PathBatch::insideHandled(const std::string& p) const
{
    for (const std::string& t : handledTrees)
        if (p.size() > t.size() && p.compare(0, t.size(), t) == 0 && p[t.size()] == '/')
            return true;
    return false;
}

// An entry made, removed or renamed moves the time of the folder that holds it, and inotify
// tells of the entry only.
std::vector<std::string> KIndexServicePrivate::withParents(const std::vector<std::string>& paths)
{
    std::vector<std::string> out = paths;
    for (const std::string& path : paths)
        out.push_back(parentOf(path));
    return out;
}

// A path whose folder is not indexed yet is handled through its first missing folder; parentId
// is the indexed folder that holds what is returned, if there is one.
std::string KIndexServicePrivate::firstUnindexed(const KIndexView& base, std::string path,
                                                 std::optional<uint32_t>* parentId) const
{
    for (;;) {
        const std::string parent = parentOf(path);
        if (parent.empty())
            break;
        if (const std::optional<uint32_t> pid = base.findPath(parent)) {
            if (base.isDir(*pid))
                *parentId = pid;
            break;
        }
        if (!underRoots(parent))
            break;
        path = parent;
    }
    return path;
}

void KIndexServicePrivate::updateEntry(const KIndexView& base, const std::string& path,
                                       std::optional<uint32_t> parentId,
                                       const std::unordered_set<std::string>& rewalk,
                                       PathBatch& batch)
{
    const std::optional<uint32_t> id = base.findPath(path);
    if (id && base.isRoot(*id))
        return;
    int64_t size = 0, mtime = 0;
    uint8_t flags = 0;
    const bool exists = KWalker::statEntry(path, &size, &mtime, &flags);
    const bool isDir = exists && (flags & kEntryDir);
    // A folder that became readable, or stopped being so, is walked again: a mode or owner
    // change alone moves neither its size nor its time.
    const bool readFlipped =
        id && isDir && base.isDir(*id) &&
        (rewalk.count(path) || canReadDir(path) == (m_unreadable.count(path) > 0));
    if (id && exists && !readFlipped && (flags & kEntryDir) == (base.flags(*id) & kEntryDir)) {
        if (size != base.size(*id) || mtime != base.mtime(*id)) {
            batch.delta.changed.push_back({*id, size, mtime});
            const uint32_t p = base.parent(*id);
            batch.rows.push_back({base.nodeId(*id), int64_t(base.nodeId(p)), base.name(*id), size,
                                  mtime, base.flags(*id)});
        }
        return;
    }
    if (id)
        removeEntry(base, *id, path, isDir, batch);
    if (exists && parentId)
        addEntry(base, path, *parentId, size, mtime, flags, batch);
}

void KIndexServicePrivate::removeEntry(const KIndexView& base, uint32_t id, const std::string& path,
                                       bool walkedAgain, PathBatch& batch)
{
    batch.delta.removed.push_back(id);
    if (!base.isDir(id))
        return;
    batch.handledTrees.push_back(path);
    // A folder walked again gets its watches anew: the old ones must go first, not after.
    if (walkedAgain && m_watcher)
        m_watcher->removeBelow(path);
    else
        batch.goneDirs.push_back(path);
}

void KIndexServicePrivate::addEntry(const KIndexView& base, const std::string& path,
                                    uint32_t parentId, int64_t size, int64_t mtime, uint8_t flags,
                                    PathBatch& batch)
{
    if (!(flags & kEntryDir)) {
        KRawEntries one;
        one.add(baseName(path), KRawEntries::kNoParent, size, mtime, flags, 0);
        addTree(batch.delta, batch.rows, base, parentId, one);
        return;
    }
    KWalkResult sub = KWalker::walkSubtree(path, m_options);
    m_unreadable.erase(path);
    m_unreadable.insert(sub.unreadableDirs.begin(), sub.unreadableDirs.end());
    noteLoops(sub.loopDirs);
    if (sub.entries.count() == 0)
        return;
    addTree(batch.delta, batch.rows, base, parentId, sub.entries);
    batch.newDirs += sub.dirsRead;
    batch.handledTrees.push_back(path);
}

void KIndexServicePrivate::publishBatch(const KIndexView& base, PathBatch& batch)
{
    if (batch.delta.isEmpty())
        return;
    std::vector<uint32_t> removedNodes;
    publish(base.apply(batch.delta, &removedNodes));
    mergeSoon(*current());
    m_store.writeChanges(std::move(removedNodes), std::move(batch.rows));
    if (m_watcher)
        m_watcher->removeBelow(batch.goneDirs);
    if (batch.newDirs)
        watched();
    announceChange();
}

// Adds walked entries below an indexed folder; entry 0 of tree hangs below parentId.
void KIndexServicePrivate::addTree(KIndexDelta& delta, std::vector<KIndexStore::Row>& rows,
                                   const KIndexView& base, uint32_t parentId,
                                   const KRawEntries& tree)
{
    // A walk may list a folder after its entries, so node ids are fixed before any parent is
    // looked up.
    const uint32_t offset = uint32_t(delta.added.size());
    const uint32_t firstNode = m_nextNode;
    m_nextNode += uint32_t(tree.count());
    for (uint32_t i = 0; i < tree.count(); ++i) {
        KIndexDelta::Added a;
        a.name = std::string(tree.name(i));
        const bool top = tree.parent[i] == KRawEntries::kNoParent;
        a.parent = top ? parentId : offset + tree.parent[i];
        a.parentIsNew = !top;
        a.size = tree.size[i];
        a.mtime = tree.mtime[i];
        a.flags = tree.flags[i] & (kEntryDir | kEntryLocal);
        a.nodeId = firstNode + i;
        const int64_t parentNode =
            top ? int64_t(base.nodeId(parentId)) : int64_t(firstNode + tree.parent[i]);
        rows.push_back({a.nodeId, parentNode, a.name, a.size, a.mtime, a.flags});
        delta.added.push_back(std::move(a));
    }
}

void KIndexServicePrivate::stopThread()
{
    m_updater.cancelQueued();
    m_cancel = true;
    // A merge that ends now posts its result to the updater, which drops it.
    m_merger.shutdown(KPending::Drop);
    m_updater.shutdown(KPending::Drop);
}

}  // namespace server
}  // namespace ktarvex
