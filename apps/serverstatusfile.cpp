#include "serverstatusfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>

#include "vrtdirs.h"

namespace ktarvex {
namespace cli {

namespace {

const int kStatusVersion = 1;
// A list of warnings and roots; anything larger is not the server's file.
const qint64 kMaxStatusBytes = 1024 * 1024;

}  // namespace

QString serverStatusFilePath()
{
    const QString dir = vrt::dirs::runtimeDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/tarvex-status.json");
}

std::optional<QJsonObject> readServerStatusFile(const QString& explicitPath)
{
    const QString path = explicitPath.isEmpty() ? serverStatusFilePath() : explicitPath;
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // Not blocking on whatever else might sit at that name.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st;
    QFile file;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStatusBytes ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(kMaxStatusBytes));
    if (!doc.isObject() ||
        doc.object().value(QStringLiteral("version")).toInt() != kStatusVersion) {
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace cli
}  // namespace ktarvex
