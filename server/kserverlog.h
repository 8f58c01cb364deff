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

}  // namespace server
}  // namespace ktarvex
