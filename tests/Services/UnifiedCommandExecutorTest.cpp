/*
 * Runs UnifiedCommandExecutor::execute in its shell, AppleScript and sudo modes and checks what
 * comes back. Output pieces and the final status with the full output arrive through callbacks on
 * the main thread. A given ProgressManager has its process registered, so cancel can kill it.
 * start() collects the callbacks into a shared Outcome, and runCommand() runs the event loop until
 * the completion arrives. Helpers read /proc to find whether a process is gone and what its
 * command line is, and waitForTree() waits for the task's process tree to reach a given size. The
 * sudo tests run inside MacWorld, whose recorded calls show what sudo received.
 */
#include "Services/UnifiedCommandExecutor.h"

#include "Platform/Dispatch.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/HistoryStore.h"
#include "Services/ProgressManager.h"
#include "support/MacWorld.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace {

// status stays −1 until completion. callbacksOnMain is and-ed on each callback, so a single call
// off the main thread leaves it false.
struct Outcome {
    bool done = false;
    qint32 status = -1;
    QString output;
    QStringList pieces;
    bool callbacksOnMain = true;
};

std::shared_ptr<Outcome> start(const QString &command,
                               const UnifiedCommandExecutor::CommandType &type = UnifiedCommandExecutor::CommandType::shell(),
                               ProgressManager *task = nullptr)
{
    // Both callbacks hold the shared_ptr, so the outcome outlives start() for as long as the
    // executor keeps them.
    auto o = std::make_shared<Outcome>();
    UnifiedCommandExecutor::execute(
        command, type, task,
        [o](const QString &piece) {
            o->callbacksOnMain = o->callbacksOnMain && Dispatch::isMainThread();
            o->pieces << piece;
        },
        [o](qint32 status, const QString &output) {
            o->callbacksOnMain = o->callbacksOnMain && Dispatch::isMainThread();
            o->status = status;
            o->output = output;
            o->done = true;
        });
    return o;
}

Outcome runCommand(const QString &command,
                   const UnifiedCommandExecutor::CommandType &type = UnifiedCommandExecutor::CommandType::shell(),
                   ProgressManager *task = nullptr)
{
    auto o = start(command, type, task);
    // Waits up to 30 s and reports the command if it never finishes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return o->done; }, 30000)) << command.toStdString();
    // One more pass, so work posted alongside the completion runs before the copy is returned.
    QCoreApplication::processEvents();
    return *o;
}

// Gone, or a zombie waiting for a parent that will never ask.
bool processGone(qint32 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No readable stat file means the process no longer exists.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows ") " after the command name. lastIndexOf is used because the name
    // itself may contain ')'. For "12 (sleep) Z 1", ')' is at 8 and the letter at 10 is Z.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

QByteArray commandLineOf(qint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // Arguments are NUL-separated; an unreadable file gives an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QStringList> sudoCalls(const MacWorld &world)
{
    QList<QStringList> found;
    for (const QStringList &call : world.calls()) {
        // Keeps only sudo calls, without the leading "sudo".
        if (call.value(0) == QLatin1String("sudo"))
            found.append(call.mid(1));
    }
    return found;
}

// Waits until the task's process has `count` descendants; its id and
// theirs are left in pid and descendants.
bool waitForTree(const ProgressManager &task, qsizetype count, qint32 &pid, QList<qint32> &descendants)
{
    // Reads currentProcess on every poll, because the executor registers it asynchronously.
    return QTest::qWaitFor(
        [&] {
            const auto process = task.currentProcess();
            if (!process)
                return false;
            pid = process->processIdentifier();
            descendants = ProgressManager::descendantProcessIDs(pid);
            return descendants.size() == count;
        },
        30000);
}

} // namespace

TEST(UnifiedCommandExecutor, OutputInArrivalOrderOnTheMainThread)
{
    // Standard output and error are merged in arrival order, and the exit status comes back as 3.
    const Outcome o = runCommand(QStringLiteral("echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; exit 3"));
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.output, QStringLiteral("one\ntwo\nthree\n"));
    // Handed on as it came; the last line may come only with the end.
    EXPECT_TRUE(o.output.startsWith(o.pieces.join(QString())));
    EXPECT_TRUE(o.pieces.join(QString()).startsWith(QLatin1String("one\ntwo\n")));
    EXPECT_TRUE(o.callbacksOnMain);
}

