// What the end-to-end tests share: a private user, the CLI run in it (through pipes or on a
// pseudo-terminal), and waits on the processes it starts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace e2e {

constexpr int kRunTimeoutMs = 120000;

struct CliResult
{
    int exitCode = -1;
    QString out;
    QString err;
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
    QString describe() const
    {
        return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3").arg(exitCode).arg(out, err);
    }
};

// A generated tree whose hits the tests can count: projects with sub-folders of notes,
// reports and photos, each file with its own size and modification time.

inline bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return pred();
        }
        QThread::msleep(20);
    }
    return true;
}

// The state letter of /proc/PID/stat ('R', 'S', 'T' stopped, 'Z' zombie); 0 when gone.
inline char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() ? text.at(close + 2) : 0;
}

inline bool processGone(qint64 pid)
{
    // A zombie has ended; only its parent has not looked yet.
    const char state = processState(pid);
    return state == 0 || state == 'Z';
}

// A private user: HOME, XDG directories, runtime directory and log below one temporary
// directory, handed to every child process; the test's own environment stays untouched.
class E2eUser
{
public:
    E2eUser() : m_dir(QDir::tempPath() + "/ktarvex-e2e-XXXXXX")
    {
        const QString r = m_dir.path();
        for (const char* sub : {"home", "data", "config", "state", "cache", "run"}) {
            QDir().mkpath(r + "/" + sub);
        }
        QFile::setPermissions(r + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"VELMOR_OFFICE_HOME", "VELMOR_OFFICE_LOG", "VELMOR_OFFICE_PLUGINS",
                                 "VELMOR_OFFICE_LAUNCHER", "FLATPAK_ID", "SNAP"}) {
            m_env.remove(name);
        }
        // Scripts often run in the C locale; names must survive it.
        m_env.insert("LC_ALL", "C");
        m_env.insert("HOME", home());
        m_env.insert("XDG_DATA_HOME", r + "/data");
        m_env.insert("XDG_CONFIG_HOME", r + "/config");
        m_env.insert("XDG_STATE_HOME", r + "/state");
        m_env.insert("XDG_CACHE_HOME", r + "/cache");
        m_env.insert("XDG_RUNTIME_DIR", r + "/run");
    }

    ~E2eUser() { stopServer(); }

    bool valid() const { return m_dir.isValid(); }
    QProcessEnvironment environment() const { return m_env; }
    QString home() const { return m_dir.path() + "/home"; }
    QString tree() const { return home() + "/tree"; }
    QString lockFile() const
    {
        return m_dir.path() + "/run/velmor-office/__KTARVEX_INSTANCE__.lock";
    }
    QString logFile() const { return m_dir.path() + "/state/velmor-office/ktarvex.log"; }
    QString dbFile() const { return m_dir.path() + "/data/velmor-office/tarvex/database/ntfs.db"; }

    QString log() const
    {
        QFile f(logFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Log lines of one process, by the pid field of each line.
    QStringList logLinesOf(qint64 pid, const QString& tag) const
    {
        QStringList out;
        const QString marker = QStringLiteral(" %1 INFO %2: ").arg(pid).arg(tag);
        for (const QString& line : log().split('\n')) {
            if (line.contains(marker)) {
                out << line.mid(line.indexOf(marker) + marker.size());
            }
        }
        return out;
    }

    // Pids of every server that logged its start in this environment, in order.
    QList<qint64> startedServers() const
    {
        QList<qint64> pids;
        static const QRegularExpression started(
            QStringLiteral("KTarvexServer: started \\(pid (\\d+)\\)"));
        auto it = started.globalMatch(log());
        while (it.hasNext()) {
            pids << it.next().captured(1).toLongLong();
        }
        return pids;
    }

    // The process holding the instance lock, read from the kernel's lock table so that
    // looking never takes the lock itself; 0 when nobody holds it.
    qint64 lockHolder() const
    {
        struct stat st
        {
        };
        if (::stat(QFile::encodeName(lockFile()).constData(), &st) != 0) {
            return 0;
        }
        const QString id = QStringLiteral("%1:%2:%3")
                               .arg(major(st.st_dev), 2, 16, QChar('0'))
                               .arg(minor(st.st_dev), 2, 16, QChar('0'))
                               .arg(quint64(st.st_ino));
        QFile locks("/proc/locks");
        if (!locks.open(QIODevice::ReadOnly)) {
            return 0;
        }
        for (const QByteArray& raw : locks.readAll().split('\n')) {
            const QStringList f = QString::fromLatin1(raw).simplified().split(' ');
            if (f.size() >= 6 && f[1] != "->" && f[5] == id) {
                return f[4].toLongLong();
            }
        }
        return 0;
    }

    QProcess* start(const QStringList& args)
    {
        auto* p = new QProcess;
        p->setProcessEnvironment(m_env);
        p->start(QStringLiteral(KTARVEX_CLI_PATH), args);
        p->waitForStarted();
        return p;
    }

    CliResult finish(QProcess* p, int timeoutMs = kRunTimeoutMs)
    {
        CliResult r;
        if (!p->waitForFinished(timeoutMs)) {
            p->kill();
            p->waitForFinished();
            r.err = QStringLiteral("(still running after %1 ms, killed)\n").arg(timeoutMs);
        } else {
            r.exitCode = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        }
        r.out = QString::fromUtf8(p->readAllStandardOutput());
        r.err += QString::fromUtf8(p->readAllStandardError());
        delete p;
        rememberServers();
        return r;
    }

    CliResult run(const QStringList& args, int timeoutMs = kRunTimeoutMs)
    {
        return finish(start(args), timeoutMs);
    }

    // Every server this test started is gone afterwards: quit first, then the lock holder,
    // then anything else that logged its start here, each by its own process group.
    void stopServer()
    {
        rememberServers();
        if (lockHolder() > 0 && processState(lockHolder()) != 'T') {
            run({"quit"}, 20000);
        }
        for (qint64 pid : m_servers) {
            if (!processGone(pid) && isServerProcess(pid)) {
                ::kill(-pid_t(pid), SIGKILL);
                ::kill(pid_t(pid), SIGKILL);
                waitFor([pid] { return processGone(pid); }, 5000);
            }
        }
    }

    void rememberServers()
    {
        for (qint64 pid : startedServers()) {
            m_servers.insert(pid);
        }
        if (const qint64 holder = lockHolder()) {
            m_servers.insert(holder);
        }
    }

private:
    static bool isServerProcess(qint64 pid)
    {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("tarvex");
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    std::set<qint64> m_servers;
};

inline QList<QJsonObject> jsonHits(const CliResult& r)
{
    QList<QJsonObject> hits;
    for (const QString& line : r.lines()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        hits << doc.object();
    }
    return hits;
}

// The CLI with its output on a pseudo-terminal of the given width, as a user at a terminal sees
// it; the carriage returns the terminal adds are taken out. Its errors go nowhere, so that a
// progress line shown while a loaded machine starts the server cannot mix into the output.
inline CliResult runOnTerminal(const QProcessEnvironment& env, const QStringList& args, int columns)
{
    std::vector<QByteArray> strings{QByteArray(KTARVEX_CLI_PATH)};
    for (const QString& a : args) {
        strings.push_back(a.toUtf8());
    }
    const size_t argCount = strings.size();
    for (const QString& entry : env.toStringList()) {
        strings.push_back(entry.toUtf8());
    }
    std::vector<char*> argv, envp;
    for (size_t i = 0; i < strings.size(); ++i) {
        (i < argCount ? argv : envp).push_back(strings[i].data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 40;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        const int nowhere = ::open("/dev/null", O_WRONLY);
        ::dup2(nowhere, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    CliResult r;
    if (pid < 0) {
        r.err = "forkpty failed";
        return r;
    }
    QByteArray out;
    const QDeadlineTimer deadline(kRunTimeoutMs);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO once the child has closed its side
        }
        out.append(buffer, int(n));
    }
    ::close(master);
    if (deadline.hasExpired()) {
        ::kill(pid, SIGKILL);
        r.err = "(still running, killed)\n";
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = QString::fromUtf8(out).remove('\r');
    return r;
}

}  // namespace e2e
