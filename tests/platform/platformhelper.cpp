// Helper process for the lock tests.
//   platform_helper hold NAME READYFILE   take the lock, create READYFILE, wait to be killed
//   platform_helper probe NAME UID        become UID, probe the lock, exit with the outcome
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kplatform.h"

namespace {

std::wstring wide(const char* text)
{
    return std::wstring(text, text + std::strlen(text));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
        KInstanceLock lock;
        if (lock.acquire(wide(argv[2])) != KLockResult::Acquired) {
            return 1;
        }
        ::close(::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (;;) {
            ::pause();
        }
    }
    if (argc == 4 && std::strcmp(argv[1], "probe") == 0) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[3]));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            return 10;
        }
        return static_cast<int>(KPlatform::current().probeMutex(wide(argv[2])));
    }
    return 2;
}
