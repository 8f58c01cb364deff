/*
 * Brings up the search server through the host's launcher and tells where its DLL and database
 * lie. startTarvexServer probes the instance mutex, checks that the DLL exists, builds the
 * arguments and hands them to launchProcess, which may fall back to launchElevated. The paths and
 * the database flag sit in file-level globals, so all clients in the process share them.
 */
#include "kserverlauncher.h"

#include <QFile>

#include "kplatform.h"
#include "kpluginmanager.h"
#include "ktarvexclient.h"
#include "ktarvexclientprivate.h"
#include "ktarvexnames.h"
#include "vrtdirs.h"

namespace {

const wchar_t kOrdinaryPrefix[] =
    L"Run /User=Admin /InstanceId=tarvex /AppUserModelID=Velmor.Office.Tarvex -Entry=EntryPoint ";
const wchar_t kPackagedPrefix[] =
    L"Run /InstanceId=tarvex /AppUserModelID=Velmor.Office.Tarvex -Entry=EntryPoint ";
constexpr unsigned kLauncherWaitMs = 5000;

QString g_serverDllPath;
QString g_dbCachePath;
// Untested and missing behave alike: both look for the file.
bool g_dbCacheFound = false;

// Each prefix ends in a blank, so the DLL path follows as a separate argument; the quotes keep a
// path with blanks in one piece.
std::wstring launcherArguments(const wchar_t* prefix, const QString& dllPath)
{
    return prefix + (L"\"" + dllPath.toStdWString() + L"\"");
}

// Turns C:\My App\a.exe into "C:\My App\a.exe" and leaves C:\a.exe or an already quoted path as it
// is. The length test keeps a lone quote from counting as both the opening and the closing one.
std::wstring quoteExecutable(const std::wstring& exePath)
{
    const bool hasBlank = exePath.find(L' ') != std::wstring::npos;
    const bool quoted = exePath.size() >= 2 && exePath.front() == L'"' && exePath.back() == L'"';
    return hasBlank && !quoted ? L"\"" + exePath + L"\"" : exePath;
}

bool launchElevated(KPlatform& platform)
{
    // Uses the host's launcher and the ordinary prefix, whatever executable and arguments
    // launchProcess was given.
    return platform.shellExecuteElevated(vrt::dirs::launchExePath().toStdWString(),
                                         launcherArguments(kOrdinaryPrefix, serverDllPath()));
}

}  // namespace

KNamedMutex::KNamedMutex(const std::wstring& name) : m_name(name) {}

bool KNamedMutex::exists() const
{
    // Any failure but "not found" may be a server we are not allowed to see.
    return KPlatform::current().probeMutex(m_name) != KMutexProbe::NotFound;
}

bool launchProcess(const std::wstring& exePath, const std::wstring& arguments, bool allowElevation,
                   const std::wstring& workingDirectory)
{
    KPlatform& platform = KPlatform::current();
    if (exePath.empty() || !platform.pathExists(exePath)) {
        return false;
    }
    const KProcessHandle process =
        platform.createProcess(quoteExecutable(exePath) + L" " + arguments, workingDirectory);
    if (!process) {
        return false;
    }
    // For an administrator, success means only that the process was created: there is no wait, no
    // look at the exit code and no elevated try.
    if (platform.isAdministrator()) {
        platform.closeProcess(process);
        return true;
    }
    platform.waitForProcess(process, kLauncherWaitMs);
    unsigned long code = 0;
    platform.exitCode(process, &code);
    const unsigned long error = platform.lastError();
    platform.closeProcess(process);
    // Exit code and last error must both be zero; otherwise the result rests on the elevated try,
    // or is false when that is not allowed.
    if (code == 0 && error == 0) {
        return true;
    }
    return allowElevation && launchElevated(platform);
}

bool startTarvexServer(bool allowElevation)
{
    // Any probe result but "not found" ends here with true, so no second launch is tried.
    if (KNamedMutex(kTarvexInstanceName).exists()) {
        return true;
    }
    const QString launcher = vrt::dirs::launchExePath();
    const QString dllPath = serverDllPath();
    if (!QFile::exists(dllPath)) {
        return false;
    }
    const wchar_t* prefix = vrt::uwp::isUwpVersion() ? kPackagedPrefix : kOrdinaryPrefix;
    return launchProcess(launcher.toStdWString(), launcherArguments(prefix, dllPath),
                         allowElevation, std::wstring());
}

bool KTarvexClientPrivate::startServer(bool allowElevation)
{
    return startTarvexServer(allowElevation);
}

QString serverDllPath()
{
    // Empty stands for not computed yet; the appended file name makes the stored path non-empty,
    // so the plugin manager is asked once.
    if (g_serverDllPath.isEmpty()) {
        g_serverDllPath =
            KPluginManager::getInstance()->getPluginPath(QStringLiteral("tarvex"), true) +
            QStringLiteral("/tarvexserver.dll");
    }
    return g_serverDllPath;
}

QString dbCachePath()
{
    if (g_dbCachePath.isEmpty()) {
        g_dbCachePath = tarvexDatabasePathBelow(vrt::dirs::officeHome());
    }
    return g_dbCachePath;
}

bool dbCacheExists()
{
    // Only a hit is remembered: a database created later is noticed on the next call, while one
    // deleted after a hit still counts as present.
    if (!g_dbCacheFound) {
        g_dbCacheFound = QFile::exists(dbCachePath());
    }
    return g_dbCacheFound;
}

bool KTarvexClient::hasDBCache()
{
    return dbCacheExists();
}
