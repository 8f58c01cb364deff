// One of the stub's reply decoders, chosen at build time.
#include "ipcfuzzinputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ipcfuzz::decodeReply(static_cast<ipcfuzz::Decoder>(KTARVEX_FUZZ_DECODER), data, size);
    return 0;
}
