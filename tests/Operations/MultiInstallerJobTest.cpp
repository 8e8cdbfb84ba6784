// Multi-installer jobs on simulated Macs, end to end: the request and its
// confirmation, the real simulated sudo and diskutil repartitioning the
// drive, createinstallmedia writing each volume through the install-media
// writer, the "Untitled" volume, the eject and the one notification.
#include "Operations/AppState.h"

#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/HistoryStore.h"
#include "support/AppStateFixture.h"
#include "support/DriveSlices.h"
#include "support/MacWorld.h"
#include "support/OffMain.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"
#include "support/TaskViews.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>

namespace {

// Runs AppState's multi-installer USB job against a simulated Mac, whose world records every
// diskutil, sudo and createinstallmedia call and whose disks change as those commands run. Each
// test adds disks, sets user defaults and calls start(), so that only the job's own calls and
// notices are kept. It then starts the job, either through createMultiInstallerUSB, which asks the
// scripted alert for confirmation, or through startMultiInstallerJob, which takes the sizes and
// password directly. Results are read back from the single notice, the task list, the recorded
// command lines, the terminal logs and the slices left on the disk. TearDown waits for any running
// job before the state is destroyed.
const QString kSonoma = QStringLiteral("Install macOS Sonoma");
const QString kCatalina = QStringLiteral("Install macOS Catalina");
const QString kElCapitan = QStringLiteral("Install OS X El Capitan");
// Distinct from every path and name, so that a leak would be seen.
const QString kPassword = QStringLiteral("Qx7-admin-pass");
// The message every volume task shows when partitioning succeeded but the new volumes could not be
// located; NewVolumesThatDoNotMount expects it on each task of a replaced partition.
const QString kNotFound = QStringLiteral("The new volumes were created but couldn't be found. Refresh the disk list "
                                         "and check the drive in Disk Utility.");

// Adds to AppStateFixture waits for the end of a job and helpers that read the simulated drive and
// the recorded calls; world, state, scripted, notifications and the password answers come from the
// fixture and are shared by every test.
class MultiInstallerJobTest : public AppStateFixture
{
protected:
    void SetUp() override
    {
        // Each test expects its first added disk to come back as disk5 after this preparation.
        prepareWorld("5");
        // The simulated sudo is given kPassword on standard input, ended by a newline; a nonzero
        // exit stops the test before any job runs.
        ASSERT_EQ(world.macsim({QStringLiteral("set-password")}, kPassword.toUtf8() + '\n').exitCode, 0);
        // The administrator password dialog is answered with the same password, so the elevated
        // commands run without input.
        answerPassword(kPassword);
    }
    void TearDown() override
    {
        // A test can fail before start() is called, leaving no state to wait on.
        if (state) {
            // The reset waits until the creating flag has dropped and queued callbacks and
            // dispatch work have drained, up to two minutes and then one more.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 120000));
            QTest::qWait(300);
            Dispatch::waitForGlobalIdle(60000);
            state.reset();
        }
        // NewVolumesThatDoNotMount sets this pattern; clearing it lets volumes in later tests
        // mount again.
        qunsetenv("MACSIM_UNMOUNTED_VOLUMES");
        restorePlatform();
    }

    void start()
    {
        // Builds the state, then drops every call and notice made while it loaded, so call lists
        // and notice counts hold only the job's own.
        startState();
        world.clearCalls();
        notifications.clear();
    }

    // The job is over: its one notification has been posted.
    const Notifications::Request *waitForNotification()
    {
        // Waits up to three minutes until a notice exists and the creating flag has dropped; on a
        // timeout the test fails and nullptr is returned, which callers assert against.
        if (!QTest::qWaitFor([&] { return !notifications.requests().isEmpty() && !state->isCreatingUSB(); },
                             180000)) {
            ADD_FAILURE() << "the job did not end";
            return nullptr;
        }
        // The short pause gives a stray second notice time to arrive, so the count check below can
        // catch it.
        QTest::qWait(300);
        EXPECT_EQ(notifications.requests().size(), 1);
        // The notice is copied into the member, so the returned pointer stays valid after the
        // looping tests call notifications.clear().
        last = notifications.requests().first();
        return &last;
    }

    // A cancelled job posts nothing: wait for its flag and its last steps.
    void waitForQuietEnd()
    {
        // A cancelled job posts no notice, so only the flag shows its end; the pauses and the
        // drain let the cancelled and skipped tasks finish their last updates before the checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 180000));
        QTest::qWait(800);
        Dispatch::waitForGlobalIdle(60000);
        QTest::qWait(200);
    }

    // Slices come in map order, index 0 being EFI, and sliceNames renders them as "disk5s2=Name",
    // as the expected lists show.
    QList<Slice> slices(const QString &disk) const { return slicesOf(world, disk); }
    static QStringList names(const QList<Slice> &list) { return sliceNames(list); }

    // The installer written onto a volume, with the boot files.
    bool holdsInstaller(const QString &mountPoint, const QString &installerName) const
    {
        // world.path maps a simulated path such as a /Volumes mount point to the real file behind
        // it, so the check reads what createinstallmedia actually wrote; both the app's Info.plist
        // and boot.efi must be files.
        const QString root = world.path(mountPoint);
        return QFileInfo(root + QLatin1Char('/') + installerName + QStringLiteral(".app/Contents/Info.plist")).isFile()
            && QFileInfo(root + QStringLiteral("/System/Library/CoreServices/boot.efi")).isFile();
    }

    // The volume names of the job: "INSTALL<n>-XXXX", one suffix.
    static QString suffixOf(const QStringList &partitionCall)
    {
        // Only INSTALL1 is matched: all volumes of a job share the same four hex digits, so this
        // one suffix also names INSTALL2, INSTALL3 and so on; with no match an empty string is
        // returned, which callers assert against.
        static const QRegularExpression name(QStringLiteral("^INSTALL1-([0-9A-F]{4})$"));
        // Each argument is matched on its own, so the anchors bind to a single argument and not to
        // the whole command.
        for (const QString &argument : partitionCall) {
            const auto match = name.match(argument);
            if (match.hasMatch())
                return match.captured(1);
        }
        return QString();
    }

    void expectNoPasswordLeak() const
    {
        // Each recorded command is joined with spaces and must not contain the password anywhere.
        for (const QStringList &call : world.calls())
            EXPECT_FALSE(call.join(QLatin1Char(' ')).contains(kPassword)) << call.join(' ').toStdString();
        // The logs of every listed task are checked too, since they carry the "Running:" lines of
        // the commands.
        for (ProgressManager *task : state->activeTasks())
            EXPECT_FALSE(task->fullTerminalOutput().contains(kPassword));
    }

    // The copy of the last notice whose address waitForNotification returns.
    Notifications::Request last;
};

} // namespace

