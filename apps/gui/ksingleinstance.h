#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace ktarvex {
namespace gui {

// One search window per user and display: a second start on the same display, such as a press
// of the hot key, asks the running window to show itself instead of opening another.
class KSingleInstance : public QObject
{
    Q_OBJECT
public:
    // directory: private to the user; empty means every process stands alone. display: the
    // display the window opens on.
    KSingleInstance(const QString& directory, const QString& display, QObject* parent = nullptr);

    // The display a window started with these arguments opens on: -display, else $DISPLAY,
    // else $WAYLAND_DISPLAY.
    static QString displayOf(int argc, char** argv);

    // True when this process is the window to show; false when the running one was asked to
    // show itself.
    bool claim();

Q_SIGNALS:
    void showRequested();

private:
    void listen();

    QString m_directory;
    QString m_name;  // lock and socket, without suffix
    QLockFile m_lock;
    QLocalServer m_server;
};

}  // namespace gui
}  // namespace ktarvex
