#pragma once

// For targets whose code needs a Qt application and an event loop; included by one source of
// the target, it supplies libFuzzer's initialisation.

#include <QCoreApplication>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Every bad input is logged; millions of them have no place in the user's log.
    setenv("VELMOR_OFFICE_LOG", "/dev/null", 0);
    // Never destroyed: the process ends with it.
    static QCoreApplication* app = new QCoreApplication(*argc, *argv);
    (void)app;
    return 0;
}