TEST_F(MultiInstallerJobTest, ThreeInstallersOnAWhole64GBDrive)
{
    // A 64 GB drive with one volume; the slice names below rely on it being disk5.
    const QString disk = world.addDisk({"--size", "64G", "--volume", "Stick64"});
    ASSERT_EQ(disk, QStringLiteral("disk5"));
    // At the quick verify level each volume's success message ends with the verification sentence
    // checked below.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    const DiskInfo target = diskNamed(QStringLiteral("Stick64"));
    const DiskInfo other = diskNamed(QStringLiteral("USB Stick"));
    // The target is both the single selection and one of the multi selection next to USB Stick, so
    // the end of the test can see it leave both while the other drive stays.
    state->setSelectedDisk(target);
    state->setSelectedDisks({target, other});
    const QList<InstallerApp> installers{installerNamed(kSonoma), installerNamed(kCatalina), installerNamed(kElCapitan)};
    // The job's own sizing for three installers on the whole 64 GB drive, passed true here and
    // false for the partition in the next test; its partitionBytes give the expected sizes.
    const auto layout = MultiInstallerSizing::layout(installers, 64'000'000'000, true);

    scripted->answers.push_back({0}); // Erase Entire Drive
    // The call returns while the job is still running, which is why the waits below follow it.
    state->createMultiInstallerUSB(installers, target);
    // All three volume tasks appear while the job still runs, as the creating flag shows.
    const QList<ProgressManager *> tasks = waitForTaskCount(3);
    ASSERT_EQ(tasks.size(), 3);
    EXPECT_TRUE(state->isCreatingUSB());
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->title, QStringLiteral("Multi-installer USB on Stick64 \u2014 done"));
    EXPECT_EQ(note->body, QStringLiteral("All 3 installers were written. The remaining space is a volume named Untitled."));
    // One password prompt serves the whole job, however many elevated commands it runs.
    EXPECT_EQ(passwordDialogs, 1);

    // The exact commands, in order.
    const QList<QStringList> diskutil = callsOf(QStringLiteral("diskutil"));
    const auto partition = callsOf(QStringLiteral("diskutil"), QStringLiteral("partitionDisk"));
    ASSERT_EQ(partition.size(), 1);
    // The random suffix is read from the partitionDisk call itself and then used to build every
    // expected volume name.
    const QString suffix = suffixOf(partition.first());
    ASSERT_FALSE(suffix.isEmpty());
    QStringList names;
    QStringList expected{"diskutil", "partitionDisk", "disk5", "4", "GPT"};
    // The count 4 is three volumes plus the free space, which takes the rest (R) and stays
    // unformatted; each volume's size is rounded up to whole megabytes, so for example
    // 15'100'000'001 bytes gives (15'100'000'001 + 999'999) / 1'000'000 = 15101M.
    for (int i = 0; i < 3; ++i) {
        names.append(QStringLiteral("INSTALL%1-").arg(i + 1) + suffix);
        expected << "JHFS+" << names.last()
                 << QString::number((layout.partitionBytes[i] + 999'999) / 1'000'000) + QLatin1Char('M');
    }
    expected << "Free Space" << "%noformat%" << "R";
    EXPECT_EQ(partition.first(), expected);
    // unmountDisk must come first and addPartition last; indexOf returns -1 for a missing call,
    // which the first check catches.
    const qsizetype unmountAt = diskutil.indexOf(QStringList{"diskutil", "unmountDisk", "force", "disk5"});
    const qsizetype partitionAt = diskutil.indexOf(expected);
    // addPartition follows the last new volume, disk5s4, and turns the free space (size 0) into a
    // JHFS+ volume named Untitled.
    const qsizetype addAt = diskutil.indexOf(QStringList{"diskutil", "addPartition", "disk5s4", "JHFS+", "Untitled", "0"});
    EXPECT_GE(unmountAt, 0);
    EXPECT_GT(partitionAt, unmountAt);
    EXPECT_GT(addAt, partitionAt);
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")).isEmpty()); // autoEjectUSB is off

    // One after another, each onto its own new volume.
    const auto media = callsOf(QStringLiteral("createinstallmedia"));
    // There is one createinstallmedia call per volume, in volume order, and argument 2 of each
    // call is that volume's mount path.
    ASSERT_EQ(media.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(media[i].value(2), QStringLiteral("/Volumes/") + names[i]);

    // The drive as the job left it.
    const QList<Slice> after = slices(disk);
    // After the job, EFI stays at index 0, the three volumes at indexes 1 to 3 carry the installer
    // names that createinstallmedia gave them, and Untitled is at index 4.
    EXPECT_EQ(MultiInstallerJobTest::names(after),
              (QStringList{"disk5s1=EFI", "disk5s2=" + kSonoma, "disk5s3=" + kCatalina, "disk5s4=" + kElCapitan,
                           "disk5s5=Untitled"}));
    for (int i = 0; i < 3; ++i) {
        // Each volume has exactly the rounded-up size it was asked for, so 15'100'000'001 bytes
        // would become 15'101'000'000.
        EXPECT_EQ(after.value(i + 1).size, (layout.partitionBytes[i] + 999'999) / 1'000'000 * 1'000'000);
        EXPECT_TRUE(holdsInstaller(after.value(i + 1).mountPoint, installers[i].name())) << i;
    }
    EXPECT_EQ(after.value(4).mountPoint, QStringLiteral("/Volumes/Untitled"));
    // Untitled holds what is left of the 64 GB drive, more than 1'000'000'000 bytes.
    EXPECT_GT(after.value(4).size, 1'000'000'000);

    // The tasks: three volumes and the "Untitled" one, all done.
    ASSERT_EQ(state->activeTasks().size(), 4);
    // There are four tasks: one per volume, then the Untitled task after them.
    for (int i = 0; i < 3; ++i) {
        ProgressManager *task = state->activeTasks().at(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(task->taskName(), QStringLiteral("Volume %1 of 3: ").arg(i + 1) + installers[i].name());
        EXPECT_EQ(task->historyKind(), HistoryEntry::Kind::multiInstaller);
        // Volume tasks post no notices of their own; the single notice checked above comes from
        // the job.
        EXPECT_TRUE(task->suppressNotification());
        EXPECT_EQ(task->targetName(), QStringLiteral("Stick64"));
        EXPECT_EQ(task->targetDeviceIdentifier(), QStringLiteral("disk5"));
        EXPECT_TRUE(task->isCompleted());
        EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
        EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on ") + names[i]
                                       + QStringLiteral("! Verified: installer and boot files present."));
        const QString log = task->fullTerminalOutput();
        // Every volume's log carries the shared preparation and partitioning lines as well as its
        // own slice, disk5s2 for volume 1 up to disk5s4 for volume 3.
        EXPECT_TRUE(log.contains(QStringLiteral("Preparing Stick64 (disk5) for 3 installers")));
        EXPECT_TRUE(log.contains(QStringLiteral("Running: diskutil partitionDisk 'disk5' 4 GPT JHFS+ ") + names[0]));
        EXPECT_TRUE(log.contains(QStringLiteral("Partitioning finished")));
        EXPECT_TRUE(log.contains(QStringLiteral("Volume %1 is disk5s%2").arg(names[i]).arg(i + 2)));
        EXPECT_TRUE(log.contains(QStringLiteral("Starting volume %1 of 3 on disk5s%2").arg(i + 1).arg(i + 2)));
        EXPECT_TRUE(log.contains(QStringLiteral("Detaching leftover installer images (Shared Support)")));
    }
    EXPECT_TRUE(state->activeTasks().at(0)->fullTerminalOutput().contains(
        QStringLiteral("Unmounting every volume on disk5")));
    ProgressManager *untitled = state->activeTasks().at(3);
    EXPECT_EQ(untitled->taskName(), QStringLiteral("Creating \u201CUntitled\u201D on Stick64"));
    EXPECT_EQ(untitled->historyKind(), HistoryEntry::Kind::multiInstaller);
    EXPECT_TRUE(untitled->completionSuccess());
    EXPECT_EQ(untitled->message(), QStringLiteral("Created the Untitled volume with the remaining space"));
    EXPECT_TRUE(untitled->fullTerminalOutput().contains(
        QStringLiteral("Running: diskutil addPartition disk5s4 JHFS+ Untitled 0")));
    EXPECT_FALSE(state->isCreatingUSB());
    expectNoPasswordLeak();

    // The drive leaves the selection; the other drive stays selected.
    ASSERT_EQ(state->selectedDisks().size(), 1);
    // The written drive leaves both the selection list and the single selection, which falls back
    // to the remaining drive.
    EXPECT_EQ(state->selectedDisks().first().deviceIdentifier, other.deviceIdentifier);
    ASSERT_TRUE(state->selectedDisk().has_value());
    EXPECT_EQ(state->selectedDisk()->deviceIdentifier, other.deviceIdentifier);
}

TEST_F(MultiInstallerJobTest, TwoInstallersInPlaceOfOneVolume)
{
    // Old is a 40G HFS volume and Keep takes the rest of the 64G drive; only Old is replaced.
    const QString disk = world.addDisk({"--size", "64G", "--volume", "Old:hfs:40G", "--volume", "Keep"});
    ASSERT_EQ(disk, QStringLiteral("disk5"));
    {
        QFile keep(world.path(QStringLiteral("/Volumes/Keep/notes.txt")));
        ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
        keep.write("kept");
    }
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, false);
    start();
    const DiskInfo old = diskNamed(QStringLiteral("Old"));
    // Before the job, index 2 is Keep (EFI, Old, Keep); its size must not change.
    const qint64 keepSize = slices(disk).value(2).size;
    const QList<InstallerApp> installers{installerNamed(kSonoma), installerNamed(kCatalina)};
    // Sized for the 40 GB partition and not for the whole drive.
    const auto layout = MultiInstallerSizing::layout(installers, 40'000'000'000, false);

    scripted->answers.push_back({0}); // Erase Only Old
    state->createMultiInstallerUSB(installers, old);
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->title, QStringLiteral("Multi-installer USB on Old \u2014 done"));
    EXPECT_EQ(note->body, QStringLiteral("All 2 installers were written. The remaining space is a volume named Untitled."));
    // Exactly one question was asked, and its first button names the volume that will be erased.
    ASSERT_EQ(scripted->asked.size(), 1);
    EXPECT_EQ(scripted->asked.first().buttons.first(), QStringLiteral("Erase Only Old"));

    const auto split = callsOf(QStringLiteral("diskutil"), QStringLiteral("splitPartition"));
    ASSERT_EQ(split.size(), 1);
    const QString suffix = suffixOf(split.first());
    const QStringList expected{"diskutil", "splitPartition", "disk5s2", "3",
                               "JHFS+", "INSTALL1-" + suffix,
                               QString::number((layout.partitionBytes[0] + 999'999) / 1'000'000) + "M",
                               "JHFS+", "INSTALL2-" + suffix,
                               QString::number((layout.partitionBytes[1] + 999'999) / 1'000'000) + "M",
                               "Free Space", "%noformat%", "R"};
    // splitPartition divides disk5s2 into the two volumes plus unformatted free space, hence the
    // count 3; sizes are rounded up to whole megabytes as in the whole-drive test.
    EXPECT_EQ(split.first(), expected);
    // Only the replaced slice is unmounted, never the whole disk, so Keep stays mounted.
    EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("unmount")),
              (QList<QStringList>{{"diskutil", "unmount", "force", "disk5s2"}}));
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("unmountDisk")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("partitionDisk")).isEmpty());
    // Untitled is added after the last new volume, which is disk5s3 here.
    EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("addPartition")),
              (QList<QStringList>{{"diskutil", "addPartition", "disk5s3", "JHFS+", "Untitled", "0"}}));

    // The other volume is untouched, after the new ones in the map.
    const QList<Slice> after = slices(disk);
    // The new slices take Old's place, so Keep moves from disk5s3 to disk5s5 with its size, mount
    // point and file unchanged.
    EXPECT_EQ(names(after), (QStringList{"disk5s1=EFI", "disk5s2=" + kSonoma, "disk5s3=" + kCatalina,
                                         "disk5s4=Untitled", "disk5s5=Keep"}));
    EXPECT_EQ(after.value(4).size, keepSize);
    EXPECT_EQ(after.value(4).mountPoint, QStringLiteral("/Volumes/Keep"));
    QFile keep(world.path(QStringLiteral("/Volumes/Keep/notes.txt")));
    ASSERT_TRUE(keep.open(QIODevice::ReadOnly));
    EXPECT_EQ(keep.readAll(), QByteArray("kept"));
    EXPECT_TRUE(holdsInstaller(after.value(1).mountPoint, kSonoma));
    EXPECT_TRUE(holdsInstaller(after.value(2).mountPoint, kCatalina));
    EXPECT_TRUE(state->activeTasks().at(0)->fullTerminalOutput().contains(QStringLiteral("Unmounting disk5s2")));
    // The first task ends in the Completed phase.
    EXPECT_EQ(state->activeTasks().at(0)->phase(), QStringLiteral("Completed"));
    expectNoPasswordLeak();
}

// Known sizes give the commands of the examples; one installer is the
// "Keep Free Space as Untitled" job.
TEST_F(MultiInstallerJobTest, CommandLinesFromKnownSizes)
{
    world.addDisk({"--size", "64G", "--volume", "Whole"});                          // disk5
    world.addDisk({"--size", "64G", "--volume", "A:hfs:56G", "--volume", "B"});     // disk6
    world.addDisk({"--size", "16G", "--volume", "Small"});                          // disk7
    // With verification off, success messages end just after the volume name, as the last check of
    // each case shows.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    start();
    const InstallerApp sonoma = installerNamed(kSonoma);
    const InstallerApp catalina = installerNamed(kCatalina);

    // Each case hands the job its sizes directly: bytes per volume, bytes used and remaining, and
    // the expected partition command with XXXX where the suffix goes.
    struct Case {
        const char *what;
        QList<InstallerApp> installers;
        QList<qint64> partitionBytes;
        qint64 used;
        qint64 remaining;
        QString volume;
        QString wholeDisk;
        AppState::MultiInstallerScope scope;
        QString command; // XXXX: the job's suffix
        QString title;
        QString body;
        bool untitled;
    };
    // In case 1, used plus remaining is 31'338'150'657 + 32'661'849'343 = 64'000'000'000, and the
    // sizes round up to 15101M and 15760M. Case 3 leaves 999'999'999 bytes, so it gets no
    // Untitled, and its command has one volume taking R with no Free Space part.
    const Case cases[] = {
        {"two installers, the whole drive; one byte above a whole megabyte", {sonoma, catalina},
         {15'100'000'001, 15'760'000'000}, 31'338'150'657, 32'661'849'343, "Whole", "disk5",
         AppState::MultiInstallerScope::wholeDrive(),
         "diskutil partitionDisk 'disk5' 3 GPT JHFS+ INSTALL1-XXXX 15101M JHFS+ INSTALL2-XXXX 15760M 'Free Space' "
         "%noformat% R",
         "Multi-installer USB on Whole \u2014 done",
         "All 2 installers were written. The remaining space is a volume named Untitled.", true},
        {"one installer onto a partition", {sonoma}, {15'100'000'000}, 15'234'217'728, 40'000'000'000, "A", "disk6",
         AppState::MultiInstallerScope::partition("disk6s2"),
         "diskutil splitPartition 'disk6s2' 2 JHFS+ INSTALL1-XXXX 15100M 'Free Space' %noformat% R",
         "Bootable USB on A \u2014 done", "The installer was written. The remaining space is a volume named Untitled.",
         true},
        {"too little left for Untitled: the last volume takes the rest", {sonoma}, {15'100'000'000},
         15'443'932'929, 999'999'999, "Small", "disk7", AppState::MultiInstallerScope::wholeDrive(),
         "diskutil partitionDisk 'disk7' 1 GPT JHFS+ INSTALL1-XXXX R", "Bootable USB on Small \u2014 done",
         "The installer was written.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The earlier case's tasks are removed, so index 0 is this case's first volume and the
        // count below holds only this job's tasks.
        const QList<ProgressManager *> earlier = state->activeTasks();
        for (ProgressManager *t : earlier)
            state->removeTask(t->id());
        notifications.clear();
        world.clearCalls();
        const DiskInfo volume = diskNamed(c.volume);
        // startMultiInstallerJob skips confirmation and sizing; it takes the password directly and
        // no confirmed snapshot (std::nullopt).
        state->startMultiInstallerJob(c.installers, c.partitionBytes, c.used, c.remaining, volume, c.wholeDisk,
                                      c.scope, kPassword, std::nullopt);
        const Notifications::Request *note = waitForNotification();
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->title, c.title);
        EXPECT_EQ(note->body, c.body);
        ProgressManager *first = state->activeTasks().value(0);
        ASSERT_NE(first, nullptr);
        const QString log = first->fullTerminalOutput();
        // The first "Running:" line in the first task's log is the partition command, with the
        // disk and 'Free Space' quoted.
        const QRegularExpression running(QStringLiteral("Running: (diskutil [^\n]*)\n"));
        const QString command = running.match(log).captured(1);
        // The suffix read from the command replaces XXXX in the expected line, so only the random
        // part comes from the output.
        const QString suffix = QRegularExpression(QStringLiteral("INSTALL1-([0-9A-F]{4})")).match(command).captured(1);
        ASSERT_EQ(suffix.size(), 4) << command.toStdString();
        EXPECT_EQ(command, QString(c.command).replace(QStringLiteral("XXXX"), suffix));
        EXPECT_TRUE(log.contains(QStringLiteral("Preparing %1 (%2) for %3 installers")
                                     .arg(c.volume, c.wholeDisk)
                                     .arg(c.installers.size())));
        // One task per installer, plus one when Untitled is created.
        EXPECT_EQ(state->activeTasks().size(), c.installers.size() + (c.untitled ? 1 : 0));
        // A single installer is reported as a plain bootable USB job, with the usb history kind
        // instead of multiInstaller.
        if (c.installers.size() == 1) {
            EXPECT_EQ(first->taskName(), QStringLiteral("Creating Install macOS Sonoma on ") + c.volume);
            EXPECT_EQ(first->historyKind(), HistoryEntry::Kind::usb);
        }
        EXPECT_EQ(first->message(), QStringLiteral("Successfully created Bootable USB on INSTALL1-") + suffix
                                        + QLatin1Char('!'));
    }
    // The other volume of disk6 is still there.
    EXPECT_TRUE(names(slices(QStringLiteral("disk6"))).contains(QStringLiteral("disk6s4=B")));
    // On disk6, A became the installer volume and Untitled, which moves B to s4; disk7 had too
    // little left, so its one volume took the rest and has no Untitled slice.
    EXPECT_EQ(names(slices(QStringLiteral("disk7"))), (QStringList{"disk7s1=EFI", "disk7s2=" + kSonoma}));
}

TEST_F(MultiInstallerJobTest, AFailedSecondVolumeDoesNotStopTheThird)
{
    world.addDisk({"--size", "64G", "--volume", "Stick64"});
    // With auto-eject on, the job ejects the drive once, at its very end.
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    start();
    const QList<InstallerApp> installers{installerNamed(kSonoma), installerNamed(kCatalina), installerNamed(kElCapitan)};
    // The first button of the confirmation erases the whole drive.
    scripted->answers.push_back({0});
    state->createMultiInstallerUSB(installers, diskNamed(QStringLiteral("Stick64")));
    // The tool is removed only after all three tasks exist, so volume 2 fails when it is written
    // and not in the job's earlier checks.
    waitForTaskCount(3);
    // Catalina loses its tool after the checks: its volume cannot be written.
    ASSERT_TRUE(QFile::remove(installers[1].path() + QStringLiteral("/Contents/Resources/createinstallmedia")));

    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->title, QStringLiteral("Multi-installer USB on Stick64 \u2014 failed"));
    EXPECT_EQ(note->body, QStringLiteral("2 of 3 installers were written. See the task list for details."));
    const QList<ProgressManager *> tasks = state->activeTasks();
    ASSERT_EQ(tasks.size(), 4); // the last volume was written: "Untitled" too
    EXPECT_TRUE(tasks[0]->completionSuccess());
    EXPECT_FALSE(tasks[1]->completionSuccess());
    EXPECT_EQ(tasks[1]->message(), QStringLiteral("Invalid installer: createinstallmedia tool not found"));
    EXPECT_TRUE(tasks[2]->completionSuccess());
    EXPECT_TRUE(tasks[3]->completionSuccess());
    // Volume 2 never reached createinstallmedia, so only volumes 1 and 3 called it.
    EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")).size(), 2);
    // Ejected once, by the job, after the "Untitled" volume.
    EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")),
              (QList<QStringList>{{"diskutil", "eject", "disk5"}}));
    const QList<QStringList> diskutil = callsOf(QStringLiteral("diskutil"));
    // The eject comes after addPartition, so Untitled is created before the drive is ejected.
    EXPECT_LT(diskutil.indexOf(callsOf(QStringLiteral("diskutil"), QStringLiteral("addPartition")).value(0)),
              diskutil.indexOf(QStringList{"diskutil", "eject", "disk5"}));
}

// A job whose drive diskutil would not eject says so on every card of the
// job, in full, in the Tasks popover's row, and in its notice, the notice
// of a job with a failed volume too; with notifications off the cards still
// say it. A drive that was ejected says nothing of it.
TEST_F(MultiInstallerJobTest, ARefusedEjectIsSaidInTheNotice)
{
    // Each case runs one two-installer job on its own drive, Stick0 to Stick3, and varies whether
    // the eject is refused, whether notices are on and whether volume 2 fails.
    struct Case {
        const char *name;
        bool refused;
        bool notify;
        bool secondFails;
        QString summary; // the job's outcome, before the eject's sentence
    };
    const QString untitled = QStringLiteral(" The remaining space is a volume named Untitled.");
    const QString allWritten = QStringLiteral("All 2 installers were written.") + untitled;
    // The failed volume's installer stays broken: that case comes last.
    const Case cases[] = {
        {"all written", true, true, false, allWritten},
        {"notifications off", true, false, false, allWritten},
        {"ejected", false, true, false, allWritten},
        {"a volume failed", true, true, true,
         QStringLiteral("1 of 2 installers were written. See the task list for details.")},
    };
    // Auto-eject is on for every case, so each job ends with exactly one eject call.
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    QStringList disks;
    // One drive per case, all added before start() so the state sees them all.
    for (int i = 0; i < int(std::size(cases)); ++i)
        disks.append(world.addDisk({"--size", "64G", "--volume", QStringLiteral("Stick%1").arg(i)}));
    start();
    const QList<InstallerApp> installers{installerNamed(kSonoma), installerNamed(kCatalina)};
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const QString disk = disks.at(i);
        // The last job's cards are dismissed.
        const QList<ProgressManager *> listed = state->activeTasks();
        // The previous case's tasks are removed so that only this job's cards and rows are
        // checked.
        for (ProgressManager *task : listed)
            state->removeTask(task->id());
        ASSERT_TRUE(state->activeTasks().isEmpty());
        notifications.clear();
        world.clearCalls();
        // Failures injected for an earlier case are cleared, so only this case's refusal applies.
        ASSERT_EQ(world.macsim({"clear-failures"}).exitCode, 0);
        const QString refusal = QStringLiteral("Unable to eject %1: a program is using it").arg(disk);
        if (c.refused) {
            // diskutil eject of this drive fails with the refusal text, which the job must quote.
            ASSERT_EQ(world.macsim({"fail", "--message", refusal, "diskutil", "eject", disk}).exitCode, 0);
        }
        // With notifyOnCompletion off no notice is posted, which is why the wait below uses the
        // two flags rather than waitForNotification.
        UserDefaults::standard().setBool(AppSettings::Keys::notifyOnCompletion, c.notify);
        scripted->answers.push_back({0});
        state->createMultiInstallerUSB(installers, diskNamed(QStringLiteral("Stick%1").arg(i)));
        waitForTaskCount(2);
        // The removed tool is never restored, which is why this case comes last.
        if (c.secondFails) {
            ASSERT_TRUE(QFile::remove(installers[1].path() + QStringLiteral("/Contents/Resources/createinstallmedia")));
        }
        // The job is over once it no longer counts as a drive write.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isDriveWriteRunning() && !state->isCreatingUSB(); }, 180000));
        EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")), (QList<QStringList>{{"diskutil", "eject", disk}}));

        // The eject sentence is appended after a space to the job's summary only when the eject
        // was refused, for example allWritten followed by the sentence naming the disk and the
        // refusal.
        const QString sentence =
            QStringLiteral("The drive (%1) couldn't be ejected (%2); eject it before unplugging it.").arg(disk, refusal);
        const QString outcome = c.summary + (c.refused ? QLatin1Char(' ') + sentence : QString());
        if (!c.notify) {
            EXPECT_TRUE(notifications.requests().isEmpty());
        } else {
            ASSERT_EQ(notifications.requests().size(), 1);
            EXPECT_EQ(notifications.requests().first().body, outcome);
        }

        // The history says it too, in the job's own entry; every entry
        // recorded meanwhile has reached the list once the history's queue
        // and the main loop have gone round.
        const QString title = QStringLiteral("Multi-installer USB on Stick%1").arg(i);
        HistoryStore &history = HistoryStore::shared();
        // Entries are matched on the job's title and a fresh list is read on each call, since
        // entries arrive after the job ends.
        const auto jobEntries = [&] {
            QList<HistoryEntry> found;
            for (const HistoryEntry &entry : history.entries())
                if (entry.title == title)
                    found.append(entry);
            return found;
        };
        if (c.refused) {
            // When the eject was refused, wait for the job's entry to appear before flushing.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !jobEntries().isEmpty(); }, 30000));
        }
        // Two rounds of an empty sync on the history queue, each followed by a short wait, let
        // entries still in flight reach the list before it is read.
        history.queue().sync([] {});
        QTest::qWait(50);
        history.queue().sync([] {});
        QTest::qWait(50);
        const QList<HistoryEntry> entries = jobEntries();
        if (c.refused) {
            // A refused eject gives the job exactly one entry, whose detail is the same outcome as
            // the notice and whose success follows the volumes, not the eject.
            ASSERT_EQ(entries.size(), 1);
            EXPECT_EQ(entries.first().kind, HistoryEntry::Kind::multiInstaller);
            EXPECT_EQ(entries.first().detail, outcome);
            EXPECT_EQ(entries.first().success, !c.secondFails);
            EXPECT_TRUE(entries.first().duration.has_value());
        } else {
            // A drive that was ejected leaves no entry with the job's title, and no entry of any
            // title mentions a refusal for this disk.
            EXPECT_TRUE(entries.isEmpty());
            for (const HistoryEntry &entry : history.entries())
                EXPECT_FALSE(entry.detail.contains(disk + QStringLiteral(") couldn't be ejected")))
                    << entry.title.toStdString() << ": " << entry.detail.toStdString();
        }

        // Only tasks whose target is this case's drive belong to this job.
        QList<ProgressManager *> jobTasks;
        for (ProgressManager *task : state->activeTasks())
            if (task->targetDeviceIdentifier() == disk)
                jobTasks.append(task);
        ASSERT_FALSE(jobTasks.isEmpty());
        TaskViews views(state.get());
        for (ProgressManager *task : jobTasks) {
            SCOPED_TRACE(task->taskName().toStdString());
            EXPECT_TRUE(task->isCompleted());
            EnhancedProgressView *card = views.card(task);
            // The card's own result line stays: the completion line, or
            // what went wrong.
            const QString line = card->content().statusLine;
            // A successful card keeps its "The operation ... is completed" line; a failed card
            // shows its task message instead.
            if (task->completionSuccess()) {
                EXPECT_TRUE(line.startsWith(QStringLiteral("The operation")) && line.endsWith(QStringLiteral(" is completed")))
                    << line.toStdString();
            } else {
                EXPECT_EQ(line, task->message());
            }
            // The result line, and the eject sentence when the eject was refused, must both be
            // shown in full on the card.
            EXPECT_TRUE(showsInFull(card, line));
            if (c.refused) {
                EXPECT_TRUE(showsInFull(card, sentence));
            } else {
                for (const QString &text : shownTexts(card))
                    EXPECT_FALSE(text.contains(QStringLiteral("couldn't be ejected"))) << text.toStdString();
            }
            // Screenshots are taken of the first card of the first job, the failed card of the
            // last job, and then the popover.
            if (c.refused && i == 0 && task == jobTasks.first())
                saveScreenshot(views.cardWindow(), QStringLiteral("multi-installer-eject-refused-card"));
            if (c.refused && c.secondFails && !task->completionSuccess())
                saveScreenshot(views.cardWindow(), QStringLiteral("multi-installer-eject-refused-failed-volume-card"));
        }
        // The Tasks popover row of the job's first task must show the sentence too.
        TaskRowView *row = views.row(jobTasks.first());
        ASSERT_NE(row, nullptr);
        if (c.refused) {
            EXPECT_TRUE(showsInFull(row, sentence));
        } else {
            for (const QString &text : shownTexts(row))
                EXPECT_FALSE(text.contains(QStringLiteral("couldn't be ejected"))) << text.toStdString();
        }
        if (c.refused && c.secondFails)
            saveScreenshot(views.popover(), QStringLiteral("multi-installer-eject-refused-popover"));
    }
}

TEST_F(MultiInstallerJobTest, AFailedLastVolumeLeavesTheFreeSpace)
{
    world.addDisk({"--size", "64G", "--volume", "Stick64"});
    start();
    // Another drive write is running: no installer images are detached.
    ProgressManager *elsewhere = state->makeTask();
    elsewhere->setOperationType(QStringLiteral("usb"));
    // The extra task is appended as a usb operation, so the job is not the only drive write and
    // the creating flag stays set after the job ends.
    state->appendTask(elsewhere);

    const QList<InstallerApp> installers{installerNamed(kSonoma), installerNamed(kCatalina)};
    scripted->answers.push_back({0});
    state->createMultiInstallerUSB(installers, diskNamed(QStringLiteral("Stick64")));
    // The three tasks are the other write and the job's two volumes.
    waitForTaskCount(3);
    // Volume 2, the last one, will fail when it is written.
    ASSERT_TRUE(QFile::remove(installers[1].path() + QStringLiteral("/Contents/Resources/createinstallmedia")));
    // waitForNotification also waits for the creating flag, which the other task keeps set, so
    // only the notice is awaited here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications.requests().isEmpty(); }, 180000));
    QTest::qWait(300);
    EXPECT_EQ(notifications.requests().size(), 1);
    EXPECT_EQ(notifications.requests().first().body,
              QStringLiteral("1 of 2 installers were written. See the task list for details."));
    EXPECT_EQ(state->activeTasks().size(), 3); // no "Untitled" task
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("addPartition")).isEmpty());
    // With the last volume failed, no Untitled is added: its slice keeps the INSTALL2 name and no
    // slice is made for the free space.
    EXPECT_EQ(names(slices(QStringLiteral("disk5"))),
              (QStringList{"disk5s1=EFI", "disk5s2=" + kSonoma, "disk5s3=INSTALL2-"
                                                                    + suffixOf(callsOf("diskutil", "partitionDisk").value(0))}));
    // Indexes 1 and 2 are the job's two tasks; index 0 is the other write.
    for (int i = 1; i < 3; ++i)
        EXPECT_FALSE(state->activeTasks().at(i)->fullTerminalOutput().contains(QStringLiteral("Detaching leftover")));
    EXPECT_TRUE(state->isCreatingUSB()); // the other write still runs
    // Completing the other task and refreshing the flag lets it drop, so TearDown does not have to
    // wait on it.
    elsewhere->complete(true, QStringLiteral("done"));
    state->updateUSBCreationFlag();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 5000));
}

