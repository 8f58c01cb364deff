#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "engineplugin.h"
#include "iksearchengine.h"
#include "khitmodel.h"
#include "khotkeydialog.h"
#include "ksearchwindow.h"
#include "ksingleinstance.h"
#include "testsupport.h"
#include "vrtdirs.h"
#include "windowtestenv.h"

namespace guitest {
bool g_haveX = false;
}

namespace {

using ktarvex::gui::KHitModel;
using ktarvex::gui::KSearchWindow;

const int kBulkFiles = 50000;
const int kWaitMs = 30000;

bool makeFile(const QString& path, int size = 0, time_t mtime = 0)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const QByteArray content(size, 'x');
    const bool ok = ::write(fd, content.constData(), size) == size;
    ::close(fd);
    if (mtime) {
        const utimbuf times{mtime, mtime};
        return ok && ::utime(name.constData(), &times) == 0;
    }
    return ok;
}

// A small tree that every query below can count, beside a folder of 50,000 bulk files.
bool makeTree(const QString& root)
{
    bool ok = true;
    for (const char* dir : {"docs", "photos", "holiday-trip", "reports-archive", "sorting"})
        ok = ok && QDir().mkpath(root + "/" + dir);
    for (const char* file : {"docs/report-alpha.pdf", "docs/report-beta.odt",
                             "docs/holiday-plan.pdf", "photos/report-cover.png"})
        ok = ok && makeFile(root + "/" + file, 5);
    for (int i = 1; i <= 5; ++i)
        ok = ok && makeFile(root + QStringLiteral("/photos/holiday%1.jpg").arg(i), 100 * i);
    // Sizes and dates in orders of their own, so that each sort shows.
    ok = ok && makeFile(root + "/sorting/sortme_a.txt", 30, 1600000000) &&
         makeFile(root + "/sorting/sortme_b.txt", 10, 1600300000) &&
         makeFile(root + "/sorting/sortme_c.txt", 20, 1600200000);
    for (int chunk = 0; chunk < kBulkFiles / 1000 && ok; ++chunk) {
        const QString dir = root + QStringLiteral("/big/chunk%1").arg(chunk, 2, 10, QChar('0'));
        ok = QDir().mkpath(dir);
        for (int i = 0; i < 1000 && ok; ++i)
            ok = makeFile(dir +
                          QStringLiteral("/bulk%1.dat").arg(chunk * 1000 + i, 5, 10, QChar('0')));
    }
    return ok;
}

class WindowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_home = new testsupport::IsolatedHome;
        s_tree = s_home->home() + "/tree";
        ASSERT_TRUE(makeTree(s_tree));
        QString error;
        s_plugin = ktarvex::cli::EnginePlugin::load(ktarvex::cli::EnginePlugin::defaultModulePath(),
                                                    &error)
                       .release();
        ASSERT_NE(s_plugin, nullptr) << error.toStdString();
        s_window = new KSearchWindow(s_plugin->engine(), QStringLiteral("/bin/true"));
        s_window->setUrlOpener([](const QUrl& url) { s_opened << url; });
        s_window->show();
        s_window->start();
        EXPECT_EQ(s_window->statusText(), QStringLiteral("Initialising the search index…"));
        ASSERT_TRUE(testsupport::waitUntil([] { return s_window->isReady(); }, 60000))
            << s_window->statusText().toStdString();
    }

    static void TearDownTestSuite()
    {
        if (s_plugin && s_window && s_window->isReady()) {
            s_plugin->engine()->quitServer();
            testsupport::waitUntil([] { return serverPid() == 0 || !alive(serverPid()); }, 10000);
        }
        if (alive(serverPid()))
            ::kill(pid_t(serverPid()), SIGKILL);
        delete s_window;
        delete s_plugin;
        delete s_home;
        s_window = nullptr;
        s_plugin = nullptr;
        s_home = nullptr;
    }

    void SetUp() override
    {
        if (!s_window || !s_window->isReady())
            GTEST_SKIP() << "the window never became ready";
        // Every test starts from no query and no filters.
        s_window->typeBox()->setCurrentIndex(0);
        s_window->modeBox()->setCurrentIndex(0);
        if (!s_window->folderField()->text().isEmpty())
            QTest::mouseClick(s_window->folderClearButton(), Qt::LeftButton);
        s_opened.clear();
    }

    // The server that logged its start last.
    static qint64 serverPid()
    {
        static const QRegularExpression started(QStringLiteral("started \\(pid (\\d+)\\)"));
        qint64 pid = 0;
        auto it = started.globalMatch(QString::fromUtf8(s_home ? s_home->readLog() : ""));
        while (it.hasNext())
            pid = it.next().captured(1).toLongLong();
        return pid;
    }
    static bool alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

    KHitModel* model() const { return s_window->model(); }
    static QStringList opened()
    {
        QStringList urls;
        for (const QUrl& url : s_opened)
            urls << url.toString();
        return urls;
    }

    void type(const QString& text)
    {
        QLineEdit* field = s_window->searchField();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    static QString counts(int dirs, int files)
    {
        return QStringLiteral("%1, %2").arg(
            dirs == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(dirs),
            files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files));
    }

    // Waits until the counts show and their rows have arrived.
    bool showsCounts(int dirs, int files, int timeoutMs = kWaitMs) const
    {
        return testsupport::waitUntil(
            [&] {
                return !s_window->isSearchPending() &&
                       s_window->countsLabel()->text() == counts(dirs, files) &&
                       model()->dirsCount() == dirs && model()->filesCount() == files &&
                       !model()->isLoading() && (dirs + files == 0 || model()->hitAt(0) != nullptr);
            },
            timeoutMs);
    }

    // Names of every row; rows still on their way show as "…" and are asked for.
    QStringList names() const
    {
        QStringList out;
        for (int r = 0; r < model()->rowCount(); ++r)
            out << model()->index(r, KHitModel::NameColumn).data().toString();
        return out;
    }

    bool showsNames(const QStringList& expected) const
    {
        return testsupport::waitUntil([&] { return names() == expected; }, kWaitMs);
    }

    void clickHeader(int column)
    {
        QHeaderView* header = s_window->table()->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    static testsupport::IsolatedHome* s_home;
    static ktarvex::cli::EnginePlugin* s_plugin;
    static KSearchWindow* s_window;
    static QString s_tree;
    static QList<QUrl> s_opened;
};