TEST(UnifiedCommandExecutor, OutputAfterTheEndIsInTheResultOnly)
{
    // bash exits while a background job still holds the pipe.
    const Outcome o = runCommand(QStringLiteral("echo early; sleep 0.3; (sleep 0.5; echo late) & exit 0"));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, QStringLiteral("early\nlate\n"));
    // Output written after bash has exited appears in the final result but is never handed on as a
    // piece.
    EXPECT_EQ(o.pieces, QStringList{QStringLiteral("early\n")});
}

TEST(UnifiedCommandExecutor, DecodingKeepsSplitCharacters)
{
    struct Case {
        const char *command;
        QString output;
    };
    // A multibyte character split across reads must be decoded whole, and invalid bytes become
    // U+FFFD without losing the rest of the piece.
    const Case cases[] = {
        // A two-byte character split across two reads.
        {"printf 'caf\\303'; sleep 0.3; printf '\\251 done'", QStringLiteral("caf\u00e9 done")},
        // A four-byte one split across standard output's remainder.
        {"printf '\\360\\237'; sleep 0.3; printf '\\232\\200!'", QStringLiteral("\U0001F680!")},
        // Bytes that are no UTF-8 at all become replacement characters;
        // the rest of the piece survives.
        {"printf 'a\\377b Install media now available'",
         QStringLiteral("a\uFFFDb Install media now available")},
    };
    for (const Case &c : cases) {
        const Outcome o = runCommand(QString::fromLatin1(c.command));
        EXPECT_EQ(o.output, c.output) << c.command;
        // The pieces joined stay a prefix of the expected text, so no piece ever holds half a
        // character.
        EXPECT_TRUE(c.output.startsWith(o.pieces.join(QString()))) << c.command;
    }
}

TEST(UnifiedCommandExecutor, FailuresComeBackAsResults)
{
    // A command bash cannot find is bash's own failure, no launch failure.
    const Outcome missing = runCommand(QStringLiteral("no-such-tool-here --help"));
    // bash reports 127 for a command it cannot find, and that comes back as a normal result.
    EXPECT_EQ(missing.status, 127);
    EXPECT_TRUE(missing.output.contains(QLatin1String("no-such-tool-here"))) << missing.output.toStdString();

    // The mode's own program is missing: a launch failure, with no output
    // handed on and the task left alone.
    qunsetenv(SystemPaths::kRootVariable);
    // Guarantees the AppleScript program is absent, so launching the mode itself fails. The result
    // is status 1 with a reason after the prefix, no pieces and no process registered.
    ASSERT_FALSE(QFileInfo::exists(QStringLiteral("/usr/bin/osascript")));
    ProgressManager task;
    const Outcome o = runCommand(QStringLiteral("display dialog \"hi\""),
                                 UnifiedCommandExecutor::CommandType::appleScript(), &task);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.output.startsWith(QLatin1String("Failed to execute command: "))) << o.output.toStdString();
    EXPECT_GT(o.output.size(), QString::fromLatin1("Failed to execute command: ").size());
    EXPECT_TRUE(o.pieces.isEmpty());
    EXPECT_EQ(task.currentProcess(), nullptr);
}

TEST(UnifiedCommandExecutor, QuotedArgumentsArriveUnchanged)
{
    // Quotes, shell metacharacters, a lone quote and an empty string must each reach printf as one
    // unchanged argument; the empty one prints "[]".
    const QStringList arguments = {QStringLiteral("it's"), QStringLiteral("Install macOS 'Big Sur'.app"),
                                   QStringLiteral("$HOME `id` \"x\" \\ ;|&"), QStringLiteral("'"), QString()};
    QString command = QStringLiteral("printf '[%s]\\n'");
    QString expected;
    for (const QString &a : arguments) {
        command += QLatin1Char(' ') + Shell::quote(a);
        expected += QLatin1Char('[') + a + QStringLiteral("]\n");
    }
    const Outcome o = runCommand(command);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, expected);
}

