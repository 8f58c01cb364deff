#include "ksingleinstance.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

namespace ktarvex {
namespace gui {

namespace {

const char kBaseName[] = "/ktarvex-gui";
// The window that holds the lock may still be on its way to listening.
const int kConnectForMs = 3000;

// ":1" and ":1.0" are one screen; the name must suit a file name.
QString displayKey(QString display)
{
    if (display.endsWith(QLatin1String(".0")))
        display.chop(2);
    if (display.startsWith(QLatin1Char(':')))
        display.remove(0, 1);
    QString key;
    for (const QChar c : display)
        key += c.isLetterOrNumber() || c == QLatin1Char('-') ? c : QLatin1Char('_');
    return key;
}

QString baseName(const QString& directory, const QString& display)
{
    if (directory.isEmpty())
        return QString();
    const QString key = displayKey(display);
    return directory + QLatin1String(kBaseName) +
           (key.isEmpty() ? QString() : QLatin1Char('-') + key);
}

}  // namespace

QString KSingleInstance::displayOf(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "-display" || arg == "--display")
            return QString::fromLocal8Bit(argv[i + 1]);
    }
    const QByteArray x11 = qgetenv("DISPLAY");
    return QString::fromLocal8Bit(x11.isEmpty() ? qgetenv("WAYLAND_DISPLAY") : x11);
}

KSingleInstance::KSingleInstance(const QString& directory, const QString& display, QObject* parent)
    : QObject(parent),
      m_directory(directory),
      m_name(baseName(directory, display)),
      m_lock(m_name.isEmpty() ? QString() : m_name + QLatin1String(".lock"))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
            emit showRequested();
        }
    });
}

bool KSingleInstance::claim()
{
    if (m_directory.isEmpty())
        return true;
    if (m_lock.tryLock(0)) {
        listen();
        return true;
    }
    const QString path = m_name;
    QDeadlineTimer deadline(kConnectForMs);
    do {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(200)) {
            socket.disconnectFromServer();
            return false;
        }
    } while (!deadline.hasExpired());
    // A holder that never listens must not keep the user from searching.
    return true;
}

void KSingleInstance::listen()
{
    const QString path = m_name;
    // Left behind by a window that died; the lock says none runs now.
    QLocalServer::removeServer(path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(path);
}

}  // namespace gui
}  // namespace ktarvex
