#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kindex.h"
#include "kserverconfig.h"

namespace ktarvex {
namespace server {

class KIndexServicePrivate;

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
    void flush();  // wait until pending changes are in the database
    void stop();

    // Test and benchmark hooks.
    uint64_t walkCount() const;      // full walks started so far
    uint64_t walksAtReady() const;   // full walks started before the first index was ready
    void simulateOverflow();         // as if inotify had dropped events
    void setRescanInterval(int ms);  // periodic rescan while parts are unwatched
    void setDebounce(int ms);
    bool hasUnwatchedDirs() const;

private:
    std::unique_ptr<KIndexServicePrivate> d;
};

}  // namespace server
}  // namespace ktarvex
