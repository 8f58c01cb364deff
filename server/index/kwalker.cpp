#include "index/kwalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <type_traits>
#include <unordered_map>

#include "index/kblockcolumn.h"
#include "index/kindexparallel.h"
#include "index/klongpath.h"
#include "kthreadpool.h"

namespace ktarvex {
namespace server {

namespace {

bool isPseudoFs(long type)
{
    switch (static_cast<unsigned long>(type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case PSTOREFS_MAGIC:
        case BPF_FS_MAGIC:
        case 0x62656570UL:  // configfs
        case 0x65735543UL:  // fusectl
        case 0x19800202UL:  // mqueue
        case HUGETLBFS_MAGIC:
        case BINFMTFS_MAGIC:
        case AUTOFS_SUPER_MAGIC:
        case EFIVARFS_MAGIC:
        case SELINUX_MAGIC:
        case NSFS_MAGIC:
            return true;
        default:
            return false;
    }
}

bool isNetworkFs(long type)
{
    switch (static_cast<unsigned long>(type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFF534D42UL:  // cifs
        case 0xFE534D42UL:  // smb2
        case AFS_SUPER_MAGIC:
        case CODA_SUPER_MAGIC:
        case NCP_SUPER_MAGIC:
        case 0x00c36400UL:  // ceph
        case V9FS_MAGIC:
            return true;
        default:
            return false;
    }
}

struct FsInfo
{
    bool ok = false;
    bool pseudo = false;
    bool local = true;
};

FsInfo fsInfo(const std::string& path)
{
    struct statfs sfs;
    FsInfo info;
    if (!statfsLongPath(path, &sfs))
        return info;
    info.ok = true;
    info.pseudo = isPseudoFs(sfs.f_type);
    info.local = !isNetworkFs(sfs.f_type);
    return info;
}

int64_t mtimeOf(const struct stat& st)
{
    return int64_t(st.st_mtim.tv_sec);
}

uint8_t kindFlags(const struct stat& st, bool local)
{
    uint8_t f = S_ISDIR(st.st_mode) ? kEntryDir : 0;
    if (local)
        f |= kEntryLocal;
    return f;
}

std::string childPath(const std::string& dir, const char* name)
{
    std::string p = dir;
    if (p.empty() || p.back() != '/')
        p += '/';
    p += name;
    return p;
}

struct linux_dirent64
{
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// A walk in progress: workers pop folders, read them, push the subfolders.
class Walk
{
public:
    Walk(const KWalkOptions& options) : m_options(options), m_filter(options) {}

    // A folder being walked and those above it, to tell a bind mount that leads back up (a
    // file system loop, as find calls it) from a folder of its own.
    struct Folder
    {
        Folder(dev_t d, ino_t i, std::shared_ptr<const Folder> u) : dev(d), ino(i), up(std::move(u))
        {
        }
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder()
        {
            if (fd >= 0) {
                ::close(fd);
                held->fetch_sub(1, std::memory_order_relaxed);
            }
        }
        dev_t dev;
        ino_t ino;
        std::shared_ptr<const Folder> up;
        // Kept open while its subfolders wait, which then open relative to it instead of
        // looking up every folder above them again.
        mutable int fd = -1;
        mutable std::atomic<int>* held = nullptr;
    };

    struct Task
    {
        std::string path;
        uint64_t self;  // reference of the folder's own entry
        dev_t dev;      // the file system the walk stays on
        bool local;
        bool followLink = false;  // a root that is a symlink
        std::shared_ptr<const Folder> folder;
        bool top = false;
    };

    static bool inChain(const Folder* f, dev_t dev, ino_t ino)
    {
        for (; f; f = f->up.get())
            if (f->dev == dev && f->ino == ino)
                return true;
        return false;
    }

    // The folders above a subtree's top, so that a loop back above it is seen too.
    static std::shared_ptr<const Folder> foldersAbove(const std::string& path)
    {
        std::shared_ptr<const Folder> chain;
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            struct stat st;
            if (lstatLongPath(path.substr(0, slash), &st))
                chain = std::make_shared<const Folder>(st.st_dev, st.st_ino, chain);
        }
        struct stat st;
        if (::stat("/", &st) == 0)
            chain = std::make_shared<const Folder>(st.st_dev, st.st_ino, chain);
        return chain;
    }

    // Per worker output; parents are references (worker << 40 | index) resolved at the end. A
    // folder's entries are added one after another, so a parent is kept once per run of them.
    struct Out
    {
        struct Run
        {
            uint64_t parent;
            size_t count;
        };
        KBlockColumn<char> names;
        KBlockColumn<uint32_t> nameEnd;
        std::vector<Run> runs;
        KBlockColumn<int64_t> size, mtime;
        KBlockColumn<uint8_t> flags;
        uint64_t dirsRead = 0;
        std::vector<std::string> unreadable;
        std::vector<std::string> loops;
        KWalkFolder* listing = nullptr;  // the folder being read goes there instead

        uint64_t add(unsigned worker, const char* name, size_t len, uint64_t parentRef, int64_t s,
                     int64_t t, uint8_t f)
        {
            if (listing) {
                listing->names.append(name, len);
                listing->nameEnd.push_back(uint32_t(listing->names.size()));
                listing->size.push_back(s);
                listing->mtime.push_back(t);
                listing->flags.push_back(f);
                return listing->count() - 1;
            }
            names.append(name, len);
            nameEnd.push_back(uint32_t(names.size()));
            if (runs.empty() || runs.back().parent != parentRef)
                runs.push_back({parentRef, 0});
            ++runs.back().count;
            size.push_back(s);
            mtime.push_back(t);
            flags.push_back(f);
            return (uint64_t(worker) << 40) | (flags.size() - 1);
        }
    };

    static constexpr uint64_t kNoRef = ~uint64_t(0);

    KWalkResult run(const std::vector<std::pair<std::string, bool>>& tops)
    {
        m_workers = indexThreads();
        m_out.resize(m_workers + 1);
        if (m_options.listFolder) {
            m_listings.resize(m_workers);
            for (unsigned w = 0; w < m_workers; ++w)
                m_out[w].listing = &m_listings[w];
        }
        Out& topOut = m_out[m_workers];
        for (const auto& [path, asRoot] : tops) {
            struct stat st;
            const FsInfo fs = fsInfo(path);
            // A root may be a symlink (a home folder often is): followed once, here.
            const bool isLink = asRoot && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            if (!(isLink ? ::stat(path.c_str(), &st) == 0 : lstatLongPath(path, &st)) ||
                !S_ISDIR(st.st_mode) || m_filter.excludedPath(path) || fs.pseudo) {
                m_skipped.push_back(path);
                continue;
            }
            std::string name = path;
            if (!asRoot) {
                const size_t slash = path.find_last_of('/');
                name = slash == std::string::npos ? path : path.substr(slash + 1);
            }
            uint8_t flags = kindFlags(st, fs.local);
            if (asRoot)
                flags |= kEntryRoot;
            const uint64_t ref =
                topOut.add(m_workers, name.data(), name.size(), kNoRef, 0, mtimeOf(st), flags);
            std::shared_ptr<const Folder> above = asRoot ? nullptr : foldersAbove(path);
            // A subtree walked on its own may itself be a mount of a folder above it.
            if (inChain(above.get(), st.st_dev, st.st_ino)) {
                m_out[m_workers].loops.push_back(path);
                continue;
            }
            auto folder = std::make_shared<const Folder>(st.st_dev, st.st_ino, above);
            queue(Task{path, ref, st.st_dev, fs.local, isLink, std::move(folder), true});
        }
        m_pending = m_stack.size() + m_unwatched.size();
        // Threads of the walk's own: they wait on the disk for minutes, which would keep the
        // shared pool from the searches' parallel loops. The caller walks too.
        KThreadPool walkers(m_workers - 1);
        walkers.forEach(m_workers, [this](size_t w) { work(unsigned(w)); });
        return merge();
    }

private:
    // A folder to read; with beforeRead set, it is watched first.
    void queue(Task&& task)
    {
        if (m_options.beforeRead)
            m_unwatched.push_back(std::move(task));
        else
            m_stack.push_back(std::move(task));
    }

    // Workers take turns at watching, a batch at a time: inotify serializes every watch added
    // to one instance, and workers adding them at once spun on its lock instead of walking. The
    // others read in the meantime; no thread of its own, which could wait for a core while
    // every worker waits for it.
    void work(unsigned w)
    {
        constexpr size_t kWatchBatch = 64;
        std::vector<char> buffer(1 << 16);
        std::vector<Task> found, batch;
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                for (Task& t : batch)
                    m_stack.push_back(std::move(t));
                if (!batch.empty()) {
                    m_watching = false;
                    m_cv.notify_all();
                }
                batch.clear();
                m_cv.wait(lock, [&] {
                    return !m_stack.empty() || (!m_unwatched.empty() && !m_watching) ||
                           m_pending == 0;
                });
                if (!m_unwatched.empty() && !m_watching) {
                    // Newest first, as the workers take them: the walk stays depth-first.
                    const size_t n = std::min(kWatchBatch, m_unwatched.size());
                    batch.assign(std::make_move_iterator(m_unwatched.end() - ptrdiff_t(n)),
                                 std::make_move_iterator(m_unwatched.end()));
                    m_unwatched.resize(m_unwatched.size() - n);
                    m_watching = true;
                } else if (m_stack.empty()) {
                    return;
                } else {
                    task = std::move(m_stack.back());
                    m_stack.pop_back();
                }
            }
            if (!batch.empty()) {
                if (!cancelled())
                    for (const Task& t : batch)
                        m_options.beforeRead(t.path, t.followLink);
                continue;
            }
            if (!cancelled())
                readDir(w, task, buffer, found);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending += found.size();
            const size_t added = found.size();
            for (Task& t : found)
                queue(std::move(t));
            found.clear();
            // Wake only whom there is work for: a dozen threads woken for every folder cost more
            // than reading it. New folders to watch are taken by this worker's next turn.
            if (--m_pending == 0)
                m_cv.notify_all();
            else if (!m_options.beforeRead)
                for (size_t i = 0; i < added; ++i)
                    m_cv.notify_one();
        }
    }

    bool cancelled() const
    {
        return m_options.cancel && m_options.cancel->load(std::memory_order_relaxed);
    }

    int openDir(const Task& task) const
    {
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (task.followLink ? 0 : O_NOFOLLOW);
        const Folder* up = task.folder->up.get();
        if (up && up->fd >= 0)
            return ::openat(up->fd, task.path.c_str() + task.path.rfind('/') + 1, flags);
        return openLongPath(task.path, flags);
    }

    // Published to the subfolders' readers with them, under m_mutex.
    void keepOrClose(const Task& task, int fd, bool hasSubfolders)
    {
        // Folders of one level wait side by side, so few stay open at once; the cap keeps a
        // wide tree within the process's descriptors all the same.
        constexpr int kMaxHeld = 256;
        if (hasSubfolders && m_held.fetch_add(1, std::memory_order_relaxed) < kMaxHeld) {
            task.folder->fd = fd;
            task.folder->held = &m_held;
            return;
        }
        if (hasSubfolders)
            m_held.fetch_sub(1, std::memory_order_relaxed);
        ::close(fd);
    }

    void readDir(unsigned w, const Task& task, std::vector<char>& buffer, std::vector<Task>& found)
    {
        const int fd = openDir(task);
        Out& out = m_out[w];
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM)
                out.unreadable.push_back(task.path);
            return;
        }
        ++out.dirsRead;
        const size_t countBefore = out.flags.size();
        const bool checkPaths = m_filter.hasExcludedChild(task.path);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            for (long pos = 0; pos < n;) {
                const auto* d = reinterpret_cast<const linux_dirent64*>(buffer.data() + pos);
                pos += d->d_reclen;
                const char* name = d->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                    continue;
                if (m_filter.excludedName(name))
                    continue;
                if (checkPaths && m_filter.excludedPath(childPath(task.path, name)))
                    continue;
                struct stat st;
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                const bool isDir = S_ISDIR(st.st_mode);
                bool local = task.local;
                bool descend = isDir;
                std::string sub;
                if (isDir && st.st_dev != task.dev) {
                    sub = childPath(task.path, name);
                    const FsInfo fs = fsInfo(sub);
                    local = fs.local;
                    descend = m_options.followMounts && fs.ok && !fs.pseudo;
                }
                const uint64_t ref =
                    out.add(w, name, strlen(name), task.self, isDir ? 0 : int64_t(st.st_size),
                            mtimeOf(st), kindFlags(st, local));
                if (descend) {
                    if (sub.empty())
                        sub = childPath(task.path, name);
                    if (inChain(task.folder.get(), st.st_dev, st.st_ino)) {
                        out.loops.push_back(std::move(sub));
                        continue;
                    }
                    auto folder = std::make_shared<const Folder>(st.st_dev, st.st_ino, task.folder);
                    found.push_back(
                        Task{std::move(sub), ref, st.st_dev, local, false, std::move(folder)});
                }
            }
        }
        keepOrClose(task, fd, !found.empty());
        if (KWalkFolder* l = out.listing) {
            l->path = task.path;
            l->top = task.top;
            l->tag = task.self;
            l->tags.assign(l->count(), 0);
            m_options.listFolder(*l);
            for (Task& t : found)
                t.self = l->tags[t.self];
            if (m_options.progress)
                m_options.progress->fetch_add(l->count(), std::memory_order_relaxed);
            l->clear();
            return;
        }
        if (m_options.progress)
            m_options.progress->fetch_add(out.flags.size() - countBefore,
                                          std::memory_order_relaxed);
    }