TEST_F(MultiInstallerJobTest, PartitioningFailsAndTheDriveIsEjected)
{
    world.addDisk({"--size", "64G", "--volume", "Stick64"});
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    // Every partitionDisk call fails with this message; the failure is injected before the job
    // starts.
    ASSERT_EQ(world.macsim({"fail", "--message", "Error: -69877: Couldn't open device", "diskutil", "partitionDisk"})
                  .exitCode,
              0);
    start();
    scripted->answers.push_back({0});
    state->createMultiInstallerUSB({installerNamed(kSonoma), installerNamed(kCatalina)}, diskNamed(QStringLiteral("Stick64")));
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->title, QStringLiteral("Multi-installer USB on Stick64 \u2014 failed"));
    EXPECT_EQ(note->body, QStringLiteral("0 of 2 installers were written. See the task list for details."));
    // The failure is reported on both volume tasks, which quote diskutil's message.
    ASSERT_EQ(state->activeTasks().size(), 2);
    for (ProgressManager *task : state->activeTasks()) {
        EXPECT_TRUE(task->isCompleted());
        EXPECT_FALSE(task->completionSuccess());
        EXPECT_EQ(task->message(), QStringLiteral("Couldn't create the new volumes: Error: -69877: Couldn't open device"));
        // Each log records the exit status 1 of the failed partitioning.
        EXPECT_TRUE(task->fullTerminalOutput().contains(QStringLiteral("Partitioning failed (exit 1)")));
        EXPECT_TRUE(task->fullTerminalOutput().contains(QStringLiteral("not found")));
    }
    // No volume is written after partitioning fails.
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    // The drive is still ejected once, since auto-eject is on.
    EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")),
              (QList<QStringList>{{"diskutil", "eject", "disk5"}}));
}