testsupport::IsolatedHome* WindowTest::s_home = nullptr;
ktarvex::cli::EnginePlugin* WindowTest::s_plugin = nullptr;
KSearchWindow* WindowTest::s_window = nullptr;
QString WindowTest::s_tree;
QList<QUrl> WindowTest::s_opened;

TEST_F(WindowTest, TypingShowsCountsAndFirstRowsInEachMode)
{
    EXPECT_EQ(s_window->statusText(), QStringLiteral("Ready"));
    type("report");
    ASSERT_TRUE(showsCounts(1, 3)) << s_window->countsLabel()->text().toStdString();
    QStringList rows = names();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows.takeFirst(), "reports-archive") << "folders come first";
    rows.sort();
    EXPECT_EQ(rows, QStringList({"report-alpha.pdf", "report-beta.odt", "report-cover.png"}));
    const QModelIndex folder = model()->index(1, KHitModel::FolderColumn);
    EXPECT_TRUE(folder.data().toString().startsWith(s_tree + "/"));
    EXPECT_FALSE(model()->index(0, KHitModel::NameColumn).data(Qt::DecorationRole).isNull());

    struct Row
    {
        KSearchWindow::Mode mode;
        const char* query;
        int dirs, files;
    } table[] = {
        {KSearchWindow::Mode::Everything, "holiday", 1, 6},
        {KSearchWindow::Mode::LocalFiles, "holiday", 0, 6},
        {KSearchWindow::Mode::FullPath, "photos/holiday", 0, 5},
        {KSearchWindow::Mode::Everything, "no-such-name-anywhere", 0, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.query);
        s_window->modeBox()->setCurrentIndex(s_window->modeBox()->findData(int(row.mode)));
        type(row.query);
        EXPECT_TRUE(showsCounts(row.dirs, row.files))
            << s_window->countsLabel()->text().toStdString();
    }
}

TEST_F(WindowTest, HeaderClicksReorderThroughTheServer)
{
    type("sortme");
    ASSERT_TRUE(showsCounts(0, 3));
    const QString a = "sortme_a.txt", b = "sortme_b.txt", c = "sortme_c.txt";
    struct Click
    {
        int column;
        QStringList order;
        Qt::SortOrder indicator;
    } clicks[] = {
        {KHitModel::NameColumn, {a, b, c}, Qt::AscendingOrder},
        {KHitModel::NameColumn, {c, b, a}, Qt::DescendingOrder},
        {KHitModel::SizeColumn, {b, c, a}, Qt::AscendingOrder},
        {KHitModel::DateColumn, {a, c, b}, Qt::AscendingOrder},
        {KHitModel::DateColumn, {b, c, a}, Qt::DescendingOrder},
        // The server has no folder order: the last one stays.
        {KHitModel::FolderColumn, {b, c, a}, Qt::DescendingOrder},
    };
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.column);
        clickHeader(click.column);
        EXPECT_TRUE(showsNames(click.order)) << names().join(' ').toStdString();
        EXPECT_EQ(s_window->table()->horizontalHeader()->sortIndicatorOrder(), click.indicator);
    }
}

