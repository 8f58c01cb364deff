// A process of its own for the tests of cut-off writes (a forked child of a test would inherit the
// thread pool's state without its threads).
//   index_store_writer DB FILES [MAXBYTES]   open DB as new, print 'r', write FILES files in full
//                                            (MAXBYTES: no file may grow beyond that), then exit
//                                            0 if the index is stored complete, 3 if not
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "index/kindexstore.h"

using namespace ktarvex::server;

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    KRawEntries raw;
    raw.add("/data", KRawEntries::kNoParent, 0, 1, kEntryDir | kEntryLocal | kEntryRoot, 0);
    const uint32_t files = uint32_t(std::strtoul(argv[2], nullptr, 10));
    for (uint32_t i = 1; i <= files; ++i)
        raw.add("file" + std::to_string(i), 0, i, i, kEntryLocal, i);
    const auto view = KIndexView::build(std::move(raw));

    KIndexStore store(QString::fromLocal8Bit(argv[1]));
    KRawEntries none;
    std::string note;
    if (store.open(&none, &note) != KIndexStore::OpenResult::Empty)
        return 1;
    if (argc > 3) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlim_t bytes = std::strtoull(argv[3], nullptr, 10);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::fputc('r', stdout);
    std::fflush(stdout);
    store.writeAll(view);
    store.flush();
    return store.writeState().complete ? 0 : 3;
}
