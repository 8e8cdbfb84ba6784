#pragma once

#include "Platform/ProcessLock.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

// One copy of the application per user, as on a Mac: the copy that holds
// the lock in the user's state folder runs; a later launch asks it to bring
// its window forward and ends. Two copies would share the pending downloads
// and the history, and each would take the other's running downloads for
// its own.
//
// The lock is a QLockFile whose holder's process id it records, so a lock
// left by a copy that was killed is taken over at the next launch; so is
// one that names no holder at all (a crash or a full disk between making
// and writing it), or another machine (a home folder brought over after a
// crash there), when no copy answers on the socket. A lock's holder is a
// copy that runs on this machine: a process of the program that the lock
// names, not one that has ended (and waits to be collected) nor another
// program that has its id now. A lock that no such copy holds but that
// cannot be removed (left by a run as another user, a file or folder the
// user may not change) stops no launch either: with no copy answering, the
// launch runs without it. The running copy answers on a local socket named
// after the state folder, in a folder that only the user can reach; beside
// it, a lock that the system holds for the copy while it runs lets one
// launch at a time past, so that two at the same moment never both run,
// whatever becomes of the state folder's lock.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // How long a later launch waits for the running copy to answer.
    static constexpr int kAnswerWaitMs = 30'000;

    // Over the user's state folder: where the pending downloads and the
    // history live.
    explicit SingleInstance(const QString &stateFolder = defaultStateFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // "Fernolith" in the user's application-support folder.
    static QString defaultStateFolder();
    static QString lockFilePath(const QString &stateFolder);
    // The socket's path; empty when the user has no private folder for it.
    static QString serverName(const QString &stateFolder);
    // The lock beside the socket; empty with the socket's.
    static QString launchLockPath(const QString &stateFolder);
    static QString noAnswerMessage();

    // Takes the locks and listens for later launches. False when another
    // copy runs (or is starting): holds either lock, or answers on the
    // socket. A folder where no lock can be made at all (not writable), or
    // an old lock that cannot be removed, does not stop the application:
    // it then runs without the state folder's lock.
    bool acquire();
    // A later launch: asks the running copy to bring its window forward.
    // True once it has answered that it did.
    bool activateRunningCopy(int waitMs = kAnswerWaitMs);
    // A later launch: activateRunningCopy, and the process's exit status.
    // When no copy answers, says so on standard error and in an alert: a
    // launch from the Dock or a file manager has no terminal.
    int handOver(int waitMs = kAnswerWaitMs);

Q_SIGNALS:
    // A later launch asked for the window. Handled before the answer goes.
    void activationRequested();

private:
    void answerPendingConnections();
    // Lets go of the locks, for the running copy: false.
    bool giveWay();
    bool takeOverStaleLock();
    // The lock file's lines: holder's id, program, host, machine id, boot id.
    QList<QByteArray> lockFileLines() const;
    bool holderRunsHere(qint64 pid, const QString &host, const QString &program) const;
    bool namesAnotherMachine(const QString &host, const QByteArray &machineId) const;
    bool copyListens() const;

    const QString m_stateFolder;
    QLockFile m_lock;
    ProcessLock m_launchLock;
    QLocalServer m_server;
};
