/*
 * Connects the search box, filters and table to one session of the search engine. Typing starts a
 * short timer, runSearch() then sends the query and has the model refresh, and later signals from
 * the engine refresh it again. Nothing is sent to the session until onInitialized() sets m_ready;
 * reapplySession() then sends type, folder, sort order and query anew, because a new session knows
 * none of them. A lost connection empties the list and starts retries with growing pauses. Apart
 * from that, a timer polls the server's status file for the state of the index and its warnings.
 */
#include "ksearchwindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "cliformat.h"
#include "cliquery.h"
#include "iksearchengine.h"
#include "kdesktop.h"
#include "kfileproperties.h"
#include "khitmodel.h"
#include "khotkeydialog.h"
#include "kmatchhighlight.h"
#include "serverstatusfile.h"
#include "vrtdirs.h"

namespace ktarvex {
namespace gui {

namespace {

// The label is only marked for translation here and goes through tr() when the box is filled. The
// filter is the word sent to the server; hasFilter() takes an empty one as no type filter.
struct TypeChoice
{
    const char* label;
    const char* filter;
};

// The server's categories, in the order a user scans them.
const TypeChoice kTypes[] = {
    {QT_TRANSLATE_NOOP("KSearchWindow", "All types"), ""},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Folders"), "folder"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Files"), "file"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Documents"), "document"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Pictures"), "picture"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Audio"), "audio"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Video"), "video"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Archives"), "archive"},
    {QT_TRANSLATE_NOOP("KSearchWindow", "Applications"), "application"},
};

const char kGeometryKey[] = "window/geometry";
const char kHeaderKey[] = "window/columns";
const char kNameWidthByUserKey[] = "window/nameWidthByUser";
const char kSortKey[] = "sort/key";
const char kSortAscendingKey[] = "sort/ascending";
// Indexed by the number of the SortKey: saving looks the name up and restoring casts the position
// back, so the order here has to follow that enum.
const char* const kSortNames[] = {"name", "size", "date"};

// Format and names are given in full, so the place of the settings does not depend on what the
// application calls itself.
QSettings windowSettings()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("ktarvex"),
                     QStringLiteral("ktarvex-gui"));
}

}  // namespace

KSearchWindow::KSearchWindow(IKSearchEngine* engine, QString hotkeyCommand, QString display,
                             QWidget* parent)
    : QMainWindow(parent),
      m_engine(engine),
      m_hotkeyCommand(std::move(hotkeyCommand)),
      m_display(std::move(display)),
      m_statusFile(cli::serverStatusFilePath()),
      m_desktop(std::make_unique<KDesktop>()),
      m_pickFolder([this](const QString& start) {
          return QFileDialog::getExistingDirectory(this, tr("Search in folder"), start);
      })
{
    // The order counts: buildUi() gives the model to the table, and restoreSettings() needs the
    // table's header.
    m_model = new KHitModel(m_engine, this);
    buildUi();
    restoreSettings();

    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, &KSearchWindow::runSearch);
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &KSearchWindow::reconnect);
    m_statusPoll.setInterval(kStatusPollMs);
    connect(&m_statusPoll, &QTimer::timeout, this, &KSearchWindow::pollStatusFile);

    connect(m_engine, &IKSearchEngine::initialized, this, &KSearchWindow::onInitialized);
    connect(m_engine, &IKSearchEngine::initializedError, this, &KSearchWindow::onInitializedError);
    connect(m_engine, &IKSearchEngine::connected, this, &KSearchWindow::onConnected);
    connect(m_engine, &IKSearchEngine::disconnected, this, &KSearchWindow::onDisconnected);
    // Ignored while nothing is searched, or a late signal would fill the list again under an empty
    // box.
    connect(m_engine, &IKSearchEngine::searchDataChanged, this, [this] {
        if (m_searchActive)
            m_model->refresh();
    });
    for (auto finished :
         {&IKSearchEngine::sigSortByFileNameFinished, &IKSearchEngine::sigSortByFileSizeFinished,
          &IKSearchEngine::sigSortByFileDateFinished})
        connect(m_engine, finished, this, &KSearchWindow::onSortFinished);
    connect(m_engine, &IKSearchEngine::sigSetFilterByPathFinished, this,
            &KSearchWindow::onFolderFilterFinished);
    connect(m_model, &KHitModel::countsChanged, this, &KSearchWindow::onCounts);
    // The counts come before any names, so the width of the name column is measured when the first
    // rows arrive.
    connect(m_model, &QAbstractItemModel::dataChanged, this, &KSearchWindow::fitNameColumn);
}

KSearchWindow::~KSearchWindow() = default;

