#pragma once

namespace ktarvex {
namespace cli {

// Process exit codes; documented in the usage text, relied on by scripts.
enum class ExitCode : int
{
    Ok = 0,
    NoMatch = 1,         // a search or count found nothing, as grep and locate answer
    Usage = 2,           // bad command line
    PluginMissing = 3,   // the plug-in module or its exports cannot be loaded
    ServerFailed = 4,    // the search server could not be started or reached
    ConnectionLost = 5,  // the server went away during the command
    TimedOut = 6,        // the server did not answer in time
    Refused = 7,         // the server declined the request (e.g. not an indexed folder)
};

inline int toInt(ExitCode code)
{
    return static_cast<int>(code);
}

}  // namespace cli
}  // namespace ktarvex
