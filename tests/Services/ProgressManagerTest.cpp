/*
 * Exercises ProgressManager, the observable state of one running task: its published properties,
 * start, update, cancel and reset, the time estimate, the stamped log, and completion, which
 * records history and posts a notification. Changes made by start and update are applied later on
 * the main event queue, so tests call settle() before reading them back. History writes run on
 * HistoryStore's own queue, so settleHistory() drains that queue first. Before any test runs, the
 * data folder is pointed at a temporary directory for this process, and RecordingNotifications
 * swaps in a recording center for the length of one test.
 */
#include "Services/ProgressManager.h"

#include "Platform/ChildProcess.h"
#include "Platform/Notifications.h"
#include "Platform/SystemPaths.h"
#include "Services/HistoryStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

// The shared history lives in a private folder for this program.
QTemporaryDir &historyHome()
{
    // Static, so one directory serves every test and lives until program exit, when QTemporaryDir
    // deletes it.
    static QTemporaryDir dir;
    return dir;
}
// A namespace-scope initializer runs before main, and so before any test reaches
// HistoryStore::shared(). The value is never read; the lambda exists only to set the environment
// at startup.
const bool kHistoryHomeSet = [] {
    qputenv("XDG_DATA_HOME", historyHome().path().toLocal8Bit());
    qunsetenv(SystemPaths::kRootVariable);
    return true;
}();

// Runs the event loop three times, so work posted from inside already queued work also runs before
// a test reads properties.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Lets every history write queued so far reach the main thread.
void settleHistory()
{
    // Syncing an empty block returns only after every block queued earlier on the store's queue
    // has run. settle() then delivers what those blocks posted back to the main thread.
    HistoryStore::shared().queue().sync([] {});
    settle();
}

// RAII guard: it installs its own center on construction and restores the previous one on
// destruction, so later tests see the earlier center again.
class RecordingNotifications
{
public:
    RecordingNotifications() { m_previous = Notifications::setCurrentCenter(&center); }
    ~RecordingNotifications() { Notifications::setCurrentCenter(m_previous); }
    Notifications::RecordingCenter center;

private:
    // The center that was current before this guard; it is not owned here and is put back by the
    // destructor.
    Notifications::Center *m_previous = nullptr;
};

} // namespace

// Checks every property ProgressManager declares itself, starting at propertyOffset so QObject's
// own are skipped. Each one gets a different value, derived from its type, and must emit exactly
// one notify signal. Writing the same value again must emit none. Any type other than bool, double
// or string fails the test.
TEST(ProgressManagerModel, PublishedPropertiesSignalOnlyOnChange)
{
    ProgressManager task;
    const QMetaObject *meta = task.metaObject();
    int checked = 0;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        SCOPED_TRACE(property.name());
        ASSERT_TRUE(property.hasNotifySignal());
        QSignalSpy spy(&task, property.notifySignal());
        const QVariant before = property.read(&task);
        QVariant changed;
        switch (before.typeId()) {
        case QMetaType::Bool: changed = !before.toBool(); break;
        case QMetaType::Double: changed = before.toDouble() + 12.5; break;
        case QMetaType::QString: changed = before.toString() + QStringLiteral("changed"); break;
        // FAIL() returns from the test body, so no write is tried for an unknown type.
        default: FAIL() << "unexpected type";
        }
        ASSERT_TRUE(property.write(&task, changed));
        EXPECT_EQ(property.read(&task), changed);
        EXPECT_EQ(spy.count(), 1);
        ASSERT_TRUE(property.write(&task, changed));
        EXPECT_EQ(spy.count(), 1);
        ++checked;
    }
    // Pins the number of published properties at 15; adding or removing one means changing this
    // count.
    EXPECT_EQ(checked, 15);
}

