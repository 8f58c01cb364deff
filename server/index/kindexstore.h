#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/kblockcolumn.h"
#include "index/kindex.h"

struct sqlite3;

namespace ktarvex {
namespace server {

class KSerialExecutor;

// The index database: one row per entry keyed by its stable node id. Reads happen once at open;
// every write goes through one writer thread, one transaction per batch.
class KIndexStore
{
public:
    enum class OpenResult
    {
        Loaded,    // our database, entries loaded
        Empty,     // no usable content yet (new file, or never completely written)
        Replaced,  // corrupt, foreign or another schema version: moved aside, a new one created
        Failed,    // cannot be opened or created at all; the index lives in memory only
    };
    struct Row
    {
        uint32_t id;
        int64_t parent;  // node id, -1 for a root
        std::string name;
        int64_t size, mtime;
        uint8_t flags;
    };

    static constexpr int kSchemaVersion = 1;
    static constexpr int32_t kApplicationId = 0x4B545658;  // "KTVX"

    explicit KIndexStore(QString path);
    ~KIndexStore();  // writes what is queued, then closes

    // Called once, before any write. note tells what happened (for the log).
    OpenResult open(KRawEntries* loaded, std::string* note);
    // After an open that failed, a new database made where it still cannot be (its folder
    // first), the writer started; false, the write state failed with why, while it cannot. True
    // at once where the store is open. Never on the writer thread.
    bool openAgain();
    void writeAll(std::shared_ptr<const KIndexView> view);
    void writeChanges(std::vector<uint32_t> removed, std::vector<Row> upserts);
    void flush();  // returns when everything queued so far is committed
    const QString& path() const { return m_path; }

    // Whether what the index holds reached the file, for the status the user sees.
    struct WriteState
    {
        bool failed = false;  // the last write, or the open, failed: the file is behind
        std::string error;    // why, in SQLite's words
        // A complete index was loaded or written, and no write failed since.
        bool complete = false;
    };
    WriteState writeState() const;
    // Runs on the writer thread after each batch, and after open.
    void setWriteListener(std::function<void()> listener) { m_writeListener = std::move(listener); }

private:
    struct Job
    {
        std::shared_ptr<const KIndexView> all;
        std::vector<uint32_t> removed;
        std::vector<Row> upserts;
    };
    bool checkAndLoad(KRawEntries* loaded, std::string* problem, bool* complete);
    bool openExisting(std::string* problem);
    bool prepareFolder(std::string* problem);
    bool createForWrites(std::string* problem);
    bool checkHeader(std::string* problem);
    bool readMeta(bool* complete, std::string* problem);
    // The rows of ids [first, end), read on a connection of their own.
    struct RowRange
    {
        int64_t first = 0, end = 0;
        // The columns of KRawEntries; each name's end is counted from the range's first name.
        KBlockColumn<char> names;
        KBlockColumn<uint32_t> nameEnd, parent, nodeId;
        KBlockColumn<int64_t> size, mtime;
        KBlockColumn<uint8_t> flags;
        std::string problem;  // damage found
        bool read = false;    // false: not read yet (no statement could be prepared)
    };
    static constexpr int64_t kMaxNodeId = 0x7fffffff;
    bool readRows(KRawEntries* raw, std::string* problem);
    static bool readRange(sqlite3* db, RowRange& range);
    static void joinRanges(std::vector<RowRange>& ranges, KRawEntries* raw);
    static bool linkParents(KRawEntries* raw, std::string* problem);
    bool create(std::string* problem);
    void moveAside(const std::string& reason, std::string* note);
    void closeDb();
    void writeQueued();
    bool runBatch(std::vector<Job>& jobs, std::string* error);
    bool writeInPlace(std::vector<Job>& jobs, size_t first, std::string* error);
    bool writeAside(const KIndexView& view, std::string* error);
    bool replaceWith(const QByteArray& aside, std::string* error);
    void enqueue(Job job);
    void setWriteState(bool failed, std::string error, bool wroteAll);
    void matchSideFileModes();
    void configure();
    bool reopen();

    QString m_path;
    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
    std::vector<Job> m_queue;
    std::unique_ptr<KSerialExecutor> m_writer;  // from a successful open on; guarded by m_mutex
    mutable std::mutex m_stateMutex;
    WriteState m_writeState;
    // The file at the path holds a complete index, which a full write must not put at risk.
    bool m_fileComplete = false;
    std::function<void()> m_writeListener;
};

}  // namespace server
}  // namespace ktarvex
