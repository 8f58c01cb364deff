#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index/kindex.h"
#include "service/kserverconfig.h"

namespace ktarvex {
namespace server {

class KIndexServicePrivate;

// What the index is doing and how far it can be trusted, as the user is told.
struct KIndexStatus
{
    enum class State
    {
        Building,    // the first walk runs; no index yet
        Loading,     // the database is read into a first index
        CatchingUp,  // answering from the database while a walk checks it against the disk
        Ready,
    };
    enum class Database
    {
        Written,     // holds what the index holds (or will, once the queued writes are in)
        NotWritten,  // a write or the open failed: see databaseError
        Missing,     // not there yet
    };
    State state = State::Building;
    uint64_t progress = 0;  // entries walked so far while building or catching up
    uint64_t entries = 0;
    bool liveComplete = true;
    uint64_t unwatchedFolders = 0;
    Database database = Database::Missing;
    std::string databaseError;
    std::vector<std::string> skippedRoots;  // configured but not indexed
    std::vector<std::string> loopDirs;      // not entered: a mount of a folder above them
};

// Builds, loads, stores and keeps current the index. Lives on the server's main (Qt) thread;
// the heavy work runs on its own threads.
class KIndexService : public QObject
{
    Q_OBJECT
public:
    KIndexService(KServerConfig config, QString dbPath, QObject* parent = nullptr);
    ~KIndexService() override;

    void start();  // load the database, else walk, in the background
    bool isReady() const;
    std::shared_ptr<const KIndexView> view() const;  // the current snapshot (empty before ready)
    void setReadyListener(std::function<void()> listener);   // main thread, once
    void setChangeListener(std::function<void()> listener);  // main thread, debounced
    KIndexStatus status() const;
    KIndexStatus::State state() const;                       // status().state, without the rest
    void setStatusListener(std::function<void()> listener);  // main thread, on any change
    void flush();  // wait until pending changes are in the database
    void stop();

    // Test and benchmark hooks.
    uint64_t walkCount() const;     // full walks started so far
    uint64_t walksAtReady() const;  // full walks started before the first index was ready
    void simulateOverflow();        // as if inotify had dropped events
    // Periodic rescan while parts are unwatched: at least this far apart, and nine times as long
    // as the last full walk took.
    void setRescanInterval(int ms);
    int rescanInterval() const;
    void setDebounce(int ms);
    void setDatabaseRetryInterval(int ms);  // a full write again after a failed one
    bool hasUnwatchedDirs() const;
    // Runs on the merge's thread before it lays out a new base (a test holds the merge there);
    // set before start().
    void setMergeHook(std::function<void()> hook);
    // Runs on the updater before it applies a batch of live changes; set before start().
    void setChangeHook(std::function<void()> hook);
    // Runs on the index's thread before it reads a database that is there; set before start().
    void setLoadHook(std::function<void()> hook);
    uint64_t mergeCount() const;  // merges finished, whether published or out of date

private:
    std::unique_ptr<KIndexServicePrivate> d;
};

}  // namespace server
}  // namespace ktarvex
