// Replays the fuzz seeds and every input a fuzzer ever broke the code with, through the same
// functions the fuzz targets call. Folders are named after the fuzz target.

#include <gtest/gtest.h>

#include <QDir>
#include <map>
#include <string>

#include "fuzzreplay.h"
#include "ipcfuzzinputs.h"

namespace {

using Feed = void (*)(const uint8_t*, size_t);

template <ipcfuzz::Decoder D>
void reply(const uint8_t* data, size_t size)
{
    ipcfuzz::decodeReply(D, data, size);
}

const std::map<QString, Feed>& targets()
{
    using ipcfuzz::Decoder;
    static const std::map<QString, Feed> all = {
        {"fuzz_reply_initial", reply<Decoder::Initial>},
        {"fuzz_reply_getDirsCount", reply<Decoder::GetDirsCount>},
        {"fuzz_reply_getDirResult", reply<Decoder::GetDirResult>},
        {"fuzz_reply_getDirResults", reply<Decoder::GetDirResults>},
        {"fuzz_reply_getFilesCount", reply<Decoder::GetFilesCount>},
        {"fuzz_reply_getFileResult", reply<Decoder::GetFileResult>},
        {"fuzz_reply_getFileResults", reply<Decoder::GetFileResults>},
        {"fuzz_processor", ipcfuzz::processMessage},
    };
    return all;
}

// Feeds every file below root/<target>/; returns how many there were.
int replay(const QString& root)
{
    int count = 0;
    for (const QString& target : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        auto feed = targets().find(target);
        if (feed == targets().end()) {
            // Other components keep their own fuzz inputs next to these.
            continue;
        }
        count += fuzzreplay::replayFolder(root, target, feed->second);
    }
    return count;
}

}  // namespace

TEST(IpcFuzzInputs, SeedsAndRegressionsRunCleanly)
{
    EXPECT_GT(replay(KTARVEX_FUZZ_CORPUS), 0);
    replay(KTARVEX_IPC_REGRESSIONS);
}
