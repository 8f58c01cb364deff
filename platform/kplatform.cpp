/*
 * Chooses the KPlatform callers get through one atomic pointer, where null stands for the
 * system's.
 */
#include "kplatform.h"

#include <atomic>

#include "kplatform_p.h"

namespace {
std::atomic<KPlatform*> g_testPlatform{nullptr};
}  // namespace

KPlatform::~KPlatform() = default;

KPlatform& KPlatform::current()
{
    // Loaded once, so the null test and the dereference use the same pointer.
    KPlatform* replacement = g_testPlatform.load();
    return replacement ? *replacement : systemPlatform();
}

KPlatform* KPlatform::setCurrentForTesting(KPlatform* platform)
{
    return g_testPlatform.exchange(platform);
}
