#include "serverstatusfile.h"

#include <QJsonDocument>

#include "ktarvexnames.h"
#include "vrtdirs.h"
#include "vrtfiles.h"

namespace ktarvex {
namespace cli {

namespace {

const int kStatusVersion = 1;
// A list of warnings and roots; anything larger is not the server's file.
const qint64 kMaxStatusBytes = 1024 * 1024;

}  // namespace

QString serverStatusFilePath()
{
    return tarvexStatusFilePathIn(vrt::dirs::runtimeDir());
}

std::optional<QJsonObject> readServerStatusFile(const QString& explicitPath)
{
    const QString path = explicitPath.isEmpty() ? serverStatusFilePath() : explicitPath;
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // Not blocking on whatever else might sit at that name, nor following a link there.
    QByteArray content;
    if (vrt::files::readSmallFile(path, kMaxStatusBytes, &content, nullptr, false) !=
        vrt::files::SmallFile::Read) {
        return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(content);
    if (!doc.isObject() ||
        doc.object().value(QStringLiteral("version")).toInt() != kStatusVersion) {
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace cli
}  // namespace ktarvex
