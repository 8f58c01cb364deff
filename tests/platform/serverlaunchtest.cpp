// Finding and starting the server over a substituted platform, and the cached local paths.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <string>
#include <vector>

#include "fakeplatform.h"
#include "kpluginmanager.h"
#include "kserverlauncher.h"
#include "ktarvexclient.h"
#include "ktarvexclientprivate.h"
#include "ktarvexnames.h"
#include "testsupport.h"

// A macro, so that it joins the neighbouring wide literals at compile time. It ends in a blank
// because the quoted library path follows directly.
#define ORDINARY \
    L"Run /User=Admin /InstanceId=tarvex /AppUserModelID=Velmor.Office.Tarvex -Entry=EntryPoint "
// The same without /User=Admin, expected for the first try when FLATPAK_ID is set.
#define PACKAGED L"Run /InstanceId=tarvex /AppUserModelID=Velmor.Office.Tarvex -Entry=EntryPoint "

namespace {

// The blank in the path matters: command lines must quote it, while an elevated call passes it
// bare as a separate file argument.
const char kLauncher[] = "/opt/velmor office/bin/tarvex-launcher";

// The process-wide paths are fixed at first use, so every test of this binary sees one plug-in
// directory and one suite home, set before any test runs.
class PathsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_home = std::make_unique<testsupport::IsolatedHome>();
        set("VELMOR_OFFICE_PLUGINS", m_home->root() + "/plugins");
        set("VELMOR_OFFICE_HOME", m_home->root() + "/office");
        set("VELMOR_OFFICE_LAUNCHER", kLauncher);
        set("FLATPAK_ID", QString());
        set("SNAP", QString());
        // Only the directory is made here; whether the server library exists in it is up to
        // setDllPresent.
        QDir().mkpath(pluginDir());
    }
    void TearDown() override
    {
        // The reverse of SetUp: the variables are given up before the home whose paths they hold.
        m_env.clear();
        m_home.reset();
    }

    // Usable only between SetUp and TearDown, since m_home is null outside them.
    static QString pluginDir() { return s_instance->m_home->root() + "/plugins/tarvex"; }
    static QString officeHome() { return s_instance->m_home->root() + "/office"; }

    static PathsEnvironment* s_instance;

private:
    void set(const char* name, const QString& value)
    {
        // A null string is passed on as a null QByteArray, without going through encodeName; SetUp
        // uses this for FLATPAK_ID and SNAP.
        m_env.push_back(std::make_unique<testsupport::ScopedEnv>(
            name, value.isNull() ? QByteArray() : QFile::encodeName(value)));
    }

    std::unique_ptr<testsupport::IsolatedHome> m_home;
    // Owns the overrides, which have to last for the whole run and not just for SetUp.
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> m_env;
};

// Static initialization registers the environment before main runs the tests. GoogleTest returns
// the pointer it was given and deletes the object itself, so s_instance must not be deleted here.
PathsEnvironment* PathsEnvironment::s_instance =
    static_cast<PathsEnvironment*>(::testing::AddGlobalTestEnvironment(new PathsEnvironment));

QString dllFile()
{
    return PathsEnvironment::pluginDir() + "/tarvexserver.dll";
}

