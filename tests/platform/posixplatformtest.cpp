// The platform layer of this system: command-line splitting, real child processes and the
// instance lock seen from a probe and from its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "kplatform.h"
#include "testsupport.h"

namespace {

using Args = std::vector<std::wstring>;

KPlatform& platform()
{
    return KPlatform::current();
}

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone (reaped).
char processState(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // last closing one marks where the fixed fields begin.
    const auto close = line.rfind(')');
    // In "7 (sh) Z 1" the parenthesis is at index 5 and the state at index 7. A line too short for
    // that gives 0, the same answer as for a missing process.
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A process that has ended but was not waited for still has its stat entry, with state Z, so it
// does not count as gone.
bool isGone(long pid)
{
    return processState(pid) == 0;
}

// One input with the results of both splitters, since they may read the first word differently.
struct SplitRow
{
    const wchar_t* line;
    Args program;    // split as a whole command line
    Args arguments;  // split as parameters only
};

TEST(PlatformCommandLine, SplitsByWindowsRules)
{
    // Backslashes count as escapes only in front of a quote. Three and a quote make one backslash
    // and a literal quote; four and a quote make two backslashes, and the quote opens a quoted
    // stretch. A doubled quote inside quotes gives one quote, a lone pair gives an empty argument,
    // and an empty line gives no words at all.
    const SplitRow rows[] = {
        {L"prog a b", {L"prog", L"a", L"b"}, {L"prog", L"a", L"b"}},
        {L"\"C:\\Program Files\\x.exe\" a",
         {L"C:\\Program Files\\x.exe", L"a"},
         {L"C:\\Program Files\\x.exe", L"a"}},
        // The program name takes no escapes; an argument turns \" into a quote.
        {L"\"C:\\dir\\\" next", {L"C:\\dir\\", L"next"}, {L"C:\\dir\" next"}},
        {L"p \"a b\" c", {L"p", L"a b", L"c"}, {L"p", L"a b", L"c"}},
        {L"p a\\\\b", {L"p", L"a\\\\b"}, {L"p", L"a\\\\b"}},
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}, {L"p", L"a\\\"b"}},
        {L"p a\\\\\\\\\"b c\"", {L"p", L"a\\\\b c"}, {L"p", L"a\\\\b c"}},
        {L"p \"a\"\"b\" c", {L"p", L"a\"b", L"c"}, {L"p", L"a\"b", L"c"}},
        {L"p \"\" x", {L"p", L"", L"x"}, {L"p", L"", L"x"}},
        {L"p\t a  \t", {L"p", L"a"}, {L"p", L"a"}},
        {L"p \"open to the end", {L"p", L"open to the end"}, {L"p", L"open to the end"}},
        {L"p a\"b c\"d", {L"p", L"ab cd"}, {L"p", L"ab cd"}},
        {L"", {}, {}},
        {L"/opt/v o/tarvex-launcher Run /User=Admin /InstanceId=tarvex "
         L"/AppUserModelID=Velmor.Office.Tarvex -Entry=EntryPoint \"/home/u/my "
         L"dir/tarvexserver.dll\"",
         {L"/opt/v", L"o/tarvex-launcher", L"Run", L"/User=Admin", L"/InstanceId=tarvex",
          L"/AppUserModelID=Velmor.Office.Tarvex", L"-Entry=EntryPoint",
          L"/home/u/my dir/tarvexserver.dll"},
         {L"/opt/v", L"o/tarvex-launcher", L"Run", L"/User=Admin", L"/InstanceId=tarvex",
          L"/AppUserModelID=Velmor.Office.Tarvex", L"-Entry=EntryPoint",
          L"/home/u/my dir/tarvexserver.dll"}},
    };
    for (const SplitRow& row : rows) {
        SCOPED_TRACE(QString::fromWCharArray(row.line).toStdString());
        EXPECT_EQ(splitWindowsCommandLine(row.line), row.program);
        EXPECT_EQ(splitWindowsArguments(row.line), row.arguments);
    }
}

