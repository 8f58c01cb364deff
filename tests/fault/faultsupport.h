#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "ktarvexengine.h"

namespace faultsupport {

// Orphans of the processes a test starts (the launcher detaches the server) come back to the
// test, which must reap them; nothing else here reaps them in time.
void becomeSubreaper();

// The plug-in as a host sees it: every signal of the engine counted, the results in the order
// they arrived.
class EngineProbe
{
public:
    EngineProbe();
    ~EngineProbe();

    IKSearchEngine& engine() { return *m_engine; }
    // Starts the plug-in and waits until it reports either way; true on initialized().
    bool initialize(int timeoutMs = 10000);
    // Number of result signals heard so far.
    int results() const { return int(replies.size()); }

    int initialized = 0;
    int initializedError = 0;
    int connected = 0;
    int disconnected = 0;
    int dataChanged = 0;
    int finished = 0;  // sort, path filter and hot key answers
    // One entry per result signal: "dirsCount", "dirResult", "dirResults:<size>", ...
    std::vector<std::string> replies;

private:
    std::unique_ptr<KTarvexEngine> m_engine;
};

// A child process killed and reaped with the object.
class Child
{
public:
    ~Child() { stop(); }
    // Starts program and waits for a first output line equal to readyLine (unless empty).
    bool start(const QString& program, const QStringList& args, const QByteArray& readyLine);
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    void stop();

private:
    std::unique_ptr<QProcess> m_process;
};

// Process facts read from /proc.
int openDescriptors(qint64 pid);
qint64 residentKiB(qint64 pid);

// The real server of the current private user environment, started through the launcher.
class RealServer
{
public:
    explicit RealServer(QString logFile) : m_logFile(std::move(logFile)) {}
    ~RealServer() { kill(); }

    // Runs the launcher and waits until it reports the server started; false with why.
    bool start(QString* why);
    // Waits until the server's index is ready (its log says so).
    bool waitReady(int timeoutMs);
    qint64 pid() const { return m_pid; }
    // SIGKILL, then reaps it.
    void kill();
    // True once the process has ended (reaped here).
    bool waitGone(int timeoutMs);

private:
    QStringList linesOf(qint64 pid) const;

    QString m_logFile;
    qint64 m_pid = 0;
    qint64 m_logOffset = 0;
};

}  // namespace faultsupport
