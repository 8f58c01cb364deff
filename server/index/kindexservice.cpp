/*
 * Runs the index's public side on the main thread: timers and listeners are wired here, while
 * loading, walks and live updates are posted as jobs to the private object's updater. start()
 * makes the watcher and queues the first job. Jobs publish const snapshots, which view() hands
 * out, and report back through queued calls that fire the listeners. stop() ends the threads
 * before it takes down what they use.
 */
#include "index/kindexservice.h"

#include <unistd.h>

#include <QFileInfo>

#include "index/kindexservice_p.h"

namespace ktarvex {
namespace server {

KIndexService::KIndexService(KServerConfig config, QString dbPath, QObject* parent)
    : QObject(parent),
      d(std::make_unique<KIndexServicePrivate>(this, std::move(config), std::move(dbPath)))
{
    // announceChange() leaves a running timer alone, so steady changes cannot put the listener
    // off: it fires about 150 ms after the first of a burst.
    d->m_changeTimer.setSingleShot(true);
    d->m_changeTimer.setInterval(150);
    connect(&d->m_changeTimer, &QTimer::timeout, this, [this] {
        if (d->m_changeListener)
            d->m_changeListener();
    });
    d->m_coalesceTimer.setSingleShot(true);
    d->m_coalesceTimer.setInterval(30);
    connect(&d->m_coalesceTimer, &QTimer::timeout, this, [this] { d->flushPendingPaths(); });
    // While some folders cannot be watched, only rescans keep them current: often enough that
    // a change there shows within a minute, where a walk takes a few seconds.
    d->m_rescanTimer.setInterval(d->m_rescanFloor);
    connect(&d->m_rescanTimer, &QTimer::timeout, this, [this] { d->queueRescan(); });
    // checkRoots() starts this one while a root is missing, and stops it once all are there and
    // unchanged.
    d->m_rootTimer.setInterval(1000);
    connect(&d->m_rootTimer, &QTimer::timeout, this, [this] { d->checkRoots(); });
    d->m_retryTimer.setSingleShot(true);
    d->m_retryTimer.setInterval(60 * 1000);
    connect(&d->m_retryTimer, &QTimer::timeout, this, [this] { d->retryDatabase(); });
}

KIndexService::~KIndexService()
{
    stop();
}

void KIndexService::start()
{
    // stop() keeps the watcher, so a start() after it does nothing either.
    if (d->m_watcher)
        return;
    // Must exist before the first job is posted: a walk adds its watches through m_watcher as it
    // reads folders.
    d->m_watcher = new KWatcher(this);
    d->m_watcher->setHandler(
        [this](std::vector<KWatcher::Event> events) { d->onWatcherEvents(std::move(events)); });
    d->watchMounts();
    // Reading a large database takes seconds, and the index is not walked meanwhile: said so
    // from the first status on.
    const bool stored = QFileInfo::exists(d->m_store.path());
    if (stored)
        d->m_state = KIndexStatus::State::Loading;
    d->post([this, stored] { d->initialJob(stored); });
}

bool KIndexService::isReady() const
{
    return d->m_ready;
}

std::shared_ptr<const KIndexView> KIndexService::view() const
{
    return d->current();
}

void KIndexService::setReadyListener(std::function<void()> listener)
{
    d->m_readyListener = std::move(listener);
}

void KIndexService::setChangeListener(std::function<void()> listener)
{
    d->m_changeListener = std::move(listener);
}

KIndexStatus KIndexService::status() const
{
    return d->status();
}

KIndexStatus::State KIndexService::state() const
{
    return d->m_state;
}

void KIndexService::setStatusListener(std::function<void()> listener)
{
    d->m_statusListener = std::move(listener);
}

void KIndexService::setDatabaseRetryInterval(int ms)
{
    d->m_retryTimer.setInterval(ms);
}

void KIndexService::setMergeHook(std::function<void()> hook)
{
    d->m_mergeHook = std::move(hook);
}

void KIndexService::setChangeHook(std::function<void()> hook)
{
    d->m_changeHook = std::move(hook);
}

void KIndexService::setLoadHook(std::function<void()> hook)
{
    d->m_loadHook = std::move(hook);
}

uint64_t KIndexService::mergeCount() const
{
    return d->m_merges;
}

void KIndexService::flush()
{
    d->m_store.flush();
}

// May run twice, as the destructor calls it again: the notifier is null and the descriptor -1 by
// then.
void KIndexService::stop()
{
    d->stopThread();
    d->m_changeTimer.stop();
    d->m_coalesceTimer.stop();
    d->m_rescanTimer.stop();
    d->m_retryTimer.stop();
    d->m_rootTimer.stop();
    delete d->m_mountsNotifier;
    d->m_mountsNotifier = nullptr;
    if (d->m_mountsFd >= 0)
        ::close(d->m_mountsFd);
    d->m_mountsFd = -1;
    // Comes last, when the updater has ended and can queue no more writes.
    d->m_store.flush();
}

uint64_t KIndexService::walkCount() const
{
    return d->m_walks;
}

uint64_t KIndexService::walksAtReady() const
{
    return d->m_walksAtReady;
}

void KIndexService::simulateOverflow()
{
    // The overflow flag leads straight to queueRescan(); the empty path is not used.
    d->onWatcherEvents({KWatcher::Event{std::string(), true}});
}

void KIndexService::setRescanInterval(int ms)
{
    // Only a lower bound: with 1000 here and a last walk of 2000 ms, the timer gets 9 * 2000 =
    // 18000 ms.
    d->m_rescanFloor = ms;
    d->updateRescanTimer();
}

int KIndexService::rescanInterval() const
{
    return d->m_rescanTimer.interval();
}

void KIndexService::setDebounce(int ms)
{
    d->m_changeTimer.setInterval(ms);
}

bool KIndexService::hasUnwatchedDirs() const
{
    return d->m_watcher && d->m_watcher->limitHit();
}

}  // namespace server
}  // namespace ktarvex