// The directory is shared by all tests of the binary, so a file left by one row is still there for
// the next; callers set the state they need each time. An empty file is enough, as only its
// presence counts.
void setDllPresent(bool present)
{
    if (present) {
        QFile file(dllFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    } else {
        QFile::remove(dllFile());
    }
}

// Replaces {DLL} and {LAUNCHER} in an expected call with this run's values.
std::vector<std::wstring> expand(const std::vector<std::wstring>& calls)
{
    std::vector<std::wstring> out;
    // A copy, so the table keeps its placeholders.
    for (std::wstring call : calls) {
        // Looked up at the time of the call, because the plug-in directory is known only once the
        // environment has been set up.
        const std::pair<std::wstring, std::wstring> values[] = {
            {L"{DLL}", dllFile().toStdWString()},
            {L"{LAUNCHER}", QString(kLauncher).toStdWString()}};
        for (const auto& [key, value] : values) {
            // Each search starts again from the front, which comes to an end because neither value
            // contains its own placeholder.
            for (auto pos = call.find(key); pos != std::wstring::npos; pos = call.find(key)) {
                call.replace(pos, key.size(), value);
            }
        }
        out.push_back(call);
    }
    return out;
}

struct LaunchRow
{
    const char* name;
    // Passed as it stands, quotes included, and also the path the fake is told exists.
    std::wstring exe;
    std::wstring workingDirectory;
    bool exeExists;
    bool createSucceeds;
    bool administrator;
    // The fake's exit code; the rows for a process that is still running use 259.
    unsigned long code;
    unsigned long errorAfterExit;
    bool allowElevation;
    bool elevationAccepted;
    bool expected;
    std::vector<std::wstring> calls;
};

TEST(PlatformLaunchProcess, DecisionTable)
{
    const std::wstring args = L"Run \"x y\"";
    // What follows a successful start for a user who is not an administrator. The handle is closed
    // before any elevated try.
    const std::vector<std::wstring> waited = {L"isAdministrator", L"wait 42 5000", L"exitCode 42",
                                              L"close 42"};
    auto plus = [](std::vector<std::wstring> head, const std::vector<std::wstring>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The elevated try names the configured launcher and the ordinary server arguments, not the
    // program and arguments given to launchProcess: rows that pass /opt/l still expect {LAUNCHER}
    // here.
    const std::wstring elevated = L"elevate {LAUNCHER} | " ORDINARY L"\"{DLL}\"";
    // A start succeeds for an administrator, for exit code 0 without a last error, or through an
    // accepted elevation. Code 0 with error 6 therefore fails if elevation is not allowed, and
    // succeeds if it is allowed and accepted. A path with a blank is quoted unless it has quotes
    // at both ends, so one with only a leading quote gets a second. Several rows would accept an
    // elevation that must not be asked for, so a wrong try changes the call list.
    const LaunchRow rows[] = {
        {"empty launcher path", L"", L"", true, true, false, 0, 0, true, true, false, {}},
        {"missing launcher",
         L"/opt/l",
         L"",
         false,
         true,
         false,
         0,
         0,
         true,
         true,
         false,
         {L"exists /opt/l"}},
        {"blank and no quotes: quoted", L"/opt/my apps/l", L"", true, true, false, 0, 0, false,
         false, true,
         plus({L"exists /opt/my apps/l", L"create \"/opt/my apps/l\" Run \"x y\" | "}, waited)},
        {"already quoted: unchanged", L"\"/opt/my apps/l\"", L"", true, true, false, 0, 0, false,
         false, true,
         plus({L"exists \"/opt/my apps/l\"", L"create \"/opt/my apps/l\" Run \"x y\" | "}, waited)},
        {"quote at the start only: quoted", L"\"/opt/my apps/l", L"", true, true, false, 0, 0,
         false, false, true,
         plus({L"exists \"/opt/my apps/l", L"create \"\"/opt/my apps/l\" Run \"x y\" | "}, waited)},
        {"no blank: never quoted, working directory passed", L"/opt/l", L"/srv", true, true, false,
         0, 0, false, false, true,
         plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | /srv"}, waited)},
        {"failing start: no elevated try",
         L"/opt/l",
         L"",
         true,
         false,
         false,
         0,
         0,
         true,
         true,
         false,
         {L"exists /opt/l", L"create /opt/l Run \"x y\" | "}},
        {"administrator: true without waiting",
         L"/opt/l",
         L"",
         true,
         true,
         true,
         3,
         0,
         true,
         true,
         true,
         {L"exists /opt/l", L"create /opt/l Run \"x y\" | ", L"isAdministrator", L"close 42"}},
        {"exit 0 with elevation allowed: no elevated try", L"/opt/l", L"", true, true, false, 0, 0,
         true, true, true, plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited)},
        {"exit 3 without elevation", L"/opt/l", L"", true, true, false, 3, 0, false, true, false,
         plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited)},
        {"exit 3, elevation accepted", L"/opt/l", L"", true, true, false, 3, 0, true, true, true,
         plus(plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited), {elevated})},
        {"exit 3, elevation declined", L"/opt/l", L"", true, true, false, 3, 0, true, false, false,
         plus(plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited), {elevated})},
        {"still running without elevation", L"/opt/l", L"", true, true, false, 259, 0, false, true,
         false, plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited)},
        {"still running, elevation accepted", L"/opt/l", L"", true, true, false, 259, 0, true, true,
         true, plus(plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited), {elevated})},
        {"exit 0 but last error set, no elevation", L"/opt/l", L"", true, true, false, 0, 6, false,
         true, false, plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited)},
        {"exit 0 but last error set, elevation accepted", L"/opt/l", L"", true, true, false, 0, 6,
         true, true, true,
         plus(plus({L"exists /opt/l", L"create /opt/l Run \"x y\" | "}, waited), {elevated})},
    };
    for (const LaunchRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fake for each row starts with an empty call list and puts the previous platform
        // back at the end of the iteration.
        FakePlatform fake;
        // The row with the empty path also counts as existing, so its empty call list shows that
        // such a path is turned down before any lookup.
        if (row.exeExists) {
            fake.existingPaths.insert(row.exe);
        }
        fake.createSucceeds = row.createSucceeds;
        fake.administrator = row.administrator;
        fake.code = row.code;
        fake.errorAfterExit = row.errorAfterExit;
        fake.elevationAccepted = row.elevationAccepted;
        EXPECT_EQ(launchProcess(row.exe, args, row.allowElevation, row.workingDirectory),
                  row.expected);
        // The whole sequence is compared, so an extra, missing or reordered call fails even when
        // the result is right.
        EXPECT_EQ(fake.calls, expand(row.calls));
    }
}

