// Create Bootable USB on a simulated Mac: the real pseudo-terminal runner,
// the simulated sudo, createinstallmedia, asr, diskutil and hdiutil, with a
// real event loop. The end-to-end test comes first: it is the one whose
// simulated Mac holds this program's history folder.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/Notifications.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/HistoryStore.h"
#include "Services/Utilities.h"
#include "Views/Main/DiskListView.h"
#include "Views/Main/DiskRow.h"
#include "support/AppStateFixture.h"
#include "support/DriveSlices.h"
#include "support/MacWorld.h"
#include "support/Processes.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"
#include "support/TaskViews.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

namespace {

// Used both as the installer picked and as the name createinstallmedia gives the written volume:
// the tests look for "/Volumes/Install macOS Sonoma" and for "Creating Install macOS Sonoma on …"
// task names.
const QString kSonoma = QStringLiteral("Install macOS Sonoma");
// Only its lowercase form is compared, inside "Verified: installer and boot files present."
// messages, so the capital here never reaches an assertion.
const QString kBoth = QStringLiteral("Installer and boot files present");

// Returns an empty string when the file can't be opened, so a missing log makes the later
// contains("Launching: ") check fail instead of crashing the test.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// What one task went through.
class CreateUSBTest : public AppStateFixture
{
protected:
    // Every test starts from the same prepared world. The administrator dialog is answered with
    // the world's own password by default; the tests that need a wrong or refused password call
    // answerPassword again themselves.
    void SetUp() override
    {
        prepareWorld("10");
        answerPassword(QString::fromLatin1(MacWorld::kPassword));
    }
    // Drive writes are ended before the platform is restored, so anything still writing ends while
    // the test's platform hooks are still in place.
    void TearDown() override
    {
        endDriveWrites();
        restorePlatform();
    }

    // A state whose start-up scan and drive list are in.
    void start()
    {
        // tracePercentages fills `traces`, one Trace per task with its percentages and whether
        // they went down, which the tests read once the task has ended.
        startState();
        tracePercentages();
    }

    // The first volume becomes selectedDisk, and selectedDisks is filled only when more than one
    // volume is given. select(kSonoma, {"Alpha", "Beta"}) sets Alpha and the list [Alpha, Beta];
    // select(kSonoma, {"Alpha"}) sets Alpha with an empty list. An empty list of volumes gives a
    // default DiskInfo from value(0).
    void select(const QString &installer, const QStringList &volumes)
    {
        state->setSelectedInstaller(installerNamed(installer));
        QList<DiskInfo> disks;
        for (const QString &v : volumes)
            disks.append(diskNamed(v));
        state->setSelectedDisk(disks.value(0));
        state->setSelectedDisks(volumes.size() > 1 ? disks : QList<DiskInfo>{});
    }

    // Waits for the main window's alert and answers with its first button.
    void confirmWarning(const QString &expectedMessage)
    {
        // qWaitFor keeps the event loop running, so the worker that checks the drives can finish
        // and raise the alert within the 30 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
        EXPECT_EQ(state->alertTitle(), QStringLiteral("Warning"));
        EXPECT_EQ(state->alertMessage(), expectedMessage);
        EXPECT_EQ(state->alertPrimaryButton().title, QStringLiteral("Erase and Create"));
        EXPECT_EQ(state->alertPrimaryButton().style, AlertButton::Style::destructive);
        ASSERT_TRUE(state->alertSecondaryButton().has_value());
        EXPECT_EQ(state->alertSecondaryButton()->style, AlertButton::Style::cancel);
        // The alert is hidden before its action runs, as a click would close it first; the action
        // then goes on with the erase and the write.
        state->setShowAlert(false);
        state->alertPrimaryButton().action();
    }

    // Waits until every task of the list has ended and the USB flag is down.
    void waitForTasks(int count)
    {
        // The count is the length of the whole task list, not the number of new tasks, so tests
        // that run several writes pass a running total.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() == count; }, 60000));
        // Only once the list has its length is every task checked for completion, so a task
        // appended late can't be missed; the flag must also be down, which happens after the last
        // USB task ends.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (ProgressManager *t : state->activeTasks())
                if (!t->isCompleted())
                    return false;
            return !state->isCreatingUSB();
        }, 120000));
    }

    // The one task of a single-drive run, when it has ended.
    ProgressManager *onlyTask()
    {
        // Ended tasks stay in the list, so this holds only while the test has started exactly one
        // write.
        waitForTasks(1);
        return state->activeTasks().value(0);
    }

    QString macsimState() const { return QString::fromUtf8(world.macsim({QStringLiteral("state")}).out); }

    // Writes that are not verified and eject their drive; the state started
    // with restoredImage() made, which it returns.
    QString startUnverifiedAndEjecting()
    {
        // Both settings are written to the standard defaults before start(), with the image made
        // first; callers assert that the returned path is non-empty.
        const QString image = restoredImage();
        UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
        UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
        start();
        return image;
    }

    // An ISO image whose volume "Restored" holds one small file; empty when
    // it could not be made.
    QString restoredImage() const
    {
        // The folder lives inside the world's file tree, so the image tool run by macsim can read
        // it as its source folder.
        const QString content = world.path(QStringLiteral("/ImageContent/Restored"));
        QDir().mkpath(content);
        QFile file(content + QStringLiteral("/ReadMe.txt"));
        // QFile::write returns -1 on failure, so a failed open or write gives the empty path that
        // callers reject.
        if (!file.open(QIODevice::WriteOnly) || file.write("restored\n") < 0)
            return QString();
        file.close();
        const QString image = world.path(QStringLiteral("/Images/Restored.iso"));
        QDir().mkpath(QFileInfo(image).path());
        // UDTO is hdiutil's CD/DVD master format; a zero exit code from make-image is the only
        // sign that the image exists.
        const int made = world.macsim({QStringLiteral("make-image"), image, QStringLiteral("--volume"),
                                       QStringLiteral("Restored"), QStringLiteral("--format"), QStringLiteral("UDTO"),
                                       QStringLiteral("--srcfolder"), content})
                             .exitCode;
        return made == 0 ? image : QString();
    }

};

} // namespace

TEST_F(CreateUSBTest, TwoDrivesAtOnceVerifiedIconedAndEjected)
{
    // addDrive returns the drive's whole-disk identifier; its volume is that identifier followed
    // by "s2", as the expected warning below builds it.
    const QString alphaDisk = addDrive({QStringLiteral("Alpha")});
    const QString betaDisk = addDrive({QStringLiteral("Beta")});
    // Full verification reads the installer image back (the hdiutil verify call checked below);
    // auto-eject makes each drive leave the list once written.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("full"));
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    start();
    select(kSonoma, {QStringLiteral("Alpha"), QStringLiteral("Beta")});
    // The history may already hold entries, so the count before the run is kept and the test waits
    // for exactly two more.
    const qsizetype historyBefore = HistoryStore::shared().entries().size();

    // Both run at the same time; the flag stays up until the last one ends.
    // Steps slow enough that the two writes overlap on a loaded machine too.
    qputenv("MACSIM_STEP_MS", "150");
    bool overlapped = false;
    bool flagDownEarly = false;
    // The hooks are attached to each task as it is created, before its first percentage, and they
    // use the task as their context so they go with it.
    onEachNewTask([&](ProgressManager *task) {
        // A task counts as running between 1 and 90 percent while not completed. Alpha at 40 and
        // Beta at 20 give running == 2, which sets overlapped for the rest of the test.
        QObject::connect(task, &ProgressManager::percentageChanged, task, [&] {
            int running = 0;
            for (ProgressManager *t : state->activeTasks())
                if (t->percentage() > 1 && t->percentage() < 90 && !t->isCompleted())
                    ++running;
            overlapped = overlapped || running == 2;
        });
        // When the first of the two ends (done == 1), the flag is read on the next event-loop
        // turn, after the completion has been handled; if it is down then, while the other write
        // still runs, flagDownEarly is set.
        QObject::connect(task, &ProgressManager::isCompletedChanged, task, [&] {
            int done = 0;
            for (ProgressManager *t : state->activeTasks())
                done += t->isCompleted() ? 1 : 0;
            if (done == 1)
                QTimer::singleShot(0, state.get(), [&] { flagDownEarly = flagDownEarly || !state->isCreatingUSB(); });
        });
    });

    state->createBootableUSB();
    // One warning names both volumes with their device identifiers in selection order, and the
    // single confirmation starts both writes.
    confirmWarning(QStringLiteral("This will erase all data on the following disks: Alpha (%1s2), Beta (%2s2). "
                                  "Are you sure you want to continue?")
                       .arg(alphaDisk, betaDisk));
    waitForTasks(2);

    // Both writes share one administrator password prompt.
    EXPECT_EQ(passwordDialogs, 1);
    EXPECT_TRUE(overlapped);
    EXPECT_FALSE(flagDownEarly);
    const QStringList names{QStringLiteral("Alpha"), QStringLiteral("Beta")};
    for (int i = 0; i < 2; ++i) {
        ProgressManager *task = state->activeTasks().at(i);
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(task->taskName(), QStringLiteral("Creating Install macOS Sonoma on ") + names[i]);
        EXPECT_EQ(task->operationType(), QStringLiteral("usb"));
        EXPECT_TRUE(task->completionSuccess());
        EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on ") + names[i]
                                       + QStringLiteral("! Verified: installer and boot files present; "
                                                        "installer image read back and checksum verified."));
        // A missing task gives an empty Trace from value(), and then the last-percentage check
        // below fails.
        const Trace &trace = traces.value(task);
        EXPECT_FALSE(trace.wentDown);
        EXPECT_EQ(trace.percentages.value(trace.percentages.size() - 1), 100.0);
        // 92 percent is reached in this verified run and is absent from the unverified El Capitan
        // run below.
        EXPECT_TRUE(trace.percentages.contains(92.0));
        const QString log = task->fullTerminalOutput();
        EXPECT_TRUE(log.contains(QStringLiteral("First output from the tool")));
        EXPECT_TRUE(log.contains(QStringLiteral("Install media now available at")));
        // The password goes to sudo through the pseudo-terminal only, so the tool's captured
        // output must never hold it.
        EXPECT_FALSE(log.contains(QString::fromLatin1(MacWorld::kPassword)));
    }

    // Ejected: the drives are gone, and what was written kept.
    EXPECT_EQ(callsOf(QStringLiteral("diskutil")).count(QStringList{QStringLiteral("diskutil"), QStringLiteral("eject"),
                                                                    alphaDisk + QStringLiteral("s2")}),
              1);
    // The trailing space keeps "/dev/disk4" from matching "/dev/disk4s2" or "/dev/disk40", so only
    // the whole-disk line of each ejected drive is looked for.
    const QString listed = QString::fromUtf8(world.macsim({QStringLiteral("diskutil"), QStringLiteral("list")}).out);
    EXPECT_FALSE(listed.contains(QStringLiteral("/dev/") + alphaDisk + QLatin1Char(' ')));
    EXPECT_FALSE(listed.contains(QStringLiteral("/dev/") + betaDisk + QLatin1Char(' ')));
    // The simulated Mac moves each ejected volume into this folder, so what was written can still
    // be checked after the drive has left the list.
    const QDir ejected(world.path(QStringLiteral("/.macsim/ejected")));
    const QStringList kept = ejected.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Exactly two folders: one per ejected drive, and no others.
    ASSERT_EQ(kept.size(), 2);
    for (const QString &folder : kept) {
        const QString volume = ejected.filePath(folder);
        EXPECT_TRUE(QFile::exists(volume + QStringLiteral("/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg")));
        EXPECT_TRUE(QFile::exists(volume + QStringLiteral("/System/Library/CoreServices/boot.efi")));
        EXPECT_TRUE(QFile::exists(volume + QStringLiteral("/.VolumeIcon.icns")));
    }
    // Each volume was read back.
    EXPECT_EQ(callsOf(QStringLiteral("hdiutil")).count(QStringList{
                  QStringLiteral("hdiutil"), QStringLiteral("verify"), QStringLiteral("-puppetstrings"),
                  QStringLiteral("/Volumes/Install macOS Sonoma/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg")}),
              1);

    // The password went to sudo only: no command line and no log holds it.
    for (const QStringList &call : world.calls())
        EXPECT_FALSE(call.join(QLatin1Char(' ')).contains(QString::fromLatin1(MacWorld::kPassword)));

    // History and notifications: one each per drive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return HistoryStore::shared().entries().size() == historyBefore + 2; }, 10000));
    // The two entries checked are the first two of the store's list, which the later history check
    // also treats as the newest.
    for (int i = 0; i < 2; ++i) {
        const HistoryEntry entry = HistoryStore::shared().entries().at(i);
        EXPECT_EQ(entry.kind, HistoryEntry::Kind::usb);
        EXPECT_TRUE(entry.success);
        // Each entry has its own log file; the log must show the launched command line but never
        // the password.
        const auto log = HistoryStore::shared().logURL(entry);
        ASSERT_TRUE(log.has_value());
        const QString text = readAll(log->toLocalFile());
        EXPECT_TRUE(text.contains(QStringLiteral("Launching: ")));
        EXPECT_FALSE(text.contains(QString::fromLatin1(MacWorld::kPassword)));
    }
    QStringList titles;
    for (const Notifications::Request &r : notifications.requests())
        titles.append(r.title);
    EXPECT_TRUE(titles.contains(QStringLiteral("Creating Install macOS Sonoma on Alpha \u2014 done")));
    EXPECT_TRUE(titles.contains(QStringLiteral("Creating Install macOS Sonoma on Beta \u2014 done")));
}

