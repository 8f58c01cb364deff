#include "ksingleinstance.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

namespace ktarvex {
namespace gui {

namespace {

const char kLockName[] = "/ktarvex-gui.lock";
const char kSocketName[] = "/ktarvex-gui";
// The window that holds the lock may still be on its way to listening.
const int kConnectForMs = 3000;

}  // namespace

KSingleInstance::KSingleInstance(const QString& directory, QObject* parent)
    : QObject(parent),
      m_directory(directory),
      m_lock(directory.isEmpty() ? QString() : directory + QLatin1String(kLockName))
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
    const QString path = m_directory + QLatin1String(kSocketName);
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
    const QString path = m_directory + QLatin1String(kSocketName);
    // Left behind by a window that died; the lock says none runs now.
    QLocalServer::removeServer(path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(path);
}

}  // namespace gui
}  // namespace ktarvex
