// The server's processor over its real handler and a session on a small index, fed the calls
// of one host.
#include "fuzzqtapp.h"
#include "serverfuzzinputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    serverfuzz::feedCalls(data, size);
    return 0;
}
