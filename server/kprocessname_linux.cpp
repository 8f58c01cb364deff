#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kprocessname.h"

namespace ktarvex {
namespace server {

namespace {

// Where the kernel keeps this process's argument strings (fields 48 and 49 of /proc/self/stat).
bool argumentArea(char** start, char** end)
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    // Fields from the third on; the name before them may hold blanks.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    std::uintptr_t argStart = 0, argEnd = 0;
    for (int number = 3; number <= 49 && fields >> field; ++number) {
        if (number == 48) {
            argStart = std::stoull(field);
        } else if (number == 49) {
            argEnd = std::stoull(field);
        }
    }
    if (argStart == 0 || argEnd <= argStart) {
        return false;
    }
    *start = reinterpret_cast<char*>(argStart);
    *end = reinterpret_cast<char*>(argEnd);
    return true;
}

}  // namespace

bool setProcessName(const char* name)
{
    const bool shortName = ::prctl(PR_SET_NAME, name, 0, 0, 0) == 0;
    char* start = nullptr;
    char* end = nullptr;
    try {
        if (!argumentArea(&start, &end)) {
            return false;
        }
    } catch (...) {
        return false;
    }
    // The server never reads the arguments it was started with: their bytes are free to reuse.
    const std::size_t size = std::size_t(end - start);
    const std::size_t length = std::min(std::strlen(name), size - 1);
    std::memset(start, 0, size);
    std::memcpy(start, name, length);
    return shortName;
}

}  // namespace server
}  // namespace ktarvex
