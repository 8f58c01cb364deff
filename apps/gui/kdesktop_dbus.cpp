/*
 * Asks the desktop over the D-Bus session bus to choose an application for a file or to show files
 * in the file manager. Both methods build a message and pass it to callOrFallBack() with a plainer
 * action, which runs at once without a bus, or later from the event loop when the answer is an
 * error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QWidget>

#include "kdesktop.h"

namespace ktarvex {
namespace gui {

namespace {

// On an error answer, or none at all (no such service), the fallback runs instead.
void callOrFallBack(const QDBusMessage& call, std::function<void()> fallback)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback();
        return;
    }
    // The call does not block the window; the answer arrives through the event loop. The watcher
    // has no parent, so it must delete itself once finished.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [watcher, fallback = std::move(fallback)] {
                         if (watcher->isError())
                             fallback();
                         watcher->deleteLater();
                     });
}

QString windowHandle(QWidget* parent)
{
    // The window id is written in hexadecimal: 255 gives "x11:ff". Without a parent the string is
    // empty, which tells the portal that there is no parent window.
    return parent && parent->window()
               ? QStringLiteral("x11:%1").arg(parent->window()->winId(), 0, 16)
               : QString();
}

}  // namespace

void KDesktop::openWith(const QString& path, QWidget* parent)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The portal asks which application should open the file when told to ask.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenFile"));
    QVariantMap options;
    options.insert(QStringLiteral("ask"), true);
    // The descriptor must go into the message before it is closed below.
    call << windowHandle(parent) << QVariant::fromValue(QDBusUnixFileDescriptor(fd)) << options;
    ::close(fd);  // the message holds a duplicate
    callOrFallBack(call, [this, path] { open(QUrl::fromLocalFile(path)); });
}

void KDesktop::showInFolder(const QStringList& paths)
{
    QStringList uris;
    for (const QString& path : paths)
        uris << QUrl::fromLocalFile(path).toString();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The second argument is the startup id, left empty here.
    call << uris << QString();
    callOrFallBack(call, [this, paths] { openFolders(paths); });
}

}  // namespace gui
}  // namespace ktarvex
