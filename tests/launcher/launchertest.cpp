// tarvex-launcher run as a real process, with a module that reports as each test asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "kserverlauncher.h"
#include "testsupport.h"

namespace {

// An exitCode of -1 stands for a launcher that did not end normally, such as one killed by a
// signal, and so cannot be mistaken for the codes 0, 1 and 2 that the tests expect.
struct Outcome
{
    int exitCode = -1;
    QString stderrText;
};

// Each test gets a fresh fixture, and with it its own directory and pid file. A test that starts a
// module calls entryPid() first, which sets m_pid, and then reapEntryProcess(), which waits on
// that pid.
class Launcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Detached processes become our children when their parent ends, so that each test
        // can reap (and so account for) the process that the launcher left running.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(m_dir.isValid());
    }

    void TearDown() override
    {
        // The guard matters: kill() with -1 would signal every process this user may signal, and
        // with 0 the test's own process group.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            reapEntryProcess();
        }
        // Detached processes that ended on a failed start were handed to us as well.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    Outcome run(const QStringList& args, const char* mode = "ready")
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The module reads both variables from its own environment, so they must pass through the
        // launcher to reach it.
        env.insert("LAUNCHER_TEST_MODE", mode);
        env.insert("LAUNCHER_TEST_PIDFILE", pidFile());
        process.setProcessEnvironment(env);
        process.start(LAUNCHER_PATH, args);
        // Ten seconds leaves room for the launcher's own 4000 ms wait for a report, so the "hang"
        // mode can run to its end here.
        EXPECT_TRUE(process.waitForFinished(10000));
        Outcome outcome;
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.stderrText = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    static QStringList runArgs(const QString& module, const QString& entry = "EntryPoint",
                               bool admin = true)
    {
        QStringList args{"Run"};
        if (admin) {
            args << "/User=Admin";
        }
        args << "/InstanceId=tarvex"
             << "/AppUserModelID=Velmor.Office.Tarvex"
             << "-Entry=" + entry << module;
        return args;
    }

    QString pidFile() const { return m_dir.path() + "/entry.pid"; }

    // The pid the module recorded once it ran.
    pid_t entryPid()
    {
        // The module writes a temporary file and renames it to this name, so once the file exists
        // it already holds the whole pid. A file that cannot be opened gives -1, which TearDown
        // ignores.
        EXPECT_TRUE(testsupport::waitUntil([this] { return QFile::exists(pidFile()); }));
        QFile file(pidFile());
        m_pid = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
        return m_pid;
    }

    // Waits for the module's process to end and reaps it; its wait status, or -1.
    int reapEntryProcess()
    {
        // A status of -1 has 0x7f in its low seven bits, so on Linux neither WIFEXITED nor
        // WIFSIGNALED holds for it, and a test that checks either one fails after a timeout.
        int status = -1;
        const bool reaped =
            testsupport::waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
        // Once reaped, the pid may be given to an unrelated process, which TearDown must not kill.
        m_pid = -1;
        return reaped ? status : -1;
    }

    QTemporaryDir m_dir;
    pid_t m_pid = -1;
};

void expectOneLine(const Outcome& outcome, const char* text)
{
    EXPECT_TRUE(outcome.stderrText.startsWith("tarvex-launcher: "))
        << outcome.stderrText.toStdString();
    EXPECT_TRUE(outcome.stderrText.contains(text)) << outcome.stderrText.toStdString();
    // Exactly one newline, and it comes last, so for bad arguments the usage text has to share the
    // line with the message.
    EXPECT_EQ(outcome.stderrText.count('\n'), 1) << outcome.stderrText.toStdString();
    EXPECT_TRUE(outcome.stderrText.endsWith('\n'));
}

TEST_F(Launcher, RejectsBadArguments)
{
    const QString m = TEST_ENTRY_PATH;
    const QString id = "/InstanceId=tarvex", aumid = "/AppUserModelID=A",
                  entry = "-Entry=EntryPoint";
    // The rows after the first two take a valid command line and drop, blank, repeat or add one
    // argument, so the expected message can be traced to that single change.
    const struct
    {
        QStringList args;
        const char* message;
    } rows[] = {
        {{}, "the first argument must be Run"},
        {{"Start", id, aumid, entry, m}, "the first argument must be Run"},
        {{"Run", aumid, entry, m}, "missing /InstanceId=ID"},
        {{"Run", id, entry, m}, "missing /AppUserModelID=AUMID"},
        {{"Run", id, aumid, m}, "missing -Entry=SYMBOL"},
        {{"Run", "/InstanceId=", aumid, entry, m}, "empty value in /InstanceId="},
        {{"Run", id, aumid, "-Entry=1st", m}, "not a symbol name: 1st"},
        {{"Run", id, id, aumid, entry, m}, "repeated option /InstanceId="},
        {{"Run", "/User=Admin", "/User=Admin", id, aumid, entry, m}, "repeated option /User=Admin"},
        {{"Run", id, "/Verbose", aumid, entry, m}, "unexpected argument \"/Verbose\""},
        {{"Run", id, aumid, entry, m, "extra"}, "unexpected argument"},
        {{"Run", id, aumid, entry}, "no module given"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.join(' ').toStdString());
        const Outcome outcome = run(row.args);
        // Code 2 is for a command line that is refused; a start that fails later gives 1.
        EXPECT_EQ(outcome.exitCode, 2);
        expectOneLine(outcome, row.message);
        EXPECT_TRUE(outcome.stderrText.contains("usage: tarvex-launcher Run"));
    }
    // Checked after all rows: no refused command line got as far as running the module.
    EXPECT_FALSE(QFile::exists(pidFile()));
}

