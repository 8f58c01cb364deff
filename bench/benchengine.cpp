// The plug-in as a host uses it, against the running server: request round trip, a large page,
// live updates. Each beside what the bare mechanism underneath costs on the same bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchcommon.h"
#include "benchtool.h"
#include "engineplugin.h"
#include "iksearchengine.h"
#include "kipcserver.h"
#include "ksearchresult.h"
#include "ktarvexservices.h"

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;
using pellum::tarvex::KTarvexIPCSearchEntry;

namespace bench {
namespace {

constexpr size_t kFrameHeader = 9;  // length, kind, id
constexpr int kPageSize = 10000;

using Protocol = TCompactProtocolT<TMemoryBuffer>;

// A message exactly as a stub or processor of the service writes it.
template <typename Body>
std::string message(const char* name, apache::thrift::protocol::TMessageType type, const Body& body)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    Protocol protocol(buffer);
    protocol.writeMessageBegin(name, type, 1);
    body.write(&protocol);
    protocol.writeMessageEnd();
    return buffer->getBufferAsString();
}

// Moves exactly size bytes through a blocking socket in either direction.
template <typename Io, typename Buffer>
bool transferAll(Io io, int fd, Buffer data, size_t size)
{
    while (size > 0) {
        const ssize_t n = io(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}
bool writeAll(int fd, const char* data, size_t size)
{
    return transferAll(::write, fd, data, size);
}
bool readAll(int fd, char* data, size_t size)
{
    return transferAll(::read, fd, data, size);
}

std::string frame(size_t totalSize)
{
    std::string f(totalSize, '\0');
    const uint32_t length = uint32_t(totalSize - 4);
    f[0] = char(length >> 24);
    f[1] = char(length >> 16);
    f[2] = char(length >> 8);
    f[3] = char(length);
    return f;
}

// A reader of length-prefixed frames in its own process that answers each with a frame of a
// fixed size: the least any request-reply over a local stream socket can cost.
class EchoPeer
{
public:
    EchoPeer(size_t replySize)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const std::string reply = frame(replySize);
            std::vector<char> in;
            for (;;) {
                char header[4];
                if (!readAll(fds[1], header, 4)) {
                    ::_exit(0);
                }
                const uint32_t length = uint32_t(uint8_t(header[0])) << 24 |
                                        uint32_t(uint8_t(header[1])) << 16 |
                                        uint32_t(uint8_t(header[2])) << 8 | uint8_t(header[3]);
                in.resize(length);
                if (!readAll(fds[1], in.data(), length) ||
                    !writeAll(fds[1], reply.data(), reply.size())) {
                    ::_exit(0);
                }
            }
        }
        ::close(fds[1]);
        m_fd = fds[0];
    }
    ~EchoPeer()
    {
        ::close(m_fd);
        ::waitpid(m_pid, nullptr, 0);
    }
    double roundTrip(const std::string& request, std::string* reply)
    {
        const double t0 = nowMs();
        if (!writeAll(m_fd, request.data(), request.size()) ||
            !readAll(m_fd, &(*reply)[0], reply->size())) {
            std::fprintf(stderr, "ktarvex-bench: the echo peer went away\n");
            std::exit(1);
        }
        return nowMs() - t0;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// The plug-in, loaded the way a host loads it, and waits on its signals.
class Host
{
public:
    explicit Host(IKSearchEngine* engine) : m_engine(engine)
    {
        QObject::connect(engine, &IKSearchEngine::initialized, [this] {
            m_ready = true;
            wake();
        });
        QObject::connect(engine, &IKSearchEngine::searchDataChanged, [this] {
            ++m_changes;
            wake();
        });
        QObject::connect(engine, &IKSearchEngine::disconnected, [this] {
            m_lost = true;
            wake();
        });
        QObject::connect(engine, &IKSearchEngine::sigFilesCount, [this](int count) {
            m_filesCount = count;
            ++m_counts;
            // A chain of requests wakes its waiter only at the end: leaving and entering the
            // loop on every answer would be the benchmark's cost, not the engine's.
            if (!m_onCount || m_onCount(count)) {
                wake();
            }
        });
        QObject::connect(engine, &IKSearchEngine::sigFileResults,
                         [this](const QVector<KSearchResult>& page) {
                             m_page = page;
                             ++m_pages;
                             if (!m_onPage || m_onPage(page)) {
                                 wake();
                             }
                         });
    }
    // Runs the event loop until done() or the time is up; wakes on every signal of the engine.
    bool await(const std::function<bool()>& done, int timeoutMs)
    {
        const double end = nowMs() + timeoutMs;
        while (!done()) {
            if (m_lost || nowMs() > end) {
                return false;
            }
            QEventLoop loop;
            m_loop = &loop;
            QTimer::singleShot(std::max(1, int(end - nowMs())), &loop, &QEventLoop::quit);
            loop.exec();
            m_loop = nullptr;
        }
        return true;
    }
    bool connect()
    {
        m_engine->initial(false);
        return await([this] { return m_ready || m_engine->isInitialized(); }, 120000);
    }
    // A search, then its file count: the count comes after the search has finished.
    int searchAndCount(const QString& keyword)
    {
        m_engine->searchAll(keyword);
        return count();
    }
    int count()
    {
        const uint64_t before = m_counts;
        m_engine->getFilesCount();
        if (!await([&] { return m_counts > before; }, 60000)) {
            std::fprintf(stderr, "ktarvex-bench: no file count from the server\n");
            std::exit(1);
        }
        return m_filesCount;
    }
    // Each answer sends the next request from the slot, as a host driving the engine would.
    std::vector<double> chainedCounts(int count)
    {
        std::vector<double> samples;
        samples.reserve(size_t(count));
        double sent = 0;
        m_onCount = [&](int) {
            samples.push_back(nowMs() - sent);
            if (int(samples.size()) >= count) {
                return true;
            }
            sent = nowMs();
            m_engine->getFilesCount();
            return false;
        };
        sent = nowMs();
        m_engine->getFilesCount();
        const bool ok = await([&] { return int(samples.size()) >= count; }, 60000);
        m_onCount = nullptr;
        if (!ok) {
            std::fprintf(stderr, "ktarvex-bench: the file counts stopped coming\n");
            std::exit(1);
        }
        return samples;
    }
    double page(int index, int range, QVector<KSearchResult>* out)
    {
        const uint64_t before = m_pages;
        const double t0 = nowMs();
        m_engine->getFileResults(index, range);
        if (!await([&] { return m_pages > before; }, 60000)) {
            std::fprintf(stderr, "ktarvex-bench: no page from the server\n");
            std::exit(1);
        }
        const double ms = nowMs() - t0;
        *out = m_page;
        return ms;
    }
    // Pages asked each from the slot that received the one before, as a host listing its hits
    // asks them; the time of each from its request to its signal, and the pages.
    std::vector<double> chainedPages(const std::vector<int>& indexes,
                                     std::vector<QVector<KSearchResult>>* pages)
    {
        std::vector<double> samples;
        double sent = 0;
        m_onPage = [&](const QVector<KSearchResult>& page) {
            samples.push_back(nowMs() - sent);
            pages->push_back(page);
            if (samples.size() >= indexes.size()) {
                return true;
            }
            sent = nowMs();
            m_engine->getFileResults(indexes[samples.size()], kPageSize);
            return false;
        };
        sent = nowMs();
        m_engine->getFileResults(indexes.front(), kPageSize);
        const bool ok = await([&] { return samples.size() >= indexes.size(); }, 60000);
        m_onPage = nullptr;
        if (!ok) {
            std::fprintf(stderr, "ktarvex-bench: the pages stopped coming\n");
            std::exit(1);
        }
        return samples;
    }
    uint64_t changes() const { return m_changes; }

private:
    void wake()
    {
        if (m_loop) {
            m_loop->quit();
        }
    }

    IKSearchEngine* m_engine;
    QEventLoop* m_loop = nullptr;
    bool m_ready = false, m_lost = false;
    uint64_t m_changes = 0, m_counts = 0, m_pages = 0;
    int m_filesCount = -1;
    std::function<bool(int)> m_onCount;  // true: wake the waiter
    std::function<bool(const QVector<KSearchResult>&)> m_onPage;
    QVector<KSearchResult> m_page;
};

std::string pageReply(const QVector<KSearchResult>& page)
{
    pellum::tarvex::ktarvexservices_getFileResults_result result;
    for (const KSearchResult& r : page) {
        KTarvexIPCSearchEntry e;
        e.m_name = r.name.toStdString();
        e.m_path = r.path.toStdString();
        e.m_fileSize = r.fileSize;
        e.m_lastModifyTime = r.lastModifyTime;
        result.success.push_back(std::move(e));
    }
    result.__isset.success = true;
    return message("getFileResults", T_REPLY, result);
}

// What the stub does with a reply, minus the channel: the generated reader over the bytes.
double decodeOnce(const std::string& bytes, size_t* entries)
{
    const double t0 = nowMs();
    auto buffer =
        std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                        uint32_t(bytes.size()), TMemoryBuffer::OBSERVE);
    Protocol protocol(buffer);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    protocol.readMessageBegin(name, type, seqid);
    std::vector<KTarvexIPCSearchEntry> out;
    pellum::tarvex::ktarvexservices_getFileResults_presult result;
    result.success = &out;
    result.read(&protocol);
    protocol.readMessageEnd();
    const double ms = nowMs() - t0;
    *entries = out.size();
    return ms;
}

void touch(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "ktarvex-bench: cannot create %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    ::close(fd);
}

// Blocks of each side in turn.
void roundTrips(Host& host, EchoPeer& peer, int runs, size_t requestSize, size_t replySize)
{
    const int hits = host.searchAndCount(QString::fromLatin1(kSelectiveMarker));
    constexpr int kBlock = 500;
    std::vector<double> ours, raw;
    const std::string request = frame(requestSize);
    std::string reply(replySize, '\0');
    for (int r = 0; r < runs + 1; ++r) {
        std::vector<double> o = host.chainedCounts(kBlock);
        std::vector<double> p;
        for (int i = 0; i < kBlock; ++i) {
            p.push_back(peer.roundTrip(request, &reply));
        }
        if (r > 0) {
            ours.insert(ours.end(), o.begin(), o.end());
            raw.insert(raw.end(), p.begin(), p.end());
        }
    }
    const std::string sizes = ",\"request_bytes\":" + std::to_string(requestSize) +
                              ",\"reply_bytes\":" + std::to_string(replySize) +
                              ",\"hits\":" + std::to_string(hits);
    publish("roundtrip/engine", summarize(ours), "ms", sizes);
    publish("roundtrip/socket", summarize(raw), "ms", sizes);
}

// A page of hits, against decoding the same reply bytes: pages in turn, as a host paging
// through its hits reads them, and pages right after a count, which nothing has read ahead.
bool pages(Host& host, int runs)
{
    const int broad = host.searchAndCount(QString::fromLatin1(kUnselectiveMarker));
    if (broad < 2 * kPageSize) {
        std::fprintf(stderr, "ktarvex-bench: only %d file hits, a page needs %d\n", broad,
                     kPageSize);
        return false;
    }
    QVector<KSearchResult> page;
    std::vector<double> pageMs, decodeMs, coldMs, coldDecodeMs;
    size_t replyBytes = 0;
    int index = 0;
    auto next = [&] {
        // Different pages each time, so no side profits from a page it has seen.
        index += kPageSize;
        if (index + kPageSize > broad) {
            index = 0;
        }
        return index;
    };
    // Each page against decoding its own bytes.
    auto record = [&](const QVector<KSearchResult>& got, double ms, bool cold) {
        const std::string bytes = pageReply(got);
        size_t decoded = 0;
        const double dms = decodeOnce(bytes, &decoded);
        if (got.size() != kPageSize || decoded != size_t(kPageSize)) {
            std::fprintf(stderr, "ktarvex-bench: short page (%d, %zu)\n", int(got.size()), decoded);
            return false;
        }
        (cold ? coldMs : pageMs).push_back(ms);
        (cold ? coldDecodeMs : decodeMs).push_back(dms);
        replyBytes = std::max(replyBytes, bytes.size() + kFrameHeader);
        return true;
    };
    // In turn: chains of pages, each asked from the slot of the one before; the first of a
    // chain follows the bench's own work and is not counted.
    constexpr size_t kChain = 3;
    for (int r = 0; r < runs + 1; ++r) {
        std::vector<int> indexes;
        if (index + int(kChain + 1) * kPageSize > broad) {
            index = 0;  // a chain never wraps, so each page carries on from the one before
        }
        for (size_t i = 0; i < kChain; ++i) {
            indexes.push_back(next());
        }
        std::vector<QVector<KSearchResult>> got;
        const std::vector<double> ms = host.chainedPages(indexes, &got);
        for (size_t i = 1; r > 0 && i < kChain; ++i) {
            if (!record(got[i], ms[i], false)) {
                return false;
            }
        }
    }
    for (int r = 0; r < runs + 1; ++r) {
        host.count();
        const double ms = host.page(next(), kPageSize, &page);
        if (r > 0 && !record(page, ms, true)) {
            return false;
        }
    }
    const std::string pageInfo = ",\"entries\":" + std::to_string(kPageSize) +
                                 ",\"reply_bytes\":" + std::to_string(replyBytes);
    publish("page/engine", summarize(pageMs), "ms", pageInfo);
    publish("page/decode", summarize(decodeMs), "ms", pageInfo);
    publish("page/engine-cold", summarize(coldMs), "ms", pageInfo);
    publish("page/decode-cold", summarize(coldDecodeMs), "ms", pageInfo);
    return true;
}

// From creating a file to the hit being there.
bool liveUpdates(Host& host, int runs, const std::string& liveDir)
{
    std::vector<double> latency;
    int noticed = 0;
    const int liveRuns = std::max(3, runs);
    for (int r = 0; r < liveRuns; ++r) {
        const std::string word =
            "livezqprobe" + std::to_string(::getpid()) + "x" + std::to_string(r);
        if (host.searchAndCount(QString::fromStdString(word)) != 0) {
            std::fprintf(stderr, "ktarvex-bench: %s is already indexed\n", word.c_str());
            return false;
        }
        const std::string path = liveDir + "/" + word + ".txt";
        const double t0 = nowMs();
        touch(path);
        double seen = -1;
        while (seen < 0 && nowMs() - t0 < 10000) {
            // As a host showing these results: wait for the server's change notice (or look
            // again now and then), read the count, and search again if it is unchanged.
            const uint64_t changes = host.changes();
            host.await([&] { return host.changes() > changes; }, 250);
            const bool notice = host.changes() > changes;
            if (host.count() > 0 || host.searchAndCount(QString::fromStdString(word)) > 0) {
                seen = nowMs() - t0;
                noticed += notice ? 1 : 0;
            }
        }
        ::unlink(path.c_str());
        if (seen < 0) {
            std::fprintf(stderr, "ktarvex-bench: %s not visible after 10 s\n", path.c_str());
            seen = 10000;
        }
        latency.push_back(seen);
        // Let the removal pass through before the next probe.
        host.await([] { return false; }, 1500);
    }
    publish("live/visible", summarize(latency), "ms",
            ",\"after_notice\":" + std::to_string(noticed));
    return true;
}

// Entries shaped like the generated trees' (a name of about 30 bytes with some non-ASCII
// letters, a path of about 170), so a page is about as many bytes as the server's.
QVector<KSearchResult> syntheticPage()
{
    static const char* const words[] = {"alpha", "banner",   "façade",   "jalapeño", "report",
                                        "ÉTÉ",   "brochure", "customer", "slides",   "ivory"};
    QVector<KSearchResult> page;
    page.reserve(kPageSize);
    for (int i = 0; i < kPageSize; ++i) {
        QString dir = QStringLiteral("/var/tmp/ktarvex-bench/tree-1000000");
        for (int level = 0; level < 6; ++level) {
            dir += QLatin1Char('/') + QString::fromUtf8(words[(i + level * 3) % 10]) +
                   QStringLiteral(".%1").arg((i * 7 + level) % 97) + QStringLiteral("-dir");
        }
        KSearchResult r;
        r.name = QString::fromUtf8(words[i % 10]) + QLatin1Char('_') +
                 QString::fromUtf8(words[(i / 10) % 10]) + QStringLiteral("-%1.pdf").arg(i);
        r.path = dir + QLatin1Char('/') + r.name;
        r.fileSize = 1000 + i;
        r.lastModifyTime = 1700000000 + i;
        page.append(r);
    }
    return page;
}

// Stands in for the server, in a thread of this process: holds the instance lock, listens on
// the server's endpoint and answers initial and getFileResults with bytes made beforehand, so
// everything measured against it is the client's: reading the frames, decoding, converting,
// and the hop to the engine's thread.
class CannedServer
{
public:
    CannedServer(std::string pageReplyBytes) : m_page(std::move(pageReplyBytes))
    {
        pellum::tarvex::ktarvexservices_initial_result initialResult;
        initialResult.success = true;
        initialResult.__isset.success = true;
        m_initial = message("initial", T_REPLY, initialResult);
    }
    ~CannedServer()
    {
        if (m_listen >= 0) {
            ::shutdown(m_listen, SHUT_RDWR);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (int fd : {m_listen, m_lock}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // In the runtime folder of the environment the plug-in will see.
    bool start()
    {
        const QString endpoint = KIPCServer::endpointPath(L"__Tarvex__Server__");
        if (endpoint.isEmpty()) {
            return false;
        }
        const QByteArray lockPath =
            QFile::encodeName(QFileInfo(endpoint).absolutePath() + "/__KTARVEX_INSTANCE__.lock");
        m_lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        sockaddr_un address{};
        const QByteArray path = QFile::encodeName(endpoint);
        if (size_t(path.size()) >= sizeof(address.sun_path)) {
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        ::unlink(path.constData());
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0 ||
            ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listen, 4) != 0) {
            return false;
        }
        m_thread = std::thread([this] { serve(); });
        return true;
    }

private:
    void serve()
    {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // As the server's own sockets (host/src/kipcserver.cpp).
        const int sendBuffer = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        std::vector<char> in;
        for (;;) {
            char header[kFrameHeader];
            if (!readAll(fd, header, sizeof(header))) {
                break;
            }
            const uint32_t length = readBigEndian(header);
            if (length < 5) {
                break;
            }
            in.resize(length - 5);
            if (!readAll(fd, in.data(), in.size())) {
                break;
            }
            const std::string* reply = nullptr;
            if (header[4] == 1 && isCall(in, "initial")) {
                reply = &m_initial;
            } else if (header[4] == 1 && isCall(in, "getFileResults")) {
                reply = &m_page;
            }
            if (!reply) {
                continue;
            }
            std::string f = frame(kFrameHeader + reply->size());
            f[4] = 2;
            std::memcpy(&f[5], header + 5, 4);
            std::memcpy(&f[kFrameHeader], reply->data(), reply->size());
            if (!writeAll(fd, f.data(), f.size())) {
                break;
            }
        }
        ::close(fd);
    }
    static uint32_t readBigEndian(const char* p)
    {
        return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
               uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
    }
    // A compact message begins with two bytes, the sequence id and the name's length (varints).
    static bool isCall(const std::vector<char>& m, const std::string& name)
    {
        size_t at = 2;
        while (at < m.size() && (uint8_t(m[at]) & 0x80)) {
            ++at;
        }
        ++at;
        return at + 1 + name.size() <= m.size() && size_t(uint8_t(m[at])) == name.size() &&
               std::memcmp(&m[at + 1], name.data(), name.size()) == 0;
    }

    std::string m_page, m_initial;
    int m_lock = -1, m_listen = -1;
    std::thread m_thread;
};

// The plug-in from its folder, as the suite loads it; null (and said why) when it cannot be.
std::unique_ptr<ktarvex::cli::EnginePlugin> loadPlugin()
{
    QString error;
    std::unique_ptr<ktarvex::cli::EnginePlugin> plugin =
        ktarvex::cli::EnginePlugin::load(ktarvex::cli::EnginePlugin::defaultModulePath(), &error);
    if (!plugin) {
        std::fprintf(stderr, "ktarvex-bench: %s\n", qPrintable(error));
    }
    return plugin;
}

// The client's share of a page: the plug-in against CannedServer, with a private runtime and
// state folder so that neither a real server nor its log is touched.
int clientPage(int runs)
{
    QTemporaryDir base;
    if (!base.isValid()) {
        std::fprintf(stderr, "ktarvex-bench: no temporary folder\n");
        return 1;
    }
    for (const char* var : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                            "XDG_CACHE_HOME"}) {
        const QString dir = base.path() + QLatin1Char('/') + QString::fromLatin1(var);
        QDir().mkpath(dir);
        QFile::setPermissions(
            dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(var, QFile::encodeName(dir));
    }
    const QVector<KSearchResult> expected = syntheticPage();
    const std::string bytes = pageReply(expected);
    CannedServer server(bytes);
    if (!server.start()) {
        std::fprintf(stderr, "ktarvex-bench: the stand-in server could not listen\n");
        return 1;
    }
    std::unique_ptr<ktarvex::cli::EnginePlugin> plugin = loadPlugin();
    if (!plugin) {
        return 1;
    }
    std::vector<double> pageMs, decodeMs;
    {
        Host host(plugin->engine());
        if (!host.connect()) {
            std::fprintf(stderr, "ktarvex-bench: the stand-in server was not taken\n");
            return 1;
        }
        QVector<KSearchResult> page;
        for (int r = 0; r < runs + 1; ++r) {
            const double ms = host.page(0, kPageSize, &page);
            size_t decoded = 0;
            const double dms = decodeOnce(bytes, &decoded);
            if (page.size() != kPageSize || page.constLast().path != expected.constLast().path) {
                std::fprintf(stderr, "ktarvex-bench: the page came back wrong\n");
                return 1;
            }
            if (r > 0) {
                pageMs.push_back(ms);
                decodeMs.push_back(dms);
            }
        }
    }
    plugin.reset();
    const std::string info = ",\"entries\":" + std::to_string(kPageSize) +
                             ",\"reply_bytes\":" + std::to_string(bytes.size() + kFrameHeader);
    publish("page/client", summarize(pageMs), "ms", info);
    publish("page/client-decode", summarize(decodeMs), "ms", info);
    return 0;
}

}  // namespace

// engine RUNS PHASES [LIVE_DIR]: the server must be running with the tree indexed. PHASES is a
// comma-separated choice of roundtrip, page and live (live needs LIVE_DIR, a folder in the tree).
// The phase client stands alone and needs no server: the client's share of a page.
int runEngine(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktarvex-bench engine RUNS PHASES [LIVE_DIR]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[0]));
    const std::string phases = std::string(",") + argv[1] + ",";
    auto wanted = [&](const char* phase) {
        return phases.find(std::string(",") + phase + ",") != std::string::npos;
    };
    const std::string liveDir = argc >= 3 ? argv[2] : std::string();
    if (wanted("client")) {
        return clientPage(runs);
    }

    // The frames of getFilesCount, as sent over the channel.
    pellum::tarvex::ktarvexservices_getFilesCount_pargs countArgs;
    pellum::tarvex::ktarvexservices_getFilesCount_result countResult;
    countResult.success = int32_t(kSelectiveHits);
    countResult.__isset.success = true;
    const size_t requestSize = kFrameHeader + message("getFilesCount", T_CALL, countArgs).size();
    const size_t replySize = kFrameHeader + message("getFilesCount", T_REPLY, countResult).size();
    // Forked before Qt starts any thread.
    EchoPeer peer(replySize);

    std::unique_ptr<ktarvex::cli::EnginePlugin> plugin = loadPlugin();
    if (!plugin) {
        return 1;
    }
    Host host(plugin->engine());
    if (!host.connect()) {
        std::fprintf(stderr, "ktarvex-bench: the server did not become ready\n");
        return 1;
    }

    if (wanted("roundtrip")) {
        roundTrips(host, peer, runs, requestSize, replySize);
    }
    if (wanted("page") && !pages(host, runs)) {
        return 1;
    }
    if (wanted("live") && !liveDir.empty() && !liveUpdates(host, runs, liveDir)) {
        return 1;
    }
    plugin.reset();
    return 0;
}

}  // namespace bench