TEST_F(WindowTest, TypeAndFolderFiltersNarrow)
{
    type("holiday");
    ASSERT_TRUE(showsCounts(1, 6));
    struct Row
    {
        const char* type;
        int dirs, files;
    } types[] = {{"picture", 0, 5}, {"document", 0, 1}, {"folder", 1, 0}, {"", 1, 6}};
    for (const Row& row : types) {
        SCOPED_TRACE(row.type);
        s_window->typeBox()->setCurrentIndex(s_window->typeBox()->findData(QString(row.type)));
        EXPECT_TRUE(showsCounts(row.dirs, row.files))
            << s_window->countsLabel()->text().toStdString();
    }

    s_window->setFolderPicker([](const QString&) { return s_tree + "/photos/"; });
    QTest::mouseClick(s_window->folderPickButton(), Qt::LeftButton);
    EXPECT_EQ(s_window->folderField()->text(), s_tree + "/photos");
    EXPECT_TRUE(showsCounts(0, 5));
    s_window->typeBox()->setCurrentIndex(s_window->typeBox()->findData(QString("document")));
    EXPECT_TRUE(showsCounts(0, 0)) << "both filters hold at once";
    s_window->typeBox()->setCurrentIndex(0);
    EXPECT_TRUE(showsCounts(0, 5));

    // A folder that is not indexed leaves the filter as it was.
    QLineEdit* folder = s_window->folderField();
    folder->setText("/nowhere/at/all");
    emit folder->editingFinished();
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->statusText().contains("not an indexed folder"); }, kWaitMs));
    EXPECT_EQ(folder->text(), s_tree + "/photos");
    EXPECT_TRUE(showsCounts(0, 5));

    QTest::mouseClick(s_window->folderClearButton(), Qt::LeftButton);
    EXPECT_TRUE(folder->text().isEmpty());
    EXPECT_TRUE(showsCounts(1, 6));
}

TEST_F(WindowTest, ScrollingFetchesPagesOnDemandAndFewAtOnce)
{
    // By name, ascending: the last row is known.
    type("sortme");
    ASSERT_TRUE(showsCounts(0, 3));
    QHeaderView* header = s_window->table()->horizontalHeader();
    for (int i = 0; i < 3 && !(header->isSortIndicatorShown() &&
                               header->sortIndicatorSection() == KHitModel::NameColumn &&
                               header->sortIndicatorOrder() == Qt::AscendingOrder);
         ++i) {
        clickHeader(KHitModel::NameColumn);
    }
    ASSERT_TRUE(showsNames({"sortme_a.txt", "sortme_b.txt", "sortme_c.txt"}));

    QList<int> pageSizes;
    const auto log = QObject::connect(model(), &KHitModel::pageRequested,
                                      [&](KHitModel::Kind, int, int count) { pageSizes << count; });
    const int requestedBefore = model()->pagesRequested();
    type("bulk");
    ASSERT_TRUE(showsCounts(0, kBulkFiles, 60000));
    EXPECT_LE(model()->pagesRequested() - requestedBefore, 2) << "only the rows on screen";

    // Dragging the scroll bar to the end in steps, without waiting for any page.
    QScrollBar* bar = s_window->table()->verticalScrollBar();
    for (int step = 1; step <= 40; ++step) {
        bar->setValue(bar->maximum() * step / 40);
        QApplication::processEvents();
        ASSERT_LE(model()->pagesInFlight(), KHitModel::kMaxInFlight);
    }
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return model()->hitAt(kBulkFiles - 1) != nullptr; }, kWaitMs));
    EXPECT_EQ(model()->hitAt(kBulkFiles - 1)->name, "bulk49999.dat");
    EXPECT_LE(model()->maxPagesInFlight(), KHitModel::kMaxInFlight);
    const int fetched = model()->pagesRequested() - requestedBefore;
    EXPECT_LT(fetched, kBulkFiles / KHitModel::kPageSize / 3) << "never the whole list";
    QObject::disconnect(log);
    EXPECT_EQ(pageSizes.size(), fetched);
    for (int count : pageSizes)
        EXPECT_LE(count, KHitModel::kPageSize);
}

TEST_F(WindowTest, FileCreatedUnderTheRootAppearsAfterDataChanged)
{
    type("freshly");
    ASSERT_TRUE(showsCounts(0, 0));
    QSignalSpy changed(s_plugin->engine(), &IKSearchEngine::searchDataChanged);
    ASSERT_TRUE(makeFile(s_tree + "/docs/freshly-made.txt", 3));
    EXPECT_TRUE(showsCounts(0, 1));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(names(), QStringList({"freshly-made.txt"}));
}

