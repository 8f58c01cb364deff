#pragma once

namespace ktarvex {
namespace cli {

// True while a search server holds its instance lock; probes the lock the way the plug-in does,
// without taking it.
bool isSearchServerRunning();

}  // namespace cli
}  // namespace ktarvex
