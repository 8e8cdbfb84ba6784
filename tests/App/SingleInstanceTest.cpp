// Launching the application while a copy of it runs for the same user, with
// the real application in separate processes: the later launch has the
// running copy bring its window forward and ends; a copy that was killed,
// or a lock that names no holder, does not stop the next launch; another
// user's launch leaves this user's download alone.
#include "App/SingleInstance.h"

#include "Catalog/DownloadManager.h"
#include "Catalog/DownloadSession.h"
#include "Platform/AppleServers.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Services/HistoryStore.h"
#include "support/DownloadServer.h"
#include "support/MacWorld.h"
#include "support/Processes.h"
#include "support/QStringPrinting.h"
#include "support/ScopedEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kHandedOver = "Fernolith is already running; its window was brought forward.";
const char *const kBroughtForward = "Another launch of Fernolith brought this window forward.";

void writeFile(const QString &path, const QByteArray &bytes)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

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
        // A killed copy leaves its socket behind; every copy leaves the file
        // of its launch lock.
        for (const QString &user : users) {
            QLocalServer::removeServer(SingleInstance::serverName(stateFolder(user)));
            QFile::remove(SingleInstance::launchLockPath(stateFolder(user)));
        }
    }

    // A user of the simulated Mac: the test's own when empty.
    static QString stateFolder(const QString &user = {})
    {
        if (user.isEmpty())
            return SingleInstance::defaultStateFolder();
        const ScopedEnv as("USER", user);
        return SingleInstance::defaultStateFolder();
    }
    static QString temporaryFolder(const QString &user)
    {
        const ScopedEnv as("USER", user);
        return SystemPaths::temporaryDirectory();
    }

    QProcessEnvironment environment(const QString &user)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FERNOLITH_SYSTEM_ROOT"), world.root());
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.remove(QStringLiteral("FERNOLITH_SCREENSHOT"));
        if (!user.isEmpty())
            env.insert(QStringLiteral("USER"), user);
        users.insert(user);
        return env;
    }

    // Through `wrapper` (a program that runs the rest of its arguments) when
    // given.
    QProcess *launch(const QString &user = {}, const QStringList &wrapper = {})
    {
        QProcess *copy = prepared(user, wrapper);
        copy->start();
        EXPECT_TRUE(copy->waitForStarted(30000));
        return copy;
    }

    // Two launches at the same instant: both are started before either is
    // waited for.
    std::array<QProcess *, 2> launchTogether()
    {
        const std::array<QProcess *, 2> pair = {prepared(), prepared()};
        for (QProcess *copy : pair)
            copy->start();
        for (QProcess *copy : pair)
            EXPECT_TRUE(copy->waitForStarted(30000));
        return pair;
    }

    // The process that the lock in the state folder names; 0 for none.
    static qint64 lockHolder(const QString &user = {})
    {
        QLockFile lock(SingleInstance::lockFilePath(stateFolder(user)));
        qint64 pid = 0;
        QString host;
        QString application;
        return lock.getLockInfo(&pid, &host, &application) ? pid : 0;
    }

    // Whether a launched copy comes to hold the lock while it runs.
    static bool holdsLock(QProcess *copy, const QString &user = {})
    {
        const qint64 pid = copy->processId();
        return QTest::qWaitFor([&] { return copy->state() != QProcess::Running || lockHolder(user) == pid; }, 60000)
            && copy->state() == QProcess::Running && lockHolder(user) == pid;
    }

    // A later launch: it ends by itself, with status 0, saying it handed
    // over; the lock names `holder` afterwards, the running copy unless
    // given. The running copy answers from its event loop, so its own
    // launch is over by then.
    void expectHandOverTo(QProcess *running, const QString &user = {}, std::optional<qint64> holder = {})
    {
        QProcess *later = launch(user);
        ASSERT_TRUE(later->waitForFinished(90000)) << "the later launch went on running";
        const QByteArray err = later->readAllStandardError();
        EXPECT_EQ(later->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later->exitCode(), 0) << err.right(2000).toStdString();
        EXPECT_TRUE(err.contains(kHandedOver)) << err.right(2000).toStdString();
        EXPECT_EQ(running->state(), QProcess::Running);
        EXPECT_EQ(lockHolder(user), holder.value_or(running->processId()));
    }

    // Whether a launched copy comes to answer on the socket while it runs.
    static bool servesSocket(QProcess *copy, const QString &user = {})
    {
        QLocalSocket socket;
        return QTest::qWaitFor([&] {
            if (copy->state() != QProcess::Running)
                return true;
            socket.connectToServer(SingleInstance::serverName(stateFolder(user)));
            return socket.waitForConnected(1000);
        }, 60000) && copy->state() == QProcess::Running;
    }

    // Stops a copy at once, as a crash would, and tells what it logged.
    static QByteArray killed(QProcess *copy)
    {
        copy->kill();
        EXPECT_TRUE(hasEnded(*copy, 30000));
        return copy->readAllStandardError();
    }

    // What a copy that crashed leaves: its lock, naming a process that no
    // longer runs.
    QByteArray crashedLock()
    {
        QProcess *old = launch();
        EXPECT_TRUE(holdsLock(old));
        killed(old);
        QFile file(SingleInstance::lockFilePath(stateFolder()));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // An old lock in the state folder that a launch can neither take over
    // nor remove.
    struct OldLock {
        QByteArray content; // a folder in the lock's place when empty
        mode_t mode;
        bool anotherUsers;
        bool readOnlyFolder;
    };

    // Whether these tests cannot make `old`: says so when they cannot.
    static bool cannotMake(const OldLock &old)
    {
        if (old.anotherUsers && ::geteuid() != 0) {
            std::printf("skipped: only root gives a file to another user\n");
            return true;
        }
        return false;
    }

    // Puts `old` in the state folder in place of what is there.
    static void placeLock(const OldLock &old)
    {
        const QString folder = stateFolder();
        const QByteArray lock = QFile::encodeName(SingleInstance::lockFilePath(folder));
        ASSERT_TRUE(QFile::setPermissions(folder, kAllAccess));
        ASSERT_NO_FATAL_FAILURE(removeLock());
        if (old.content.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(lock)));
        } else {
            ASSERT_NO_FATAL_FAILURE(writeFile(QFile::decodeName(lock), old.content));
        }
        ASSERT_EQ(::chmod(lock.constData(), old.mode), 0);
        // The copies run as root where the tests do, without its power over
        // files: a file of "nobody" is then as root's is to a user.
        if (old.anotherUsers) {
            ASSERT_EQ(::chown(lock.constData(), 65534, gid_t(-1)), 0);
        }
        if (old.readOnlyFolder) {
            ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
    }

    static void removeLock()
    {
        const QString lock = SingleInstance::lockFilePath(stateFolder());
        if (QFileInfo(lock).isDir()) {
            ASSERT_TRUE(QDir(lock).removeRecursively());
        } else if (QFileInfo::exists(lock)) {
            ASSERT_TRUE(QFile::remove(lock));
        }
    }

    static constexpr auto kAllAccess = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

    MacWorld world;
    // Root writes into a folder whatever its mode; launched without that
    // capability, a copy meets a read-only folder as a user's copy does.
    bool obeyFolderModes = false;
    std::vector<std::unique_ptr<QProcess>> copies;
    QSet<QString> users;

    QProcess *prepared(const QString &user = {}, const QStringList &wrapper = {})
    {
        auto copy = std::make_unique<QProcess>();
        copy->setProcessEnvironment(environment(user));
        if (obeyFolderModes)
            copy->setChildProcessModifier([] { ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0); });
        const QStringList command = wrapper + QStringList{QStringLiteral(FERNOLITH_APP_PATH)};
        copy->setProgram(command.first());
        copy->setArguments(command.mid(1));
        copies.push_back(std::move(copy));
        return copies.back().get();
    }
};

