#pragma once

#include <sys/types.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <string>

struct sockaddr_un;

namespace kipc {

// A frame is a 4-byte length, then kind (1 byte), id (4 bytes) and one Thrift message; the
// length counts everything after itself, and no compact message is shorter than 4 bytes.
constexpr uint32_t kKindAndIdSize = 5;
constexpr uint32_t kFrameHeaderSize = 4 + kKindAndIdSize;
constexpr uint32_t kMinFrameLength = kKindAndIdSize + 4;
constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;
// A peer that stops reading must not make us buffer without end.
constexpr uint64_t kMaxPendingOutput = 256ull * 1024 * 1024;

enum FrameKind : uint8_t
{
    CallFrame = 1,
    ReplyFrame = 2,
    OneWayFrame = 3,
};

void log(const std::wstring& tag, const QString& message);

// Runs code of the channel's users from the event loop: whatever it throws is logged as
// "<what> failed: <description>" and goes no further.
void runGuarded(const std::wstring& tag, const char* what, const std::function<void()>& code);

// False when the path does not fit into a socket address.
bool makeAddress(const QString& path, sockaddr_un* address, unsigned* length);

// True when the process at the other end runs as our effective user; its pid goes to *pid.
bool peerIsSameUser(int fd, pid_t* pid);

}  // namespace kipc