// The application's own standard input is nobody's input: a command that
// reads sees its end at once, even while something waits there.
TEST(UnifiedCommandExecutor, CommandsNeverReadTheApplicationsInput)
{
    // Puts a pipe holding a ready line onto this process's standard input. The command must still
    // see end of input.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "typed at the terminal\n", 22), 22);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    const Outcome o = runCommand(QStringLiteral("if read -r line; then echo \"got: $line\"; else echo end-of-input; fi"));
    ::dup2(saved, STDIN_FILENO);
    // Closes the saved copy and both pipe ends after restoring standard input.
    for (int fd : {saved, fds[0], fds[1]})
        ::close(fd);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output.toStdString(), "end-of-input\n");
}

TEST(UnifiedCommandExecutor, SynchronousFormWaitsForTheMainThread)
{
    std::atomic<bool> finished{false};
    UnifiedCommandExecutor::Result result;
    // executeAndWait blocks the worker thread until the completion is delivered by the main loop,
    // which qWaitFor keeps running here.
    std::thread worker([&] {
        result = UnifiedCommandExecutor::executeAndWait(QStringLiteral("echo from the worker; exit 4"));
        finished = true;
    });
    // The completion is delivered by this thread's event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 30000));
    worker.join();
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, QStringLiteral("from the worker\n"));
}

TEST(UnifiedCommandExecutor, RegistersTheProcessWithItsTask)
{
    ProgressManager task;
    const Outcome o = runCommand(QStringLiteral("echo hi"), UnifiedCommandExecutor::CommandType::shell(), &task);
    EXPECT_EQ(o.output, QStringLiteral("hi\n"));
    const auto process = task.currentProcess();
    ASSERT_NE(process, nullptr);
    // The finished process stays registered with its status until reset.
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationStatus(), 0);
    // Reset forgets it.
    task.reset();
    EXPECT_EQ(task.currentProcess(), nullptr);
}

TEST(UnifiedCommandExecutor, CancelBeforeLaunchTerminatesAtLaunch)
{
    ProgressManager task;
    task.start(QStringLiteral("Working"), false);
    QCoreApplication::processEvents();
    // With no process yet, cancel only sets cancelling. The executor terminates the command at
    // launch, and SIGTERM comes back as the status.
    task.cancel(false); // no process yet: nothing to kill
    EXPECT_TRUE(task.isCancelling());
    EXPECT_EQ(task.currentProcess(), nullptr);

    const Outcome o = runCommand(QStringLiteral("echo started; sleep 120"), UnifiedCommandExecutor::CommandType::shell(),
                                 &task);
    EXPECT_EQ(o.status, SIGTERM);
    ASSERT_NE(task.currentProcess(), nullptr);
    EXPECT_FALSE(task.currentProcess()->isRunning());
}

TEST(UnifiedCommandExecutor, CancelKillsTheWholeTree)
{
    ProgressManager task;
    task.start(QStringLiteral("Working"), false);
    QCoreApplication::processEvents();
    // task bash -> child bash -> grandchild sleep
    auto o = start(QStringLiteral("bash -c 'sleep 300 & wait' & wait"), UnifiedCommandExecutor::CommandType::shell(),
                   &task);

    QList<qint32> descendants;
    qint32 pid = 0;
    ASSERT_TRUE(waitForTree(task, 2, pid, descendants));
    // Deepest first: grandchild, then child.
    EXPECT_EQ(ProgressManager::descendantProcessIDs(descendants[1]), QList<qint32>{descendants[0]});

    // Cancel sets phase and tool line at once. The whole tree is killed with SIGKILL, which is
    // reported as the status.
    task.cancel(false);
    EXPECT_EQ(task.phase(), QStringLiteral("Cancelling..."));
    EXPECT_EQ(task.terminalOutput(), QStringLiteral("Stopping the running process..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return o->done; }, 30000));
    EXPECT_EQ(o->status, SIGKILL);
    EXPECT_TRUE(task.wasCancelled());
    for (qint32 id : descendants + QList<qint32>{pid})
        EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(id); }, 10000)) << id;

    // A second cancel while the first is under way does nothing.
    task.setPhase(QStringLiteral("Still cancelling"));
    // A second cancel during the first changes nothing, so the phase set just before survives.
    task.cancel(false);
    EXPECT_EQ(task.phase(), QStringLiteral("Still cancelling"));
}