TEST_F(MultiInstallerJobTest, CancelDuringTheUnmount)
{
    world.addDisk({"--size", "64G", "--volume", "Stick64"});
    // Each simulated step is slowed to 300 ms, so the cancel lands while the unmount is still
    // running.
    qputenv("MACSIM_STEP_MS", "300");
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    start();
    const DiskInfo target = diskNamed(QStringLiteral("Stick64"));
    // The drive is selected so the test can see that the selection is still updated when the job
    // is cancelled.
    state->setSelectedDisk(target);
    scripted->answers.push_back({0});
    state->createMultiInstallerUSB({installerNamed(kSonoma), installerNamed(kCatalina)}, target);
    const QList<ProgressManager *> tasks = waitForTaskCount(2);
    // Waits up to a minute for the unmount line to appear in volume 1's log.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tasks[0]->fullTerminalOutput().contains(QStringLiteral("Unmounting every volume on disk5")); },
        60000));
    // Cancelling the first task ends the whole job: both tasks end as cancelled.
    tasks[0]->cancel(false);
    waitForQuietEnd();

    for (ProgressManager *task : tasks) {
        EXPECT_TRUE(task->isCompleted());
        EXPECT_EQ(task->message(), QStringLiteral("Operation cancelled"));
    }
    // Cancelled tasks leave the task list, and a cancelled job posts no notice.
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_TRUE(notifications.requests().isEmpty());
    // The cancel came before partitioning, so the drive keeps its slices and is not ejected.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("partitionDisk")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")).isEmpty());
    EXPECT_FALSE(state->selectedDisk().has_value()); // the selection is still updated
    EXPECT_EQ(names(slices(QStringLiteral("disk5"))), (QStringList{"disk5s1=EFI", "disk5s2=Stick64"}));
}

