#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kthreadpool.h"

namespace ktarvex {
namespace server {

// As many threads as the process may run at once.
inline unsigned indexThreads()
{
    return KThreadPool::affinityThreads();
}

// Runs fn(task) for task in [0, tasks) on up to indexThreads() threads (the caller's included).
template <typename Fn>
void parallelFor(size_t tasks, Fn&& fn)
{
    if (std::min<size_t>(indexThreads(), tasks) <= 1) {
        for (size_t t = 0; t < tasks; ++t)
            fn(t);
        return;
    }
    KThreadPool::shared().forEach(tasks, std::forward<Fn>(fn));
}

// Sample sort: splitters from a sorted sample cut the values into buckets that threads then sort
// on their own, so no serial merge is left at the end. less must be a strict total order.
template <typename T, typename Alloc, typename Less>
void parallelSort(std::vector<T, Alloc>& v, Less less)
{
    const size_t n = v.size();
    const size_t buckets = std::min<size_t>(size_t(indexThreads()) * 4, n / 16384);
    if (buckets <= 1) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<T> sample;
    const size_t perBucket = 64;
    for (size_t i = 0; i < buckets * perBucket; ++i)
        sample.push_back(v[(i * 2654435761u) % n]);
    std::sort(sample.begin(), sample.end(), less);
    std::vector<T> splitters;
    for (size_t b = 1; b < buckets; ++b)
        splitters.push_back(sample[b * perBucket]);

    const size_t chunks = buckets;
    std::vector<uint16_t> bucketOf(n);
    std::vector<std::vector<size_t>> counts(chunks, std::vector<size_t>(buckets, 0));
    auto chunkBegin = [&](size_t c) { return n * c / chunks; };
    parallelFor(chunks, [&](size_t c) {
        for (size_t i = chunkBegin(c), e = chunkBegin(c + 1); i < e; ++i) {
            const size_t b =
                size_t(std::upper_bound(splitters.begin(), splitters.end(), v[i], less) -
                       splitters.begin());
            bucketOf[i] = uint16_t(b);
            ++counts[c][b];
        }
    });
    std::vector<size_t> bucketStart(buckets + 1, 0);
    std::vector<std::vector<size_t>> offset(chunks, std::vector<size_t>(buckets, 0));
    size_t pos = 0;
    for (size_t b = 0; b < buckets; ++b) {
        bucketStart[b] = pos;
        for (size_t c = 0; c < chunks; ++c) {
            offset[c][b] = pos;
            pos += counts[c][b];
        }
    }
    bucketStart[buckets] = n;
    std::vector<T, Alloc> out(n);  // left unfilled where Alloc does not fill: every slot is written
    parallelFor(chunks, [&](size_t c) {
        std::vector<size_t>& off = offset[c];
        for (size_t i = chunkBegin(c), e = chunkBegin(c + 1); i < e; ++i)
            out[off[bucketOf[i]]++] = std::move(v[i]);
    });
    parallelFor(buckets, [&](size_t b) {
        std::sort(out.begin() + long(bucketStart[b]), out.begin() + long(bucketStart[b + 1]), less);
    });
    v.swap(out);
}

}  // namespace server
}  // namespace ktarvex
