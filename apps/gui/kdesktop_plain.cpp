#include "kdesktop.h"

// Without D-Bus there is neither a chooser nor a file manager to ask: the default handlers serve.
namespace ktarvex {
namespace gui {

void KDesktop::openWith(const QString& path, QWidget*)
{
    open(QUrl::fromLocalFile(path));
}

void KDesktop::showInFolder(const QStringList& paths)
{
    openFolders(paths);
}

}  // namespace gui
}  // namespace ktarvex
