#pragma once

#include <QString>

#include "kxloggerlite.h"

namespace ktarvex {
namespace server {

// One log line under the server's tag.
inline void serverLog(const QString& message)
{
    KxLoggerLite::writeInfo(L"KTarvexServer", message.toStdWString());
}

// Something the user should look at: a bad setting, a part of the work left undone.
inline void serverWarning(const QString& message)
{
    KxLoggerLite::write(KxLoggerLite::Level::Warning, L"KTarvexServer", message.toStdWString());
}

// The server cannot do what it is there for.
inline void serverError(const QString& message)
{
    KxLoggerLite::write(KxLoggerLite::Level::Error, L"KTarvexServer", message.toStdWString());
}

}  // namespace server
}  // namespace ktarvex
