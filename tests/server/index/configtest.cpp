#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "kserverconfig.h"

using namespace ktarvex::server;

namespace {

QString writeConfig(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.path() + "/tarvex.conf";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    return path;
}

TEST(ServerConfig, MissingFileGivesDefaults)
{
    QTemporaryDir dir;
    std::vector<std::string> warnings;
    const KServerConfig c = KServerConfig::load(dir.path() + "/none.conf", &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(c.roots, std::vector<std::string>{QDir::homePath().toStdString()});
    EXPECT_TRUE(c.excludedPaths.empty());
    EXPECT_FALSE(c.followMounts);
}

TEST(ServerConfig, ValidEntries)
{
    QTemporaryDir dir;
    std::vector<std::string> warnings;
    const KServerConfig c = KServerConfig::load(
        writeConfig(dir,
                    "# comment\n[index]\nroots = /data/ ; /srv//x\nexcludedPaths=/data/tmp\n"
                    "excludedNames=*.o;node_modules\nfollowMounts=yes\n[hotkey]\nkeys=Ctrl+Alt+F\n"
                    "command=/usr/bin/ktarvex search\n"),
        &warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(c.roots, (std::vector<std::string>{"/data", "/srv/x"}));
    EXPECT_EQ(c.excludedPaths, std::vector<std::string>{"/data/tmp"});
    EXPECT_EQ(c.excludedNames, (std::vector<std::string>{"*.o", "node_modules"}));
    EXPECT_TRUE(c.followMounts);
    EXPECT_EQ(c.hotkey, "Ctrl+Alt+F");
    EXPECT_EQ(c.hotkeyCommand, "/usr/bin/ktarvex search");
}

// Each malformed line is reported and skipped; the good lines around it still count.
TEST(ServerConfig, MalformedEntriesAreReportedAndIgnored)
{
    QTemporaryDir dir;
    std::vector<std::string> warnings;
    const KServerConfig c = KServerConfig::load(
        writeConfig(
            dir,
            "[index]\nroots=relative/path\nfollowMounts=perhaps\njust text\n=value\nbogus=1\n"
            "excludedPaths=/ok;not/abs\nexcludedNames=*.tmp\n[other]\nx=1\n[broken\ny=2\n"),
        &warnings);
    // roots gives two (the bad path, then no usable root); the line below "[broken" is skipped
    // quietly.
    EXPECT_EQ(warnings.size(), 10u);
    EXPECT_EQ(c.roots, std::vector<std::string>{QDir::homePath().toStdString()});
    EXPECT_FALSE(c.followMounts);
    EXPECT_EQ(c.excludedPaths, std::vector<std::string>{"/ok"});
    EXPECT_EQ(c.excludedNames, std::vector<std::string>{"*.tmp"});
}

TEST(ServerConfig, SaveRoundTripsUserOnly)
{
    QTemporaryDir dir;
    KServerConfig c = KServerConfig::defaults();
    c.roots = {"/a", "/b c"};
    c.excludedNames = {"*.bak"};
    c.hotkey = "Meta+Space";
    c.hotkeyCommand = "run\nsecond line";
    const QString path = dir.path() + "/sub/tarvex.conf";
    ASSERT_TRUE(c.save(path));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> warnings;
    const KServerConfig back = KServerConfig::load(path, &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(back.roots, c.roots);
    EXPECT_EQ(back.excludedNames, c.excludedNames);
    EXPECT_EQ(back.hotkey, "Meta+Space");
    EXPECT_EQ(back.hotkeyCommand, "run second line");
}

}  // namespace
