#include "ksearchwindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "iksearchengine.h"
#include "khitmodel.h"
#include "khotkeydialog.h"

namespace ktarvex {
namespace gui {

namespace {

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

}  // namespace

KSearchWindow::KSearchWindow(IKSearchEngine* engine, QString hotkeyCommand, QWidget* parent)
    : QMainWindow(parent),
      m_engine(engine),
      m_hotkeyCommand(std::move(hotkeyCommand)),
      m_openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      m_pickFolder([this](const QString& start) {
          return QFileDialog::getExistingDirectory(this, tr("Search in folder"), start);
      })
{
    m_model = new KHitModel(m_engine, this);
    buildUi();

    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, &KSearchWindow::runSearch);

    connect(m_engine, &IKSearchEngine::initialized, this, &KSearchWindow::onInitialized);
    connect(m_engine, &IKSearchEngine::initializedError, this, [this] {
        setStatus(tr("The search server could not be started; see the log for the reason."));
    });
    connect(m_engine, &IKSearchEngine::connected, this, &KSearchWindow::onConnected);
    connect(m_engine, &IKSearchEngine::disconnected, this, &KSearchWindow::onDisconnected);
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
    m_mode->addItem(tr("Everything"), int(Mode::Everything));
    m_mode->addItem(tr("Full path"), int(Mode::FullPath));
    m_mode->addItem(tr("Local files"), int(Mode::LocalFiles));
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
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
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
    header->setSectionResizeMode(KHitModel::FolderColumn, QHeaderView::Stretch);
    header->resizeSection(KHitModel::NameColumn, 260);
    header->resizeSection(KHitModel::SizeColumn, 90);
    header->resizeSection(KHitModel::DateColumn, 130);
    layout->addWidget(m_table, 1);
    setCentralWidget(central);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    statusBar()->addWidget(m_status, 1);

    connect(m_search, &QLineEdit::textChanged, this, &KSearchWindow::scheduleSearch);
    connect(m_search, &QLineEdit::returnPressed, this, [this] {
        const QModelIndex current = m_table->currentIndex();
        openRow(current.isValid() ? current.row() : 0, false);
    });
    connect(m_mode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KSearchWindow::runSearch);
    connect(m_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KSearchWindow::applyType);
    connect(m_folder, &QLineEdit::editingFinished, this, [this] {
        if (m_folder->text() != m_appliedFolder)
            applyFolder(m_folder->text());
    });
    connect(m_pickButton, &QToolButton::clicked, this, &KSearchWindow::pickFolder);
    connect(m_clearButton, &QToolButton::clicked, this, [this] {
        m_folder->clear();
        if (!m_appliedFolder.isEmpty())
            applyFolder(QString());
    });
    connect(header, &QHeaderView::sectionClicked, this, &KSearchWindow::onHeaderClicked);
    connect(m_table, &QTableView::activated, this,
            [this](const QModelIndex& index) { openRow(index.row(), false); });
    connect(m_table, &QTableView::customContextMenuRequested, this,
            &KSearchWindow::showContextMenu);
    connect(m_hotkeyButton, &QPushButton::clicked, this, &KSearchWindow::showHotkeyDialog);

