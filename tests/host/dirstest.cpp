#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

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
        EXPECT_EQ(vrt::dirs::officeHome(), home.home() + "/.local/share/velmor-office");
    }
    // Without overrides the launcher and plug-ins are found next to the host library.
    EXPECT_TRUE(vrt::dirs::launchExePath().endsWith("/bin/tarvex-launcher"));
    EXPECT_TRUE(KPluginManager::getInstance()
                    ->getPluginPath("tarvex", true)
                    .endsWith("/velmor-office/plugins/tarvex"));
}

TEST(HostDirs, PackagedInstallationIsRecognised)
{
    ScopedEnv flatpak("FLATPAK_ID", QByteArray());
    ScopedEnv snap("SNAP", QByteArray());
    EXPECT_FALSE(vrt::uwp::isUwpVersion());
    {
        ScopedEnv inFlatpak("FLATPAK_ID", "org.example.Office");
        EXPECT_TRUE(vrt::uwp::isUwpVersion());
    }
    ScopedEnv inSnap("SNAP", "/snap/office/1");
    EXPECT_TRUE(vrt::uwp::isUwpVersion());
}

TEST(HostDirs, RuntimeDirectoryIsPrivateOrRefused)
{
    testsupport::IsolatedHome home;
    const QString dir = vrt::dirs::runtimeDir();
    ASSERT_EQ(dir, home.runtimeDir() + "/velmor-office");
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Opened to others: refused rather than used.
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    EXPECT_TRUE(vrt::dirs::runtimeDir().isEmpty());
    ::chmod(QFile::encodeName(dir).constData(), 0700);

    // A symlink in its place: refused.
    const QString target = home.root() + "/target";
    QDir().mkpath(target);
    ::chmod(QFile::encodeName(target).constData(), 0700);
    QDir(dir).removeRecursively();
    ASSERT_TRUE(QFile::link(target, dir));
    EXPECT_TRUE(vrt::dirs::runtimeDir().isEmpty());
}

}  // namespace
