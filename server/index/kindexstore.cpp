#include "index/kindexstore.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "index/kindexparallel.h"
#include "kserialexecutor.h"
#include "kserverlog.h"
#include "vrtdirs.h"

namespace ktarvex {
namespace server {

namespace {

const char kApplicationName[] = "ktarvex-index";
// Rows per statement of a full write: one statement for many rows keeps its cursor on the
// table's last page instead of seeking it from the root for every row.
constexpr size_t kRowsPerInsert = 64;
// Where a full write of a new index is made before it is renamed over the database.
const char kAsideSuffix[] = ".new";
// Larger pages for a file written whole: fewer pages to split, link and write per row.
constexpr int kNewPageSize = 16384;

// A prepared statement that finalizes itself.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_rc == SQLITE_OK && m_stmt; }
    sqlite3_stmt* get() const { return m_stmt; }
    int step() { return sqlite3_step(m_stmt); }
    bool run()
    {
        const int rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool pragmaInt(sqlite3* db, const char* sql, int64_t* out)
{
    Statement st(db, sql);
    if (!st.ok() || st.step() != SQLITE_ROW)
        return false;
    *out = sqlite3_column_int64(st.get(), 0);
    return true;
}

// A start killed while creating the database leaves a file without a single table, empty or with
// SQLite's header only. It holds nothing, so it is made anew instead of being kept aside as
// foreign on every such crash.
bool isBlankDatabase(const QString& path)
{
    if (QFileInfo(path).size() == 0)
        return true;
    sqlite3* db = nullptr;
    int64_t tables = -1, appId = -1, version = -1;
    const bool blank = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                       SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                       pragmaInt(db, "SELECT count(*) FROM sqlite_master", &tables) &&
                       pragmaInt(db, "PRAGMA application_id", &appId) &&
                       pragmaInt(db, "PRAGMA user_version", &version) && tables == 0 &&
                       appId == 0 && version == 0;
    sqlite3_close(db);
    return blank;
}

std::string errorOf(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// Binds a row's values but its id, from parameter first on.
void bindValues(sqlite3_stmt* st, int64_t parent, std::string_view name, int64_t size,
                int64_t mtime, uint8_t flags, int first)
{
    sqlite3_bind_int64(st, first, parent);
    sqlite3_bind_blob(st, first + 1, name.data(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, first + 2, size);
    sqlite3_bind_int64(st, first + 3, mtime);
    sqlite3_bind_int(st, first + 4, flags);
}

// Binds one row's six values from parameter 1 on.
void bindRow(sqlite3_stmt* st, uint32_t id, int64_t parent, std::string_view name, int64_t size,
             int64_t mtime, uint8_t flags)
{
    sqlite3_bind_int64(st, 1, id);
    bindValues(st, parent, name, size, mtime, flags, 2);
}

// The tables and marks of a new database, 'complete' still unset.
std::string schemaSql()
{
    return "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
           "CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, "
           "name BLOB NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, flags INTEGER NOT "
           "NULL);"
           "INSERT OR REPLACE INTO meta VALUES ('application', '" +
           std::string(kApplicationName) +
           "');"
           "INSERT OR REPLACE INTO meta VALUES ('complete', '0');"
           "PRAGMA application_id = " +
           std::to_string(KIndexStore::kApplicationId) +
           ";"
           "PRAGMA user_version = " +
           std::to_string(KIndexStore::kSchemaVersion) + ";";
}

// Created here first so the file is user-only from its first byte; SQLite gives its side files
// the same mode.
bool createUserOnly(const QByteArray& file, int flags)
{
    const int fd = ::open(file.constData(), O_RDWR | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

bool markComplete(sqlite3* db)
{
    return exec(db, "UPDATE meta SET value = '1' WHERE key = 'complete'");
}

bool syncPath(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A full write's rows in node id order, a chunk at a time: the view keeps its entries in name
// order, so gathering them is a cache miss per column and row, done beside the inserts.
class RowChunks
{
public:
    static constexpr uint32_t kRows = 32768;

    explicit RowChunks(const KIndexView& view) : m_view(view)
    {
        uint32_t maxNode = 0;
        for (uint32_t id = 0; id < view.idEnd(); ++id)
            if (view.has(id))
                maxNode = std::max(maxNode, view.nodeId(id));
        m_byNode.assign(view.count() ? size_t(maxNode) + 1 : 0, KRawEntries::kNoParent);
        for (uint32_t id = 0; id < view.idEnd(); ++id)
            if (view.has(id))
                m_byNode[view.nodeId(id)] = id;
    }
    size_t chunks() const { return (m_byNode.size() + kRows - 1) / kRows; }

    struct Chunk
    {
        std::vector<uint32_t> node;
        std::vector<int64_t> parent, size, mtime;
        std::vector<uint8_t> flags;
        std::vector<uint32_t> nameEnd;
        std::string names;
        std::vector<uint32_t> viewId;           // the rows' ids in the view
        std::vector<std::string_view> nameRef;  // their names in the view, copied into names

        std::string_view name(size_t i) const
        {
            const uint32_t begin = i ? nameEnd[i - 1] : 0;
            return std::string_view(names).substr(begin, nameEnd[i] - begin);
        }
        void clear()  // keeping the buffers for the next chunk
        {
            node.clear();
            parent.clear();
            size.clear();
            mtime.clear();
            flags.clear();
            nameEnd.clear();
            names.clear();
            viewId.clear();
            nameRef.clear();
        }
    };
    // A column at a time: each row's reads are cache misses, and a loop with nothing between its
    // reads keeps many of them in flight where a row at a time waits on each.
    void gather(size_t chunk, Chunk& out) const
    {
        out.clear();
        std::vector<uint32_t>& ids = out.viewId;
        const size_t end = std::min(m_byNode.size(), (chunk + 1) * size_t(kRows));
        for (size_t n = chunk * size_t(kRows); n < end; ++n) {
            if (m_byNode[n] == KRawEntries::kNoParent)
                continue;
            ids.push_back(m_byNode[n]);
            out.node.push_back(uint32_t(n));
        }
        for (uint32_t id : ids)
            out.parent.push_back(m_view.parent(id));
        for (int64_t& p : out.parent)
            p = p == KRawEntries::kNoParent ? -1 : int64_t(m_view.nodeId(uint32_t(p)));
        for (uint32_t id : ids)
            out.size.push_back(m_view.size(id));
        for (uint32_t id : ids)
            out.mtime.push_back(m_view.mtime(id));
        for (uint32_t id : ids)
            out.flags.push_back(m_view.flags(id));
        for (uint32_t id : ids)
            out.nameRef.push_back(m_view.nameView(id));
        // Each name sits in a cache line of its own; fetched a few names ahead, the copy seldom
        // waits.
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i + kAhead < ids.size())
                __builtin_prefetch(out.nameRef[i + kAhead].data());
            out.names.append(out.nameRef[i]);
            out.nameEnd.push_back(uint32_t(out.names.size()));
        }
    }

private:
    const KIndexView& m_view;
    std::vector<uint32_t> m_byNode;  // view id by node id, kNoParent where none
};

// withId false: the id left to SQLite, one above the table's largest.
std::string insertSql(size_t rows, bool withId)
{
    std::string sql = withId ? "INSERT INTO entries (id, parent, name, size, mtime, flags) VALUES "
                             : "INSERT INTO entries (parent, name, size, mtime, flags) VALUES ";
    const char* row = withId ? "(?,?,?,?,?,?)" : "(?,?,?,?,?)";
    for (size_t r = 0; r < rows; ++r)
        (sql += r ? "," : "") += row;
    return sql;
}

// A full write's chunks gathered ahead of the inserts, a few at a time, so that neither side waits
// for the other at every chunk. The inserts gather a chunk themselves where no one has begun it:
// a helper that never runs (a busy pool, one core) only makes the write slower.
class GatherAhead
{
public:
    static constexpr size_t kSlots = 4;

    // syncFd: the file being written, or -1; its pages are sent to the disk as the write goes, so
    // that its last sync has little left to wait for.
    GatherAhead(const RowChunks& rows, int syncFd) : m_rows(rows), m_syncFd(syncFd) {}

    // The inserting side, for c = 0, 1, ... in turn: chunk c, gathered.
    const RowChunks::Chunk& take(size_t c)
    {
        Slot& slot = m_slots[c % kSlots];
        std::unique_lock<std::mutex> lock(m_mutex);
        m_inserting = true;
        if (m_next == c) {
            ++m_next;
            lock.unlock();
            m_rows.gather(c, slot.chunk);
            return slot.chunk;
        }
        m_changed.wait(lock, [&] { return slot.ready == c + 1 || m_helpFailed; });
        if (slot.ready != c + 1) {
            lock.unlock();
            m_rows.gather(c, slot.chunk);
        }
        return slot.chunk;
    }
    // Chunk c is in the table: its slot may take the chunk kSlots later.
    void done(size_t c)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inserted = c + 1;
        m_changed.notify_all();
    }
    // The inserts are over, done, failed or thrown: the helper stops too.
    void finish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }
    // The helping side: gathers ahead until every chunk is begun or the inserts stop.
    void help()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            const size_t c = m_next;
            if (m_stop || c >= m_rows.chunks())
                return;
            if (c >= m_inserted + kSlots) {
                // Waits only for inserts under way; those not begun gather for themselves.
                if (!m_inserting)
                    return;
                m_changed.wait(lock);
                continue;
            }
            ++m_next;
            lock.unlock();
            Slot& slot = m_slots[c % kSlots];
            bool gathered = true;
            try {
                m_rows.gather(c, slot.chunk);
            } catch (...) {  // out of memory: the inserts go on alone
                gathered = false;
            }
            lock.lock();
            if (!gathered) {
                m_helpFailed = true;
                m_changed.notify_all();
                return;
            }
            slot.ready = c + 1;
            m_changed.notify_all();
            if (m_syncFd >= 0 && c % kSyncEvery == kSyncEvery - 1) {
                lock.unlock();
                ::sync_file_range(m_syncFd, 0, 0, SYNC_FILE_RANGE_WRITE);
                lock.lock();
            }
        }
    }

private:
    struct Slot
    {
        RowChunks::Chunk chunk;
        size_t ready = 0;  // the chunk it holds, plus one, once gathered by the helper
    };
    static constexpr size_t kSyncEvery = 8;  // chunks, some 16 MiB of rows
    const RowChunks& m_rows;
    const int m_syncFd;
    Slot m_slots[kSlots];
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_next = 0;      // the first chunk no one has begun
    size_t m_inserted = 0;  // chunks in the table
    bool m_inserting = false;
    bool m_stop = false;
    bool m_helpFailed = false;  // the helper stopped: what it left, the inserts gather
};

// Inserts a full write's chunks in node id order. A row whose id follows the one before it is
// inserted without one: SQLite gives it the next id itself, at the table's end, where an id given
// costs a seek of the table for every row.
class RowInserter
{
public:
    explicit RowInserter(sqlite3* db)
        : m_given{Statement(db, insertSql(kRowsPerInsert, true).c_str()),
                  Statement(db, insertSql(1, true).c_str())},
          m_next{Statement(db, insertSql(kRowsPerInsert, false).c_str()),
                 Statement(db, insertSql(1, false).c_str())}
    {
    }
    bool ok() const
    {
        return m_given[0].ok() && m_given[1].ok() && m_next[0].ok() && m_next[1].ok();
    }

