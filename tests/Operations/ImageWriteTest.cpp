// Write Disk Image to USB on a simulated Mac: the real hdiutil convert, asr
// imagescan and asr restore stand-ins under the simulated sudo, with a real
// event loop. The end-to-end test comes first: it is the one whose simulated
// Mac holds this program's history folder.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/HistoryStore.h"
#include "support/AppStateFixture.h"
#include "support/MacWorld.h"
#include "support/OffMain.h"
#include "support/Processes.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"
#include "support/TaskViews.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Volume name that makeImage gives every image and also the installer application's name inside
// it, so a restored drive mounts under this name; the landing test reads it back as each landed
// device's VolumeName.
const QString kImageVolume = QStringLiteral("Install macOS Sonoma");
// Suffix of a task's message after the default verification succeeded; the leading space lets it
// follow the sentence directly, as in "Image written to Alpha." + kVerified.
const QString kVerified = QStringLiteral(" Verified: installer and boot files present.");

// An unreadable or missing file yields an empty string, so a later contains() check fails as an
// ordinary expectation instead of aborting the test.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Returns true only when the file opens and every byte is written; a short write counts as
// failure, so callers can ASSERT on it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Parent folders are created first so callers can write into /Volumes/<name>/ or a fresh image
    // content folder; the mkpath result is not checked, and a missing folder then shows up as the
    // open failing.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// What one task went through.
class ImageWriteTest : public AppStateFixture
{
protected:
    // Every test starts from the same simulated Mac, with password prompts answered correctly and
    // auto-eject on; tests that want no eject or another password answer override these after
    // SetUp.
    void SetUp() override
    {
        prepareWorld("10");
        // With the simulated Mac's real password scripted, the write can run its restores under
        // sudo; tests that need a dismissed or empty prompt call answerPassword again before
        // writing.
        answerPassword(QString::fromLatin1(MacWorld::kPassword));
        // Auto-eject on is the default the two-drive test checks with ejected(); the DMG and
        // landing tests switch it off so the restored volumes stay mounted for inspection.
        UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    }
    void TearDown() override
    {
        // Drive writes are ended first, while the simulated platform is still installed, and only
        // then is the platform put back.
        endDriveWrites();
        restorePlatform();
    }

    // A state whose start-up scan and drive list are in; every task's
    // percentages are traced.
    void start()
    {
        startState();
        // Tracing is switched on after the state has started, so the traces that tests read
        // through traces.value(task) hold the tasks the write creates, with their percentage
        // sequence and the wentDown flag.
        tracePercentages();
    }

    // An image file inside the simulated Mac (a real path) holding an
    // installer application and, unless told otherwise, the boot loader.
    QString makeImage(const QString &fileName, bool bootFiles = true, const QString &format = QStringLiteral("UDTO"))
    {
        // Each image gets its own source folder named after the file, e.g.
        // <world>/ImageContent/Sonoma.iso, so two images made in one test do not share content.
        const QString content = world.path(QStringLiteral("/ImageContent/") + fileName);
        // For "Sonoma.iso" this gives <world>/ImageContent/Sonoma.iso/Install macOS
        // Sonoma.app/Contents, the layout the quick check looks for on the restored drive.
        const QString app = content + QLatin1Char('/') + kImageVolume + QStringLiteral(".app/Contents");
        // The plist's content does not matter; the noBootFiles outcome checks that this file
        // reached both restored volumes.
        EXPECT_TRUE(writeFile(app + QStringLiteral("/Info.plist"), "<plist/>"));
        // The payload is an image itself, so that a full check can read it back.
        QDir().mkpath(app + QStringLiteral("/SharedSupport"));
        // SharedSupport.dmg is made as a real image with its own volume name, because the full
        // verification runs hdiutil verify on it from the restored drive.
        EXPECT_EQ(world.macsim({QStringLiteral("make-image"), app + QStringLiteral("/SharedSupport/SharedSupport.dmg"),
                                QStringLiteral("--volume"), QStringLiteral("Shared Support")}).exitCode, 0);
        // Leaving boot.efi out is how the CheckFailsAndNothingIsEjected row gets "installer but no
        // boot files (boot.efi)".
        if (bootFiles) {
            EXPECT_TRUE(writeFile(content + QStringLiteral("/System/Library/CoreServices/boot.efi"), "efi"));
        }
        // The image is placed under /Images in the simulated Mac; the application sees that path
        // (the convert call shows "/Images/Sonoma Installer.iso") while the test returns the real
        // host path from world.path.
        const QString image = world.path(QStringLiteral("/Images/") + fileName);
        QDir().mkpath(QFileInfo(image).path());
        // UDTO is the default format; the DMG test passes UDZO to check that a compressed image is
        // still converted.
        const auto made = world.macsim({QStringLiteral("make-image"), image, QStringLiteral("--volume"), kImageVolume,
                                        QStringLiteral("--format"), format, QStringLiteral("--srcfolder"), content});
        // The tool's error output is printed on failure so a broken image build is visible in the
        // test log.
        EXPECT_EQ(made.exitCode, 0) << made.err.toStdString();
        return image;
    }

    // The first volume always becomes the selected disk; the multi-selection list is filled only
    // for two or more volumes and emptied otherwise, matching how a single selection is expected
    // to arrive.
    void select(const QStringList &volumes)
    {
        QList<DiskInfo> disks;
        for (const QString &v : volumes)
            disks.append(diskNamed(v));
        // On an empty list value(0) gives a default DiskInfo; the checks test clears the selection
        // itself instead of calling select with no volumes.
        state->setSelectedDisk(disks.value(0));
        state->setSelectedDisks(volumes.size() > 1 ? disks : QList<DiskInfo>{});
    }

    // Chooses `image` in the panel and answers the confirmation with its
    // first button.
    void write(const QString &image)
    {
        // Answers are queued before the call because writeImageToUSB may open the panel and the
        // confirmation after its drive check finishes; the queued values are consumed in order.
        scripted->panelAnswers.push_back({image});
        // Button 0 is "Erase and Write", the destructive first button checked in
        // ChecksAndAnswersThatStartNothing.
        scripted->answers.push_back({0, false});
        // The call returns before anything is written; waitForEnd does the waiting.
        state->writeImageToUSB();
    }

    // Waits until the tasks of the write have ended, the flag is down, the
    // temporary image is gone and none of the stand-ins that used it runs.
    void waitForEnd()
    {
        // Tasks only appear after the password is answered; without waiting for the prompt first,
        // the next condition would already hold at the start (no tasks, flag down, no temporary
        // file) and the wait would end at once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return passwordDialogs > 0; }, 30000));
        // The write is over only when every listed task is completed, the creating flag is lowered
        // and no temporary image file is left; this gets up to 120 seconds for slow stepped runs.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (ProgressManager *t : state->activeTasks())
                if (!t->isCompleted())
                    return false;
            return !state->isCreatingUSB() && temporaryImages().isEmpty();
        }, 120000));
        // With no conversion recorded there is no temporary path to look for; otherwise it waits
        // until no running process still names that path, so the next case or TearDown does not
        // meet a live tool.
        if (const QString temporary = temporaryImageMacPath(); !temporary.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !processMentions(temporary); }, 10000))
                << "a stand-in was left running";
        }
    }

    QStringList temporaryImages() const
    {
        // Hidden and system entries are listed too, so a temporary image is counted even if its
        // file flags hide it.
        return QDir(SystemPaths::temporaryDirectory())
            .entryList({QStringLiteral("FernolithRestore-*")}, QDir::Files | QDir::Hidden | QDir::System);
    }

    // The temporary image as the conversion named it (empty: no conversion).
    QString temporaryImageMacPath() const
    {
        // The last argument of the first recorded convert call is its -o output, i.e. the
        // temporary image as the simulated Mac names it.
        const auto converts = callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert"));
        return converts.isEmpty() ? QString() : converts.first().last();
    }

    // The targets of the restores, in the order they were run.
    QStringList restoreTargets() const
    {
        // Each restore contributes the argument after --target, e.g. "/Volumes/Alpha", in recorded
        // order; concurrent restores can be recorded in either order.
        QStringList targets;
        for (const QStringList &call : callsOf(QStringLiteral("asr"), QStringLiteral("restore")))
            targets.append(call.value(call.indexOf(QStringLiteral("--target")) + 1));
        return targets;
    }

    bool ejected(const QString &disk) const
    {
        // Only an exact "diskutil eject <disk>" call counts, so an eject of a partition such as
        // disk5s2 does not match the whole disk disk5.
        return callsOf(QStringLiteral("diskutil"), QStringLiteral("eject"))
            .contains(QStringList{QStringLiteral("diskutil"), QStringLiteral("eject"), disk});
    }

    ProgressManager *taskFor(const QString &volume) const
    {
        // The first listed task with that target name wins; a cancelled task leaves the list, so
        // nullptr here is how the outcome test recognises a cancelled drive.
        for (ProgressManager *t : state->activeTasks())
            if (t->targetName() == volume)
                return t;
        return nullptr;
    }

};

} // namespace

