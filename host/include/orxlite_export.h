/*
 * Gives marked symbols default visibility while ORXLITE_BUILDING is defined; otherwise expands to
 * nothing.
 */
#pragma once

#if defined(ORXLITE_BUILDING)
#define ORXLITE_EXPORT __attribute__((visibility("default")))
#else
#define ORXLITE_EXPORT
#endif
