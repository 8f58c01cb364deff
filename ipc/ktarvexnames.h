#pragma once

#include <QString>
#include <string>

// The names the plug-in and the server must agree on.

// The server's instance lock: held by the server, only probed by the plug-in.
inline const std::wstring kTarvexInstanceName = L"__KTARVEX_INSTANCE__";
// The server's endpoint, which the plug-in connects to.
inline const std::wstring kTarvexEndpointName = L"__Tarvex__Server__";

// What the server publishes about its index for `ktarvex status` and the window, in the runtime
// folder beside the endpoint.
inline QString tarvexStatusFilePathIn(const QString& runtimeDir)
{
    return runtimeDir.isEmpty() ? QString() : runtimeDir + QStringLiteral("/tarvex-status.json");
}

// The index database below the suite's home directory, with one '/' between the two.
inline QString tarvexDatabasePathBelow(const QString& home)
{
    QString path = home;
    if (!path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    return path + QStringLiteral("tarvex/database/ntfs.db");
}