TEST_F(ImageWriteTest, TwoDrivesAtOnceVerifiedAndEjected)
{
    // addDrive returns the whole-disk identifier; the volume written to is its s2 partition, which
    // the task reports as targetDeviceIdentifier.
    const QString alphaDisk = addDrive({QStringLiteral("Alpha")});
    const QString betaDisk = addDrive({QStringLiteral("Beta")});
    // The file name shows up in each task name, and without its extension as the installer name.
    const QString image = makeImage(QStringLiteral("Sonoma Installer.iso"));
    start();
    select({QStringLiteral("Alpha"), QStringLiteral("Beta")});
    // Counting entries first makes the later wait look for exactly two new ones, whatever history
    // the simulated Mac already held.
    const qsizetype historyBefore = HistoryStore::shared().entries().size();

    // Steps slow enough that the two restores overlap on a loaded machine too.
    qputenv("MACSIM_STEP_MS", "60");
    // Set from inside the percentage handlers; once true it stays true.
    bool overlapped = false;
    // Every task the write creates gets the handler, so both drives' progress is watched from
    // their first change.
    onEachNewTask([&](ProgressManager *task) {
        // On each change, tasks above 40 and below 91 that are not completed are counted; in this
        // plan that window is the restore, so two such tasks (e.g. Alpha at 55 and Beta at 47)
        // prove the restores ran side by side.
        QObject::connect(task, &ProgressManager::percentageChanged, task, [&] {
            int restoring = 0;
            for (ProgressManager *t : state->activeTasks())
                if (t->percentage() > 40 && t->percentage() < 91 && !t->isCompleted())
                    ++restoring;
            overlapped = overlapped || restoring == 2;
        });
    });
    write(image);
    waitForEnd();

    // Two drives, one prompt: the password is expected once per write, not once per drive.
    EXPECT_EQ(passwordDialogs, 1);
    EXPECT_TRUE(overlapped);
    // Asserted so the indexing below cannot run past the list; tasks are expected in selection
    // order, Alpha then Beta.
    ASSERT_EQ(state->activeTasks().size(), 2);
    const QStringList names{QStringLiteral("Alpha"), QStringLiteral("Beta")};
    const QStringList disks{alphaDisk, betaDisk};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i].toStdString());
        ProgressManager *task = state->activeTasks().at(i);
        EXPECT_EQ(task->taskName(), QStringLiteral("Writing Sonoma Installer.iso to ") + names[i]);
        EXPECT_EQ(task->installerName(), QStringLiteral("Sonoma Installer"));
        EXPECT_EQ(task->targetName(), names[i]);
        // The identifier is the s2 partition of the drive addDrive made, e.g. disk4 gives disk4s2.
        EXPECT_EQ(task->targetDeviceIdentifier(), std::optional<QString>(disks[i] + QStringLiteral("s2")));
        EXPECT_EQ(task->operationType(), QStringLiteral("usb"));
        EXPECT_EQ(task->historyKind(), std::optional<HistoryEntry::Kind>(HistoryEntry::Kind::restore));
        EXPECT_TRUE(task->completionSuccess());
        // The default verification adds kVerified after the written sentence.
        EXPECT_EQ(task->message(), QStringLiteral("Image written to ") + names[i] + QLatin1Char('.') + kVerified);
        // From 1 to 100 through the plan's steps, never down.
        const Trace &trace = traces.value(task);
        // A percentage that fell at any point sets wentDown; the plan only moves forward.
        EXPECT_FALSE(trace.wentDown);
        // The first recorded value is 1 and the last 100; 30, 32, 40, 91 and 92 must each appear
        // exactly, as the steps between conversion, scan, restore and check.
        EXPECT_EQ(trace.percentages.value(0), 1.0);
        EXPECT_EQ(trace.percentages.value(trace.percentages.size() - 1), 100.0);
        for (double step : {30.0, 32.0, 40.0, 91.0, 92.0})
            EXPECT_TRUE(trace.percentages.contains(step)) << step;
        EXPECT_TRUE(ejected(disks[i]));
        const QString log = task->fullTerminalOutput();
        // The restore's success line must reach the task's terminal output once; twice would mean
        // an output chunk was appended twice.
        EXPECT_TRUE(log.contains(QStringLiteral("Restore completed successfully.")));
        // Each chunk once in the log.
        EXPECT_EQ(log.count(QStringLiteral("Restore completed successfully.")), 1);
        // The typed password must not echo into the task's output.
        EXPECT_FALSE(log.contains(QString::fromLatin1(MacWorld::kPassword)));
    }

    // One conversion and one scan of one temporary image, shared by both
    // restores, each with its own target; every path quoted.
    const QString temporary = temporaryImageMacPath();
    // The temporary path is the unmapped temporary directory, a fixed prefix, an uppercase UUID in
    // 8-4-4-4-12 groups and ".dmg", so each write gets a fresh name the cleanup can match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^")
                                   + QRegularExpression::escape(SystemPaths::unmap(SystemPaths::temporaryDirectory()))
                                   + QStringLiteral("/FernolithRestore-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                    "[0-9A-F]{4}-[0-9A-F]{12}\\.dmg$"))
                    .match(temporary)
                    .hasMatch())
        << temporary.toStdString();
    // Exactly one conversion for both drives, to UDZO, with -puppetstrings so hdiutil reports
    // machine-readable progress, and with the temporary image as -o.
    EXPECT_EQ(callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert")),
              (QList<QStringList>{{QStringLiteral("hdiutil"), QStringLiteral("convert"),
                                   QStringLiteral("/Images/Sonoma Installer.iso"), QStringLiteral("-format"),
                                   QStringLiteral("UDZO"), QStringLiteral("-puppetstrings"), QStringLiteral("-o"),
                                   temporary}}));
    // One scan of the converted image serves both restores.
    EXPECT_EQ(callsOf(QStringLiteral("asr"), QStringLiteral("imagescan")),
              (QList<QStringList>{{QStringLiteral("asr"), QStringLiteral("imagescan"), QStringLiteral("--source"),
                                   temporary}}));
    // The restores run concurrently, so their recorded order varies; sorting makes the comparison
    // independent of it, putting Alpha's before Beta's.
    QList<QStringList> restores = callsOf(QStringLiteral("asr"), QStringLiteral("restore"));
    std::sort(restores.begin(), restores.end());
    // Each restore erases its own target volume, never prompts, and skips asr's own verify; the
    // app's check runs afterwards.
    EXPECT_EQ(restores, (QList<QStringList>{
                            {QStringLiteral("asr"), QStringLiteral("restore"), QStringLiteral("--source"), temporary,
                             QStringLiteral("--target"), QStringLiteral("/Volumes/Alpha"), QStringLiteral("--erase"),
                             QStringLiteral("--noprompt"), QStringLiteral("--noverify")},
                            {QStringLiteral("asr"), QStringLiteral("restore"), QStringLiteral("--source"), temporary,
                             QStringLiteral("--target"), QStringLiteral("/Volumes/Beta"), QStringLiteral("--erase"),
                             QStringLiteral("--noprompt"), QStringLiteral("--noverify")}}));
    // The restores ran under sudo; the password reached no command line.
    EXPECT_EQ(callsOf(QStringLiteral("sudo")).size(), 2);
    // No recorded command line of any tool contains the password, so it is not passed as an
    // argument.
    for (const QStringList &call : world.calls())
        EXPECT_FALSE(call.join(QLatin1Char(' ')).contains(QString::fromLatin1(MacWorld::kPassword)));
    // The shared temporary image is deleted once both restores are done.
    EXPECT_TRUE(temporaryImages().isEmpty());

    // Both volumes hold the image's files.
    const QDir kept(world.path(QStringLiteral("/.macsim/ejected")));
    const QStringList folders = kept.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Two folders: both drives were written and ejected.
    ASSERT_EQ(folders.size(), 2);
    for (const QString &folder : folders) {
        const QString volume = kept.filePath(folder);
        EXPECT_TRUE(QFile::exists(volume + QStringLiteral("/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg")));
        EXPECT_TRUE(QFile::exists(volume + QStringLiteral("/System/Library/CoreServices/boot.efi")));
    }

    // History: one restore entry per drive, with its log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return HistoryStore::shared().entries().size() == historyBefore + 2; }, 10000));
    QStringList titles;
    for (int i = 0; i < 2; ++i) {
        // The new entries are read from the front, so entries are expected newest first; their
        // mutual order is not fixed, hence the titles are sorted before comparing.
        const HistoryEntry entry = HistoryStore::shared().entries().at(i);
        titles.append(entry.title);
        EXPECT_EQ(entry.kind, HistoryEntry::Kind::restore);
        EXPECT_TRUE(entry.success);
        const auto log = HistoryStore::shared().logURL(entry);
        ASSERT_TRUE(log.has_value());
        EXPECT_TRUE(readAll(log->toLocalFile()).contains(QStringLiteral("Restore completed successfully.")));
    }
    titles.sort();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Writing Sonoma Installer.iso to Alpha"),
                                   QStringLiteral("Writing Sonoma Installer.iso to Beta")}));
}

