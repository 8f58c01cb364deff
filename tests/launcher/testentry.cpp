// A module for the launcher tests. It first records its pid in $LAUNCHER_TEST_PIDFILE, then
// acts as $LAUNCHER_TEST_MODE says:
//   ready    report ready and wait to be killed (the default)
//   already  report that another instance runs and return
//   silent   return 5 without a report
//   hang     never report; wait to be killed
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kentrypoint.h"

namespace {

void writePidFile()
{
    const char* path = getenv("LAUNCHER_TEST_PIDFILE");
    if (!path) {
        return;
    }
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    if (FILE* file = fopen(temporary, "w")) {
        fprintf(file, "%ld\n", static_cast<long>(getpid()));
        fclose(file);
        rename(temporary, path);
    }
}

[[noreturn]] void waitToBeKilled()
{
    for (;;) {
        pause();
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int EntryPoint(int readyFd)
{
    writePidFile();
    const char* mode = getenv("LAUNCHER_TEST_MODE");
    const char* m = mode ? mode : "ready";
    if (strcmp(m, "silent") == 0) {
        return 5;
    }
    if (strcmp(m, "hang") == 0) {
        waitToBeKilled();
    }
    const char report = strcmp(m, "already") == 0 ? kEntryAlreadyRunning : kEntryReady;
    if (write(readyFd, &report, 1) != 1) {
        return 1;
    }
    if (report == kEntryAlreadyRunning) {
        return 0;
    }
    waitToBeKilled();
}
