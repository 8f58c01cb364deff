#include "serverprobe.h"

#include "kplatform.h"
#include "ktarvexnames.h"

namespace ktarvex {
namespace cli {

bool isSearchServerRunning()
{
    // A lock that cannot be probed counts as held, as it does for the plug-in.
    return KPlatform::current().probeMutex(kTarvexInstanceName) != KMutexProbe::NotFound;
}

}  // namespace cli
}  // namespace ktarvex
