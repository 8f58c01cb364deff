// The module the launcher loads: a thin entry point over the server library.
#include "kentrypoint.h"
#include "kprocessname.h"
#include "service/kserver.h"

extern "C" __attribute__((visibility("default"))) int EntryPoint(int readyFd)
{
    // Process lists would show the launcher's command line, which reads as an elevated start.
    ktarvex::server::setProcessName(ktarvex::server::kServerProcessName);
    return ktarvex::server::runServerEntryPoint(readyFd);
}

// The signature the launcher calls through.
static_assert(sizeof(KEntryPointFunction(&EntryPoint)) > 0, "EntryPoint matches the launcher");
