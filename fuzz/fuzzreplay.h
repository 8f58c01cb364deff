#pragma once

// Replays kept fuzz inputs in the normal test run, through the function the fuzz target calls.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace fuzzreplay {

using Feed = std::function<void(const uint8_t*, size_t)>;

// Feeds every file in root/<target>/; returns how many there were.
inline int replayFolder(const QString& root, const QString& target, const Feed& feed)
{
    const QDir dir(root + "/" + target);
    int count = 0;
    for (const QString& name : dir.entryList(QDir::Files)) {
        SCOPED_TRACE((target + "/" + name).toStdString());
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_NO_THROW(
            feed(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
        ++count;
    }
    return count;
}

}  // namespace fuzzreplay