    bool insert(const RowChunks::Chunk& chunk)
    {
        const size_t n = chunk.node.size();
        auto follows = [&](size_t i) {
            return int64_t(chunk.node[i]) == (i ? int64_t(chunk.node[i - 1]) : m_last) + 1;
        };
        bool ok = true;
        for (size_t i = 0; ok && i < n;) {
            const bool next = follows(i);
            size_t end = i + 1;
            while (end < n && follows(end) == next)
                ++end;
            ok = insertRun(chunk, i, end, next ? m_next : m_given, !next);
            i = end;
        }
        if (n)
            m_last = chunk.node[n - 1];
        return ok;
    }

private:
    // Rows [i, end) by statements of kRowsPerInsert rows, then of one.
    static bool insertRun(const RowChunks::Chunk& chunk, size_t i, size_t end, Statement* st,
                          bool withId)
    {
        const int perRow = withId ? 6 : 5;
        auto bind = [&](sqlite3_stmt* s, size_t row, int first) {
            if (withId)
                sqlite3_bind_int64(s, first++, chunk.node[row]);
            bindValues(s, chunk.parent[row], chunk.name(row), chunk.size[row], chunk.mtime[row],
                       chunk.flags[row], first);
        };
        bool ok = true;
        for (; ok && i + kRowsPerInsert <= end; i += kRowsPerInsert) {
            for (size_t r = 0; r < kRowsPerInsert; ++r)
                bind(st[0].get(), i + r, int(perRow * r + 1));
            ok = st[0].run();
        }
        for (; ok && i < end; ++i) {
            bind(st[1].get(), i, 1);
            ok = st[1].run();
        }
        return ok;
    }

