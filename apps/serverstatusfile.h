#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace ktarvex {
namespace cli {

// The details the search server publishes about its index (roots, entries, state, live
// coverage, database, configuration, warnings) in its runtime folder. Nothing when the file is
// missing, unreadable or of another version: a reader shows fewer details, never fails.
std::optional<QJsonObject> readServerStatusFile(const QString& path = QString());

// Where the server publishes it; empty when the runtime folder is unusable.
QString serverStatusFilePath();

}  // namespace cli
}  // namespace ktarvex
