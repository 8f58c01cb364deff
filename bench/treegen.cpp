// ktarvex-treegen: writes a deterministic tree of empty files and folders for the benchmarks.
//
//   ktarvex-treegen ROOT ENTRIES [--threads N]
//
// ROOT must not exist yet. Exactly ENTRIES entries are made below it (ROOT itself not counted):
// folders in an 8-ary tree, files spread over them, names drawn from a mixed-language vocabulary,
// sparse sizes and spread-out modification times. Two marker words let the harness pick queries
// with a known number of hits; they appear in file names only, so a match on the full path and
// a match on the name count the same entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchcommon.h"

namespace {

using bench::kSelectiveHits;
using bench::kSelectiveMarker;
using bench::kUnselectiveEvery;
using bench::kUnselectiveMarker;

const char* const kWords[] = {
    "budget",  "invoice",     "notes",    "draft",       "final",   "summary",   "minutes",
    "plan",    "photo",       "holiday",  "scan",        "letter",  "contract",  "slides",
    "agenda",  "backup",      "config",   "archive",     "thesis",  "chapter",   "figure",
    "table",   "sample",      "music",    "track",       "album",   "video",     "clip",
    "recipe",  "travel",      "ticket",   "receipt",     "manual",  "guide",     "brochure",
    "design",  "sketch",      "logo",     "banner",      "poster",  "resume",    "offer",
    "quote",   "order",       "shipment", "customer",    "vendor",  "project",   "meeting",
    "review",  "audit",       "tax",      "salary",      "payroll", "schedule",  "calendar",
    "roadmap", "release",     "build",    "source",      "module",  "kernel",    "driver",
    "widget",  "service",     "Über",     "Straße",      "café",    "naïve",     "résumé",
    "Ærø",     "façade",      "jalapeño", "smörgåsbord", "данные",  "отчёт_год", "проект",
    "Δοκιμή",  "λογαριασμός", "資料",     "会議",        "写真",    "문서",      "ملف",
    "קובץ",    "हिसाब",       "ÉTÉ",      "Ångström",    "Łódź",    "Øresund",   "Čapek",
    "alpha",   "beta",        "gamma",    "delta",       "omega",   "north",     "south",
    "east",    "west",        "spring",   "summer",      "autumn",  "winter",    "red",
    "green",   "blue",        "black",    "white",       "amber",   "ivory",
};
const char* const kExtensions[] = {
    "pdf",  "docx", "xlsx", "pptx", "txt", "md",  "jpg",    "png", "gif",  "svg", "mp3",
    "flac", "wav",  "mp4",  "mkv",  "avi", "zip", "tar.gz", "7z",  "cpp",  "h",   "py",
    "sh",   "exe",  "deb",  "json", "xml", "csv", "odt",    "ods", "html", "log",
};
const char kSeparators[] = {'-', '_', ' ', '.'};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
constexpr size_t kExtensionCount = sizeof(kExtensions) / sizeof(kExtensions[0]);
constexpr uint32_t kFanout = 8;          // sub-folders per folder
constexpr uint32_t kEntriesPerDir = 25;  // about one folder in this many entries

// Stateless so that every thread can name any entry the same way.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string folderName(uint32_t dir)
{
    const uint64_t h = mix(dir * 2 + 1);
    std::string name = kWords[h % kWordCount];
    name += kSeparators[(h >> 8) % 3];
    name += kWords[(h >> 16) % kWordCount];
    name += ' ';
    name += std::to_string(dir);
    return name;
}

std::string fileName(uint64_t entry)
{
    const uint64_t h = mix(entry * 2);
    std::string name = kWords[h % kWordCount];
    name += kSeparators[(h >> 8) % 4];
    if (entry % (kUnselectiveEvery) == 0) {
        name += kUnselectiveMarker;
        name += kSeparators[(h >> 12) % 4];
    }
    name += kWords[(h >> 16) % kWordCount];
    if ((h >> 24) % 3 == 0) {
        name += kSeparators[(h >> 28) % 4];
        name += kWords[(h >> 32) % kWordCount];
    }
    name += '_';
    name += std::to_string(entry);
    name += '.';
    name += kExtensions[(h >> 40) % kExtensionCount];
    return name;
}

// Log-uniform up to about 4 GiB, so sorting by size has real work to do; sparse, so free.
off_t fileSize(uint64_t entry)
{
    const uint64_t h = mix(entry ^ 0x5157);
    if (h % 10 == 0) {
        return 0;
    }
    const int bits = int((h >> 8) % 32);
    return off_t((uint64_t(1) << bits) + (h >> 40) % (uint64_t(1) << bits));
}

// Spread over about five years before a fixed day, so every run makes the same tree.
timespec entryTime(uint64_t entry)
{
    constexpr int64_t kEnd = 1767225600;  // 2026-01-01
    const uint64_t h = mix(entry ^ 0x71e5);
    timespec t{};
    t.tv_sec = time_t(kEnd - int64_t(h % (5ull * 365 * 86400)));
    t.tv_nsec = long((h >> 40) % 1000000000);
    return t;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "ktarvex-treegen: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

template <typename F>
void parallelFor(uint32_t count, unsigned threads, F body)
{
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            constexpr uint32_t kChunk = 1024;
            for (;;) {
                const uint32_t begin = next.fetch_add(kChunk);
                if (begin >= count) {
                    return;
                }
                for (uint32_t i = begin; i < std::min(count, begin + kChunk); ++i) {
                    body(i);
                }
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

bool wordsAreFreeOfMarkers()
{
    for (const char* w : kWords) {
        std::string lower(w);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (lower.find(kSelectiveMarker) != std::string::npos ||
            lower.find(kUnselectiveMarker) != std::string::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ktarvex-treegen ROOT ENTRIES [--threads N]\n");
        return 2;
    }
    const std::string root = argv[1];
    const uint64_t entries = std::strtoull(argv[2], nullptr, 10);
    unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--threads") == 0) {
            threads = unsigned(std::max(1, std::atoi(argv[i + 1])));
        }
    }
    if (entries < 2 * kEntriesPerDir || entries > 0xffffffffull) {
        std::fprintf(stderr, "ktarvex-treegen: ENTRIES must be between %u and 2^32-1\n",
                     2 * kEntriesPerDir);
        return 2;
    }
    if (!wordsAreFreeOfMarkers()) {
        std::fprintf(stderr, "ktarvex-treegen: a vocabulary word contains a marker\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();

    // Folder 0 is ROOT; folders 1.. are entries, each below folder (i - 1) / kFanout.
    const uint32_t dirs = uint32_t(entries / kEntriesPerDir);
    const uint32_t files = uint32_t(entries - dirs);
    std::vector<std::string> dirPath(dirs + 1);
    dirPath[0] = root;
    if (::mkdir(root.c_str(), 0755) != 0) {
        fail("mkdir " + root);
    }
    for (uint32_t d = 1; d <= dirs; ++d) {
        dirPath[d] = dirPath[(d - 1) / kFanout] + '/' + folderName(d);
    }
    // A level's folders only need their parents, so each level goes in parallel.
    for (uint32_t levelBegin = 1, levelEnd = 1; levelBegin <= dirs; levelBegin = levelEnd) {
        levelEnd = std::min<uint64_t>(dirs + 1, uint64_t(levelBegin) * kFanout + 1);
        parallelFor(levelEnd - levelBegin, threads, [&](uint32_t i) {
            if (::mkdir(dirPath[levelBegin + i].c_str(), 0755) != 0) {
                fail("mkdir " + dirPath[levelBegin + i]);
            }
        });
    }

    uint64_t selective = 0, unselective = 0;
    const uint64_t selectiveEvery = std::max<uint64_t>(1, files / kSelectiveHits);
    std::atomic<uint64_t> selectiveMade{0}, unselectiveMade{0};
    parallelFor(files, threads, [&](uint32_t f) {
        const uint64_t entry = uint64_t(dirs) + 1 + f;  // unique across the tree
        // Scattered over the folders, the root included.
        const uint32_t dir = uint32_t(mix(entry ^ 0xd1) % (uint64_t(dirs) + 1));
        std::string name = fileName(entry);
        if (f % selectiveEvery == 0 && f / selectiveEvery < kSelectiveHits) {
            name.insert(0, std::string(kSelectiveMarker) + "-");
            selectiveMade.fetch_add(1, std::memory_order_relaxed);
        }
        if (entry % kUnselectiveEvery == 0) {
            unselectiveMade.fetch_add(1, std::memory_order_relaxed);
        }
        const std::string path = dirPath[dir] + '/' + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail("create " + path);
        }
        const off_t size = fileSize(entry);
        if (size > 0 && ::ftruncate(fd, size) != 0) {
            fail("ftruncate " + path);
        }
        const timespec t = entryTime(entry);
        const timespec times[2] = {t, t};
        if (::futimens(fd, times) != 0) {
            fail("futimens " + path);
        }
        ::close(fd);
    });
    selective = selectiveMade.load();
    unselective = unselectiveMade.load();

    // Last, because making their children touched the folders' times.
    parallelFor(dirs, threads, [&](uint32_t i) {
        const timespec t = entryTime(i + 1);
        const timespec times[2] = {t, t};
        if (::utimensat(AT_FDCWD, dirPath[i + 1].c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("utimensat " + dirPath[i + 1]);
        }
    });

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("entries=%llu\ndirs=%u\nfiles=%u\nselective=%llu\nunselective=%llu\nseconds=%.1f\n",
                (unsigned long long)entries, dirs, files, (unsigned long long)selective,
                (unsigned long long)unselective, seconds);
    return 0;
}
