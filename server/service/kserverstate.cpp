/*
 * Keeps the hot key and its command in a small versioned JSON object. Loading yields a state only
 * if the file is readable, parses as an object and carries the expected version. Saving replaces
 * the file in one step, so a later load finds either the old content or the new. Both report the
 * reason for a failure through an optional string.
 */
#include "service/kserverstate.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "vrtfiles.h"

namespace ktarvex {
namespace server {

namespace {

// A hot key and a command line are small; anything larger is not a file of ours.
const qint64 kMaxStateBytes = 64 * 1024;

void setProblem(std::string* problem, const QString& text)
{
    if (problem)
        *problem = text.toStdString();
}

}  // namespace

std::optional<KServerState> KServerState::load(const QString& file, std::string* problem)
{
    QByteArray content;
    const vrt::files::SmallFile read = vrt::files::readSmallFile(file, kMaxStateBytes, &content);
    // problem stays untouched here, which lets a caller tell a missing file from a damaged one.
    if (read == vrt::files::SmallFile::Missing)
        return std::nullopt;
    if (read != vrt::files::SmallFile::Read) {
        setProblem(problem, QStringLiteral("%1: not readable as a state file").arg(file));
        return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(content);
    const QJsonObject o = doc.object();
    // Content that is not JSON gives an empty object, and a missing version reads as 0, so both
    // fail this test.
    if (!doc.isObject() || o.value(QStringLiteral("version")).toInt() != kVersion) {
        setProblem(problem, QStringLiteral("%1: not a state file of this version").arg(file));
        return std::nullopt;
    }
    KServerState state;
    // Missing or mistyped members read as empty strings. The result is still a state, meaning no
    // key, and not nullopt.
    const QJsonObject hotkey = o.value(QStringLiteral("hotkey")).toObject();
    state.hotkey = hotkey.value(QStringLiteral("keys")).toString().toStdString();
    state.hotkeyCommand = hotkey.value(QStringLiteral("command")).toString().toStdString();
    return state;
}

bool KServerState::save(const QString& file, std::string* problem) const
{
    const QString dir = QFileInfo(file).absolutePath();
    // QSaveFile does not create directories; mkpath also succeeds when the directory exists.
    if (!QDir().mkpath(dir)) {
        setProblem(problem, QStringLiteral("cannot create %1").arg(dir));
        return false;
    }
    QJsonObject hotkeyObject;
    hotkeyObject.insert(QStringLiteral("keys"), QString::fromStdString(hotkey));
    hotkeyObject.insert(QStringLiteral("command"), QString::fromStdString(hotkeyCommand));
    QJsonObject o;
    o.insert(QStringLiteral("version"), kVersion);
    o.insert(QStringLiteral("hotkey"), hotkeyObject);
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly)) {
        setProblem(problem, QStringLiteral("%1: %2").arg(file, f.errorString()));
        return false;
    }
    // Done before the write, so that the content goes into a file already narrowed to its owner.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(o).toJson(QJsonDocument::Indented));
    // Also reports an earlier failed write, which is why write is not checked. On failure the old
    // file stays in place.
    if (!f.commit()) {
        setProblem(problem, QStringLiteral("%1: %2").arg(file, f.errorString()));
        return false;
    }
    return true;
}

}  // namespace server
}  // namespace ktarvex