    Statement m_given[2], m_next[2];  // kRowsPerInsert rows, one row
    int64_t m_last = -2;              // the last id inserted: none yet, which no id follows
};

// Inserts every row of view into the table, known empty, the chunks gathered ahead on another
// thread. syncFd: as for GatherAhead.
bool insertAll(sqlite3* db, const KIndexView& view, int syncFd = -1)
{
    RowInserter inserter(db);
    if (!inserter.ok())
        return false;
    const RowChunks rows(view);
    GatherAhead ahead(rows, syncFd);
    bool ok = true;
    parallelFor(2, [&](size_t task) {
        if (task == 1) {
            ahead.help();
            return;
        }
        struct Finish
        {
            GatherAhead& ahead;
            ~Finish() { ahead.finish(); }
        } finish{ahead};
        for (size_t c = 0; ok && c < rows.chunks(); ++c) {
            ok = inserter.insert(ahead.take(c));
            ahead.done(c);
        }
    });
    return ok;
}

}  // namespace

KIndexStore::KIndexStore(QString path) : m_path(std::move(path))
{
    // SQLite's memory statistics take a global mutex on every allocation, several per row
    // written, and nothing here reads them. Refused, harmlessly, once SQLite is in use.
    static const int memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memstatus;
}

KIndexStore::~KIndexStore()
{
    if (m_writer) {
        m_writer->shutdown(KPending::Run);
        // A WAL left behind (when closing cannot check-point it) keeps its space after the
        // server quits: on a full disk, exactly the space the user needs back.
        if (sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                      nullptr) != SQLITE_OK)
            serverWarning("index database check-point failed: " +
                          QString::fromStdString(errorOf(m_db)));
    }
    closeDb();
}

void KIndexStore::closeDb()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

KIndexStore::WriteState KIndexStore::writeState() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_writeState;
}