// An APFS target's container is replaced by the restore: its old
// identifier and its old name are gone, so the check looks where the
// write landed. asr names the restored device; an asr that does not is
// followed by the image's volume name on the same drive.
class ImageWriteLandingTest : public ImageWriteTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ImageWriteLandingTest, AnAPFSAndAnHFSTargetAreBothCheckedWhereTheWriteLanded)
{
    // true: the simulated asr names the restored device in its output; false: its output is
    // replaced with one that never names it, so the app must find the write by the image's volume
    // name on the same drive.
    const bool asrNamesTheDevice = GetParam();
    const QString image = makeImage(QStringLiteral("Sonoma.iso"));
    // With no eject the restored volumes stay mounted, so the test can look them up afterwards.
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, false);
    // The read-back names the volume each drive's check looked at.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("full"));
    if (!asrNamesTheDevice) {
        // Scripts asr restore to print this transcript, which ends with the success line but has
        // no line naming the device.
        ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--output"),
                                QStringLiteral("\tValidating target...done\n\tValidating source...done\n"
                                               "\tRetrieving scan information...done\n\tValidating sizes...done\n"
                                               "\tRestoring  ....10....20....30....40....50....60....70....80....90....100\n"
                                               "\tRemounting target volume...done\nRestore completed successfully.\n"),
                                QStringLiteral("asr"), QStringLiteral("restore")})
                      .exitCode,
                  0);
    }
    start();
    // Backup: disk4s1 of the container disk4 on disk3s2; USB Stick: disk2s2.
    ASSERT_EQ(diskNamed(QStringLiteral("Backup")).deviceIdentifier, QStringLiteral("disk4s1"));
    ASSERT_EQ(diskNamed(QStringLiteral("USB Stick")).deviceIdentifier, QStringLiteral("disk2s2"));
    select({QStringLiteral("Backup"), QStringLiteral("USB Stick")});
    const qsizetype historyBefore = HistoryStore::shared().entries().size();
    write(image);
    waitForEnd();

    // Both drives must report the full-verification sentence, so each check found its volume
    // although both volumes now carry the same name.
    for (const QString &volume : {QStringLiteral("Backup"), QStringLiteral("USB Stick")}) {
        SCOPED_TRACE(volume.toStdString());
        ProgressManager *task = taskFor(volume);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->message(), QStringLiteral("Image written to ") + volume
                                       + QStringLiteral(". Verified: installer and boot files present; installer "
                                                        "image read back and checksum verified."));
        EXPECT_TRUE(task->completionSuccess());
    }
    // Where the writes landed, each checked there: the container's
    // physical store, and the stick's own partition (the two volumes share
    // the image's name).
    QSet<QString> landed;
    // After the restores, the container's physical store disk3s2 and the stick's disk2s2 must each
    // carry the image's volume name; their mount points are what the checks should have used.
    for (const QString &device : {QStringLiteral("disk3s2"), QStringLiteral("disk2s2")}) {
        const auto info = offMain([&] { return DiskUtility::diskInfo(device); });
        ASSERT_TRUE(info.has_value()) << device.toStdString();
        EXPECT_EQ(info->value(QStringLiteral("VolumeName")).toString(), kImageVolume) << device.toStdString();
        // The two volumes share one name, so their mount points differ, e.g. "/Volumes/Install
        // macOS Sonoma" and "/Volumes/Install macOS Sonoma 1"; the set must end with two members.
        landed.insert(info->value(QStringLiteral("MountPoint")).toString());
    }
    QSet<QString> readBack;
    // The read-back path is <mount>/Install macOS
    // Sonoma.app/Contents/SharedSupport/SharedSupport.dmg; the part before "/Install macOS
    // Sonoma.app/" is the mount point, e.g. "/Volumes/Install macOS Sonoma 1".
    for (const QStringList &call : callsOf(QStringLiteral("hdiutil"), QStringLiteral("verify")))
        readBack.insert(call.last().section(QStringLiteral("/Install macOS Sonoma.app/"), 0, 0));
    // Equal sets mean every read-back ran on a volume where a write landed and every landed volume
    // was read back.
    EXPECT_EQ(readBack, landed);
    EXPECT_EQ(landed.size(), 2);
    // The old Backup mount must be gone, since the restore replaced its container.
    EXPECT_FALSE(QFile::exists(world.path(QStringLiteral("/Volumes/Backup"))));
    // The read-back leaves no image attached.
    EXPECT_TRUE(world.attachedImages().isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return HistoryStore::shared().entries().size() == historyBefore + 2; }, 10000));
    for (int i = 0; i < 2; ++i) {
        const HistoryEntry entry = HistoryStore::shared().entries().at(i);
        SCOPED_TRACE(entry.title.toStdString());
        EXPECT_EQ(entry.kind, HistoryEntry::Kind::restore);
        EXPECT_TRUE(entry.success);
    }
}

INSTANTIATE_TEST_SUITE_P(Asr, ImageWriteLandingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Each instance is named by whether asr names the device, so a
                             // failure reads as Asr/ImageWriteLandingTest...NamesTheRestoredDevice
                             // or ...DoesNotNameIt.
                             return std::string(info.param ? "NamesTheRestoredDevice" : "DoesNotNameIt");
                         });