TEST_F(MultiInstallerJobTest, CancelOfAWaitingVolumeSkipsTheRest)
{
    world.addDisk({"--size", "64G", "--volume", "Stick64"});
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    // A 40 ms step slows the writing enough for volume 2 to be cancelled while volume 1 is still
    // running.
    qputenv("MACSIM_STEP_MS", "40");
    start();
    scripted->answers.push_back({0});
    state->createMultiInstallerUSB({installerNamed(kSonoma), installerNamed(kCatalina), installerNamed(kElCapitan)},
                                   diskNamed(QStringLiteral("Stick64")));
    const QList<ProgressManager *> tasks = waitForTaskCount(3);
    // Volume 2 is cancelled while volume 1 is written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tasks[0]->fullTerminalOutput().contains(QStringLiteral("Launching: ")); },
                                60000));
    // "Launching: " in volume 1's log marks the start of its write; volume 2 has not started when
    // it is cancelled.
    tasks[1]->cancel(false);
    waitForQuietEnd();

    EXPECT_TRUE(tasks[0]->completionSuccess());
    EXPECT_EQ(tasks[1]->message(), QStringLiteral("Operation cancelled"));
    // The remaining volume is skipped with its own message instead of being started.
    EXPECT_EQ(tasks[2]->message(), QStringLiteral("Skipped \u2014 the multi-installer job was cancelled"));
    EXPECT_TRUE(tasks[2]->isCompleted());
    // Only volume 1, which completed, stays listed.
    EXPECT_EQ(state->activeTasks(), QList<ProgressManager *>{tasks[0]});
    EXPECT_TRUE(notifications.requests().isEmpty());
    // Volume 3 was never started.
    const auto media = callsOf(QStringLiteral("createinstallmedia"));
    ASSERT_FALSE(media.isEmpty());
    // No createinstallmedia call targets an INSTALL3 volume.
    for (const QStringList &call : media)
        EXPECT_FALSE(call.value(2).startsWith(QLatin1String("/Volumes/INSTALL3-")));
    // After a cancel, neither Untitled nor the eject runs, even with auto-eject on.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("addPartition")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")).isEmpty());
}

