#pragma once

#include <QMainWindow>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

class IKSearchEngine;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QToolButton;
class QPushButton;

namespace ktarvex {
namespace gui {

class KHitModel;
class KHotkeyDialog;

// The desktop search window: a host of the plug-in that uses nothing but IKSearchEngine.
class KSearchWindow : public QMainWindow
{
    Q_OBJECT
public:
    enum class Mode
    {
        Everything,
        FullPath,
        LocalFiles
    };
    enum class SortKey
    {
        Name,
        Size,
        Date
    };
    static constexpr int kDebounceMs = 150;

    // The engine outlives the window; hotkeyCommand is what the hot key should start.
    KSearchWindow(IKSearchEngine* engine, QString hotkeyCommand, QWidget* parent = nullptr);
    ~KSearchWindow() override;

    // Connects to the search server (starting it when needed).
    void start();
    // Brings the window to the front, ready for a new query.
    void showAndFocusSearch();

    // Replaceable for tests, which must not start a desktop application.
    void setUrlOpener(std::function<void(const QUrl&)> opener) { m_openUrl = std::move(opener); }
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
    KHotkeyDialog* hotkeyDialog();
    bool isReady() const { return m_ready; }
    // The field changed and its search has not gone out yet.
    bool isSearchPending() const { return m_debounce.isActive(); }

private:
    void buildUi();
    void focusSearch();
    void onInitialized();
    void onDisconnected();
    void onConnected();
    void scheduleSearch();
    void runSearch();
    void applyType();
    void applyFolder(const QString& folder);
    void pickFolder();
    void onHeaderClicked(int section);
    void onSortFinished(bool ok);
    void onFolderFilterFinished(bool ok);
    void onCounts(int dirs, int files);
    void openRow(int row, bool folder);
    void showContextMenu(const QPoint& pos);
    void showHotkeyDialog();
    void setStatus(const QString& text);
    void updateSortIndicator();
    // A new session on the server knows nothing of this window's choices.
    void reapplySession();

    IKSearchEngine* m_engine;
    QString m_hotkeyCommand;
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
    QTableView* m_table = nullptr;
    QTimer m_debounce;

    bool m_ready = false;
    bool m_lostConnection = false;
    bool m_searchActive = false;  // the session holds the field's query
    QString m_appliedFolder;      // last asked for
    QString m_acceptedFolder;     // last the server took
    std::optional<SortKey> m_sortKey;
    bool m_ascending = true;
    std::function<void(const QUrl&)> m_openUrl;
    std::function<QString(const QString&)> m_pickFolder;
};

}  // namespace gui
}  // namespace ktarvex
