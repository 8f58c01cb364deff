// The query parser and the matcher, over the names of a small index.
#include "serverfuzzinputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    serverfuzz::feedQuery(data, size);
    return 0;
}
