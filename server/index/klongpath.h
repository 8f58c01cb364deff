#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <string>

namespace ktarvex {
namespace server {

// Calls on absolute paths of any length: beyond PATH_MAX the kernel refuses a path whole, so a
// long one is opened a piece at a time, each below the limit, relative to the folder before.
int openLongPath(const std::string& path, int flags);
bool lstatLongPath(const std::string& path, struct stat* st);
bool statfsLongPath(const std::string& path, struct statfs* sfs);
// Below PATH_MAX: the path itself. Beyond: the same folder reached through fd (kept open by the
// caller), for calls that only take a path.
std::string shortPathOf(const std::string& path, int fd);

}  // namespace server
}  // namespace ktarvex