void KSearchWindow::buildUi()
{
    setWindowTitle(tr("ktarvex search"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* searchRow = new QHBoxLayout;
    m_search = new QLineEdit(central);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(tr("Search files and folders (Ctrl+L)"));
    m_search->setClearButtonEnabled(true);
    m_mode = new QComboBox(central);
    m_mode->setObjectName(QStringLiteral("mode"));
    // The mode travels as item data, so runSearch() depends neither on the order of the entries
    // nor on their translation.
    m_mode->addItem(tr("Everything"), int(SearchMode::All));
    m_mode->addItem(tr("Full path"), int(SearchMode::FullPath));
    m_mode->addItem(tr("Local files"), int(SearchMode::LocalFiles));
    m_type = new QComboBox(central);
    m_type->setObjectName(QStringLiteral("type"));
    for (const TypeChoice& choice : kTypes)
        m_type->addItem(tr(choice.label), QString::fromLatin1(choice.filter));
    m_hotkeyButton = new QPushButton(tr("Hot key…"), central);
    searchRow->addWidget(m_search, 1);
    searchRow->addWidget(m_mode);
    searchRow->addWidget(m_type);
    searchRow->addWidget(m_hotkeyButton);
    layout->addLayout(searchRow);

    auto* folderRow = new QHBoxLayout;
    m_folder = new QLineEdit(central);
    m_folder->setObjectName(QStringLiteral("folder"));
    m_folder->setPlaceholderText(tr("In every indexed folder"));
    m_pickButton = new QToolButton(central);
    m_pickButton->setText(tr("Choose…"));
    m_pickButton->setToolTip(tr("Search only below a folder"));
    m_clearButton = new QToolButton(central);
    m_clearButton->setText(tr("Clear"));
    m_clearButton->setToolTip(tr("Search in every indexed folder"));
    m_counts = new QLabel(central);
    m_counts->setObjectName(QStringLiteral("counts"));
    folderRow->addWidget(new QLabel(tr("Folder:"), central));
    folderRow->addWidget(m_folder, 1);
    folderRow->addWidget(m_pickButton);
    folderRow->addWidget(m_clearButton);
    folderRow->addSpacing(12);
    folderRow->addWidget(m_counts);
    layout->addLayout(folderRow);

    m_table = new QTableView(central);
    m_table->setObjectName(QStringLiteral("hits"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setDragEnabled(true);
    m_table->setDragDropMode(QAbstractItemView::DragOnly);
    m_table->setDefaultDropAction(Qt::CopyAction);
    // The nearest folders and a name's extension say the most: the middle goes first.
    m_table->setTextElideMode(Qt::ElideMiddle);
    // A view does not own its delegate; the table as parent takes care of deleting it.
    m_table->setItemDelegateForColumn(KHitModel::NameColumn, new KNameDelegate(m_table));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->verticalHeader()->hide();
    // Fixed rows: the view then asks only for the rows it shows.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 8);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    header->setHighlightSections(false);
    // This column takes the space the others leave, so widening the name column narrows the folder
    // and adds no horizontal scrolling until little is left.
    header->setSectionResizeMode(KHitModel::FolderColumn, QHeaderView::Stretch);
    header->resizeSection(KHitModel::NameColumn, kMinNameWidth + 100);
    header->resizeSection(KHitModel::SizeColumn, 90);
    header->resizeSection(KHitModel::DateColumn, 130);
    layout->addWidget(m_table, 1);
    setCentralWidget(central);

    // Over the empty list: what to do, or why there is nothing.
    m_placeholder = new QLabel(m_table->viewport());
    m_placeholder->setObjectName(QStringLiteral("placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setEnabled(false);
    // The label lies over the table, so clicks have to pass through it.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    // No layout manages the label on the viewport; the event filter resizes it along with the
    // table.
    m_table->viewport()->installEventFilter(this);
    buildStatusBar();

    connect(m_search, &QLineEdit::textChanged, this, &KSearchWindow::scheduleSearch);
    // Enter opens the current row, or the first one if there is none. openRow() ignores a row
    // without a loaded hit, so on an empty list nothing happens.
    connect(m_search, &QLineEdit::returnPressed, this, [this] {
        const QModelIndex current = m_table->currentIndex();
        openRow(current.isValid() ? current.row() : 0);
    });
    // Connected after the boxes were filled: adding the first item already changes the current
    // index and would call the slots too early.
    connect(m_mode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KSearchWindow::runSearch);
    connect(m_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KSearchWindow::applyType);
    // The signal also comes when the field merely loses focus; the comparison keeps an unchanged
    // folder from being sent again.
    connect(m_folder, &QLineEdit::editingFinished, this, [this] {
        if (m_folder->text() != m_appliedFolder)
            applyFolder(m_folder->text());
    });
    connect(m_pickButton, &QToolButton::clicked, this, &KSearchWindow::pickFolder);
    connect(m_clearButton, &QToolButton::clicked, this, [this] {
        m_folder->clear();
        // Both are checked because a folder may be sent but not yet confirmed, or, before the
        // server is ready, kept only in m_acceptedFolder.
        if (!m_appliedFolder.isEmpty() || !m_acceptedFolder.isEmpty())
            applyFolder(QString());
    });
    connect(header, &QHeaderView::sectionClicked, this, &KSearchWindow::onHeaderClicked);
    // Tells a width dragged by the user from one set in code, which raises m_fittingName around
    // the change. From then on fitNameColumn() leaves the column alone.
    connect(header, &QHeaderView::sectionResized, this, [this](int section) {
        if (section == KHitModel::NameColumn && !m_fittingName)
            m_nameWidthByUser = true;
    });
    connect(m_table, &QTableView::activated, this,
            [this](const QModelIndex& index) { openRow(index.row()); });
    connect(m_table, &QTableView::customContextMenuRequested, this,
            &KSearchWindow::showContextMenu);
    connect(m_hotkeyButton, &QPushButton::clicked, this, &KSearchWindow::showHotkeyDialog);

    auto* focusSearch = new QShortcut(QKeySequence(tr("Ctrl+L")), this);
    connect(focusSearch, &QShortcut::activated, this, &KSearchWindow::focusSearch);
    // Fills the count label and the hint before any signal has come; the widgets they use all
    // exist by now.
    onCounts(0, 0);
    resize(900, 560);
}

void KSearchWindow::buildStatusBar()
{
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_retryButton = new QPushButton(tr("Retry"), this);
    m_retryButton->setObjectName(QStringLiteral("retry"));
    m_retryButton->hide();
    // Retry takes the same way as the first start, including the reset of the link state.
    connect(m_retryButton, &QPushButton::clicked, this, &KSearchWindow::start);
    m_indexState = new QLabel(this);
    m_indexState->setObjectName(QStringLiteral("indexState"));
    m_warnings = new QLabel(this);
    m_warnings->setObjectName(QStringLiteral("warnings"));
    m_warnings->setWordWrap(false);
    statusBar()->addWidget(m_status, 1);
    statusBar()->addWidget(m_retryButton);
    // Permanent widgets stay visible at the right end even when the status bar shows a temporary
    // message.
    statusBar()->addPermanentWidget(m_warnings);
    statusBar()->addPermanentWidget(m_indexState);
}

// Only watches the resize and passes each event on, so the table handles it as usual.
bool KSearchWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_table->viewport() && event->type() == QEvent::Resize)
        m_placeholder->setGeometry(m_table->viewport()->rect().adjusted(24, 24, -24, -24));
    return QMainWindow::eventFilter(watched, event);
}

void KSearchWindow::restoreSettings()
{
    const QSettings settings = windowSettings();
    restoreGeometry(settings.value(QLatin1String(kGeometryKey)).toByteArray());
    QHeaderView* header = m_table->horizontalHeader();
    // restoreState() reports the restored widths as resizes, which must not pass for the user's
    // own; the stored flag is read just below.
    m_fittingName = true;
    header->restoreState(settings.value(QLatin1String(kHeaderKey)).toByteArray());
    m_fittingName = false;
    // The folder takes what the others leave, whatever an older state said.
    header->setSectionResizeMode(KHitModel::FolderColumn, QHeaderView::Stretch);
    m_nameWidthByUser = settings.value(QLatin1String(kNameWidthByUserKey), false).toBool();
    const QString sort = settings.value(QLatin1String(kSortKey)).toString();
    // A missing or unknown name matches none of the three and leaves the window without a sort
    // key.
    for (int key = 0; key < 3; ++key) {
        if (sort == QLatin1String(kSortNames[key]))
            m_sortKey = SortKey(key);
    }
    m_ascending = settings.value(QLatin1String(kSortAscendingKey), true).toBool();
    // Only the arrow is set here. The sort itself goes out in applySort(), once there is a
    // session.
    updateSortIndicator();
}

void KSearchWindow::saveSettings()
{
    QSettings settings = windowSettings();
    settings.setValue(QLatin1String(kGeometryKey), saveGeometry());
    settings.setValue(QLatin1String(kHeaderKey), m_table->horizontalHeader()->saveState());
    settings.setValue(QLatin1String(kNameWidthByUserKey), m_nameWidthByUser);
    // With no key in use the entry is removed, so that an older one does not come back at the next
    // start.
    if (m_sortKey)
        settings.setValue(QLatin1String(kSortKey), QLatin1String(kSortNames[int(*m_sortKey)]));
    else
        settings.remove(QLatin1String(kSortKey));
    settings.setValue(QLatin1String(kSortAscendingKey), m_ascending);
}

void KSearchWindow::closeEvent(QCloseEvent* event)
{
    saveSettings();
    QMainWindow::closeEvent(event);
}

// Takes ownership and destroys the previous object. It must not be null, as openRow() and the menu
// actions call through it.
void KSearchWindow::setDesktop(std::unique_ptr<KDesktop> desktop)
{
    m_desktop = std::move(desktop);
}

void KSearchWindow::setStatusFile(const QString& path)
{
    m_statusFile = path;
    // An empty time differs from that of any existing file, and "existed" differs from a missing
    // one. So the poll below always goes through, and a missing file clears the texts of the
    // previous one.
    m_statusFileTime = QDateTime();
    m_statusFileExisted = true;  // whatever is there now, the next look reads it

    pollStatusFile();
}

void KSearchWindow::start()
{
    // A retry still waiting would otherwise ask the engine a second time.
    m_reconnect.stop();
    m_link = Link::Starting;
    m_sawConnection = false;
    m_retryButton->hide();
    setStatus(tr("Initialising the search index…"));
    m_statusPoll.start();
    pollStatusFile();
    updatePlaceholder();
    // Comes last, so that a signal sent during the call finds the link state, the flags and the
    // status text already set.
    m_engine->initial(false);
}

void KSearchWindow::showAndFocusSearch()
{
    // show() alone would leave a minimised window minimised.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    focusSearch();
}

void KSearchWindow::focusSearch()
{
    m_search->setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, the next key typed replaces it.
    m_search->selectAll();
}

QString KSearchWindow::statusText() const
{
    return m_status->text();
}

void KSearchWindow::setStatus(const QString& text)
{
    m_status->setText(text);
}

void KSearchWindow::onInitialized()
{
    // A second signal for the same session must not get through: reapplySession() would send the
    // sort key again, and the server would reverse the order.
    if (m_ready)
        return;
    m_ready = true;
    m_link = Link::Ready;
    // The next loss of connection starts again from the shortest pause.
    m_reconnectMs = kFirstReconnectMs;
    m_reconnect.stop();
    m_retryButton->hide();
    setStatus(tr("Ready"));
    // Has to precede the reapplied search, as a model marked disconnected ignores refresh().
    m_model->setConnected(true);
    reapplySession();
}

void KSearchWindow::onInitializedError()
{
    m_ready = false;
    // No further attempt is made from this state: reconnect() acts only on Link::Lost, so it takes
    // a click on Retry.
    m_link = Link::Unreachable;
    m_reconnect.stop();
    setStatus(
        tr("The search server could not be started or reached; see the log for the "
           "reason."));
    m_retryButton->show();
    updatePlaceholder();
}

// Being connected is not yet being ready. m_ready stays false and searches are held back until
// onInitialized().
void KSearchWindow::onConnected()
{
    m_sawConnection = true;
    if (m_link == Link::Lost || m_link == Link::Starting)
        setStatus(tr("Connected to the search server; waiting for its index…"));
}

void KSearchWindow::onDisconnected()
{
    // Before a connection the client's own attempts go on and end in initialized or its error;
    // after one, nothing else would ask again.
    if (m_link != Link::Ready && !m_sawConnection)
        return;
    m_sawConnection = false;
    m_ready = false;
    m_link = Link::Lost;
    // Forgets the open requests of the dead connection. The clear() below would only mark them
    // outdated and go on waiting for answers that can't come.
    m_model->setConnected(false);
    // A new server may know other files: hits of the old one are not shown as current.
    m_searchActive = false;
    m_model->clear();
    setStatus(tr("The search server stopped; starting it again…"));
    scheduleReconnect();
    updatePlaceholder();
}

// Starts the timer with the current pause and doubles it for the next time, up to kMaxReconnectMs:
// a first pause of p is followed by 2p, 4p and so on. Only onInitialized() sets it back.
void KSearchWindow::scheduleReconnect()
{
    m_reconnect.start(m_reconnectMs);
    m_reconnectMs = std::min(m_reconnectMs * 2, kMaxReconnectMs);
}

void KSearchWindow::reconnect()
{
    if (m_link == Link::Lost) {
        // Until this attempt connects, a disconnect signal is part of it and is ignored. If it
        // connects and is lost again, onDisconnected() plans the next one with a longer pause.
        m_sawConnection = false;
        m_engine->initial(false);
    }
}

void KSearchWindow::reapplySession()
{
    const QString type = m_type->currentData().toString();
    if (!type.isEmpty())
        m_engine->setFilterType(type, false);
    // The new session has not confirmed the folder yet, so it moves from accepted back to applied.
    // If the box is empty and no type is set, runSearch() below finds nothing to ask, and the
    // listing starts from onFolderFilterFinished() once the folder is confirmed.
    const QString folder = m_acceptedFolder;
    m_acceptedFolder.clear();
    if (!folder.isEmpty()) {
        m_appliedFolder = folder;
        m_engine->setFilterByPath(folder);
    }
    applySort();
    runSearch();
}

// A new session sorts by nothing; the same key asked again reverses its order.
void KSearchWindow::applySort()
{
    updateSortIndicator();
    if (!m_sortKey)
        return;
    sendSort(*m_sortKey);
    // Descending order takes two requests: for dates, the first sorts ascending and the second,
    // with the same key, reverses it.
    if (!m_ascending)
        sendSort(*m_sortKey);
}

void KSearchWindow::sendSort(SortKey key)
{
    switch (key) {
        case SortKey::Name:
            return m_engine->sortByFileName();
        case SortKey::Size:
            return m_engine->sortByFileSize();
        case SortKey::Date:
            return m_engine->sortByFileDate();
    }
}

void KSearchWindow::scheduleSearch()
{
    // Every keystroke restarts the wait: only the text the user paused on is searched.
    m_debounce.start();
    // The hint follows the box at once and does not wait for the timer, so "Type to search" goes
    // with the first letter.
    updatePlaceholder();
}

// What the session is asked for: the words typed, or with none a filter alone lists what it lets
// through, as the command line does; empty for nothing to ask.
QString KSearchWindow::queryText() const
{
    // Trimming only decides whether there is anything to search; the words go out as typed, outer
    // blanks included.
    const QString text = m_search->text();
    if (!text.trimmed().isEmpty())
        return text;
    return hasFilter() ? cli::everyName() : QString();
}

// Looks at the accepted folder, not the applied one: a folder the server may still refuse must not
// start a listing.
bool KSearchWindow::hasFilter() const
{
    return !m_type->currentData().toString().isEmpty() || !m_acceptedFolder.isEmpty();
}

// After a filter changed: a listing starts or ends when the box is empty, and otherwise the
// server has filtered the current hits.
void KSearchWindow::filterChanged()
{
    // True when the running state no longer fits the query. With an empty box, choosing "Audio"
    // gives a query while no search is active, so one starts; going back to "All types" leaves an
    // active search without a query, and runSearch() clears the list.
    if (m_searchActive == queryText().isEmpty())
        runSearch();
    else if (m_searchActive)
        m_model->refresh();
}

void KSearchWindow::runSearch()
{
    // A change of mode calls this directly, and the timer would then only repeat the same search.
    m_debounce.stop();
    if (!m_ready)
        return;  // searched once the server is ready
    const QString text = queryText();
    if (text.isEmpty()) {
        // The flag stops later signals from refreshing, and clear() makes answers still on their
        // way count for nothing, so the list stays empty.
        m_searchActive = false;
        m_model->setHighlightQuery(QString());
        m_model->clear();
        updatePlaceholder();
        return;
    }
    m_searchActive = true;
    // A listing made by filters alone has no typed words to mark in the names.
    m_model->setHighlightQuery(m_search->text().trimmed().isEmpty() ? QString() : text);
    switch (SearchMode(m_mode->currentData().toInt())) {
        case SearchMode::All:
            m_engine->searchAll(text);
            break;
        case SearchMode::FullPath:
            m_engine->searchDetailDictionary(text);
            break;
        case SearchMode::LocalFiles:
            m_engine->searchLocalFile(text);
            break;
    }
    // The counts wait for this search on the server; searchDataChanged refreshes again later.
    m_model->refresh();
    updatePlaceholder();
}

void KSearchWindow::applyType()
{
    // Nothing needs to be kept for later, as reapplySession() reads the box itself.
    if (!m_ready)
        return;
    // With a query, the server filters the current hits and reports searchDataChanged.
    m_engine->setFilterType(m_type->currentData().toString(), m_searchActive);
    filterChanged();
}

void KSearchWindow::applyFolder(const QString& folder)
{
    QString path = folder.trimmed();
    // "/home/me/" becomes "/home/me", while the root "/" keeps its only slash.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    m_folder->setText(path);
    if (!m_ready) {
        m_acceptedFolder = path;  // sent with the rest once the server is ready
        return;
    }
    // Marks what was asked for. m_acceptedFolder keeps the previous folder until the answer, so a
    // refusal can go back to it.
    m_appliedFolder = path;
    m_engine->setFilterByPath(path);
}

void KSearchWindow::pickFolder()
{
    const QString start = m_folder->text().isEmpty() ? QDir::homePath() : m_folder->text();
    const QString chosen = m_pickFolder(start);
    // An empty result means the dialog was cancelled, and the filter stays as it is.
    if (!chosen.isEmpty())
        applyFolder(chosen);
}

void KSearchWindow::onFolderFilterFinished(bool ok)
{
    // A refused folder is tried again under the path cli::folderBehindLink() gives for it, if
    // there is one. The answer to that request ends up here again, with the new path as the
    // applied one.
    const QString target = ok ? QString() : cli::folderBehindLink(m_appliedFolder);
    if (!target.isEmpty()) {
        m_appliedFolder = target;
        m_folder->setText(target);
        m_engine->setFilterByPath(target);
        return;
    }
    if (!ok) {
        // The server keeps the filter it had.
        setStatus(tr("%1 is not an indexed folder; the folder filter is unchanged.")
                      .arg(m_appliedFolder));
        // Remembers that the status line shows a refusal. The next accepted folder then puts
        // "Ready" back, while an ordinary success leaves other messages alone.
        m_folderRefused = true;
        m_appliedFolder = m_acceptedFolder;
        m_folder->setText(m_acceptedFolder);
        return;
    }
    // From here on the folder counts as a filter. This has to come before filterChanged(), whose
    // decision rests on the accepted folder.
    m_acceptedFolder = m_appliedFolder;
    if (m_folderRefused) {
        m_folderRefused = false;
        setStatus(tr("Ready"));
    }
    filterChanged();
}

void KSearchWindow::onHeaderClicked(int section)
{
    std::optional<SortKey> key;
    switch (section) {
        case KHitModel::NameColumn:
            key = SortKey::Name;
            break;
        case KHitModel::SizeColumn:
            key = SortKey::Size;
            break;
        case KHitModel::DateColumn:
            key = SortKey::Date;
            break;
        default:
            // The header moves its arrow by itself on a click; this puts it back on the column
            // that is really sorted.
            updateSortIndicator();
            return;  // the server sorts by no other key
    }
    if (!m_ready)
        return;
    // The server reverses the order when asked for the same key again.
    m_ascending = m_sortKey == key ? !m_ascending : true;
    // Replaced only after the comparison above, which needs the previous key. Clicking Size, Size
    // and Name gives ascending, descending and ascending.
    m_sortKey = key;
    updateSortIndicator();
    sendSort(*key);
}

void KSearchWindow::onSortFinished(bool ok)
{
    if (!ok)
        setStatus(tr("The hits could not be sorted."));
    // The number of hits may be the same, but the cached pages are in the old order; a refresh
    // discards them.
    if (m_searchActive)
        m_model->refresh();
}

// Only draws the arrow and sends nothing. The table's own sorting is not switched on, so moving
// the indicator does not make the view sort the model.
void KSearchWindow::updateSortIndicator()
{
    QHeaderView* header = m_table->horizontalHeader();
    if (!m_sortKey) {
        header->setSortIndicatorShown(false);
        return;
    }
    const int column = *m_sortKey == SortKey::Name   ? KHitModel::NameColumn
                       : *m_sortKey == SortKey::Size ? KHitModel::SizeColumn
                                                     : KHitModel::DateColumn;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, m_ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void KSearchWindow::onCounts(int dirs, int files)
{
    m_counts->setText(cli::formatKinds(dirs, files));
    // Only a note for fitNameColumn(): at this moment the names of the new set have not been
    // fetched.
    m_fitNamePending = true;
    updatePlaceholder();
}

QString KSearchWindow::placeholderText() const
{
    return m_placeholder->isVisible() ? m_placeholder->text() : QString();
}

QString KSearchWindow::indexStateText() const
{
    return m_indexState->text();
}

QString KSearchWindow::warningsText() const
{
    return m_warnings->text();
}

// The first case that fits wins, so the order matters. Rows hide the hint altogether, and a lost
// or unreachable server comes before the general "Starting", which would fit those states too.
// While a search is pending or its counts are loading no case applies, so "No hits" does not flash
// up between two results.
void KSearchWindow::updatePlaceholder()
{
    QString text;
    const qint64 entries = m_indexStatus ? m_indexStatus->entries : -1;
    if (m_model->rowCount() > 0) {
        text.clear();
    } else if (m_link == Link::Lost) {
        text = tr("The search server stopped. The search runs again when it is back.");
    } else if (m_link == Link::Unreachable) {
        text = tr("The search server cannot be reached. Retry starts it again.");
    } else if (!m_ready) {
        text = tr("Starting the search server…");
    } else if (queryText().isEmpty()) {
        // The number of entries comes from the status file and is below zero when unknown; the
        // hint then does without it.
        text = entries >= 0 ? tr("Type to search %L1 entries").arg(entries) : tr("Type to search");
    } else if (m_searchActive && !m_model->isLoading() && !isSearchPending()) {
        // Empty here means that filters alone made the listing, since without words or filters the
        // case above would have applied.
        const QString typed = m_search->text().trimmed();
        const QString problem = typed.isEmpty() ? QString() : cli::queryProblem(typed);
        if (typed.isEmpty())
            text = tr("Nothing here passes these filters");
        else if (!problem.isEmpty())
            text = tr("No hits for “%1”: %2").arg(typed, problem);
        else
            text = hasFilter() ? tr("No hits for “%1” with these filters").arg(typed)
                               : tr("No hits for “%1”").arg(typed);
    }
    m_placeholder->setText(text);
    m_placeholder->setGeometry(m_table->viewport()->rect().adjusted(24, 24, -24, -24));
    m_placeholder->setVisible(!text.isEmpty());
}

void KSearchWindow::pollStatusFile()
{
    if (m_statusFile.isEmpty())
        return;
    const QFileInfo info(m_statusFile);
    const QDateTime changed = info.exists() ? info.lastModified() : QDateTime();
    // An unchanged file is not read again. Existence is compared as well as the time, so a file
    // that appears or goes away is noticed.
    if (changed == m_statusFileTime && info.exists() == m_statusFileExisted)
        return;
    m_statusFileTime = changed;
    m_statusFileExisted = info.exists();
    // Emptied before reading, so a file that is gone or can't be read leaves no old state on show.
    m_indexStatus.reset();
    if (const std::optional<QJsonObject> details = cli::readServerStatusFile(m_statusFile))
        m_indexStatus = KIndexStatus::fromObject(*details);

    QString state;
    QStringList warnings;
    if (m_indexStatus) {
        // The ready state has no text, and the label is hidden.
        if (m_indexStatus->state == KIndexStatus::State::Building)
            state = tr("Building the index: %L1 entries so far").arg(m_indexStatus->progress);
        else if (m_indexStatus->state == KIndexStatus::State::Loading)
            state = tr("Loading the index from its database…");
        else if (m_indexStatus->state == KIndexStatus::State::CatchingUp)
            state =
                tr("Catching up with changes: %L1 entries checked").arg(m_indexStatus->progress);
        warnings = m_indexStatus->warnings;
    }
    m_indexState->setText(state);
    m_indexState->setVisible(!state.isEmpty());
    // The bar shows the warnings side by side on one line; the tooltip has one per line.
    m_warnings->setText(warnings.isEmpty()
                            ? QString()
                            : QStringLiteral("⚠ ") + warnings.join(QStringLiteral("  ⚠ ")));
    m_warnings->setToolTip(warnings.join(QLatin1Char('\n')));
    m_warnings->setVisible(!warnings.isEmpty());
    // The hint over the empty list names the number of entries, which may have changed just now.
    updatePlaceholder();
}

// Sized to the first names of each result set, until the user sizes the column; scrolling
// leaves it as it is.
void KSearchWindow::fitNameColumn()
{
    if (!m_fitNamePending || m_nameWidthByUser || m_model->rowCount() == 0)
        return;
    // The rows on screen that are here: measuring must never ask the server for more.
    QFont bold = m_table->font();
    // Measured in bold because matched parts are drawn that way and usually need more room.
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    // rowAt() gives -1 where there is no row. At the top this becomes row 0; at the bottom it
    // means the rows end above the edge, and the last row is taken.
    const int top = std::max(0, m_table->rowAt(0));
    int bottom = m_table->rowAt(m_table->viewport()->height());
    if (bottom < 0)
        bottom = m_model->rowCount() - 1;
    int widest = 0;
    for (int row = top; row <= bottom; ++row) {
        if (const KSearchResult* hit = m_model->hitAt(row))
            widest = std::max(widest, metrics.horizontalAdvance(hit->name));
    }
    // None of the visible names are here yet. The note stays set, so the next page to arrive tries
    // again.
    if (widest == 0)
        return;
    m_fitNamePending = false;
    const int icon = m_table->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_table);
    // The widest name plus the icon and some space, kept within the limits: a name of 300 with an
    // icon of 16 asks for 340.
    const int width = std::clamp(widest + icon + 24, int(kMinNameWidth), int(kMaxNameWidth));
    QHeaderView* header = m_table->horizontalHeader();
    if (header->sectionSize(KHitModel::NameColumn) == width)
        return;
    m_fittingName = true;
    header->resizeSection(KHitModel::NameColumn, width);
    m_fittingName = false;
}

// Leaves out rows whose page is not here, as the actions need a path. Without a usable selection
// the current row stands in. The result is ascending, which trashRows() relies on.
QList<int> KSearchWindow::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows()) {
        if (m_model->hitAt(index.row()))
            rows << index.row();
    }
    if (rows.isEmpty() && m_table->currentIndex().isValid() &&
        m_model->hitAt(m_table->currentIndex().row()))
        rows << m_table->currentIndex().row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Rows without a loaded hit are skipped, so the result can be shorter than the list of rows, or
// empty.
QStringList KSearchWindow::pathsOf(const QList<int>& rows) const
{
    QStringList paths;
    for (int row : rows) {
        if (const KSearchResult* hit = m_model->hitAt(row))
            paths << hit->path;
    }
    return paths;
}

void KSearchWindow::openRow(int row)
{
    if (const KSearchResult* hit = m_model->hitAt(row))
        m_desktop->open(QUrl::fromLocalFile(hit->path));
}

void KSearchWindow::openRows(const QList<int>& rows)
{
    for (const QString& path : pathsOf(rows))
        m_desktop->open(QUrl::fromLocalFile(path));
}

void KSearchWindow::copyToClipboard(const QList<int>& rows, bool names)
{
    QStringList lines;
    for (int row : rows) {
        if (const KSearchResult* hit = m_model->hitAt(row))
            lines << (names ? hit->name : hit->path);
    }
    // With no line to copy, the clipboard keeps what it had.
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

// Expects the rows in ascending order. For rows 2 and 5, 5 goes first and 2 still means the same
// hit; the other way round, the hit of row 5 would have moved to row 4. Only rows whose file was
// really moved leave the list.
void KSearchWindow::trashRows(const QList<int>& rows)
{
    QStringList failed;
    // From the last row up: each row taken out leaves the rows above it where they were.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        const KSearchResult* hit = m_model->hitAt(*it);
        if (!hit)
            continue;
        QFile file(hit->path);
        if (file.moveToTrash())
            m_model->dropRow(*it);
        else
            failed << hit->name;
    }
    // A single failure is named; several are only counted, as the status line is short.
    if (failed.size() == 1)
        setStatus(tr("%1 could not be moved to the trash.").arg(failed.first()));
    else if (!failed.isEmpty())
        setStatus(tr("%1 items could not be moved to the trash.").arg(failed.size()));
}

void KSearchWindow::showProperties(int row)
{
    const KSearchResult* hit = m_model->hitAt(row);
    if (!hit)
        return;
    m_lastProperties = new KFileProperties(hit->path, this);
    // Several of these dialogs can be open at once. The comparison keeps an older one that goes
    // away from clearing the pointer to a newer one.
    connect(m_lastProperties, &QObject::destroyed, this, [this, dialog = m_lastProperties] {
        if (m_lastProperties == dialog)
            m_lastProperties = nullptr;
    });
    m_lastProperties->show();
}

// Gives back a menu in every case, an empty one when there are no rows. The actions look the hits
// up through the model when they are chosen.
QMenu* KSearchWindow::createContextMenu(const QList<int>& rows, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    if (rows.isEmpty())
        return menu;
    const bool one = rows.size() == 1;
    menu->addAction(tr("Open"), this, [this, rows] { openRows(rows); });
    // Offered for a single file only, not for folders or several rows.
    if (one && !m_model->isDirRow(rows.first())) {
        menu->addAction(tr("Open with…"), this, [this, rows] {
            const QStringList paths = pathsOf(rows);
            if (!paths.isEmpty())
                m_desktop->openWith(paths.first(), this);
        });
    }
    menu->addAction(tr("Open containing folder"), this,
                    [this, rows] { m_desktop->showInFolder(pathsOf(rows)); });
    menu->addSeparator();
    menu->addAction(one ? tr("Copy path") : tr("Copy paths"), this,
                    [this, rows] { copyToClipboard(rows, false); });
    menu->addAction(one ? tr("Copy name") : tr("Copy names"), this,
                    [this, rows] { copyToClipboard(rows, true); });
    menu->addSeparator();
    menu->addAction(QIcon::fromTheme(QStringLiteral("user-trash")), tr("Move to trash"), this,
                    [this, rows] { trashRows(rows); });
    if (one) {
        menu->addSeparator();
        menu->addAction(tr("Properties"), this, [this, rows] { showProperties(rows.first()); });
    }
    return menu;
}

void KSearchWindow::showContextMenu(const QPoint& pos)
{
    const QModelIndex index = m_table->indexAt(pos);
    // No menu over empty space or over a row still loading, since its actions would have nothing
    // to work on.
    if (!index.isValid() || !m_model->hitAt(index.row()))
        return;
    // A right click outside the selection works on the row under the mouse.
    if (!m_table->selectionModel()->isRowSelected(index.row(), QModelIndex()))
        m_table->selectRow(index.row());
    // exec() returns when the menu closes, and the pointer then deletes it. Left to its parent,
    // each menu would stay until the window is destroyed.
    std::unique_ptr<QMenu> menu(createContextMenu(selectedRows(), this));
    // The position is relative to the viewport, not to the table with its header.
    menu->exec(m_table->viewport()->mapToGlobal(pos));
}

// Created at first use and then kept, so the key typed and the last result are still there when it
// is opened again. The window, as parent, owns it.
KHotkeyDialog* KSearchWindow::hotkeyDialog()
{
    if (!m_hotkeyDialog)
        m_hotkeyDialog = new KHotkeyDialog(m_engine, m_hotkeyCommand, m_display, this);
    return m_hotkeyDialog;
}

void KSearchWindow::showHotkeyDialog()
{
    KHotkeyDialog* dialog = hotkeyDialog();
    dialog->show();
    // Showing a dialog that is already open changes nothing, so it is also brought to the front
    // and given the focus.
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace gui
}  // namespace ktarvex
