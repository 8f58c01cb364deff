#pragma once

#include <QString>
#include <string>

// Probes a named instance lock of the server; never creates or holds it.
class KNamedMutex
{
public:
    explicit KNamedMutex(const std::wstring& name);
    bool exists() const;

private:
    std::wstring m_name;
};

// Starts the host's launcher with a command line and waits for it (bounded); with
// allowElevation a failed launch gets one elevated try. False on any failure.
bool launchProcess(const std::wstring& exePath, const std::wstring& arguments, bool allowElevation,
                   const std::wstring& workingDirectory);

// What KTarvexClientPrivate::startServer does: true when the server runs or the launcher
// accepted its start.
bool startTarvexServer(bool allowElevation);

// Process-wide paths, computed on first use.
QString serverDllPath();
QString dbCachePath();
// What KTarvexClient::hasDBCache answers: once found, never looked for again.
bool dbCacheExists();