TEST_F(CreateUSBTest, SingleDriveChoiceQuickCheckAndIcon)
{
    // No auto-eject and no whole-drive format in this test, so the written volume stays mounted
    // under its new name.
    const QString disk = addDrive({QStringLiteral("Alpha")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    select(kSonoma, {QStringLiteral("Alpha")});
    // Answer 0 is the first button of the erase-or-keep question, "Erase Alpha" in the list
    // checked below; the queued answers are taken in order as questions come.
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *task = onlyTask();

    // The single-drive path asks its own modal question and shows no main-window warning, so one
    // question is expected and nothing else.
    ASSERT_EQ(scripted->asked.size(), 1);
    const ModalAlert::Request &asked = scripted->asked.first();
    EXPECT_EQ(asked.messageText, QStringLiteral("Create the Install macOS Sonoma installer on Alpha?"));
    EXPECT_EQ(asked.buttons, (QStringList{QStringLiteral("Erase Alpha"), QStringLiteral("Keep Free Space as Untitled"),
                                          QStringLiteral("Cancel")}));
    // Only the start and the end of the text are checked, since its middle holds sizes worked out
    // from the drive.
    EXPECT_TRUE(asked.informativeText.startsWith(
        QStringLiteral("Erase Alpha: the whole volume becomes the installer, and everything on it is erased.\n\n"
                       "Or keep the free space: the installer gets only the ")));
    EXPECT_TRUE(asked.informativeText.endsWith(
        QStringLiteral(" becomes a new empty volume named Untitled (you can add more installers to it later).")));

    EXPECT_TRUE(task->completionSuccess());
    EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on Alpha! Verified: ") + kBoth.toLower()
                                   + QLatin1Char('.'));
    // Not ejected: the new volume is mounted under its new name, with the icon.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil")).count(QStringList{QStringLiteral("diskutil"), QStringLiteral("eject"),
                                                                      disk + QStringLiteral("s2")}) == 0);
    EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install macOS Sonoma/.VolumeIcon.icns"))));
    EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install macOS Sonoma/Install macOS Sonoma.app/Contents/Info.plist"))));
    // createinstallmedia renames the volume it writes, so the old mount point must be gone.
    EXPECT_FALSE(QFile::exists(world.path(QStringLiteral("/Volumes/Alpha"))));
    // Quick: no read-back.
    for (const QStringList &c : callsOf(QStringLiteral("hdiutil")))
        EXPECT_NE(c.value(1), QStringLiteral("verify"));
    // Spotlight was switched off first; the tool got exactly its arguments.
    EXPECT_TRUE(callsOf(QStringLiteral("mdutil")).contains(
        QStringList{QStringLiteral("mdutil"), QStringLiteral("-i"), QStringLiteral("off"), QStringLiteral("/Volumes/Alpha")}));
    // The installer's tool lies inside its bundle; the log line below must show this full path,
    // quoted by Shell::quote.
    const QString tool = installerNamed(kSonoma).path() + QStringLiteral("/Contents/Resources/createinstallmedia");
    // callsOf records the tool by its name, so the arguments are compared in full: volume path,
    // then --nointeraction, with nothing else added.
    EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")),
              (QList<QStringList>{{QStringLiteral("createinstallmedia"), QStringLiteral("--volume"),
                                   QStringLiteral("/Volumes/Alpha"), QStringLiteral("--nointeraction")}}));
    EXPECT_TRUE(task->fullTerminalOutput().contains(QStringLiteral("Launching: ") + Shell::quote(tool)
                                                    + QStringLiteral(" --volume '/Volumes/Alpha' --nointeraction")));
}

// With "eject when done" on, a drive that diskutil would not eject is named
// on the card, in full beside its completion line, and in the Tasks
// popover's row: the user would otherwise unplug a drive still attached. A
// drive that was ejected says nothing of it.
TEST_F(CreateUSBTest, ARefusedEjectIsSaidOnTheCard)
{
    // Two drives, so that the refused eject on Alpha can be compared with a plain eject on Beta in
    // the same run.
    const QString alpha = addDrive({QStringLiteral("Alpha")});
    const QString beta = addDrive({QStringLiteral("Beta")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    const QString refusal = QStringLiteral("Unable to eject %1s2: a program is using it").arg(alpha);
    // The simulated Mac is told to fail this one diskutil call, with this exact text as its error;
    // exit code 0 only says the failure was recorded.
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--message"), refusal, QStringLiteral("diskutil"),
                            QStringLiteral("eject"), alpha + QStringLiteral("s2")})
                  .exitCode,
              0);
    start();
    select(kSonoma, {QStringLiteral("Alpha"), QStringLiteral("Beta")});
    state->createBootableUSB();
    confirmWarning(QStringLiteral("This will erase all data on the following disks: Alpha (%1s2), Beta (%2s2). "
                                  "Are you sure you want to continue?")
                       .arg(alpha, beta));
    waitForTasks(2);

    // The refusal text reported by diskutil is quoted inside the sentence in brackets, together
    // with the partition's identifier.
    const QString sentence = QStringLiteral("The drive (%1s2) couldn't be ejected (%2); eject it before unplugging it.")
                                 .arg(alpha, refusal);
    const QString completed = QStringLiteral("The operation for creating Install macOS Sonoma Bootable USB Disk is "
                                             "completed");
    struct Case {
        const char *name;
        QString volume;
        bool refused;
    };
    const Case cases[] = {
        {"eject refused", QStringLiteral("Alpha"), true},
        {"ejected", QStringLiteral("Beta"), false},
    };
    TaskViews views(state.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each task is found by its target name rather than by its position in the list, so the
        // cases don't depend on the order the tasks were listed in.
        ProgressManager *task = nullptr;
        for (ProgressManager *t : state->activeTasks())
            if (t->targetName() == c.volume)
                task = t;
        ASSERT_NE(task, nullptr);
        EXPECT_TRUE(task->completionSuccess());
        EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on ") + c.volume
                                       + QLatin1Char('!') + (c.refused ? QLatin1Char(' ') + sentence : QString()));
        EnhancedProgressView *card = views.card(task);
        EXPECT_EQ(card->content().title, QStringLiteral("Bootable USB Disk Creation Complete"));
        // showsInFull checks that the whole text can be seen in the view, so a completion line
        // that is cut short would fail.
        EXPECT_TRUE(showsInFull(card, completed));
        TaskRowView *row = views.row(task);
        ASSERT_NE(row, nullptr);
        if (c.refused) {
            EXPECT_TRUE(showsInFull(card, sentence));
            EXPECT_TRUE(showsInFull(row, sentence));
            saveScreenshot(views.cardWindow(), QStringLiteral("create-usb-eject-refused-card"));
        } else {
            // The cast gives the initializer list a single element type; every text either view
            // shows is searched for the eject phrase.
            for (QWidget *view : {static_cast<QWidget *>(card), static_cast<QWidget *>(row)})
                for (const QString &text : shownTexts(view))
                    EXPECT_FALSE(text.contains(QStringLiteral("couldn't be ejected"))) << text.toStdString();
        }
    }
    saveScreenshot(views.popover(), QStringLiteral("create-usb-eject-refused-popover"));
    // The two writes end in either order.
    auto sorted = [](QList<QStringList> calls) {
        std::sort(calls.begin(), calls.end(), [](const QStringList &a, const QStringList &b) { return a.join(' ') < b.join(' '); });
        return calls;
    };
    // Both ejects were tried, the refused one included, and each only once.
    EXPECT_EQ(sorted(callsOf(QStringLiteral("diskutil"), QStringLiteral("eject"))),
              sorted({{QStringLiteral("diskutil"), QStringLiteral("eject"), alpha + QStringLiteral("s2")},
                      {QStringLiteral("diskutil"), QStringLiteral("eject"), beta + QStringLiteral("s2")}}));
}