    auto* focusSearch = new QShortcut(QKeySequence(tr("Ctrl+L")), this);
    connect(focusSearch, &QShortcut::activated, this, &KSearchWindow::focusSearch);
    onCounts(0, 0);
    resize(900, 560);
}

void KSearchWindow::start()
{
    setStatus(tr("Initialising the search index…"));
    m_engine->initial(false);
}

void KSearchWindow::showAndFocusSearch()
{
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
    const bool first = !m_ready;
    m_ready = true;
    setStatus(tr("Ready"));
    if (first || m_lostConnection) {
        m_model->setConnected(true);
        reapplySession();
    }
    m_lostConnection = false;
}

void KSearchWindow::onConnected()
{
    if (m_lostConnection && m_ready) {
        setStatus(tr("Connected to the search server again"));
        m_lostConnection = false;
        m_model->setConnected(true);
        reapplySession();
    }
}

void KSearchWindow::onDisconnected()
{
    m_lostConnection = true;
    m_model->setConnected(false);
    setStatus(tr("Disconnected from the search server; the hits shown may be out of date."));
}

void KSearchWindow::reapplySession()
{
    m_sortKey.reset();
    updateSortIndicator();
    const QString type = m_type->currentData().toString();
    if (!type.isEmpty())
        m_engine->setFilterType(type, false);
    const QString folder = m_acceptedFolder;
    m_acceptedFolder.clear();
    if (!folder.isEmpty()) {
        m_appliedFolder = folder;
        m_engine->setFilterByPath(folder);
    }
    runSearch();
}

void KSearchWindow::scheduleSearch()
{
    // Every keystroke restarts the wait: only the text the user paused on is searched.
    m_debounce.start();
}

void KSearchWindow::runSearch()
{
    m_debounce.stop();
    if (!m_ready)
        return;  // searched once the server is ready
    const QString text = m_search->text();
    if (text.trimmed().isEmpty()) {
        m_searchActive = false;
        m_model->clear();
        return;
    }
    m_searchActive = true;
    switch (Mode(m_mode->currentData().toInt())) {
        case Mode::Everything:
            m_engine->searchAll(text);
            break;
        case Mode::FullPath:
            m_engine->searchDetailDictionary(text);
            break;
        case Mode::LocalFiles:
            m_engine->searchLocalFile(text);
            break;
    }
    // The counts wait for this search on the server; searchDataChanged refreshes again later.
    m_model->refresh();
}

void KSearchWindow::applyType()
{
    if (!m_ready)
        return;
    // With a query, the server filters the current hits and reports searchDataChanged.
    m_engine->setFilterType(m_type->currentData().toString(), m_searchActive);
    if (m_searchActive)
        m_model->refresh();
}

void KSearchWindow::applyFolder(const QString& folder)
{
    QString path = folder.trimmed();
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    m_folder->setText(path);
    if (!m_ready) {
        m_acceptedFolder = path;  // sent with the rest once the server is ready
        return;
    }
    m_appliedFolder = path;
    m_engine->setFilterByPath(path);
}

void KSearchWindow::pickFolder()
{
    const QString start = m_folder->text().isEmpty() ? QDir::homePath() : m_folder->text();
    const QString chosen = m_pickFolder(start);
    if (!chosen.isEmpty())
        applyFolder(chosen);
}

void KSearchWindow::onFolderFilterFinished(bool ok)
{
    if (!ok) {
        // The server keeps the filter it had.
        setStatus(tr("%1 is not an indexed folder; the folder filter is unchanged.")
                      .arg(m_appliedFolder));
        m_appliedFolder = m_acceptedFolder;
        m_folder->setText(m_acceptedFolder);
        return;
    }
    m_acceptedFolder = m_appliedFolder;
    if (m_searchActive)
        m_model->refresh();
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
            updateSortIndicator();
            return;  // the server sorts by no other key
    }
    if (!m_ready)
        return;
    // The server reverses the order when asked for the same key again.
    m_ascending = m_sortKey == key ? !m_ascending : true;
    m_sortKey = key;
    updateSortIndicator();
    using SortCall = void (IKSearchEngine::*)();
    static const SortCall sortBy[] = {&IKSearchEngine::sortByFileName,
                                      &IKSearchEngine::sortByFileSize,
                                      &IKSearchEngine::sortByFileDate};
    (m_engine->*sortBy[int(*key)])();
}

void KSearchWindow::onSortFinished(bool ok)
{
    if (!ok)
        setStatus(tr("The hits could not be sorted."));
    if (m_searchActive)
        m_model->refresh();
}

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
    m_counts->setText((dirs == 1 ? tr("1 folder") : tr("%1 folders").arg(dirs)) +
                      QStringLiteral(", ") +
                      (files == 1 ? tr("1 file") : tr("%1 files").arg(files)));
}

void KSearchWindow::openRow(int row, bool folder)
{
    const KSearchResult* hit = m_model->hitAt(row);
    if (!hit)
        return;
    const QString target = folder ? QFileInfo(hit->path).absolutePath() : hit->path;
    m_openUrl(QUrl::fromLocalFile(target));
}

void KSearchWindow::showContextMenu(const QPoint& pos)
{
    const QModelIndex index = m_table->indexAt(pos);
    if (!index.isValid() || !m_model->hitAt(index.row()))
        return;
    const int row = index.row();
    QMenu menu(this);
    menu.addAction(tr("Open"), this, [this, row] { openRow(row, false); });
    menu.addAction(tr("Open containing folder"), this, [this, row] { openRow(row, true); });
    menu.exec(m_table->viewport()->mapToGlobal(pos));
}

KHotkeyDialog* KSearchWindow::hotkeyDialog()
{
    if (!m_hotkeyDialog)
        m_hotkeyDialog = new KHotkeyDialog(m_engine, m_hotkeyCommand, this);
    return m_hotkeyDialog;
}

void KSearchWindow::showHotkeyDialog()
{
    KHotkeyDialog* dialog = hotkeyDialog();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace gui
}  // namespace ktarvex
