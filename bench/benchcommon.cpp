/*
 * Boils timing samples down to median and range and prints each result as one flushed line of
 * JSON, single values included.
 */
#include "benchcommon.h"

#include <algorithm>
#include <cstdio>

namespace bench {

Stats summarize(std::vector<double> samples)
{
    Stats s;
    s.n = samples.size();
    // Without samples the zeros stand, since front() and back() below need at least one.
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    const size_t mid = samples.size() / 2;
    // Sorted samples 1, 2, 4, 9 give mid 2 and (2 + 4) / 2 = 3.
    s.median = samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
    s.min = samples.front();
    s.max = samples.back();
    return s;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    // Unsigned, so UTF-8 bytes from 0x80 up don't pass for control characters where char is
    // signed.
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + '"';
}

void publish(const std::string& key, const Stats& stats, const char* unit, const std::string& extra)
{
    // extra goes in unescaped right after the unit, so it must bring its own leading comma.
    std::printf(
        "BENCH {\"key\":%s,\"median\":%.6g,\"min\":%.6g,\"max\":%.6g,\"n\":%zu,\"unit\":%s%s}\n",
        jsonString(key).c_str(), stats.median, stats.min, stats.max, stats.n,
        jsonString(unit).c_str(), extra.c_str());
    std::fflush(stdout);
}

void publishValue(const std::string& key, double value, const char* unit, const std::string& extra)
{
    Stats s;
    s.median = s.min = s.max = value;
    s.n = 1;
    publish(key, s, unit, extra);
}

}  // namespace bench