// Reads a running process's standard output until a line that starts with
// `prefix`; that line without it, or nothing when the process ended first.
std::optional<QString> lineStartingWith(QProcess &process, const QByteArray &prefix, int timeoutMs)
{
    std::optional<QString> found;
    const bool ended = QTest::qWaitFor([&] {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith(prefix)) {
                found = QString::fromUtf8(line.mid(prefix.size()));
                return true;
            }
        }
        return process.state() != QProcess::Running;
    }, timeoutMs);
    return ended ? found : std::nullopt;
}

// A copy of the application started outside QProcess, which would collect
// its exit status at once: ended, it stays the system's record of a process
// that has ended until collected (a zombie), and its id no other process's.
class UncollectedCopy
{
public:
    explicit UncollectedCopy(const QProcessEnvironment &environment)
    {
        std::vector<QByteArray> entries;
        for (const QString &entry : environment.toStringList())
            entries.push_back(entry.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char program[] = FERNOLITH_APP_PATH;
        char *argv[] = {program, nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&m_pid, program, &actions, nullptr, argv, envp.data()) != 0)
            m_pid = 0;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~UncollectedCopy()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    UncollectedCopy(const UncollectedCopy &) = delete;
    UncollectedCopy &operator=(const UncollectedCopy &) = delete;

    qint64 pid() const { return m_pid; }
    // Kills it and waits until it has ended, leaving its exit status.
    bool end()
    {
        if (m_pid <= 0 || ::kill(m_pid, SIGKILL) != 0)
            return false;
        siginfo_t info {};
        return ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT) == 0;
    }

private:
    pid_t m_pid = 0;
};

constexpr const char *kChildDownload = "FERNOLITH_TEST_CHILD_DOWNLOAD";