TEST_F(CreateUSBTest, TheDriveListFollowsTheWriteAndASecondWriteUsesIt)
{
    const QString disk = addDrive({QStringLiteral("Alpha")});
    start();
    // Set after start(), which is enough for this write, since it is only read when the write
    // runs.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    state->setSelectedInstaller(installerNamed(kSonoma));
    // The drive is picked through the list's own toggle, as a click on its row would do, rather
    // than through select().
    state->toggleDiskSelection(diskNamed(QStringLiteral("Alpha")));
    const QString device = disk + QStringLiteral("s2");
    const QString written = QStringLiteral("Install macOS Sonoma");
    // Refreshes that begin once the write has ended.
    int refreshes = 0;
    // A refresh counts only when loading starts while the list's only task has already ended, so
    // the start-up scan and any refresh during the write are left out.
    QObject::connect(state.get(), &AppState::isLoadingDisksChanged, state.get(), [&] {
        const QList<ProgressManager *> tasks = state->activeTasks();
        if (state->isLoadingDisks() && tasks.size() == 1 && tasks.first()->isCompleted())
            ++refreshes;
    });
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *first = onlyTask();
    ASSERT_TRUE(first->completionSuccess()) << first->message().toStdString();

    // Read again once the write is over: the volume under its new name, and
    // still the picked drive, now with its fresh record.
    auto listed = [&] {
        for (const DiskInfo &d : state->availableDisks())
            if (d.deviceIdentifier == device)
                return d.volumeName;
        return QString();
    };
    // The renamed volume alone is not enough: loading must also be over, or the selection could
    // still hold the old record.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed() == written && !state->isLoadingDisks(); }, 30000))
        << listed().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedDisks().value(0).volumeName == written; }, 5000));
    EXPECT_EQ(state->selectedDisks().size(), 1);
    EXPECT_EQ(state->selectedDisk()->mountPoint, QStringLiteral("/Volumes/") + written);
    // Leaves time for any second refresh to begin, so refreshes == 1 shows that the write's end
    // caused exactly one.
    QTest::qWait(300);
    EXPECT_EQ(refreshes, 1);

    // A second write on the same row goes to the volume where it now is.
    world.clearCalls();
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    // A total of two: the first, ended task and the new one, which is at index 1.
    waitForTasks(2);
    ProgressManager *second = state->activeTasks().at(1);
    EXPECT_TRUE(second->completionSuccess()) << second->message().toStdString();
    EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")),
              (QList<QStringList>{{QStringLiteral("createinstallmedia"), QStringLiteral("--volume"),
                                   QStringLiteral("/Volumes/") + written, QStringLiteral("--nointeraction")}}));
}

TEST_F(CreateUSBTest, OlderInstallerAndQuotedVolumeWithoutVerification)
{
    // 10.11: --applicationpath; a quote in the volume's name arrives intact.
    addDrive({QStringLiteral("Bob's USB")});
    start();
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    // El Capitan's createinstallmedia takes --applicationpath, while the newer tool above got
    // --volume and --nointeraction alone.
    select(QStringLiteral("Install OS X El Capitan"), {QStringLiteral("Bob's USB")});
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *task = onlyTask();

    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on Bob's USB!"));
    // With verification off, the 92 percent step of the verified runs never appears.
    EXPECT_FALSE(traces.value(task).percentages.contains(92.0));
    const QString app = installerNamed(QStringLiteral("Install OS X El Capitan")).path();
    EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")),
              (QList<QStringList>{{QStringLiteral("createinstallmedia"), QStringLiteral("--volume"),
                                   QStringLiteral("/Volumes/Bob's USB"), QStringLiteral("--applicationpath"), app,
                                   QStringLiteral("--nointeraction")}}));
    // Shell quoting closes the single quote, puts the apostrophe in double quotes and opens a new
    // single quote: Bob's USB becomes 'Bob'"'"'s USB'.
    EXPECT_TRUE(task->fullTerminalOutput().contains(QStringLiteral("'/Volumes/Bob'\"'\"'s USB'")));
}

TEST_F(CreateUSBTest, MountainLionThroughAsrAndRename)
{
    const QString disk = addDrive({QStringLiteral("Alpha")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("full"));
    start();
    select(QStringLiteral("Install OS X Mountain Lion"), {QStringLiteral("Alpha")});
    // For this installer the warning alert is shown instead of the erase-or-keep question, so
    // confirmWarning answers it and no scripted answer is queued.
    state->createBootableUSB();
    confirmWarning(QStringLiteral("This will erase all data on the following disk: Alpha (%1s2). "
                                  "Are you sure you want to continue?").arg(disk));
    ProgressManager *task = onlyTask();

    EXPECT_TRUE(scripted->asked.isEmpty()) << "no layout question for OS X 10.8";
    // There is no checksummed installer image to read back, so full verification checks the boot
    // files and says why the read-back was skipped.
    EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on Alpha! Verified: boot files present; "
                                              "no checksummed installer image to read back (older installer)."));
    const QString esd = installerNamed(QStringLiteral("Install OS X Mountain Lion")).path()
        + QStringLiteral("/Contents/SharedSupport/InstallESD.dmg");
    // The installer's InstallESD.dmg is restored onto the volume with asr, which erases the target
    // itself; exactly one asr call is expected.
    EXPECT_EQ(callsOf(QStringLiteral("asr")),
              (QList<QStringList>{{QStringLiteral("asr"), QStringLiteral("restore"), QStringLiteral("--source"), esd,
                                   QStringLiteral("--target"), QStringLiteral("/Volumes/Alpha"), QStringLiteral("--erase"),
                                   QStringLiteral("--noverify"), QStringLiteral("--noprompt")}}));
    // asr leaves the restored volume's name, so diskutil renames the partition to the installer's
    // name, as the mount point below shows.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil")).contains(
        QStringList{QStringLiteral("diskutil"), QStringLiteral("rename"), disk + QStringLiteral("s2"),
                    QStringLiteral("Install OS X Mountain Lion")}));
    EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install OS X Mountain Lion/System/Library/CoreServices/boot.efi"))));
    EXPECT_TRUE(QFile::exists(world.path(QStringLiteral("/Volumes/Install OS X Mountain Lion/.VolumeIcon.icns"))));
    EXPECT_TRUE(task->phase() == QStringLiteral("Completed"));
}

TEST_F(CreateUSBTest, FailuresEndWithPlainMessages)
{
    // The cases run one after another on this one drive and state, each arranging on top of what
    // the case before left.
    addDrive({QStringLiteral("Alpha")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    select(kSonoma, {QStringLiteral("Alpha")});

    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString message;
    };
    // A wrong password must end in sudo's own words after the drive's name, not in a generic
    // failure.
    const QList<Case> cases = {
        {"wrong password", [&] { answerPassword(QStringLiteral("not the password")); },
         QStringLiteral("Failed to create Bootable USB on Alpha: Sorry, try again.")},
        {"tool fails", [&] {
             // The password is set right again, so that this case fails in the tool rather than at
             // sudo.
             answerPassword(QString::fromLatin1(MacWorld::kPassword));
             // The tool's two-line error is expected back as one line, the newline turned into a
             // space.
             world.macsim({QStringLiteral("fail"), QStringLiteral("--message"),
                           QStringLiteral("Making disk bootable...\nThe bless of the installer disk failed."),
                           QStringLiteral("createinstallmedia")});
         },
         QStringLiteral("Failed to create Bootable USB on Alpha: Making disk bootable... The bless of the installer disk failed.")},
        {"only a prompt and progress", [&] {
             // The earlier createinstallmedia failure is cleared first, so only this one is in
             // force.
             world.macsim({QStringLiteral("clear-failures")});
             // Output holding only a progress line and a password prompt leaves no detail worth
             // showing, so the message stops at "Failed to create Bootable USB".
             world.macsim({QStringLiteral("fail"), QStringLiteral("--message"), QStringLiteral("PERCENT:12\nPassword:"),
                           QStringLiteral("createinstallmedia")});
         },
         QStringLiteral("Failed to create Bootable USB")},
        // Exit status 1 with the marker counts as written; the check then
        // finds nothing on the volume.
        {"marker without a volume", [&] {
             world.macsim({QStringLiteral("clear-failures")});
             // The marker in capitals still counts the write as done, so the task goes on to check
             // the volume and fails there instead.
             world.macsim({QStringLiteral("fail"), QStringLiteral("--message"),
                           QStringLiteral("INSTALL MEDIA NOW AVAILABLE at \"/Volumes/Alpha\""),
                           QStringLiteral("createinstallmedia")});
         },
         QStringLiteral("The installer was written to Alpha, but verification failed: "
                        "No macOS installer or boot files were found on the drive")},
    };
    // The list keeps every ended task, so the expected total grows by one per case and the newest
    // task is the last.
    int expectedTasks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        scripted->answers.push_back({0, false});
        state->createBootableUSB();
        ++expectedTasks;
        waitForTasks(expectedTasks);
        ProgressManager *task = state->activeTasks().last();
        EXPECT_FALSE(task->completionSuccess());
        EXPECT_EQ(task->message(), c.message);
        EXPECT_EQ(task->phase(), QStringLiteral("Failed"));
        // The drive is untouched and still offered.
        EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Alpha"))));
    }
}

TEST_F(CreateUSBTest, CancelMidWriteLeavesNothingBehind)
{
    // 400 ms per simulated step keeps createinstallmedia running long enough to be cancelled in
    // the middle of its erase.
    qputenv("MACSIM_STEP_MS", "400");
    addDrive({QStringLiteral("Alpha")});
    start();
    select(kSonoma, {QStringLiteral("Alpha")});
    int callbacks = 0;
    bool callbackValue = true;
    // A completion handler is stored for each listed task that has none, only until the first
    // call; it counts calls and keeps the value it was called with.
    QObject::connect(state.get(), &AppState::activeTasksChanged, state.get(), [&] {
        for (ProgressManager *t : state->activeTasks())
            if (!state->usbCompletionHandlerStorage.contains(t->id()) && callbacks == 0)
                state->usbCompletionHandlerStorage.insert(t->id(), [&](bool ok) {
                    ++callbacks;
                    callbackValue = ok;
                });
    });
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() == 1; }, 30000));
    // QPointer follows the task's lifetime while it is taken out of the list after the cancel.
    QPointer<ProgressManager> task = state->activeTasks().first();
    // Wait for the tool to be erasing, then cancel as the task's own button does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->fullTerminalOutput().contains(QStringLiteral("Erasing disk")); }, 60000));
    const QString tool = QStringLiteral("--volume /Volumes/Alpha");
    // processMentions looks for a running process whose command line holds this text: the tool
    // must be running before the cancel.
    EXPECT_TRUE(processMentions(tool));
    task->cancel(false);

    // A cancelled task is removed from the list rather than kept as a failure, unlike the failed
    // tasks above.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().isEmpty(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 10000));
    EXPECT_EQ(task->message(), QStringLiteral("Operation cancelled"));
    EXPECT_TRUE(task->isCompleted());
    // The stored handler is called exactly once, with false, for a cancelled write.
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(callbackValue);
    // The tool's process must end after the cancel, within ten seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processMentions(tool); }, 10000)) << "a stand-in was left running";
    // A cancelled task posts no notification.
    for (const Notifications::Request &r : notifications.requests())
        EXPECT_FALSE(r.title.contains(QStringLiteral("on Alpha")));
}