TEST(ProgressManagerModel, StartUpdateAndReset)
{
    ProgressManager task;
    task.setOperationType(QStringLiteral("usb"));
    task.setTaskName(QStringLiteral("Creating X on Y"));
    task.setPercentage(40);
    task.setPhase(QStringLiteral("Old"));
    task.setIsCompleted(true);
    task.setCertificateIssue(true);
    task.setFullTerminalOutput(QStringLiteral("old log"));
    // Cancelling an idle task still sets wasCancelled, which the next start must clear.
    task.cancel(false);
    ASSERT_TRUE(task.wasCancelled());

    // start is queued. After settle it clears progress, phase, the cancel and completion flags,
    // the certificate flag and the full log, but the identity the creator set (operation type and
    // task name) survives.
    task.start(QStringLiteral("Preparing"), false);
    EXPECT_FALSE(task.isActive()); // applied later, on the main queue
    settle();
    EXPECT_TRUE(task.isActive());
    EXPECT_EQ(task.message(), QStringLiteral("Preparing"));
    EXPECT_EQ(task.percentage(), 0);
    EXPECT_TRUE(task.phase().isEmpty());
    EXPECT_FALSE(task.isCancelling());
    EXPECT_FALSE(task.wasCancelled());
    EXPECT_FALSE(task.isCompleted());
    EXPECT_FALSE(task.certificateIssue());
    EXPECT_TRUE(task.fullTerminalOutput().isEmpty());
    EXPECT_TRUE(task.startTime().has_value());
    EXPECT_EQ(task.operationType(), QStringLiteral("usb")); // identity is the creator's
    EXPECT_EQ(task.taskName(), QStringLiteral("Creating X on Y"));

    // A tool line set before a plain update is cleared by that update, because this task was not
    // started to show tool output.
    task.setTerminalOutputValue(QStringLiteral("tool line"));
    task.update(25, QStringLiteral("Copying"), QStringLiteral("Copying files"));
    settle();
    EXPECT_EQ(task.percentage(), 25);
    EXPECT_EQ(task.lastPercentage(), 25);
    EXPECT_EQ(task.message(), QStringLiteral("Copying"));
    EXPECT_EQ(task.phase(), QStringLiteral("Copying files"));
    EXPECT_TRUE(task.terminalOutput().isEmpty()); // a plain update clears the tool line

    // Negative (or not a number): only the texts change.
    task.update(-1, QStringLiteral("Still copying"));
    // A NaN percentage is ignored like a negative one, and a nullopt message keeps "Still
    // copying". The later update(10) shows that a lower percentage is accepted as it is.
    task.update(std::nan(""), std::nullopt, QStringLiteral("Phase two"));
    // Allowed to go down, not clamped.
    settle();
    EXPECT_EQ(task.percentage(), 25);
    EXPECT_EQ(task.message(), QStringLiteral("Still copying"));
    EXPECT_EQ(task.phase(), QStringLiteral("Phase two"));
    task.update(10);
    settle();
    EXPECT_EQ(task.percentage(), 10);

    // A task that shows tool output keeps its tool line.
    ProgressManager media;
    // The third argument marks a task that shows tool output, so its tool line outlives update.
    media.start(QStringLiteral("Writing"), false, true);
    settle();
    media.setTerminalOutput(QStringLiteral("Erasing disk: 10%"));
    media.update(5, QStringLiteral("Erasing"));
    settle();
    EXPECT_EQ(media.terminalOutput(), QStringLiteral("Erasing disk: 10%"));

    // An indeterminate task changes only its texts.
    ProgressManager scan;
    // Started as indeterminate, so update(50) leaves the percentage at 0 and changes only message
    // and phase.
    scan.start(QStringLiteral("Scanning"), true);
    settle();
    scan.update(50, QStringLiteral("Looking"), QStringLiteral("Scanning disks"));
    settle();
    EXPECT_EQ(scan.percentage(), 0);
    EXPECT_EQ(scan.message(), QStringLiteral("Looking"));
    EXPECT_EQ(scan.phase(), QStringLiteral("Scanning disks"));

    // After a cancel, updates and tool lines are ignored, texts included.
    task.appendFullOutput(QStringLiteral("kept log\n"));
    // Cancel sets the message to "Cancelling..." and the tool line to the stopping text. Every
    // later update and tool line is dropped, so the percentage stays 10.
    task.cancel(false);
    task.update(90, QStringLiteral("Late"), QStringLiteral("Late"));
    task.setTerminalOutput(QStringLiteral("late line"));
    settle();
    EXPECT_EQ(task.percentage(), 10);
    EXPECT_EQ(task.message(), QStringLiteral("Cancelling..."));
    EXPECT_EQ(task.terminalOutput(), QStringLiteral("Stopping the running process..."));

    task.setPrivilegedPassword(QStringLiteral("secret"));
    // reset acts at once, with no settle. It clears the active and cancelling flags, phase,
    // operation type and the stored password.
    task.reset();
    EXPECT_FALSE(task.isActive());
    EXPECT_FALSE(task.isCancelling());
    EXPECT_TRUE(task.phase().isEmpty());
    EXPECT_TRUE(task.operationType().isEmpty());
    EXPECT_EQ(task.privilegedPassword(), std::nullopt);
    // These keep their values until the next start.
    EXPECT_EQ(task.message(), QStringLiteral("Cancelling..."));
    EXPECT_EQ(task.percentage(), 10);
    EXPECT_EQ(task.fullTerminalOutput(), QStringLiteral("kept log\n"));
    EXPECT_TRUE(task.wasCancelled());
}

