/*
 * Carries out one command against the search server, whose engine answers through signals. The
 * constructor connects each signal to a handler that stores the answer in a member and wakes the
 * event loop; await runs that loop until a condition on those members holds, a failure shows or
 * the time is up. Hence the order for an answered request: reset the member, send, await. A search
 * goes through prepareSearch, fetchCounts and writeHits, which streams planned pages through a
 * sink to the output. Failures are printed by fail where they occur and travel up as exit codes.
 */
#include "clisession.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <algorithm>

#include "clihighlight.h"
#include "cliquery.h"
#include "iksearchengine.h"
#include "serverstatusfile.h"
#include "vrtdirs.h"

namespace ktarvex {
namespace cli {

namespace {

// Hits come in slices, so memory stays a few pages whatever their number; the first is small
// so the first line comes out at once.
const int kFirstSlice = 100;
// The size of the slices after the first one.
const int kFetchSlice = 4000;
// A server that is ready sooner shows no progress line at all.
const int kProgressDelayMs = 400;
const int kProgressPeriodMs = 120;
// No signal tells that the server's lock is free, so quit has to look again at this interval.
const int kStopPollMs = 50;
// The search server's cap on a keyword, in UTF-8 bytes.
const int kMaxKeywordBytes = 4096;

// Rounds up, so a short time-out never reads as zero: 1 ms gives "1 s" and 1500 ms gives "2 s".
QString seconds(int ms)
{
    return QStringLiteral("%1 s").arg((ms + 999) / 1000);
}

}  // namespace

KCliSession::KCliSession(IKSearchEngine* engine, std::function<bool()> serverRunning, CliIo io,
                         CliTimeouts timeouts, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_serverRunning(std::move(serverRunning)),
      m_io(std::move(io)),
      m_timeouts(timeouts)
{
    // Stores first and wakes second, so await finds the new value when it checks again. With this
    // session as the context object, the connections end when it is destroyed.
    auto on = [this](auto signal, auto handler) {
        connect(m_engine, signal, this, [this, handler](auto... args) {
            handler(args...);
            wake();
        });
    };
    // These four flags are latched: no handler clears them, so an event that arrives between two
    // waits is still seen by the next one.
    on(&IKSearchEngine::initialized, [this] { m_initialized = true; });
    on(&IKSearchEngine::initializedError, [this] { m_initError = true; });
    on(&IKSearchEngine::connected, [this] { m_connected = true; });
    on(&IKSearchEngine::disconnected, [this] { m_disconnected = true; });
    // The three sort signals share one answer, so a second sort must not be sent before the first
    // is answered.
    auto sorted = [this](bool ok) { m_sortFinished = ok; };
    on(&IKSearchEngine::sigSortByFileNameFinished, sorted);
    on(&IKSearchEngine::sigSortByFileSizeFinished, sorted);
    on(&IKSearchEngine::sigSortByFileDateFinished, sorted);
    on(&IKSearchEngine::sigSetFilterByPathFinished, [this](bool ok) { m_filterFinished = ok; });
    on(&IKSearchEngine::sigSetHotkeyFinished, [this](bool ok) { m_hotkeyFinished = ok; });
    on(&IKSearchEngine::sigDirsCount, [this](int n) { m_dirsCount = n; });
    on(&IKSearchEngine::sigFilesCount, [this](int n) { m_filesCount = n; });
    // The signal does not say which index a page belongs to. The stored page is the right one only
    // while no more than one request of its kind is open.
    on(&IKSearchEngine::sigDirResults,
       [this](const QVector<KSearchResult>& page) { m_dirPage = page; });
    on(&IKSearchEngine::sigFileResults,
       [this](const QVector<KSearchResult>& page) { m_filePage = page; });

    if (m_io.pipeFd >= 0) {
        // The write end of a pipe polls as an error once its reader has closed the other end.
        m_pipeWatch = new QSocketNotifier(m_io.pipeFd, QSocketNotifier::Read, this);
        connect(m_pipeWatch, &QSocketNotifier::activated, this, [this] {
            // The error state of the pipe lasts, so an enabled notifier would fire again at each
            // turn of the loop.
            m_pipeWatch->setEnabled(false);
            m_outputClosed = true;
            wake();
        });
    }
    // Only the interval is set here; waitReady starts the timer.
    m_progressTimer.setInterval(kProgressPeriodMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &KCliSession::tickProgress);
}

KCliSession::~KCliSession()
{
    // Leaves no half-drawn progress line behind on the terminal.
    clearProgress();
}

ExitCode KCliSession::run(const CliOptions& options)
{
    // Every command talks to the server through the runtime folder: an unsafe one is said at once
    // instead of after a connect time-out.
    if (options.command != Command::Help && options.command != Command::Version) {
        if (const ExitCode code = refuseUnsafeRuntimeDir(); code != ExitCode::Ok) {
            return code;
        }
    }
    switch (options.command) {
        case Command::Search:
            return search(options);
        case Command::Status:
            return status(options);
        case Command::Hotkey:
            return hotkey(options);
        case Command::Quit:
            return quit();
        // These two commands have no work here; run answers them with Usage.
        case Command::Help:
        case Command::Version:
            break;
    }
    return ExitCode::Usage;
}

void KCliSession::wake()
{
    // Outside a wait there is no loop to end, and nothing is lost: the next await checks the
    // stored answers before it sleeps.
    if (m_loop) {
        m_loop->quit();
    }
}

// The progress line is erased first, or the message would be appended to it. The code is handed
// back so that a caller can return the call itself.
ExitCode KCliSession::fail(ExitCode code, const QString& message)
{
    clearProgress();
    m_io.err(QStringLiteral("ktarvex: ") + message);
    return code;
}

// The condition is tested before any failure, so an answer that is already in counts even if the
// connection has dropped since. It may be tested many times, as unrelated signals also wake the
// loop.
ExitCode KCliSession::await(const std::function<bool()>& done, int timeoutMs, const QString& what,
                            int pollMs)
{
    // One deadline for the whole wait: waking up for other signals does not extend it.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (done()) {
            return ExitCode::Ok;
        }
        if (m_initError) {
            return fail(ExitCode::ServerFailed,
                        QStringLiteral("cannot start or reach the search server (details in %1)")
                            .arg(vrt::dirs::logFilePath()));
        }
        // quit expects the connection to close and sets the flag that switches this test off.
        if (m_disconnected && !m_expectDisconnect) {
            return fail(ExitCode::ConnectionLost,
                        QStringLiteral("lost the connection to the search server while waiting "
                                       "for %1")
                            .arg(what));
        }
        const qint64 left = deadline.remainingTime();
        // Must come before the general time-out below, which would otherwise hide that the server
        // is reachable and still at work.
        if (left <= 0 && m_waitingForIndex && m_connected) {
            return fail(ExitCode::TimedOut,
                        QStringLiteral("the index is still being built after %1; the server "
                                       "goes on building it: try again later, or wait longer "
                                       "with --timeout")
                            .arg(seconds(timeoutMs)));
        }
        if (left <= 0) {
            return fail(ExitCode::TimedOut, QStringLiteral("no answer from the search server "
                                                           "within %1 while waiting for %2")
                                                .arg(seconds(timeoutMs), what));
        }
        QEventLoop loop;
        m_loop = &loop;
        // Without polling it sleeps until a signal or the deadline. With pollMs 50 and 30 ms left
        // it sleeps 30. The loop is the receiver, so a timer still pending when it goes away does
        // nothing.
        QTimer::singleShot(int(pollMs > 0 ? std::min<qint64>(pollMs, left) : left), &loop,
                           &QEventLoop::quit);
        loop.exec();
        // The loop dies at the end of this round; wake must not find a pointer to it afterwards.
        m_loop = nullptr;
    }
}

// A false or empty answer can mean a refusal, no hits or a broken link. Callers ask here before
// they believe it, so that a lost connection gets its own exit code. Setting m_disconnected makes
// later waits fail at once too.
ExitCode KCliSession::checkStillReady()
{
    if (!m_engine->isInitialized()) {
        m_disconnected = true;
        return fail(ExitCode::ConnectionLost,
                    QStringLiteral("lost the connection to the search server"));
    }
    return ExitCode::Ok;
}

void KCliSession::tickProgress()
{
    if (!m_io.progress) {
        return;
    }
    static const char frames[] = {'|', '/', '-', '\\'};
    // The label follows the flags, so it changes by itself once the connection is up.
    const QString label = m_connected ? QStringLiteral("Building the index")
                                      : QStringLiteral("Starting the search server");
    // The carriage return goes back to the start of the line and the escape sequence erases the
    // rest, so nothing of a longer label stays behind.
    m_io.progress(QStringLiteral("\r%1 %2\u2026\x1b[K")
                      .arg(QLatin1Char(frames[m_progressFrame++ % 4]))
                      .arg(label));
    m_progressShown = true;
}

void KCliSession::clearProgress()
{
    m_progressTimer.stop();
    // Erases only what tickProgress has drawn, which makes repeated calls harmless: fail,
    // waitReady and the destructor all make one.
    if (m_progressShown && m_io.progress) {
        m_io.progress(QStringLiteral("\r\x1b[K"));
    }
    m_progressShown = false;
}

ExitCode KCliSession::waitReady()
{
    m_engine->initial(false);
    if (m_io.progress) {
        QTimer::singleShot(kProgressDelayMs, this, [this] {
            // This single shot is not cancelled when the wait ends early, so it checks for itself
            // whether there is still something to wait for.
            if (!m_initialized && !m_initError && !m_disconnected) {
                m_progressTimer.start();
            }
        });
    }
    // Lets await tell an index still being built from a server that gives no answer.
    m_waitingForIndex = true;
    const ExitCode code =
        await([this] { return m_initialized; }, m_timeouts.readyMs, QStringLiteral("the index"));
    m_waitingForIndex = false;
    clearProgress();
    return code;
}

// For commands that need the server but not its index: a connection is enough, so the
// shorter-lived question is bounded by replyMs instead of readyMs.
ExitCode KCliSession::waitConnected()
{
    m_engine->initial(false);
    return await([this] { return m_connected || m_initialized; }, m_timeouts.replyMs,
                 QStringLiteral("the connection"));
}

ExitCode KCliSession::sortOnce(SortKey key)
{
    // Cleared before the request, or the second sort of a reversed search would take the first
    // one's answer for its own.
    m_sortFinished.reset();
    switch (key) {
        case SortKey::Name:
            m_engine->sortByFileName();
            break;
        case SortKey::Size:
            m_engine->sortByFileSize();
            break;
        case SortKey::Date:
            m_engine->sortByFileDate();
            break;
    }
    ExitCode code = await([this] { return m_sortFinished.has_value(); }, m_timeouts.replyMs,
                          QStringLiteral("the sorted hits"));
    // A failed sort is blamed on the server only after the link has proved to be up.
    if (code == ExitCode::Ok && !*m_sortFinished) {
        code = checkStillReady();
        if (code == ExitCode::Ok) {
            code = fail(ExitCode::Refused, QStringLiteral("the search server could not sort "
                                                          "the hits"));
        }
    }
    return code;
}

// Both questions go out together and share one wait. The caller's numbers are written only on
// success, so they keep their values on failure.
ExitCode KCliSession::fetchCounts(int* dirs, int* files)
{
    m_dirsCount.reset();
    m_filesCount.reset();
    m_engine->getDirsCount();
    m_engine->getFilesCount();
    const ExitCode code =
        await([this] { return m_dirsCount.has_value() && m_filesCount.has_value(); },
              m_timeouts.replyMs, QStringLiteral("the number of hits"));
    if (code != ExitCode::Ok) {
        return code;
    }
    *dirs = *m_dirsCount;
    *files = *m_filesCount;
    return ExitCode::Ok;
}

// Clears the slot of this kind alone. A page of the same kind must have been taken out before, or
// it is lost.
void KCliSession::requestPage(HitKind kind, int index, int count)
{
    if (kind == HitKind::Dir) {
        m_dirPage.reset();
        m_engine->getDirResults(index, count);
    } else {
        m_filePage.reset();
        m_engine->getFileResults(index, count);
    }
}

// Fetches the plan's hits in order and passes each page to the sink. The next request is sent
// before the current page is written, so the server can work while the output is busy, yet one
// request at most is open. When the output closes, the result is Ok with m_outputClosed set, so
// callers must look at both.
ExitCode KCliSession::streamHits(
    const PagePlan& plan, const std::function<bool(HitKind, const QVector<KSearchResult>&)>& sink,
    int* written)
{
    struct Slice
    {
        HitKind kind;
        int index, count;
    };
    QVector<Slice> slices;
    int sliceSize = kFirstSlice;
    // The small size applies to the very first slice, whatever its kind: 50 folders and 5,000
    // files make slices of 50, 4,000 and 1,000.
    auto add = [&](HitKind kind, int index, int count) {
        while (count > 0) {
            const int n = std::min(sliceSize, count);
            slices.append(Slice{kind, index, n});
            index += n;
            count -= n;
            sliceSize = kFetchSlice;
        }
    };
    add(HitKind::Dir, plan.dirIndex, plan.dirCount);
    add(HitKind::File, plan.fileIndex, plan.fileCount);

    // A page shorter than asked: that list shrank (a live update) or the link failed.
    bool exhausted[2] = {false, false};
    // Skips the remaining slices of a list that has run out. The other list is still fetched:
    // short folders do not end the files.
    auto usable = [&](int from) {
        while (from < slices.size() && exhausted[int(slices.at(from).kind)]) {
            ++from;
        }
        return from;
    };
    int current = 0;
    if (!slices.isEmpty()) {
        requestPage(slices.at(0).kind, slices.at(0).index, slices.at(0).count);
    }
    while (current < slices.size()) {
        const Slice slice = slices.at(current);
        std::optional<QVector<KSearchResult>>& arrived =
            slice.kind == HitKind::Dir ? m_dirPage : m_filePage;
        const ExitCode code =
            await([this, &arrived] { return arrived.has_value() || m_outputClosed; },
                  m_timeouts.replyMs, QStringLiteral("the hits"));
        // The wait also ends when the reader goes away, and then there may be no page to take out.
        if (code != ExitCode::Ok || m_outputClosed) {
            return code;
        }
        const QVector<KSearchResult> page = std::move(*arrived);
        // The following request may be of the same kind and use this very slot, so it has to be
        // empty before then.
        arrived.reset();
        if (page.size() < slice.count) {
            exhausted[int(slice.kind)] = true;
        }
        // Comes after the shortness test, so that no further slice of a list just found exhausted
        // is requested.
        const int next = usable(current + 1);
        if (next < slices.size()) {
            requestPage(slices.at(next).kind, slices.at(next).index, slices.at(next).count);
        }
        // A false answer means the write failed. The request already sent for the next page is
        // left unanswered. Empty pages do not reach the sink.
        if (!page.isEmpty() && !sink(slice.kind, page)) {
            m_outputClosed = true;
            return ExitCode::Ok;
        }
        *written += page.size();
        current = next;
    }
    return ExitCode::Ok;
}

ExitCode KCliSession::prepareSearch(const CliOptions& options)
{
    // The server treats a longer keyword as empty, which would list nothing with no word why.
    const int keywordBytes = options.keyword.toUtf8().size();
    // Measured in bytes, not characters: 2,000 characters of three bytes each make 6,000 and are
    // refused. The test comes before waitReady, so it costs no wait.
    if (keywordBytes > kMaxKeywordBytes) {
        return fail(ExitCode::Usage,
                    QStringLiteral("the keyword is %1 bytes long; the search server takes at most "
                                   "%2 bytes")
                        .arg(keywordBytes)
                        .arg(kMaxKeywordBytes));
    }
    ExitCode code = waitReady();
    if (code != ExitCode::Ok) {
        return code;
    }
    if (!options.type.isEmpty()) {
        m_engine->setFilterType(options.type, false);
    }
    if (!options.inDir.isEmpty()) {
        // Each attempt clears the answer first, so the second folder is not judged by the reply to
        // the first.
        auto filterBy = [this](const QString& folder) {
            m_filterFinished.reset();
            m_engine->setFilterByPath(folder);
            return await([this] { return m_filterFinished.has_value(); }, m_timeouts.replyMs,
                         QStringLiteral("the folder filter"));
        };
        code = filterBy(options.inDir);
        const QString target = folderBehindLink(options.inDir);
        // The folder is tried as typed, and its link target only after a refusal. The code is
        // tested first because after a failed wait there is no answer to dereference.
        if (code == ExitCode::Ok && !*m_filterFinished && !target.isEmpty()) {
            code = filterBy(target);
        }
        if (code != ExitCode::Ok) {
            return code;
        }
        if (!*m_filterFinished) {
            // Reached when neither path was accepted; a lost link takes precedence over blaming
            // the folder.
            code = checkStillReady();
            return code != ExitCode::Ok
                       ? code
                       : fail(ExitCode::Refused,
                              QStringLiteral("not an indexed folder: %1").arg(options.inDir));
        }
    }

    // Not waited for: the server answers what follows (a sort, the counts) only after the search.
    switch (options.mode) {
        case SearchMode::All:
            m_engine->searchAll(options.keyword);
            break;
        case SearchMode::FullPath:
            m_engine->searchDetailDictionary(options.keyword);
            break;
        case SearchMode::LocalFiles:
            m_engine->searchLocalFile(options.keyword);
            break;
    }
    // Returns with the search still running; the wait in fetchCounts then covers it.
    if (!options.sort) {
        return ExitCode::Ok;
    }
    code = sortOnce(*options.sort);
    // The same key a second time turns the order round.
    if (code == ExitCode::Ok && options.reverse) {
        code = sortOnce(*options.sort);
    }
    return code;
}

// Expects the kind that was not asked for to be zero already, as search leaves it, since the plain
// form prints the bare sum.
ExitCode KCliSession::printCount(const CliOptions& options, int dirs, int files)
{
    const ExitCode found = dirs + files > 0 ? ExitCode::Ok : ExitCode::NoMatch;
    if (!options.json) {
        m_io.out(QString::number(dirs + files));
        return found;
    }
    // A kind that was not asked for is left out instead of shown as zero: three folders alone give
    // {"dirs":3}.
    QStringList parts;
    if (options.kinds != HitKinds::Files) {
        parts << QStringLiteral("\"dirs\":%1").arg(dirs);
    }
    if (options.kinds != HitKinds::Dirs) {
        parts << QStringLiteral("\"files\":%1").arg(files);
    }
    m_io.out(QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}'));
    return found;
}

ExitCode KCliSession::search(const CliOptions& options)
{
    ExitCode code = prepareSearch(options);
    if (code != ExitCode::Ok) {
        return code;
    }
    int dirs = 0;
    int files = 0;
    code = fetchCounts(&dirs, &files);
    // Zero counts are also what a broken link answers.
    if (code == ExitCode::Ok) {
        code = checkStillReady();
    }
    if (code != ExitCode::Ok) {
        return code;
    }
    // Done once here, so that the count, the page plan, the closing line and the exit code all
    // work with the same totals.
    if (options.kinds == HitKinds::Files) {
        dirs = 0;
    } else if (options.kinds == HitKinds::Dirs) {
        files = 0;
    }
    if (options.countOnly) {
        return printCount(options, dirs, files);
    }
    return writeHits(options, dirs, files);
}

// Every hit of the page plan in the form the output asks for: paths, JSON lines or the table.
ExitCode KCliSession::writeHits(const CliOptions& options, int dirs, int files)
{
    const bool terminal = m_io.terminalWidth > 0;
    // JSON and null-separated output keep their form at a terminal too; without a terminal width
    // there is no table.
    const bool table = terminal && !options.json && !options.nullSeparated;
    const bool color = options.color == ColorMode::Always ||
                       (options.color == ColorMode::Auto && m_io.colorTerminal);
    // JSON gets no marks even when colour is forced, since escape codes would become part of the
    // data.
    const KCliHighlighter highlighter =
        color && !options.json
            ? KCliHighlighter(options.words, options.caseSensitive, options.regex)
            : KCliHighlighter();
    // Null stands for no marking and spares the work per hit. The table keeps this pointer, so the
    // highlighter is declared before it and outlives it.
    const KCliHighlighter* marks = highlighter.isEmpty() ? nullptr : &highlighter;
    // The terminator applies to JSON lines as well as to plain paths.
    const char terminator = options.nullSeparated ? '\0' : '\n';
    KCliTable tableFormat(m_io.terminalWidth, m_io.utc, marks);

    auto writeLines = [this](const QStringList& lines) {
        QByteArray bytes;
        for (const QString& line : lines) {
            bytes += line.toUtf8();
            bytes += '\n';
        }
        // No lines counts as success without a write: the table returns none while it is still
        // measuring its columns.
        return bytes.isEmpty() || m_io.write(bytes);
    };
    // The return value tells streamHits whether to go on; false stops the fetching.
    auto sink = [&](HitKind kind, const QVector<KSearchResult>& page) {
        if (table) {
            return writeLines(tableFormat.add(kind, page));
        }
        QByteArray bytes;
        bytes.reserve(page.size() * 100);
        for (const KSearchResult& hit : page) {
            if (options.json) {
                bytes += jsonLine(kind, hit);
            } else if (marks) {
                // Marks only the last part of the path: "/a/b.txt" splits after index 3
                // characters, into "/a/" and "b.txt". Without a slash the sum is 0 and the whole
                // text is tried.
                const int slash = hit.path.lastIndexOf(QLatin1Char('/')) + 1;
                bytes += (hit.path.leftRef(slash) + marks->apply(hit.path.mid(slash))).toUtf8();
            } else {
                bytes += hit.path.toUtf8();
            }
            bytes += terminator;
        }
        return m_io.write(bytes);
    };

    // A negative limit means none was given: a terminal then gets the default page, other output
    // everything, as planPages reads 0 as no limit. An explicit 0 is kept.
    const int limit = options.limit >= 0 ? options.limit : (terminal ? kTerminalDefaultLimit : 0);
    const PagePlan plan = planPages(dirs, files, options.offset, limit, options.kinds);
    int written = 0;
    ExitCode code = streamHits(plan, sink, &written);
    // A reader that has closed the pipe is no error: the code is then normally Ok, and neither
    // held-back rows nor a closing line are written.
    if (code != ExitCode::Ok || m_outputClosed) {
        return code;
    }
    // Empty pages are also what a broken link answers.
    code = checkStillReady();
    if (code != ExitCode::Ok) {
        return code;
    }
    if (table) {
        // Writes the rows held back for measuring, which must come out before the closing line.
        if (!writeLines(tableFormat.finish())) {
            return ExitCode::Ok;
        }
        printClosingLine(options, dirs, files, written);
    }
    // Judged by the hits found, not by those shown: an offset behind the last hit still gives Ok.
    return dirs + files > 0 ? ExitCode::Ok : ExitCode::NoMatch;
}

// For people at a terminal: how many there are, and how to see the rest.
void KCliSession::printClosingLine(const CliOptions& options, int dirs, int files, int written)
{
    const int total = dirs + files;
    const QString kinds = formatKinds(dirs, files);
    if (total == 0) {
        m_io.out(QStringLiteral("No hits."));
    } else if (written == 0) {
        // Offset 50 with 20 hits prints "No hits from 51 on; 20 in all".
        m_io.out(QStringLiteral("No hits from %1 on; %2 in all (%3).")
                     .arg(options.offset + 1)
                     .arg(total)
                     .arg(kinds));
    } else {
        // Offset 0 with 100 of 250 written is short of the total, so the hint is added; with
        // offset 200 and 50 written it is not.
        const bool more = options.offset + written < total;
        m_io.out(QStringLiteral("Hits %1\u2013%2 of %3 (%4).%5")
                     .arg(options.offset + 1)
                     .arg(options.offset + written)
                     .arg(total)
                     .arg(kinds, more ? QStringLiteral(" --limit 0 shows them all.") : QString()));
    }
}

ExitCode KCliSession::status(const CliOptions& options)
{
    const bool running = m_serverRunning();
    const bool database = m_engine->hasDBCache();
    QString index = QStringLiteral("not loaded");
    // The connection is made only if a server runs already, so asking for the status of a stopped
    // one does not wait for it.
    if (running) {
        ExitCode code = waitConnected();
        if (code != ExitCode::Ok) {
            return code;
        }
        // The server answers in order: once this count is in, so is the answer to `initial`.
        m_dirsCount.reset();
        m_engine->getDirsCount();
        code = await([this] { return m_dirsCount.has_value(); }, m_timeouts.replyMs,
                     QStringLiteral("the index state"));
        if (code != ExitCode::Ok) {
            return code;
        }
        index = m_engine->isInitialized() ? QStringLiteral("ready") : QStringLiteral("being built");
    }
    // Details come from the running server only: a file left by one that died tells nothing.
    const QJsonObject details =
        running ? readServerStatusFile(m_statusFilePath).value_or(QJsonObject()) : QJsonObject();
    const QString logPath = vrt::dirs::logFilePath();
    if (options.json) {
        // The server's own details come first. running and log are then set in any case, while
        // state and database are filled in only where the details lack them.
        QJsonObject o = details;
        o.insert(QStringLiteral("running"), running);
        o.insert(QStringLiteral("log"), logPath);
        if (!o.contains(QStringLiteral("state"))) {
            o.insert(QStringLiteral("state"), running && m_engine->isInitialized()
                                                  ? QStringLiteral("ready")
                                                  : QStringLiteral("building"));
        }
        if (!o.contains(QStringLiteral("database"))) {
            // Has the same two fields, state and error, that statusLines reads from the server's
            // details, so a JSON reader meets one shape.
            QJsonObject db;
            db.insert(QStringLiteral("state"),
                      database ? QStringLiteral("written") : QStringLiteral("missing"));
            db.insert(QStringLiteral("error"), QString());
            o.insert(QStringLiteral("database"), db);
        }
        m_io.out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        return ExitCode::Ok;
    }
    for (const QString& line : statusLines(running, index, database, details)) {
        m_io.out(line);
    }
    m_io.out(QStringLiteral("log:      %1").arg(logPath));
    // A missing list reads as an empty array and prints nothing.
    for (const QJsonValue& warning : details.value(QStringLiteral("warnings")).toArray()) {
        m_io.out(QStringLiteral("warning:  %1").arg(warning.toString()));
    }
    return ExitCode::Ok;
}

QStringList KCliSession::statusLines(bool running, const QString& index, bool database,
                                     const QJsonObject& details) const
{
    QStringList lines;
    lines << QStringLiteral("server:   %1")
                 .arg(running ? QStringLiteral("running") : QStringLiteral("not running"));
    // No server or no readable details: what remains is what the caller found out through the
    // engine and the folders.
    if (details.isEmpty()) {
        lines << QStringLiteral("index:    %1").arg(index);
        lines << QStringLiteral("database: %1")
                     .arg(database ? QStringLiteral("present") : QStringLiteral("missing"));
        lines << QStringLiteral("config:   %1/tarvex.conf").arg(vrt::dirs::configHome());
        return lines;
    }
    const QString state = details.value(QStringLiteral("state")).toString();
    // Goes through a variant because toInt on a JSON value is limited to the range of int. A
    // missing field gives 0.
    const qint64 entries = details.value(QStringLiteral("entries")).toVariant().toLongLong();
    const qint64 progress = details.value(QStringLiteral("progress")).toVariant().toLongLong();
    if (state == QLatin1String("building")) {
        lines << QStringLiteral("index:    being built (%1 entries walked so far)").arg(progress);
    } else if (state == QLatin1String("loading")) {
        lines << QStringLiteral("index:    being loaded from the database");
    } else if (state == QLatin1String("catching-up")) {
        lines << QStringLiteral(
                     "index:    catching up: answers come from the database while it "
                     "is checked against the disk (%1 entries walked so far)")
                     .arg(progress);
    } else {
        // Also the text for a state that none of the branches above names.
        lines << QStringLiteral("index:    ready");
    }
    lines << QStringLiteral("entries:  %1").arg(entries);
    QStringList roots;
    for (const QJsonValue& root : details.value(QStringLiteral("roots")).toArray()) {
        roots << root.toString();
    }
    lines << QStringLiteral("roots:    %1").arg(roots.join(QStringLiteral("; ")));
    const QJsonObject live = details.value(QStringLiteral("live")).toObject();
    const qint64 unwatched =
        live.value(QStringLiteral("unwatchedFolders")).toVariant().toLongLong();
    // A missing field counts as complete. Otherwise a number of unwatched folders makes it
    // partial, and none at all means that live updates do not work.
    if (live.value(QStringLiteral("complete")).toBool(true)) {
        lines << QStringLiteral("live:     complete");
    } else if (unwatched > 0) {
        lines << QStringLiteral("live:     partial (%1 folders not watched)").arg(unwatched);
    } else {
        lines << QStringLiteral("live:     unavailable (rescans only)");
    }
    const QJsonObject db = details.value(QStringLiteral("database")).toObject();
    const QString dbState = db.value(QStringLiteral("state")).toString();
    const QString dbError = db.value(QStringLiteral("error")).toString();
    if (dbState == QLatin1String("written")) {
        lines << QStringLiteral("database: written");
    } else if (dbState == QLatin1String("not-written")) {
        // Without an error text the database is simply not written yet; with one, the reason is
        // shown.
        lines << (dbError.isEmpty() ? QStringLiteral("database: not written yet")
                                    : QStringLiteral("database: not written: %1").arg(dbError));
    } else {
        lines << QStringLiteral("database: missing");
    }
    const QString config =
        details.value(QStringLiteral("config")).toObject().value(QStringLiteral("path")).toString();
    lines << QStringLiteral("config:   %1")
                 .arg(config.isEmpty() ? QStringLiteral("none: defaults") : config);
    return lines;
}

// Waiting for a server that cannot listen there would only end in a time-out.
ExitCode KCliSession::refuseUnsafeRuntimeDir()
{
    const QString problem = vrt::dirs::runtimeDirProblem();
    return problem.isEmpty() ? ExitCode::Ok : fail(ExitCode::ServerFailed, problem);
}

// Needs the connection alone, so a hot key can be set while the index is still being built.
ExitCode KCliSession::hotkey(const CliOptions& options)
{
    ExitCode code = waitConnected();
    if (code != ExitCode::Ok) {
        return code;
    }
    m_hotkeyFinished.reset();
    m_engine->setHotkey(options.hotkeyKeys, options.hotkeyCommand);
    code = await([this] { return m_hotkeyFinished.has_value(); }, m_timeouts.replyMs,
                 QStringLiteral("the hot key"));
    if (code != ExitCode::Ok) {
        return code;
    }
    if (!*m_hotkeyFinished) {
        return fail(ExitCode::Refused,
                    QStringLiteral("the search server could not register the hot key %1")
                        .arg(options.hotkeyKeys));
    }
    // Both texts go in with one arg call, so a "%2" inside the keys is not taken for a
    // placeholder.
    m_io.out(
        QStringLiteral("Hot key %1 now runs: %2").arg(options.hotkeyKeys, options.hotkeyCommand));
    return ExitCode::Ok;
}

ExitCode KCliSession::quit()
{
    // Starting a server only to stop it would be pointless.
    if (!m_serverRunning()) {
        m_io.out(QStringLiteral("The search server is not running."));
        return ExitCode::Ok;
    }
    ExitCode code = waitConnected();
    if (code != ExitCode::Ok) {
        return code;
    }
    // Set before the request. m_disconnected stays true once the link closes, so without this flag
    // the second wait below would report a lost connection while the lock is still held.
    m_expectDisconnect = true;
    m_engine->quitServer();
    code = await([this] { return m_disconnected; }, m_timeouts.replyMs,
                 QStringLiteral("the search server to close the connection"));
    // The link can close before the server has given up its lock. Success is reported only after
    // both, and the second wait polls because m_serverRunning has to be asked again.
    if (code == ExitCode::Ok) {
        code = await([this] { return !m_serverRunning(); }, m_timeouts.replyMs,
                     QStringLiteral("the search server to release its lock"), kStopPollMs);
    }
    if (code != ExitCode::Ok) {
        return code;
    }
    m_io.out(QStringLiteral("The search server has stopped."));
    return ExitCode::Ok;
}

}  // namespace cli
}  // namespace ktarvex
