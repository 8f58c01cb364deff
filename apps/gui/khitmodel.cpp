/*
 * Serves search hits as a table without holding the whole list. A refresh asks the engine for two
 * counts, and the table is reset once both are in. After that, data() notes the page of each
 * missing row it is asked to paint, pump() turns those notes into requests, and onPage() stores
 * the answers and repaints. Answers carry no identity, so they are paired with requests by their
 * order within a kind. A generation number, raised by each refresh, clear or change of connection,
 * tells which answers still belong to the current result set.
 */
#include "khitmodel.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <algorithm>
#include <cstdlib>

#include "cliformat.h"
#include "iksearchengine.h"
#include "kmatchhighlight.h"

namespace ktarvex {
namespace gui {

namespace {

// Pages wanted while the pipe is full; only the newest matter, the view asks again for the rest.
const size_t kMaxWanted = 4;

// A slash at position 0 is the root itself, so "/etc" gives "/" and not an empty string; a name
// without a slash gives "/" as well. "/home/me/a.txt" gives "/home/me".
QString folderOf(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The home folder as ~, the way a user reads their own paths.
QString shownFolder(const QString& folder)
{
    // The home folder is looked up once and kept, since this runs for every folder cell painted.
    static const QString home = QDir::homePath();
    // The character after the home folder has to be a slash or the end: with /home/me as home,
    // /home/me/docs becomes ~/docs while /home/media stays as it is. A home of just "/" is not
    // shortened.
    if (home.size() > 1 && folder.startsWith(home) &&
        (folder.size() == home.size() || folder.at(home.size()) == QLatin1Char('/')))
        return QLatin1Char('~') + folder.mid(home.size());
    return folder;
}

}  // namespace

// The engine is used, not owned. Both kinds share one pair of handlers, and each lambda adds the
// kind that the signal itself tells only by its name.
KHitModel::KHitModel(IKSearchEngine* engine, QObject* parent)
    : QAbstractTableModel(parent), m_engine(engine)
{
    connect(m_engine, &IKSearchEngine::sigDirsCount, this,
            [this](int n) { onCount(Kind::Dir, n); });
    connect(m_engine, &IKSearchEngine::sigFilesCount, this,
            [this](int n) { onCount(Kind::File, n); });
    connect(m_engine, &IKSearchEngine::sigDirResults, this,
            [this](const QVector<KSearchResult>& page) { onPage(Kind::Dir, page); });
    connect(m_engine, &IKSearchEngine::sigFileResults, this,
            [this](const QVector<KSearchResult>& page) { onPage(Kind::File, page); });
}

int KHitModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and the cells of a table have no children.
    return parent.isValid() ? 0 : dirsCount() + filesCount();
}

int KHitModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant KHitModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
        case NameColumn:
            return tr("Name");
        case FolderColumn:
            return tr("Folder");
        case SizeColumn:
            return tr("Size");
        case DateColumn:
            return tr("Modified");
    }
    return QVariant();
}

// Steps over each dropped index at or below the one reached so far, which needs the dropped list
// in ascending order. With files 2 and 5 dropped and no folders, row 2 becomes index 3, and row 4
// becomes 5 and then 6.
std::pair<KHitModel::Kind, int> KHitModel::serverIndexOf(int row) const
{
    const Kind kind = row < dirsCount() ? Kind::Dir : Kind::File;
    int index = kind == Kind::Dir ? row : row - dirsCount();
    for (int dropped : kind == Kind::Dir ? m_droppedDirs : m_droppedFiles) {
        if (dropped > index)
            break;
        ++index;
    }
    return {kind, index};
}

// The inverse of serverIndexOf(): subtracts the dropped indexes that are smaller. With 2 and 5
// dropped, index 6 is row 4. A dropped index gives the row that has moved into its place.
int KHitModel::rowOfServerIndex(Kind kind, int index) const
{
    const auto& dropped = kind == Kind::Dir ? m_droppedDirs : m_droppedFiles;
    const int before =
        int(std::lower_bound(dropped.begin(), dropped.end(), index) - dropped.begin());
    return (kind == Kind::Dir ? 0 : dirsCount()) + index - before;
}

