#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "orxlite_export.h"

// The host's logger: one line per call, appended to the log file. The file is kept below a size
// cap: when it grows past it, it becomes <file>.1 (replacing an older one) and a new file starts.
class ORXLITE_EXPORT KxLoggerLite
{
public:
    enum class Level
    {
        Info,
        Warning,
        Error
    };

    // Never throws; safe from any thread.
    static void writeInfo(const std::wstring& tag, const std::wstring& message);
    // The same line, marked WARN or ERROR in place of INFO, for what a reader must not miss.
    static void write(Level level, const std::wstring& tag, const std::wstring& message);
};

namespace orxlite {
namespace testing {

// Test support: while a sink is installed, every line also goes to it (tag, message).
using LogSink = std::function<void(const std::wstring& tag, const std::wstring& message)>;
ORXLITE_EXPORT void setLogSink(LogSink sink);
ORXLITE_EXPORT void clearLogSink();
// Test support: the size at which the log file is rotated; 0 restores the default.
ORXLITE_EXPORT void setLogSizeLimit(std::int64_t bytes);

}  // namespace testing
}  // namespace orxlite