void KIndexStore::setWriteState(bool failed, std::string error, bool wroteAll)
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_writeState.failed = failed;
        m_writeState.error = std::move(error);
        if (failed)
            m_writeState.complete = false;
        else if (wroteAll)
            m_writeState.complete = true;
    }
    if (m_writeListener)
        m_writeListener();
}

// SQLite gives the side files the mode the database had when they were made; a -shm left 0400
// by a read-only database would keep the file unwritable after the user fixed its mode.
void KIndexStore::matchSideFileModes()
{
    struct stat db;
    if (::stat(QFile::encodeName(m_path).constData(), &db) != 0)
        return;
    for (const char* side : {"-wal", "-shm"}) {
        const QByteArray file = QFile::encodeName(m_path + side);
        struct stat st;
        if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && (st.st_mode & 0777) != (db.st_mode & 0777))
            ::chmod(file.constData(), db.st_mode & 0777);
    }
}

// The database's folder, made user-only; false where it is not ours or cannot be made.
bool KIndexStore::prepareFolder(std::string* problem)
{
    const QString dir = QFileInfo(m_path).absolutePath();
    const QString foreign = vrt::dirs::folderProblem(dir);
    if (!foreign.isEmpty()) {
        *problem = foreign.toStdString();
        return false;
    }
    if (!QDir().mkpath(dir)) {
        *problem = "cannot create " + dir.toStdString();
        return false;
    }
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    return true;
}

// A new database at the path, set up for the live changes, and the writer that takes them.
bool KIndexStore::createForWrites(std::string* problem)
{
    if (!m_db && !create(problem)) {
        closeDb();
        return false;
    }
    configure();
    // The pages read for the load are not needed again until the next write.
    sqlite3_db_release_memory(m_db);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writer = std::make_unique<KSerialExecutor>();
    return true;
}

bool KIndexStore::openAgain()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_writer)
            return true;
    }
    std::string problem;
    if (!prepareFolder(&problem) || !createForWrites(&problem)) {
        setWriteState(true, problem, false);
        return false;
    }
    serverLog(QStringLiteral("index database %1 made after all").arg(m_path));
    return true;
}

