/*
 * Derives the suite's data, configuration, log, launcher, plug-in and runtime paths from the
 * environment, with fallbacks, and checks by ownership whether this process should use a folder.
 * The path helpers build strings anew on each call and create nothing; runtimeDir alone makes a
 * folder, checking it before and after. A refusal travels as a message, where an empty string
 * means no problem was found. The logger calls logFilePath and folderProblem while holding its
 * non-recursive mutex, so those two and their helpers must not log.
 */
#include "vrtdirs.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kpluginmanager.h"
#include "kxloggerlite.h"

namespace {

// Unset and empty variables both give an empty string, so callers need test only isEmpty().
QString env(const char* name)
{
    return QFile::decodeName(qgetenv(name));
}

QString homeDir()
{
    QString home = env("HOME");
    if (home.isEmpty()) {
        // getpwuid returns storage that a later call may overwrite, so the home path is copied out
        // at once.
        if (const passwd* pw = ::getpwuid(::getuid())) {
            home = QFile::decodeName(pw->pw_dir);
        }
    }
    return home;
}

// With HOME=/home/u and XDG_STATE_HOME unset or "state", the result is /home/u/.local/state; with
// /var/s it is /var/s, without the fallback part.
QString xdgDir(const char* var, const char* fallbackBelowHome)
{
    const QString value = env(var);
    // XDG says relative values are invalid and must be ignored.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return value;
    }
    return homeDir() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
}

// Directory holding liborxlite.so; the launcher and plug-ins are found relative to it.
QString libraryDir()
{
    Dl_info info{};
    // The address of this function identifies the loaded object that contains it, whatever the
    // working directory or the host program.
    if (::dladdr(reinterpret_cast<const void*>(&libraryDir), &info) && info.dli_fname) {
        return QFileInfo(QFile::decodeName(info.dli_fname)).canonicalPath();
    }
    return QString();
}

const char kRuntimeRemedy[] =
    "; remove it (as its owner) or set XDG_RUNTIME_DIR to a private folder of your own";

// The uid keeps users apart in the shared /tmp: uid 1000 gets /tmp/velmor-office-1000.
// runtimeDirProblem repeats this test of the base, so the two conditions must change together.
QString runtimeDirPath()
{
    const QString base = env("XDG_RUNTIME_DIR");
    return (!base.isEmpty() && QDir::isAbsolutePath(base))
               ? base + QStringLiteral("/velmor-office")
               : QStringLiteral("/tmp/velmor-office-%1").arg(::geteuid());
}

// The folder itself, when it is there: ours, a real folder, closed to others.
QString runtimeFolderProblem(const QString& dir)
{
    struct stat st
    {
    };
    // lstat looks at a link itself, where stat would describe its target and hide it. A folder
    // that is not there yet is no problem, as runtimeDir goes on to create it.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) {
        return QString();
    }
    QString why;
    if (S_ISLNK(st.st_mode)) {
        why = QStringLiteral("is a symbolic link");
    } else if (!S_ISDIR(st.st_mode)) {
        why = QStringLiteral("is not a folder");
    } else if (st.st_uid != ::geteuid()) {
        why = QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid);
    } else if ((st.st_mode & 077) != 0) {
        // Mode 0750 leaves 050 after the mask and is refused, shown as 0750; 0700 leaves nothing
        // and passes. The owner can repair this case with chmod, so it does not end in the shared
        // remedy.
        return QStringLiteral(
                   "the runtime folder %1 is open to other users (mode %2); make it "
                   "private with: chmod 700 %1")
            .arg(dir)
            .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
    } else {
        return QString();
    }
    return QStringLiteral("the runtime folder %1 %2%3")
        .arg(dir, why, QLatin1String(kRuntimeRemedy));
}

void logOnce(const QString& problem)
{
    static std::atomic<bool> logged{false};
    // exchange lets one thread through even when several fail together. Later problems in this
    // process stay unlogged, even different ones.
    if (!logged.exchange(true)) {
        KxLoggerLite::writeInfo(L"VrtDirs", problem.toStdWString());
    }
}

}  // namespace