TEST(UnifiedCommandExecutorSudo, PasswordIsSudosInputOnly)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString password = QString::fromLatin1(MacWorld::kPassword);
    const QString script = QStringLiteral("if read -r line; then echo \"got: $line\"; else echo end-of-input; fi");

    ProgressManager task;
    task.setOperationType(QStringLiteral("usb"));
    task.start(QStringLiteral("Writing"), false);
    auto o = std::make_shared<Outcome>();
    // The password goes to sudo -S as its single input line, with -k so no cached credential is
    // used. The command then reads end of input. The output starts with sudo's prompt and never
    // contains the password.
    UnifiedCommandExecutor::execute(
        QStringLiteral("bash -c ") + Shell::quote(script), UnifiedCommandExecutor::CommandType::sudo(password), &task,
        [&task](const QString &piece) { task.appendFullOutput(piece); },
        [o](qint32 status, const QString &output) {
            o->status = status;
            o->output = output;
            o->done = true;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return o->done; }, 30000));
    EXPECT_EQ(o->status, 0) << o->output.toStdString();
    // sudo took the one line; the command then saw the end of its input.
    EXPECT_TRUE(o->output.contains(QLatin1String("end-of-input\n"))) << o->output.toStdString();
    EXPECT_TRUE(o->output.startsWith(QLatin1String("Password:"))) << o->output.toStdString();
    EXPECT_FALSE(o->output.contains(password));
    const QList<QStringList> calls = sudoCalls(world);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0], (QStringList{QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("bash"),
                                     QStringLiteral("-c"), script}));

    // Nothing of the task keeps the password: neither its log nor the history.
    task.complete(true, QStringLiteral("Written"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(task.fullTerminalOutput().contains(QLatin1String("end-of-input")));
    EXPECT_FALSE(task.fullTerminalOutput().contains(password));
    HistoryStore::shared().queue().sync([] {});
    QCoreApplication::processEvents();
    ASSERT_FALSE(HistoryStore::shared().entries().isEmpty());
    const auto logURL = HistoryStore::shared().logURL(HistoryStore::shared().entries().front());
    ASSERT_TRUE(logURL.has_value());
    QFile log(logURL->toLocalFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_FALSE(log.readAll().contains(password.toUtf8()));

    // A wrong password: sudo's own complaint, a non-zero status, no command.
    const Outcome wrong = runCommand(QStringLiteral("echo ran"), UnifiedCommandExecutor::CommandType::sudo(QStringLiteral("guess")));
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(wrong.output.contains(QLatin1String("Sorry, try again."))) << wrong.output.toStdString();
    // One line was written, so sudo counted one attempt.
    EXPECT_TRUE(wrong.output.contains(QLatin1String("1 incorrect password attempt"))) << wrong.output.toStdString();
    EXPECT_FALSE(wrong.output.contains(QLatin1String("ran\n")));
    EXPECT_FALSE(wrong.output.contains(QLatin1String("guess")));
}

// Cancelling a sudo run kills through sudo itself: /bin/kill -9 on −pid, which is the process
// group of the task's process. It is passed with an empty prompt, and the password appears in no
// process's command line.
TEST(UnifiedCommandExecutorSudo, PrivilegedCancelKillsTheGroupThroughSudo)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString password = QString::fromLatin1(MacWorld::kPassword);

    ProgressManager task;
    task.start(QStringLiteral("Writing"), false);
    task.setPrivilegedPassword(password);
    auto o = start(QStringLiteral("bash -c 'sleep 300 & wait'"), UnifiedCommandExecutor::CommandType::sudo(password),
                   &task);

    qint32 pid = 0;
    QList<qint32> descendants;
    // bash -> (sudo, exec'd into) bash -> sleep
    ASSERT_TRUE(waitForTree(task, 2, pid, descendants));
    for (qint32 id : descendants + QList<qint32>{pid})
        EXPECT_FALSE(commandLineOf(id).contains(password.toUtf8())) << id;

    // Clears earlier calls, so only the sudo call made by the cancel is compared.
    world.clearCalls();
    task.cancel(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return o->done; }, 30000));
    for (qint32 id : descendants + QList<qint32>{pid})
        EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(id); }, 10000)) << id;
    EXPECT_EQ(sudoCalls(world),
              (QList<QStringList>{{QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("-p"), QString(),
                                   QStringLiteral("/bin/kill"), QStringLiteral("-9"), QStringLiteral("--"),
                                   QString::number(-pid)}}));
    EXPECT_FALSE(o->output.contains(password));
}
