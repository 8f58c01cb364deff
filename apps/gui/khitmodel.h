#pragma once

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QVector>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "ksearchresult.h"

class IKSearchEngine;

namespace ktarvex {
namespace gui {

// The current hits of the plug-in's session as one table: folders first, then files. Rows are
// fetched in pages as the view asks for them, never the whole list, with a few pages in flight
// at most; the pages of a result set that has been replaced are dropped when they arrive.
class KHitModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column
    {
        NameColumn,
        FolderColumn,
        SizeColumn,
        DateColumn,
        ColumnCount
    };
    enum class Kind
    {
        Dir,
        File
    };
    static constexpr int kPageSize = 200;
    static constexpr int kMaxInFlight = 3;
    // Pages kept per kind; the ones farthest from the newest page go first.
    static constexpr int kMaxCachedPages = 40;

    explicit KHitModel(IKSearchEngine* engine, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    // The hits as text/uri-list (and their paths as text) for other programs.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

    // Asks the session for its counts again; rows follow page by page as they are shown.
    void refresh();
    // No hits at all; answers still on their way are dropped.
    void clear();
    // A lost connection answers none of the requests it carried: they are forgotten, and
    // nothing is asked until the connection is back.
    void setConnected(bool connected);
    // The query whose matches the names show in bold.
    void setHighlightQuery(const QString& query);
    // Takes a row out of the list until the next result set, as after the file went to the
    // trash: the server's own update follows later.
    void dropRow(int row);

    int dirsCount() const { return m_dirs - int(m_droppedDirs.size()); }
    int filesCount() const { return m_files - int(m_droppedFiles.size()); }
    bool isLoading() const { return m_countsPending; }
    // The hit of a row, when its page is here.
    const KSearchResult* hitAt(int row) const;
    bool isDirRow(int row) const { return row < dirsCount(); }

    // Observation of the paging for tests and the status line.
    int pagesInFlight() const { return int(m_pendingDirs.size() + m_pendingFiles.size()); }
    int maxPagesInFlight() const { return m_maxInFlightSeen; }
    int pagesRequested() const { return m_pagesRequested; }

Q_SIGNALS:
    // The counts of a new result set are known and the rows were reset.
    void countsChanged(int dirs, int files);
    void pageRequested(Kind kind, int index, int count);

private:
    struct PageKey
    {
        Kind kind;
        int page;
        bool operator<(const PageKey& o) const
        {
            return kind != o.kind ? kind < o.kind : page < o.page;
        }
        bool operator==(const PageKey& o) const { return kind == o.kind && page == o.page; }
    };
    struct Pending
    {
        uint64_t generation;
        int page;
    };

    void want(PageKey key) const;
    void pump();
    void onPage(Kind kind, const QVector<KSearchResult>& entries);
    void onCount(Kind kind, int count);
    void evictFar(Kind kind, int nearPage);
    std::map<int, QVector<KSearchResult>>& cacheOf(Kind kind) const;
    std::deque<Pending>& pendingOf(Kind kind);
    bool inFlight(PageKey key) const;
    int firstRowOf(PageKey key) const;
    QIcon iconFor(const KSearchResult& hit, bool dir) const;
    // Rows to the server's indexes of a kind and back, past the dropped rows.
    std::pair<Kind, int> serverIndexOf(int row) const;
    int rowOfServerIndex(Kind kind, int index) const;
    void resetDropped();

    IKSearchEngine* m_engine;
    uint64_t m_generation = 0;
    int m_dirs = 0;
    int m_files = 0;
    bool m_countsPending = false;
    bool m_connected = true;
    int m_newDirs = -1;
    int m_newFiles = -1;
    std::vector<int> m_droppedDirs;  // server indexes, ascending
    std::vector<int> m_droppedFiles;
    QString m_highlightQuery;
    std::deque<uint64_t> m_dirCountRequests;
    std::deque<uint64_t> m_fileCountRequests;
    std::deque<Pending> m_pendingDirs;
    std::deque<Pending> m_pendingFiles;
    int m_maxInFlightSeen = 0;
    int m_pagesRequested = 0;

    // data() is const, yet it is where a view says which rows it needs.
    mutable std::map<int, QVector<KSearchResult>> m_dirPages;
    mutable std::map<int, QVector<KSearchResult>> m_filePages;
    mutable std::deque<PageKey> m_wanted;  // newest last
    mutable bool m_pumpQueued = false;
    mutable QFileIconProvider m_icons;
    QMimeDatabase m_types;
    mutable QHash<QString, QIcon> m_iconBySuffix;
};

}  // namespace gui
}  // namespace ktarvex