KIndexStore::OpenResult KIndexStore::open(KRawEntries* loaded, std::string* note)
{
    const QFileInfo info(m_path);
    if (!prepareFolder(note)) {
        setWriteState(true, *note, false);
        return OpenResult::Failed;
    }

    matchSideFileModes();
    // What a full write cut off left beside the database.
    ::unlink(QFile::encodeName(m_path + kAsideSuffix).constData());
    OpenResult result = OpenResult::Empty;
    if (info.exists() && isBlankDatabase(m_path)) {
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink(QFile::encodeName(m_path + suffix).constData());
        *note = "database never created completely, made anew";
    } else if (info.exists()) {
        std::string problem;
        bool complete = false;
        if (checkAndLoad(loaded, &problem, &complete)) {
            if (complete) {
                *note = "loaded " + std::to_string(loaded->count()) + " entries";
                result = OpenResult::Loaded;
                m_writeState.complete = true;
                m_fileComplete = true;
            } else {
                *note = "database never completely written";
            }
        } else {
            *loaded = KRawEntries();
            closeDb();
            moveAside(problem, note);
            result = OpenResult::Replaced;
        }
    }
    std::string problem;
    if (!createForWrites(&problem)) {
        *note += (note->empty() ? "" : "; ") + problem;
        setWriteState(true, problem, false);
        return OpenResult::Failed;
    }
    return result;
}

void KIndexStore::configure()
{
    exec(m_db, "PRAGMA journal_mode=WAL");
    exec(m_db, "PRAGMA synchronous=NORMAL");
    // Large batches would otherwise spill the page cache into the WAL over and over.
    exec(m_db, "PRAGMA cache_size=-65536");
}

// After a failed write: a connection SQLite opened read-only stays so, and the side files may
// have kept a mode the user has fixed on the database since.
bool KIndexStore::reopen()
{
    closeDb();
    matchSideFileModes();
    const bool opened =
        sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    configure();
    return opened;
}

bool KIndexStore::checkAndLoad(KRawEntries* loaded, std::string* problem, bool* complete)
{
    if (!openExisting(problem) || !checkHeader(problem) || !readMeta(complete, problem))
        return false;
    if (!*complete)
        return true;
    KRawEntries raw;
    if (!readRows(&raw, problem) || !linkParents(&raw, problem))
        return false;
    *loaded = std::move(raw);
    return true;
}

bool KIndexStore::openExisting(std::string* problem)
{
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
        return true;
    *problem = "cannot open: " + errorOf(m_db);
    return false;
}

// Our application id and the schema version this build reads.
bool KIndexStore::checkHeader(std::string* problem)
{
    int64_t appId = 0, version = 0;
    if (!pragmaInt(m_db, "PRAGMA application_id", &appId) ||
        !pragmaInt(m_db, "PRAGMA user_version", &version)) {
        *problem = "corrupt: " + errorOf(m_db);
        return false;
    }
    if (appId != kApplicationId) {
        *problem = "foreign file";
        return false;
    }
    if (version != kSchemaVersion) {
        *problem = "schema version " + std::to_string(version);
        return false;
    }
    return true;
}

bool KIndexStore::readMeta(bool* complete, std::string* problem)
{
    Statement meta(m_db, "SELECT key, value FROM meta");
    if (!meta.ok()) {
        *problem = "corrupt: " + errorOf(m_db);
        return false;
    }
    bool ours = false;
    int rc;
    while ((rc = meta.step()) == SQLITE_ROW) {
        const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(meta.get(), 0));
        const unsigned char* v = sqlite3_column_text(meta.get(), 1);
        const std::string value = v ? reinterpret_cast<const char*>(v) : "";
        if (key == "application")
            ours = value == kApplicationName;
        else if (key == "complete")
            *complete = value == "1";
    }
    if (rc != SQLITE_DONE) {
        *problem = "corrupt: " + errorOf(m_db);
        return false;
    }
    if (!ours) {
        *problem = "foreign file";
        return false;
    }
    return true;
}

// Every entry row, with its parent as the node id the row names (kNoParent for none). The id
// ranges are read side by side, each on a connection of its own, then joined in id order.
bool KIndexStore::readRows(KRawEntries* raw, std::string* problem)
{
    int64_t maxId = -1;
    {
        Statement top(m_db, "SELECT max(id) FROM entries");
        if (!top.ok() || top.step() != SQLITE_ROW) {
            *problem = "corrupt: " + errorOf(m_db);
            return false;
        }
        if (sqlite3_column_type(top.get(), 0) != SQLITE_NULL)
            maxId = sqlite3_column_int64(top.get(), 0);
    }
    if (maxId < 0)
        return true;
    constexpr int64_t kMinRange = 1 << 16;
    const size_t parts =
        size_t(std::clamp<int64_t>((maxId + 1) / kMinRange, 1, 4 * indexThreads()));
    std::vector<RowRange> ranges(parts);
    for (size_t p = 0; p < parts; ++p) {
        ranges[p].first = (maxId + 1) * int64_t(p) / int64_t(parts);
        ranges[p].end = p + 1 == parts ? INT64_MAX : (maxId + 1) * int64_t(p + 1) / int64_t(parts);
    }
    parallelFor(parts, [&](size_t p) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            // One pass in key order reads no page twice: a cache would only hold memory.
            exec(db, "PRAGMA cache_size=-256");
            ranges[p].read = readRange(db, ranges[p]);
        }
        sqlite3_close_v2(db);
    });
    // A range whose own connection could not be had is read on this one.
    for (RowRange& range : ranges)
        if (!range.read && !readRange(m_db, range))
            range.problem = "corrupt: " + errorOf(m_db);
    for (RowRange& range : ranges)
        if (!range.problem.empty()) {
            *problem = range.problem;
            return false;
        }
    joinRanges(ranges, raw);
    return true;
}