// The clock lambda reads `current` by reference, so each case moves time since start. The estimate
// is elapsed × (100 − p) / p. At 60 s and 10 % that is 540 s, "About 9 minute(s)". Exactly 60 s
// still reads "Less than a minute", and 119 s truncates to 1 minute. 0 s left is "Finishing
// up...". At 0 % the previous text stays. Below 5 % and at 100 % the text is empty. At 60 s and 30
// % it is 140 s, 2 minutes.
TEST(ProgressManagerModel, TimeEstimateWithAnInjectedClock)
{
    const QDateTime base(QDate(2026, 3, 1), QTime(14, 0, 0));
    QDateTime current = base;
    ProgressManager task;
    task.setClock([&] { return current; });

    // No start time: nothing to estimate from.
    task.setPercentage(50);
    // Without a start time there is nothing to measure elapsed time from, so even 50 % gives no
    // estimate.
    task.updateTimeEstimate();
    EXPECT_TRUE(task.estimatedTimeRemaining().isEmpty());

    task.start(QStringLiteral("Copying"), false);
    settle();
    struct Case {
        double elapsed;
        double percentage;
        const char *text;
    };
    const Case cases[] = {
        {60, 10, "About 9 minute(s) remaining"},
        {50, 50, "Less than a minute remaining"},
        {60, 50, "Less than a minute remaining"}, // exactly 60 s remaining
        {119, 50, "About 1 minute(s) remaining"}, // 119 s remaining
        {0, 50, "Finishing up..."},
        {60, 0, "Finishing up..."}, // 0 %: nothing changes
        {60, 4.9, ""},
        {60, 30, "About 2 minute(s) remaining"},
        {60, 100, ""},
    };
    for (const Case &c : cases) {
        current = base.addMSecs(qint64(c.elapsed * 1000));
        task.update(c.percentage);
        settle();
        EXPECT_EQ(task.estimatedTimeRemaining(), QString::fromLatin1(c.text)) << c.elapsed << " s, " << c.percentage << " %";
    }
}

// log() prefixes the clock time as [hh:mm:ss] and adds a newline. appendFullOutput adds raw text
// unchanged, and an empty append adds nothing. Calls made before settle still land in call order.
TEST(ProgressManagerModel, LogLinesAreStamped)
{
    ProgressManager task;
    task.setClock([] { return QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9)); });
    task.start(QStringLiteral("Working"), false);
    task.log(QStringLiteral("Unmounting disk4"));
    task.appendFullOutput(QString());
    task.appendFullOutput(QStringLiteral("raw tool output\n"));
    task.log(QStringLiteral("Done"));
    settle();
    EXPECT_EQ(task.fullTerminalOutput(),
              QStringLiteral("[14:05:09] Unmounting disk4\nraw tool output\n[14:05:09] Done\n"));
}

