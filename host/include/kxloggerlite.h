#pragma once

#include <functional>
#include <string>

#include "orxlite_export.h"

// The host's logger: one informational line per call, appended to the log file.
class ORXLITE_EXPORT KxLoggerLite
{
public:
    // Never throws; safe from any thread.
    static void writeInfo(const std::wstring& tag, const std::wstring& message);
};

namespace orxlite {
namespace testing {

// Test support: while a sink is installed, every line also goes to it (tag, message).
using LogSink = std::function<void(const std::wstring& tag, const std::wstring& message)>;
ORXLITE_EXPORT void setLogSink(LogSink sink);
ORXLITE_EXPORT void clearLogSink();

}  // namespace testing
}  // namespace orxlite