TEST_F(MultiInstallerJobTest, NewVolumesThatDoNotMount)
{
    world.addDisk({"--size", "64G", "--volume", "Whole"});                      // disk5
    world.addDisk({"--size", "64G", "--volume", "A:hfs:40G", "--volume", "B"}); // disk6
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    // Volumes whose names match INSTALL2-* never mount, in both jobs of this test.
    qputenv("MACSIM_UNMOUNTED_VOLUMES", "INSTALL2-*");
    start();
    const QList<InstallerApp> installers{installerNamed(kSonoma), installerNamed(kCatalina)};
    // Two volumes of 5'000'000'000 bytes each; for A, used plus remaining is 10'268'435'456 +
    // 29'731'564'544 = 40'000'000'000, its 40G partition.
    const QList<qint64> bytes{5'000'000'000, 5'000'000'000};

    // One volume replaced: a volume that never mounts fails the whole job.
    state->startMultiInstallerJob(installers, bytes, 10'268'435'456, 29'731'564'544, diskNamed(QStringLiteral("A")),
                                  QStringLiteral("disk6"), AppState::MultiInstallerScope::partition("disk6s2"),
                                  kPassword, std::nullopt);
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->body, QStringLiteral("0 of 2 installers were written. See the task list for details."));
    // Every task fails with kNotFound, volume 1 included, and nothing is written.
    for (ProgressManager *task : state->activeTasks())
        EXPECT_EQ(task->message(), kNotFound);
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    // Twenty lookups for the volume that never appears.
    int lookups = 0;
    // Only diskutil info calls whose last argument is an INSTALL2 path under /Volumes are counted.
    for (const QStringList &c : callsOf(QStringLiteral("diskutil"), QStringLiteral("info")))
        lookups += c.last().startsWith(QLatin1String("/Volumes/INSTALL2-")) ? 1 : 0;
    EXPECT_EQ(lookups, 20);

    // The whole drive: the slice is taken once its volume carries the
    // expected name; unmounted, it cannot be written, and the job goes on.
    const QList<ProgressManager *> earlier = state->activeTasks();
    // The first job's tasks, notices and calls are cleared before the whole-drive run.
    for (ProgressManager *t : earlier)
        state->removeTask(t->id());
    notifications.clear();
    world.clearCalls();
    // Here used plus remaining, 10'478'150'656 + 53'521'849'344, is the whole 64'000'000'000.
    state->startMultiInstallerJob(installers, bytes, 10'478'150'656, 53'521'849'344, diskNamed(QStringLiteral("Whole")),
                                  QStringLiteral("disk5"), AppState::MultiInstallerScope::wholeDrive(), kPassword,
                                  std::nullopt);
    note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->body, QStringLiteral("1 of 2 installers were written. See the task list for details."));
    const QList<ProgressManager *> tasks = state->activeTasks();
    ASSERT_EQ(tasks.size(), 2);
    const QString suffix = suffixOf(callsOf(QStringLiteral("diskutil"), QStringLiteral("partitionDisk")).value(0));
    // Volume 2 is found as disk5s3 even though it is not mounted.
    EXPECT_TRUE(tasks[1]->fullTerminalOutput().contains(QStringLiteral("Volume INSTALL2-%1 is disk5s3").arg(suffix)));
    EXPECT_TRUE(tasks[0]->completionSuccess());
    EXPECT_FALSE(tasks[1]->completionSuccess());
    const auto media = callsOf(QStringLiteral("createinstallmedia"));
    // createinstallmedia is still run for the unmounted volume and fails, while volume 1 succeeds.
    ASSERT_EQ(media.size(), 2);
    EXPECT_EQ(media[1].value(2), QStringLiteral("/Volumes/INSTALL2-") + suffix);
}