struct StartRow
{
    const char* name;
    KMutexProbe probe;
    // Decided by a real file and not by the fake, which is why no expected list has an exists call
    // for the library.
    bool dllPresent;
    bool packaged;
    bool launcherExists;
    unsigned long code;
    bool allowElevation;
    bool elevationAccepted;
    bool expected;
    std::vector<std::wstring> calls;
};

TEST(PlatformStartServer, DecisionTable)
{
    const std::wstring probe = L"probe __KTARVEX_INSTANCE__";
    const std::wstring exists = L"exists {LAUNCHER}";
    const std::wstring ordinary = L"create \"{LAUNCHER}\" " ORDINARY L"\"{DLL}\" | ";
    const std::wstring packaged = L"create \"{LAUNCHER}\" " PACKAGED L"\"{DLL}\" | ";
    // Used for the packaged rows as well: the elevated try goes back to the ordinary prefix
    // whatever the first try used.
    const std::wstring elevated = L"elevate {LAUNCHER} | " ORDINARY L"\"{DLL}\"";
    const std::wstring admin = L"isAdministrator", wait = L"wait 42 5000", code = L"exitCode 42",
                       close = L"close 42";
    // The checks run in a fixed order: instance mutex, library, launcher, start. The length of a
    // list shows where startServer stopped. With the mutex present it ends after the probe and
    // returns true, even though these rows have no library.
    const StartRow rows[] = {
        {"instance mutex opened: nothing looked for",
         KMutexProbe::Opened,
         false,
         false,
         true,
         0,
         true,
         true,
         true,
         {probe}},
        {"instance mutex not openable counts as running",
         KMutexProbe::OtherError,
         false,
         false,
         true,
         0,
         true,
         true,
         true,
         {probe}},
        {"server library missing",
         KMutexProbe::NotFound,
         false,
         false,
         true,
         0,
         true,
         true,
         false,
         {probe}},
        {"launcher missing",
         KMutexProbe::NotFound,
         true,
         false,
         false,
         0,
         true,
         true,
         false,
         {probe, exists}},
        {"ordinary installation",
         KMutexProbe::NotFound,
         true,
         false,
         true,
         0,
         true,
         true,
         true,
         {probe, exists, ordinary, admin, wait, code, close}},
        {"ordinary installation, launcher fails, elevation declined",
         KMutexProbe::NotFound,
         true,
         false,
         true,
         1,
         true,
         false,
         false,
         {probe, exists, ordinary, admin, wait, code, close, elevated}},
        {"packaged: short prefix first, elevated try with /User=Admin",
         KMutexProbe::NotFound,
         true,
         true,
         true,
         1,
         true,
         true,
         true,
         {probe, exists, packaged, admin, wait, code, close, elevated}},
        {"packaged, launcher accepts",
         KMutexProbe::NotFound,
         true,
         true,
         true,
         0,
         false,
         false,
         true,
         {probe, exists, packaged, admin, wait, code, close}},
    };
    for (const StartRow& row : rows) {
        SCOPED_TRACE(row.name);
        setDllPresent(row.dllPresent);
        // Ordinary and packaged rows run in one process, so the packaging check has to read the
        // variable again on each start and must not keep its first answer.
        testsupport::ScopedEnv flatpak("FLATPAK_ID",
                                       row.packaged ? QByteArray("app.test") : QByteArray());
        FakePlatform fake;
        fake.probe = row.probe;
        if (row.launcherExists) {
            // VELMOR_OFFICE_LAUNCHER was set to this path by the environment, so it is the one
            // startServer asks about.
            fake.existingPaths.insert(QString(kLauncher).toStdWString());
        }
        fake.code = row.code;
        fake.elevationAccepted = row.elevationAccepted;
        // Declared after the fake, so it is destroyed while the fake is still installed.
        KTarvexClientPrivate d(nullptr);
        EXPECT_EQ(d.startServer(row.allowElevation), row.expected);
        EXPECT_EQ(fake.calls, expand(row.calls));
    }
}