// The pointer leads into the page cache, so it holds only until that page is evicted or the cache
// is cleared; use it at once and don't store it. Index 450 is entry 50 of page 2.
const KSearchResult* KHitModel::hitAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    const auto [kind, index] = serverIndexOf(row);
    const auto& cache = cacheOf(kind);
    const auto it = cache.find(index / kPageSize);
    // An answer may hold fewer entries than a full page, so the entry is checked as well as the
    // page.
    if (it == cache.end() || index % kPageSize >= it->second.size())
        return nullptr;
    return &it->second[index % kPageSize];
}

QVariant KHitModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const int row = index.row();
    const bool dir = isDirRow(row);
    const KSearchResult* hit = hitAt(row);
    if (!hit) {
        // Only painting roles ask for the page. A tooltip or alignment query on a missing row
        // fetches nothing.
        if (role == Qt::DisplayRole || role == Qt::DecorationRole) {
            const auto [kind, i] = serverIndexOf(row);
            want(PageKey{kind, i / kPageSize});
        }
        return role == Qt::DisplayRole && index.column() == NameColumn ? QStringLiteral("…")
                                                                       : QVariant();
    }
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case NameColumn:
                    return hit->name;
                case FolderColumn:
                    return shownFolder(folderOf(hit->path));
                case SizeColumn:
                    return dir ? QString() : cli::formatSize(hit->fileSize);
                case DateColumn:
                    return QDateTime::fromSecsSinceEpoch(hit->lastModifyTime)
                        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            }
            break;
        case Qt::DecorationRole:
            if (index.column() == NameColumn)
                return iconFor(*hit, dir);
            break;
        case Qt::ToolTipRole:
            return hit->path;
        case KNameDelegate::MatchRangesRole:
            // Without a query the result is an invalid variant, which KNameDelegate reads as an
            // empty list and so paints the name the ordinary way.
            if (index.column() == NameColumn && !m_highlightQuery.isEmpty()) {
                QVariantList ranges;
                for (const KMatchRange& r : matchRanges(m_highlightQuery, hit->name))
                    ranges << QPoint(r.start, r.length);
                return ranges;
            }
            break;
        case Qt::TextAlignmentRole:
            if (index.column() == SizeColumn)
                return int(Qt::AlignRight | Qt::AlignVCenter);
            break;
    }
    return QVariant();
}

Qt::ItemFlags KHitModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // A row whose page is not here has no path to hand over, so it can't be dragged.
    if (index.isValid() && hitAt(index.row()))
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

QStringList KHitModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

QMimeData* KHitModel::mimeData(const QModelIndexList& indexes) const
{
    QList<int> rows;
    // A selected row comes once per column, so the indexes are reduced to distinct rows; sorting
    // then gives table order whatever the order of selection.
    for (const QModelIndex& index : indexes) {
        if (!rows.contains(index.row()))
            rows << index.row();
    }
    std::sort(rows.begin(), rows.end());
    QList<QUrl> urls;
    QStringList paths;
    for (int row : rows) {
        if (const KSearchResult* hit = hitAt(row)) {
            urls << QUrl::fromLocalFile(hit->path);
            paths << hit->path;
        }
    }
    // With no loaded row among the indexes there is nothing to drag, and null tells the view so.
    // Otherwise the caller takes over the new object.
    if (urls.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setUrls(urls);
    data->setText(paths.join(QLatin1Char('\n')));
    return data;
}

void KHitModel::setHighlightQuery(const QString& query)
{
    if (query == m_highlightQuery)
        return;
    m_highlightQuery = query;
    // An empty table has no last row: rowCount() - 1 would be -1 and the index invalid.
    if (rowCount() > 0)
        emit dataChanged(index(0, NameColumn), index(rowCount() - 1, NameColumn));
}

// Only notes the server index as hidden. The cached pages and the server's totals stay as they
// are, so pages requested later still use the server's numbering.
void KHitModel::dropRow(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    // The index is worked out before the insertion below, because the row mapping changes as soon
    // as the list does.
    const auto [kind, serverIndex] = serverIndexOf(row);
    auto& dropped = kind == Kind::Dir ? m_droppedDirs : m_droppedFiles;
    beginRemoveRows(QModelIndex(), row, row);
    dropped.insert(std::lower_bound(dropped.begin(), dropped.end(), serverIndex), serverIndex);
    endRemoveRows();
    emit countsChanged(dirsCount(), filesCount());
}

// Changes the row count, so it is called only between beginResetModel() and endResetModel().
void KHitModel::resetDropped()
{
    m_droppedDirs.clear();
    m_droppedFiles.clear();
}

// Looking an icon up is slow next to painting a row: one per suffix is enough.
QIcon KHitModel::iconFor(const KSearchResult& hit, bool dir) const
{
    if (dir)
        return m_icons.icon(QFileIconProvider::Folder);
    // Lower case lets "JPG" and "jpg" share one entry. Files without a suffix share one too, made
    // from the first of them that is painted.
    const QString suffix = QFileInfo(hit.name).suffix().toLower();
    auto it = m_iconBySuffix.find(suffix);
    if (it == m_iconBySuffix.end()) {
        // The provider knows types only through a desktop's platform theme; the icon theme
        // knows them by the name of the type.
        const QMimeType type = m_types.mimeTypeForFile(hit.name, QMimeDatabase::MatchExtension);
        // The icon of the exact type is preferred, then that of its general family; the file
        // provider is the last resort.
        QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull())
            icon = m_icons.icon(QFileInfo(hit.path));
        it = m_iconBySuffix.insert(suffix, icon);
    }
    return *it;
}