    void joinParents(const std::vector<unsigned>& order, const std::vector<uint32_t>& base,
                     size_t total, std::vector<uint32_t>& parent)
    {
        parent.reserve(total);
        for (unsigned w : order) {
            for (const Out::Run& run : m_out[w].runs)
                parent.insert(parent.end(), run.count,
                              run.parent == kNoRef
                                  ? KRawEntries::kNoParent
                                  : base[run.parent >> 40] +
                                        uint32_t(run.parent & ((uint64_t(1) << 40) - 1)));
            std::vector<Out::Run>().swap(m_out[w].runs);
        }
    }

    KWalkResult merge()
    {
        KWalkResult result;
        result.cancelled = cancelled();
        result.skippedRoots = std::move(m_skipped);
        // The top entries go first so that entry 0 is the subtree's own folder.
        std::vector<unsigned> order;
        order.push_back(m_workers);
        for (unsigned w = 0; w < m_workers; ++w)
            order.push_back(w);
        std::vector<uint32_t> base(m_out.size(), 0), nameBase(m_out.size(), 0);
        size_t total = 0, nameBytes = 0;
        for (unsigned w : order) {
            base[w] = uint32_t(total);
            nameBase[w] = uint32_t(nameBytes);
            total += m_out[w].flags.size();
            nameBytes += m_out[w].names.size();
        }
        // Each worker's copy of a column is freed once it is in, so the walk's lists and the
        // index never stand side by side whole; the columns are joined side by side, as one
        // thread copying and faulting in the whole walk was a tenth of the time to searchable.
        KRawEntries& raw = result.entries;
        auto join = [&](auto& to, auto column) {
            to.reserve(total);
            for (unsigned w : order)
                (m_out[w].*column).drain([&](const auto* v, size_t n) {
                    to.insert(to.end(), v, v + n);
                });
        };
        const std::function<void()> columns[] = {
            [&] { joinParents(order, base, total, raw.parent); },
            [&] { join(raw.size, &Out::size); },
            [&] { join(raw.mtime, &Out::mtime); },
            [&] { join(raw.flags, &Out::flags); },
            [&] {
                raw.names.reserve(nameBytes);
                for (unsigned w : order)
                    m_out[w].names.drain([&](const char* c, size_t n) { raw.names.append(c, n); });
            },
            [&] {
                raw.nameEnd.reserve(total);
                for (unsigned w : order)
                    m_out[w].nameEnd.drain([&](const uint32_t* e, size_t n) {
                        for (size_t i = 0; i < n; ++i)
                            raw.nameEnd.push_back(nameBase[w] + e[i]);
                    });
            },
            [&] {
                raw.nodeId.resize(total);
                std::iota(raw.nodeId.begin(), raw.nodeId.end(), 0u);
            },
        };
        parallelFor(std::size(columns), [&](size_t c) { columns[c](); });
        for (unsigned w : order) {
            Out& o = m_out[w];
            result.dirsRead += o.dirsRead;
            for (std::string& d : o.unreadable)
                result.unreadableDirs.push_back(std::move(d));
            for (std::string& d : o.loops)
                result.loopDirs.push_back(std::move(d));
            o = Out();
        }
        return result;
    }

