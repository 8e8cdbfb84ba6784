#include "App/SingleInstance.h"

#include "Platform/LockHolder.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Services/Utilities.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSysInfo>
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
    // In a shared folder another user could take the name first. A socket
    // path must stay short, and the state folder's may not: the name is a
    // digest of the folder.
    const QString folder = SystemPaths::privateRuntimeDirectory();
    if (folder.isEmpty())
        return {};
    const QByteArray state = QFile::encodeName(QDir::cleanPath(QFileInfo(stateFolder).absoluteFilePath()));
    const QByteArray digest = QCryptographicHash::hash(state, QCryptographicHash::Sha256).toHex().left(32);
    return folder + QStringLiteral("/fernolith-") + QString::fromLatin1(digest);
}

QString SingleInstance::launchLockPath(const QString &stateFolder)
{
    const QString socket = serverName(stateFolder);
    return socket.isEmpty() ? QString() : socket + QStringLiteral(".lock");
}

QString SingleInstance::noAnswerMessage()
{
    return QStringLiteral("Fernolith is already running and did not answer.");
}

bool SingleInstance::acquire()
{
    QDir().mkpath(m_stateFolder);
    const QString name = serverName(m_stateFolder);
    // One launch at a time gets past here on this Mac, also where the state
    // folder's lock cannot be used: two launches at the same moment would
    // each run without it, and the later would take the earlier's socket.
    // Whoever holds this lock is a copy that runs or is about to listen, and
    // the system drops it when that copy ends.
    if (const QString launchLock = launchLockPath(m_stateFolder); !launchLock.isEmpty()) {
        switch (m_launchLock.tryLock(launchLock)) {
        case ProcessLock::Outcome::Taken:
            break;
        case ProcessLock::Outcome::HeldElsewhere:
            return false;
        case ProcessLock::Outcome::Unavailable:
            Utilities::logError(QStringLiteral("Could not take the lock ") + launchLock
                                + QStringLiteral("; two launches at the same moment might both run."));
            break;
        }
    }
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() != QLockFile::LockFailedError) {
            // Unguarded, a copy that runs can still be found on its socket.
            if (copyListens())
                return giveWay();
            Utilities::logError(QStringLiteral("Could not take the lock in ") + m_stateFolder
                                + (m_launchLock.isLocked()
                                       ? QStringLiteral("; running without it.")
                                       : QStringLiteral("; another copy of Fernolith would not be noticed.")));
        } else if (!takeOverStaleLock()) {
            return giveWay();
        }
    }
    if (name.isEmpty()) {
        Utilities::logError(QStringLiteral("Later launches cannot reach this copy of Fernolith: no folder of this "
                                           "user's own holds its socket."));
        return true;
    }
    // A socket that no copy answers on was left by one that was killed. One
    // that answers is never taken: that copy runs without either lock (it
    // started before they were kept as now), and is handed over to.
    if (copyListens())
        return giveWay();
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name))
        Utilities::logError(QStringLiteral("Later launches cannot reach this copy of Fernolith: ")
                            + m_server.errorString());
    return true;
}

bool SingleInstance::giveWay()
{
    m_lock.unlock();
    m_launchLock.unlock();
    return false;
}

// QLockFile keeps a lock whose holder it cannot read for good (its stale
// time is off here), one that names another machine, whose process it
// cannot look up, and one that it cannot remove (another user's file, one
// without write permission, a folder in its place, a read-only folder). The
// socket is this machine's: such a lock is stale when no running copy on
// this machine holds it and no copy answers on the socket. One that stays
// is then run without, as where no lock can be made. A copy that made the
// lock a moment ago and is still writing it holds the file's own lock: the
// removal fails, and this launch waits for that copy's answer.
bool SingleInstance::takeOverStaleLock()
{
    qint64 pid = 0;
    QString host;
    QString application;
    const bool named = m_lock.getLockInfo(&pid, &host, &application);
    if ((named && holderRunsHere(pid, host, application)) || copyListens())
        return false;
    m_lock.removeStaleLockFile();
    if (m_lock.tryLock(0)) {
        Utilities::logDefault(named ? QStringLiteral("Took over a lock left by Fernolith on ") + host
                                    : QStringLiteral("Took over a lock that named no running copy of Fernolith."));
        return true;
    }
    if (LockHolder::isLockedByAnOpenFile(m_lock.fileName()))
        return false;
    Utilities::logError(QStringLiteral("Could not remove the lock ") + m_lock.fileName()
                        + QStringLiteral(", which no running copy of Fernolith holds; running without it. Later "
                                         "launches find this copy on its socket."));
    return true;
}

QList<QByteArray> SingleInstance::lockFileLines() const
{
    QList<QByteArray> lines;
    QFile file(m_lock.fileName());
    if (file.open(QIODevice::ReadOnly)) {
        for (int line = 0; line < 5 && !file.atEnd(); ++line)
            lines.append(file.readLine().trimmed());
    }
    return lines;
}

// A live process of this machine, started since its last boot, that runs
// the program the lock names: a lock written before a restart names an id
// that any process may have now, and one whose holder ended may name an id
// that another program has since, or a process not yet collected by its
// parent. An id may also come back to this very launch, which has not
// taken the lock yet: then a copy that ended wrote it.
bool SingleInstance::holderRunsHere(qint64 pid, const QString &host, const QString &program) const
{
    if (pid == QCoreApplication::applicationPid())
        return false;
    const QList<QByteArray> lines = lockFileLines();
    if (namesAnotherMachine(host, lines.value(3)))
        return false;
    const QByteArray boot = lines.value(4);
    const QByteArray ourBoot = QSysInfo::bootUniqueId();
    if (!boot.isEmpty() && !ourBoot.isEmpty() && boot != ourBoot)
        return false;
    return LockHolder::isRunningProgram(pid, program);
}

// As QLockFile tells machines apart: by the machine id that it writes
// after the host name, else by the host name. Two Macs may share a name.
bool SingleInstance::namesAnotherMachine(const QString &host, const QByteArray &id) const
{
    const QByteArray ours = QSysInfo::machineUniqueId();
    if (!id.isEmpty() && !ours.isEmpty())
        return id != ours;
    return !host.isEmpty() && host != QSysInfo::machineHostName();
}

bool SingleInstance::copyListens() const
{
    const QString name = serverName(m_stateFolder);
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    // A listening copy accepts at once; a socket file without one refuses.
    return socket.waitForConnected(kConnectRetryMs * 20);
}

int SingleInstance::handOver(int waitMs)
{
    if (activateRunningCopy(waitMs)) {
        Utilities::logDefault(QStringLiteral("Fernolith is already running; its window was brought forward."));
        return 0;
    }
    Utilities::logError(noAnswerMessage());
    ModalAlert::Request alert;
    alert.messageText = noAnswerMessage();
    alert.informativeText = QStringLiteral(
        "Another copy of Fernolith holds its lock but did not bring its window forward. Quit that copy (or end it "
        "in Activity Monitor), then open Fernolith again.");
    alert.buttons = {QStringLiteral("OK")};
    alert.style = ModalAlert::Style::Critical;
    ModalAlert::run(alert);
    return 1;
}

bool SingleInstance::activateRunningCopy(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    const QString name = serverName(m_stateFolder);
    if (name.isEmpty())
        return false;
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
