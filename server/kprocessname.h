#pragma once

namespace ktarvex {
namespace server {

// What the running server is called in process lists and by Qt.
constexpr char kServerProcessName[] = "tarvexserver";

// Gives this process the name that ps and top show: the kernel's short name and the command
// line in place of the one it was started with. False when either could not be set.
bool setProcessName(const char* name);

}  // namespace server
}  // namespace ktarvex
