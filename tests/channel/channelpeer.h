#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kipcclientchannel.h"
#include "kipcserver.h"
#include "ktarvexservices.h"

namespace channeltest {

constexpr uint8_t kCall = 1;
constexpr uint8_t kReply = 2;
constexpr uint8_t kOneWay = 3;
constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;

// Records what a channel tells its owner.
class RecordingNotify : public KChannelNotifyHandler
{
public:
    void onConnected() override { ++connected; }
    void onDisconnected() override
    {
        ++disconnected;
        if (onDisconnectedHook) {
            onDisconnectedHook();
        }
    }
    void onError(LocalSocketError error) override { errors.push_back(error); }

    int connected = 0;
    int disconnected = 0;
    std::vector<LocalSocketError> errors;
    std::function<void()> onDisconnectedHook;
};

// Service side whose count answers the test hands out later, in any order it likes.
class ScriptedService : public pellum::tarvex::ktarvexservicesCobSvNull
{
public:
    void getDirsCount(std::function<void(int32_t const&)> cob) override
    {
        deferredCounts.push_back(std::move(cob));
    }
    void getDirResult(std::function<void(pellum::tarvex::KTarvexIPCSearchEntry const&)> cob,
                      const int32_t index) override
    {
        pellum::tarvex::KTarvexIPCSearchEntry entry;
        entry.__set_m_name("entry" + std::to_string(index));
        entry.__set_m_fileSize(index);
        cob(entry);
    }
    void sortByFileNameFinished(std::function<void()> cob, const bool result) override
    {
        sortResults.push_back(result);
        deferredVoids.push_back(std::move(cob));
    }
    void initialized(std::function<void()> cob) override
    {
        ++initializedCalls;
        cob();
    }

    // Held completions keep their processor, and so this service, alive.
    void dropCompletions()
    {
        deferredCounts.clear();
        deferredVoids.clear();
    }

    std::vector<std::function<void(int32_t const&)>> deferredCounts;
    std::vector<std::function<void()>> deferredVoids;
    std::vector<bool> sortResults;
    int initializedCalls = 0;
};

std::shared_ptr<apache::thrift::async::TAsyncProtocolProcessor> makeProcessor(
    std::shared_ptr<ScriptedService> service);

// A listening KIPCServer that serves every connection with one ScriptedService.
class TestServer
{
public:
    explicit TestServer(const std::wstring& name);
    ~TestServer() { service->dropCompletions(); }
    KIPCServer server;
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::vector<std::shared_ptr<KIPCServerConnection>> connections;
    int accepted = 0;
    int disconnects = 0;
};

// Raw stream peer for writing and reading bytes that no well-behaved channel would produce.
class RawPeer
{
public:
    RawPeer() = default;
    explicit RawPeer(int fd) : m_fd(fd) {}
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connectTo(const QString& path);
    void send(const QByteArray& bytes);
    void shutdownWrite();
    // Reads what is there without blocking; false once the other end has closed.
    bool pump();
    // Waits (running the loop) for a complete frame; false on close or time-out.
    bool takeFrame(uint8_t* kind, uint32_t* id, QByteArray* body);
    bool waitForClose();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    QByteArray m_in;
    bool m_closed = false;
};

// Listens at the endpoint of name, has channel connect there, and gives the accepted end.
std::unique_ptr<RawPeer> acceptChannel(KIPCClientChannel& channel, const std::wstring& name);

QByteArray frame(uint8_t kind, uint32_t id, const QByteArray& body);
QByteArray frameHeader(uint32_t length, uint8_t kind, uint32_t id);
// A compact-protocol call message of getDirResult(index).
QByteArray getDirResultCall(int32_t index);
// Decodes a getDirResult reply; the entry's name, or empty on failure.
std::string decodeGetDirResultReply(const QByteArray& body);

}  // namespace channeltest
