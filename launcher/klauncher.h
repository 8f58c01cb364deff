#pragma once

#include <string>
#include <vector>

// What a "Run" command line asks for.
struct KLaunchRequest
{
    bool asAdministrator = false;  // /User=Admin: rights come from how the launcher was started
    std::string instanceId;
    std::string appUserModelId;
    std::string entrySymbol;
    std::string modulePath;
};

// Parses the arguments after the program name; false with a one-line reason in *error.
bool parseLaunchArguments(const std::vector<std::string>& args, KLaunchRequest* request,
                          std::string* error);

// The launcher's whole work: returns the process exit code (0 started, 1 start failed,
// 2 bad arguments) after printing one line to stderr on failure.
int runLauncher(int argc, char** argv);