bool KIndexStore::readRange(sqlite3* db, RowRange& range)
{
    Statement rows(db,
                   "SELECT id, parent, name, size, mtime, flags FROM entries WHERE id >= ? AND id "
                   "< ?");
    if (!rows.ok())
        return false;
    sqlite3_bind_int64(rows.get(), 1, range.first);
    sqlite3_bind_int64(rows.get(), 2, range.end);
    const int64_t first = range.first, end = range.end;
    range = RowRange();
    range.first = first;
    range.end = end;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        sqlite3_stmt* s = rows.get();
        const int64_t id = sqlite3_column_int64(s, 0);
        const int64_t parent = sqlite3_column_int64(s, 1);
        const char* name = static_cast<const char*>(sqlite3_column_blob(s, 2));
        const int nameLen = sqlite3_column_bytes(s, 2);
        if (id < 0 || id > kMaxNodeId || !name || nameLen <= 0) {
            range.problem = "corrupt: bad entry row";
            return true;
        }
        // Beyond any node id: linked, it is a parent that is not there.
        const uint32_t parentNode = parent < 0            ? KRawEntries::kNoParent
                                    : parent > kMaxNodeId ? uint32_t(kMaxNodeId) + 1
                                                          : uint32_t(parent);
        range.names.append(name, size_t(nameLen));
        range.nameEnd.push_back(uint32_t(range.names.size()));
        range.parent.push_back(parentNode);
        range.size.push_back(sqlite3_column_int64(s, 3));
        range.mtime.push_back(sqlite3_column_int64(s, 4));
        range.flags.push_back(
            uint8_t(sqlite3_column_int(s, 5) & (kEntryDir | kEntryLocal | kEntryRoot)));
        range.nodeId.push_back(uint32_t(id));
    }
    if (rc != SQLITE_DONE)
        range.problem = "corrupt: " + errorOf(db);
    return true;
}

// One column at a time, each range's blocks freed as they are copied: the load never holds two
// copies of the index.
void KIndexStore::joinRanges(std::vector<RowRange>& ranges, KRawEntries* raw)
{
    size_t count = 0, bytes = 0;
    for (const RowRange& r : ranges) {
        count += r.parent.size();
        bytes += r.names.size();
    }
    auto join = [&](auto& to, auto column) {
        to.reserve(count);
        for (RowRange& r : ranges)
            (r.*column).drain([&](const auto* v, size_t n) { to.insert(to.end(), v, v + n); });
    };
    join(raw->parent, &RowRange::parent);
    join(raw->size, &RowRange::size);
    join(raw->mtime, &RowRange::mtime);
    join(raw->flags, &RowRange::flags);
    join(raw->nodeId, &RowRange::nodeId);
    raw->names.reserve(bytes);
    raw->nameEnd.reserve(count);
    for (RowRange& r : ranges) {
        const uint32_t base = uint32_t(raw->names.size());
        r.names.drain([&](const char* c, size_t n) { raw->names.append(c, n); });
        r.nameEnd.drain([&](const uint32_t* e, size_t n) {
            for (size_t i = 0; i < n; ++i)
                raw->nameEnd.push_back(base + e[i]);
        });
    }
}

// Parents from node ids to positions; an entry whose parent is missing, or not a folder, means
// damage.
bool KIndexStore::linkParents(KRawEntries* raw, std::string* problem)
{
    uint32_t maxId = 0;
    for (uint32_t n : raw->nodeId)
        maxId = std::max(maxId, n);
    std::vector<uint32_t> indexOf(raw->count() ? size_t(maxId) + 1 : 0, KRawEntries::kNoParent);
    for (uint32_t i = 0; i < raw->count(); ++i)
        indexOf[raw->nodeId[i]] = i;
    for (uint32_t i = 0; i < raw->count(); ++i) {
        const uint32_t p = raw->parent[i];
        if (p == KRawEntries::kNoParent) {
            if (!(raw->flags[i] & kEntryRoot)) {
                *problem = "corrupt: entry without parent";
                return false;
            }
            continue;
        }
        if (p > maxId || indexOf[p] == KRawEntries::kNoParent ||
            !(raw->flags[indexOf[p]] & kEntryDir) || p == raw->nodeId[i]) {
            *problem = "corrupt: dangling parent";
            return false;
        }
        raw->parent[i] = indexOf[p];
    }
    return true;
}

