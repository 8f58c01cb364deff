/*
 * Gives the fault tests their engine under observation, their helper processes and their real
 * server. EngineProbe turns engine signals into counters and an ordered list, and Child runs a
 * program and can wait for its first output line. RealServer goes through a launcher that exits,
 * so it learns the server's pid and readiness from the log, reading only what was appended since
 * its own start. That pid is then used to kill and reap the server.
 */
#include "faultsupport.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "testsupport.h"

namespace faultsupport {

// An orphan is handed over when its parent dies, so call this before the launcher exits; otherwise
// the server does not become a child that waitGone() can reap.
void becomeSubreaper()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

EngineProbe::EngineProbe() : m_engine(std::make_unique<KTarvexEngine>(nullptr, false))
{
    KTarvexEngine* e = m_engine.get();
    QObject::connect(e, &IKSearchEngine::initialized, [this] { ++initialized; });
    QObject::connect(e, &IKSearchEngine::initializedError, [this] { ++initializedError; });
    QObject::connect(e, &IKSearchEngine::connected, [this] { ++connected; });
    QObject::connect(e, &IKSearchEngine::disconnected, [this] { ++disconnected; });
    QObject::connect(e, &IKSearchEngine::searchDataChanged, [this] { ++dataChanged; });
    for (auto signal :
         {&IKSearchEngine::sigSortByFileNameFinished, &IKSearchEngine::sigSortByFileDateFinished,
          &IKSearchEngine::sigSortByFileSizeFinished, &IKSearchEngine::sigSetHotkeyFinished,
          &IKSearchEngine::sigSetFilterByPathFinished}) {
        QObject::connect(e, signal, [this](bool) { ++finished; });
    }
    // Only the pointer is captured, so the names passed in must outlive the probe, as string
    // literals do.
    auto record = [this](const char* what) { return [this, what] { replies.push_back(what); }; };
    QObject::connect(e, &IKSearchEngine::sigDirsCount, [r = record("dirsCount")](int) { r(); });
    QObject::connect(e, &IKSearchEngine::sigFilesCount, [r = record("filesCount")](int) { r(); });
    QObject::connect(e, &IKSearchEngine::sigDirResult,
                     [r = record("dirResult")](const KSearchResult&) { r(); });
    QObject::connect(e, &IKSearchEngine::sigFileResult,
                     [r = record("fileResult")](const KSearchResult&) { r(); });
    QObject::connect(e, &IKSearchEngine::sigDirResults, [this](const QVector<KSearchResult>& v) {
        replies.push_back("dirResults:" + std::to_string(v.size()));
    });
    QObject::connect(e, &IKSearchEngine::sigFileResults, [this](const QVector<KSearchResult>& v) {
        replies.push_back("fileResults:" + std::to_string(v.size()));
    });
}

// m_engine is declared last and so destroyed first: signals it emits while going down still find
// the counters and replies alive.
EngineProbe::~EngineProbe() = default;

bool EngineProbe::initialize(int timeoutMs)
{
    // Counted before the call, so an answer given inside initial() is noticed and an older one is
    // not taken for it: with initialized at 1, only 2 means success.
    const int ok = initialized;
    const int failed = initializedError;
    m_engine->initial(false);
    testsupport::waitUntil([&] { return initialized > ok || initializedError > failed; },
                           timeoutMs);
    return initialized > ok;
}

bool Child::start(const QString& program, const QStringList& args, const QByteArray& readyLine)
{
    stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(program, args);
    if (!m_process->waitForStarted(5000))
        return false;
    if (readyLine.isEmpty())
        return true;
    // There is no overall time limit: the wait ends with a full line or with the process. The line
    // is trimmed, so readyLine must not contain its newline.
    while (m_process->state() == QProcess::Running) {
        if (m_process->canReadLine()) {
            return m_process->readLine().trimmed() == readyLine;
        }
        m_process->waitForReadyRead(100);
    }
    return false;
}

void Child::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
}

int openDescriptors(qint64 pid)
{
    // QDir::System is needed to list descriptors whose links lead to sockets or pipes. For the
    // caller's own pid the count includes the descriptor that reads the directory.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // From "VmRSS:   5120 kB", dropping the 6-character label and trimming leaves "5120 kB",
        // whose first word gives 5120.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QStringList RealServer::linesOf(qint64 pid) const
{
    QFile log(m_logFile);
    QStringList out;
    if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logOffset))
        return out;
    // The blank before the pid keeps 12 from matching a line of process 112.
    const QString marker = QStringLiteral(" %1 INFO KTarvexServer: ").arg(pid);
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n')) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            out << line.mid(at + marker.size());
    }
    return out;
}

bool RealServer::start(QString* why)
{
    kill();
    // Taken before the launch, so lines of earlier servers in the same log are skipped; a missing
    // file counts as size 0.
    m_logOffset = QFileInfo(m_logFile).size();
    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(QStringLiteral(KTARVEX_LAUNCHER_PATH),
                   {"Run", "/InstanceId=tarvex", "/AppUserModelID=Velmor.Office.Tarvex",
                    "-Entry=EntryPoint", QStringLiteral(KTARVEX_SERVER_MODULE)});
    if (!launcher.waitForFinished(10000) || launcher.exitCode() != 0) {
        launcher.kill();
        launcher.waitForFinished();
        *why = QStringLiteral("launcher failed: ") + QString::fromUtf8(launcher.readAll());
        return false;
    }
    static const QRegularExpression started(
        QStringLiteral(" (\\d+) INFO KTarvexServer: started \\(pid \\d+\\)"));
    testsupport::waitUntil(
        [&] {
            QFile log(m_logFile);
            if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logOffset))
                return false;
            const QRegularExpressionMatch m = started.match(QString::fromUtf8(log.readAll()));
            m_pid = m.hasMatch() ? m.captured(1).toLongLong() : 0;
            return m_pid > 0;
        },
        5000);
    if (m_pid <= 0)
        *why = QStringLiteral("the server never logged its start");
    return m_pid > 0;
}

bool RealServer::waitReady(int timeoutMs)
{
    return m_pid > 0 && testsupport::waitUntil(
                            [this] { return linesOf(m_pid).contains("index ready"); }, timeoutMs);
}

bool RealServer::waitGone(int timeoutMs)
{
    if (m_pid <= 0)
        return true;
    const pid_t pid = pid_t(m_pid);
    const bool gone = testsupport::waitUntil(
        [pid] {
            // waitpid gives 0 while our child still runs, its pid once reaped, and -1 if it is not
            // our child.
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            // Not our child: gone once /proc no longer shows it running.
            return r == pid || (r < 0 && !QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
        },
        timeoutMs);
    // Forgetting the pid keeps a later kill() from signalling an unrelated process that was given
    // the same number.
    if (gone)
        m_pid = 0;
    return gone;
}

void RealServer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(pid_t(m_pid), SIGKILL);
    waitGone(10000);
}

}  // namespace faultsupport
