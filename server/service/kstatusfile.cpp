/*
 * Turns a set of server facts into one line of compact JSON and keeps a file on disk in step with
 * it. toJson() does the conversion without touching the disk, with the helpers in the unnamed
 * namespace supplying state words and warning sentences. write() calls it, compares the bytes with
 * those of the last successful write and replaces the file only when they differ. The remembered
 * bytes are the only state that changes between calls, and remove() clears them along with the
 * file.
 */
#include "service/kstatusfile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>

#include "ktarvexnames.h"
#include "vrtdirs.h"

namespace ktarvex {
namespace server {

namespace {

QJsonArray toArray(const std::vector<std::string>& items)
{
    QJsonArray out;
    for (const std::string& item : items)
        out.append(QString::fromStdString(item));
    return out;
}

// Ready leaves the switch and shares the return after it. The results are string literals, so
// callers may keep the pointers without owning them.
const char* stateName(KIndexStatus::State state)
{
    switch (state) {
        case KIndexStatus::State::Building:
            return "building";
        case KIndexStatus::State::Loading:
            return "loading";
        case KIndexStatus::State::CatchingUp:
            return "catching-up";
        case KIndexStatus::State::Ready:
            break;
    }
    return "ready";
}

const char* databaseName(KIndexStatus::Database db)
{
    switch (db) {
        case KIndexStatus::Database::Written:
            return "written";
        case KIndexStatus::Database::NotWritten:
            return "not-written";
        case KIndexStatus::Database::Missing:
            break;
    }
    return "missing";
}

// Every degraded state as one sentence a user can act on.
std::vector<std::string> warningsOf(const KStatusFacts& f)
{
    // Configuration warnings come first. They appear twice in the JSON: by themselves under
    // "config", and here merged with the index warnings.
    std::vector<std::string> out = f.configWarnings;
    for (const std::string& root : f.index.skippedRoots)
        out.push_back(
            "Folder not indexed (missing, not a folder, excluded or a pseudo file "
            "system): " +
            root);
    // At most five loop folders are named. With 7 of them the list gets five sentences and then "2
    // more folders"; with 5 or fewer that last line is left out.
    const size_t shownLoops = std::min<size_t>(f.index.loopDirs.size(), 5);
    for (size_t i = 0; i < shownLoops; ++i)
        out.push_back(
            "Folder not entered: it is a mount of a folder above it (a file system "
            "loop): " +
            f.index.loopDirs[i]);
    if (f.index.loopDirs.size() > shownLoops)
        out.push_back(std::to_string(f.index.loopDirs.size() - shownLoops) +
                      " more folders not entered for the same reason");
    // One sentence at most about live updates: a count of unwatched folders is the more exact news
    // and takes precedence over the general one.
    if (f.index.unwatchedFolders > 0)
        out.push_back("Live updates are partial: " + std::to_string(f.index.unwatchedFolders) +
                      " folders are not watched (inotify watch limit) and are rescanned every " +
                      std::to_string(f.rescanSeconds) +
                      " s; raise the limit with: sysctl fs.inotify.max_user_watches=1048576");
    else if (!f.index.liveComplete)
        out.push_back(
            "Live updates are unavailable (no inotify): the index is kept current by "
            "rescans every " +
            std::to_string(f.rescanSeconds) + " s");
    // Only a failed write with an error text earns a sentence; the bare state is still readable
    // under "database".
    if (f.index.database == KIndexStatus::Database::NotWritten && !f.index.databaseError.empty())
        out.push_back("The index database could not be written (" + f.index.databaseError +
                      "); the server tries again every minute");
    return out;
}

}  // namespace

QString KStatusFile::defaultPath()
{
    return tarvexStatusFilePathIn(vrt::dirs::runtimeDir());
}

QByteArray KStatusFile::toJson(const KStatusFacts& f)
{
    QJsonObject live;
    live.insert(QStringLiteral("complete"), f.index.liveComplete);
    live.insert(QStringLiteral("unwatchedFolders"), qint64(f.index.unwatchedFolders));
    QJsonObject database;
    database.insert(QStringLiteral("state"), QLatin1String(databaseName(f.index.database)));
    database.insert(QStringLiteral("error"), QString::fromStdString(f.index.databaseError));
    QJsonObject config;
    config.insert(QStringLiteral("path"), f.configPath);
    config.insert(QStringLiteral("warnings"), toArray(f.configWarnings));

    QJsonObject o;
    // QJsonObject keeps its keys sorted, so the order of these inserts does not show in the
    // output. Equal facts give equal bytes, which the comparison in write() relies on.
    o.insert(QStringLiteral("version"), kVersion);
    o.insert(QStringLiteral("roots"), toArray(f.roots));
    o.insert(QStringLiteral("entries"), qint64(f.index.entries));
    o.insert(QStringLiteral("state"), QLatin1String(stateName(f.index.state)));
    o.insert(QStringLiteral("progress"), qint64(f.index.progress));
    o.insert(QStringLiteral("live"), live);
    o.insert(QStringLiteral("database"), database);
    o.insert(QStringLiteral("config"), config);
    o.insert(QStringLiteral("warnings"), toArray(warningsOf(f)));
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

bool KStatusFile::write(const KStatusFacts& facts)
{
    if (m_path.isEmpty())
        return false;
    const QByteArray json = toJson(facts);
    // Unchanged facts count as success and cost no disk access.
    if (json == m_last)
        return true;
    // The bytes go to a temporary file that commit() renames over the target, so a reader sees the
    // old text or the new one, not a half-written mix. Leaving without a commit drops the
    // temporary file.
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(json);
    // commit() also reports an error from the write() before it, which is why that result is not
    // tested separately.
    if (!f.commit())
        return false;
    // Remembered only after the commit, so a failed attempt is repeated by the next call even when
    // the facts are the same.
    m_last = json;
    return true;
}

void KStatusFile::remove()
{
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    // Forgotten so that a later write() with the same facts creates the file again instead of
    // taking it as up to date.
    m_last.clear();
}

}  // namespace server
}  // namespace ktarvex