TEST(PlatformNamedMutex, AnyProbeFailureButNotFoundMeansItExists)
{
    FakePlatform fake;
    const KNamedMutex mutex(L"__X__");
    const std::pair<KMutexProbe, bool> rows[] = {{KMutexProbe::NotFound, false},
                                                 {KMutexProbe::Opened, true},
                                                 {KMutexProbe::OtherError, true}};
    for (const auto& [probe, exists] : rows) {
        fake.probe = probe;
        EXPECT_EQ(mutex.exists(), exists);
    }
    // Three calls to exists give three probes, so the answer is not cached and can change during
    // the life of one object.
    EXPECT_EQ(fake.calls, std::vector<std::wstring>(3, L"probe __X__"));
}

TEST(PlatformPaths, ServerLibraryBelowThePluginDirectoryFixedAtFirstUse)
{
    const QString first = serverDllPath();
    EXPECT_EQ(first,
              KPluginManager::getInstance()->getPluginPath("tarvex", true) + "/tarvexserver.dll");
    // Checked against the environment's own directory too, since the comparison above would also
    // hold if both sides were wrong in the same way.
    EXPECT_EQ(first, PathsEnvironment::pluginDir() + "/tarvexserver.dll");
    // The path is already fixed by now, so a later change of the variable must have no effect on
    // it.
    testsupport::ScopedEnv moved("VELMOR_OFFICE_PLUGINS", "/elsewhere");
    EXPECT_EQ(serverDllPath(), first);
}

TEST(PlatformPaths, DatabaseBelowTheSuiteHome)
{
    // A trailing slash on the home is not doubled, and an empty home gives a path from the root
    // directory.
    const struct
    {
        const char* home;
        const char* path;
    } rows[] = {
        {"/h/office", "/h/office/tarvex/database/ntfs.db"},
        {"/h/office/", "/h/office/tarvex/database/ntfs.db"},
        {"", "/tarvex/database/ntfs.db"},
        // A backslash is an ordinary character here.
        {"/h/office\\", "/h/office\\/tarvex/database/ntfs.db"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tarvexDatabasePathBelow(row.home), row.path) << "home \"" << row.home << "\"";
    }

    const QString first = dbCachePath();
    EXPECT_EQ(first, PathsEnvironment::officeHome() + "/tarvex/database/ntfs.db");
    testsupport::ScopedEnv moved("VELMOR_OFFICE_HOME", "/elsewhere");
    // Like the library path, this one keeps its first value for the rest of the process.
    EXPECT_EQ(dbCachePath(), first);
}

TEST(PlatformPaths, DatabaseAnswerStaysFoundOnceFound)
{
    KTarvexClient client(nullptr);
    const QString db = dbCachePath();
    // Relies on no earlier test having created the database in the shared suite home.
    EXPECT_FALSE(client.hasDBCache());
    EXPECT_FALSE(client.hasDBCache());  // still looked for while missing

    ASSERT_TRUE(QDir().mkpath(QFileInfo(db).path()));
    QFile file(db);
    // An empty file is enough: the answer depends on presence, not on content.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The same client said no a moment ago, so a negative answer is not kept.
    EXPECT_TRUE(client.hasDBCache());

    ASSERT_TRUE(QFile::remove(db));
    // A positive answer is kept even after the file is gone, so a caller must not take it as proof
    // that the database still exists.
    EXPECT_TRUE(client.hasDBCache());
}

}  // namespace