// "Eject when done" ejects the whole drive where the write landed: an APFS
// target's old identifier is gone with its container. An eject that
// diskutil refuses is told on the card and in the Tasks popover, in full:
// the drive is still attached.
TEST_F(ImageWriteTest, TheDriveWhereTheWriteLandedIsEjectedOrTheCardSaysItIsNot)
{
    // A 16 GB APFS drive with an Archive volume; the returned whole-disk identifier is what the
    // eject must target and what the refusal names.
    const QString archive = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--apfs"),
                                           QStringLiteral("Archive")});
    ASSERT_FALSE(archive.isEmpty());
    const QString image = makeImage(QStringLiteral("Sonoma.iso"));
    start();
    // Backup: disk4s1 of the container disk4 on disk3.
    ASSERT_EQ(diskNamed(QStringLiteral("Backup")).deviceIdentifier, QStringLiteral("disk4s1"));
    // The refusal text is built with the real identifier so the expected card sentence can quote
    // it verbatim.
    const QString refusal = QStringLiteral("Unable to eject %1: a program is using it").arg(archive);
    struct Case {
        const char *name;
        QString volume;
        QString drive;   // its physical whole disk
        QString refusal; // diskutil's answer to the eject; empty: ejected
        QString message;
    };
    // Backup's eject must go to disk3, the physical disk under its container, not to disk4s1;
    // Archive's eject is refused and the message appends the full refusal and the advice.
    const Case cases[] = {
        {"ejected", QStringLiteral("Backup"), QStringLiteral("disk3"), QString(),
         QStringLiteral("Image written to Backup.") + kVerified},
        {"eject refused", QStringLiteral("Archive"), archive, refusal,
         QStringLiteral("Image written to Archive.") + kVerified + QStringLiteral(" The drive (") + archive
             + QStringLiteral(") couldn't be ejected (") + refusal + QStringLiteral("); eject it before unplugging it.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts only its own calls, so the single-eject check below sees one write.
        world.clearCalls();
        if (!c.refusal.isEmpty()) {
            // Only the refused case scripts diskutil eject to fail with its message; the failure
            // is cleared at the end of the loop.
            ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--message"), c.refusal,
                                    QStringLiteral("diskutil"), QStringLiteral("eject")})
                          .exitCode,
                      0);
        }
        select({c.volume});
        write(image);
        // passwordDialogs is not reset between cases, so waitForEnd's first wait is already met in
        // the second case; waiting for the new task keeps waitForEnd from returning before this
        // write has begun.
        ASSERT_TRUE(QTest::qWaitFor([&] { return taskFor(c.volume) != nullptr; }, 30000));
        waitForEnd();
        ProgressManager *task = taskFor(c.volume);
        EXPECT_TRUE(task->completionSuccess());
        EXPECT_EQ(task->message(), c.message);
        // What the card and the Tasks popover's row show: the completion
        // line, and the refused eject in full beside it.
        TaskViews views(state.get());
        EnhancedProgressView *card = views.card(task);
        const QString line = card->content().statusLine;
        // The card's status line has the completion form "The operation ... is completed".
        EXPECT_TRUE(line.startsWith(QStringLiteral("The operation")) && line.endsWith(QStringLiteral(" is completed")))
            << line.toStdString();
        EXPECT_TRUE(showsInFull(card, line));
        TaskRowView *row = views.row(task);
        ASSERT_NE(row, nullptr);
        // After a clean eject, no text in the card or the popover row mentions a failed eject.
        if (c.refusal.isEmpty()) {
            for (QWidget *view : {static_cast<QWidget *>(card), static_cast<QWidget *>(row)})
                for (const QString &text : shownTexts(view))
                    EXPECT_FALSE(text.contains(QStringLiteral("couldn't be ejected"))) << text.toStdString();
        } else {
            // The same sentence that ends the task's message must be shown, untruncated, both on
            // the card and in the popover row.
            const QString sentence = QStringLiteral("The drive (") + c.drive + QStringLiteral(") couldn't be ejected (")
                + c.refusal + QStringLiteral("); eject it before unplugging it.");
            EXPECT_TRUE(showsInFull(card, sentence));
            EXPECT_TRUE(showsInFull(row, sentence));
            saveScreenshot(views.cardWindow(), QStringLiteral("image-write-eject-refused-card"));
            saveScreenshot(views.popover(), QStringLiteral("image-write-eject-refused-popover"));
        }
        // Exactly one eject, and on the whole physical drive.
        EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject")),
                  (QList<QStringList>{{QStringLiteral("diskutil"), QStringLiteral("eject"), c.drive}}));
        // What the simulated Mac has attached afterwards.
        const QString listed = QString::fromUtf8(world.macsim({QStringLiteral("diskutil"), QStringLiteral("list")}).out);
        // The trailing space keeps "/dev/disk3 " from matching "/dev/disk31"; the drive is still
        // listed only when the eject was refused.
        EXPECT_EQ(listed.contains(QStringLiteral("/dev/") + c.drive + QLatin1Char(' ')), !c.refusal.isEmpty())
            << listed.toStdString();
        // Clears the scripted eject failure so it cannot reach a later case or test.
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    }
}

TEST_F(ImageWriteTest, DmgConvertedToOneDriveWithoutVerification)
{
    // The single selected drive, with a quote in its name; verification off.
    const QString disk = addDrive({QStringLiteral("Bob's USB")});
    const QString image = makeImage(QStringLiteral("Sonoma.dmg"), true, QStringLiteral("UDZO"));
    // With verification off the message has no verified suffix and the 92 step never appears.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, false);
    start();
    select({QStringLiteral("Bob's USB")});
    write(image);
    waitForEnd();

    ASSERT_EQ(state->activeTasks().size(), 1);
    ProgressManager *task = state->activeTasks().first();
    EXPECT_TRUE(task->completionSuccess());
    EXPECT_EQ(task->message(), QStringLiteral("Image written to Bob's USB."));
    // asr fills 40 to 99; no check.
    const Trace &trace = traces.value(task);
    EXPECT_FALSE(trace.wentDown);
    // Without a check the restore fills 40 to 99, so 99 must appear, 92 must not, and nothing
    // between 99 and 100 is allowed.
    EXPECT_TRUE(trace.percentages.contains(99.0));
    EXPECT_FALSE(trace.percentages.contains(92.0));
    for (double p : trace.percentages)
        EXPECT_TRUE(p <= 99.0 || p == 100.0) << p;
    // A DMG is converted like any other image; the quoted name arrives intact.
    const auto converts = callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert"));
    ASSERT_EQ(converts.size(), 1);
    // Argument 2 of the convert call is its source, here the DMG as the simulated Mac names it.
    EXPECT_EQ(converts.first().value(2), QStringLiteral("/Images/Sonoma.dmg"));
    EXPECT_EQ(restoreTargets(), QStringList{QStringLiteral("/Volumes/Bob's USB")});
    EXPECT_FALSE(ejected(disk));
    // With no eject, the restored volume stays mounted under the image's volume name and holds the
    // boot loader.
    EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install macOS Sonoma/System/Library/CoreServices/boot.efi"))));
}

