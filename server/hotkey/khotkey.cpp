/*
 * Sets or removes a hot key through the given registrar, and starts commands as processes of their
 * own. applyHotkey deals with empty and unparsable keys before it asks for a registration, and
 * logs the outcome. launchDetached splits the command line, spawns the program in a new session
 * and leaves its pid to the reaper.
 */
#include "hotkey/khotkey.h"

#include <signal.h>
#include <spawn.h>

#include <QString>
#include <cstring>
#include <vector>

#include "hotkey/kchildreaper.h"
#include "kplatform.h"
#include "kserverlog.h"

extern char** environ;

namespace ktarvex {
namespace server {

KHotkeyRegistrar::~KHotkeyRegistrar() = default;

KHotkeyResult applyHotkey(KHotkeyRegistrar& registrar, const std::string& keys,
                          const std::string& commandLine)
{
    const QString shown = QString::fromStdString(keys);
    if (keys.empty()) {
        registrar.unregisterKey();
        serverLog(QStringLiteral("hot key removed"));
        return KHotkeyResult::Removed;
    }
    // An invalid sequence returns without touching the registrar, so a key registered earlier is
    // not removed here.
    const std::optional<KHotkeySequence> sequence = KHotkeySequence::parse(keys);
    if (!sequence) {
        serverLog(QStringLiteral("hot key %1 refused: not a valid key sequence").arg(shown));
        return KHotkeyResult::InvalidSequence;
    }
    const KHotkeyResult result = registrar.registerKey(*sequence, commandLine);
    if (result == KHotkeyResult::Registered) {
        serverLog(QStringLiteral("hot key %1 registered").arg(shown));
    } else {
        serverLog(QStringLiteral("hot key %1 not registered: %2")
                      .arg(shown, QString::fromStdString(registrar.lastReason())));
    }
    return result;
}

bool launchDetached(const std::string& commandLine, KChildReaper& reaper, std::string* error)
{
    std::vector<std::string> args;
    for (const std::wstring& arg :
         splitWindowsCommandLine(QString::fromStdString(commandLine).toStdWString()))
        args.push_back(QString::fromStdWString(arg).toStdString());
    if (args.empty() || args.front().empty()) {
        *error = "empty command line";
        return false;
    }
    // These pointers lead into the strings of args, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keeps only the standard streams; otherwise a long-running command could hold the server's
    // inherited descriptors open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the blocked mask survive exec, so both are reset; otherwise the command
    // could start with SIGTERM blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The attributes set above take effect only with their flags. The new session also detaches
    // the command from the server's controlling terminal.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so rc is used and not errno.
    if (rc != 0) {
        *error = std::string(argv[0]) + ": " + std::strerror(rc);
        return false;
    }
    // Without this the ended child would stay a zombie while the server runs.
    reaper.watch(pid);
    return true;
}

}  // namespace server
}  // namespace ktarvex
