#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <functional>
#include <optional>

#include "cliarguments.h"
#include "cliexitcode.h"
#include "cliformat.h"
#include "clipaging.h"
#include "ksearchresult.h"

class IKSearchEngine;
class QEventLoop;
class QSocketNotifier;

namespace ktarvex {
namespace cli {

// Where the session writes; main() wires these to the process's streams.
struct CliIo
{
    std::function<void(const QString& line)> out;
    // Hits, a page at a time, written through at once; false once nobody reads (a closed pipe).
    std::function<bool(const QByteArray& bytes)> write;
    std::function<void(const QString& line)> err;
    // Raw text for the progress line on stderr; empty when stderr is not a terminal.
    std::function<void(const QString& text)> progress;
    int terminalWidth = 0;       // of stdout; 0 when stdout is not a terminal
    bool colorTerminal = false;  // stdout takes colour when --color is auto
    bool utc = false;            // dates in UTC rather than local time
    // Stdout when it is a pipe: the reader going away (`| head`) ends the command while it
    // waits for the next page, not only at the next write.
    int pipeFd = -1;
};

struct CliTimeouts
{
    int readyMs = 60000;  // until the index is ready (a first build can take a while)
    int replyMs = 10000;  // any other answer
};

// Drives one command through the host interface and turns each outcome into an exit code.
// Every wait ends: an answer, a failure signal of the engine, or a time-out.
class KCliSession : public QObject
{
    Q_OBJECT
public:
    KCliSession(IKSearchEngine* engine, std::function<bool()> serverRunning, CliIo io,
                CliTimeouts timeouts, QObject* parent = nullptr);
    ~KCliSession() override;

    ExitCode run(const CliOptions& options);
    // Where `status` reads the server's details; empty: the server's runtime folder.
    void setStatusFilePath(const QString& path) { m_statusFilePath = path; }

private:
    ExitCode search(const CliOptions& options);
    ExitCode status(const CliOptions& options);
    ExitCode refuseUnsafeRuntimeDir();
    QStringList statusLines(bool running, const QString& index, bool database,
                            const QJsonObject& details) const;
    ExitCode hotkey(const CliOptions& options);
    ExitCode quit();

    ExitCode waitReady();
    ExitCode waitConnected();
    ExitCode sortOnce(SortKey key);
    ExitCode prepareSearch(const CliOptions& options);
    ExitCode fetchCounts(int* dirs, int* files);
    ExitCode printCount(const CliOptions& options, int dirs, int files);
    ExitCode writeHits(const CliOptions& options, int dirs, int files);
    // Writes every hit of the plan, each page as it arrives with the next already asked for.
    ExitCode streamHits(const PagePlan& plan,
                        const std::function<bool(HitKind, const QVector<KSearchResult>&)>& sink,
                        int* written);
    void requestPage(HitKind kind, int index, int count);
    void printClosingLine(const CliOptions& options, int dirs, int files, int written);
    // Runs the event loop until done() holds, a failure arrives or timeoutMs pass; with
    // pollMs, done() is asked again at that interval as well as after every signal.
    ExitCode await(const std::function<bool()>& done, int timeoutMs, const QString& what,
                   int pollMs = 0);
    ExitCode fail(ExitCode code, const QString& message);
    // A failure answer can race with the disconnection that caused it.
    ExitCode checkStillReady();
    void wake();
    void tickProgress();
    void clearProgress();

    IKSearchEngine* m_engine;
    QString m_statusFilePath;
    std::function<bool()> m_serverRunning;
    CliIo m_io;
    CliTimeouts m_timeouts;

    QSocketNotifier* m_pipeWatch = nullptr;
    bool m_initialized = false;
    bool m_connected = false;
    bool m_disconnected = false;
    bool m_initError = false;
    bool m_expectDisconnect = false;
    bool m_waitingForIndex = false;
    std::optional<bool> m_sortFinished;
    std::optional<bool> m_filterFinished;
    std::optional<bool> m_hotkeyFinished;
    std::optional<int> m_dirsCount;
    std::optional<int> m_filesCount;
    std::optional<QVector<KSearchResult>> m_dirPage;
    std::optional<QVector<KSearchResult>> m_filePage;

    QEventLoop* m_loop = nullptr;
    QTimer m_progressTimer;
    int m_progressFrame = 0;
    bool m_progressShown = false;
    bool m_outputClosed = false;
};

}  // namespace cli
}  // namespace ktarvex
