#pragma once

// The fixed values of the connection lifecycle. Tests shorten them so a whole series of checks
// or attempts runs in milliseconds; the product always uses the defaults.
struct KLifecycleTiming
{
    int periodMs = 3000;  // between server checks and between connection attempts
    int tryLimit = 10;
    unsigned connectTimeoutMs = 3000;
};

// Tests only: the values every private object uses from now on; returns the previous ones.
KLifecycleTiming setLifecycleTimingForTesting(const KLifecycleTiming& timing);