bool KIndexStore::create(std::string* problem)
{
    const QByteArray file = QFile::encodeName(m_path);
    createUserOnly(file, O_CREAT);
    if (sqlite3_open_v2(file.constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *problem = "cannot create database: " + errorOf(m_db);
        return false;
    }
    exec(m_db, "PRAGMA journal_mode=WAL");
    const std::string schema = "BEGIN;" + schemaSql() + "COMMIT;";
    if (!exec(m_db, schema.c_str())) {
        *problem = "cannot create schema: " + errorOf(m_db);
        return false;
    }
    return true;
}

void KIndexStore::moveAside(const std::string& reason, std::string* note)
{
    const QString suffix =
        QStringLiteral(".bad-") + QDateTime::currentDateTimeUtc().toString("yyyyMMddHHmmsszzz");
    const QString target = m_path + suffix;
    const bool moved =
        ::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(target).constData()) == 0;
    for (const char* side : {"-wal", "-shm"}) {
        const QByteArray from = QFile::encodeName(m_path + side);
        if (moved)
            ::rename(from.constData(), QFile::encodeName(target + side).constData());
        else
            ::unlink(from.constData());
    }
    if (!moved)
        ::unlink(QFile::encodeName(m_path).constData());
    *note = reason + (moved ? ", moved aside to " + target.toStdString() : ", removed");
}

void KIndexStore::enqueue(Job job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writer)
        return;
    // Whatever is queued when the writer comes to it goes in one transaction.
    if (m_queue.empty())
        m_writer->post([this] { writeQueued(); });
    m_queue.push_back(std::move(job));
}

void KIndexStore::writeAll(std::shared_ptr<const KIndexView> view)
{
    Job job;
    job.all = std::move(view);
    enqueue(std::move(job));
}

void KIndexStore::writeChanges(std::vector<uint32_t> removed, std::vector<Row> upserts)
{
    if (removed.empty() && upserts.empty())
        return;
    Job job;
    job.removed = std::move(removed);
    job.upserts = std::move(upserts);
    enqueue(std::move(job));
}

void KIndexStore::flush()
{
    KSerialExecutor* writer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writer = m_writer.get();
    }
    if (writer)
        writer->flush();
}

void KIndexStore::writeQueued()
{
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        jobs.swap(m_queue);
    }
    const bool wasFailed = writeState().failed;
    if (wasFailed)
        reopen();
    std::string error;
    const bool ok = runBatch(jobs, &error);
    if (!ok && !wasFailed)
        serverWarning("index database write failed: " + QString::fromStdString(error));
    else if (ok && wasFailed)
        serverLog(QStringLiteral("index database written again"));
    const bool wroteAll =
        std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return bool(j.all); });
    setWriteState(!ok, ok ? std::string() : error, wroteAll);
}

bool KIndexStore::runBatch(std::vector<Job>& jobs, std::string* error)
{
    // A full write makes everything queued before it moot.
    size_t first = 0;
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].all)
            first = i;
    if (jobs.empty())
        return true;
    // Nothing complete to keep on a crash: the rows go in without a journal, unless no file can
    // be made beside the database.
    std::string asideError;
    if (jobs[first].all && !m_fileComplete) {
        if (writeAside(*jobs[first].all, &asideError))
            ++first;
        else if (!writeState().failed)  // said once, not on every retry
            serverLog(QStringLiteral("index database not written aside, written in place: ") +
                      QString::fromStdString(asideError));
    }
    const bool ok = first == jobs.size() || writeInPlace(jobs, first, error);
    // The page cache only speeds up a batch; between batches it would be held for nothing.
    sqlite3_db_release_memory(m_db);
    malloc_trim(0);
    return ok;
}