TEST_F(CreateUSBTest, FormatWholeDriveFirst)
{
    // Two volumes on one drive: formatting the whole drive erases Photos as well as the target
    // Alpha.
    const QString disk = addDrive({QStringLiteral("Alpha"), QStringLiteral("Photos")});
    UserDefaults::standard().setBool(AppSettings::Keys::autoFormatUSB, true);
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    select(kSonoma, {QStringLiteral("Alpha")});
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *task = onlyTask();

    ASSERT_EQ(scripted->asked.size(), 1);
    // The erase-or-keep question ends by naming every volume the whole-drive format takes, in
    // drive order.
    EXPECT_TRUE(scripted->asked.first().informativeText.endsWith(
        QStringLiteral("\n\nErasing formats the whole drive %1 first (a setting), which erases every volume on it: "
                       "Alpha, Photos.").arg(disk)));
    // eraseDisk formats the whole drive as JHFS+ with a GPT map and a volume named Untitled.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil")).contains(
        QStringList{QStringLiteral("diskutil"), QStringLiteral("eraseDisk"), QStringLiteral("JHFS+"),
                    QStringLiteral("Untitled"), QStringLiteral("GPT"), disk}));
    // The writer got the new volume of the erased disk.
    EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")).value(0).value(2), QStringLiteral("/Volumes/Untitled"));
    EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on Untitled! Verified: ")
                                   + kBoth.toLower() + QLatin1Char('.'));
    // Photos went with the whole-drive format.
    EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Photos"))));
}

TEST_F(CreateUSBTest, RefusalsAndQuestions)
{
    const QString shared = addDrive({QStringLiteral("One"), QStringLiteral("Two")});
    addDrive({QStringLiteral("Alpha")});
    start();

    // Nothing selected.
    state->setSelectedDisk(std::nullopt);
    state->createBootableUSB();
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Error"));
    EXPECT_EQ(state->alertMessage(), QStringLiteral("Please select both an installer and at least one target disk"));
    state->setShowAlert(false);

    // Two volumes of one drive are not written at once.
    select(kSonoma, {QStringLiteral("One"), QStringLiteral("Two")});
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Same Drive Selected Twice"));
    EXPECT_EQ(state->alertMessage(),
              QStringLiteral("One (%1s2) and Two (%1s3) are on the same drive (%1). Select one volume per drive: two "
                             "volumes of one drive can't be erased and written at the same time.").arg(shared));
    state->setShowAlert(false);

    // The drive of the running system is never a target.
    const DiskInfo system(QUuid::createUuid(), QStringLiteral("disk1s1"), QStringLiteral("Macintosh HD"),
                          QStringLiteral("/"), 500'000'000'000, 400'000'000'000, false, true, true);
    // An installer that is valid on its own, so the alert can only come from the system drive.
    state->setSelectedInstaller(installerNamed(QStringLiteral("Install OS X Mountain Lion")));
    state->setSelectedDisk(system);
    state->setSelectedDisks({});
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Cannot Use This Drive"));
    EXPECT_EQ(state->alertMessage(), QStringLiteral("Macintosh HD (disk1s1) is on the drive that holds the running "
                                                    "system (disk0), which can never be erased. Choose another drive."));
    state->setShowAlert(false);

    // Cancelling the question changes nothing; a refused password lowers
    // the flag again.
    select(kSonoma, {QStringLiteral("Alpha")});
    // Answer 2 is "Cancel" in the question's button list, so the question is shown and closed.
    scripted->answers.push_back({2, false});
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->asked.size() == 1; }, 30000));
    // A short wait so that anything the cancel wrongly started would have raised the flag or asked
    // a password by now.
    QTest::qWait(200);
    EXPECT_FALSE(state->isCreatingUSB());
    EXPECT_EQ(passwordDialogs, 0);

    // The dialog is closed without a password; the run must stop before any tool starts.
    answerPassword(QString(), false);
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return passwordDialogs == 1; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 10000));
    EXPECT_TRUE(state->activeTasks().isEmpty());
    // No task is listed for a refused password; the message is left on the state's own progress
    // manager.
    EXPECT_EQ(state->progressManager()->message(), QStringLiteral("Operation cancelled"));
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
}

TEST_F(CreateUSBTest, ATargetWhoseEraseTakesTheInstallerIsRefused)
{
    const QString drive = addDrive({QStringLiteral("Alpha"), QStringLiteral("Keep")});
    start();
    // Appended to each refusal that names the installer, after the sentence that says why.
    const QString copyElsewhere = QStringLiteral(" Copy the installer to another drive, or choose another target.");
    struct Case {
        const char *name;
        QString installer;
        QString folder; // where the installer is copied to
        QString target;
        bool formatWholeDrive;
        QString message; // empty: not refused, the question is asked
    };
    // Backup's identifier is written out here since that volume comes from the prepared world
    // rather than from addDrive; the last case has an empty message, so it is not refused but asks
    // the question.
    const Case cases[] = {
        {"the APFS volume it writes", kSonoma, QStringLiteral("/Volumes/Backup"), QStringLiteral("Backup"), false,
         QStringLiteral("Erasing Backup (disk4s1) would erase Install macOS Sonoma, which is stored on it, before the "
                        "installer is copied.") + copyElsewhere},
        {"an older installer on the volume it writes", QStringLiteral("Install OS X El Capitan"),
         QStringLiteral("/Volumes/Alpha"), QStringLiteral("Alpha"), false,
         QStringLiteral("Erasing Alpha (%1s2) would erase Install OS X El Capitan, which is stored on it, before the "
                        "installer is copied.").arg(drive) + copyElsewhere},
        {"another volume of a drive formatted whole", kSonoma, QStringLiteral("/Volumes/Keep"), QStringLiteral("Alpha"),
         true,
         QStringLiteral("Install macOS Sonoma is stored on the drive that holds Alpha (%1s2). With \u201CAutomatically "
                        "format USB drives before writing\u201D on, that whole drive (%1) is erased first, and the "
                        "installer with it.").arg(drive) + copyElsewhere},
        {"another volume of the drive, only the target erased", kSonoma, QStringLiteral("/Volumes/Keep"),
         QStringLiteral("Alpha"), false, QString()},
    };
    QStringList copies;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets the whole-drive format setting, since the setting left by the case before
        // would change the refusal.
        UserDefaults::standard().setBool(AppSettings::Keys::autoFormatUSB, c.formatWholeDrive);
        const InstallerApp copy = installerCopy(c.installer, c.folder);
        copies.append(copy.path());
        state->setSelectedInstaller(copy);
        state->setSelectedDisk(diskNamed(c.target));
        state->setSelectedDisks({});
        // Questions and answers are emptied per case, so the size and empty checks below see this
        // case alone.
        scripted->asked.clear();
        // The Cancel answer is used only by the case whose question is asked; it stops that case
        // before anything is written.
        scripted->answers.push_back({2, false}); // Cancel, when asked
        state->createBootableUSB();
        if (c.message.isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->asked.size() == 1; }, 30000));
            EXPECT_FALSE(state->isShowingAlert());
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
            EXPECT_EQ(state->alertTitle(), QStringLiteral("Installer on the Target Drive"));
            EXPECT_EQ(state->alertMessage(), c.message);
            EXPECT_TRUE(scripted->asked.isEmpty());
            state->setShowAlert(false);
        }
        // A refused case never uses its Cancel answer, and a leftover answer would answer the next
        // case's question.
        scripted->answers.clear();
    }
    EXPECT_EQ(passwordDialogs, 0);
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("eraseDisk")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    // Each installer copy must still be whole: a refusal happens before any erase.
    for (const QString &copy : copies)
        EXPECT_TRUE(QFileInfo(copy + QStringLiteral("/Contents/Info.plist")).isFile()) << copy.toStdString();
}

// Where the installer really lies decides, not the path it was found by:
// a sub-folder of a custom folder that links into the target (or a ".."
// after such a link) is seen through; an installer whose drive diskutil
// can't tell is not erased on a guess.
TEST_F(CreateUSBTest, AnInstallerReachedThroughALinkOrOnAnUnknownDriveIsRefused)
{
    const QString drive = addDrive({QStringLiteral("Alpha"), QStringLiteral("Keep")});
    start();
    // The home folder as the simulated Mac sees it, so the links made under it work inside the
    // world's files.
    const QString home = SystemPaths::unmap(SystemPaths::home());
    const QString bundle = QLatin1Char('/') + kSonoma + QStringLiteral(".app");
    const InstallerApp onAlpha = installerCopy(kSonoma, QStringLiteral("/Volumes/Alpha/Installers"));
    // Linked points at the very folder that holds the installer on Alpha, so
    // home/MyInstallers/Linked/Install macOS Sonoma.app is that same bundle.
    linkFolder(home + QStringLiteral("/MyInstallers/Linked"), QStringLiteral("/Volumes/Alpha/Installers"));
    // Through the link, home/MyInstallers/Deeper/../Install macOS Sonoma.app goes to
    // /Volumes/Alpha/Installers/Deeper and then up to /Volumes/Alpha/Installers; read as text,
    // ".." would lead back to MyInstallers instead.
    linkFolder(home + QStringLiteral("/MyInstallers/Deeper"), QStringLiteral("/Volumes/Alpha/Installers/Deeper"));
    const InstallerApp onKeep = installerCopy(kSonoma, QStringLiteral("/Volumes/Keep"));
    const QString onTarget = QStringLiteral("Erasing Alpha (%1s2) would erase Install macOS Sonoma, which is stored on "
                                            "it, before the installer is copied. Copy the installer to another drive, "
                                            "or choose another target.").arg(drive);
    struct Case {
        const char *name;
        InstallerApp installer;
        // Empty: diskutil answers for every volume in that case.
        QString unknownVolume; // diskutil can't look this volume up
        QString title;
        QString message;
    };
    const Case cases[] = {
        {"a sub-folder that links into the target",
         installerAt(onAlpha, home + QStringLiteral("/MyInstallers/Linked") + bundle), QString(),
         QStringLiteral("Installer on the Target Drive"), onTarget},
        {"a link and a \"..\" after it", installerAt(onAlpha, home + QStringLiteral("/MyInstallers/Deeper/..") + bundle),
         QString(), QStringLiteral("Installer on the Target Drive"), onTarget},
        {"another volume whose drive diskutil can't tell", onKeep, QStringLiteral("/Volumes/Keep"),
         QStringLiteral("Installer's Drive Unknown"),
         QStringLiteral("diskutil couldn't tell which drive holds Install macOS Sonoma, so erasing Alpha (%1s2) might "
                        "erase it before it is copied. Nothing was erased. Try again, or copy the installer to another "
                        "drive first.").arg(drive)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.unknownVolume.isEmpty()) {
            // Every diskutil info call whose arguments hold this volume is made to fail with this
            // message; exit code 0 only confirms the failure was set.
            ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--containing"), c.unknownVolume,
                                    QStringLiteral("--message"), QStringLiteral("Could not find disk: ") + c.unknownVolume,
                                    QStringLiteral("diskutil"), QStringLiteral("info")})
                          .exitCode,
                      0);
        }
        state->setSelectedInstaller(c.installer);
        state->setSelectedDisk(diskNamed(QStringLiteral("Alpha")));
        state->setSelectedDisks({});
        scripted->asked.clear(); // a question, were it asked, goes unanswered
        state->createBootableUSB();
        // Stops at whichever comes first, so a question asked by mistake doesn't let the test wait
        // out its full time.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert() || !scripted->asked.isEmpty(); }, 30000));
        EXPECT_TRUE(scripted->asked.isEmpty());
        EXPECT_EQ(state->alertTitle(), c.title);
        EXPECT_EQ(state->alertMessage(), c.message);
        state->setShowAlert(false);
        // The failure is cleared after each case, so later cases and the rest of the run see
        // diskutil work again.
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    }
    EXPECT_EQ(passwordDialogs, 0);
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("eraseDisk")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    // Neither copy was erased by any case.
    for (const InstallerApp &copy : {onAlpha, onKeep})
        EXPECT_TRUE(QFileInfo(copy.path() + QStringLiteral("/Contents/Info.plist")).isFile()) << copy.path().toStdString();
}

