/*
 * Opens URLs with the desktop's default handlers, and files' parent folders in the same way.
 */
#include "kdesktop.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QSet>

namespace ktarvex {
namespace gui {

KDesktop::~KDesktop() = default;

void KDesktop::open(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void KDesktop::openFolders(const QStringList& paths)
{
    // The set merges equal parents: /a/x and /a/y open /a once, in no fixed order.
    QSet<QString> folders;
    for (const QString& path : paths)
        folders.insert(QFileInfo(path).absolutePath());
    for (const QString& folder : folders)
        open(QUrl::fromLocalFile(folder));
}

}  // namespace gui
}  // namespace ktarvex