// Runs a command line to its end and returns its exit code; the process must be reaped after.
unsigned long runToEnd(const std::wstring& commandLine, const std::wstring& workingDirectory = {})
{
    const KProcessHandle process = platform().createProcess(commandLine, workingDirectory);
    EXPECT_TRUE(process) << "error " << platform().lastError();
    if (!process) {
        // No row expects this value, so a failed start also fails the caller's comparison.
        return ~0ul;
    }
    // Taken while the handle is still open, because the check for a reaped process comes after
    // closeProcess.
    const long pid = platform().processId(process);
    // The wait is bounded. A child still running after five seconds makes exitCode report
    // kStillActive, which then fails the caller's comparison instead of hanging the test.
    platform().waitForProcess(process, 5000);
    // A start value that no row expects, so an exitCode that wrote nothing would be noticed.
    unsigned long code = 12345;
    EXPECT_TRUE(platform().exitCode(process, &code));
    EXPECT_EQ(platform().lastError(), 0ul);
    platform().closeProcess(process);
    EXPECT_TRUE(isGone(pid)) << "state " << processState(pid);
    return code;
}

// Each row turns one property of the child's start into an exit code, which runToEnd brings back
// for comparison.
TEST(PlatformProcess, ReportsExitCodesAndStartsCleanly)
{
    // A descriptor that a careless start would pass on.
    const int leaky = ::dup(STDIN_FILENO);
    // dup gives a descriptor without the close-on-exec flag, so it would survive into the child
    // unless the platform layer prevents that. A number of 3 or more keeps it apart from the
    // standard streams.
    ASSERT_GE(leaky, 3);
    // The kernel resolves /proc/self for the process that looks it up, so in the child's shell
    // this names the child's own descriptor table.
    const std::wstring leakyPath = L"/proc/self/fd/" + std::to_wstring(leaky);

    struct Row
    {
        const char* name;
        // The script after -c is one quoted argument; an escaped quote inside it is meant for the
        // shell.
        std::wstring commandLine;
        std::wstring workingDirectory;
        // A child ended by a signal is expected as 128 plus the signal number, so 143 for SIGTERM,
        // which is 15.
        unsigned long code;
    } rows[] = {
        {"exit 0", L"/bin/sh -c \"exit 0\"", L"", 0},
        {"exit 3", L"/bin/sh -c \"exit 3\"", L"", 3},
        {"found on PATH", L"sh -c \"exit 4\"", L"", 4},
        {"working directory", L"/bin/sh -c \"[ \\\"$(pwd -P)\\\" = /tmp ]\"", L"/tmp", 0},
        {"no inherited descriptor", L"/bin/sh -c \"[ ! -e " + leakyPath + L" ]\"", L"", 0},
        // An ignored SIGTERM would let the shell survive its own kill and exit 0.
        {"default signal handling", L"/bin/sh -c \"kill -TERM $$; exit 0\"", L"", 128 + SIGTERM},
    };
    // previous keeps the old handling for the restore after the loop; the setting belongs to the
    // whole test process, so later tests would otherwise run with SIGTERM ignored.
    struct sigaction ignore
    {
    }, previous{};
    // Ignored signals stay ignored across exec, unlike handlers. Setting this in the parent makes
    // the last row fail unless the start puts the default back in the child.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runToEnd(row.commandLine, row.workingDirectory), row.code);
    }
    ::sigaction(SIGTERM, &previous, nullptr);
    ::close(leaky);
}

TEST(PlatformProcess, FailsToStartAMissingProgram)
{
    // The failure has to come back from createProcess itself, as a false handle with the system's
    // error number, and not as a child that starts and then exits with some code.
    EXPECT_FALSE(platform().createProcess(L"/nonexistent/program arg", L""));
    EXPECT_EQ(platform().lastError(), static_cast<unsigned long>(ENOENT));
    // An empty line splits into no words, so there is no program to start.
    EXPECT_FALSE(platform().createProcess(L"", L""));
}

TEST(PlatformProcess, StillActiveAfterShortWaitAndReapedLater)
{
    const KProcessHandle process = platform().createProcess(L"/bin/sleep 30", L"");
    ASSERT_TRUE(process);
    const long pid = platform().processId(process);
    // Far shorter than the child's 30 seconds, so the wait ends by its timeout.
    platform().waitForProcess(process, 50);
    unsigned long code = 0;
    EXPECT_TRUE(platform().exitCode(process, &code));
    // exitCode succeeds for a running child too, with lastError 0; a caller must compare the code
    // with kStillActive to know that the process has not ended.
    EXPECT_EQ(code, KPlatform::kStillActive);
    EXPECT_EQ(platform().lastError(), 0ul);
    platform().closeProcess(process);
    // Closing the handle gives up the child without ending it. It is still there for the kill
    // below and must not have become a zombie.
    EXPECT_NE(processState(pid), 'Z');

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // No handle is left to wait on, so the platform layer has to reap the child by itself. That
    // happens some time after the kill, hence the polling; a zombie would keep isGone false until
    // the timeout.
    EXPECT_TRUE(testsupport::waitUntil([pid] { return isGone(pid); }))
        << "state " << processState(pid);
}

