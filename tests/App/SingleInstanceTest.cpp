// Launching the application while a copy of it runs for the same user, with
// the real application in separate processes: the later launch has the
// running copy bring its window forward and ends; a copy that was killed
// does not stop the next launch.
#include "App/SingleInstance.h"

#include "Services/HistoryStore.h"
#include "support/MacWorld.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

const char *const kHandedOver = "Fernolith is already running; its window was brought forward.";
const char *const kBroughtForward = "Another launch of Fernolith brought this window forward.";

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        // Nothing the copies do reaches beyond this machine.
        ASSERT_EQ(world.macsim({QStringLiteral("set-servers"), QStringLiteral("catalogServer"),
                                QStringLiteral("http://127.0.0.1:9")})
                      .exitCode,
                  0);
    }
    void TearDown() override
    {
        for (const auto &copy : copies) {
            copy->kill();
            copy->waitForFinished(30000);
        }
        // A killed copy leaves its socket behind.
        QLocalServer::removeServer(SingleInstance::serverName(stateFolder()));
    }

    static QString stateFolder() { return SingleInstance::defaultStateFolder(); }

    QProcess *launch()
    {
        auto copy = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FERNOLITH_SYSTEM_ROOT"), world.root());
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.remove(QStringLiteral("FERNOLITH_SCREENSHOT"));
        copy->setProcessEnvironment(env);
        copy->start(QStringLiteral(FERNOLITH_APP_PATH), {});
        EXPECT_TRUE(copy->waitForStarted(30000));
        copies.push_back(std::move(copy));
        return copies.back().get();
    }

    // The process that the lock in the state folder names; 0 for none.
    static qint64 lockHolder()
    {
        QLockFile lock(SingleInstance::lockFilePath(stateFolder()));
        qint64 pid = 0;
        QString host;
        QString application;
        return lock.getLockInfo(&pid, &host, &application) ? pid : 0;
    }

    // Whether a launched copy comes to hold the lock while it runs.
    static bool holdsLock(QProcess *copy)
    {
        const qint64 pid = copy->processId();
        return QTest::qWaitFor([&] { return copy->state() != QProcess::Running || lockHolder() == pid; }, 60000)
            && copy->state() == QProcess::Running && lockHolder() == pid;
    }

    // A later launch: it ends by itself, with status 0, saying it handed
    // over; the running copy keeps the lock.
    void expectHandOverTo(QProcess *running)
    {
        QProcess *later = launch();
        ASSERT_TRUE(later->waitForFinished(90000)) << "the later launch went on running";
        const QByteArray err = later->readAllStandardError();
        EXPECT_EQ(later->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later->exitCode(), 0) << err.right(2000).toStdString();
        EXPECT_TRUE(err.contains(kHandedOver)) << err.right(2000).toStdString();
        EXPECT_EQ(running->state(), QProcess::Running);
        EXPECT_EQ(lockHolder(), running->processId());
    }

    // Stops a copy at once, as a crash would, and tells what it logged.
    static QByteArray killed(QProcess *copy)
    {
        copy->kill();
        EXPECT_TRUE(copy->waitForFinished(30000));
        return copy->readAllStandardError();
    }

    MacWorld world;
    std::vector<std::unique_ptr<QProcess>> copies;
};

} // namespace

TEST_F(SingleInstanceTest, ALaterLaunchBringsTheRunningCopyForwardAndEnds)
{
    // Left by a history save that a kill cut short at the last run, beside
    // a name that only looks like one.
    const QString history = *HistoryStore::defaultHistoryDirectory();
    ASSERT_TRUE(QDir().mkpath(history));
    const QString leftover = history + QStringLiteral("/history.json.Ab12Cd.tmp");
    const QString notOurs = history + QStringLiteral("/history.json.old.tmp");
    for (const QString &path : {leftover, notOurs}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[{\"cut");
    }

    QProcess *first = launch();
    ASSERT_TRUE(holdsLock(first));
    expectHandOverTo(first);
    // The first copy had read its history before it answered.
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_TRUE(QFile::exists(notOurs));
    expectHandOverTo(first);

    const QByteArray log = killed(first);
    EXPECT_EQ(log.count(kBroughtForward), 2) << log.right(2000).toStdString();
}

TEST_F(SingleInstanceTest, ACopyThatWasKilledDoesNotStopTheNextLaunch)
{
    QProcess *first = launch();
    ASSERT_TRUE(holdsLock(first));
    const qint64 firstPid = first->processId();
    killed(first);
    ASSERT_EQ(lockHolder(), firstPid); // its lock and socket stay behind

    QProcess *next = launch();
    ASSERT_TRUE(holdsLock(next));
    expectHandOverTo(next);
    EXPECT_TRUE(killed(next).contains(kBroughtForward));
}