    const KWalkOptions& m_options;
    KWalkFilter m_filter;
    unsigned m_workers = 1;
    std::vector<Out> m_out;
    std::vector<KWalkFolder> m_listings;  // one per worker, with listFolder
    std::atomic<int> m_held{0};  // folders kept open for their subfolders; outlives the tasks
    std::mutex m_mutex;
    std::condition_variable m_cv;   // a folder to read or to watch, or the walk's end
    std::vector<Task> m_stack;      // watched, ready to read
    std::vector<Task> m_unwatched;  // waiting for their watch
    bool m_watching = false;        // a worker is adding watches
    size_t m_pending = 0;           // folders queued or being read
    std::vector<std::string> m_skipped;
};

bool hasGlob(const std::string& s)
{
    return s.find_first_of("*?[") != std::string::npos;
}

}  // namespace

KWalkFilter::KWalkFilter(const KWalkOptions& options)
{
    for (const std::string& p : options.excludedPaths) {
        if (p.empty())
            continue;
        m_paths.insert(p);
        const size_t slash = p.find_last_of('/');
        m_parents.insert(slash == 0 ? std::string("/") : p.substr(0, slash));
    }
    for (const std::string& n : options.excludedNames) {
        if (hasGlob(n))
            m_patterns.push_back(n);
        else
            m_exactNames.insert(n);
    }
}