namespace vrt {
namespace dirs {

// Judges a path by its nearest existing ancestor: if only /home/u exists, /home/u/.local/state is
// judged by the owner of /home/u.
QString folderProblem(const QString& path)
{
    QString existing = QDir::cleanPath(path);
    struct stat st
    {
    };
    while (::stat(QFile::encodeName(existing).constData(), &st) != 0) {
        // Only a missing entry is worth climbing past. Other errors, such as denied access, yield
        // no verdict and are left to the caller's own use of the path.
        if (errno != ENOENT || existing == QLatin1String("/") || existing.isEmpty()) {
            return QString();
        }
        existing = QFileInfo(existing).path();
    }
    const uid_t me = ::geteuid();
    if (st.st_uid == me) {
        return QString();
    }
    // An existing target must be our own, even if root owns it; the allowance for root below
    // covers only parents. For uid 1000, a root-owned /run/x is refused, while a missing /run/x
    // directly under /run passes.
    if (existing == QDir::cleanPath(path)) {
        return QStringLiteral(
                   "%1 belongs to another user (uid %2); files of uid %3 do not go "
                   "there: run as its owner, or point the environment elsewhere")
            .arg(existing)
            .arg(st.st_uid)
            .arg(me);
    }
    // Shared system folders (/tmp, /run) are root's; a folder of someone else is not ours to fill.
    if (st.st_uid == 0) {
        return QString();
    }
    return QStringLiteral(
               "%1 would be created inside %2, which belongs to another user (uid %3); "
               "run as that user (not with sudo -E), or point the environment at "
               "folders of your own")
        .arg(QDir::cleanPath(path), existing)
        .arg(st.st_uid);
}

QString runtimeDirProblem()
{
    const QString dir = runtimeDirPath();
    const QString base = env("XDG_RUNTIME_DIR");
    if (!base.isEmpty() && QDir::isAbsolutePath(base)) {
        struct stat st
        {
        };
        // The base is checked with stat, so a link to a folder of our own is accepted here, unlike
        // the runtime folder itself.
        if (::stat(QFile::encodeName(base).constData(), &st) == 0 && st.st_uid != ::geteuid()) {
            return QStringLiteral(
                       "XDG_RUNTIME_DIR (%1) belongs to another user (uid %2); run as "
                       "that user (not with sudo -E), or set XDG_RUNTIME_DIR to a "
                       "private folder of your own")
                .arg(base)
                .arg(st.st_uid);
        }
    }
    return runtimeFolderProblem(dir);
}

QString officeHome()
{
    const QString explicitHome = env("VELMOR_OFFICE_HOME");
    if (!explicitHome.isEmpty()) {
        return explicitHome;
    }
    return xdgDir("XDG_DATA_HOME", ".local/share") + QStringLiteral("/velmor-office");
}

// ORXLITE_LAUNCHER_DIR must be a string literal, since it is joined to its neighbours at compile
// time. cleanPath then folds any ".." in it.
QString launchExePath()
{
    const QString explicitPath = env("VELMOR_OFFICE_LAUNCHER");
    if (!explicitPath.isEmpty()) {
        return explicitPath;
    }
    return QDir::cleanPath(libraryDir() +
                           QStringLiteral("/" ORXLITE_LAUNCHER_DIR "/tarvex-launcher"));
}

QString configHome()
{
    return xdgDir("XDG_CONFIG_HOME", ".config") + QStringLiteral("/velmor-office");
}

// The logger caches this result under a key made of VELMOR_OFFICE_LOG, XDG_STATE_HOME and HOME.
// Another variable read here must also go into logPathKey, or a change to it would go unnoticed.
QString logFilePath()
{
    const QString explicitPath = env("VELMOR_OFFICE_LOG");
    if (!explicitPath.isEmpty()) {
        return explicitPath;
    }
    return xdgDir("XDG_STATE_HOME", ".local/state") + QStringLiteral("/velmor-office/ktarvex.log");
}

QString runtimeDir()
{
    // Nothing is created where it would not be ours, and a folder someone else prepared is
    // never used: they could see or replace our endpoints and locks.
    QString problem = runtimeDirProblem();
    const QString dir = runtimeDirPath();
    // mkdir makes one level only, so the base must exist already. EEXIST is no failure here,
    // because the check that follows decides about the folder found.
    if (problem.isEmpty() && ::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 &&
        errno != EEXIST) {
        problem = QStringLiteral("cannot create the runtime folder %1: %2")
                      .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Another process may have put something at this name since the first check, so what is there
    // now is examined again.
    if (problem.isEmpty()) {
        problem = runtimeFolderProblem(dir);
    }
    if (!problem.isEmpty()) {
        logOnce(problem);
        return QString();
    }
    return dir;
}

}  // namespace dirs

namespace uwp {

// Being set is enough: an empty FLATPAK_ID or SNAP counts too.
bool isUwpVersion()
{
    return qEnvironmentVariableIsSet("FLATPAK_ID") || qEnvironmentVariableIsSet("SNAP");
}

}  // namespace uwp
}  // namespace vrt

KPluginManager* KPluginManager::getInstance()
{
    static KPluginManager instance;
    return &instance;
}

QString KPluginManager::getPluginPath(const QString& name, bool /*absolute*/)
{
    const QString root = env("VELMOR_OFFICE_PLUGINS");
    if (!root.isEmpty()) {
        return root + QLatin1Char('/') + name;
    }
    return libraryDir() + QStringLiteral("/plugins/") + name;
}
