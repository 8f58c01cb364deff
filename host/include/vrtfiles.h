#pragma once

#include <QByteArray>
#include <QString>

#include "orxlite_export.h"

namespace vrt {
namespace files {

enum class SmallFile
{
    Read,
    Missing,
    Unreadable,  // errno-style reason in *error
    NotRegular,  // a FIFO, a device, a folder: reading it could block or never end
    TooLarge,
};

// Reads a small file of this user's (configuration, state, status) whole, never blocking on
// something that is not a regular file; with followLinks false a symbolic link is refused.
ORXLITE_EXPORT SmallFile readSmallFile(const QString& path, qint64 maxBytes, QByteArray* content,
                                       int* error = nullptr, bool followLinks = true);

}  // namespace files
}  // namespace vrt