CatalogInstaller sonoma(const QUrl &url)
{
    CatalogInstaller installer;
    installer.title = QStringLiteral("macOS Sonoma");
    installer.version = QStringLiteral("14.8.1");
    installer.build = QStringLiteral("23J30");
    installer.url = url;
    return installer;
}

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

// A lock that names no holder (a crash between making and writing it, or a
// full disk) stops no launch: with no copy answering on the socket, the
// launch takes it over and runs.
TEST_F(SingleInstanceTest, ALockThatNamesNoHolderIsTakenOver)
{
    const QString lock = SingleInstance::lockFilePath(stateFolder());
    const struct {
        const char *name;
        QByteArray content;
        bool afterAKilledCopy;
    } cases[] = {
        {"empty", QByteArray(), false},
        {"not a lock", QByteArrayLiteral("Fernolith\n"), false},
        {"emptied after a copy was killed, its socket left", QByteArray(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.afterAKilledCopy) {
            QProcess *old = launch();
            ASSERT_TRUE(holdsLock(old));
            // It listens only after taking the lock: killed before that, it
            // would leave no socket.
            ASSERT_TRUE(servesSocket(old));
            killed(old);
            ASSERT_TRUE(QFileInfo::exists(SingleInstance::serverName(stateFolder())));
        }
        writeFile(lock, c.content);
        ASSERT_EQ(lockHolder(), 0);

        QProcess *copy = launch();
        ASSERT_TRUE(holdsLock(copy)) << copy->readAllStandardError().right(2000).toStdString();
        expectHandOverTo(copy);
        killed(copy);
    }
}

// A home folder brought over from another Mac after a crash there holds a
// lock naming that Mac, whose process this one cannot look up. The socket
// is this Mac's: with no copy answering on it, the launch takes the lock.
TEST_F(SingleInstanceTest, ALockLeftOnAnotherMacIsTakenOver)
{
    const struct {
        const char *name;
        QByteArray content;
    } cases[] = {
        {"another host name", QByteArrayLiteral("999999\nfernolith\nother-mac.local\n")},
        {"this host name, another machine", "999999\nfernolith\n" + QSysInfo::machineHostName().toUtf8()
                                                 + "\n0123456789abcdef0123456789abcdef\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(SingleInstance::lockFilePath(stateFolder()), c.content);
        ASSERT_EQ(lockHolder(), 999999);

        QProcess *copy = launch();
        ASSERT_TRUE(holdsLock(copy)) << copy->readAllStandardError().right(2000).toStdString();
        expectHandOverTo(copy);
        killed(copy);
    }
}

// A live process of this machine keeps its lock whether it answers or not,
// even where the file system keeps no lock of its own on the file. A lock
// that names this very process was left under the same id by one that has
// ended: this process has not taken it yet, and takes it over.
TEST_F(SingleInstanceTest, ALiveHolderOnThisMachineKeepsTheLock)
{
    const QString folder = stateFolder();
    const QString path = SingleInstance::lockFilePath(folder);
    ASSERT_TRUE(QDir().mkpath(folder));
    QByteArray ours;
    {
        QLockFile held(path);
        ASSERT_TRUE(held.tryLock(0));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ours = file.readAll();
    }
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other.waitForStarted(30000));
    const auto stop = qScopeGuard([&] {
        other.kill();
        other.waitForFinished(30000);
    });
    // The same lines after the holder's id and program.
    const QByteArray others = QByteArray::number(other.processId()) + "\nsleep"
                              + ours.mid(ours.indexOf('\n', ours.indexOf('\n') + 1));

    const struct {
        const char *name;
        QByteArray content;
        qint64 holder;
        bool taken;
    } cases[] = {
        {"another process", others, other.processId(), false},
        {"this process", ours, QCoreApplication::applicationPid(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.content);
        ASSERT_EQ(lockHolder(), c.holder);
        {
            SingleInstance later(folder);
            EXPECT_EQ(later.acquire(), c.taken);
            EXPECT_EQ(lockHolder(), c.holder);
        }
        // A lock taken is let go of, and its file with it.
        EXPECT_EQ(QFileInfo::exists(path), !c.taken);
        QFile::remove(path);
    }
}

// Where no lock can be made (its folder read-only), a later launch still
// finds the running copy on its socket and hands over: two copies would
// overwrite each other's history.
TEST_F(SingleInstanceTest, WithoutALockALaterLaunchStillHandsOver)
{
    const QString folder = stateFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto mode = QFile::permissions(folder);
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const auto restore = qScopeGuard([&] { QFile::setPermissions(folder, mode); });
    obeyFolderModes = true;

    QProcess *first = launch();
    ASSERT_TRUE(servesSocket(first)) << first->readAllStandardError().right(2000).toStdString();
    ASSERT_FALSE(QFileInfo::exists(SingleInstance::lockFilePath(folder)));
    expectHandOverTo(first, {}, 0);
    EXPECT_TRUE(killed(first).contains(kBroughtForward));
}

// An old lock that the launch can neither take over nor remove, and that no
// copy running on this machine holds, stops no launch: with no copy
// answering on the socket, the launch runs without it and says so in its
// log; a later launch finds it on its socket and hands over to it rather
// than start beside it. A lock's holder runs only while the process it
// names is the application and has not ended: its id may be another
// program's now, or name a copy that ended and that its parent has not yet
// collected. The copies run with no power to override file permissions, as
// a user's.
TEST_F(SingleInstanceTest, ALockThatCannotBeRemovedStopsNoLaunch)
{
    const QString folder = stateFolder();
    const QString lock = SingleInstance::lockFilePath(folder);

    const QByteArray crashed = crashedLock();
    ASSERT_FALSE(crashed.isEmpty());
    const QByteArray anotherMac = QByteArrayLiteral("999999\nfernolith\nother-mac.local\n");
    // Written before a restart: its id is another process's now.
    const QByteArray beforeARestart = "1\nfernolith\n" + QSysInfo::machineHostName().toUtf8() + '\n'
                                      + QSysInfo::machineUniqueId() + "\n00000000-0000-0000-0000-000000000000\n";
    // Written by a copy whose id another program has now.
    QProcess *other = copies.emplace_back(std::make_unique<QProcess>()).get();
    other->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(other->waitForStarted(30000));
    const QByteArray anotherProgram = QByteArray::number(other->processId()) + crashed.mid(crashed.indexOf('\n'));
    // Written by a copy that has ended and not been collected.
    UncollectedCopy ended(environment({}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == ended.pid(); }, 60000));
    ASSERT_TRUE(ended.end());
    QByteArray uncollected;
    {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        uncollected = file.readAll();
    }

    const struct {
        const char *name;
        OldLock lock;
    } cases[] = {
        {"another user's, left by a crash", {crashed, 0644, true, false}},
        {"mode 000", {crashed, 0000, false, false}},
        {"mode 444", {crashed, 0444, false, false}},
        {"mode 444, written before a restart", {beforeARestart, 0444, false, false}},
        {"a folder in its place", {QByteArray(), 0755, false, false}},
        {"in a read-only folder", {crashed, 0644, false, true}},
        {"another Mac's, in a read-only folder", {anotherMac, 0644, false, true}},
        {"another user's, its id another program's now", {anotherProgram, 0644, true, false}},
        {"mode 444, its id another program's now", {anotherProgram, 0444, false, false}},
        {"in a read-only folder, its id another program's now", {anotherProgram, 0644, false, true}},
        {"another user's, its copy ended and not collected", {uncollected, 0644, true, false}},
        {"mode 444, its copy ended and not collected", {uncollected, 0444, false, false}},
        {"in a read-only folder, its copy ended and not collected", {uncollected, 0644, false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto restore = qScopeGuard([&] { QFile::setPermissions(folder, kAllAccess); });
        if (cannotMake(c.lock))
            continue;
        ASSERT_NO_FATAL_FAILURE(placeLock(c.lock));
        const qint64 holder = lockHolder();
        obeyFolderModes = true;

        QProcess *copy = launch();
        ASSERT_TRUE(servesSocket(copy)) << copy->readAllStandardError().right(2000).toStdString();
        // The lock stays as it was; the later launch hands over all the same.
        expectHandOverTo(copy, {}, holder);
        ASSERT_TRUE(QFileInfo::exists(lock));
        const QByteArray log = killed(copy);
        EXPECT_TRUE(log.contains(kBroughtForward)) << log.right(2000).toStdString();
        EXPECT_TRUE(log.contains("Could not remove the lock " + QFile::encodeName(lock))) << log.right(2000).toStdString();
        obeyFolderModes = false;
    }
    QFile::setPermissions(folder, kAllAccess);
    ASSERT_NO_FATAL_FAILURE(removeLock());
}

// A copy that crashed leaves its lock naming its id, which the system may
// give to the next launch in the same boot. That lock names the launch
// itself, no copy that runs: the launch takes it over, or runs without it
// where it cannot be removed, as for any holder that has ended, rather than
// wait for itself to answer. A shell writes the lock with its own id and
// then becomes the application, keeping the id.
TEST_F(SingleInstanceTest, ALockNamingTheLaunchItselfStopsNoLaunch)
{
    const QString folder = stateFolder();
    const QString lock = SingleInstance::lockFilePath(folder);
    const QByteArray crashed = crashedLock();
    ASSERT_FALSE(crashed.isEmpty());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // The crashed copy's lines after its id: the program, this machine, this boot.
    const QString rest = scratch.filePath(QStringLiteral("rest"));
    ASSERT_NO_FATAL_FAILURE(writeFile(rest, crashed.mid(crashed.indexOf('\n') + 1)));
    const QString script = QStringLiteral(
        R"({ echo $$; cat "$1"; } > "$2" && chmod "$3" "$2" && chmod "$4" "${2%/*}" && exec "$5")");
    const QByteArray noAnswer = SingleInstance::noAnswerMessage().toUtf8();

    const struct {
        const char *name;
        const char *lockMode;
        const char *folderMode;
        QByteArray logged;
    } cases[] = {
        {"removable", "644", "700", "Took over a lock left by Fernolith on "},
        {"mode 444", "444", "700", "Could not remove the lock " + QFile::encodeName(lock)},
        {"in a read-only folder", "644", "500", "Could not remove the lock " + QFile::encodeName(lock)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto restore = qScopeGuard([&] { QFile::setPermissions(folder, kAllAccess); });
        ASSERT_NO_FATAL_FAILURE(removeLock());
        obeyFolderModes = true;

        QProcess *copy = launch({}, {QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), rest,
                                     lock, QString::fromLatin1(c.lockMode), QString::fromLatin1(c.folderMode)});
        ASSERT_TRUE(servesSocket(copy)) << copy->readAllStandardError().right(2000).toStdString();
        // The id the shell wrote is the application's.
        EXPECT_EQ(lockHolder(), copy->processId());
        expectHandOverTo(copy);
        const QByteArray log = killed(copy);
        EXPECT_TRUE(log.contains(c.logged)) << log.right(2000).toStdString();
        EXPECT_FALSE(log.contains(noAnswer)) << log.right(2000).toStdString();
        obeyFolderModes = false;
    }
    QFile::setPermissions(folder, kAllAccess);
    ASSERT_NO_FATAL_FAILURE(removeLock());
}

// Two launches at the same instant, where the state folder's lock works and
// where it cannot be used: one copy runs and answers on the socket, the
// other hands it the window and ends, and no launch says that a running
// copy did not answer. Two copies would each write the history over the
// other's. Which of the two gets further first differs from one pair to
// the next, so each case is launched many times.
TEST_F(SingleInstanceTest, OfTwoLaunchesAtOnceOneRunsAndTheOtherHandsOver)
{
    const QString folder = stateFolder();
    const QByteArray crashed = crashedLock();
    ASSERT_FALSE(crashed.isEmpty());
    const QByteArray ranWithout = "Could not remove the lock " + QFile::encodeName(SingleInstance::lockFilePath(folder));
    const QByteArray noAnswer = SingleInstance::noAnswerMessage().toUtf8();
    constexpr int kPairs = 16;

    const struct {
        const char *name;
        std::optional<OldLock> lock; // none: the state folder's lock works
    } cases[] = {
        {"the state folder's lock works", std::nullopt},
        {"another user's lock", OldLock{crashed, 0644, true, false}},
        {"a lock of mode 444", OldLock{crashed, 0444, false, false}},
        {"a folder in the lock's place", OldLock{QByteArray(), 0755, false, false}},
        {"a lock in a read-only folder", OldLock{crashed, 0644, false, true}},
    };
    for (const auto &c : cases) {
        const auto restore = qScopeGuard([&] { QFile::setPermissions(folder, kAllAccess); });
        if (c.lock && cannotMake(*c.lock))
            continue;
        if (c.lock) {
            ASSERT_NO_FATAL_FAILURE(placeLock(*c.lock));
        }
        obeyFolderModes = true;
        for (int pair = 0; pair < kPairs; ++pair) {
            SCOPED_TRACE(std::string(c.name) + ", pair " + std::to_string(pair + 1));
            if (!c.lock) {
                ASSERT_NO_FATAL_FAILURE(removeLock());
            }
            const std::array<QProcess *, 2> copy = launchTogether();
            std::array<QByteArray, 2> log;
            // Until one ends; old faults let both run, each without the lock.
            QTest::qWaitFor([&] {
                for (int i = 0; i < 2; ++i)
                    log[i] += copy[i]->readAllStandardError();
                return copy[0]->state() != QProcess::Running || copy[1]->state() != QProcess::Running
                       || (log[0].contains(ranWithout) && log[1].contains(ranWithout));
            }, 90000);
            const int later = copy[0]->state() == QProcess::Running ? 1 : 0;
            QProcess *running = copy[1 - later];
            ASSERT_EQ(copy[later]->state(), QProcess::NotRunning)
                << "both copies run\n" << log[0].right(1500).toStdString() << "\n" << log[1].right(1500).toStdString();
            log[later] += copy[later]->readAllStandardError();
            EXPECT_EQ(copy[later]->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(copy[later]->exitCode(), 0) << log[later].right(2000).toStdString();
            EXPECT_TRUE(log[later].contains(kHandedOver)) << log[later].right(2000).toStdString();
            EXPECT_FALSE(log[later].contains(noAnswer)) << log[later].right(2000).toStdString();
            ASSERT_EQ(running->state(), QProcess::Running) << log[1 - later].right(2000).toStdString();
            if (!c.lock) {
                EXPECT_EQ(lockHolder(), running->processId());
            }
            log[1 - later] += killed(running);
            EXPECT_EQ(log[1 - later].count(kBroughtForward), 1) << log[1 - later].right(2000).toStdString();
        }
        obeyFolderModes = false;
    }
    QFile::setPermissions(folder, kAllAccess);
    ASSERT_NO_FATAL_FAILURE(removeLock());
}

// A copy that answers on the socket keeps it, whichever lock it holds or
// not (one started before the launch lock was kept, or where none could be
// had): a later launch hands over to it rather than take its socket and run
// beside it, unseen.
TEST_F(SingleInstanceTest, ALaunchNeverTakesTheSocketOfACopyThatAnswers)
{
    const QString name = SingleInstance::serverName(stateFolder());
    ASSERT_FALSE(name.isEmpty());
    QLocalServer::removeServer(name);
    QLocalServer answering;
    int asked = 0;
    QObject::connect(&answering, &QLocalServer::newConnection, [&] {
        while (QLocalSocket *socket = answering.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [&asked, socket] {
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == "activate\n") {
                    ++asked;
                    socket->write("activated\n");
                }
                socket->disconnectFromServer();
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    ASSERT_TRUE(answering.listen(name)) << answering.errorString().toStdString();

    QProcess *later = launch();
    // Spinning the event loop, for the answer to go out meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return later->state() == QProcess::NotRunning; }, 90000))
        << "the later launch went on running";
    const QByteArray err = later->readAllStandardError();
    EXPECT_EQ(later->exitCode(), 0) << err.right(2000).toStdString();
    EXPECT_TRUE(err.contains(kHandedOver)) << err.right(2000).toStdString();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(lockHolder(), 0);
    QLocalSocket socket;
    socket.connectToServer(name);
    EXPECT_TRUE(socket.waitForConnected(5000)) << "the copy's socket was taken";
}

// A lock that its maker holds open but has not written yet looks like one
// that names no holder. It is not taken from that copy, whose answer on the
// socket comes a moment later, and the launch does not run beside it.
TEST_F(SingleInstanceTest, ALockBeingMadeIsLeftToItsMaker)
{
    const QString folder = stateFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray lock = QFile::encodeName(SingleInstance::lockFilePath(folder));
    // As QLockFile makes its lock: created, then locked, then written.
    const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    const auto release = qScopeGuard([&] {
        ::close(fd);
        ::unlink(lock.constData());
    });
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    SingleInstance later(folder);
    EXPECT_FALSE(later.acquire());
    struct stat held {};
    struct stat found {};
    ASSERT_EQ(::fstat(fd, &held), 0);
    ASSERT_EQ(::stat(lock.constData(), &found), 0);
    EXPECT_EQ(found.st_ino, held.st_ino);
}

// The running copy's socket is in a folder of the user's that no one else
// can enter: in a shared one another user could take its name first.
TEST_F(SingleInstanceTest, TheSocketIsInAFolderOnlyTheUserCanReach)
{
    QProcess *copy = launch();
    ASSERT_TRUE(holdsLock(copy));
    QLocalSocket socket;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        socket.connectToServer(SingleInstance::serverName(stateFolder()));
        return socket.waitForConnected(1000);
    }, 60000));
    const QString folder = QFileInfo(socket.fullServerName()).absolutePath();
    socket.abort();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0) << folder.toStdString();
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u) << folder.toStdString() << " mode " << std::oct << st.st_mode;
    expectHandOverTo(copy);
}

// A launch that gets no answer from the running copy says so in an alert as
// well as on standard error: opened from the Dock or a file manager, it
// has no terminal.
TEST_F(SingleInstanceTest, ALaunchThatGetsNoAnswerSaysSoInAnAlert)
{
    const QString folder = stateFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    // A live holder (this process) that listens nowhere.
    QLockFile held(SingleInstance::lockFilePath(folder));
    ASSERT_TRUE(held.tryLock(0));
    SingleInstance later(folder);
    ASSERT_FALSE(later.acquire());

    ModalAlert::setCurrent(std::make_shared<ModalAlertDialogPresenter>());
    QString text;
    QString informative;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        text = box->text();
        informative = box->informativeText();
        box->buttons().value(0)->click();
    });
    poll.start(20);
    EXPECT_EQ(later.handOver(200), 1);
    EXPECT_EQ(text, SingleInstance::noAnswerMessage());
    EXPECT_FALSE(informative.isEmpty());
}

// Run as its own process by the test below: downloads the installer at the
// address in the environment as the user it was started as, says where its
// partial file is and, at the end, how the download ended.
TEST(SingleInstanceChild, DownloadsAsItsUser)
{
    const QString url = qEnvironmentVariable(kChildDownload);
    if (url.isEmpty())
        GTEST_SKIP() << "run as its own process by AnotherUsersLaunchLeavesThisUsersDownloadAlone";
    AppleServers servers = AppleServers::defaults();
    servers.webDomain = QStringLiteral("127.0.0.1");
    AppleServers::setCurrent(servers);
    const CatalogInstaller installer = sonoma(QUrl(url));
    DownloadManager manager;
    manager.startDownload(installer);
    QString partial;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QDir staging(DownloadSession::stagingFolder());
        for (const QFileInfo &info : staging.entryInfoList({QStringLiteral("*.partial")}, QDir::Files))
            if (info.size() > 0)
                partial = info.filePath();
        return !partial.isEmpty();
    }, 60000)) << manager.activeDownloads().value(installer.id()).statusMessage.toStdString();
    std::printf("receiving %s\n", qPrintable(partial));
    std::fflush(stdout);
    DownloadState row;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        row = manager.activeDownloads().value(installer.id());
        return row.isFailed || row.statusMessage == QLatin1String("Download completed");
    }, 240000));
    std::printf("ended %s\n", qPrintable(row.statusMessage));
    std::fflush(stdout);
}

// Two users of one Mac: "admin" downloads while "guest" starts the
// application. Each has a temporary folder of their own, so guest's launch
// leaves admin's partial file alone and the download completes; what a
// crash left in guest's own temporary folder goes at that launch.
TEST_F(SingleInstanceTest, AnotherUsersLaunchLeavesThisUsersDownloadAlone)
{
    DownloadServer server(256);
    ASSERT_TRUE(server.isRunning());
    const QString served = server.documentRoot() + QStringLiteral("/slow/InstallAssistant.pkg");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(served).absolutePath()));
    ASSERT_EQ(world.macsim({QStringLiteral("make-package"), served, QStringLiteral("--signature"), QStringLiteral("apple"),
                            QStringLiteral("--size"), QStringLiteral("2000000")})
                  .exitCode,
              0);
    QFile servedFile(served);
    ASSERT_TRUE(servedFile.open(QIODevice::ReadOnly));
    const QByteArray servedBytes = servedFile.readAll();

    // What a crash left in guest's temporary folder, beside files that only
    // look like it.
    const QString temporary = temporaryFolder(QStringLiteral("guest"));
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QStringList leftovers = {
        temporary + QStringLiteral("/FernolithLegacyInstall-") + uuid + QStringLiteral("/InstallESD.dmg"),
        temporary + QStringLiteral("/FernolithRestore-") + uuid + QStringLiteral(".dmg"),
        temporary + QStringLiteral("/FernolithDownloads/download-") + uuid + QStringLiteral(".partial"),
    };
    const QStringList kept = {temporary + QStringLiteral("/FernolithRestore-notes.txt"),
                              temporary + QStringLiteral("/Other.dmg")};
    for (const QString &path : leftovers + kept)
        writeFile(path, "left");

    QProcess downloader;
    QProcessEnvironment env = environment(QStringLiteral("admin"));
    env.insert(QString::fromLatin1(kChildDownload), server.url(QStringLiteral("slow/InstallAssistant.pkg")).toString());
    downloader.setProcessEnvironment(env);
    downloader.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=SingleInstanceChild.DownloadsAsItsUser")});
    ASSERT_TRUE(downloader.waitForStarted(30000));
    const auto partial = lineStartingWith(downloader, "receiving ", 90000);
    ASSERT_TRUE(partial) << downloader.readAllStandardError().right(2000).toStdString();
    // The transfer waits, its connection open, until guest's launch is over.
    ASSERT_TRUE(server.hold());
    const qint64 received = QFileInfo(*partial).size();

    QProcess *guest = launch(QStringLiteral("guest"));
    ASSERT_TRUE(holdsLock(guest, QStringLiteral("guest")));
    // Guest's launch removed its leftovers before it answered the hand-over,
    // whatever tool it had started meanwhile.
    expectHandOverTo(guest, QStringLiteral("guest"));
    EXPECT_TRUE(QFileInfo::exists(*partial)) << partial->toStdString();
    EXPECT_GE(QFileInfo(*partial).size(), received);
    for (const QString &path : leftovers)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(leftovers.first()).absolutePath()));
    for (const QString &path : kept)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();

    ASSERT_TRUE(server.release());
    const auto ended = lineStartingWith(downloader, "ended ", 240000);
    ASSERT_TRUE(ended) << downloader.readAllStandardError().right(2000).toStdString();
    EXPECT_EQ(*ended, QStringLiteral("Download completed"));
    // Its end may have come with its last line.
    ASSERT_TRUE(hasEnded(downloader, 30000));
    EXPECT_EQ(downloader.exitCode(), 0) << downloader.readAllStandardError().right(2000).toStdString();
    const CatalogInstaller installer = sonoma(QUrl());
    QFile saved(world.path(QStringLiteral("/Users/admin/Downloads/"))
                + DownloadManager::savedPackageName(installer.title, installer.version, installer.build));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << saved.fileName().toStdString();
    EXPECT_TRUE(saved.readAll() == servedBytes);
}

// Launches whose clean-up of the temporary folder is watched.
class LaunchCleanUpTest : public SingleInstanceTest
{
protected:
    // A copy started as `user`, with `extra` in its environment, through
    // `wrapper` (a program that runs the rest of its arguments) when given.
    QProcess *launchAs(const QString &user, const QProcessEnvironment &extra, const QStringList &wrapper = {})
    {
        QProcess *copy = prepared(user, wrapper);
        QProcessEnvironment env = copy->processEnvironment();
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        copy->setProcessEnvironment(env);
        copy->start();
        EXPECT_TRUE(copy->waitForStarted(30000));
        return copy;
    }
};

// A tool the launch starts from another thread holds, between its fork and
// its exec, every file the application has open, the claim on the temporary
// folder among them. The launch's clean-up still removes what a crash left:
// that child is no other copy of the application. The preloaded library
// holds each such child until the test lets it go, and lets the application
// close its claim only once one exists.
TEST_F(LaunchCleanUpTest, ALaunchRemovesItsLeftoversWhileAChildProcessStarts)
{
    const QString user = QStringLiteral("guest");
    const QString temporary = temporaryFolder(user);
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QStringList leftovers = {
        temporary + QStringLiteral("/FernolithRestore-") + uuid + QStringLiteral(".dmg"),
        temporary + QStringLiteral("/FernolithLegacyInstall-") + uuid + QStringLiteral("/InstallESD.dmg"),
        temporary + QStringLiteral("/FernolithDownloads/download-") + uuid + QStringLiteral(".partial"),
    };
    for (const QString &path : leftovers)
        writeFile(path, "left");

    QTemporaryDir gateFolder;
    ASSERT_TRUE(gateFolder.isValid());
    const QString gate = gateFolder.filePath(QStringLiteral("gate"));
    writeFile(gate, "");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FERNOLITH_HELD_SPAWN_PRELOAD));
    extra.insert(QStringLiteral("FERNOLITH_TEST_SPAWN_GATE"), gate);
    QProcess *copy = launchAs(user, extra);
    ASSERT_TRUE(holdsLock(copy, user)) << copy->readAllStandardError().right(2000).toStdString();
    expectHandOverTo(copy, user);
    // The launch has started its first tool (the detach of leftover installer
    // volumes); the child's stand-in still holds the application's files.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(gate + QStringLiteral(".started")); }, 60000));

    for (const QString &path : leftovers)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(leftovers.at(1)).absolutePath()));
    ASSERT_TRUE(QFile::remove(gate));
}

// The clean-up follows no link. A link in the staging folder's place goes as
// a link, the user's files where it points stay; a link inside an older
// installer's working folder goes with the folder, even from a read-only
// folder there, and what it points to keeps its mode and content. The copy
// runs with no power to override file permissions, as an ordinary user's
// (the tests may run as root).
TEST_F(LaunchCleanUpTest, ALaunchRemovesLinksAsLinks)
{
    const QString user = QStringLiteral("guest");
    const QString temporary = temporaryFolder(user);
    const QString mine = world.path(QStringLiteral("/Users/guest/Documents"));
    const QString target = mine + QStringLiteral("/kept.txt");
    const QStringList userFiles = {mine + QStringLiteral("/Staged/notes.txt"),
                                   mine + QStringLiteral("/Staged/download-kept.partial"), target};
    for (const QString &path : userFiles)
        writeFile(path, "mine");
    const QString staging = temporary + QStringLiteral("/FernolithDownloads");
    ASSERT_TRUE(QFile::link(mine + QStringLiteral("/Staged"), staging));
    const QString working = temporary + QStringLiteral("/FernolithLegacyInstall-Links");
    const QString readOnly = working + QStringLiteral("/ReadOnly");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    ASSERT_TRUE(QFile::link(target, readOnly + QStringLiteral("/kept.txt")));
    ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));

    const QStringList asUser = ::geteuid() == 0
                                   ? QStringList{QStringLiteral("setpriv"),
                                                 QStringLiteral("--bounding-set=-dac_override,-dac_read_search")}
                                   : QStringList{};
    QProcess *copy = launchAs(user, {}, asUser);
    ASSERT_TRUE(holdsLock(copy, user)) << copy->readAllStandardError().right(2000).toStdString();
    expectHandOverTo(copy, user);

    EXPECT_FALSE(QFileInfo(staging).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_FALSE(QFileInfo::exists(working));
    for (const QString &path : userFiles) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly) && f.readAll() == "mine") << path.toStdString();
    }
    struct stat mode {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 07777, 0444u);
    // What an old clean-up could not remove goes with the world.
    QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
