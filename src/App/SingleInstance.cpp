#include "App/SingleInstance.h"

#include "Platform/SystemPaths.h"
#include "Services/Utilities.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

namespace {

const QByteArray kActivateRequest = QByteArrayLiteral("activate\n");
const QByteArray kActivatedAnswer = QByteArrayLiteral("activated\n");
// Longer than any request: a peer that sends more is not a launch of ours.
constexpr qint64 kMaximumRequestBytes = 64;
constexpr int kConnectRetryMs = 50;

} // namespace

SingleInstance::SingleInstance(const QString &stateFolder, QObject *parent)
    : QObject(parent)
    , m_stateFolder(stateFolder)
    , m_lock(lockFilePath(stateFolder))
{
    // Only a holder that no longer runs makes the lock stale, however long
    // the application has been running.
    m_lock.setStaleLockTime(0);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::answerPendingConnections);
}

SingleInstance::~SingleInstance()
{
    m_server.close();
}

QString SingleInstance::defaultStateFolder()
{
    return SystemPaths::applicationSupport() + QStringLiteral("/Fernolith");
}

QString SingleInstance::lockFilePath(const QString &stateFolder)
{
    return stateFolder + QStringLiteral("/Fernolith.lock");
}

QString SingleInstance::serverName(const QString &stateFolder)
{
    // A socket path must stay short, and the state folder's may not: the
    // name is a digest of the folder, in the temporary folder.
    const QByteArray folder = QFile::encodeName(QDir::cleanPath(QFileInfo(stateFolder).absoluteFilePath()));
    const QByteArray digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(32);
    return QStringLiteral("fernolith-") + QString::fromLatin1(digest);
}

bool SingleInstance::acquire()
{
    QDir().mkpath(m_stateFolder);
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError)
            return false;
        Utilities::logError(QStringLiteral("Could not take the lock in ") + m_stateFolder
                            + QStringLiteral("; another copy of Fernolith would not be noticed."));
        return true;
    }
    // Holding the lock, any socket of that name was left by a copy that was
    // killed.
    const QString name = serverName(m_stateFolder);
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name))
        Utilities::logError(QStringLiteral("Later launches cannot reach this copy of Fernolith: ")
                            + m_server.errorString());
    return true;
}

bool SingleInstance::activateRunningCopy(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    const QString name = serverName(m_stateFolder);
    QLocalSocket socket;
    // The running copy listens right after taking the lock; a launch that
    // comes in between waits for it.
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kConnectRetryMs);
    }
    socket.write(kActivateRequest);
    QByteArray answer;
    while (!answer.endsWith('\n')) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
        answer += socket.read(kMaximumRequestBytes - answer.size());
        if (answer.size() >= kMaximumRequestBytes)
            return false;
    }
    return answer == kActivatedAnswer;
}

void SingleInstance::answerPendingConnections()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() >= kMaximumRequestBytes)
                    socket->abort();
                return;
            }
            const QByteArray request = socket->readLine(kMaximumRequestBytes);
            if (request == kActivateRequest) {
                Q_EMIT activationRequested();
                Utilities::logDefault(QStringLiteral("Another launch of Fernolith brought this window forward."));
                socket->write(kActivatedAnswer);
            }
            socket->disconnectFromServer();
        });
    }
}
