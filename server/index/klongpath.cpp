/*
 * Opens and examines paths that may exceed PATH_MAX. Short paths go straight to the ordinary
 * system call. For longer ones openLongPath walks the path, holding one folder descriptor at a
 * time, and the stat functions reduce their work to a call on the descriptor it returns.
 * shortPathOf instead names an open descriptor through /proc.
 */
#include "index/klongpath.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace ktarvex {
namespace server {

namespace {

// Where to cut: the last slash that leaves a piece below the limit.
size_t cutBefore(const std::string& path, size_t from)
{
    const size_t limit = from + PATH_MAX - 1;
    if (path.size() <= limit)
        return std::string::npos;
    // The search may start on the limit itself, as the slash is not part of the piece, which then
    // has at most PATH_MAX - 1 bytes.
    const size_t slash = path.rfind('/', limit);
    return slash == std::string::npos || slash <= from ? std::string::npos : slash;
}

}  // namespace

int openLongPath(const std::string& path, int flags)
{
    if (path.size() < PATH_MAX)
        return ::open(path.c_str(), flags | O_CLOEXEC);
    int dir = AT_FDCWD;
    size_t from = 0;
    for (;;) {
        const size_t cut = cutBefore(path, from);
        const std::string piece =
            path.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        // No usable slash was found, so one name alone fills the limit and cannot be passed to the
        // kernel.
        if (piece.size() >= PATH_MAX) {
            if (dir != AT_FDCWD)
                ::close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next =
            ::openat(dir, piece.empty() ? "/" : piece.c_str(),
                     (cut == std::string::npos ? flags : O_PATH | O_DIRECTORY) | O_CLOEXEC);
        // Saved before the close below, which may change errno.
        const int error = errno;
        if (dir != AT_FDCWD)
            ::close(dir);
        if (next < 0 || cut == std::string::npos) {
            errno = error;
            return next;
        }
        dir = next;
        from = cut + 1;
    }
}

bool lstatLongPath(const std::string& path, struct stat* st)
{
    if (path.size() < PATH_MAX)
        return ::lstat(path.c_str(), st) == 0;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    const int dir = openLongPath(path.substr(0, slash), O_PATH | O_DIRECTORY);
    if (dir < 0)
        return false;
    // The last name is looked up without following it, so a symbolic link is described itself, as
    // lstat does.
    const bool ok = ::fstatat(dir, path.c_str() + slash + 1, st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dir);
    return ok;
}

bool statfsLongPath(const std::string& path, struct statfs* sfs)
{
    if (path.size() < PATH_MAX)
        return ::statfs(path.c_str(), sfs) == 0;
    const int fd = openLongPath(path, O_PATH);
    if (fd < 0)
        return false;
    const bool ok = ::fstatfs(fd, sfs) == 0;
    ::close(fd);
    return ok;
}

std::string shortPathOf(const std::string& path, int fd)
{
    return path.size() < PATH_MAX ? path : "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace server
}  // namespace ktarvex