// An installer on another drive, picked through a link kept on the target:
// the erase takes the link, so the tool runs from where the installer
// really lies, whether the target is erased whole (Create Bootable USB) or
// split to keep its free space (the multi-installer job).
TEST_F(CreateUSBTest, AnInstallerLinkedFromTheTargetIsWrittenFromWhereItLies)
{
    // Beta holds the installer; Alpha and Gamma are the targets, each reaching Beta through a link
    // kept on itself.
    addDrive({QStringLiteral("Alpha")});
    addDrive({QStringLiteral("Gamma")});
    addDrive({QStringLiteral("Beta")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    const InstallerApp onBeta = installerCopy(kSonoma, QStringLiteral("/Volumes/Beta/Installers"));
    const QString realTool = onBeta.path() + QStringLiteral("/Contents/Resources/createinstallmedia");
    struct Case {
        const char *name;
        QString target;
        int button; // of the erase-or-keep question
        // A running total: one for the single Erase write, then two more for the job that keeps
        // the free space.
        qsizetype tasks; // listed once the write has ended
    };
    const Case cases[] = {
        {"Erase", QStringLiteral("Alpha"), 0, 1},
        {"Keep Free Space as Untitled", QStringLiteral("Gamma"), 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's calls are read on their own, so the sudo search below finds only that case's
        // tool.
        world.clearCalls();
        const QString folder = QStringLiteral("/Volumes/") + c.target + QStringLiteral("/ToBeta");
        // The link is made on the target, so erasing the target removes the path by which the
        // installer was picked.
        linkFolder(folder, QStringLiteral("/Volumes/Beta/Installers"));
        state->setSelectedInstaller(installerAt(onBeta, folder + QLatin1Char('/') + kSonoma + QStringLiteral(".app")));
        state->setSelectedDisk(diskNamed(c.target));
        state->setSelectedDisks({});
        // The first task this case adds is at this index, whatever the earlier case left in the
        // list.
        const qsizetype before = state->activeTasks().size();
        scripted->answers.push_back({c.button, false});
        state->createBootableUSB();
        waitForTasks(int(c.tasks));
        ProgressManager *task = state->activeTasks().at(before);
        EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
        // The written volume was checked and holds the installer.
        EXPECT_TRUE(task->message().startsWith(QStringLiteral("Successfully created Bootable USB on "))
                    && task->message().endsWith(QStringLiteral(" Verified: ") + kBoth.toLower() + QLatin1Char('.')))
            << task->message().toStdString();
        // createinstallmedia was run by its real path, under sudo.
        QStringList tools;
        // Every argument of every sudo call ending in "/createinstallmedia" is collected; one
        // tool, by the path on Beta and not through the link, is expected.
        for (const QStringList &call : callsOf(QStringLiteral("sudo")))
            for (const QString &argument : call)
                if (argument.endsWith(QStringLiteral("/createinstallmedia")))
                    tools.append(argument);
        EXPECT_EQ(tools, QStringList{realTool});
        // The link on the target went with the erase.
        EXPECT_FALSE(QFileInfo::exists(world.path(folder)));
    }
    EXPECT_TRUE(QFileInfo(onBeta.path() + QStringLiteral("/Contents/Info.plist")).isFile());
}

TEST_F(CreateUSBTest, InstallerChecksBeforeTheToolRunsAsAdministrator)
{
    addDrive({QStringLiteral("Alpha")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    start();
    const InstallerApp sonoma = installerNamed(kSonoma);

    // A bundle without its tool is refused before anything is asked.
    const InstallerApp catalina = installerNamed(QStringLiteral("Install macOS Catalina"));
    // The Catalina bundle loses its createinstallmedia, so the check that refuses the installer
    // fails before any question.
    ASSERT_EQ(world.macsim({QStringLiteral("damage-installer"), catalina.path(), QStringLiteral("remove"),
                            QStringLiteral("Contents/Resources/createinstallmedia")}).exitCode, 0);
    state->setSelectedInstaller(catalina);
    state->setSelectedDisk(diskNamed(QStringLiteral("Alpha")));
    state->createBootableUSB();
    // The refusal comes during the press itself, so the alert is read without a wait.
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Installer Problem"));
    EXPECT_TRUE(state->alertMessage().contains(QStringLiteral("createinstallmedia")));
    EXPECT_TRUE(scripted->asked.isEmpty());
    state->setShowAlert(false);

    // A modified file: the signature check refuses to run the tool as root.
    ASSERT_EQ(world.macsim({QStringLiteral("damage-installer"), sonoma.path(), QStringLiteral("modify")}).exitCode, 0);
    select(kSonoma, {QStringLiteral("Alpha")});
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *task = onlyTask();
    // The write ends as a failed task, with the signature message after the drive's name.
    EXPECT_FALSE(task->completionSuccess());
    EXPECT_EQ(task->message(), QStringLiteral("Failed to create Bootable USB on Alpha: the installer failed its signature "
                                              "check. Files inside the installer are missing or modified — download it again"));
    // The tool never ran, and the volume is still mounted under its old name.
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Alpha"))));
}

TEST_F(CreateUSBTest, ExpiredCertificateStillWrites)
{
    addDrive({QStringLiteral("Alpha")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    start();
    // An expired certificate alone, with the files unchanged, must not stop the write.
    ASSERT_EQ(world.macsim({QStringLiteral("damage-installer"), installerNamed(kSonoma).path(),
                            QStringLiteral("expire-certificate")}).exitCode, 0);
    select(kSonoma, {QStringLiteral("Alpha")});
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *task = onlyTask();
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
}

TEST_F(CreateUSBTest, CompletionCallbacksAndTheFlag)
{
    start();
    int calls = 0;
    const QUuid id = QUuid::createUuid();
    // A stored handler is removed once it has been called, so the second fire finds none and the
    // count stays at 1.
    state->usbCompletionHandlerStorage.insert(id, [&](bool ok) {
        ++calls;
        EXPECT_TRUE(ok);
    });
    state->fireUSBCompletion(id, true);
    state->fireUSBCompletion(id, true);
    EXPECT_EQ(calls, 1);
    // The storage is empty afterwards, so no handler is kept for an id already fired.
    EXPECT_TRUE(state->usbCompletionHandlerStorage.isEmpty());

    // The flag follows the USB tasks of the list only.
    ProgressManager *usb = state->makeTask();
    usb->setOperationType(QStringLiteral("usb"));
    ProgressManager *image = state->makeTask();
    image->setOperationType(QStringLiteral("iso"));
    state->appendTask(usb);
    state->appendTask(image);
    // The flag is raised by hand; updateUSBCreationFlag must keep it up while the usb task is
    // still running.
    state->setIsCreatingUSB(true);
    state->updateUSBCreationFlag();
    // Gives a queued change of the flag time to arrive before the flag is read.
    QTest::qWait(50);
    EXPECT_TRUE(state->isCreatingUSB());
    usb->complete(true, QStringLiteral("done"));
    state->updateUSBCreationFlag();
    // Once the only usb task has ended the flag drops, though the iso task is still running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 5000));
    EXPECT_FALSE(image->isCompleted());
}

TEST_F(CreateUSBTest, VolumeOfAnAPFSContainer)
{
    // Writing to one APFS volume replaces its whole container: every
    // question names the container's other volumes.
    const QString apfs = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--apfs"),
                                        QStringLiteral("Data,Media")});
    ASSERT_FALSE(apfs.isEmpty());
    const QString alpha = addDrive({QStringLiteral("Alpha")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    UserDefaults::standard().setBool(AppSettings::Keys::autoEjectUSB, true);
    start();
    // Data's identifier is that of its APFS volume, not "s2" of its drive, which is why the
    // warning uses it as it stands.
    const DiskInfo data = diskNamed(QStringLiteral("Data"));

    select(kSonoma, {QStringLiteral("Data"), QStringLiteral("Alpha")});
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
    EXPECT_EQ(state->alertMessage(),
              QStringLiteral("This will erase all data on the following disks: Data (%1), Alpha (%2s2). Data shares its "
                             "space with Media, which will be erased too. Are you sure you want to continue?")
                  .arg(data.deviceIdentifier, alpha));
    // The warning is closed without its action, so this multi-drive press writes nothing and the
    // single-drive run below starts clean.
    state->setShowAlert(false);

    select(kSonoma, {QStringLiteral("Data")});
    scripted->answers.push_back({0, false});
    state->createBootableUSB();
    ProgressManager *task = onlyTask();
    // The single-drive question ends with the same note about Media, worded for a question.
    EXPECT_TRUE(scripted->asked.first().informativeText.endsWith(
        QStringLiteral("\n\nNote: Data shares its space with Media, which would be erased too.")));
    // The volume moved to the container's physical store; it is found
    // there, verified, and its drive ejected.
    EXPECT_EQ(task->message(), QStringLiteral("Successfully created Bootable USB on Data! Verified: ") + kBoth.toLower()
                                   + QLatin1Char('.'));
    // The eject goes to s2 of the physical drive that held the container, where the written volume
    // now is.
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil")).contains(
        QStringList{QStringLiteral("diskutil"), QStringLiteral("eject"), apfs + QStringLiteral("s2")}));
    const QString listed = QString::fromUtf8(world.macsim({QStringLiteral("diskutil"), QStringLiteral("list")}).out);
    EXPECT_FALSE(listed.contains(QStringLiteral("/dev/") + apfs + QLatin1Char(' ')));
}

TEST_F(CreateUSBTest, ACachedSudoCredentialStillLeavesThePasswordToSudoAlone)
{
    // While sudo holds a credential, a sudo that may use it reads no
    // password: the line written for it would wait unread in the tool's
    // standard input. Both tools of the pseudo-terminal write are run.
    const QString alphaDisk = addDrive({QStringLiteral("Alpha")});
    const QString betaDisk = addDrive({QStringLiteral("Beta")});
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    start();
    // The simulated sudo is made to hold a credential, so it reads no password for the writes that
    // follow.
    ASSERT_EQ(world.macsim({QStringLiteral("sudo-credential"), QStringLiteral("3600")}).exitCode, 0);
    const QString password = QString::fromLatin1(MacWorld::kPassword);
    // Captures the program's log lines while it lives, so each case can search them for the
    // password.
    Utilities::LogCapture log;

    struct Case {
        QString installer;
        QString volume;
        QString tool;
        std::function<void()> confirm;
    };
    // The Mountain Lion case confirms the main-window warning; the Sonoma case needs nothing here,
    // its question being answered by the queued answer below.
    const QList<Case> cases = {
        {kSonoma, QStringLiteral("Alpha"), QStringLiteral("createinstallmedia"), [&] {}},
        {QStringLiteral("Install OS X Mountain Lion"), QStringLiteral("Beta"), QStringLiteral("asr"), [&] {
             confirmWarning(QStringLiteral("This will erase all data on the following disk: Beta (%1s2). "
                                           "Are you sure you want to continue?").arg(betaDisk));
         }},
    };
    int expectedTasks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool.toStdString());
        const qsizetype historyBefore = HistoryStore::shared().entries().size();
        select(c.installer, {c.volume});
        // Only the createinstallmedia case asks the erase-or-keep question, so only it gets an
        // answer; a spare answer would be left for a later question.
        if (c.tool == QLatin1String("createinstallmedia"))
            scripted->answers.push_back({0, false});
        state->createBootableUSB();
        c.confirm();
        // The pre-increment makes the totals 1 and then 2, as both cases add to the same list.
        waitForTasks(++expectedTasks);
        ProgressManager *task = state->activeTasks().last();
        EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
        EXPECT_EQ(callsOf(c.tool).size(), 1);

        // Tool input, output, the log and the history.
        for (const QStringList &input : world.unreadInputs())
            EXPECT_FALSE(input.join(QLatin1Char(' ')).contains(password)) << input.join(QLatin1Char(' ')).toStdString();
        for (const QStringList &call : world.calls())
            EXPECT_FALSE(call.join(QLatin1Char(' ')).contains(password));
        EXPECT_FALSE(task->fullTerminalOutput().contains(password));
        EXPECT_FALSE(task->terminalOutput().contains(password));
        for (const QString &line : log.texts())
            EXPECT_FALSE(line.contains(password)) << line.toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return HistoryStore::shared().entries().size() == historyBefore + 1; }, 10000));
        // The newest entry is at the front of the list, so first() is this case's write.
        const HistoryEntry entry = HistoryStore::shared().entries().first();
        EXPECT_FALSE(entry.title.contains(password));
        EXPECT_FALSE(entry.detail.contains(password));
        // The log file is read only when the entry has one; without it, only the entry's title and
        // detail are checked.
        if (const auto url = HistoryStore::shared().logURL(entry)) {
            const QString text = readAll(url->toLocalFile());
            EXPECT_TRUE(text.contains(QStringLiteral("Launching: ")));
            EXPECT_FALSE(text.contains(password));
        }
    }
    EXPECT_FALSE(alphaDisk.isEmpty());
}

