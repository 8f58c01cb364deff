#pragma once

// What tarvex-launcher expects of a module it starts with -Entry=SYMBOL.
//
// The launcher loads the module with dlopen() in a detached process of its own (new session,
// working directory "/", standard streams on /dev/null, no other inherited descriptors) and
// calls SYMBOL, which must have C linkage and this signature:
//
//     extern "C" int EntryPoint(int readyFd);
//
// The entry point writes exactly one byte to readyFd:
//   kEntryReady          once this process holds the instance lock, before the slow start-up
//                        work, so that the launcher can report success;
//   kEntryAlreadyRunning when another process holds the instance lock; it then returns at once.
// It may close readyFd after writing. If it returns without writing, the launcher reports a
// failed start. The entry point returns when the service ends; its return value becomes the
// process's exit status, and the process ends right away (_exit: no static destructors run), so
// the entry point must finish its own clean-up before it returns.

extern "C" {
typedef int (*KEntryPointFunction)(int readyFd);
}

constexpr char kEntryReady = 'R';
constexpr char kEntryAlreadyRunning = 'A';