TEST_F(WindowTest, EnterAndDoubleClickOpenAndCtrlLFocusesTheSearch)
{
    type("report-alpha");
    ASSERT_TRUE(showsCounts(0, 1));
    const QString alpha = QUrl::fromLocalFile(s_tree + "/docs/report-alpha.pdf").toString();

    QTableView* table = s_window->table();
    table->setFocus();
    table->setCurrentIndex(model()->index(0, 0));
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(opened(), QStringList({alpha})) << "Enter in the table";
    const QRect cell = table->visualRect(model()->index(0, 0));
    // A real double click: the press comes first, the view remembers what it pressed.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mousePress(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    EXPECT_EQ(s_opened.size(), 2) << "double click";
    QTest::keyClick(s_window->searchField(), Qt::Key_Return);
    EXPECT_EQ(opened(), QStringList({alpha, alpha, alpha})) << "Enter in the search field";

    s_window->activateWindow();
    if (!QTest::qWaitForWindowActive(s_window))
        GTEST_SKIP() << "the window cannot be made active here";
    table->setFocus();
    QTest::keyClick(s_window, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), s_window->searchField());
}

TEST_F(WindowTest, HotkeySettingShowsTheServersAnswer)
{
    if (!guitest::g_haveX)
        GTEST_SKIP() << "no X server for the search server to grab keys on";
    auto* dialog = s_window->hotkeyDialog();
    struct Row
    {
        const char* keys;
        const char* shows;
    } rows[] = {{"Ctrl+Alt+J", "now opens"},
                {"Ctrl+Nope", "could not be registered"},
                {"", "No hot key is set"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keys);
        dialog->keysField()->setText(row.keys);
        QTest::mouseClick(*row.keys ? dialog->applyButton() : dialog->removeButton(),
                          Qt::LeftButton);
        EXPECT_TRUE(testsupport::waitUntil([&] { return !dialog->isWaiting(); }, kWaitMs));
        EXPECT_TRUE(dialog->resultText().contains(row.shows)) << dialog->resultText().toStdString();
    }
}

TEST(SingleInstance, ASecondStartShowsTheFirstWindowInstead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        ktarvex::gui::KSingleInstance first(dir.path());
        int shown = 0;
        QObject::connect(&first, &ktarvex::gui::KSingleInstance::showRequested, [&] { ++shown; });
        ASSERT_TRUE(first.claim());
        ktarvex::gui::KSingleInstance second(dir.path());
        EXPECT_FALSE(second.claim());
        EXPECT_TRUE(testsupport::waitUntil([&] { return shown == 1; }));
    }
    // Once the first is gone, the next start is the window.
    ktarvex::gui::KSingleInstance next(dir.path());
    EXPECT_TRUE(next.claim());
    ktarvex::gui::KSingleInstance after(dir.path());
    EXPECT_FALSE(after.claim());
}

TEST_F(WindowTest, StartingTheWindowAgainLeavesOneWindow)
{
    QProcess first;
    first.start(QStringLiteral(KTARVEX_GUI_PATH), QStringList());
    ASSERT_TRUE(first.waitForStarted());
    const QString socket = vrt::dirs::runtimeDir() + "/ktarvex-gui";
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFile::exists(socket); }, kWaitMs));
    QProcess second;
    second.start(QStringLiteral(KTARVEX_GUI_PATH), QStringList());
    EXPECT_TRUE(second.waitForFinished(kWaitMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    if (!first.waitForFinished(10000)) {
        first.kill();
        first.waitForFinished();
    }
}

// Last: it ends the server.
TEST_F(WindowTest, StatusLineReportsTheDisconnectionAndTheWindowRecoversItsSearch)
{
    type("holiday");
    s_window->typeBox()->setCurrentIndex(s_window->typeBox()->findData(QString("picture")));
    ASSERT_TRUE(showsCounts(0, 5));
    // A server that dies with requests of the window in flight never answers them.
    const qint64 firstServer = serverPid();
    ASSERT_EQ(::kill(pid_t(firstServer), SIGSTOP), 0);
    type("holiday");
    ASSERT_TRUE(testsupport::waitUntil([&] { return model()->isLoading(); }, kWaitMs));
    ASSERT_EQ(::kill(pid_t(firstServer), SIGKILL), 0);
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->statusText().startsWith("Disconnected"); }, kWaitMs));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !alive(firstServer); }, kWaitMs));

    // A new server knows nothing of this window: query and filter are sent again.
    s_window->start();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return serverPid() != firstServer && s_window->statusText() == "Ready"; }, 60000))
        << s_window->statusText().toStdString();
    EXPECT_TRUE(showsCounts(0, 5)) << s_window->countsLabel()->text().toStdString();
}

}  // namespace