// Each case sets the task's identity, runs start and update(42), appends a log and completes it,
// then checks task state, the notification and the new history entry. The cases show the
// fallbacks. The title comes from the task name, then the installer name, then a default for the
// kind. The kind comes from the operation type unless set explicitly, and "scan" gives none. An
// output file adds " — path" to the detail. The certificate flag is set only on failure. Cancelled
// or suppressed tasks post no notification.
TEST(ProgressManagerModel, CompletionRecordsHistoryAndNotifies)
{
    RecordingNotifications notifications;
    struct Case {
        const char *name;
        QString taskName;
        QString installerName;
        QString operationType;
        std::optional<HistoryEntry::Kind> historyKind;
        std::optional<QUrl> outputFile;
        bool cancelled;
        bool suppress;
        QString log;
        bool success;
        QString message;
        // expected
        std::optional<HistoryEntry::Kind> kind;
        QString title;
        QString detail;
        std::optional<QString> notificationTitle;
        bool certificateIssue;
    };
    const QString certLog = QStringLiteral("codesign: the certificate has expired\n");
    const Case cases[] = {
        {"usb success", QStringLiteral("Creating Sonoma on USB"), QStringLiteral("Install macOS Sonoma"),
         QStringLiteral("usb"), std::nullopt, std::nullopt, false, false, QStringLiteral("line one\n"), true,
         QStringLiteral("Done"), HistoryEntry::Kind::usb, QStringLiteral("Creating Sonoma on USB"), QStringLiteral("Done"),
         QStringLiteral("Creating Sonoma on USB — done"), false},
        {"image with file", QString(), QStringLiteral("Install macOS Ventura"), QStringLiteral("iso"), std::nullopt,
         QUrl::fromLocalFile(QStringLiteral("/Users/me/Desktop/Ventura.dmg")), false, false, QStringLiteral("x\n"), true,
         QStringLiteral("Image created"), HistoryEntry::Kind::image, QStringLiteral("Install macOS Ventura"),
         QStringLiteral("Image created — /Users/me/Desktop/Ventura.dmg"), QStringLiteral("Install macOS Ventura — done"),
         false},
        {"failed on a certificate", QString(), QString(), QStringLiteral("usb"), HistoryEntry::Kind::restore,
         std::nullopt, false, false, certLog, false, QStringLiteral("Write failed"), HistoryEntry::Kind::restore,
         QStringLiteral("Image to USB"), QStringLiteral("Write failed"), QStringLiteral("Fernolith — failed"), true},
        {"success never a certificate issue", QString(), QString(), QStringLiteral("pkg"), std::nullopt, std::nullopt,
         false, false, certLog, true, QStringLiteral("Installed"), HistoryEntry::Kind::package,
         QStringLiteral("Package Install"), QStringLiteral("Installed"), QStringLiteral("Installer package — done"),
         false},
        {"cancelled", QStringLiteral("Creating Sonoma on USB"), QString(), QStringLiteral("usb"), std::nullopt,
         std::nullopt, true, false, QStringLiteral("partial\n"), false, QStringLiteral("Stopped"),
         HistoryEntry::Kind::usb, QStringLiteral("Creating Sonoma on USB"), QStringLiteral("Cancelled"), std::nullopt,
         false},
        {"cancelled too late to stop it", QString(), QStringLiteral("Install macOS Ventura"), QStringLiteral("iso"),
         std::nullopt, QUrl::fromLocalFile(QStringLiteral("/Users/me/Desktop/Ventura.iso")), true, false,
         QStringLiteral("x\n"), true, QStringLiteral("Image created"), HistoryEntry::Kind::image,
         QStringLiteral("Install macOS Ventura"), QStringLiteral("Image created — /Users/me/Desktop/Ventura.iso"),
         std::nullopt, false},
        {"suppressed", QString(), QString(), QString(), HistoryEntry::Kind::multiInstaller, std::nullopt, false, true,
         QString(), true, QStringLiteral("Volume ready"), HistoryEntry::Kind::multiInstaller,
         QStringLiteral("Multi-Installer USB"), QStringLiteral("Volume ready"), std::nullopt, false},
        {"no kind", QString(), QString(), QStringLiteral("scan"), std::nullopt, std::nullopt, false, false,
         QStringLiteral("y\n"), true, QStringLiteral("Scanned"), std::nullopt, QString(), QString(),
         QStringLiteral("Fernolith — done"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        notifications.center.clear();
        // Drains earlier writes before counting, so a late write from the previous case cannot
        // inflate `before`.
        settleHistory();
        const qsizetype before = HistoryStore::shared().entries().size();

        ProgressManager task;
        task.setTaskName(c.taskName);
        task.setInstallerName(c.installerName);
        task.setOperationType(c.operationType);
        task.setHistoryKind(c.historyKind);
        task.setOutputFileURL(c.outputFile);
        task.setSuppressNotification(c.suppress);
        task.start(QStringLiteral("Working"), false);
        task.update(42);
        task.appendFullOutput(c.log);
        settle();
        if (c.cancelled)
            task.cancel(false);
        task.setPrivilegedPassword(QStringLiteral("secret"));
        task.complete(c.success, c.message);
        // complete clears the password synchronously, before any queued work runs.
        EXPECT_EQ(task.privilegedPassword(), std::nullopt); // at once, on this thread
        settle();
        settleHistory();

        EXPECT_TRUE(task.isCompleted());
        // A completed task stays active, with its result still shown, until reset.
        EXPECT_TRUE(task.isActive());
        EXPECT_EQ(task.completionSuccess(), c.success);
        EXPECT_EQ(task.message(), c.message);
        EXPECT_EQ(task.phase(), c.success ? QStringLiteral("Completed") : QStringLiteral("Failed"));
        // Success sets 100; failure keeps the last value, 42.
        EXPECT_EQ(task.percentage(), c.success ? 100 : 42);
        EXPECT_EQ(task.certificateIssue(), c.certificateIssue);

        const auto requests = notifications.center.requests();
        if (c.notificationTitle) {
            ASSERT_EQ(requests.size(), 1);
            EXPECT_EQ(requests[0].title, *c.notificationTitle);
            EXPECT_EQ(requests[0].body, c.message);
        } else {
            EXPECT_TRUE(requests.isEmpty());
        }

        const auto &entries = HistoryStore::shared().entries();
        if (!c.kind) {
            EXPECT_EQ(entries.size(), before);
            continue;
        }
        ASSERT_EQ(entries.size(), before + 1);
        // New entries are inserted at the front.
        const HistoryEntry &entry = entries.front();
        EXPECT_EQ(entry.kind, *c.kind);
        EXPECT_EQ(entry.title, c.title);
        EXPECT_EQ(entry.detail, c.detail);
        EXPECT_EQ(entry.success, c.success);
        EXPECT_TRUE(entry.duration.has_value());
        const auto logURL = HistoryStore::shared().logURL(entry);
        // A log file is written only when the task's log was non-empty.
        ASSERT_EQ(logURL.has_value(), !c.log.isEmpty());
        if (logURL) {
            QFile file(logURL->toLocalFile());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromUtf8(file.readAll()), c.log);
        }
    }
}

// cancel(true) sets cancelling at once and schedules a reset a short while later; the test waits
// up to 10 s for it. That reset clears operation type and cancelling but keeps message,
// percentage, log and wasCancelled.
TEST(ProgressManagerModel, MainCancelResetsShortlyAfter)
{
    ProgressManager task;
    task.setOperationType(QStringLiteral("iso"));
    task.start(QStringLiteral("Building"), false);
    task.update(30, QStringLiteral("Building image"));
    task.appendFullOutput(QStringLiteral("log\n"));
    settle();
    task.cancel(true);
    EXPECT_TRUE(task.isCancelling());
    EXPECT_TRUE(task.isActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !task.isActive(); }, 10000));
    EXPECT_FALSE(task.isCancelling());
    EXPECT_TRUE(task.operationType().isEmpty());
    EXPECT_EQ(task.message(), QStringLiteral("Cancelling..."));
    EXPECT_EQ(task.percentage(), 30);
    EXPECT_EQ(task.fullTerminalOutput(), QStringLiteral("log\n"));
    EXPECT_TRUE(task.wasCancelled());
}

// A run started again within that moment (a scan or an install pressed
// right after the cancel) is not reset: it stays on screen and keeps its
// process for a later cancel.
TEST(ProgressManagerModel, ARunStartedAfterTheCancelOutlivesItsReset)
{
    ProgressManager task;
    task.start(QStringLiteral("Installing"), true);
    settle();
    ProgressManager witness;
    witness.start(QStringLiteral("Witness"), true);
    settle();
    // Both cancels schedule the same delayed reset; the task's comes first. Starting again
    // straight away must make the task's reset skip this new run.
    task.cancel(true);
    witness.cancel(true);
    task.start(QStringLiteral("Installing again"), true);
    // A /bin/true process stands as the handle that must still be registered after the pending
    // reset has passed.
    const auto process = std::make_shared<ChildProcess>(QStringLiteral("/bin/true"), QStringList{});
    task.setCurrentProcess(process);
    // The witness's reset was asked for after the task's, with the same delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !witness.isActive(); }, 10000));
    EXPECT_TRUE(task.isActive());
    EXPECT_FALSE(task.isCancelling());
    EXPECT_EQ(task.message(), QStringLiteral("Installing again"));
    EXPECT_EQ(task.currentProcess(), process);
}
