#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace ktarvex {
namespace gui {

// One search window per user: a second start, such as a press of the hot key, asks the
// running window to show itself instead of opening another.
class KSingleInstance : public QObject
{
    Q_OBJECT
public:
    // directory: private to the user; empty means every process stands alone.
    explicit KSingleInstance(const QString& directory, QObject* parent = nullptr);

    // True when this process is the window to show; false when the running one was asked to
    // show itself.
    bool claim();

Q_SIGNALS:
    void showRequested();

private:
    void listen();

    QString m_directory;
    QLockFile m_lock;
    QLocalServer m_server;
};

}  // namespace gui
}  // namespace ktarvex