// One write per drive. While a drive's Create Bootable USB waits in its
// check or its write, or the drive's eject runs, every flow that would erase
// it is refused at its press, with the drive named, and starts nothing.
TEST_F(CreateUSBTest, ADriveInUseIsRefusedByEveryFlowAtItsPress)
{
    // One drive per case, so that a held drive from an earlier case doesn't change a later one.
    for (const QString &name : {QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")})
        addDrive({name});
    start();
    enum class First { create, eject };
    struct Case {
        const char *name;
        QString volume;
        First first;
        // `macsim hold` arguments: the call that is held until released, and that keeps the drive
        // busy.
        QStringList held; // the stand-in run the first flow waits in
    };
    const Case cases[] = {
        {"its check", QStringLiteral("Alpha"), First::create, {QStringLiteral("diskutil"), QStringLiteral("info")}},
        {"its write", QStringLiteral("Beta"), First::create, {QStringLiteral("createinstallmedia")}},
        {"its eject", QStringLiteral("Gamma"), First::eject, {QStringLiteral("diskutil"), QStringLiteral("eject")}},
    };
    // Two installers, given to the multi-installer job directly, which takes the drive as an
    // argument.
    const QList<InstallerApp> twoInstallers{installerNamed(kSonoma), installerNamed(QStringLiteral("Install macOS Catalina"))};
    struct Flow {
        const char *name;
        std::function<void(const DiskInfo &)> press;
    };
    const Flow flows[] = {
        {"Create Bootable USB", [&](const DiskInfo &) { state->createBootableUSB(); }},
        {"Write Disk Image", [&](const DiskInfo &) { state->writeImageToUSB(); }},
        {"multi-installer job", [&](const DiskInfo &d) { state->createMultiInstallerUSB(twoInstallers, d); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world.clearCalls();
        scripted->asked.clear();
        // Totals taken before the case, so the checks below count only what this case adds.
        const qsizetype tasksBefore = state->activeTasks().size();
        const int dialogsBefore = passwordDialogs;
        const DiskInfo drive = diskNamed(c.volume);
        // Listed in both, so that the refresh after the last case's write
        // cannot put its drive back as the selection.
        state->setSelectedInstaller(installerNamed(kSonoma));
        state->setSelectedDisks({drive});
        state->setSelectedDisk(drive);
        // Arranges that the held call waits when it is made; exit code 0 only confirms the hold
        // was set.
        ASSERT_EQ(world.macsim(QStringList{QStringLiteral("hold")} + c.held).exitCode, 0);
        if (c.first == First::create) {
            // Answer 0 takes "Erase <volume>", so the create flow goes past its question and
            // reaches the held call.
            scripted->answers.push_back({0, false}); // "Erase <volume>"
            state->createBootableUSB();
        } else {
            state->ejectDisk(drive);
        }
        // Exit code 0 from `held` means the call is now waiting, so the drive is busy for sure
        // before the other flows are pressed.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return world.macsim({QStringLiteral("held"), c.held.first()}).exitCode == 0; }, 30000));

        for (const Flow &flow : flows) {
            SCOPED_TRACE(flow.name);
            state->setShowAlert(false);
            // Alert and message are read right after the press with no wait: the refusal must come
            // at the press itself.
            flow.press(drive);
            EXPECT_TRUE(state->isShowingAlert());
            EXPECT_EQ(state->alertTitle(), QStringLiteral("Disk In Use"));
            EXPECT_EQ(state->alertMessage(),
                      c.volume + QStringLiteral(" (") + drive.deviceIdentifier
                          + QStringLiteral(") is already in use: it is being written, checked or ejected, or another "
                                           "operation on it waits for an answer. Wait for that to finish, or cancel "
                                           "it, and try again."));
        }
        state->setShowAlert(false);

        // Releasing lets the first flow finish, so the drive is free again for the next case.
        ASSERT_EQ(world.macsim({QStringLiteral("release"), c.held.first()}).exitCode, 0);
        if (c.first == First::create) {
            waitForTasks(int(tasksBefore) + 1);
            EXPECT_TRUE(state->activeTasks().last()->completionSuccess()) << state->activeTasks().last()->message().toStdString();
        } else {
            // An ejected drive leaves the list; the refresh must also be over before the next case
            // reads the list.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                for (const DiskInfo &d : state->availableDisks())
                    if (d.volumeName == c.volume)
                        return false;
                return !state->isLoadingDisks();
            }, 30000));
        }
        // Every worker of the global pool must be done, so a late check doesn't reach into the
        // next case.
        ASSERT_TRUE(Dispatch::waitForGlobalIdle());
        QTest::qWait(100);
        // Only the first flow asked anything and wrote.
        const int written = c.first == First::create ? 1 : 0;
        EXPECT_EQ(scripted->asked.size(), written);
        EXPECT_EQ(passwordDialogs - dialogsBefore, written);
        // Write Disk Image never showed its file panel, and no multi-installer partitioning began.
        EXPECT_TRUE(scripted->panelsShown.isEmpty());
        EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")).size(), written);
        EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("partitionDisk")).isEmpty());
        EXPECT_EQ(state->activeTasks().size(), tasksBefore + written);
        scripted->answers.clear();
    }
}

namespace {

// Holds every worker of the global pool after its task has returned, with
// all the task captured still alive, until it goes: a busy machine's late
// worker, made certain.
class WorkersLinger
{
public:
    // Each worker of the global pool, once its task has returned, runs this hook and waits on the
    // shared future for up to 120 seconds, the limit keeping a worker from waiting forever.
    WorkersLinger()
    {
        // The shared future is copied into the hook, so every worker waits on the same state that
        // the single promise releases.
        std::shared_future<void> opened = m_open.get_future().share();
        Dispatch::setAfterGlobalTaskForTesting([opened] { opened.wait_for(std::chrono::seconds(120)); });
    }
    // The hook is removed first, so no task started later waits; set_value then releases every
    // worker already waiting.
    ~WorkersLinger()
    {
        Dispatch::setAfterGlobalTaskForTesting({});
        m_open.set_value();
    }
    // Copies are deleted: the promise can be set only once, and a copy would release the workers
    // at the wrong moment.
    WorkersLinger(const WorkersLinger &) = delete;
    WorkersLinger &operator=(const WorkersLinger &) = delete;

private:
    // Released only in the destructor, so the workers are held for as long as the object lives.
    std::promise<void> m_open;
};

} // namespace

