#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace ktarvex {
namespace gui {

// What the desktop does with a file for the window. Tests replace it: they must not start
// desktop applications.
class KDesktop
{
public:
    virtual ~KDesktop();
    virtual void open(const QUrl& url);
    // The desktop's chooser of applications for one file.
    virtual void openWith(const QString& path, QWidget* parent);
    // The file manager with these files selected; their folders when it cannot select.
    virtual void showInFolder(const QStringList& paths);

protected:
    // Each folder once, however many of its files are asked for.
    void openFolders(const QStringList& paths);
};

}  // namespace gui
}  // namespace ktarvex
