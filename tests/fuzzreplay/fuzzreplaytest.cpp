// Replays the seeds of the channel and server fuzz targets, and every input that ever broke
// them (kept in regressions/<target>/ next to this file), through the functions the fuzz
// targets call.

#include <gtest/gtest.h>

#include <map>

#include "channelfuzzinputs.h"
#include "fuzzreplay.h"
#include "serverfuzzinputs.h"
#include "testsupport.h"

namespace {

const std::map<QString, fuzzreplay::Feed>& targets()
{
    static const std::map<QString, fuzzreplay::Feed> all = {
        {"fuzz_channel_frames", [](const uint8_t* d, size_t n) { channelfuzz::feedStream(d, n); }},
        {"fuzz_server_calls",
         [](const uint8_t* d, size_t n) {
             // A seed that no longer parses to its end has lost what it was there for.
             EXPECT_TRUE(serverfuzz::feedCalls(d, n));
         }},
        {"fuzz_query", serverfuzz::feedQuery},
    };
    return all;
}

class FuzzReplay : public ::testing::TestWithParam<const char*>
{
protected:
    // The connections and sessions log what they refuse; that goes to a private log.
    testsupport::IsolatedHome m_home;
};

TEST_P(FuzzReplay, SeedsAndRegressionsRunCleanly)
{
    const QString target = GetParam();
    const fuzzreplay::Feed& feed = targets().at(target);
    EXPECT_GT(fuzzreplay::replayFolder(KTARVEX_FUZZ_CORPUS, target, feed), 0) << "no seeds";
    fuzzreplay::replayFolder(KTARVEX_FUZZ_REGRESSIONS, target, feed);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values("fuzz_channel_frames", "fuzz_server_calls",
                                           "fuzz_query"),
                         [](const auto& row) { return std::string(row.param).substr(5); });

}  // namespace
