#include "testsupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include "kxloggerlite.h"

namespace testsupport {

LogCapture::LogCapture()
{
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
    m_env.push_back(std::make_unique<ScopedEnv>("VELMOR_OFFICE_HOME", QByteArray()));
    m_env.push_back(std::make_unique<ScopedEnv>("VELMOR_OFFICE_LOG", QByteArray()));
}

IsolatedHome::~IsolatedHome()
{
    // Restore in reverse order of setting.
    while (!m_env.empty()) {
        m_env.pop_back();
    }
}

QByteArray IsolatedHome::readLog() const
{
    QFile f(logFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

int rerunCurrentTestAsOtherUser()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        const char* args[] = {"/proc/self/exe", filter.c_str(), nullptr};
        ::execv(args[0], const_cast<char**>(args));
        ::_exit(91);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace testsupport
