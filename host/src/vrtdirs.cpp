#include "vrtdirs.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kpluginmanager.h"

namespace {

QString env(const char* name)
{
    return QFile::decodeName(qgetenv(name));
}

QString homeDir()
{
    QString home = env("HOME");
    if (home.isEmpty()) {
        if (const passwd* pw = ::getpwuid(::getuid())) {
            home = QFile::decodeName(pw->pw_dir);
        }
    }
    return home;
}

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
    if (::dladdr(reinterpret_cast<const void*>(&libraryDir), &info) && info.dli_fname) {
        return QFileInfo(QFile::decodeName(info.dli_fname)).canonicalPath();
    }
    return QString();
}

bool isPrivateDirectory(const QByteArray& path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

namespace vrt {
namespace dirs {

QString officeHome()
{
    const QString explicitHome = env("VELMOR_OFFICE_HOME");
    if (!explicitHome.isEmpty()) {
        return explicitHome;
    }
    return xdgDir("XDG_DATA_HOME", ".local/share") + QStringLiteral("/velmor-office");
}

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
    const QString base = env("XDG_RUNTIME_DIR");
    const QString dir = (!base.isEmpty() && QDir::isAbsolutePath(base))
                            ? base + QStringLiteral("/velmor-office")
                            : QStringLiteral("/tmp/velmor-office-%1").arg(::geteuid());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return QString();
    }
    // Someone else's directory, a symlink or one open to others would let them see or
    // replace our endpoints and locks.
    return isPrivateDirectory(native) ? dir : QString();
}

}  // namespace dirs

namespace uwp {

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
