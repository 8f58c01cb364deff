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
// Empty when it cannot be made safe (wrong owner, a symlink, open to others).
ORXLITE_EXPORT QString runtimeDir();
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