TEST(PlatformProcess, ClosingAnEndedProcessWithoutReadingItsCodeReapsIt)
{
    const KProcessHandle process = platform().createProcess(L"/bin/sh -c \"exit 0\"", L"");
    ASSERT_TRUE(process);
    const long pid = platform().processId(process);
    platform().waitForProcess(process, 5000);
    // No exitCode call comes before this, so reaping must not depend on one. isGone is asked once,
    // without polling: the entry has to be gone by the time closeProcess returns.
    platform().closeProcess(process);
    EXPECT_TRUE(isGone(pid));
}

// An elevation tool on PATH would leave a mark; the elevated try must not run it.
TEST(PlatformElevation, DeclinesAtOnceWithALogLineAndStartsNothing)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    QFile script(bin.path() + "/pkexec");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // $0 is the script's own path, so a run would create pkexec.ran beside it.
    script.write("#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n");
    // Closed before it is made executable: this flushes the text, and Linux refuses to execute a
    // file that is open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The directory comes first, so a search for pkexec would find this script before an installed
    // one; the system directories keep sh and touch within reach.
    testsupport::ScopedEnv path("PATH", QFile::encodeName(bin.path()) + ":/usr/bin:/bin");
    testsupport::LogCapture log;

    EXPECT_FALSE(platform().shellExecuteElevated(L"/opt/v o/tarvex-launcher",
                                                 L"Run /User=Admin \"/p d/tarvexserver.dll\""));
    const auto lines = log.messages(L"KPlatform");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"/opt/v o/tarvex-launcher declined"), std::wstring::npos);
    EXPECT_NE(lines[0].find(L"root"), std::wstring::npos);
    // Neither run to its end nor left running.
    EXPECT_FALSE(QFile::exists(bin.path() + "/pkexec.ran"));
    // With WNOHANG, 0 would mean a child still running and a positive number one that had ended.
    // Only -1 with ECHILD means no children at all, which also requires that earlier tests left
    // none behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// GoogleTest builds a new fixture object for each test, so lock files from one test do not carry
// over into the next one's home.
class PlatformLock : public ::testing::Test
{
protected:
    // Repeats the layout used by the platform layer: the name __X__ gives velmor-office/__X__.lock
    // in the runtime directory. Both must change together.
    QString lockFile(const QString& name) const
    {
        return m_home.runtimeDir() + "/velmor-office/" + name + ".lock";
    }

    testsupport::IsolatedHome m_home;
};

TEST_F(PlatformLock, ProbeSeesAnOwnerInAnotherProcessUntilItEnds)
{
    const std::wstring name = L"__TEST_INSTANCE__";
    EXPECT_EQ(platform().probeMutex(name), KMutexProbe::NotFound);  // no lock file yet

    const QString ready = m_home.root() + "/holder.ready";
    // The lock needs an owner in another process, which the helper provides. Both paths are quoted
    // because they may contain blanks.
    const KProcessHandle holder = platform().createProcess(
        L"\"" PLATFORM_HELPER_PATH "\" hold " + name + L" \"" + wide(ready) + L"\"", L"");
    ASSERT_TRUE(holder);
    // The helper creates this file after it has the lock, so probing earlier could find no owner.
    // If it cannot get the lock it exits without the file and the wait fails.
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFile::exists(ready); }));

    EXPECT_EQ(platform().probeMutex(name), KMutexProbe::Opened);
    KInstanceLock second;
    EXPECT_EQ(second.acquire(name), KLockResult::HeldElsewhere);
    EXPECT_FALSE(second.isHeld());

    ::kill(static_cast<pid_t>(platform().processId(holder)), SIGKILL);
    // The kill only sends the signal; waiting for the end makes sure that the lock is gone before
    // the next probe.
    platform().waitForProcess(holder, 5000);
    platform().closeProcess(holder);
    // The file stays behind; its lock died with its owner.
    EXPECT_TRUE(QFile::exists(lockFile(QString::fromStdWString(name))));
    EXPECT_EQ(platform().probeMutex(name), KMutexProbe::NotFound);
    // The object that was turned down before can try again, and the file left behind does not
    // stand in its way.
    EXPECT_EQ(second.acquire(name), KLockResult::Acquired);
}

