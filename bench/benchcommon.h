#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Shared by the tree generator and the measuring tool, so queries and trees agree.
namespace bench {

// In the names of exactly kSelectiveHits files of every generated tree.
constexpr const char* kSelectiveMarker = "quokkazine";
constexpr uint64_t kSelectiveHits = 100;
// In the name of every kUnselectiveEvery-th file: about a fifth of all entries.
constexpr const char* kUnselectiveMarker = "report";
constexpr uint64_t kUnselectiveEvery = 5;

struct Stats
{
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};
Stats summarize(std::vector<double> samples);

inline double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string jsonString(const std::string& s);

// One result line for the harness: BENCH {"key":...,"median":...,...}; extra is more JSON
// members, already formatted (",\"hits\":100").
void publish(const std::string& key, const Stats& stats, const char* unit,
             const std::string& extra = {});
void publishValue(const std::string& key, double value, const char* unit,
                  const std::string& extra = {});

}  // namespace bench