// Emptying the queues matters because answers are paired by order: a leftover entry would claim
// the first answer of the next connection. The rows themselves stay until clear() or a new result
// set.
void KHitModel::setConnected(bool connected)
{
    m_connected = connected;
    ++m_generation;
    m_countsPending = false;
    m_dirCountRequests.clear();
    m_fileCountRequests.clear();
    m_pendingDirs.clear();
    m_pendingFiles.clear();
    m_wanted.clear();
}

// The old rows stay on show until both new counts have arrived.
void KHitModel::refresh()
{
    if (!m_connected)
        return;
    ++m_generation;
    m_countsPending = true;
    // -1 stands for "not here yet", as 0 is a valid count.
    m_newDirs = m_newFiles = -1;
    m_wanted.clear();
    m_dirCountRequests.push_back(m_generation);
    m_fileCountRequests.push_back(m_generation);
    m_engine->getDirsCount();
    m_engine->getFilesCount();
}

void KHitModel::clear()
{
    // The queues of sent requests are kept on purpose. Their answers still come and must each use
    // up one entry, but the new generation makes them count for nothing.
    ++m_generation;
    m_countsPending = false;
    beginResetModel();
    resetDropped();
    m_dirs = m_files = 0;
    m_dirPages.clear();
    m_filePages.clear();
    m_wanted.clear();
    endResetModel();
    emit countsChanged(0, 0);
}

void KHitModel::onCount(Kind kind, int count)
{
    auto& requests = kind == Kind::Dir ? m_dirCountRequests : m_fileCountRequests;
    if (requests.empty())
        return;  // not asked for by this model
    // An outdated answer still takes its entry off the queue. After two quick refreshes the queue
    // holds generations 1 and 2: the first answer removes 1 and is ignored, the second removes 2
    // and is used.
    const uint64_t generation = requests.front();
    requests.pop_front();
    if (generation != m_generation)
        return;
    (kind == Kind::Dir ? m_newDirs : m_newFiles) = std::max(0, count);
    // Negative counts were raised to 0 above, so below zero can only mean missing. Waiting for
    // both keeps new folders from being shown with the files of the old set.
    if (m_newDirs < 0 || m_newFiles < 0)
        return;
    m_countsPending = false;
    beginResetModel();
    resetDropped();
    m_dirs = m_newDirs;
    m_files = m_newFiles;
    m_dirPages.clear();
    m_filePages.clear();
    m_wanted.clear();
    endResetModel();
    emit countsChanged(dirsCount(), filesCount());
}

std::map<int, QVector<KSearchResult>>& KHitModel::cacheOf(Kind kind) const
{
    return kind == Kind::Dir ? m_dirPages : m_filePages;
}

std::deque<KHitModel::Pending>& KHitModel::pendingOf(Kind kind)
{
    return kind == Kind::Dir ? m_pendingDirs : m_pendingFiles;
}

