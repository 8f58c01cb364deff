/*
 * Helpers shared by the tests: capturing log lines, changing the environment for a while, giving a
 * test its own home folders, waiting while the Qt event loop runs, and repeating a test under
 * another user id. The first three undo their changes in their destructors, so their lifetime sets
 * how long they apply. The rerun forks and executes the same binary, filtered to the current test,
 * and reads the report it leaves.
 */
#include "testsupport.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <set>

#include "kxloggerlite.h"

namespace testsupport {

LogCapture::LogCapture()
{
    // The sink keeps a pointer to this object, and messages may come from other threads, hence the
    // mutex.
    orxlite::testing::setLogSink([this](const std::wstring& tag, const std::wstring& message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(tag, message);
    });
}

LogCapture::~LogCapture()
{
    orxlite::testing::clearLogSink();
}

std::vector<std::pair<std::wstring, std::wstring>> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::wstring> LogCapture::messages(const std::wstring& tag) const
{
    std::vector<std::wstring> out;
    // lines() returns a copy made under the lock, so the filtering holds up nobody who logs.
    for (const auto& line : lines()) {
        if (line.first == tag) {
            out.push_back(line.second);
        }
    }
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

// The old value is saved before the body changes it. A null value removes the variable, while an
// empty one that is not null sets it to nothing; m_had keeps the same distinction for restoring.
ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
{
    if (value.isNull()) {
        qunsetenv(name);
    } else {
        qputenv(name, value);
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_had) {
        qputenv(m_name.constData(), m_old);
    } else {
        qunsetenv(m_name.constData());
    }
}

IsolatedHome::IsolatedHome()
{
    const QString r = m_dir.path();
    for (const char* sub : {"home", "data", "config", "state", "cache"}) {
        QDir().mkpath(r + "/" + sub);
    }
    QDir().mkpath(r + "/run");
    // The runtime folder is for its owner alone, as the XDG rules demand.
    QFile::setPermissions(r + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto set = [this](const char* name, const QString& value) {
        m_env.push_back(std::make_unique<ScopedEnv>(name, QFile::encodeName(value)));
    };
    set("HOME", r + "/home");
    set("XDG_DATA_HOME", r + "/data");
    set("XDG_CONFIG_HOME", r + "/config");
    set("XDG_STATE_HOME", r + "/state");
    set("XDG_CACHE_HOME", r + "/cache");
    set("XDG_RUNTIME_DIR", r + "/run");
    // A null value unsets these, so settings of the user running the tests do not leak in.
    m_env.push_back(std::make_unique<ScopedEnv>("VELMOR_OFFICE_HOME", QByteArray()));
    m_env.push_back(std::make_unique<ScopedEnv>("VELMOR_OFFICE_LOG", QByteArray()));
}

IsolatedHome::~IsolatedHome()
{
    // Restore in reverse order of setting.
    while (!m_env.empty()) {
        // Taken off one by one because the vector's own destructor promises no order.
        m_env.pop_back();
    }
}

QByteArray IsolatedHome::readLog() const
{
    QFile f(logFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The predicate runs on the calling thread and is asked before the deadline is looked at, so one
// that already holds succeeds even with a timeout of 0.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            // Asked once more, as it may have come true since the last look.
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

namespace {

// Every uid (real, effective, saved, file system) of every process this one can see.
std::set<uid_t> uidsInUse()
{
    std::set<uid_t> uids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return uids;
    while (const dirent* entry = ::readdir(proc)) {
        // Process folders are named by pid, which starts with a digit from 1 to 9; other entries
        // are passed over.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(QLatin1String(entry->d_name)));
        if (!status.open(QIODevice::ReadOnly))
            continue;  // gone meanwhile
        // Reads until an empty line comes back, since files in /proc report a size of 0. A blank
        // line still carries its newline and does not end the loop.
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (!line.startsWith("Uid:"))
                continue;
            // "Uid:" followed by tab-separated 1000 1001 1001 1001 becomes four fields, and the
            // set keeps 1000 and 1001.
            for (const QByteArray& field : line.mid(4).simplified().split(' '))
                uids.insert(uid_t(field.toULong()));
            break;
        }
    }
    ::closedir(proc);
    return uids;
}

// Whether the run that wrote this report of gtest's skipped a test.
bool reportsASkip(const QString& reportPath)
{
    QFile file(reportPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QJsonValue suite : QJsonDocument::fromJson(file.readAll())["testsuites"].toArray()) {
        for (const QJsonValue test : suite["testsuite"].toArray()) {
            if (test["result"].toString() == QLatin1String("SKIPPED"))
                return true;
        }
    }
    return false;
}

}  // namespace

uid_t unusedTestUid()
{
    // Debian never hands out 65520-65533, below nobody and above systemd's dynamic users, and
    // a container that maps 65,536 uids still maps them.
    const std::set<uid_t> inUse = uidsInUse();
    for (uid_t uid = 65533; uid >= 65520; --uid) {
        if (!inUse.count(uid) && !::getpwuid(uid))
            return uid;
    }
    // Callers have to check for this: setresuid() takes -1 to mean "leave unchanged".
    return uid_t(-1);
}

// Returns the exit code of the rerun, or -1 if it could not be forked, waited for or did not exit
// normally. 92 and 93 mean the preparation failed, 90 that the child could not change user, 91
// that it could not execute the binary.
int rerunCurrentTestAsOtherUser()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const uid_t uid = unusedTestUid();
    if (uid == uid_t(-1))
        return 92;
    QTemporaryDir reportDir;
    const QString reportPath = reportDir.path() + QStringLiteral("/report.json");
    // The child writes its report here under the new uid, so the folder has to belong to it.
    if (!reportDir.isValid() ||
        ::chown(QFile::encodeName(reportDir.path()).constData(), uid, uid) != 0)
        return 93;
    const std::string output = "--gtest_output=json:" + QFile::encodeName(reportPath).toStdString();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first: once the uid is changed, the right to change them is gone. Setting the
        // real, effective and saved ids together leaves no way back.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(90);
        const char* args[] = {"/proc/self/exe", filter.c_str(), output.c_str(), nullptr};
        ::execv(args[0], const_cast<char**>(args));
        ::_exit(91);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    // A pass that skipped checked nothing: the test says so, with the reason printed above.
    if (WEXITSTATUS(status) == 0 && reportsASkip(reportPath))
        [uid] { GTEST_SKIP() << "skipped as uid " << uid << ", for the reason given above"; }();
    // Reached after a skip as well, because GTEST_SKIP() returns only from the lambda around it.
    return WEXITSTATUS(status);
}

}  // namespace testsupport
