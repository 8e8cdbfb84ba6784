#pragma once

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
// left by a copy that was killed is taken over at the next launch. The
// running copy answers on a local socket named after the state folder.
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
    static QString serverName(const QString &stateFolder);

    // Takes the lock and listens for later launches. False when another
    // live copy holds it. A folder where no lock can be made at all (not
    // writable) does not stop the application: it then runs unguarded.
    bool acquire();
    // A later launch: asks the running copy to bring its window forward.
    // True once it has answered that it did.
    bool activateRunningCopy(int waitMs = kAnswerWaitMs);

Q_SIGNALS:
    // A later launch asked for the window. Handled before the answer goes.
    void activationRequested();

private:
    void answerPendingConnections();

    const QString m_stateFolder;
    QLockFile m_lock;
    QLocalServer m_server;
};
