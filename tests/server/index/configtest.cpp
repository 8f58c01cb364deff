/*
 * Checks how KServerConfig::load turns a file into settings plus a list of warnings. Each test
 * works in its own temporary folder, mostly on text put there by writeConfig, and hands load an
 * empty warnings vector. Both results are then checked together: a missing file gives defaults
 * silently, bad lines add warnings without spoiling good ones, and an unsuitable file gives
 * defaults with one warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "service/kserverconfig.h"

using namespace ktarvex::server;

namespace {

// The file name is fixed, so a second call on the same folder replaces the first file. Buffered
// bytes reach the disk when f is destroyed on return, before the caller passes the path to load.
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
    // Blanks around items, the trailing slash and the doubled slash are gone: "/data/ ; /srv//x"
    // becomes /data and /srv/x.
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
    // The ten warnings expected are two for roots and one each for perhaps, the line without =,
    // the empty key, bogus, not/abs, [other], x=1 and [broken.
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

// Only a regular file is read: a FIFO would block the server until the launcher killed it.
TEST(ServerConfig, WhatIsNotASmallRegularFileGivesTheDefaultsWithOneWarning)
{
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo.conf";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The two valid lines take 20 bytes, so the padding puts the file 20 bytes over the limit. As
    // roots=/data comes first, a partial read would show up as that root.
    const QString huge = writeConfig(
        dir, "[index]\nroots=/data\n" + QByteArray(int(KServerConfig::kMaxFileBytes), '#'));
    const QString folder = dir.path() + "/folder.conf";
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case
    {
        const char* name;
        QString path;
        const char* warning;
    };
    for (const Case& c :
         {Case{"fifo", fifo, "not a regular file"},
          Case{"device", "/dev/zero", "not a regular file"},
          Case{"folder", folder, "not a regular file"}, Case{"too large", huge, "larger than"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        const KServerConfig config = KServerConfig::load(c.path, &warnings);
        EXPECT_EQ(config.roots, KServerConfig::defaults().roots);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
}

TEST(ServerConfig, JunkFileGivesABoundedNumberOfWarnings)
{
    QTemporaryDir dir;
    QByteArray junk = "[index]\nroots=/data\n";
    // The last append starts from less than the limit minus 16 and adds 5 bytes, so the file stays
    // at least 12 bytes under the limit and is not refused for its size.
    while (junk.size() < int(KServerConfig::kMaxFileBytes) - 16)
        junk += "junk\n";
    std::vector<std::string> warnings;
    const KServerConfig c = KServerConfig::load(writeConfig(dir, junk), &warnings);
    EXPECT_EQ(c.roots, std::vector<std::string>{"/data"});
    // The cap plus one closing entry that stands for the rest.
    ASSERT_EQ(warnings.size(), KServerConfig::kMaxWarnings + 1);
    EXPECT_NE(warnings.back().find("more problems not shown"), std::string::npos);
}

}  // namespace