TEST_F(ImageWriteTest, ChecksAndAnswersThatStartNothing)
{
    addDrive({QStringLiteral("Alpha")});
    // Two drives far smaller than the 2,000,000,000-byte image below, so the size check has two
    // candidates to refuse.
    addDrive({QStringLiteral("Tiny1:hfs:1G")}, QStringLiteral("2G"));
    addDrive({QStringLiteral("Tiny2:hfs:1G")}, QStringLiteral("2G"));
    addDrive({QStringLiteral("Gamma")});
    const QString image = makeImage(QStringLiteral("Big.img"));
    // Sparse: two billion bytes without taking them.
    ASSERT_TRUE(QFile::resize(image, 2'000'000'000));
    start();

    struct Case {
        const char *name;
        QStringList volumes; // selected; empty: none
        QStringList panel;   // the panel's answer; empty: cancelled
        int button;          // the confirmation's answer
        QString alertTitle;  // the main window's alert (empty: none)
        QString alertMessage;
        QString question; // the confirmation's title (empty: not asked)
        QString informative;
    };
    // A listed drive reads "<volume> (<identifier>)", as the confirmation text names it.
    const QString diskOf = QStringLiteral("%1 (%2)");
    auto listed = [&](const QString &v) { return diskOf.arg(v, diskNamed(v).deviceIdentifier); };
    // Cases in order: no selection is refused before the panel; a cancelled panel asks nothing;
    // the first small drive in selection order (Tiny1, not Tiny2) is named; button 1 cancels one
    // drive; -1, a closed confirmation, cancels three drives including the world's "USB Stick".
    const Case cases[] = {
        {"no drive", {}, {image}, 0, QStringLiteral("No Drive Selected"),
         QStringLiteral("Select the USB drive to write the image to."), {}, {}},
        {"panel cancelled", {QStringLiteral("Alpha")}, {}, 0, {}, {}, {}, {}},
        {"first small drive named", {QStringLiteral("Alpha"), QStringLiteral("Tiny1"), QStringLiteral("Tiny2")}, {image}, 0,
         QStringLiteral("Drive Too Small"), QStringLiteral("Tiny1 is smaller than Big.img (2 GB)."), {}, {}},
        {"one drive, Cancel", {QStringLiteral("Alpha")}, {image}, 1, {}, {},
         QStringLiteral("Erase Alpha and write the image?"),
         QStringLiteral("Big.img will be written to: ") + listed(QStringLiteral("Alpha"))
             + QStringLiteral(". Everything on this drive will be erased.")},
        {"three drives, closed", {QStringLiteral("Alpha"), QStringLiteral("Gamma"), QStringLiteral("USB Stick")}, {image},
         -1, {}, {}, QStringLiteral("Erase 3 drives and write the image?"),
         QStringLiteral("Big.img will be written to: ") + listed(QStringLiteral("Alpha")) + QStringLiteral(", ")
             + listed(QStringLiteral("Gamma")) + QStringLiteral(", ") + listed(QStringLiteral("USB Stick"))
             + QStringLiteral(". Everything on these drives will be erased.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Per-case reset of what the script recorded and of the alert flag, so each case is judged
        // on its own.
        scripted->asked.clear();
        scripted->panelsShown.clear();
        state->setShowAlert(false);
        // No selection at all: both the single and the multiple selection are cleared.
        if (c.volumes.isEmpty()) {
            state->setSelectedDisks({});
            state->setSelectedDisk(std::nullopt);
        } else {
            select(c.volumes);
        }
        // Answers are queued even for cases that refuse earlier; they are cleared at the end of
        // the loop so a leftover cannot answer the next case.
        scripted->panelAnswers.push_back(c.panel);
        scripted->answers.push_back({c.button, false});
        state->writeImageToUSB();
        // The drives are checked off the main thread before the panel opens.
        if (!c.volumes.isEmpty()) {
            // The drive check runs off the main thread, so the panel (and a size alert that
            // follows the panel's answer) only come after this wait; the no-drive alert is shown
            // without it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !scripted->panelsShown.isEmpty(); }, 30000));
        }

        EXPECT_EQ(state->isShowingAlert(), !c.alertTitle.isEmpty());
        if (!c.alertTitle.isEmpty()) {
            EXPECT_EQ(state->alertTitle(), c.alertTitle);
            EXPECT_EQ(state->alertMessage(), c.alertMessage);
        }
        if (!c.volumes.isEmpty()) {
            ASSERT_EQ(scripted->panelsShown.size(), 1);
            const ModalAlert::PanelRequest &panel = scripted->panelsShown.first();
            EXPECT_EQ(panel.title, QStringLiteral("Choose a Disk Image to Write"));
            EXPECT_EQ(panel.message, QStringLiteral("Choose an ISO, DMG or CDR image. Everything on the selected "
                                                    "drive will be erased."));
            // "img" is accepted as well, although the panel's message names only ISO, DMG and CDR.
            EXPECT_EQ(panel.allowedExtensions, (QStringList{QStringLiteral("iso"), QStringLiteral("dmg"),
                                                            QStringLiteral("cdr"), QStringLiteral("img")}));
            EXPECT_EQ(panel.kind, ModalAlert::PanelRequest::Kind::OpenFiles);
            EXPECT_FALSE(panel.allowsMultipleSelection);
        } else {
            EXPECT_TRUE(scripted->panelsShown.isEmpty());
        }
        // The confirmation is asked once when a case expects it and never otherwise; the guard
        // keeps first() from reading an empty list.
        EXPECT_EQ(scripted->asked.size(), c.question.isEmpty() ? 0 : 1);
        if (!c.question.isEmpty() && !scripted->asked.isEmpty()) {
            const ModalAlert::Request &asked = scripted->asked.first();
            EXPECT_EQ(asked.messageText, c.question);
            EXPECT_EQ(asked.informativeText, c.informative);
            EXPECT_EQ(asked.style, ModalAlert::Style::Warning);
            EXPECT_EQ(asked.buttons, (QStringList{QStringLiteral("Erase and Write"), QStringLiteral("Cancel")}));
            // Button 0, "Erase and Write", is marked destructive.
            EXPECT_EQ(asked.destructiveButton, 0);
        }
        scripted->panelAnswers.clear();
        scripted->answers.clear();
    }
    // Nothing started: no password, task, flag or tool run.
    QTest::qWait(200);
    EXPECT_EQ(passwordDialogs, 0);
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_FALSE(state->isCreatingUSB());
    EXPECT_TRUE(callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert")).isEmpty());

    // Confirmed, but the password dialog cancelled: nothing starts either.
    answerPassword(QString(), false);
    select({QStringLiteral("Alpha")});
    write(image);
    // This is the first prompt of the test, since every earlier case stopped before the password.
    ASSERT_TRUE(QTest::qWaitFor([&] { return passwordDialogs == 1; }, 30000));
    QTest::qWait(200);
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_FALSE(state->isCreatingUSB());
    EXPECT_TRUE(callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert")).isEmpty());
}

TEST_F(ImageWriteTest, VolumesThatShareOneAPFSContainer)
{
    // Restoring onto one APFS volume replaces its whole container.
    const QString stick = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--apfs"),
                                         QStringLiteral("Ant,Bee")});
    ASSERT_FALSE(stick.isEmpty());
    const QString alpha = addDrive({QStringLiteral("Alpha")});
    const QString image = makeImage(QStringLiteral("Sonoma.iso"));
    start();
    // Each volume as listed in messages, e.g. "Ant (<its identifier>)".
    const QString ant = QStringLiteral("Ant (%1)").arg(diskNamed(QStringLiteral("Ant")).deviceIdentifier);
    const QString bee = QStringLiteral("Bee (%1)").arg(diskNamed(QStringLiteral("Bee")).deviceIdentifier);

    struct Case {
        const char *name;
        QStringList volumes;
        QString refusal;     // the main window's alert; empty: the confirmation is asked
        QString informative; // the confirmation's text
    };
    // Both volumes of one drive are refused outright; one of them alone is confirmed with a
    // warning that the other is erased too; paired with another drive, that drive is listed as
    // "Alpha (<disk>s2)".
    const Case cases[] = {
        {"both volumes", {QStringLiteral("Ant"), QStringLiteral("Bee")},
         ant + QStringLiteral(" and ") + bee + QStringLiteral(" are on the same drive (") + stick
             + QStringLiteral("). Select one volume per drive: two volumes of one drive can't be erased and written at "
                              "the same time."),
         {}},
        {"one of them", {QStringLiteral("Ant")}, {},
         QStringLiteral("Sonoma.iso will be written to: ") + ant
             + QStringLiteral(". Everything on this drive will be erased. Ant shares its space with Bee, which will be "
                              "erased too.")},
        {"one of them and another drive", {QStringLiteral("Bee"), QStringLiteral("Alpha")}, {},
         QStringLiteral("Sonoma.iso will be written to: ") + bee + QStringLiteral(", Alpha (") + alpha
             + QStringLiteral("s2). Everything on these drives will be erased. Bee shares its space with Ant, which "
                              "will be erased too.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted->asked.clear();
        scripted->panelsShown.clear();
        state->setShowAlert(false);
        select(c.volumes);
        scripted->panelAnswers.push_back({image});
        // Cancel, so the confirmed cases never start a write.
        scripted->answers.push_back({1, false}); // Cancel
        state->writeImageToUSB();
        if (!c.refusal.isEmpty()) {
            // The refusal comes after the off-main drive check, so it is awaited.
            EXPECT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
            EXPECT_EQ(state->alertTitle(), QStringLiteral("Same Drive Selected Twice"));
            EXPECT_EQ(state->alertMessage(), c.refusal);
            // Refused before an image is even asked for.
            EXPECT_TRUE(scripted->panelsShown.isEmpty());
            EXPECT_TRUE(scripted->asked.isEmpty());
        } else {
            // The confirmation also follows the asynchronous check and the panel.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !scripted->asked.isEmpty(); }, 30000));
            EXPECT_EQ(scripted->asked.value(0).informativeText, c.informative);
            EXPECT_FALSE(state->isShowingAlert());
        }
        scripted->panelAnswers.clear();
        scripted->answers.clear();
    }
    // Nothing ran: no password, task, conversion or restore; both volumes stay.
    QTest::qWait(200);
    EXPECT_EQ(passwordDialogs, 0);
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("asr")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("sudo")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Ant"))));
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Bee"))));
}

TEST_F(ImageWriteTest, APasswordPromptAnsweredWithoutAPasswordLeavesTheCurrentTaskAlone)
{
    addDrive({QStringLiteral("Alpha")});
    const QString image = makeImage(QStringLiteral("Sonoma.iso"));
    start();
    struct Case {
        const char *name;
        QString typed;
        bool ok;
    };
    // A dismissed prompt (its typed text ignored) and a confirmed empty password must both stop
    // the write.
    const Case cases[] = {{"dismissed", QStringLiteral("ignored"), false}, {"left empty", QString(), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The state's current task, which must keep its message and stay incomplete.
        ProgressManager *current = state->progressManager();
        const QString message = current->message();
        // Counters are reset per case so the second case waits for its own prompt.
        passwordDialogs = 0;
        notifications.clear();
        answerPassword(c.typed, c.ok);
        select({QStringLiteral("Alpha")});
        write(image);
        ASSERT_TRUE(QTest::qWaitFor([&] { return passwordDialogs == 1; }, 30000));
        QTest::qWait(200);
        EXPECT_FALSE(current->isCompleted());
        EXPECT_EQ(current->message(), message);
        // No notification may be sent for a write that never started.
        EXPECT_TRUE(notifications.requests().isEmpty());
        EXPECT_TRUE(state->activeTasks().isEmpty());
        EXPECT_FALSE(state->isCreatingUSB());
    }
}

TEST_F(ImageWriteTest, ImageWhoseSizeCannotBeReadIsNeverTooBig)
{
    // A path that names nothing has no size: every drive is big enough, and
    // the conversion then reports what went wrong on every task.
    addDrive({QStringLiteral("Tiny:hfs:1G")}, QStringLiteral("2G"));
    start();
    select({QStringLiteral("Tiny")});
    // The path names nothing, so its size cannot be read and no drive is too small for it.
    write(world.path(QStringLiteral("/Images/Gone.iso")));
    waitForEnd();
    // The write goes ahead instead of raising the size alert; its conversion then fails with the
    // tool's complaint on the task.
    EXPECT_FALSE(state->alertTitle() == QStringLiteral("Drive Too Small"));
    ASSERT_EQ(state->activeTasks().size(), 1);
    EXPECT_EQ(state->activeTasks().first()->message(),
              QStringLiteral("The image couldn't be read: Operation failed: hdiutil: convert failed - No such file or "
                             "directory"));
}

TEST_F(ImageWriteTest, TheTargetIsReadAgainRightBeforeTheRestore)
{
    // Each case on a drive of its own, as the drive list described it.
    struct Case {
        const char *name;
        // Each case changes either the simulated Mac or the recorded description (drive, uuid)
        // before the confirmation is tried.
        std::function<void(const QString &disk, DiskInfo &drive, std::optional<QString> &uuid)> change;
        bool stillConfirmed;
    };
    // Only unchanged and same UUID stay confirmed; a different expected UUID, a size 512 bytes
    // off, a rename, an empty mount point or a removed disk must each make the confirmation fail.
    const Case cases[] = {
        {"unchanged", [](const QString &, DiskInfo &, std::optional<QString> &) {}, true},
        {"same volume UUID", [](const QString &, DiskInfo &, std::optional<QString> &) {}, true},
        {"another volume UUID", [](const QString &, DiskInfo &, std::optional<QString> &uuid) {
             uuid = QStringLiteral("00000000-0000-0000-0000-000000000000");
         }, false},
        {"another size", [](const QString &, DiskInfo &drive, std::optional<QString> &) { drive.size += 512; }, false},
        {"renamed", [&](const QString &disk, DiskInfo &, std::optional<QString> &) {
             EXPECT_EQ(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                 {QStringLiteral("rename"), disk + QStringLiteral("s2"), QStringLiteral("Other")}).exitCode, 0);
         }, false},
        {"unmounted", [&](const QString &disk, DiskInfo &, std::optional<QString> &) {
             EXPECT_EQ(world.macsim({QStringLiteral("override"), disk + QStringLiteral("s2"), QStringLiteral("MountPoint"),
                                     QStringLiteral("string"), QString()}).exitCode, 0);
         }, false},
        {"unplugged", [&](const QString &disk, DiskInfo &, std::optional<QString> &) {
             EXPECT_EQ(world.macsim({QStringLiteral("remove-disk"), disk}).exitCode, 0);
         }, false},
    };
    // Each case gets its own drive, Drive1 to Drive7, so one case's change cannot affect the next.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString volume = QStringLiteral("Drive%1").arg(++n);
        const QString disk = addDrive({volume});
        const QString mountPoint = QStringLiteral("/Volumes/") + volume;
        DiskInfo drive;
        // The description is rebuilt as the drive list would hold it: partition s2, the volume
        // name and /Volumes/<name>.
        drive.deviceIdentifier = disk + QStringLiteral("s2");
        drive.volumeName = volume;
        drive.mountPoint = mountPoint;
        // The first value of the pair is taken as the recorded size; the "another size" case then
        // adds 512 to it.
        const auto sizes = offMain([&] { return DiskUtility::volumeSizes(mountPoint); });
        using Sizes = std::pair<qint64, qint64>;
        ASSERT_TRUE(std::holds_alternative<Sizes>(sizes));
        drive.size = std::get<Sizes>(sizes).first;
        std::optional<QString> uuid;
        // "unchanged" leaves the UUID out, checking that the confirmation works without one; every
        // other case starts from the volume's current UUID.
        if (QLatin1String(c.name) != QLatin1String("unchanged"))
            uuid = offMain([&] { return DiskUtility::diskInfo(drive.deviceIdentifier); })
                       .value_or(QVariantMap())
                       .value(QStringLiteral("VolumeUUID"))
                       .toString();
        c.change(disk, drive, uuid);
        // The confirmation returns the mount point while the drive still matches and nothing
        // otherwise.
        const auto target = offMain([&] { return AppState::confirmedDriveMountPoint(drive, uuid); });
        EXPECT_EQ(target, c.stillConfirmed ? std::optional<QString>(mountPoint) : std::nullopt);
    }
}

TEST_F(ImageWriteTest, ADriveSwappedInDuringTheConversionIsNeitherSelectedNorErasedByTheRetry)
{
    const QString betaDisk = addDrive({QStringLiteral("Beta:hfs:8G")});
    const QString image = makeImage(QStringLiteral("Installer.iso"));
    start();
    select({QStringLiteral("Beta")});
    // A non-empty UUID is needed for the later comparison to tell the old volume from the new one.
    const DiskInfo confirmed = diskNamed(QStringLiteral("Beta"));
    ASSERT_FALSE(confirmed.volumeUUID.isEmpty());

    // While the conversion is held, Beta is swapped for another drive of
    // the same name, size and identifier.
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("hdiutil"), QStringLiteral("convert")}).exitCode, 0);
    write(image);
    // "held" exits 0 once a held hdiutil is waiting, so the swap happens during the conversion.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return world.macsim({QStringLiteral("held"), QStringLiteral("hdiutil")}).exitCode == 0; }, 30000));
    ASSERT_EQ(world.macsim({QStringLiteral("remove-disk"), betaDisk}).exitCode, 0);
    // The replacement must get the same identifier, name and size, so only the volume itself
    // differs.
    ASSERT_EQ(addDrive({QStringLiteral("Beta:hfs:8G")}), betaDisk);
    // A file of the new drive's own, which must survive the refused restore and the retry.
    ASSERT_TRUE(writeFile(world.path(QStringLiteral("/Volumes/Beta/theirs.txt")), "theirs"));
    ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")}).exitCode, 0);
    waitForEnd();
    ProgressManager *task = taskFor(QStringLiteral("Beta"));
    ASSERT_NE(task, nullptr);
    // The write is refused for Beta and the message asks for a refresh and a retry.
    EXPECT_EQ(task->message(), QStringLiteral("Writing to Beta failed: Beta is no longer the drive that was confirmed. "
                                              "Refresh the drive list and try again."));

    // The list read after the refused write lets go of the confirmed
    // volume without taking the new one in its place.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !state->selectedDisk() || state->selectedDisk()->volumeUUID != confirmed.volumeUUID; }, 30000));
    EXPECT_FALSE(state->selectedDisk().has_value());
    EXPECT_TRUE(state->selectedDisks().isEmpty());

    // The retry the message asks for has no drive to erase.
    write(image);
    EXPECT_EQ(state->alertTitle(), QStringLiteral("No Drive Selected"));
    scripted->panelAnswers.clear();
    scripted->answers.clear();
    EXPECT_TRUE(restoreTargets().isEmpty());
    EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Beta/theirs.txt"))));
}

// ---- what each drive of a two-drive write ends with ----------------------------

namespace {

// What the outcome test expects of one drive at the end of a two-drive write.
struct DriveEnd {
    // Any other message is compared verbatim to the task's message.
    QString message;     // "Operation cancelled": the card left the list
    bool restored = false; // a restore targeted the drive
    bool ejected = false;
};

// One row of the outcome table: what image is written, which failures are scripted, what the test
// does while the write runs, and how each drive and the scan must end.
struct OutcomeRow {
    const char *name;
    // installer has the boot loader, noBootFiles lacks it, notAnImage is a text file named .iso.
    enum class Image { installer, noBootFiles, notAnImage } image = Image::installer;
    // Before the write: failures injected into the stand-ins.
    QList<QStringList> failures;
    // While the conversion runs.
    enum class During { nothing, cancelBeta, cancelBoth, replaceBeta, cancelBetaRestore, cancelAlphaCheck } during =
        During::nothing;
    DriveEnd alpha;
    // Alpha and Beta are checked the same way, each against its own DriveEnd.
    DriveEnd beta;
    // The scan ran.
    bool scanned = true;
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const OutcomeRow &row, std::ostream *os)
{
    *os << row.name;
}

// Alpha's message in every row where Alpha is written and verified normally.
const QString kWrittenAlpha = QStringLiteral("Image written to Alpha.") + kVerified;

// Rows, e.g. RestoreFailsOnOneDrive: Beta's asr restore is scripted to fail with "Resource busy",
// so Alpha is written and ejected while Beta was restored but not ejected and reads the busy-drive
// advice; ConversionFails gives both tasks the same message, with no scan and no restore.
const OutcomeRow kOutcomes[] = {
    {"RestoreFailsOnOneDrive", OutcomeRow::Image::installer,
     {{QStringLiteral("--containing"), QStringLiteral("/Volumes/Beta"), QStringLiteral("--message"),
       QStringLiteral("asr: Couldn't erase the target: Resource busy"), QStringLiteral("asr"), QStringLiteral("restore")}},
     OutcomeRow::During::nothing,
     {kWrittenAlpha, true, true},
     {QStringLiteral("Writing to Beta failed: Target disk is busy. Please eject and reconnect the drive."), true, false}},
    // What the user reads is the tool's complaint, without sudo's prompt before it.
    {"RestoreFailureQuotesTheToolNotSudo", OutcomeRow::Image::installer,
     {{QStringLiteral("--containing"), QStringLiteral("/Volumes/Beta"), QStringLiteral("--message"),
       QStringLiteral("asr: Couldn't find a volume at /Volumes/Beta"), QStringLiteral("asr"), QStringLiteral("restore")}},
     OutcomeRow::During::nothing,
     {kWrittenAlpha, true, true},
     {QStringLiteral("Writing to Beta failed: Operation failed: asr: Couldn't find a volume at /Volumes/Beta"), true,
      false}},
    {"CheckFailsAndNothingIsEjected", OutcomeRow::Image::noBootFiles, {}, OutcomeRow::During::nothing,
     {QStringLiteral("The image was written to Alpha, but verification failed: The drive has the installer but no "
                     "boot files (boot.efi)"),
      true, false},
     {QStringLiteral("The image was written to Beta, but verification failed: The drive has the installer but no "
                     "boot files (boot.efi)"),
      true, false}},
    {"ConversionFails", OutcomeRow::Image::notAnImage, {}, OutcomeRow::During::nothing,
     {QStringLiteral("The image couldn't be read: Operation failed: hdiutil: convert failed - image not recognized")},
     {QStringLiteral("The image couldn't be read: Operation failed: hdiutil: convert failed - image not recognized")},
     false},
    {"ScanFails", OutcomeRow::Image::installer,
     {{QStringLiteral("--message"), QStringLiteral("asr: Couldn't scan the image: Input/output error"),
       QStringLiteral("asr"), QStringLiteral("imagescan")}},
     OutcomeRow::During::nothing,
     {QStringLiteral("The image couldn't be prepared for writing: Operation failed: asr: Couldn't scan the image: "
                     "Input/output error")},
     {QStringLiteral("The image couldn't be prepared for writing: Operation failed: asr: Couldn't scan the image: "
                     "Input/output error")}},
    {"EveryTaskCancelledDuringTheConversion", OutcomeRow::Image::installer, {}, OutcomeRow::During::cancelBoth,
     {QStringLiteral("Operation cancelled")}, {QStringLiteral("Operation cancelled")}, false},
    {"SecondCancelledBeforeTheRestores", OutcomeRow::Image::installer, {}, OutcomeRow::During::cancelBeta,
     {kWrittenAlpha, true, true}, {QStringLiteral("Operation cancelled")}},
    {"SecondCancelledDuringItsRestore", OutcomeRow::Image::installer, {}, OutcomeRow::During::cancelBetaRestore,
     {kWrittenAlpha, true, true}, {QStringLiteral("Operation cancelled"), true, false}},
    {"FirstCancelledDuringItsFullCheck", OutcomeRow::Image::installer, {}, OutcomeRow::During::cancelAlphaCheck,
     {QStringLiteral("Operation cancelled"), true, false},
     {QStringLiteral("Image written to Beta. Verified: installer and boot files present; installer image read back "
                     "and checksum verified."),
      true, true}},
    {"SecondReplacedBySameNamedVolume", OutcomeRow::Image::installer, {}, OutcomeRow::During::replaceBeta,
     {kWrittenAlpha, true, true},
     {QStringLiteral("Writing to Beta failed: Beta is no longer the drive that was confirmed. Refresh the drive list "
                     "and try again.")}},
};

class ImageWriteOutcomeTest : public ImageWriteTest, public ::testing::WithParamInterface<OutcomeRow>
{
};

} // namespace

TEST_P(ImageWriteOutcomeTest, EachDriveEndsOnItsOwn)
{
    const OutcomeRow &row = GetParam();
    const QString alphaDisk = addDrive({QStringLiteral("Alpha")});
    const QString betaDisk = addDrive({QStringLiteral("Beta:hfs:8G")});
    QString image;
    // Plain text under an .iso name, so hdiutil convert rejects it as not an image.
    if (row.image == OutcomeRow::Image::notAnImage) {
        image = world.path(QStringLiteral("/Images/Notes.iso"));
        ASSERT_TRUE(writeFile(image, "just some text\n"));
    } else {
        // The boot loader is included only for the installer rows.
        image = makeImage(QStringLiteral("Installer.iso"), row.image == OutcomeRow::Image::installer);
    }
    // Scripted failures are set before the state starts, so every call they match fails from the
    // first one.
    for (const QStringList &failure : row.failures)
        ASSERT_EQ(world.macsim(QStringList{QStringLiteral("fail")} + failure).exitCode, 0);
    // A file of Beta's own, checked at the end when Beta got no restore.
    ASSERT_TRUE(writeFile(world.path(QStringLiteral("/Volumes/Beta/keep.txt")), "mine"));
    // Only this row reads the payload back; holding hdiutil verify keeps each read-back waiting
    // until Alpha has been cancelled.
    if (row.during == OutcomeRow::During::cancelAlphaCheck) {
        UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("full"));
        // Every read-back waits until the cancel has met Alpha's.
        ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("hdiutil"), QStringLiteral("verify")}).exitCode, 0);
    }
    // The guard releases the held verify on any exit, including a failed ASSERT that returns
    // early, so no held tool is left waiting.
    const auto release = qScopeGuard([&] {
        if (row.during == OutcomeRow::During::cancelAlphaCheck)
            world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")});
    });
    start();
    select({QStringLiteral("Alpha"), QStringLiteral("Beta")});

    // Slow enough to act during the conversion, or during Beta's restore.
    qputenv("MACSIM_STEP_MS", row.during == OutcomeRow::During::nothing ? "10" : "80");
    write(image);
    QString replacement;
    switch (row.during) {
    case OutcomeRow::During::nothing:
        break;
    case OutcomeRow::During::cancelBeta:
    case OutcomeRow::During::cancelBoth:
    case OutcomeRow::During::replaceBeta: {
        // A recorded convert call means the conversion has begun; both tasks must exist by then.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !callsOf(QStringLiteral("hdiutil"), QStringLiteral("convert")).isEmpty(); },
                                    30000));
        ASSERT_EQ(state->activeTasks().size(), 2);
        if (row.during == OutcomeRow::During::replaceBeta) {
            // The same name and size, even the same device: only the volume differs.
            ASSERT_EQ(world.macsim({QStringLiteral("remove-disk"), betaDisk}).exitCode, 0);
            replacement = addDrive({QStringLiteral("Beta:hfs:8G")});
            ASSERT_TRUE(writeFile(world.path(QStringLiteral("/Volumes/Beta/theirs.txt")), "theirs"));
        } else {
            if (row.during == OutcomeRow::During::cancelBoth)
                taskFor(QStringLiteral("Alpha"))->cancel(false);
            taskFor(QStringLiteral("Beta"))->cancel(false);
        }
        // Still converting: the action came in time.
        EXPECT_TRUE(callsOf(QStringLiteral("asr"), QStringLiteral("imagescan")).isEmpty());
        break;
    }
    case OutcomeRow::During::cancelAlphaCheck: {
        // The read-back of Alpha's payload, wherever the restore mounted it.
        auto checkingAlpha = [&] {
            const auto info = DiskUtility::diskInfo(alphaDisk + QStringLiteral("s2"));
            const QString mount = info ? info->value(QStringLiteral("MountPoint")).toString() : QString();
            if (mount.isEmpty())
                return false;
            for (const QStringList &call : callsOf(QStringLiteral("hdiutil"), QStringLiteral("verify")))
                if (call.last().startsWith(mount + QLatin1Char('/')))
                    return true;
            return false;
        };
        // The disk lookup runs off the main thread and is polled until Alpha's read-back is
        // running.
        ASSERT_TRUE(QTest::qWaitFor([&] { return offMain(checkingAlpha); }, 30000));
        // Alpha is cancelled while its read-back is held, then the hold is released so Beta's
        // read-back can finish.
        taskFor(QStringLiteral("Alpha"))->cancel(false);
        ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")}).exitCode, 0);
        break;
    }
    case OutcomeRow::During::cancelBetaRestore:
        // Beta is cancelled only after its restore has been recorded, so it counts as restored but
        // not ejected.
        ASSERT_TRUE(QTest::qWaitFor([&] { return restoreTargets().contains(QStringLiteral("/Volumes/Beta")); }, 30000));
        taskFor(QStringLiteral("Beta"))->cancel(false);
        break;
    }
    waitForEnd();

    const std::pair<QString, const DriveEnd *> drives[] = {{QStringLiteral("Alpha"), &row.alpha},
                                                          {QStringLiteral("Beta"), &row.beta}};
    const QString disks[] = {alphaDisk, betaDisk};
    // Counts the drives whose task should still be listed, to compare with the list's size.
    int listed = 0;
    for (int i = 0; i < 2; ++i) {
        const auto &[volume, end] = drives[i];
        SCOPED_TRACE(volume.toStdString());
        EXPECT_EQ(restoreTargets().contains(QStringLiteral("/Volumes/") + volume), end->restored);
        EXPECT_EQ(ejected(disks[i]), end->ejected);
        ProgressManager *task = taskFor(volume);
        // A cancelled task leaves the list, so no message is compared for it.
        if (end->message == QLatin1String("Operation cancelled")) {
            EXPECT_EQ(task, nullptr) << "a cancelled task leaves the list";
            continue;
        }
        ++listed;
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->message(), end->message);
        // Only "Image written" messages count as success; "The image was written ..., but
        // verification failed" does not.
        EXPECT_EQ(task->completionSuccess(), end->message.startsWith(QLatin1String("Image written")));
        EXPECT_FALSE(traces.value(task).wentDown);
    }
    EXPECT_EQ(state->activeTasks().size(), listed);
    // Whether a scan ran; ConversionFails and the cancel-both row never reach it.
    EXPECT_EQ(!callsOf(QStringLiteral("asr"), QStringLiteral("imagescan")).isEmpty(), row.scanned);
    // A failed check leaves both drives mounted, holding the image.
    if (row.image == OutcomeRow::Image::noBootFiles) {
        EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install macOS Sonoma/Install macOS Sonoma.app/Contents/Info.plist"))));
        EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install macOS Sonoma 1/Install macOS Sonoma.app/Contents/Info.plist"))));
    }
    // A drive that got no restore keeps what it held.
    if (!row.beta.restored) {
        // With a replacement, the new drive's file must survive; otherwise Beta's original file
        // must.
        const QString kept = replacement.isEmpty() ? QStringLiteral("/Volumes/Beta/keep.txt")
                                                   : QStringLiteral("/Volumes/Beta/theirs.txt");
        EXPECT_TRUE(QFile::exists(world.path(kept)));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageWriteOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeRow> &info) { return std::string(info.param.name); });

