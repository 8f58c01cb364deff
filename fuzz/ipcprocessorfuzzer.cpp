// The callback processor fed with arbitrary incoming messages.
#include "ipcfuzzinputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ipcfuzz::processMessage(data, size);
    return 0;
}
