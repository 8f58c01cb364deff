// One host of the load test: the plug-in's engine in a process of its own, sending a seeded mix
// of requests to the running server and checking that every result comes, in the order asked.
// Usage: load_host SEED REQUESTS FOLDER. Prints "ok ..." and exits 0, or says what went wrong.
#include <QCoreApplication>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "faultsupport.h"
#include "testsupport.h"

// Requests are sent without waiting for one another, while the results they should bring are
// written down in order. Only afterwards does the loop run until everything has come and the two
// lists are compared. The exit code is 2 for wrong usage, 1 for a failed run and 0 for success.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: load_host SEED REQUESTS FOLDER\n");
        return 2;
    }
    const unsigned seed = unsigned(std::stoul(argv[1]));
    const int requests = std::stoi(argv[2]);
    const QString folder = QString::fromLocal8Bit(argv[3]);

    faultsupport::EngineProbe probe;
    if (!probe.initialize(20000)) {
        std::printf("FAIL seed %u: not initialized\n", seed);
        return 1;
    }
    IKSearchEngine& e = probe.engine();
    // The seed fixes the sequence of draws, so the seed printed with a failure leads back to the
    // same draws.
    std::mt19937 random(seed);
    const char* words[] = {"note", "report", "a", "zz-none", "photo", "churn", "*.pdf", "!note"};
    std::vector<std::string> expected;  // result kinds in the order they must come
    std::vector<int> limits;            // page sizes asked for, 0 for single results
    int finishes = 0;
    for (int i = 0; i < requests; ++i) {
        // All three values are drawn for every request, even if its case uses none of them. The
        // index runs from 0 to 39 and the range from 1 to 30; a range is never 0, which leaves 0
        // free in limits to mark a single result.
        const int index = int(random() % 40);
        const int range = 1 + int(random() % 30);
        const QString word = QString::fromLatin1(words[random() % 8]);
        switch (random() % 12) {
            case 0:
                e.getDirsCount();
                expected.push_back("dirsCount");
                limits.push_back(0);
                break;
            case 1:
                e.getFilesCount();
                expected.push_back("filesCount");
                limits.push_back(0);
                break;
            case 2:
                e.getDirResult(index);
                expected.push_back("dirResult");
                limits.push_back(0);
                break;
            case 3:
                e.getFileResult(index);
                expected.push_back("fileResult");
                limits.push_back(0);
                break;
            case 4:
                e.getDirResults(index, range);
                expected.push_back("dirResults");
                limits.push_back(range);
                break;
            case 5:
                e.getFileResults(index, range);
                expected.push_back("fileResults");
                limits.push_back(range);
                break;
            case 6:
                // The searches and setFilterType add nothing to either tally; they only change
                // what the server works on between the checked requests.
                e.searchAll(word);
                break;
            case 7:
                e.searchDetailDictionary(word);
                break;
            case 8:
                e.searchLocalFile(word);
                break;
            case 9:
                switch (random() % 3) {
                    case 0:
                        e.sortByFileName();
                        break;
                    case 1:
                        e.sortByFileSize();
                        break;
                    default:
                        e.sortByFileDate();
                        break;
                }
                // Whichever sort was drawn, one finish is expected. Finishes are only counted, so
                // their place among the results is not checked.
                ++finishes;
                break;
            case 10:
                e.setFilterType(random() % 2 ? "pdf;txt" : "all", random() % 2);
                break;
            default:
                e.setFilterByPath(random() % 2 ? folder : QString());
                ++finishes;
                break;
        }
    }
    // Reaching at least the expected numbers ends the wait, so a surplus does not run into the
    // time-out; the exact comparison below then rejects it.
    const bool all = testsupport::waitUntil(
        [&] { return probe.replies.size() >= expected.size() && probe.finished >= finishes; },
        50000);
    if (!all || probe.replies.size() != expected.size() || probe.finished != finishes ||
        probe.disconnected != 0) {
        std::printf("FAIL seed %u: %zu of %zu results, %d of %d answers, %d disconnects\n", seed,
                    probe.replies.size(), expected.size(), probe.finished, finishes,
                    probe.disconnected);
        return 1;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& got = probe.replies[i];
        // The prefix alone would let dirResults pass for dirResult. A single result must therefore
        // match in length too, and a page must have a colon right after its kind.
        const bool sameKind =
            got.compare(0, expected[i].size(), expected[i]) == 0 &&
            (limits[i] == 0 ? got.size() == expected[i].size() : got[expected[i].size()] == ':');
        // The number after the colon is the page's size: dirResults:12 gives 12, which passes for
        // a range of 20 but not for one of 10. A short or empty page is accepted, since the index
        // may lie near or past the end.
        const int size = limits[i] ? std::stoi(got.substr(expected[i].size() + 1)) : 0;
        if (!sameKind || size > limits[i]) {
            std::printf("FAIL seed %u: result %zu is %s, expected %s of at most %d\n", seed, i,
                        got.c_str(), expected[i].c_str(), limits[i]);
            return 1;
        }
    }
    std::printf("ok seed %u: %zu results, %d answers\n", seed, expected.size(), finishes);
    return 0;
}
