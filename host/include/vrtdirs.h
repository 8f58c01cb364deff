#pragma once

#include <QString>

#include "orxlite_export.h"

namespace vrt {
namespace dirs {
// The host's launcher executable.
ORXLITE_EXPORT QString launchExePath();
// The suite's home directory (where plug-ins keep their data).
ORXLITE_EXPORT QString officeHome();
// Private per-user runtime directory for endpoints and locks; created 0700 on first use.
// Empty when it cannot be made safe (wrong owner, a symlink, open to others); the reason is
// logged once.
ORXLITE_EXPORT QString runtimeDir();
// Why the runtime directory cannot be used, naming the folder and what to do; empty when it can.
// Creates nothing.
ORXLITE_EXPORT QString runtimeDirProblem();
// Why files of this user must not go into the folder path (it, or the nearest folder above it
// that exists, belongs to another user other than root's shared ones); empty when they may.
ORXLITE_EXPORT QString folderProblem(const QString& path);
// Directory of the host's configuration files.
ORXLITE_EXPORT QString configHome();
// File the logger appends to.
ORXLITE_EXPORT QString logFilePath();
}  // namespace dirs

namespace uwp {
// True when the suite runs as a packaged, sandboxed application.
ORXLITE_EXPORT bool isUwpVersion();
}  // namespace uwp
}  // namespace vrt
