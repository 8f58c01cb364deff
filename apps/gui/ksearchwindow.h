#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "kindexstatus.h"
#include "ktarvexsearch.h"

class IKSearchEngine;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;
class QToolButton;
class QPushButton;

namespace ktarvex {
namespace gui {

class KDesktop;
class KFileProperties;
class KHitModel;
class KHotkeyDialog;

// The desktop search window: a host of the plug-in that uses nothing but IKSearchEngine.
class KSearchWindow : public QMainWindow
{
    Q_OBJECT
public:
    enum class Link
    {
        Starting,
        Ready,
        Lost,         // was ready; initial is called again after a back-off
        Unreachable,  // initial failed; the user may retry
    };
    static constexpr int kDebounceMs = 150;
    static constexpr int kFirstReconnectMs = 300;
    static constexpr int kMaxReconnectMs = 5000;
    static constexpr int kStatusPollMs = 1000;
    static constexpr int kMinNameWidth = 160;
    static constexpr int kMaxNameWidth = 420;

    // The engine outlives the window; hotkeyCommand is what the hot key should start, and
    // display the X display it should open on (empty: the one the server has).
    KSearchWindow(IKSearchEngine* engine, QString hotkeyCommand, QString display = QString(),
                  QWidget* parent = nullptr);
    ~KSearchWindow() override;

    // Connects to the search server (starting it when needed).
    void start();
    // Brings the window to the front, ready for a new query.
    void showAndFocusSearch();
    // Size, column widths and sort order for the next start; also done on close.
    void saveSettings();

    // Replaceable for tests, which must not start a desktop application.
    void setDesktop(std::unique_ptr<KDesktop> desktop);
    // The server's status file; tests point it at one of their own.
    void setStatusFile(const QString& path);
    void setFolderPicker(std::function<QString(const QString& start)> picker)
    {
        m_pickFolder = std::move(picker);
    }

    QLineEdit* searchField() const { return m_search; }
    QComboBox* modeBox() const { return m_mode; }
    QComboBox* typeBox() const { return m_type; }
    QLineEdit* folderField() const { return m_folder; }
    QToolButton* folderPickButton() const { return m_pickButton; }
    QToolButton* folderClearButton() const { return m_clearButton; }
    QPushButton* hotkeyButton() const { return m_hotkeyButton; }
    QTableView* table() const { return m_table; }
    KHitModel* model() const { return m_model; }
    QLabel* countsLabel() const { return m_counts; }
    QString statusText() const;
    // What the list area says when it has no rows to show.
    QString placeholderText() const;
    QString indexStateText() const;
    QString warningsText() const;
    QPushButton* retryButton() const { return m_retryButton; }
    KHotkeyDialog* hotkeyDialog();
    bool isReady() const { return m_ready; }
    Link link() const { return m_link; }
    // Rows the file actions apply to: the selection, else the current row.
    QList<int> selectedRows() const;
    // The context menu for these rows, as the right mouse button shows it.
    QMenu* createContextMenu(const QList<int>& rows, QWidget* parent);
    KFileProperties* lastProperties() const { return m_lastProperties; }
    // The field changed and its search has not gone out yet.
    bool isSearchPending() const { return m_debounce.isActive(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUi();
    void buildStatusBar();
    void restoreSettings();
    void onInitializedError();
    void scheduleReconnect();
    void reconnect();
    void pollStatusFile();
    void updatePlaceholder();
    void fitNameColumn();
    void openRows(const QList<int>& rows);
    void copyToClipboard(const QList<int>& rows, bool names);
    void trashRows(const QList<int>& rows);
    void showProperties(int row);
    QStringList pathsOf(const QList<int>& rows) const;
    void focusSearch();
    void onInitialized();
    void onDisconnected();
    void onConnected();
    void scheduleSearch();
    void runSearch();
    QString queryText() const;
    bool hasFilter() const;
    void filterChanged();
    void applyType();
    void applyFolder(const QString& folder);
    void pickFolder();
    void onHeaderClicked(int section);
    void onSortFinished(bool ok);
    void onFolderFilterFinished(bool ok);
    void onCounts(int dirs, int files);
    void openRow(int row);
    void showContextMenu(const QPoint& pos);
    void showHotkeyDialog();
    void setStatus(const QString& text);
    void applySort();
    void sendSort(SortKey key);
    void updateSortIndicator();
    // A new session on the server knows nothing of this window's choices.
    void reapplySession();

    IKSearchEngine* m_engine;
    QString m_hotkeyCommand;
    QString m_display;
    KHitModel* m_model = nullptr;
    KHotkeyDialog* m_hotkeyDialog = nullptr;
    QLineEdit* m_search = nullptr;
    QComboBox* m_mode = nullptr;
    QComboBox* m_type = nullptr;
    QLineEdit* m_folder = nullptr;
    QToolButton* m_pickButton = nullptr;
    QToolButton* m_clearButton = nullptr;
    QPushButton* m_hotkeyButton = nullptr;
    QLabel* m_counts = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_indexState = nullptr;
    QLabel* m_warnings = nullptr;
    QLabel* m_placeholder = nullptr;
    QPushButton* m_retryButton = nullptr;
    QTableView* m_table = nullptr;
    KFileProperties* m_lastProperties = nullptr;
    QTimer m_debounce;
    QTimer m_reconnect;
    QTimer m_statusPoll;

    bool m_ready = false;
    Link m_link = Link::Starting;
    int m_reconnectMs = kFirstReconnectMs;
    bool m_sawConnection = false;  // since the last initial
    bool m_folderRefused = false;
    bool m_nameWidthByUser = false;
    bool m_fittingName = false;
    bool m_fitNamePending = false;  // a new result set has not been measured yet
    QString m_statusFile;
    QDateTime m_statusFileTime;
    bool m_statusFileExisted = false;
    std::optional<KIndexStatus> m_indexStatus;
    bool m_searchActive = false;  // the session holds the field's query
    QString m_appliedFolder;      // last asked for
    QString m_acceptedFolder;     // last the server took
    std::optional<SortKey> m_sortKey;
    bool m_ascending = true;
    std::unique_ptr<KDesktop> m_desktop;
    std::function<QString(const QString&)> m_pickFolder;
};

}  // namespace gui
}  // namespace ktarvex