TEST_F(MultiInstallerJobTest, FallbackSlicesMustCarryTheVolumeName)
{
    // disk2s2 is "USB Stick"; no other name and no missing slice passes.
    struct Case {
        QString wholeDisk;
        int index;
        QString name;
        std::optional<QString> device;
    };
    // Only the first case yields a device: at index 0, disk2's slice is disk2s2 and carries "USB
    // Stick"; another name, index 1 and disk9 all give nullopt.
    const Case cases[] = {
        {"disk2", 0, "USB Stick", QStringLiteral("disk2s2")},
        {"disk2", 0, "INSTALL1-ABCD", std::nullopt},
        {"disk2", 1, "USB Stick", std::nullopt},
        {"disk9", 0, "USB Stick", std::nullopt},
    };
    // Each call runs through offMain, with the case copied into the lambda.
    for (const Case &c : cases)
        EXPECT_EQ(offMain([c] { return AppState::verifiedFallbackDevice(c.wholeDisk, c.index, c.name); }), c.device)
            << c.wholeDisk.toStdString() << " " << c.index;
}

TEST_F(MultiInstallerJobTest, ADriveThatChangedAfterConfirmationIsLeftAlone)
{
    const QString disk = world.addDisk({"--size", "64G", "--volume", "Old:hfs:40G", "--volume", "Keep"});
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    start();
    const DiskInfo old = diskNamed(QStringLiteral("Old"));
    // The target as read before the job, taken through offMain and later passed as the confirmed
    // snapshot.
    const auto confirmed = offMain([old] { return DiskUtility::multiInstallerTarget(old.deviceIdentifier); });
    ASSERT_TRUE(confirmed.has_value());
    const auto scope = AppState::MultiInstallerScope::partition(QStringLiteral("disk5s2"));

    // What is compared, case by case.
    DiskUtility::MultiInstallerTarget grown = *confirmed;
    // Three altered copies: one byte more on the whole disk, one megabyte less on the partition,
    // and another volume name.
    grown.wholeDiskSize += 1;
    DiskUtility::MultiInstallerTarget shrunk = *confirmed;
    shrunk.partitionSize -= 1'000'000;
    DiskInfo renamed = old;
    renamed.volumeName = QStringLiteral("Other");
    struct Case {
        const char *what;
        DiskInfo disk;
        QString wholeDisk;
        AppState::MultiInstallerScope scope;
        std::optional<DiskUtility::MultiInstallerTarget> confirmed;
        bool changed;
    };
    // On the same drive, a whole-drive scope or a missing snapshot counts as unchanged; a
    // different size, name, drive or partition counts as a change.
    const Case cases[] = {
        {"unchanged", old, "disk5", scope, confirmed, false},
        {"unchanged, nothing confirmed", old, "disk5", scope, std::nullopt, false},
        {"the whole drive", old, "disk5", AppState::MultiInstallerScope::wholeDrive(), confirmed, false},
        {"another size", old, "disk5", scope, grown, true},
        {"another partition size", old, "disk5", scope, shrunk, true},
        {"another volume name", renamed, "disk5", scope, confirmed, true},
        {"another drive", old, "disk2", AppState::MultiInstallerScope::wholeDrive(), std::nullopt, true},
        {"another partition", old, "disk5", AppState::MultiInstallerScope::partition("disk5s3"), std::nullopt, true},
    };
    for (const Case &c : cases) {
        const auto change = offMain(
            [c] { return AppState::multiInstallerDriveChange(c.disk, c.wholeDisk, c.scope, c.confirmed); });
        // When an expectation fails, the change's text is printed with it.
        EXPECT_EQ(change.has_value(), c.changed) << c.what << ": " << change.value_or(QString()).toStdString();
    }

    // The drive is swapped for another of another size, given the same
    // identifier and volume name: the job stops before partitioning.
    ASSERT_EQ(world.macsim({"remove-disk", disk}).exitCode, 0);
    // The drive is replaced by a 32G drive with the same names, and addDisk must hand back the
    // same identifier.
    ASSERT_EQ(world.addDisk({"--size", "32G", "--volume", "Old:hfs:20G", "--volume", "Keep"}), disk);
    world.clearCalls();
    // The job gets the snapshot of the earlier 64G drive, so the check before partitioning finds
    // that the drive has changed.
    state->startMultiInstallerJob({installerNamed(kSonoma)}, {5'000'000'000}, 5'134'217'728, 34'865'782'272, old, disk,
                                  scope, kPassword, confirmed);
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->title, QStringLiteral("Bootable USB on Old \u2014 failed"));
    EXPECT_EQ(note->body, QStringLiteral("0 of 1 installers were written. See the task list for details."));
    ProgressManager *task = state->activeTasks().value(0);
    ASSERT_NE(task, nullptr);
    // The message names the volume and ends by saying that nothing was erased.
    EXPECT_TRUE(task->message().startsWith(QStringLiteral("Old is no longer the drive that was confirmed (")))
        << task->message().toStdString();
    EXPECT_TRUE(task->message().endsWith(QStringLiteral("Nothing was erased; check the drive and try again.")));
    // Nothing was split or ejected, even with auto-eject on, and the new drive keeps its slices.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("splitPartition")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")).isEmpty());
    EXPECT_EQ(names(slices(disk)), (QStringList{"disk5s1=EFI", "disk5s2=Old", "disk5s3=Keep"}));
}