// A flow that ends, whichever way, lets go of its drive there and then: the
// next press on the drive gets its own panel or question, never "Disk In
// Use" and never nothing, though the worker that checked the drive for the
// last flow has not finished.
TEST_F(CreateUSBTest, APressRightAfterAFlowEndsIsNeitherRefusedNorLost)
{
    addDrive({QStringLiteral("Alpha")});
    const QString image = world.path(QStringLiteral("/Images/Small.img"));
    const QString bigImage = world.path(QStringLiteral("/Images/Big.img"));
    QDir().mkpath(QFileInfo(image).path());
    // resize() makes sparse files without writing their bytes: 1 << 20 is 1,048,576 bytes, and 64
    // << 30 is 68,719,476,736 bytes, too large for the drive.
    for (const auto &[path, size] : {std::pair{image, qint64(1) << 20}, std::pair{bigImage, qint64(64) << 30}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size)); // sparse
    }
    start();
    select(kSonoma, {QStringLiteral("Alpha")});
    const QList<InstallerApp> twoInstallers{installerNamed(kSonoma), installerNamed(QStringLiteral("Install macOS Catalina"))};
    const auto create = [&] { state->createBootableUSB(); };
    const auto write = [&] { state->writeImageToUSB(); };
    const auto multi = [&] { state->createMultiInstallerUSB(twoInstallers, diskNamed(QStringLiteral("Alpha"))); };
    const QString createQuestion = QStringLiteral("Create the Install macOS Sonoma installer on Alpha?");

    struct Ending {
        const char *name;
        std::function<void()> press;
        // An empty list answers the panel with nothing, so it is cancelled; bigImage leads to the
        // size alert, and image goes on to the erase question.
        std::optional<QStringList> panel; // the panel's answer; none: no panel is asked
        QString question;                 // asked, and closed; empty: none
        QString alert;                    // the main window's alert it ends in; empty: none
    };
    const Ending endings[] = {
        {"Create Bootable USB, question closed", create, std::nullopt, createQuestion, {}},
        {"Write Disk Image, panel cancelled", write, QStringList{}, {}, {}},
        {"Write Disk Image, image larger than the drive", write, QStringList{bigImage}, {},
         QStringLiteral("Drive Too Small")},
        {"Write Disk Image, question closed", write, QStringList{image},
         QStringLiteral("Erase Alpha and write the image?"), {}},
        {"multi-installer job, question closed", multi, std::nullopt,
         QStringLiteral("Erase the entire drive and create a multi-installer drive?"), {}},
        {"Create Bootable USB once more", create, std::nullopt, createQuestion, {}},
    };
    // The workers stay held for the whole loop, so each press comes while the previous flow's
    // checking worker is still there.
    const WorkersLinger linger;
    for (const Ending &e : endings) {
        SCOPED_TRACE(e.name);
        state->setShowAlert(false);
        scripted->asked.clear();
        scripted->panelsShown.clear();
        // The panel's answer is queued only for the endings that open the panel.
        scripted->panelAnswers.clear();
        if (e.panel)
            scripted->panelAnswers.push_back(*e.panel);
        scripted->answers.clear();
        // Answer -1 presses no button: the question is closed, and the flow ends there.
        scripted->answers.push_back({-1, false});
        e.press();
        // The last step each ending reaches.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (state->isShowingAlert())
                    return true;
                if (!e.question.isEmpty())
                    return !scripted->asked.isEmpty();
                return !scripted->panelsShown.isEmpty();
            },
            30000))
            << "the press was lost";
        // Any alert must be the expected one; "Disk In Use" here would mean the previous flow had
        // not let go of the drive.
        EXPECT_EQ(state->isShowingAlert() ? state->alertTitle() : QString(), e.alert) << state->alertMessage().toStdString();
        EXPECT_EQ(scripted->panelsShown.size(), e.panel ? 1 : 0);
        EXPECT_EQ(scripted->asked.isEmpty() ? QString() : scripted->asked.first().messageText, e.question);
    }
    // No ending went as far as a password or a task.
    EXPECT_EQ(passwordDialogs, 0);
    EXPECT_TRUE(state->activeTasks().isEmpty());
}

// A drive is one drive under each of its names while a write holds it:
// another volume of its physical disk, and whatever volume a refresh lists
// on it meanwhile. Every flow pressed there is refused, and the drive is
// erased and written once.
TEST_F(CreateUSBTest, ADriveInUseIsBusyUnderEveryNameItHas)
{
    enum class First { create, write };
    struct Case {
        const char *name;
        // Options for the simulated add-disk command; each case gets its own drive.
        QStringList drive; // add-disk's options
        QString first;     // the volume the first flow writes
        First flow;
        bool formatWholeDrive;
        QStringList held; // the stand-in run the first flow waits in
        // The volume pressed while the drive is held: another volume of the drive, or a volume a
        // refresh lists under a new name.
        QString second;   // the volume pressed meanwhile, as a refresh lists it
    };
    const QString sixteen = QStringLiteral("16G");
    const Case cases[] = {
        {"another volume of the APFS volume's physical disk",
         {QStringLiteral("--size"), sixteen, QStringLiteral("--volume"), QStringLiteral("Plain:hfs:6G"),
          QStringLiteral("--apfs"), QStringLiteral("Ant:8G")},
         QStringLiteral("Ant"), First::create, false, {QStringLiteral("createinstallmedia")}, QStringLiteral("Plain")},
        {"the volume the whole-drive erase made",
         {QStringLiteral("--size"), sixteen, QStringLiteral("--apfs"), QStringLiteral("Depot")},
         QStringLiteral("Depot"), First::create, true, {QStringLiteral("createinstallmedia")},
         QStringLiteral("Untitled")},
        {"the volume the installer's own erase made",
         {QStringLiteral("--size"), sixteen, QStringLiteral("--apfs"), QStringLiteral("Archive")},
         QStringLiteral("Archive"), First::create, false, {QStringLiteral("diskutil"), QStringLiteral("eject")},
         kSonoma},
        {"the volume the image's restore made",
         {QStringLiteral("--size"), sixteen, QStringLiteral("--apfs"), QStringLiteral("Vault")},
         QStringLiteral("Vault"), First::write, false, {QStringLiteral("diskutil"), QStringLiteral("eject")},
         QStringLiteral("Restored")},
    };
    QHash<QString, QString> physicalDisks;
    // Drives are added before the state starts, so the start-up scan lists every first volume; the
    // map gives each drive's physical disk.
    for (const Case &c : cases)
        physicalDisks.insert(c.first, world.addDisk(c.drive));
    // Writes here are not verified and end with an eject, so the held eject in two of the cases is
    // reached.
    const QString image = startUnverifiedAndEjecting();
    ASSERT_FALSE(image.isEmpty());
    const QList<InstallerApp> twoInstallers{installerNamed(kSonoma), installerNamed(QStringLiteral("Install macOS Catalina"))};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString physical = physicalDisks.value(c.first);
        ASSERT_FALSE(physical.isEmpty());
        // Only the second case formats the whole drive, which makes the Untitled volume its press
        // is aimed at.
        UserDefaults::standard().setBool(AppSettings::Keys::autoFormatUSB, c.formatWholeDrive);
        world.clearCalls();
        scripted->asked.clear();
        scripted->panelsShown.clear();
        state->setShowAlert(false);
        const qsizetype tasksBefore = state->activeTasks().size();
        // Listed in both, so that the refresh after the last case's write
        // cannot take the selection away.
        const DiskInfo first = diskNamed(c.first);
        state->setSelectedInstaller(installerNamed(kSonoma));
        state->setSelectedDisks({first});
        state->setSelectedDisk(first);
        ASSERT_EQ(world.macsim(QStringList{QStringLiteral("hold")} + c.held).exitCode, 0);
        // Answer 0 is the first button of whichever question the first flow asks.
        scripted->answers.push_back({0, false}); // "Erase <volume>" or "Erase and Write"
        if (c.flow == First::create) {
            state->createBootableUSB();
        } else {
            // The Write Disk Image flow picks the restored image in its file panel before its own
            // question.
            scripted->panelAnswers.push_back({image});
            state->writeImageToUSB();
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return world.macsim({QStringLiteral("held"), c.held.first()}).exitCode == 0; }, 60000))
            << state->alertTitle().toStdString() << ": " << state->alertMessage().toStdString() << " / "
            << (state->activeTasks().size() > tasksBefore ? state->activeTasks().last()->message().toStdString()
                                                          : std::string("no task"));

        // A refresh during the hold lists the drive's volumes as they now are, so the second name
        // is the one a user would see and press.
        state->refreshDisks();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (state->isLoadingDisks())
                    return false;
                for (const DiskInfo &d : state->availableDisks())
                    if (d.volumeName == c.second && d.physicalDisks == QStringList{physical})
                        return true;
                return false;
            },
            30000))
            << [&] {
                   QStringList listed;
                   for (const DiskInfo &d : state->availableDisks())
                       listed.append(d.volumeName + QLatin1Char('=') + d.deviceIdentifier + QLatin1Char('@')
                                     + d.physicalDisks.join(QLatin1Char('+')));
                   return (physical + QStringLiteral(": ") + listed.join(QStringLiteral(", "))).toStdString();
               }();
        const DiskInfo second = diskNamed(c.second);
        struct Flow {
            const char *name;
            std::function<void()> press;
        };
        const Flow flows[] = {
            {"Create Bootable USB", [&] { state->createBootableUSB(); }},
            {"Write Disk Image", [&] { state->writeImageToUSB(); }},
            {"multi-installer job", [&] { state->createMultiInstallerUSB(twoInstallers, second); }},
        };
        for (const Flow &flow : flows) {
            SCOPED_TRACE(flow.name);
            state->setShowAlert(false);
            state->setSelectedInstaller(installerNamed(kSonoma));
            // The second volume is selected just before each press, since the flows act on the
            // selection.
            state->setSelectedDisks({second});
            state->setSelectedDisk(second);
            flow.press();
            EXPECT_TRUE(state->isShowingAlert());
            EXPECT_EQ(state->alertTitle(), QStringLiteral("Disk In Use"));
            EXPECT_TRUE(state->alertMessage().startsWith(c.second + QStringLiteral(" (") + second.deviceIdentifier
                                                         + QStringLiteral(") is already in use")))
                << state->alertMessage().toStdString();
        }
        state->setShowAlert(false);

        // Released, the first flow ends; the wait below needs its task complete and the flag down.
        ASSERT_EQ(world.macsim({QStringLiteral("release"), c.held.first()}).exitCode, 0);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return state->activeTasks().size() == tasksBefore + 1 && state->activeTasks().last()->isCompleted()
                    && !state->isCreatingUSB();
            },
            120000));
        EXPECT_TRUE(state->activeTasks().last()->completionSuccess())
            << state->activeTasks().last()->message().toStdString();
        // Every worker of the global pool must be done before the counts are taken and the next
        // case begins.
        ASSERT_TRUE(Dispatch::waitForGlobalIdle());
        // Only the first flow asked, erased and wrote.
        EXPECT_EQ(scripted->asked.size(), 1);
        EXPECT_EQ(scripted->panelsShown.size(), c.flow == First::write ? 1 : 0);
        EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")).size(), c.flow == First::create ? 1 : 0);
        EXPECT_EQ(callsOf(QStringLiteral("asr"), QStringLiteral("restore")).size(), c.flow == First::write ? 1 : 0);
        // Only the case that formats the whole drive runs eraseDisk.
        EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("eraseDisk")).size(), c.formatWholeDrive ? 1 : 0);
        EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("partitionDisk")).isEmpty());
        scripted->answers.clear();
        scripted->panelAnswers.clear();
    }
}

