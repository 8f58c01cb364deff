/*
 * Checks how environment variables become paths in vrt::dirs and KPluginManager, how a packaged
 * installation is detected, and when the runtime folder is refused. Tests that depend on folders
 * build an IsolatedHome first and query while it lives; ScopedEnv objects in nested blocks lay an
 * override over that environment for a few expectations. The same functions are asked again after
 * a change within one process, so an answer cached from an earlier call would fail here. The
 * refusal tests use real folders with real modes and owners.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "kpluginmanager.h"
#include "testsupport.h"
#include "vrtdirs.h"

namespace {

using testsupport::ScopedEnv;

TEST(HostDirs, SettingsComeFromTheEnvironmentWithXdgDefaults)
{
    testsupport::IsolatedHome home;
    const QString r = home.root();
    EXPECT_EQ(vrt::dirs::officeHome(), r + "/data/velmor-office");
    EXPECT_EQ(vrt::dirs::configHome(), r + "/config/velmor-office");
    EXPECT_EQ(vrt::dirs::logFilePath(), r + "/state/velmor-office/ktarvex.log");
    {
        // These overrides must end with the block: while VELMOR_OFFICE_HOME is set it wins over
        // the XDG data folder, and the relative XDG_DATA_HOME below would go untested.
        ScopedEnv a("VELMOR_OFFICE_HOME", "/srv/office");
        ScopedEnv b("VELMOR_OFFICE_LAUNCHER", "/opt/bin/launch");
        ScopedEnv c("VELMOR_OFFICE_PLUGINS", "/opt/plugins");
        EXPECT_EQ(vrt::dirs::officeHome(), "/srv/office");
        EXPECT_EQ(vrt::dirs::launchExePath(), "/opt/bin/launch");
        EXPECT_EQ(KPluginManager::getInstance()->getPluginPath("tarvex", true),
                  "/opt/plugins/tarvex");
    }
    {
        // Relative XDG values are invalid and fall back to the home directory.
        ScopedEnv d("XDG_DATA_HOME", "relative/data");
        // The expected path starts at home.home(), not at home.root() + "/data", which is what the
        // valid XDG value gave above.
        EXPECT_EQ(vrt::dirs::officeHome(), home.home() + "/.local/share/velmor-office");
    }
    // Without overrides the launcher and plug-ins are found next to the host library.
    EXPECT_TRUE(vrt::dirs::launchExePath().endsWith("/bin/tarvex-launcher"));
    // Only the tail is compared, because the front depends on where the host library lies.
    EXPECT_TRUE(KPluginManager::getInstance()
                    ->getPluginPath("tarvex", true)
                    .endsWith("/velmor-office/plugins/tarvex"));
}

TEST(HostDirs, PackagedInstallationIsRecognised)
{
    // A test run started inside a Flatpak or snap inherits these variables, so both are overridden
    // before the negative check.
    ScopedEnv flatpak("FLATPAK_ID", QByteArray());
    ScopedEnv snap("SNAP", QByteArray());
    EXPECT_FALSE(vrt::uwp::isUwpVersion());
    {
        ScopedEnv inFlatpak("FLATPAK_ID", "org.example.Office");
        EXPECT_TRUE(vrt::uwp::isUwpVersion());
    }
    // The Flatpak override has ended with its block, so SNAP alone has to be enough.
    ScopedEnv inSnap("SNAP", "/snap/office/1");
    EXPECT_TRUE(vrt::uwp::isUwpVersion());
}

TEST(HostDirs, RuntimeDirectoryIsPrivateOrRefused)
{
    testsupport::IsolatedHome home;
    const QString dir = vrt::dirs::runtimeDir();
    ASSERT_EQ(dir, home.runtimeDir() + "/velmor-office");
    struct stat st
    {
    };
    // The runtimeDir() call above has created the folder. lstat looks at the entry itself, so a
    // link to a private folder would not pass for one.
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    // The mask drops the file type bits: a folder's 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Opened to others: refused rather than used.
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    EXPECT_TRUE(vrt::dirs::runtimeDir().isEmpty());
    ::chmod(QFile::encodeName(dir).constData(), 0700);

    // A symlink in its place: refused.
    const QString target = home.root() + "/target";
    QDir().mkpath(target);
    ::chmod(QFile::encodeName(target).constData(), 0700);
    // QFile::link fails on a name that exists, so the folder goes first. The target is ours with
    // mode 0700, which leaves the link itself as the only reason to refuse.
    QDir(dir).removeRecursively();
    ASSERT_TRUE(QFile::link(target, dir));
    EXPECT_TRUE(vrt::dirs::runtimeDir().isEmpty());
}

// Folders prepared by another user, or left behind by a start as root with a user's
// environment: refused with the folder named, and nothing created in them.
TEST(HostDirs, FoldersOfAnotherUserAreNamedAndNeverFilled)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    // Initialised with a constant, so the lambdas below can read it without a capture. The first
    // row's expected text repeats the number.
    const uid_t other = 65534;
    struct Case
    {
        const char* name;
        std::function<void(const QString& run)> prepare;  // run: XDG_RUNTIME_DIR
        // A fragment the problem text must contain, which leaves the rest of the wording free.
        const char* says;
    };
    const Case cases[] = {
        {"pre-created by another user, open to all",
         [](const QString& run) {
             const QByteArray dir = QFile::encodeName(run + "/velmor-office");
             ASSERT_EQ(::mkdir(dir.constData(), 0755), 0);
             ASSERT_EQ(::chown(dir.constData(), other, other), 0);
         },
         "belongs to another user (uid 65534)"},
        {"a symlink in its place",
         [](const QString& run) {
             ASSERT_TRUE(QDir().mkpath(run + "/elsewhere"));
             ASSERT_TRUE(QFile::link(run + "/elsewhere", run + "/velmor-office"));
         },
         "is a symbolic link"},
        {"ours but open to others",
         [](const QString& run) {
             // mkdir applies the umask, so this row relies on one that leaves some group or other
             // bits: 022 keeps 0755, while 077 would give a private folder.
             ASSERT_EQ(::mkdir(QFile::encodeName(run + "/velmor-office").constData(), 0755), 0);
         },
         "chmod 700"},
        {"XDG_RUNTIME_DIR of another user (sudo -E)",
         [](const QString& run) {
             ASSERT_EQ(::chown(QFile::encodeName(run).constData(), other, other), 0);
         },
         "XDG_RUNTIME_DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::IsolatedHome home;
        // A failed ASSERT inside prepare leaves only that lambda, and the checks below still run
        // for the row.
        c.prepare(home.runtimeDir());
        const QString problem = vrt::dirs::runtimeDirProblem();
        EXPECT_TRUE(problem.contains(c.says)) << problem.toStdString();
        EXPECT_TRUE(problem.contains(home.runtimeDir())) << problem.toStdString();
        EXPECT_TRUE(vrt::dirs::runtimeDir().isEmpty());
        // QDir follows the link in the symlink row and so lists its target; for a folder that does
        // not exist the list is empty as well.
        EXPECT_EQ(QDir(home.runtimeDir() + "/velmor-office")
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList());
    }

    testsupport::IsolatedHome home;
    EXPECT_EQ(vrt::dirs::runtimeDirProblem(), QString());
    const QString users = home.root() + "/users-data";
    ASSERT_TRUE(QDir().mkpath(users));
    ASSERT_EQ(::chown(QFile::encodeName(users).constData(), other, other), 0);
    // Neither of the last two folders exists, so the verdict has to come from the owner of the
    // existing one above them.
    EXPECT_TRUE(vrt::dirs::folderProblem(users + "/velmor-office/tarvex").contains(users));
    EXPECT_TRUE(vrt::dirs::folderProblem(users).contains("belongs to another user"));
    // Shared folders of root, and our own, are fine.
    EXPECT_EQ(vrt::dirs::folderProblem(home.root() + "/data/velmor-office"), QString());
}

}  // namespace
