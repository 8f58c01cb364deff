// A search server that misbehaves on request. It holds the instance lock, listens on the real
// endpoint and serves one host at a time; each argument METHOD=ACTION says what it does when a
// call of that method arrives (every other call is answered):
//   answer    reply normally
//   kill      die by SIGKILL before replying
//   exit      exit(0) before replying
//   stall     never reply, keep serving later calls
//   garbage   reply with a frame whose message cannot be decoded
//   badframe  send a frame longer than any frame may be
//   halfpage  send the first half of the reply frame, then die by SIGKILL
//   deaf      stop reading for good, keeping the connection open
// Prints "ready" once the endpoint accepts connections.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thrift/async/TAsyncProtocolProcessor.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "kipcserver.h"
#include "kplatform.h"
#include "ktarvexprotocol.h"
#include "ktarvexservices.h"

using apache::thrift::transport::TMemoryBuffer;
using Entry = pellum::tarvex::KTarvexIPCSearchEntry;

namespace {

// Pages long enough that half of one is still many socket buffers.
const std::string kLongPath(200, 'p');

class Answers : public pellum::tarvex::ktarvexservicesCobSvNull
{
public:
    void initial(std::function<void(bool const&)> cob) override { cob(true); }
    void getDirsCount(std::function<void(int32_t const&)> cob) override { cob(7); }
    void getFilesCount(std::function<void(int32_t const&)> cob) override { cob(11); }
    void getDirResult(std::function<void(Entry const&)> cob, const int32_t index) override
    {
        cob(entry(index));
    }
    void getFileResult(std::function<void(Entry const&)> cob, const int32_t index) override
    {
        cob(entry(index));
    }
    void getDirResults(std::function<void(std::vector<Entry> const&)> cob, const int32_t index,
                       const int32_t range) override
    {
        cob(page(index, range));
    }
    void getFileResults(std::function<void(std::vector<Entry> const&)> cob, const int32_t index,
                        const int32_t range) override
    {
        cob(page(index, range));
    }

private:
    static Entry entry(int32_t index)
    {
        Entry e;
        e.__set_m_name("hit" + std::to_string(index));
        e.__set_m_path("/" + kLongPath + "/hit" + std::to_string(index));
        e.__set_m_fileSize(index);
        e.__set_m_lastModifyTime(index);
        return e;
    }
    static std::vector<Entry> page(int32_t index, int32_t range)
    {
        std::vector<Entry> out;
        for (int32_t i = 0; i < range && i < 100000; ++i)
            out.push_back(entry(index + i));
        return out;
    }
};

// Moves all size bytes with io (read or send), retrying short transfers; false on end or error.
template <typename Data, typename Io>
bool transferAll(Data* data, size_t size, Io io)
{
    while (size > 0) {
        const ssize_t n = io(data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool readExactly(int fd, char* data, size_t size)
{
    return transferAll(data, size, [fd](char* p, size_t n) { return ::read(fd, p, n); });
}

bool writeAll(int fd, const char* data, size_t size)
{
    return transferAll(data, size,
                       [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

std::string frame(uint8_t kind, uint32_t id, const std::string& body)
{
    const uint32_t length = uint32_t(body.size()) + 5;
    std::string out;
    for (int shift : {24, 16, 8, 0})
        out.push_back(char(length >> shift));
    out.push_back(char(kind));
    for (int shift : {24, 16, 8, 0})
        out.push_back(char(id >> shift));
    return out + body;
}

std::string methodOf(const std::string& body)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()));
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    try {
        protocol.readMessageBegin(name, type, seqid);
    } catch (const std::exception&) {
        return std::string();
    }
    return name;
}

std::string answer(apache::thrift::async::TAsyncProtocolProcessor& processor,
                   const std::string& body)
{
    auto in = std::make_shared<TMemoryBuffer>();
    in->write(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()));
    auto out = std::make_shared<TMemoryBuffer>();
    // Every answer above completes at once, so the processor is done when this returns.
    processor.process([](bool) {}, in, out);
    return out->getBufferAsString();
}

void serve(int fd, const std::map<std::string, std::string>& script,
           apache::thrift::async::TAsyncProtocolProcessor& processor)
{
    for (;;) {
        char header[9];
        if (!readExactly(fd, header, sizeof(header)))
            return;
        const auto* u = reinterpret_cast<const unsigned char*>(header);
        const uint32_t length = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) |
                                (uint32_t(u[2]) << 8) | uint32_t(u[3]);
        const uint32_t id = (uint32_t(u[5]) << 24) | (uint32_t(u[6]) << 16) |
                            (uint32_t(u[7]) << 8) | uint32_t(u[8]);
        if (length < 9 || length > (64u << 20))
            return;
        std::string body(length - 5, '\0');
        if (!readExactly(fd, &body[0], body.size()))
            return;
        if (u[4] != 1)
            continue;  // replies to our own calls: we make none
        const auto it = script.find(methodOf(body));
        const std::string action = it == script.end() ? "answer" : it->second;
        if (action == "kill")
            ::raise(SIGKILL);
        if (action == "exit")
            ::_exit(0);
        if (action == "stall")
            continue;
        if (action == "deaf") {
            for (;;)
                ::pause();
        }
        if (action == "garbage") {
            writeAll(fd, frame(2, id, std::string(16, '\xff')).data(), 9 + 16);
            continue;
        }
        if (action == "badframe") {
            writeAll(fd, "\x7f\xff\xff\xff\x02\0\0\0\0", 9);
            continue;
        }
        const std::string reply = frame(2, id, answer(processor, body));
        if (action == "halfpage") {
            writeAll(fd, reply.data(), reply.size() / 2);
            ::raise(SIGKILL);
        }
        if (!writeAll(fd, reply.data(), reply.size()))
            return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::map<std::string, std::string> script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "fault_peer: expected METHOD=ACTION, got %s\n", argv[i]);
            return 2;
        }
        script[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    KInstanceLock lock;
    if (lock.acquire(L"__KTARVEX_INSTANCE__") != KLockResult::Acquired) {
        std::fprintf(stderr, "fault_peer: instance lock not taken\n");
        return 1;
    }
    const QByteArray path = QFile::encodeName(KIPCServer::endpointPath(L"__Tarvex__Server__"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return 1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ::unlink(path.constData());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::umask(077);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ||
        ::listen(listener, 8)) {
        std::perror("fault_peer: listen");
        return 1;
    }
    apache::thrift::async::TAsyncProtocolProcessor processor(
        std::make_shared<pellum::tarvex::ktarvexservicesAsyncProcessor>(
            std::make_shared<Answers>()),
        ktarvexProtocolFactory());
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        serve(fd, script, processor);
        ::close(fd);
    }
}