bool KIndexStore::writeInPlace(std::vector<Job>& jobs, size_t first, std::string* error)
{
    // Taken before a rollback, which would leave "not an error" in its place.
    auto failed = [&] {
        *error = errorOf(m_db);
        return false;
    };
    if (!exec(m_db, "BEGIN IMMEDIATE"))
        return failed();
    Statement upsert(m_db,
                     "INSERT OR REPLACE INTO entries (id, parent, name, size, mtime, flags) VALUES "
                     "(?,?,?,?,?,?)");
    Statement remove(m_db, "DELETE FROM entries WHERE id = ?");
    bool ok = upsert.ok() && remove.ok();
    bool wroteAll = false;
    for (size_t j = first; ok && j < jobs.size(); ++j) {
        const Job& job = jobs[j];
        if (job.all) {
            ok = exec(m_db, "DELETE FROM entries");
            ok = ok && insertAll(m_db, *job.all) && markComplete(m_db);
            wroteAll = true;
            continue;
        }
        for (uint32_t node : job.removed) {
            if (!ok)
                break;
            sqlite3_bind_int64(remove.get(), 1, node);
            ok = remove.run();
        }
        for (const Row& r : job.upserts) {
            if (!ok)
                break;
            bindRow(upsert.get(), r.id, r.parent, r.name, r.size, r.mtime, r.flags);
            ok = upsert.run();
        }
    }
    if (!ok) {
        failed();
        exec(m_db, "ROLLBACK");
        return false;
    }
    ok = exec(m_db, "COMMIT");
    if (!ok) {
        failed();
        exec(m_db, "ROLLBACK");
    } else if (wroteAll) {
        m_fileComplete = true;
    }
    return ok;
}

// Written beside the database with no journal, synced, then renamed over it: until the rename the
// path holds the old file, after it the whole new one, 'complete' set in the same file.
bool KIndexStore::writeAside(const KIndexView& view, std::string* error)
{
    const QByteArray aside = QFile::encodeName(m_path + kAsideSuffix);
    ::unlink(aside.constData());
    sqlite3* db = nullptr;
    auto fail = [&](std::string why) {
        *error = std::move(why);
        sqlite3_close_v2(db);
        ::unlink(aside.constData());
        return false;
    };
    if (!createUserOnly(aside, O_CREAT | O_EXCL))
        return fail(std::string("cannot create ") + aside.constData() + ": " +
                    std::strerror(errno));
    if (sqlite3_open_v2(aside.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return fail(errorOf(db));
    const std::string setup = "PRAGMA page_size=" + std::to_string(kNewPageSize) +
                              ";"
                              "PRAGMA journal_mode=OFF;"
                              "PRAGMA synchronous=OFF;"
                              "PRAGMA locking_mode=EXCLUSIVE;"
                              "PRAGMA cache_size=-65536;"
                              "BEGIN;" +
                              schemaSql();
    const int syncFd = ::open(aside.constData(), O_RDONLY | O_CLOEXEC);
    const bool ok = exec(db, setup.c_str()) && insertAll(db, view, syncFd) && markComplete(db) &&
                    exec(db, "COMMIT");
    if (syncFd >= 0)
        ::close(syncFd);
    if (!ok)
        return fail(errorOf(db));
    if (sqlite3_close(db) != SQLITE_OK)
        return fail(errorOf(db));
    db = nullptr;
    if (!syncPath(aside, O_RDONLY))
        return fail(std::string("cannot sync: ") + std::strerror(errno));
    return replaceWith(aside, error);
}

// The old file held no complete index, so its log goes with it: a log left beside the new file
// would be read into it.
bool KIndexStore::replaceWith(const QByteArray& aside, std::string* error)
{
    closeDb();
    for (const char* side : {"-wal", "-shm"})
        ::unlink(QFile::encodeName(m_path + side).constData());
    const bool moved = ::rename(aside.constData(), QFile::encodeName(m_path).constData()) == 0;
    if (!moved) {
        *error = std::string("cannot rename into place: ") + std::strerror(errno);
        ::unlink(aside.constData());
    } else {
        syncPath(QFile::encodeName(QFileInfo(m_path).absolutePath()), O_RDONLY | O_DIRECTORY);
        m_fileComplete = true;
    }
    const bool reopened = reopen();
    // A first read makes the log's index file now: made by the first live change, on a full disk
    // it would fail as an I/O error rather than as the full disk it is.
    int64_t rows = 0;
    if (moved)
        pragmaInt(m_db, "SELECT count(*) FROM meta", &rows);
    if (!reopened && moved) {
        *error = "cannot open the new database: " + errorOf(m_db);
        return false;
    }
    return moved;
}

}  // namespace server
}  // namespace ktarvex