// A write that removes an APFS container frees the container's number, and
// the system gives the lowest free number to the next drive plugged in.
// That drive is another drive: at every step after the container went,
// neither its row nor a press on it says it is in use, while the drive
// being written stays in use in its rows and at a press alike.
TEST_F(CreateUSBTest, ADrivePluggedInUnderTheNumberAWriteFreedIsAnotherDrive)
{
    enum class Flow { create, write, multi };
    struct Case {
        const char *name;
        Flow flow;
        bool formatWholeDrive;
        QStringList held; // `macsim hold`'s arguments: the step the flow waits in
    };
    // Holding createinstallmedia stops the flow during its write; holding the eject stops it once
    // the write is over.
    const QStringList writing{QStringLiteral("createinstallmedia")};
    const QStringList ejecting{QStringLiteral("diskutil"), QStringLiteral("eject")};
    const Case cases[] = {
        {"Create Bootable USB, the whole-drive erase, writing", Flow::create, true, writing},
        {"Create Bootable USB, the whole-drive erase, ejecting", Flow::create, true, ejecting},
        {"Create Bootable USB, createinstallmedia's own erase done", Flow::create, false,
         {QStringLiteral("--after"), QStringLiteral("createinstallmedia")}},
        {"Create Bootable USB, createinstallmedia's own erase, ejecting", Flow::create, false, ejecting},
        {"Write Disk Image, asr's restore done", Flow::write, false,
         {QStringLiteral("--after"), QStringLiteral("asr"), QStringLiteral("restore")}},
        {"Write Disk Image, ejecting", Flow::write, false, ejecting},
        {"multi-installer job, writing the first volume", Flow::multi, false, writing},
        {"multi-installer job, making the Untitled volume", Flow::multi, false,
         {QStringLiteral("diskutil"), QStringLiteral("addPartition")}},
        {"multi-installer job, the final eject", Flow::multi, false, ejecting},
    };
    // The image and the settings serve every case; each case adds its own drive below.
    const QString image = startUnverifiedAndEjecting();
    ASSERT_FALSE(image.isEmpty());
    const QList<InstallerApp> twoInstallers{installerNamed(kSonoma), installerNamed(QStringLiteral("Install macOS Catalina"))};
    // The drive list as the main window shows it.
    DiskListView list(state.get());
    // A row shows the drive in use only when its in-use flag and its "(In Use)" badge agree;
    // rowUnmarked needs both clear.
    const auto rowMarked = [&](const QString &device) {
        DiskRow *row = list.rowFor(device);
        return row && row->isDiskInUse() && row->currentAppearance().badge == QStringLiteral("(In Use)");
    };
    const auto rowUnmarked = [&](const QString &device) {
        DiskRow *row = list.rowFor(device);
        return row && !row->isDiskInUse() && row->currentAppearance().badge.isEmpty();
    };
    // Selects the drive as both the single and the listed target, as the flows read either.
    const auto select = [&](const DiskInfo &drive) {
        state->setSelectedInstaller(installerNamed(kSonoma));
        state->setSelectedDisks({drive});
        state->setSelectedDisk(drive);
    };
    const auto press = [&](Flow flow, const DiskInfo &drive) {
        switch (flow) {
        case Flow::create: state->createBootableUSB(); break;
        case Flow::write: state->writeImageToUSB(); break;
        case Flow::multi: state->createMultiInstallerUSB(twoInstallers, drive); break;
        }
    };
    const auto listed = [&] {
        QStringList names;
        for (const DiskInfo &d : state->availableDisks())
            names.append(d.volumeName + QLatin1Char('=') + d.deviceIdentifier);
        return names.join(QStringLiteral(", ")).toStdString();
    };
    // Waits until the refresh is over and the list is as wanted, within 30 seconds.
    const auto refreshUntil = [&](const std::function<bool()> &listedAsWanted) {
        state->refreshDisks();
        return QTest::qWaitFor([&] { return !state->isLoadingDisks() && listedAsWanted(); }, 30000);
    };
    const auto isListed = [&](const QString &volume) {
        return std::any_of(state->availableDisks().cbegin(), state->availableDisks().cend(),
                           [&](const DiskInfo &d) { return d.volumeName == volume; });
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString volume = QStringLiteral("Depot");
        // The multi-installer case gets a larger drive; each case's drive holds one APFS volume
        // named Depot.
        const QString physical = world.addDisk({QStringLiteral("--size"),
                                                c.flow == Flow::multi ? QStringLiteral("64G") : QStringLiteral("16G"),
                                                QStringLiteral("--apfs"), volume});
        ASSERT_FALSE(physical.isEmpty());
        ASSERT_TRUE(refreshUntil([&] { return isListed(volume); })) << listed();
        const DiskInfo first = diskNamed(volume);
        // The APFS volume's whole-disk identifier is the container's, which differs from the
        // physical drive's, as the assertion checks.
        const QString container = wholeDiskIdentifier(first.deviceIdentifier);
        ASSERT_NE(container, physical);
        UserDefaults::standard().setBool(AppSettings::Keys::autoFormatUSB, c.formatWholeDrive);
        world.clearCalls();
        scripted->answers.clear();
        scripted->panelAnswers.clear();
        state->setShowAlert(false);
        const qsizetype tasksBefore = state->activeTasks().size();

        // With "--after" the tool's name is the second argument: {"--after", "asr", "restore"}
        // gives "asr", and {"diskutil", "eject"} gives "diskutil".
        const QString heldTool = c.held.first() == QLatin1String("--after") ? c.held.at(1) : c.held.first();
        ASSERT_EQ(world.macsim(QStringList{QStringLiteral("hold")} + c.held).exitCode, 0);
        select(first);
        // Answer 0 erases in the single-drive question, or confirms the multi-installer job's
        // plan.
        scripted->answers.push_back({0, false}); // erase, or the plan's confirmation
        if (c.flow == Flow::write)
            scripted->panelAnswers.push_back({image});
        press(c.flow, first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return world.macsim({QStringLiteral("held"), heldTool}).exitCode == 0; }, 120000))
            << state->alertTitle().toStdString() << ": " << state->alertMessage().toStdString();
        // The write removed the container: its number is free.
        ASSERT_NE(world.macsim({QStringLiteral("diskutil"), QStringLiteral("info"), container}).exitCode, 0);

        const QString newcomerDisk = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"),
                                                    QStringLiteral("--volume"), QStringLiteral("Newcomer")});
        // The next drive plugged in takes the number just freed, so the newcomer has the
        // identifier the container had.
        ASSERT_EQ(newcomerDisk, container);
        // The written drive's volumes now lie on its partitions.
        QStringList writtenSlices;
        // The volumes mounted on the written drive's slices are the written volumes, whatever
        // names the write gave them.
        for (const Slice &slice : slicesOf(world, physical))
            if (!slice.mountPoint.isEmpty())
                writtenSlices.append(slice.id);
        const auto writtenVolumes = [&] {
            QList<DiskInfo> found;
            for (const DiskInfo &d : state->availableDisks())
                if (writtenSlices.contains(d.deviceIdentifier))
                    found.append(d);
            return found;
        };
        // Both the newcomer and at least one written volume must be listed before the rows and
        // presses are checked.
        ASSERT_TRUE(refreshUntil([&] { return isListed(QStringLiteral("Newcomer")) && !writtenVolumes().isEmpty(); }))
            << listed() << " / " << writtenSlices.join(QLatin1Char(' ')).toStdString();
        const DiskInfo newcomer = diskNamed(QStringLiteral("Newcomer"));
        const QList<DiskInfo> written = writtenVolumes();

        // The drive being written: every volume of it in use, in its row
        // and at the press of every flow.
        for (const DiskInfo &d : written) {
            SCOPED_TRACE(d.volumeName.toStdString() + " " + d.deviceIdentifier.toStdString());
            // Each written volume's row shows the drive in use.
            EXPECT_TRUE(QTest::qWaitFor([&] { return rowMarked(d.deviceIdentifier); }, 10000));
            for (const Flow flow : {Flow::create, Flow::write, Flow::multi}) {
                state->setShowAlert(false);
                select(d);
                // Each press on a written volume is refused at the press, with that volume named.
                press(flow, d);
                EXPECT_TRUE(state->isShowingAlert());
                EXPECT_EQ(state->alertTitle(), QStringLiteral("Disk In Use"));
                EXPECT_TRUE(state->alertMessage().startsWith(d.volumeName + QStringLiteral(" (") + d.deviceIdentifier
                                                             + QStringLiteral(") is already in use")))
                    << state->alertMessage().toStdString();
            }
        }

        // The newcomer: free in its row, and every flow goes on to its
        // question or panel, closed there.
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowUnmarked(newcomer.deviceIdentifier); }, 10000));
        for (const Flow flow : {Flow::create, Flow::write, Flow::multi}) {
            state->setShowAlert(false);
            const qsizetype asked = scripted->asked.size();
            const qsizetype panels = scripted->panelsShown.size();
            select(newcomer);
            press(flow, newcomer);
            // The newcomer's press goes on to its panel or its question, or ends in an alert,
            // which the check below rejects.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return state->isShowingAlert() || scripted->asked.size() > asked
                        || scripted->panelsShown.size() > panels;
                },
                30000));
            EXPECT_FALSE(state->isShowingAlert())
                << state->alertTitle().toStdString() << ": " << state->alertMessage().toStdString();
            // Write Disk Image opens its file panel and asks nothing, since no image answer is
            // queued; the other flows each ask one question.
            EXPECT_EQ(scripted->panelsShown.size() - panels, qsizetype(flow == Flow::write ? 1 : 0));
            EXPECT_EQ(scripted->asked.size() - asked, qsizetype(flow == Flow::write ? 0 : 1));
            // In use while its question was open; free again once it closed.
            EXPECT_TRUE(QTest::qWaitFor([&] { return rowUnmarked(newcomer.deviceIdentifier); }, 10000));
        }
        state->setShowAlert(false);

        ASSERT_EQ(world.macsim({QStringLiteral("release"), heldTool}).exitCode, 0);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The write may still be running in the drive write or in the USB flag after its
                // task has ended, so both must be down.
                if (state->isDriveWriteRunning() || state->isCreatingUSB())
                    return false;
                for (ProgressManager *task : state->activeTasks().mid(tasksBefore))
                    if (!task->isCompleted())
                        return false;
                return true;
            },
            180000));
        for (ProgressManager *task : state->activeTasks().mid(tasksBefore))
            EXPECT_TRUE(task->completionSuccess()) << task->taskName().toStdString() << ": " << task->message().toStdString();
        // The multi-installer job runs createinstallmedia once per installer, two in all; Write
        // Disk Image runs none.
        EXPECT_EQ(callsOf(QStringLiteral("createinstallmedia")).size(),
                  c.flow == Flow::create ? 1 : c.flow == Flow::multi ? 2 : 0);
        EXPECT_EQ(callsOf(QStringLiteral("asr"), QStringLiteral("restore")).size(), c.flow == Flow::write ? 1 : 0);
        // The newcomer was left as it was.
        const QList<Slice> slices = slicesOf(world, newcomerDisk);
        // The newcomer's slice keeps its identifier, its name and its mount point.
        EXPECT_TRUE(std::any_of(slices.cbegin(), slices.cend(), [&](const Slice &slice) {
            return slice.id == newcomer.deviceIdentifier && slice.name == QStringLiteral("Newcomer")
                && slice.mountPoint == QStringLiteral("/Volumes/Newcomer");
        })) << sliceNames(slices).join(QStringLiteral(", ")).toStdString();
        // Both drives leave, so that the next case's drive gets these numbers.
        ASSERT_EQ(world.macsim({QStringLiteral("remove-disk"), newcomerDisk}).exitCode, 0);
        ASSERT_NE(world.macsim({QStringLiteral("diskutil"), QStringLiteral("info"), physical}).exitCode, 0)
            << "the written drive was not ejected";
        ASSERT_TRUE(refreshUntil([&] { return !isListed(QStringLiteral("Newcomer")) && !isListed(volume); })) << listed();
        // Every worker of the global pool is done before the next case adds its drive.
        Dispatch::waitForGlobalIdle();
    }
}
