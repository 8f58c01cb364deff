/*
 * Drives the ktarvex search window against a real engine plugin and a running search server, over
 * a generated file tree in a temporary home. The WindowTest suite builds home, tree, plugin and
 * window once and shares them, so search text, sort order and the running server carry over from
 * one test to the next. Its tests act through synthetic keys and clicks, then wait on the window
 * and its model, because answers come back asynchronously. Files are "opened" through a desktop
 * that only records the request. Two smaller suites need no shared window: one plays the server by
 * emitting engine signals by hand, the other checks the claim to a display.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "engineplugin.h"
#include "iksearchengine.h"
#include "kdesktop.h"
#include "kfileproperties.h"
#include "khitmodel.h"
#include "khotkeydialog.h"
#include "kmatchhighlight.h"
#include "ksearchwindow.h"
#include "ksingleinstance.h"
#include "testsupport.h"
#include "vrtdirs.h"
#include "windowtestenv.h"
#include "xvfbdisplay.h"

namespace guitest {
// True when there is an X server to use. While it is false the window gets an empty display
// string, and the hot key and two-display tests skip themselves.
bool g_haveX = false;
}

namespace {

using ktarvex::gui::KHitModel;
using ktarvex::gui::KSearchWindow;

// Has to stay a multiple of 1000, since makeTree() fills whole folders of 1000. The names have
// five digits, so up to 100,000 files the order by name is also the order by number, which the
// scrolling test relies on for its last row.
const int kBulkFiles = 50000;
// The limit for a single wait, not a delay: a wait ends as soon as its condition holds.
const int kWaitMs = 30000;

// The desktop as the window asks it, without starting any application.
struct RecordingDesktop : ktarvex::gui::KDesktop
{
    // Static because the window takes ownership of the desktop object through a unique_ptr; the
    // tests read what was recorded without keeping a pointer to it.
    static QStringList s_opened, s_openedWith, s_shownInFolder;
    void open(const QUrl& url) override { s_opened << url.toString(); }
    void openWith(const QString& path, QWidget*) override { s_openedWith << path; }
    void showInFolder(const QStringList& paths) override { s_shownInFolder << paths; }
    // The lists outlive a single test, so SetUp() calls this to keep one test's requests out of
    // the next one's expectations.
    static void clear()
    {
        s_opened.clear();
        s_openedWith.clear();
        s_shownInFolder.clear();
    }
};
QStringList RecordingDesktop::s_opened, RecordingDesktop::s_openedWith,
    RecordingDesktop::s_shownInFolder;

// Creates the file, or empties an existing one, and fills it with size bytes. False means that
// opening, writing in full or setting the time failed. An mtime of 0 stands for "leave the current
// time", so the epoch itself cannot be asked for.
bool makeFile(const QString& path, int size = 0, time_t mtime = 0)
{
    // Kept in a variable because both open() and utime() need the encoded bytes to stay alive
    // behind constData().
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const QByteArray content(size, 'x');
    // With size 0 the write returns 0, which equals size, so an empty file counts as success.
    const bool ok = ::write(fd, content.constData(), size) == size;
    ::close(fd);
    // Set only after the last write, which would otherwise move the modification time to now
    // again. The access time gets the same value.
    if (mtime) {
        const utimbuf times{mtime, mtime};
        return ok && ::utime(name.constData(), &times) == 0;
    }
    return ok;
}

// A small tree that every query below can count, beside a folder of 50,000 bulk files.
bool makeTree(const QString& root)
{
    // Each later step is guarded by ok, so the first failure stops the work and reaches the caller
    // as false.
    bool ok = true;
    // Two folder names start like file names on purpose: "report" also finds reports-archive, and
    // "holiday" also finds holiday-trip. That lets the tests tell folder hits from file hits.
    for (const char* dir : {"docs", "photos", "holiday-trip", "reports-archive", "sorting"})
        ok = ok && QDir().mkpath(root + "/" + dir);
    // Together with the folders this makes "report" one folder and three files. holiday-plan.pdf
    // is the one "holiday" file that is neither a picture nor in photos, which the filter tests
    // depend on.
    for (const char* file : {"docs/report-alpha.pdf", "docs/report-beta.odt",
                             "docs/holiday-plan.pdf", "photos/report-cover.png"})
        ok = ok && makeFile(root + "/" + file, 5);
    // Five pictures of 100 to 500 bytes. With holiday-plan.pdf they make the six files that
    // "holiday" finds.
    for (int i = 1; i <= 5; ++i)
        ok = ok && makeFile(root + QStringLiteral("/photos/holiday%1.jpg").arg(i), 100 * i);
    // Sizes and dates in orders of their own, so that each sort shows.
    ok = ok && makeFile(root + "/sorting/sortme_a.txt", 30, 1600000000) &&
         makeFile(root + "/sorting/sortme_b.txt", 10, 1600300000) &&
         makeFile(root + "/sorting/sortme_c.txt", 20, 1600200000);
    // 50 folders of 1000 files each. None of the folder names contains "bulk", so a search for
    // that word counts files alone.
    for (int chunk = 0; chunk < kBulkFiles / 1000 && ok; ++chunk) {
        // Padded to two digits, as in chunk07. The file number continues across folders: chunk 49
        // with i = 999 gives 49 * 1000 + 999, hence bulk49999.dat.
        const QString dir = root + QStringLiteral("/big/chunk%1").arg(chunk, 2, 10, QChar('0'));
        ok = QDir().mkpath(dir);
        for (int i = 0; i < 1000 && ok; ++i)
            ok = makeFile(dir +
                          QStringLiteral("/bulk%1.dat").arg(chunk * 1000 + i, 5, 10, QChar('0')));
    }
    return ok;
}

// Shares one window and one server among its tests, as indexing the tree for each of them would be
// slow. Tests therefore have to cope with what earlier ones left behind; SetUp() resets only the
// filters, the mode and the recorded desktop requests.
class WindowTest : public ::testing::Test
{
protected:
    // Builds the shared objects in order of dependence: home, tree, plugin, window. A failed
    // ASSERT returns from here early and leaves the later pointers null, which SetUp() and
    // TearDownTestSuite() both allow for.
    static void SetUpTestSuite()
    {
        // Has to come first: the tree, the status file and the server log are all found through
        // it.
        s_home = new testsupport::IsolatedHome;
        s_tree = s_home->home() + "/tree";
        ASSERT_TRUE(makeTree(s_tree));
        QString error;
        // release() hands ownership to the raw static pointer, and TearDownTestSuite() deletes it.
        // The error text is filled for the message of the assertion below.
        s_plugin = ktarvex::cli::EnginePlugin::load(ktarvex::cli::EnginePlugin::defaultModulePath(),
                                                    &error)
                       .release();
        ASSERT_NE(s_plugin, nullptr) << error.toStdString();
        s_window =
            new KSearchWindow(s_plugin->engine(), QStringLiteral("/bin/true"),
                              guitest::g_haveX ? qEnvironmentVariable("DISPLAY") : QString());
        // Installed before the window is shown, so that no action in these tests can start a real
        // application.
        s_window->setDesktop(std::make_unique<RecordingDesktop>());
        s_window->setStatusFile(statusFile());
        s_window->show();
        // The status text is compared straight after this call, with no wait between, so start()
        // has to set it before it returns.
        s_window->start();
        EXPECT_EQ(s_window->statusText(), QStringLiteral("Initialising the search index…"));
        // Gets 60 seconds instead of the usual 30, because the server has to start and index more
        // than 50,000 files first.
        ASSERT_TRUE(testsupport::waitUntil([] { return s_window->isReady(); }, 60000))
            << s_window->statusText().toStdString();
    }

    // Asks the server to quit, waits for it to go, and kills it if it has not. This has to happen
    // while s_home still exists, because the process id is read from the log kept there.
    static void TearDownTestSuite()
    {
        // Only a window that is ready has a server to send the request to; in other cases the kill
        // below has to do.
        if (s_plugin && s_window && s_window->isReady()) {
            s_plugin->engine()->quitServer();
            testsupport::waitUntil([] { return serverPid() == 0 || !alive(serverPid()); }, 10000);
        }
        if (alive(serverPid()))
            ::kill(pid_t(serverPid()), SIGKILL);
        // The window goes before the plugin because it uses the plugin's engine, and the home goes
        // last because the others work inside it. Deleting a null pointer is harmless, so an early
        // end of the set-up needs no special case.
        delete s_window;
        delete s_plugin;
        delete s_home;
        s_window = nullptr;
        s_plugin = nullptr;
        s_home = nullptr;
    }

    void SetUp() override
    {
        // The skip keeps the test body from running, so the tests can use s_window without
        // checking it for null. It also catches a server that a previous test ended and that has
        // not come back.
        if (!s_window || !s_window->isReady())
            GTEST_SKIP() << "the window never became ready";
        // Every test starts from no query and no filters.
        s_window->typeBox()->setCurrentIndex(0);
        // Index 0 is the entry without restriction in the type box and the "All" search in the
        // mode box. The search text is not touched here; type() replaces it.
        s_window->modeBox()->setCurrentIndex(0);
        if (!s_window->folderField()->text().isEmpty())
            QTest::mouseClick(s_window->folderClearButton(), Qt::LeftButton);
        RecordingDesktop::clear();
    }

    // Written by the tests: the server's own file would change under them.
    static QString statusFile() { return s_home->root() + "/tarvex-status.json"; }
    static bool writeStatus(const QByteArray& json)
    {
        // QSaveFile writes to a temporary file and renames it on commit(), so the window sees
        // either the old status or the whole new one, not half of it.
        QSaveFile file(statusFile());
        return file.open(QIODevice::WriteOnly) && file.write(json) == json.size() && file.commit();
    }

    // The server that logged its start last.
    static qint64 serverPid()
    {
        // Static so that the pattern is compiled once, as waits call this function again and
        // again. A line holding "started (pid 4711)" yields 4711.
        static const QRegularExpression started(QStringLiteral("started \\(pid (\\d+)\\)"));
        // Stays 0 when the log names no server or the home is already gone; alive() then answers
        // false.
        qint64 pid = 0;
        auto it = started.globalMatch(QString::fromUtf8(s_home ? s_home->readLog() : ""));
        // Each match overwrites the one before, so the last start in the log wins. The restart
        // tests notice a new server by this value changing.
        while (it.hasNext())
            pid = it.next().captured(1).toLongLong();
        return pid;
    }
    // Signal 0 delivers nothing and only checks that the process exists. The test for pid > 0
    // matters because kill() with 0 would address the test's own process group.
    static bool alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

    KHitModel* model() const { return s_window->model(); }
    static QStringList opened() { return RecordingDesktop::s_opened; }

    // Replaces the text by key events, as a user would, so the window reacts to edits even when
    // the same word is typed again. An empty text leaves just the deletion.
    void type(const QString& text)
    {
        QLineEdit* field = s_window->searchField();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    // Builds the label text the window is expected to show, with the singular for exactly one:
    // counts(1, 6) is "1 folder, 6 files" and counts(0, 1) is "0 folders, 1 file".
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
                // A search starts a moment after typing, so until then the old counts are still up
                // and could match by chance; isSearchPending() rules that out. Label and model are
                // both compared, and if there are rows the first must have arrived. With 0 and 0
                // there is no row to wait for.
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
        // Reading the names makes the model request the pages behind them, so this suits short
        // lists; on the 50,000 bulk files it would ask for everything.
        QStringList out;
        for (int r = 0; r < model()->rowCount(); ++r)
            out << model()->index(r, KHitModel::NameColumn).data().toString();
        return out;
    }

    bool showsNames(const QStringList& expected) const
    {
        // The first attempt may collect placeholders and set off the requests; later attempts then
        // find the real names. The order of rows counts, so this checks sorting too.
        return testsupport::waitUntil([&] { return names() == expected; }, kWaitMs);
    }

    // Clicks the middle of the column, since a press near its edge would start resizing it. A real
    // click also lets the header move its own sort indicator, which a direct call to sort would
    // bypass.
    void clickHeader(int column)
    {
        QHeaderView* header = s_window->table()->horizontalHeader();
        // The viewport position already takes horizontal scrolling into account: a column starting
        // at 300 and 100 wide is clicked at x = 350.
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    // Owned by the suite: set in SetUpTestSuite(), deleted and reset to null in
    // TearDownTestSuite().
    static testsupport::IsolatedHome* s_home;
    static ktarvex::cli::EnginePlugin* s_plugin;
    static KSearchWindow* s_window;
    // Absolute path without a trailing slash, so callers add "/" themselves.
    static QString s_tree;
};

testsupport::IsolatedHome* WindowTest::s_home = nullptr;
ktarvex::cli::EnginePlugin* WindowTest::s_plugin = nullptr;
KSearchWindow* WindowTest::s_window = nullptr;
QString WindowTest::s_tree;

TEST_F(WindowTest, TypingShowsCountsAndFirstRowsInEachMode)
{
    EXPECT_EQ(s_window->statusText(), QStringLiteral("Ready"));
    type("report");
    ASSERT_TRUE(showsCounts(1, 3)) << s_window->countsLabel()->text().toStdString();
    QStringList rows = names();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows.takeFirst(), "reports-archive") << "folders come first";
    // No sort order has been chosen yet, so only the set of file names is checked, not their
    // sequence.
    rows.sort();
    EXPECT_EQ(rows, QStringList({"report-alpha.pdf", "report-beta.odt", "report-cover.png"}));
    // Row 0 is the single folder hit, so row 1 is the first file. The cell shortens the home
    // folder to ~, while the tooltip has to give the path in full.
    const QModelIndex folder = model()->index(1, KHitModel::FolderColumn);
    EXPECT_TRUE(folder.data().toString().startsWith("~/tree/")) << "the home folder as ~";
    EXPECT_TRUE(folder.data(Qt::ToolTipRole).toString().startsWith(s_tree + "/"));
    EXPECT_FALSE(model()->index(0, KHitModel::NameColumn).data(Qt::DecorationRole).isNull());

    // "holiday" finds holiday-trip and six files; the local file mode drops the folder.
    // "photos/holiday" fits no single name, only the full paths of the five pictures in photos.
    struct Row
    {
        ktarvex::SearchMode mode;
        const char* query;
        int dirs, files;
    } table[] = {
        {ktarvex::SearchMode::All, "holiday", 1, 6},
        {ktarvex::SearchMode::LocalFiles, "holiday", 0, 6},
        {ktarvex::SearchMode::FullPath, "photos/holiday", 0, 5},
        {ktarvex::SearchMode::All, "no-such-name-anywhere", 0, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.query);
        // The mode is looked up by its stored value, not its position, and is set before typing so
        // that the new word is searched in that mode.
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
    // The rows build on each other: a new column starts ascending, a second click on it reverses.
    // Sizes are a = 30, b = 10, c = 20, so ascending is b, c, a. Dates run a, c, b from oldest to
    // newest, and reversed b, c, a.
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
        // Checked after the rows have settled. For the folder column the indicator must be back at
        // the descending date order, not show a sort that did not take place.
        EXPECT_EQ(s_window->table()->horizontalHeader()->sortIndicatorOrder(), click.indicator);
    }
}

TEST_F(WindowTest, TypeAndFolderFiltersNarrow)
{
    type("holiday");
    ASSERT_TRUE(showsCounts(1, 6));
    // Of the "holiday" hits five are pictures, holiday-plan.pdf is the one document and
    // holiday-trip the one folder. The empty type lifts the filter, so the last row has to bring
    // back all seven.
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

    // Stands in for the folder dialog, which would block the test. It returns a trailing slash to
    // show that the window strips it.
    s_window->setFolderPicker([](const QString&) { return s_tree + "/photos/"; });
    QTest::mouseClick(s_window->folderPickButton(), Qt::LeftButton);
    EXPECT_EQ(s_window->folderField()->text(), s_tree + "/photos");
    EXPECT_TRUE(showsCounts(0, 5));
    // The only "holiday" document lies in docs, so together with the photos folder nothing is
    // left. If one filter replaced the other, hits would remain.
    s_window->typeBox()->setCurrentIndex(s_window->typeBox()->findData(QString("document")));
    EXPECT_TRUE(showsCounts(0, 0)) << "both filters hold at once";
    s_window->typeBox()->setCurrentIndex(0);
    EXPECT_TRUE(showsCounts(0, 5));

    // A folder that is not indexed leaves the filter as it was.
    QLineEdit* folder = s_window->folderField();
    folder->setText("/nowhere/at/all");
    // setText() does not emit this signal, so the test sends it in place of the user leaving the
    // field.
    emit folder->editingFinished();
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->statusText().contains("not an indexed folder"); }, kWaitMs));
    // The field returns to the last folder that was accepted, so it keeps showing the filter in
    // force.
    EXPECT_EQ(folder->text(), s_tree + "/photos");
    EXPECT_TRUE(showsCounts(0, 5));

    QTest::mouseClick(s_window->folderClearButton(), Qt::LeftButton);
    EXPECT_TRUE(folder->text().isEmpty());
    EXPECT_TRUE(showsCounts(1, 6));
    EXPECT_TRUE(testsupport::waitUntil([] { return s_window->statusText() == "Ready"; }, kWaitMs))
        << "the refusal is gone once a folder is taken: " << s_window->statusText().toStdString();

    // One reached through a symbolic link is taken where the link leads.
    const QString link = s_tree + "/../photos-link";
    // The target comes first, then the name of the link. The link lies beside the tree, one level
    // up.
    ASSERT_TRUE(QFile::link(s_tree + "/photos", link));
    folder->setText(link);
    emit folder->editingFinished();
    // Compared with the canonical path, since the temporary home may itself be reached through a
    // link.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return folder->text() == QFileInfo(s_tree + "/photos").canonicalFilePath(); },
        kWaitMs))
        << folder->text().toStdString();
    EXPECT_TRUE(showsCounts(0, 5)) << "the filter holds";
    EXPECT_EQ(s_window->statusText(), "Ready");
    // Removes the link itself, not the folder it leads to.
    QFile::remove(link);
    QTest::mouseClick(s_window->folderClearButton(), Qt::LeftButton);
    EXPECT_TRUE(showsCounts(1, 6));
}

TEST_F(WindowTest, AFilterWithoutAWordListsWhatItLetsThrough)
{
    type("");
    // Six pictures in the whole tree: the five holiday ones and report-cover.png.
    s_window->typeBox()->setCurrentIndex(s_window->typeBox()->findData(QString("picture")));
    EXPECT_TRUE(showsCounts(0, 6)) << s_window->countsLabel()->text().toStdString();
    EXPECT_TRUE(s_window->placeholderText().isEmpty());

    s_window->setFolderPicker([](const QString&) { return s_tree + "/docs"; });
    QTest::mouseClick(s_window->folderPickButton(), Qt::LeftButton);
    // Picture filter and docs folder together leave nothing, since docs holds two .pdf files and
    // one .odt. This is the state whose message is checked next.
    EXPECT_TRUE(showsCounts(0, 0)) << "no picture in docs";
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->placeholderText() == "Nothing here passes these filters"; }, kWaitMs))
        << s_window->placeholderText().toStdString();
    s_window->typeBox()->setCurrentIndex(0);
    EXPECT_TRUE(showsCounts(0, 3)) << "the folder alone";
    const QStringList docs = {"holiday-plan.pdf", "report-alpha.pdf", "report-beta.odt"};
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            QStringList shown = names();
            // Sorted before comparing, because the order on screen is the one left by earlier
            // tests.
            shown.sort();
            return shown == docs;
        },
        kWaitMs))
        << names().join(' ').toStdString();

    type("beta");
    EXPECT_TRUE(showsCounts(0, 1)) << "a word narrows the listing";
    // Deleting the word must return to the listing of the folder, not to an empty list, as the
    // filter is still set.
    type("");
    EXPECT_TRUE(showsCounts(0, 3));
    QTest::mouseClick(s_window->folderClearButton(), Qt::LeftButton);
    EXPECT_TRUE(showsCounts(0, 0));
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->placeholderText().startsWith("Type to search"); }, kWaitMs))
        << "no filter and no word list nothing: " << s_window->placeholderText().toStdString();
}

TEST_F(WindowTest, ScrollingFetchesPagesOnDemandAndFewAtOnce)
{
    // By name, ascending: the last row is known.
    type("sortme");
    ASSERT_TRUE(showsCounts(0, 3));
    QHeaderView* header = s_window->table()->horizontalHeader();
    // Earlier tests leave their own sort order, and a click may choose or reverse one, so the
    // header is clicked until it shows names ascending, three times at most. Without that the last
    // bulk row would not be known.
    for (int i = 0; i < 3 && !(header->isSortIndicatorShown() &&
                               header->sortIndicatorSection() == KHitModel::NameColumn &&
                               header->sortIndicatorOrder() == Qt::AscendingOrder);
         ++i) {
        clickHeader(KHitModel::NameColumn);
    }
    ASSERT_TRUE(showsNames({"sortme_a.txt", "sortme_b.txt", "sortme_c.txt"}));

    QList<int> pageSizes;
    // Records the size of each page as it is requested. Connected before typing, so that its
    // number of entries can be compared with the model's own counter at the end.
    const auto log = QObject::connect(model(), &KHitModel::pageRequested,
                                      [&](KHitModel::Kind, int, int count) { pageSizes << count; });
    // The model's counter runs on from earlier tests, so only the difference to this value belongs
    // to the bulk search.
    const int requestedBefore = model()->pagesRequested();
    type("bulk");
    ASSERT_TRUE(showsCounts(0, kBulkFiles, 60000));
    EXPECT_LE(model()->pagesRequested() - requestedBefore, 2) << "only the rows on screen";

    // Dragging the scroll bar to the end in steps, without waiting for any page.
    QScrollBar* bar = s_window->table()->verticalScrollBar();
    // Step 20 stands at half the range and step 40 exactly at its end. Each step handles pending
    // events, which lets the view ask for the rows now visible while earlier pages may still be on
    // their way.
    for (int step = 1; step <= 40; ++step) {
        bar->setValue(bar->maximum() * step / 40);
        QApplication::processEvents();
        ASSERT_LE(model()->pagesInFlight(), KHitModel::kMaxInFlight);
    }
    // "bulk" finds no folders, so the row number equals the file number and row 49999 has to be
    // bulk49999.dat. Its arrival shows that the end of the drag is served, even if rows passed on
    // the way were not.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return model()->hitAt(kBulkFiles - 1) != nullptr; }, kWaitMs));
    EXPECT_EQ(model()->hitAt(kBulkFiles - 1)->name, "bulk49999.dat");
    EXPECT_LE(model()->maxPagesInFlight(), KHitModel::kMaxInFlight);
    const int fetched = model()->pagesRequested() - requestedBefore;
    // Fewer than a third of the pages a full load would take, which leaves room for those
    // requested while dragging.
    EXPECT_LT(fetched, kBulkFiles / KHitModel::kPageSize / 3) << "never the whole list";
    // The lambda refers to pageSizes, a local of this test, while the model lives on; the
    // connection has to end before the test does.
    QObject::disconnect(log);
    EXPECT_EQ(pageSizes.size(), fetched);
    for (int count : pageSizes)
        EXPECT_LE(count, KHitModel::kPageSize);
}

TEST_F(WindowTest, FileCreatedUnderTheRootAppearsAfterDataChanged)
{
    type("freshly");
    // Waiting for the empty result first makes sure that the later hit comes from the new file and
    // not from a search still under way.
    ASSERT_TRUE(showsCounts(0, 0));
    // Set up before the file is created, so that the signal cannot be missed.
    QSignalSpy changed(s_plugin->engine(), &IKSearchEngine::searchDataChanged);
    ASSERT_TRUE(makeFile(s_tree + "/docs/freshly-made.txt", 3));
    // Nothing is typed again: the window has to repeat its search by itself once the data has
    // changed.
    EXPECT_TRUE(showsCounts(0, 1));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(names(), QStringList({"freshly-made.txt"}));
}

TEST_F(WindowTest, EnterAndDoubleClickOpenAndCtrlLFocusesTheSearch)
{
    type("report-alpha");
    ASSERT_TRUE(showsCounts(0, 1));
    // Built the same way RecordingDesktop::open() stores it, as the string form of the URL.
    const QString alpha = QUrl::fromLocalFile(s_tree + "/docs/report-alpha.pdf").toString();

    QTableView* table = s_window->table();
    table->setFocus();
    // Enter acts on the current row, so one has to be set before the key is sent.
    table->setCurrentIndex(model()->index(0, 0));
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(opened(), QStringList({alpha})) << "Enter in the table";
    const QRect cell = table->visualRect(model()->index(0, 0));
    // A real double click: the press comes first, the view remembers what it pressed.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mousePress(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    // One from Enter and one from the double click: neither the single click before it nor the
    // extra press may open anything.
    EXPECT_EQ(opened().size(), 2) << "double click";
    QTest::keyClick(s_window->searchField(), Qt::Key_Return);
    EXPECT_EQ(opened(), QStringList({alpha, alpha, alpha})) << "Enter in the search field";

    s_window->activateWindow();
    // Focus changes need an active window, which not every display can provide. The skip comes
    // this late so that the checks above have run in any case.
    if (!QTest::qWaitForWindowActive(s_window))
        GTEST_SKIP() << "the window cannot be made active here";
    table->setFocus();
    // Sent to the window while the table has the focus, to show that the shortcut works from
    // outside the search field.
    QTest::keyClick(s_window, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), s_window->searchField());
}

TEST_F(WindowTest, EmptyListSaysWhyAndStatusBarShowsTheIndexState)
{
    type("");
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->placeholderText().startsWith("Type to search"); }, kWaitMs))
        << s_window->placeholderText().toStdString();

    ASSERT_TRUE(writeStatus(R"({"version": 1, "roots": ["/h"], "entries": 12345,
        "state": "catching-up", "progress": 678, "live": {"complete": false, "unwatchedFolders": 2},
        "database": {"state": "written", "error": ""}, "config": {"path": "", "warnings": []},
        "warnings": ["2 folders are not watched: changes there show after a restart."]})"));
    // The window writes numbers in the user's locale, so the expected text is formatted the same
    // way; in an English one this is "12,345".
    const QString entries = QLocale().toString(12345);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return s_window->placeholderText() == "Type to search " + entries + " entries"; },
        kWaitMs))
        << s_window->placeholderText().toStdString();
    EXPECT_TRUE(s_window->indexStateText().startsWith("Catching up"));
    EXPECT_TRUE(s_window->indexStateText().contains(QLocale().toString(678)));
    EXPECT_TRUE(s_window->warningsText().contains("2 folders are not watched"));

    // The rows are written one after another over the state before them: "ready" has to clear what
    // "loading" showed. A file of another version is ignored as a whole, so even its warning must
    // not appear.
    struct Row
    {
        const char* json;
        const char* state;  // start of the index state, "" for none
    } rows[] = {
        {R"({"version": 1, "entries": 50, "state": "building", "progress": 40, "warnings": []})",
         "Building the index"},
        {R"({"version": 1, "entries": 0, "state": "loading", "progress": 0, "warnings": []})",
         "Loading the index from its database"},
        {R"({"version": 1, "entries": 50, "state": "ready", "progress": 0, "warnings": []})", ""},
        {R"({"version": 2, "state": "building", "warnings": ["from the future"]})", ""},
        {"not json at all", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        ASSERT_TRUE(writeStatus(row.json));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                const QString state = s_window->indexStateText();
                // An empty expectation needs a test of its own, because any text starts with an
                // empty string.
                return (*row.state ? state.startsWith(row.state) : state.isEmpty()) &&
                       s_window->warningsText().isEmpty();
            },
            kWaitMs))
            << s_window->indexStateText().toStdString() << " | "
            << s_window->warningsText().toStdString();
    }
    ASSERT_TRUE(QFile::remove(statusFile()));
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return s_window->placeholderText() == "Type to search"; }, kWaitMs))
        << "a missing file means no details";

    // What the empty list says for each query; for a word the server can match nothing for,
    // why, which the server says only in its log.
    const struct
    {
        const char* typed;
        const char* says;
    } empty[] = {
        {"no-such-name-anywhere", "No hits for “no-such-name-anywhere”"},
        {"report regex:[x",
         "No hits for “report regex:[x”: invalid regular expression (missing ]: [x): [x"},
        {"!", "No hits for “!”: no word to search for, only operators or quotes"},
    };
    for (const auto& row : empty) {
        type(row.typed);
        // The expected texts contain typographic quotes, so they are decoded as UTF-8 before
        // comparing.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return s_window->placeholderText() == QString::fromUtf8(row.says); }, kWaitMs))
            << row.typed << ": " << s_window->placeholderText().toStdString();
    }
    type("report");
    ASSERT_TRUE(showsCounts(1, 3));
    EXPECT_TRUE(s_window->placeholderText().isEmpty());
}

TEST_F(WindowTest, FileActionsWorkOnTheSelection)
{
    // A folder and file names of its own, so that creating and trashing files leaves the counts of
    // the other tests alone.
    const QString dir = s_tree + "/actions";
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(makeFile(dir + "/copy-me.txt", 5, 1600000000));
    ASSERT_TRUE(makeFile(dir + "/trash-me-1.txt", 1) && makeFile(dir + "/trash-me-2.txt", 2));
    const QString copyMe = dir + "/copy-me.txt";

    type("copy-me");
    ASSERT_TRUE(showsCounts(0, 1));
    // "copy-me" covers seven characters from position 0, and the delegate is given just that
    // stretch.
    EXPECT_EQ(model()
                  ->index(0, KHitModel::NameColumn)
                  .data(ktarvex::gui::KNameDelegate::MatchRangesRole)
                  .toList(),
              QVariantList({QPoint(0, 7)}))
        << "the matched part is marked";
    s_window->table()->selectRow(0);
    // The menu is never shown; its actions are triggered directly. It has a parent as well as the
    // unique_ptr, which works because a deleted child removes itself from its parent.
    std::unique_ptr<QMenu> menu(s_window->createContextMenu(s_window->selectedRows(), s_window));
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    EXPECT_EQ(texts, QStringList({"Open", "Open with…", "Open containing folder", "Copy path",
                                  "Copy name", "Move to trash", "Properties"}));
    // Finds the action by its exact text and returns false if there is none. The texts depend on
    // the selection: one row offers "Copy path", two offer "Copy paths".
    auto trigger = [&](QMenu* m, const QString& text) {
        for (QAction* action : m->actions()) {
            if (action->text() == text) {
                action->trigger();
                return true;
            }
        }
        return false;
    };
    QClipboard* clipboard = QApplication::clipboard();
    ASSERT_TRUE(trigger(menu.get(), "Copy path"));
    EXPECT_EQ(clipboard->text(), copyMe);
    ASSERT_TRUE(trigger(menu.get(), "Copy name"));
    EXPECT_EQ(clipboard->text(), "copy-me.txt");
    ASSERT_TRUE(trigger(menu.get(), "Open with…"));
    EXPECT_EQ(RecordingDesktop::s_openedWith, QStringList({copyMe}));
    ASSERT_TRUE(trigger(menu.get(), "Open containing folder"));
    EXPECT_EQ(RecordingDesktop::s_shownInFolder, QStringList({copyMe}));
    ASSERT_TRUE(trigger(menu.get(), "Properties"));
    ASSERT_NE(s_window->lastProperties(), nullptr);
    EXPECT_EQ(s_window->lastProperties()->field("path"), copyMe);
    // makeFile() wrote five bytes into this file, so the dialog has to report that size.
    EXPECT_TRUE(s_window->lastProperties()->field("size").contains("5 bytes"));
    EXPECT_FALSE(s_window->lastProperties()->field("modified").isEmpty());
    s_window->lastProperties()->close();

    type("trash-me");
    ASSERT_TRUE(showsCounts(0, 2));
    s_window->table()->selectAll();
    const QList<int> rows = s_window->selectedRows();
    ASSERT_EQ(rows, QList<int>({0, 1}));
    // mimeData() hands its result to the caller, hence the unique_ptr. The selection holds a cell
    // for every column of a row, yet each file may appear only once among the URLs, as the
    // comparison below checks.
    std::unique_ptr<QMimeData> drag(
        model()->mimeData(s_window->table()->selectionModel()->selectedIndexes()));
    ASSERT_NE(drag, nullptr);
    EXPECT_TRUE(drag->hasFormat("text/uri-list"));
    QStringList uris;
    for (const QUrl& url : drag->urls())
        uris << url.toString();
    uris.sort();
    EXPECT_EQ(uris, QStringList({QUrl::fromLocalFile(dir + "/trash-me-1.txt").toString(),
                                 QUrl::fromLocalFile(dir + "/trash-me-2.txt").toString()}));

    // Replaces and thereby deletes the earlier menu. The new one is built for both rows, which
    // were read before anything is removed.
    menu.reset(s_window->createContextMenu(rows, s_window));
    ASSERT_TRUE(trigger(menu.get(), "Copy paths"));
    EXPECT_EQ(clipboard->text().split('\n').size(), 2);
    ASSERT_TRUE(trigger(menu.get(), "Move to trash"));
    // Checked without waiting: the rows have to go when the action returns, not when the server
    // reports the change.
    EXPECT_EQ(model()->rowCount(), 0) << "the hits leave the list at once";
    EXPECT_EQ(s_window->countsLabel()->text(), counts(0, 0));
    // The isolated home keeps its data folder here, and "Trash/files" is where the freedesktop
    // trash puts the files themselves.
    const QString trash = s_home->root() + "/data/Trash/files";
    for (const char* name : {"trash-me-1.txt", "trash-me-2.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QFile::exists(dir + "/" + name));
        EXPECT_TRUE(QFile::exists(trash + "/" + name));
    }
    // The label already shows these counts, so this mainly makes sure that they still hold when no
    // search is pending or loading.
    EXPECT_TRUE(showsCounts(0, 0)) << "and the server agrees";
}

TEST_F(WindowTest, HotkeyDialogEnterSetsTheKeyAndNeverRemovesIt)
{
    if (!guitest::g_haveX)
        GTEST_SKIP() << "no X server for the search server to grab keys on";
    auto* dialog = s_window->hotkeyDialog();
    EXPECT_TRUE(dialog->commandLine().endsWith(" -display " + qEnvironmentVariable("DISPLAY")));
    // Counts the server's answers. If Enter also pressed a button of the dialog, a second request
    // would show here.
    QSignalSpy finished(s_plugin->engine(), &IKSearchEngine::sigSetHotkeyFinished);
    dialog->show();
    dialog->keysField()->setFocus();
    dialog->keysField()->setText("Ctrl+Alt+K");
    QTest::keyClick(dialog->keysField(), Qt::Key_Return);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !dialog->isWaiting(); }, kWaitMs));
    EXPECT_TRUE(dialog->resultText().contains("Ctrl+Alt+K now opens"))
        << dialog->resultText().toStdString();
    EXPECT_EQ(finished.count(), 1) << "one request: set, not set and remove";
    // Enter must not close the dialog either, or the user would miss the answer.
    EXPECT_TRUE(dialog->isVisible());

    dialog->keysField()->clear();
    QTest::keyClick(dialog->keysField(), Qt::Key_Return);
    // Looked at right after the key: a request would have set the dialog waiting. Removing takes
    // the button, as the next step shows.
    EXPECT_FALSE(dialog->isWaiting()) << "Enter on an empty field removes nothing";
    QTest::mouseClick(dialog->removeButton(), Qt::LeftButton);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !dialog->isWaiting(); }, kWaitMs));
    EXPECT_TRUE(dialog->resultText().contains("No hot key is set"));
    dialog->hide();
}

TEST_F(WindowTest, HotkeySettingShowsTheServersAnswer)
{
    if (!guitest::g_haveX)
        GTEST_SKIP() << "no X server for the search server to grab keys on";
    auto* dialog = s_window->hotkeyDialog();
    // One key that can be registered, one that the server refuses, and an empty one that stands
    // for removal. The removal comes last, so no hot key stays set for later tests.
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

// An engine whose server never answers: the window's side of a failed start, driven by hand.
struct UnreachableEngine : IKSearchEngine
{
    // Number of times the window asked for a server. The test follows each retry and reconnection
    // by it.
    int initials = 0;
    void initial(bool) override { ++initials; }
    // Stays false throughout, so the window can learn about the server only from the signals the
    // test emits.
    bool isInitialized() override { return false; }
    bool hasDBCache() override { return false; }
    void clearAll() override {}
    void searchAll(const QString&) override { ++searches; }
    void searchDetailDictionary(const QString&) override { ++searches; }
    void searchLocalFile(const QString&) override { ++searches; }
    void getDirsCount() override {}
    void getDirResult(int) override {}
    void getFilesCount() override {}
    void getFileResult(int) override {}
    void getDirResults(int, int) override {}
    void getFileResults(int, int) override {}
    void sortByFileName() override {}
    void sortByFileSize() override {}
    void sortByFileDate() override {}
    void setFilterByPath(const QString&) override {}
    void setFilterType(const QString&, bool) override {}
    void setHotkey(const QString&, const QString&) override {}
    void quitServer() override {}
    // Shared by the three kinds of search, as the test only asks whether a search was sent at all.
    int searches = 0;
};

TEST(WindowLink, UnreachableServerOffersRetryAndALostOneIsAskedForAgainAfterAPause)
{
    // Declared before the window, so it is still there when the window is destroyed.
    testsupport::IsolatedHome home;
    UnreachableEngine engine;
    KSearchWindow window(&engine, QStringLiteral("/bin/true"));
    window.setStatusFile(QString());
    window.start();
    EXPECT_EQ(engine.initials, 1);
    // The signal is emitted by the test itself in the window's own thread, so its effect can be
    // checked on the next line.
    emit engine.initializedError();
    EXPECT_EQ(window.link(), KSearchWindow::Link::Unreachable);
    EXPECT_TRUE(window.statusText().contains("could not be started or reached"));
    EXPECT_FALSE(window.retryButton()->isHidden());
    QTest::keyClicks(window.searchField(), "report");
    // Typed text is searched only after the debounce time. Waiting twice that long gives a wrongly
    // sent search the time to show up.
    QTest::qWait(KSearchWindow::kDebounceMs * 2);
    EXPECT_EQ(engine.searches, 0) << "nothing is sent to a server that is not there";

    QTest::mouseClick(window.retryButton(), Qt::LeftButton);
    EXPECT_EQ(engine.initials, 2);
    EXPECT_TRUE(window.retryButton()->isHidden());
    emit engine.initialized();
    EXPECT_EQ(window.link(), KSearchWindow::Link::Ready);
    // The word was typed while no server could be reached; it must be sent once, without being
    // typed again.
    EXPECT_EQ(engine.searches, 1) << "the search typed meanwhile";

    emit engine.disconnected();
    EXPECT_EQ(window.link(), KSearchWindow::Link::Lost);
    // Still 2 directly after the loss, then 3 once the pause is over.
    EXPECT_EQ(engine.initials, 2) << "not at once: a pause first";
    EXPECT_TRUE(testsupport::waitUntil([&] { return engine.initials == 3; }, kWaitMs));
    emit engine.disconnected();  // before a connection: the client is still trying
    // Three times the first pause: a second reconnection, had one been scheduled by this signal,
    // would have happened by now.
    QTest::qWait(KSearchWindow::kFirstReconnectMs * 3);
    EXPECT_EQ(engine.initials, 3);
    // Connected, then gone before the index answered: nobody else would ask again.
    emit engine.connected();
    emit engine.disconnected();
    EXPECT_TRUE(testsupport::waitUntil([&] { return engine.initials == 4; }, kWaitMs));
    emit engine.initialized();
    // The word is still in the field, so the window sends it again to the new server: one search
    // before the loss, one after.
    EXPECT_EQ(engine.searches, 2);
}

TEST(SingleInstance, ASecondStartOnTheSameDisplayShowsTheFirstWindowInstead)
{
    using ktarvex::gui::KSingleInstance;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        KSingleInstance first(dir.path(), ":5");
        int shown = 0;
        QObject::connect(&first, &KSingleInstance::showRequested, [&] { ++shown; });
        ASSERT_TRUE(first.claim());
        // The ".0" names a screen of display 5, so both strings have to lead to the same claim.
        KSingleInstance second(dir.path(), ":5.0");
        EXPECT_FALSE(second.claim()) << "the same screen";
        // A refused claim also asks the holder to show its window. The request arrives through the
        // event loop, so it has to be waited for.
        EXPECT_TRUE(testsupport::waitUntil([&] { return shown == 1; }));
        KSingleInstance elsewhere(dir.path(), ":6");
        EXPECT_TRUE(elsewhere.claim()) << "another display has a window of its own";
    }
    // Once the first is gone, the next start is the window.
    KSingleInstance next(dir.path(), ":5");
    EXPECT_TRUE(next.claim());
    KSingleInstance after(dir.path(), ":5");
    EXPECT_FALSE(after.claim());

    // displayOf() takes arguments in the form main() gets them, hence the cast. The value after
    // "-display" is what counts.
    const char* args[] = {"ktarvex-gui", "-display", ":9"};
    EXPECT_EQ(KSingleInstance::displayOf(3, const_cast<char**>(args)), ":9");
}

TEST_F(WindowTest, OneWindowPerDisplay)
{
    if (!guitest::g_haveX)
        GTEST_SKIP() << "needs X servers";
    // A second X server, since the claim is made per display and needs two of them to be told
    // apart.
    guitest::XvfbDisplay other;
    QString why;
    if (!other.start(&why))
        GTEST_SKIP() << why.toStdString();
    // The child keeps this process's environment, with its isolated home, and differs only in
    // DISPLAY. True means just that the program was launched, so the test goes on to wait for the
    // file that marks its claim.
    auto startOn = [](QProcess& process, const QString& display) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KTARVEX_GUI_PATH), QStringList());
        return process.waitForStarted();
    };
    const QString here = qEnvironmentVariable("DISPLAY");
    QProcess first, second, again;
    // Ends the three programs on every way out, including a failed ASSERT. It is declared after
    // the processes and so destroyed before them, while the pointers still hold. Each one gets ten
    // seconds to leave by itself before it is killed.
    struct Stop
    {
        std::vector<QProcess*> processes;
        ~Stop()
        {
            for (QProcess* p : processes) {
                p->terminate();
                if (!p->waitForFinished(10000)) {
                    p->kill();
                    p->waitForFinished();
                }
            }
        }
    } stop{{&first, &second, &again}};
    ASSERT_TRUE(startOn(first, here));
    const QString runtime = vrt::dirs::runtimeDir();
    // The name carries the display without its colon: ":99" gives "ktarvex-gui-99".
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return QFile::exists(runtime + "/ktarvex-gui-" + here.mid(1)); }, kWaitMs));
    ASSERT_TRUE(startOn(second, other.name()));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return QFile::exists(runtime + "/ktarvex-gui-" + other.name().mid(1)); }, kWaitMs))
        << "a window of its own on the second display";
    ASSERT_TRUE(startOn(again, here));
    // The third start finds the display taken, so it has to end by itself with code 0, while the
    // two windows already open keep running.
    EXPECT_TRUE(again.waitForFinished(kWaitMs));
    EXPECT_EQ(again.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(second.state(), QProcess::Running);
}

TEST_F(WindowTest, GeometryColumnsAndSortAreRememberedPerUser)
{
    // A maximised window would not take on the size set next.
    s_window->showNormal();
    s_window->resize(760, 480);
    QTest::qWait(50);
    // Read back instead of assumed, because a window manager or a minimum size may have changed
    // the 760 by 480.
    const QSize size = s_window->size();
    QHeaderView* header = s_window->table()->horizontalHeader();
    header->resizeSection(KHitModel::SizeColumn, 123);
    type("sortme");
    ASSERT_TRUE(showsCounts(0, 3));
    clickHeader(KHitModel::DateColumn);
    // Earlier tests decide whether the click sorted ascending or reversed the order, so the
    // outcome is read and not presumed.
    const Qt::SortOrder order = header->sortIndicatorOrder();
    s_window->saveSettings();

    // A second window on the same engine, neither shown nor started: what it has now it took from
    // the settings while being constructed.
    KSearchWindow next(s_plugin->engine(), QStringLiteral("/bin/true"));
    QHeaderView* nextHeader = next.table()->horizontalHeader();
    EXPECT_EQ(next.size(), size);
    EXPECT_EQ(nextHeader->sectionSize(KHitModel::SizeColumn), 123);
    EXPECT_TRUE(nextHeader->isSortIndicatorShown());
    EXPECT_EQ(nextHeader->sortIndicatorSection(), int(KHitModel::DateColumn));
    EXPECT_EQ(nextHeader->sortIndicatorOrder(), order);
    const QString file =
        QSettings(QSettings::IniFormat, QSettings::UserScope, "ktarvex", "ktarvex-gui").fileName();
    // Shows that the settings went into the isolated home and not into the real user's
    // configuration.
    EXPECT_TRUE(file.startsWith(s_home->root() + "/config/")) << file.toStdString();
}

// Last: they end the server, and the window starts the next one.
TEST_F(WindowTest, ServerKilledWhileHitsShowTheWindowClearsThemAndSearchesAgain)
{
    type("holiday");
    s_window->typeBox()->setCurrentIndex(s_window->typeBox()->findData(QString("picture")));
    ASSERT_TRUE(showsCounts(0, 5));
    // A server that dies with requests of the window in flight never answers them.
    const qint64 firstServer = serverPid();
    // Stopped first, the server cannot answer, so the search typed next is sure to be still open
    // when the process is killed. SIGKILL also ends a stopped process.
    ASSERT_EQ(::kill(pid_t(firstServer), SIGSTOP), 0);
    type("holiday");
    // Waits until the request has really gone out; killing the server earlier would test a loss
    // without an open request.
    ASSERT_TRUE(testsupport::waitUntil([&] { return model()->isLoading(); }, kWaitMs));
    ASSERT_EQ(::kill(pid_t(firstServer), SIGKILL), 0);
    EXPECT_TRUE(testsupport::waitUntil([] { return s_window->link() == KSearchWindow::Link::Lost; },
                                       kWaitMs));
    EXPECT_EQ(model()->rowCount(), 0) << "no hits the window cannot vouch for";
    EXPECT_TRUE(s_window->statusText().contains("stopped")) << s_window->statusText().toStdString();

    // Without being asked, the window starts a new server and sends query and filter again.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return serverPid() != firstServer && s_window->isReady(); }, 60000))
        << s_window->statusText().toStdString();
    EXPECT_EQ(s_window->statusText(), "Ready");
    // Five pictures prove that the filter was sent along with the word; "holiday" alone would give
    // one folder and six files.
    EXPECT_TRUE(showsCounts(0, 5)) << s_window->countsLabel()->text().toStdString();
}

TEST_F(WindowTest, SearchTypedWhileTheServerIsGoneRunsWhenItIsBack)
{
    type("holiday");
    ASSERT_TRUE(showsCounts(1, 6));
    const qint64 firstServer = serverPid();
    ASSERT_EQ(::kill(pid_t(firstServer), SIGKILL), 0);
    // The word below must be typed while the window knows that the server is gone, so the loss is
    // waited for first.
    ASSERT_TRUE(testsupport::waitUntil([] { return s_window->link() == KSearchWindow::Link::Lost; },
                                       kWaitMs));
    type("report-alpha");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return serverPid() != firstServer && s_window->isReady(); }, 60000))
        << s_window->statusText().toStdString();
    // Only the word typed during the gap may be searched; the earlier "holiday" would show one
    // folder and six files.
    EXPECT_TRUE(showsCounts(0, 1)) << s_window->countsLabel()->text().toStdString();
    EXPECT_EQ(names(), QStringList({"report-alpha.pdf"}));
}

}  // namespace