bool KWalkFilter::excludedName(const char* name) const
{
    if (!m_exactNames.empty() && m_exactNames.count(name))
        return true;
    for (const std::string& p : m_patterns)
        if (::fnmatch(p.c_str(), name, FNM_PERIOD) == 0)
            return true;
    return false;
}

bool KWalkFilter::excludedPath(const std::string& path) const
{
    if (m_paths.empty())
        return false;
    if (m_paths.count("/"))
        return true;
    for (size_t end = path.size(); end > 0;) {
        if (m_paths.count(path.substr(0, end)))
            return true;
        const size_t slash = path.rfind('/', end - 1);
        if (slash == std::string::npos || slash == 0)
            break;
        end = slash;
    }
    return false;
}

bool KWalkFilter::hasExcludedChild(const std::string& dir) const
{
    return m_parents.count(dir) > 0;
}

KWalkResult KWalker::walkRoots(const std::vector<std::string>& roots, const KWalkOptions& options)
{
    // A root inside another root would be listed twice.
    std::vector<std::pair<std::string, bool>> tops;
    for (const std::string& r : roots) {
        bool nested = false;
        for (const std::string& other : roots) {
            if (&other != &r && other.size() < r.size() && r.compare(0, other.size(), other) == 0 &&
                (other == "/" || r[other.size()] == '/'))
                nested = true;
            if (&other < &r && other == r)
                nested = true;
        }
        if (!nested)
            tops.emplace_back(r, true);
    }
    Walk walk(options);
    return walk.run(tops);
}

KWalkResult KWalker::walkSubtree(const std::string& dir, const KWalkOptions& options)
{
    Walk walk(options);
    return walk.run({{dir, false}});
}

bool KWalker::statEntry(const std::string& path, int64_t* size, int64_t* mtime, uint8_t* flags)
{
    struct stat st;
    if (!lstatLongPath(path, &st))
        return false;
    *size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
    *mtime = mtimeOf(st);
    *flags = kindFlags(st, fsInfo(path).local);
    return true;
}

}  // namespace server
}  // namespace ktarvex