// Requests of an older generation don't count: their answers will be thrown away, so the page has
// to be asked for again.
bool KHitModel::inFlight(PageKey key) const
{
    const auto& pending = key.kind == Kind::Dir ? m_pendingDirs : m_pendingFiles;
    return std::any_of(pending.begin(), pending.end(), [&](const Pending& p) {
        return p.generation == m_generation && p.page == key.page;
    });
}

int KHitModel::firstRowOf(PageKey key) const
{
    return rowOfServerIndex(key.kind, key.page * kPageSize);
}

void KHitModel::want(PageKey key) const
{
    if (inFlight(key))
        return;
    // A page wanted again moves to the newest end. From 1, 2, 3, 4, wanting 2 gives 1, 3, 4, 2;
    // wanting 5 then pushes out 1.
    m_wanted.erase(std::remove(m_wanted.begin(), m_wanted.end(), key), m_wanted.end());
    m_wanted.push_back(key);
    while (m_wanted.size() > kMaxWanted)
        m_wanted.pop_front();
    // Views ask while painting: the requests go out once the paint is over.
    if (!m_pumpQueued) {
        // One queued call serves all the pages noted during a paint.
        m_pumpQueued = true;
        QMetaObject::invokeMethod(
            const_cast<KHitModel*>(this), [this] { const_cast<KHitModel*>(this)->pump(); },
            Qt::QueuedConnection);
    }
}

void KHitModel::pump()
{
    // Cleared first, so that a page noted from here on can queue the next call.
    m_pumpQueued = false;
    // Rows of the set being replaced are not worth fetching.
    if (m_countsPending || !m_connected)
        return;
    // The limit covers both kinds together and includes outdated requests that are still
    // unanswered. The newest wish goes first, as it is closest to what is on screen now.
    while (pagesInFlight() < kMaxInFlight && !m_wanted.empty()) {
        const PageKey key = m_wanted.back();
        m_wanted.pop_back();
        const int total = key.kind == Kind::Dir ? m_dirs : m_files;
        const int first = key.page * kPageSize;
        // Since the page was noted it may have arrived, been requested, or fallen beyond the end
        // of a smaller result set.
        if (first >= total || cacheOf(key.kind).count(key.page) || inFlight(key))
            continue;
        // The last page is cut to what exists: of 450 files, page 2 starts at 400 and asks for 50.
        const int count = std::min(kPageSize, total - first);
        // Recorded before the engine is called, so that the queue has the order of the requests
        // and an answer finds its entry.
        pendingOf(key.kind).push_back(Pending{m_generation, key.page});
        m_maxInFlightSeen = std::max(m_maxInFlightSeen, pagesInFlight());
        ++m_pagesRequested;
        emit pageRequested(key.kind, first, count);
        if (key.kind == Kind::Dir)
            m_engine->getDirResults(first, count);
        else
            m_engine->getFileResults(first, count);
    }
}

// Takes the oldest open request of the kind as the one answered. An outdated page is not stored,
// but it still frees a place, which is why pump() runs in either case.
void KHitModel::onPage(Kind kind, const QVector<KSearchResult>& entries)
{
    auto& pending = pendingOf(kind);
    if (pending.empty())
        return;
    const Pending answered = pending.front();
    pending.pop_front();
    if (answered.generation == m_generation) {
        cacheOf(kind)[answered.page] = entries;
        evictFar(kind, answered.page);
        const PageKey key{kind, answered.page};
        const int first = firstRowOf(key);
        // Cut at the end of the table: with 450 rows, page 2 repaints rows 400 to 449. If dropped
        // rows leave nothing to repaint, last falls below first.
        const int last = std::min(first + kPageSize, rowCount()) - 1;
        if (last >= first)
            emit dataChanged(index(first, 0), index(last, ColumnCount - 1));
    }
    pump();
}

// The map is sorted by page, so the farthest page is at one of its ends. With pages 0 to 40 and 30
// just arrived, 0 is 30 away and 40 only 10, so 0 goes. The page just stored is never the one
// removed.
void KHitModel::evictFar(Kind kind, int nearPage)
{
    auto& cache = cacheOf(kind);
    while (int(cache.size()) > kMaxCachedPages) {
        const int front = cache.begin()->first;
        const int back = cache.rbegin()->first;
        cache.erase(std::abs(front - nearPage) > std::abs(back - nearPage) ? front : back);
    }
}

}  // namespace gui
}  // namespace ktarvex
