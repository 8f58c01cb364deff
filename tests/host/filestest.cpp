/*
 * Lays out a small file, one over the cap, a FIFO and a symlink in a temporary folder, then runs
 * readSmallFile over them as a table and compares both the returned state and the bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "vrtfiles.h"

namespace {

using vrt::files::readSmallFile;
using vrt::files::SmallFile;

// Whatever sits at the name, the answer comes at once and nothing larger than the cap is read.
TEST(HostFiles, ReadsOnlySmallRegularFiles)
{
    QTemporaryDir dir;
    const QString small = dir.path() + "/small";
    const QString large = dir.path() + "/large";
    const QString fifo = dir.path() + "/fifo";
    const QString link = dir.path() + "/link";
    // The large file has 17 bytes, one more than the cap of 16 passed below, so it tests the limit
    // closely.
    for (const auto& [path, bytes] :
         {std::pair{small, QByteArray("abc\n")}, std::pair{large, QByteArray(17, 'x')}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A blocking open for reading waits on a FIFO until a writer comes, so such an implementation
    // would hang here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(small, link));

    struct Row
    {
        const char* name;
        QString path;
        bool followLinks;
        SmallFile expected;
        QByteArray content;
    };
    const Row rows[] = {
        {"regular", small, true, SmallFile::Read, "abc\n"},
        {"missing", dir.path() + "/none", true, SmallFile::Missing, ""},
        {"over the cap", large, true, SmallFile::TooLarge, ""},
        {"fifo without a writer", fifo, true, SmallFile::NotRegular, ""},
        {"folder", dir.path(), true, SmallFile::NotRegular, ""},
        {"link followed", link, true, SmallFile::Read, "abc\n"},
        {"link refused", link, false, SmallFile::Unreadable, ""},
    };
    for (const Row& row : rows) {
        // Fresh for each row, so bytes of an earlier file cannot satisfy a later comparison.
        QByteArray content;
        EXPECT_EQ(readSmallFile(row.path, 16, &content, nullptr, row.followLinks), row.expected)
            << row.name;
        EXPECT_EQ(content, row.content) << row.name;
    }
}

}  // namespace