// A second press while the drives of the first are still being checked
// does nothing: one panel, one confirmation, one password, one restore.
TEST_F(ImageWriteTest, ASecondPressDuringTheCheckDoesNothing)
{
    addDrive({QStringLiteral("Beta:hfs:8G")});
    const QString image = makeImage(QStringLiteral("Installer.iso"));
    start();
    select({QStringLiteral("Beta")});
    // Holding diskutil info keeps the first press inside its drive check.
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("diskutil"), QStringLiteral("info")}).exitCode, 0);
    write(image);
    // The second press comes only once the first check is surely stalled.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return world.macsim({QStringLiteral("held"), QStringLiteral("diskutil")}).exitCode == 0; }, 30000));
    // The second press raises no alert; its queued panel and confirmation answers stay unused and
    // are cleared at the end.
    write(image);
    EXPECT_FALSE(state->isShowingAlert());
    ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("diskutil")}).exitCode, 0);
    waitForEnd();
    // Waiting for the dispatch queues to go idle, plus a short pause, lets any late work of the
    // second press show up before the counts are checked.
    ASSERT_TRUE(Dispatch::waitForGlobalIdle());
    QTest::qWait(100);

    // One panel, one confirmation, one prompt and one restore prove the second press started
    // nothing.
    EXPECT_EQ(scripted->panelsShown.size(), 1);
    EXPECT_EQ(scripted->asked.size(), 1);
    EXPECT_EQ(passwordDialogs, 1);
    EXPECT_EQ(restoreTargets(), QStringList{QStringLiteral("/Volumes/Beta")});
    ProgressManager *task = taskFor(QStringLiteral("Beta"));
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_EQ(state->activeTasks().size(), 1);
    scripted->panelAnswers.clear();
    scripted->answers.clear();
}