// Create Bootable USB's "Keep Free Space as Untitled" hands one installer
// to the job.
TEST_F(MultiInstallerJobTest, KeepFreeSpaceAsUntitledFromCreateBootableUSB)
{
    // A 16 GB drive with one volume, Alpha.
    world.addDisk({"--size", "16G", "--volume", "Alpha"});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    const DiskInfo alpha = diskNamed(QStringLiteral("Alpha"));
    // Create Bootable USB works from the selected installer and the selected drive.
    state->setSelectedInstaller(installerNamed(kSonoma));
    state->setSelectedDisk(alpha);
    scripted->answers.push_back({1}); // Keep Free Space as Untitled
    state->createBootableUSB();
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    ASSERT_EQ(scripted->asked.size(), 1);
    // The second button of the single question is the Keep Free Space choice.
    EXPECT_EQ(scripted->asked.first().buttons.value(1), QStringLiteral("Keep Free Space as Untitled"));
    EXPECT_EQ(note->title, QStringLiteral("Bootable USB on Alpha \u2014 done"));
    EXPECT_EQ(note->body, QStringLiteral("The installer was written. The remaining space is a volume named Untitled."));

    const auto split = callsOf(QStringLiteral("diskutil"), QStringLiteral("splitPartition"));
    ASSERT_EQ(split.size(), 1);
    const QString suffix = suffixOf(split.first());
    // Arguments 5 and 6 are the volume name and the size that comes from the sizing, so only the
    // parts before and after them are compared.
    EXPECT_EQ(split.first().mid(0, 5), (QStringList{"diskutil", "splitPartition", "disk5s2", "2", "JHFS+"}));
    EXPECT_EQ(split.first().mid(7), (QStringList{"Free Space", "%noformat%", "R"}));
    // The two tasks are the installer's task and the Untitled task.
    ASSERT_EQ(state->activeTasks().size(), 2);
    ProgressManager *task = state->activeTasks().first();
    EXPECT_EQ(task->taskName(), QStringLiteral("Creating Install macOS Sonoma on Alpha"));
    EXPECT_EQ(task->historyKind(), HistoryEntry::Kind::usb);
    EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on INSTALL1-") + suffix
                                   + QStringLiteral("! Verified: installer and boot files present."));
    // The preparation line reports one installer.
    EXPECT_TRUE(task->fullTerminalOutput().contains(QStringLiteral("Preparing Alpha (disk5) for 1 installers")));
    EXPECT_EQ(names(slices(QStringLiteral("disk5"))),
              (QStringList{"disk5s1=EFI", "disk5s2=" + kSonoma, "disk5s3=Untitled"}));
    expectNoPasswordLeak();
}

// A volume is never written from an installer that the job's erase takes:
// the job stops before anything is unmounted or erased.
TEST_F(MultiInstallerJobTest, AnInstallerOnTheErasedDriveStopsTheJobBeforeAnyErase)
{
    // No disk is added: the job targets the existing Backup volume, which the message shows is on
    // disk3.
    start();
    const DiskInfo backup = diskNamed(QStringLiteral("Backup"));
    QList<InstallerApp> onBackup;
    // Three installer copies are placed on Backup; only the first goes into the job, but all three
    // must survive.
    for (const QString &name : {kSonoma, kCatalina, kElCapitan})
        onBackup.append(installerCopy(name, QStringLiteral("/Volumes/Backup")));
    world.clearCalls();

    scripted->answers.push_back({0}); // Erase Entire Drive
    // The installer stored on Backup is paired with one from elsewhere, and Backup's drive is the
    // target.
    state->createMultiInstallerUSB({onBackup.first(), installerNamed(kCatalina)}, backup);
    const Notifications::Request *note = waitForNotification();
    ASSERT_NE(note, nullptr);
    ASSERT_EQ(scripted->asked.size(), 1);
    EXPECT_EQ(scripted->asked.first().buttons.value(0), QStringLiteral("Erase Entire Drive"));
    EXPECT_EQ(note->body, QStringLiteral("0 of 2 installers were written. See the task list for details."));
    ASSERT_EQ(state->activeTasks().size(), 2);
    // Both tasks fail with the same message, which names the installer stored on the drive that
    // would be erased.
    for (ProgressManager *task : state->activeTasks())
        EXPECT_EQ(task->message(), QStringLiteral("Install macOS Sonoma is stored on the drive that holds Backup (disk3), "
                                                  "which this job erases. Nothing was erased; copy the installer to "
                                                  "another drive and try again."));
    // None of the unmount, partition or erase verbs was run.
    for (const QString &verb : {QStringLiteral("unmount"), QStringLiteral("unmountDisk"), QStringLiteral("partitionDisk"),
                                QStringLiteral("splitPartition"), QStringLiteral("eraseDisk")})
        EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), verb).isEmpty()) << verb.toStdString();
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    for (const InstallerApp &installer : onBackup)
        EXPECT_TRUE(QFileInfo(installer.path() + QStringLiteral("/Contents/Info.plist")).isFile())
            << installer.path().toStdString();
}

// Where an installer really lies decides: one kept on the drive but added
// through a folder link is seen through, and one whose drive diskutil can't
// tell is not erased on a guess. Either way nothing is unmounted or erased.
TEST_F(MultiInstallerJobTest, AnInstallerThroughALinkOrOnAnUnknownDriveStopsTheJob)
{
    start();
    const DiskInfo stick = diskNamed(QStringLiteral("USB Stick"));
    // The link is made in the home folder and points at the Installers folder on USB Stick.
    const QString home = SystemPaths::unmap(SystemPaths::home());
    // An El Capitan copy on USB Stick, the drive that the job erases.
    const InstallerApp onStick = installerCopy(kElCapitan, QStringLiteral("/Volumes/USB Stick/Installers"));
    linkFolder(home + QStringLiteral("/StickLink"), QStringLiteral("/Volumes/USB Stick/Installers"));
    struct Case {
        const char *name;
        InstallerApp installer;
        QString unknownVolume; // diskutil can't look this volume up
        QString message;
    };
    // In the first case the copy is reached through the link, so only resolving it shows that it
    // lies on USB Stick; in the second, diskutil info fails for paths containing the volume, so
    // its drive cannot be told.
    const Case cases[] = {
        {"through a folder link",
         installerAt(onStick, home + QStringLiteral("/StickLink/") + kElCapitan + QStringLiteral(".app")), QString(),
         QStringLiteral("Install OS X El Capitan is stored on the drive that holds USB Stick (disk2), which this job "
                        "erases. Nothing was erased; copy the installer to another drive and try again.")},
        {"on a volume diskutil can't look up", onStick, QStringLiteral("/Volumes/USB Stick"),
         QStringLiteral("diskutil couldn't tell which drive holds Install OS X El Capitan, so erasing the drive that "
                        "holds USB Stick (disk2) might take it. Nothing was erased; try again, or copy the installer to "
                        "another drive first.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world.clearCalls();
        notifications.clear();
        // Each case clears calls, notices and questions so that it is checked on its own.
        scripted->asked.clear();
        if (!c.unknownVolume.isEmpty()) {
            ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--containing"), c.unknownVolume,
                                    QStringLiteral("--message"), QStringLiteral("Could not find disk: ") + c.unknownVolume,
                                    QStringLiteral("diskutil"), QStringLiteral("info")})
                          .exitCode,
                      0);
        }
        scripted->answers.push_back({0}); // Erase Entire Drive
        state->createMultiInstallerUSB({installerNamed(kSonoma), c.installer}, stick);
        const Notifications::Request *note = waitForNotification();
        ASSERT_NE(note, nullptr);
        ASSERT_EQ(scripted->asked.size(), 1);
        EXPECT_EQ(scripted->asked.first().buttons.value(0), QStringLiteral("Erase Entire Drive"));
        EXPECT_EQ(note->body, QStringLiteral("0 of 2 installers were written. See the task list for details."));
        // Earlier cases' tasks stay listed, so this job's two tasks are the last two.
        const QList<ProgressManager *> tasks = state->activeTasks().mid(state->activeTasks().size() - 2);
        for (ProgressManager *task : tasks)
            EXPECT_EQ(task->message(), c.message);
        for (const QString &verb : {QStringLiteral("unmount"), QStringLiteral("unmountDisk"),
                                    QStringLiteral("partitionDisk"), QStringLiteral("splitPartition")})
            EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), verb).isEmpty()) << verb.toStdString();
        EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
        // The copy on USB Stick still exists.
        EXPECT_TRUE(QFileInfo(onStick.path() + QStringLiteral("/Contents/Info.plist")).isFile());
        // The injected lookup failure is cleared so it cannot affect the next case.
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    }
}