TEST_F(PlatformLock, OwnerHoldsUntilReleaseAndChildrenDoNotInherit)
{
    const std::wstring name = L"__TEST_OWNER__";
    KInstanceLock lock;
    ASSERT_EQ(lock.acquire(name), KLockResult::Acquired);
    EXPECT_EQ(platform().probeMutex(name), KMutexProbe::Opened);

    // Started while the lock is held, which is when a child could inherit it.
    const KProcessHandle child = platform().createProcess(L"/bin/sleep 30", L"");
    ASSERT_TRUE(child);
    lock.release();
    // The child is still asleep here, so a lock shared with it could still show up as held after
    // the release.
    EXPECT_EQ(platform().probeMutex(name), KMutexProbe::NotFound);

    ::kill(static_cast<pid_t>(platform().processId(child)), SIGKILL);
    platform().waitForProcess(child, 5000);
    platform().closeProcess(child);
}

TEST_F(PlatformLock, UnusableNamesAndUnreadableFilesAreOtherErrors)
{
    // A name becomes part of a file name, so one with a separator could point outside the lock
    // directory. It is refused as an error, not reported as a free lock.
    EXPECT_EQ(platform().probeMutex(L"../escape"), KMutexProbe::OtherError);
    EXPECT_EQ(platform().probeMutex(L""), KMutexProbe::OtherError);
    KInstanceLock lock;
    EXPECT_EQ(lock.acquire(L"a/b"), KLockResult::Failed);

    const std::wstring name = L"__TEST_UNREADABLE__";
    if (::geteuid() != 0) {
        // Taking and releasing the lock leaves a file that nobody holds, so the error expected
        // below can only come from its permissions.
        ASSERT_EQ(lock.acquire(name), KLockResult::Acquired);
        lock.release();
        ASSERT_TRUE(QFile::setPermissions(lockFile(QString::fromStdWString(name)), {}));
        EXPECT_EQ(platform().probeMutex(name), KMutexProbe::OtherError);
        // The remaining steps change owners and user ids, which needs root.
        return;
    }
    // Root reads any file, so another uid probes a root-owned lock in a runtime directory of its
    // own.
    const uid_t nobody = 65534;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString runtime = dir.path() + "/run";
    ASSERT_TRUE(QDir().mkpath(runtime + "/velmor-office"));
    // QTemporaryDir creates its directory for the owner alone; 0711 lets the other uid pass
    // through without listing it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    // Both directories belong to the probing uid, so the root-owned file is the one obstacle left.
    for (const QString& path : {runtime, runtime + "/velmor-office"}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0700), 0);
    }
    const QByteArray file =
        QFile::encodeName(runtime + "/velmor-office/" + QString::fromStdWString(name) + ".lock");
    ::close(::open(file.constData(), O_WRONLY | O_CREAT, 0600));

    const auto probeAsNobody = [&] {
        // Must stay in force until createProcess has run, because the helper takes its runtime
        // directory from the environment it starts with.
        testsupport::ScopedEnv env("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        // The helper drops to the given uid, probes and exits with the outcome as a number. It
        // exits with 10 if it cannot change its ids.
        const KProcessHandle probe = platform().createProcess(
            L"\"" PLATFORM_HELPER_PATH "\" probe " + name + L" " + std::to_wstring(nobody), L"");
        EXPECT_TRUE(probe);
        platform().waitForProcess(probe, 5000);
        unsigned long code = 0;
        platform().exitCode(probe, &code);
        platform().closeProcess(probe);
        return code;
    };
    EXPECT_EQ(probeAsNobody(), static_cast<unsigned long>(KMutexProbe::OtherError));
    // The same file readable by that uid is a free lock: the helper itself is sound.
    ASSERT_EQ(::chown(file.constData(), nobody, nobody), 0);
    EXPECT_EQ(probeAsNobody(), static_cast<unsigned long>(KMutexProbe::NotFound));
}

}  // namespace
