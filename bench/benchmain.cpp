// ktarvex-bench: the measuring side of bench/run.sh. Prints one BENCH line per figure.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "benchtool.h"

int main(int argc, char** argv)
{
    struct Sub
    {
        const char* name;
        int (*run)(int, char**);
    };
    static const Sub subs[] = {
        {"alternate", bench::runAlternate},    {"build-index", bench::runBuildIndex},
        {"server-side", bench::runServerSide}, {"engine", bench::runEngine},
        {"live-change", bench::runLiveChange}, {"load-build", bench::runLoadBuild},
    };
    if (argc >= 2) {
        for (const Sub& s : subs) {
            if (std::strcmp(argv[1], s.name) == 0) {
                // Every subcommand that drives the server needs an event loop; none starts a
                // thread before its subcommand runs, so forking there is still safe.
                int qargc = 1;
                QCoreApplication app(qargc, argv);
                return s.run(argc - 2, argv + 2);
            }
        }
    }
    std::fprintf(
        stderr,
        "usage: ktarvex-bench alternate KEY RUNS WARMUP NAME ARGC ARG... [NAME ARGC ARG...]\n"
        "       ktarvex-bench build-index ROOT DB\n"
        "       ktarvex-bench server-side ROOT DB RUNS\n"
        "       ktarvex-bench engine RUNS PHASES [LIVE_DIR]\n"
        "       ktarvex-bench live-change RUNS N [N...]\n"
        "       ktarvex-bench load-build DB RUNS\n");
    return 2;
}