TEST_F(Launcher, ReportsFailedStarts)
{
    // This file exists but is plain text, so it passes the search for the module and fails only
    // when it is loaded.
    const QString notAModule = m_dir.path() + "/text.dll";
    QFile text(notAModule);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a shared object\n");
    text.close();

    const struct
    {
        const char* name;
        QStringList args;
        const char* mode;
        const char* message;
    } rows[] = {
        {"missing module", runArgs(m_dir.path() + "/absent.dll"), "ready", "cannot find module"},
        {"not a module", runArgs(notAModule), "ready", "cannot load module"},
        {"missing symbol", runArgs(TEST_ENTRY_PATH, "NoSuchEntry"), "ready",
         "has no entry point NoSuchEntry"},
        {"entry returns without a report", runArgs(TEST_ENTRY_PATH), "silent",
         "the module ended before it reported ready"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // In "silent" mode the module returns 5, yet the launcher is expected to exit with 1: the
        // module's own code is not passed on.
        const Outcome outcome = run(row.args, row.mode);
        EXPECT_EQ(outcome.exitCode, 1);
        expectOneLine(outcome, row.message);
    }
}

TEST_F(Launcher, StartsTheModuleDetachedWithBothPrefixes)
{
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "with /User=Admin" : "packaged prefix");
        // Without this the second round would find the first round's file and return the pid of a
        // process already killed.
        QFile::remove(pidFile());
        const Outcome outcome = run(runArgs(TEST_ENTRY_PATH, "EntryPoint", admin));
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(outcome.stderrText, QString());

        const pid_t pid = entryPid();
        ASSERT_GT(pid, 0);
        // A session of its own means that the module is no longer tied to the terminal or session
        // of whoever ran the launcher.
        EXPECT_NE(::getsid(pid), ::getsid(0));
        EXPECT_EQ(QFile::symLinkTarget(QString("/proc/%1/cwd").arg(pid)), "/");
        const QString fdDir = QString("/proc/%1/fd").arg(pid);
        // QDir::System is needed because these links lead to devices and the like, which a listing
        // of plain files leaves out.
        const QStringList fds = QDir(fdDir).entryList(QDir::NoDotAndDotDot | QDir::System);
        // One descriptor is allowed beyond the standard three, since the module keeps open the one
        // it reports on. Anything else inherited from the launcher would show up here as an extra
        // number.
        EXPECT_EQ(fds, (QStringList{"0", "1", "2", "3"}));
        for (const char* fd : {"0", "1", "2"}) {
            EXPECT_EQ(QFile::symLinkTarget(fdDir + "/" + fd), "/dev/null");
        }

        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const int status = reapEntryProcess();
        // Death by signal shows that the module was still running after the launcher had exited.
        EXPECT_TRUE(WIFSIGNALED(status));
    }
}

TEST_F(Launcher, AnotherInstanceRunningIsAStartToo)
{
    const Outcome outcome = run(runArgs(TEST_ENTRY_PATH), "already");
    EXPECT_EQ(outcome.exitCode, 0);
    // Called for its side effect: it sets m_pid, which reapEntryProcess() waits on.
    entryPid();
    const int status = reapEntryProcess();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Launcher, ModuleThatNeverReportsIsStoppedAndReported)
{
    const Outcome outcome = run(runArgs(TEST_ENTRY_PATH), "hang");
    EXPECT_EQ(outcome.exitCode, 1);
    expectOneLine(outcome, "did not report ready within 4000 ms");
    entryPid();
    const int status = reapEntryProcess();
    ASSERT_TRUE(WIFSIGNALED(status));
    // The test has sent no signal by this point, so the SIGKILL came from the launcher giving up
    // on the module.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The command line that the plug-in builds reaches the module intact, blanks included.
TEST_F(Launcher, StartedThroughThePluginLaunchPath)
{
    // The blank in "my plugins" is the point of this path: unless the quotes below are honoured,
    // it would split into two arguments.
    const QString module = m_dir.path() + "/my plugins/tarvexserver.dll";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(module).path()));
    ASSERT_TRUE(QFile::copy(TEST_ENTRY_PATH, module));
    // Unlike run(), launchProcess() is handed no environment here, so the variables are set in the
    // test process for the launcher to inherit.
    testsupport::ScopedEnv mode("LAUNCHER_TEST_MODE", "ready");
    testsupport::ScopedEnv pidEnv("LAUNCHER_TEST_PIDFILE", QFile::encodeName(pidFile()));

    const std::wstring arguments =
        L"Run /User=Admin /InstanceId=tarvex "
        L"/AppUserModelID=Velmor.Office.Tarvex -Entry=EntryPoint \"" +
        module.toStdWString() + L"\"";
    EXPECT_TRUE(launchProcess(QString(LAUNCHER_PATH).toStdWString(), arguments, false, L""));
    const pid_t entry = entryPid();
    ASSERT_GT(entry, 0);
    // The module has no program of its own; it runs inside the launcher's executable, which the
    // exe link confirms.
    EXPECT_TRUE(
        QFile::symLinkTarget(QString("/proc/%1/exe").arg(entry)).endsWith("tarvex-launcher"));
}

}  // namespace
