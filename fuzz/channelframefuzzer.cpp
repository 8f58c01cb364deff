// The channel's frame reader fed the byte stream of a peer.
// The framed connection is internal to the host library: its code is compiled in here.
#include "../host/src/kipcframedconnection.cpp"
#include "../host/src/kipcsocket_unix.cpp"
#include "channelfuzzinputs.h"
#include "fuzzqtapp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    channelfuzz::feedStream(data, size);
    return 0;
}
