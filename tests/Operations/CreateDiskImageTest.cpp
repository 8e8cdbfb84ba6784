// Create Disk Image from the request on a simulated Mac: the checks and
// questions in their order, the free-space rule, the save panel, the
// forced unmount, the password, and real builds with the stand-in tools
// reported in the build's own task.
#include "Operations/AppState.h"

#include "Discovery/DiskUtility.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/HistoryStore.h"
#include "support/AppStateFixture.h"
#include "support/MacWorld.h"
#include "support/QStringPrinting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using F = AppSettings::ImageFormat;

const QString kSonoma = QStringLiteral("Install macOS Sonoma");
const QString kCatalina = QStringLiteral("Install macOS Catalina");
const QString kElCapitan = QStringLiteral("Install OS X El Capitan");
const QString kMountainLion = QStringLiteral("Install OS X Mountain Lion");
// Appended to a success message when the build checked its image: the default build's message ends
// with it, and the case with verification set to "off" ends without it.
const QString kVerified = QStringLiteral(" \u2014 verified");

// The first bytes of a file (images are gigabytes, mostly holes).
QByteArray readFile(const QString &path)
{
    // Only 64 bytes are read, which is enough to tell "old contents" (12 bytes) from a rebuilt
    // image. A file that cannot be opened reads as an empty array, which also differs from the old
    // contents.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(64) : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders first, so a file can be placed in a folder the world does not
    // have yet. The mkpath result is ignored; only the open and the full-length write decide the
    // return value.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// What the state's alert showed.
struct Alert {
    QString title;
    QString message;
    QString primary;
    AlertButton::Style primaryStyle = AlertButton::Style::defaultAction;
    // Empty: no second button.
    QString secondary;
    // Compares all five fields, so a test also fails when only the primary button's style or the
    // second button differs.
    bool operator==(const Alert &) const = default;
};

// gtest uses this printer for failure messages. The style prints as its integer value, and an
// empty secondary prints as nothing after the last bar.
std::ostream &operator<<(std::ostream &out, const Alert &a)
{
    return out << "[" << a.title.toStdString() << " | " << a.message.toStdString() << " | "
               << a.primary.toStdString() << " " << int(a.primaryStyle) << " | " << a.secondary.toStdString() << "]";
}

// A single-button alert: the primary button is "OK" with the default style, and there is no second
// button.
Alert okAlert(const QString &title, const QString &message)
{
    return {title, message, QStringLiteral("OK"), AlertButton::Style::defaultAction, QString()};
}

class CreateDiskImageTest : public AppStateFixture
{
protected:
    // The password answer is queued before the state starts, so the first privileged prompt of any
    // test gets MacWorld::kPassword. Every test then starts with Sonoma selected.
    void SetUp() override
    {
        prepareWorld("1");
        answerPassword(QString::fromLatin1(MacWorld::kPassword));
        startState();
        state->setSelectedInstaller(installerNamed(kSonoma));
    }
    void TearDown() override
    {
        // When state is null there is no build to wait for, and only the platform is restored.
        if (state) {
            // No build may still run when the state goes.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 60000));
            // After the build flag drops, queued background work and its main-thread answers still
            // have to finish before the state is destroyed.
            Dispatch::waitForGlobalIdle();
            QTest::qWait(50);
            state.reset();
        }
        // Undoes the slower step times (50, 100 and 200 ms) that some tests set, so the next test
        // runs its tools at the fast pace again.
        qputenv("MACSIM_STEP_MS", "1");
        restorePlatform();
    }

    // desktop() gives the desktop as a macOS path. desktopFile joins a name onto the unconverted
    // SystemPaths::desktop(), which is the form QFileInfo and the task's output URL are compared
    // against here.
    QString desktop() const { return SystemPaths::unmap(SystemPaths::desktop()); }
    QString desktopFile(const QString &name) const { return SystemPaths::desktop() + QLatin1Char('/') + name; }

    static void setFormat(F format)
    {
        // The state reads this key when a request starts. Changing it during a build leaves that
        // build's name and message alone, as
        // ChangingTheFormatDuringABuildDoesNotRenameWhatWasBuilt checks.
        UserDefaults::standard().setString(AppSettings::Keys::imageFormat, AppSettings::rawValue(format));
    }

    // The device of the volume mounted at a macOS path.
    QString deviceAt(const QString &mountPoint) const
    {
        // When no volume is found at the mount point, the failure is recorded with that path and
        // an empty device is returned.
        const auto device = DiskUtility::deviceIdentifier(mountPoint);
        EXPECT_TRUE(device.has_value()) << mountPoint.toStdString();
        return device.value_or(QString());
    }
    // What "diskutil info" reports as the volume's free space.
    void setFreeSpace(const QString &device, qint64 bytes) const
    {
        // Makes the simulated diskutil report this many free bytes for the device, so the
        // free-space check can be driven to either side of its limit.
        ASSERT_EQ(world.macsim({QStringLiteral("override"), device, QStringLiteral("FreeSpace"), QStringLiteral("int"),
                                QString::number(bytes)})
                      .exitCode,
                  0);
    }
    void hideFreeSpace(const QString &device) const
    {
        // Makes diskutil leave FreeSpace out for the device. The request then treats the space as
        // sufficient and goes on.
        ASSERT_EQ(world.macsim({QStringLiteral("override"), device, QStringLiteral("FreeSpace"), QStringLiteral("hide")})
                      .exitCode,
                  0);
    }

    Alert shownAlert() const
    {
        // Reads the state's current alert fields. The secondary stays empty when the alert has no
        // second button, matching how okAlert builds its expectations.
        Alert a;
        a.title = state->alertTitle();
        a.message = state->alertMessage();
        a.primary = state->alertPrimaryButton().title;
        a.primaryStyle = state->alertPrimaryButton().style;
        if (state->alertSecondaryButton())
            a.secondary = state->alertSecondaryButton()->title;
        return a;
    }
    // The alert once it shows (the free-space step answers on a later turn).
    std::optional<Alert> waitForAlert(int timeoutMs = 10000) const
    {
        // Returns nullopt on timeout. Compared against an Alert with ASSERT_EQ, nullopt is never
        // equal, so a missing alert fails the test.
        if (!QTest::qWaitFor([&] { return state->isShowingAlert(); }, timeoutMs))
            return std::nullopt;
        return shownAlert();
    }
    // Presses a button of the shown alert as the window does.
    void press(bool primary)
    {
        // The alert is hidden before the button's action runs. An action that shows a new alert,
        // such as "Unmount Failed", therefore leaves that alert up instead of having it cleared
        // afterwards.
        const AlertButton button = primary ? state->alertPrimaryButton() : state->alertSecondaryButton().value();
        state->setShowAlert(false);
        if (button.action)
            button.action();
    }
    // Lets the request's background step and its answer run.
    static void settle()
    {
        // Waits for the background queues to go idle, then spins the event loop for 50 ms so the
        // answers they posted to the main thread are handled.
        Dispatch::waitForGlobalIdle();
        QTest::qWait(50);
    }

    ProgressManager *waitForTask()
    {
        // Expects exactly one task card and returns the newest one. Tests that build more than
        // once remove the previous card first, so this count still holds.
        const QList<ProgressManager *> tasks = waitForTaskCount(1);
        return tasks.isEmpty() ? nullptr : tasks.last();
    }
    static bool waitForCompletion(ProgressManager *task, int timeoutMs = 120000)
    {
        // A cancelled task leaves the list and may be deleted. The QPointer turns that into a
        // false result instead of a dangling pointer, so the result is true only if the task
        // completed and still exists.
        QPointer<ProgressManager> guard(task);
        return QTest::qWaitFor([&] { return !guard || guard->isCompleted(); }, timeoutMs) && guard;
    }
    // One request to its end: the task, completed.
    ProgressManager *buildOnce()
    {
        state->createDiskImage();
        ProgressManager *task = waitForTask();
        if (!task)
            return nullptr;
        EXPECT_TRUE(waitForCompletion(task));
        // The creating flag drops after the task completes, possibly on a later turn, so it gets
        // its own short wait.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 5000));
        return task;
    }
};

} // namespace

TEST_F(CreateDiskImageTest, DefaultSettingsBuildAVerifiedISOOnTheDesktop)
{
    // Messages are collected from the moment the card appears, so the build's very first message
    // is captured too.
    QStringList messages;
    bool watched = false;
    QObject::connect(state.get(), &AppState::activeTasksChanged, state.get(), [&] {
        // Hooks only the first card, and only once; later list changes, such as a card's removal,
        // add no second connection.
        if (state->activeTasks().size() != 1 || watched)
            return;
        watched = true;
        ProgressManager *task = state->activeTasks().first();
        QObject::connect(task, &ProgressManager::messageChanged, task, [&messages, task] {
            messages.append(task->message());
        });
    });
    // Saved so the test can show that the build reports through its own task and leaves the
    // application's current task untouched.
    const QString currentMessage = state->progressManager()->message();

    state->createDiskImage();
    ProgressManager *task = waitForTask();
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(state->isCreatingISO());
    // Name, installer, target folder, operation type and output URL are all on the task as soon as
    // it appears, before the build finishes.
    EXPECT_EQ(task->taskName(), QStringLiteral("Creating ISO for ") + kSonoma);
    EXPECT_EQ(task->installerName(), kSonoma);
    EXPECT_EQ(task->targetName(), QStringLiteral("Desktop"));
    EXPECT_EQ(task->operationType(), QStringLiteral("iso"));
    ASSERT_NE(task->installer(), nullptr);
    EXPECT_EQ(task->installer()->path(), installerNamed(kSonoma).path());
    EXPECT_EQ(task->outputFileURL(), QUrl::fromLocalFile(desktopFile(kSonoma + QStringLiteral(".iso"))));

    ASSERT_TRUE(waitForCompletion(task));
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_EQ(task->message(), QStringLiteral("Bootable ISO saved to Desktop") + kVerified);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 5000));
    EXPECT_EQ(messages.value(0), QStringLiteral("Preparing disk image creation..."));
    EXPECT_EQ(messages.last(), task->message());
    EXPECT_TRUE(QFileInfo(desktopFile(kSonoma + QStringLiteral(".iso"))).size() > 0);
    // The card stays until the user dismisses it; the current task is not touched.
    EXPECT_TRUE(state->activeTasks().contains(task));
    // Exactly one privileged prompt was shown for the whole build.
    EXPECT_EQ(passwordDialogs, 1);
    EXPECT_FALSE(state->progressManager()->isCompleted());
    EXPECT_EQ(state->progressManager()->message(), currentMessage);
    // The password is no longer held by the task once the build has ended.
    EXPECT_FALSE(task->privilegedPassword().has_value());
    EXPECT_FALSE(state->isShowingAlert());
}

TEST_F(CreateDiskImageTest, TheMessageEndsWithTheBuildsSummary)
{
    // Each case sets the format and verify level, optionally removes qemu-img, and gives the exact
    // message expected, summary included.
    struct Case {
        F format;
        QString verify;
        bool withoutQemuImg;
        QString message;
    };
    const QList<Case> cases{
        // Nothing to add: the message ends after the folder.
        {F::iso, QStringLiteral("off"), false, QStringLiteral("Bootable ISO saved to Desktop")},
        {F::vmdk, QStringLiteral("quick"), true,
         QStringLiteral("Bootable VMDK saved to Desktop") + kVerified
             + QStringLiteral(" \u2014 keep %1.vmdk and %1-flat.vmdk together \u2014 Add it to the VM as an existing "
                              "hard disk (SATA), use EFI firmware, and choose it as the startup disk.")
                   .arg(kSonoma)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(AppSettings::rawValue(c.format).toStdString());
        setFormat(c.format);
        UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, c.verify);
        // Shows that VMDK, with its flat-file advice in the message, is still written once
        // qemu-img is gone.
        if (c.withoutQemuImg) {
            ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove")}).exitCode, 0);
        }
        ProgressManager *task = buildOnce();
        ASSERT_NE(task, nullptr);
        EXPECT_TRUE(task->completionSuccess());
        EXPECT_EQ(task->message(), c.message);
        EXPECT_TRUE(QFileInfo::exists(desktopFile(kSonoma + QLatin1Char('.') + AppSettings::rawValue(c.format))));
        // Removing the card lets the next case's buildOnce see exactly one task again.
        state->removeTask(task->id());
    }
}

TEST_F(CreateDiskImageTest, ChangingTheFormatDuringABuildDoesNotRenameWhatWasBuilt)
{
    // Slows each tool step to 50 ms, so the build is still running when the format changes.
    qputenv("MACSIM_STEP_MS", "50");
    setFormat(F::dmg);
    state->createDiskImage();
    ProgressManager *task = waitForTask();
    ASSERT_NE(task, nullptr);
    // Waits until the build is at least 10% through, so the format change lands mid-build rather
    // than before the request reads it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->percentage() >= 10 || task->isCompleted(); }, 60000));
    setFormat(F::vhdx);
    ASSERT_TRUE(waitForCompletion(task));
    EXPECT_EQ(task->taskName(), QStringLiteral("Creating DMG for ") + kSonoma);
    EXPECT_EQ(task->message(), QStringLiteral("Bootable DMG saved to Desktop") + kVerified);
}

TEST_F(CreateDiskImageTest, TheSavePanelChoosesTheFile)
{
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, true);

    // Cancelled: nothing happens, not even an alert.
    scripted->panelAnswers.push_back({});
    state->createDiskImage();
    settle();
    ASSERT_EQ(scripted->panelsShown.size(), 1);
    const ModalAlert::PanelRequest panel = scripted->panelsShown.first();
    EXPECT_EQ(panel.kind, ModalAlert::PanelRequest::Kind::Save);
    EXPECT_EQ(panel.title, QStringLiteral("Save Bootable ISO"));
    EXPECT_EQ(panel.suggestedName, kSonoma + QStringLiteral(".iso"));
    // A macOS path: the panel opens it inside the simulated Mac.
    EXPECT_EQ(QDir::cleanPath(panel.directory), SystemPaths::unmap(QDir::cleanPath(SystemPaths::desktop())));
    EXPECT_EQ(panel.allowedExtensions, QStringList{QStringLiteral("iso")});
    EXPECT_FALSE(state->isShowingAlert());
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_FALSE(state->isCreatingISO());

    // An existing file chosen in the panel: the panel asked already.
    const QString chosen = world.path(QStringLiteral("/Users/Shared/Mine.iso"));
    ASSERT_TRUE(writeFile(chosen, "old contents"));
    scripted->panelAnswers.push_back({chosen});
    ProgressManager *task = buildOnce();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(scripted->panelsShown.size(), 2);
    // No "File Already Exists" question: a file chosen in the save panel counts as already
    // confirmed.
    EXPECT_FALSE(state->isShowingAlert());
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    // The target name is the chosen folder's last component, "Shared", not the desktop.
    EXPECT_EQ(task->targetName(), QStringLiteral("Shared"));
    EXPECT_EQ(task->message(), QStringLiteral("Bootable ISO saved to Shared") + kVerified);
    EXPECT_NE(readFile(chosen), QByteArray("old contents"));
    EXPECT_GT(QFileInfo(chosen).size(), 1000);
    EXPECT_FALSE(QFileInfo::exists(desktopFile(kSonoma + QStringLiteral(".iso"))));
}

// Every alert before the task, each reached with the faults of the later
// checks present too (VHDX without qemu-img, no free space, the save panel
// on), so that each row also shows that nothing after its check ran.
TEST_F(CreateDiskImageTest, ChecksBeforeAnyPanelInTheirOrder)
{
    // Later-check faults set up once for all rows: qemu-img removed, the panel turned on, and zero
    // free space on the root volume.
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove")}).exitCode, 0);
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, true);
    setFreeSpace(deviceAt(QStringLiteral("/")), 0);
    const QString qemuMessage = QStringLiteral(
        "Fernolith writes %1 disks with qemu-img, which isn't installed. Install it with Homebrew (brew install qemu), "
        "or choose VMDK, VDI, VHD or Raw in Settings \u203A Disks & Images \u2014 Fernolith writes those by itself.");
    const InstallerApp sonoma = installerNamed(kSonoma);
    // A copy of Sonoma whose name is "..", which cannot serve as a file name; everything else
    // stays the same.
    const InstallerApp dotted(QUuid::createUuid(), sonoma.url(), QStringLiteral(".."), sonoma.version(),
                              sonoma.buildNumber(), sonoma.macOSVersion(), sonoma.sortableVersion(), sonoma.size(),
                              QIcon(), sonoma.source());

    struct Row {
        const char *what;
        std::optional<InstallerApp> installer;
        F format;
        QString removeInside; // a file of the installer to remove first
        Alert alert;
    };
    const QList<Row> rows{
        {"no installer", std::nullopt, F::vhdx, {}, okAlert(QStringLiteral("Error"), QStringLiteral("No installer selected"))},
        {"a name that is no file name", dotted, F::vhdx, {},
         okAlert(QStringLiteral("Invalid Installer"), QStringLiteral("Cannot create a disk image from this installer"))},
        {"10.11 without createinstallmedia (InstallESD.dmg present)", installerNamed(kElCapitan), F::vhdx,
         QStringLiteral("Contents/Resources/createinstallmedia"),
         okAlert(QStringLiteral("Invalid Installer"), QStringLiteral("Cannot create a disk image from this installer"))},
        {"10.8 without InstallESD.dmg", installerNamed(kMountainLion), F::vhdx,
         QStringLiteral("Contents/SharedSupport/InstallESD.dmg"),
         okAlert(QStringLiteral("Invalid Installer"), QStringLiteral("InstallESD.dmg not found in this installer"))},
        {"the installer check", installerNamed(kCatalina), F::vhdx, QStringLiteral("Contents/Info.plist"),
         okAlert(QStringLiteral("Installer Problem"),
                 kCatalina + QStringLiteral(" is damaged (its Info.plist is missing). Download it again."))},
        // Sonoma has no InstallESD.dmg and is not asked for one.
        {"VHDX without qemu-img", sonoma, F::vhdx, {},
         okAlert(QStringLiteral("VHDX Needs qemu-img"), qemuMessage.arg(QStringLiteral("VHDX")))},
        {"QCOW2 without qemu-img", sonoma, F::qcow2, {},
         okAlert(QStringLiteral("QCOW2 Needs qemu-img"), qemuMessage.arg(QStringLiteral("QCOW2")))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the previous row's alert, so the assertion below can only pass on this row's own
        // alert.
        state->setShowAlert(false);
        state->setSelectedInstaller(row.installer);
        if (!row.removeInside.isEmpty()) {
            // Each row that removes a file uses a different installer, so no removal affects a
            // later row, and Sonoma stays whole for the qemu-img rows.
            ASSERT_TRUE(QFile::remove(SystemPaths::map(row.installer->path()) + QLatin1Char('/') + row.removeInside));
        }
        setFormat(row.format);
        state->createDiskImage();
        // Every check here answers at once.
        ASSERT_TRUE(state->isShowingAlert());
        EXPECT_EQ(shownAlert(), row.alert);
        // Checked again after settling, to show that no later background step replaced the alert,
        // opened a panel or started a task.
        settle();
        EXPECT_EQ(shownAlert(), row.alert);
        EXPECT_TRUE(scripted->panelsShown.isEmpty());
        EXPECT_TRUE(state->activeTasks().isEmpty());
        EXPECT_FALSE(state->isCreatingISO());
    }
}

TEST_F(CreateDiskImageTest, FormatsWrittenWithoutQemuImgGoOnToThePanel)
{
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove")}).exitCode, 0);
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, true);
    // Each case cancels the panel, so no build runs. A case passes when the request gets as far as
    // the panel without an alert.
    const QList<std::pair<InstallerApp, F>> cases{
        {installerNamed(kSonoma), F::vmdk}, {installerNamed(kSonoma), F::vdi},
        {installerNamed(kSonoma), F::vhd},  {installerNamed(kSonoma), F::img},
        // An installer before 10.9 without createinstallmedia.
        {installerNamed(kMountainLion), F::iso},
    };
    for (const auto &[installer, format] : cases) {
        SCOPED_TRACE(AppSettings::rawValue(format).toStdString());
        state->setSelectedInstaller(installer);
        setFormat(format);
        scripted->panelAnswers.push_back({});
        const qsizetype before = scripted->panelsShown.size();
        state->createDiskImage();
        // The panel is shown within the createDiskImage call itself, so its count can be checked
        // without settling first.
        ASSERT_EQ(scripted->panelsShown.size(), before + 1);
        EXPECT_EQ(scripted->panelsShown.last().title,
                  QStringLiteral("Save Bootable ") + AppSettings::shortName(format));
        EXPECT_EQ(scripted->panelsShown.last().suggestedName,
                  installer.name() + QLatin1Char('.') + AppSettings::rawValue(format));
        EXPECT_FALSE(state->isShowingAlert());
    }
}

TEST_F(CreateDiskImageTest, TheFreeSpaceRule)
{
    // For a size of 1000, ISO needs twice the size plus 2,024,288,000 bytes (524,288,000 +
    // 1,500,000,000), and CDR and DMG need the same. The six formats in the loop need three times
    // the size plus that amount: 3000 + 2,024,288,000.
    EXPECT_EQ(AppState::diskImageSpaceNeeded(1000, F::iso), 2000 + 524'288'000 + 1'500'000'000);
    EXPECT_EQ(AppState::diskImageSpaceNeeded(1000, F::cdr), 2000 + 2'024'288'000);
    EXPECT_EQ(AppState::diskImageSpaceNeeded(1000, F::dmg), 2000 + 2'024'288'000);
    for (F format : {F::vmdk, F::vdi, F::vhd, F::vhdx, F::qcow2, F::img})
        EXPECT_EQ(AppState::diskImageSpaceNeeded(1000, format), 3000 + 2'024'288'000);

    addDrive({QStringLiteral("Tiny")}, QStringLiteral("8G"));
    const QString tiny = deviceAt(QStringLiteral("/Volumes/Tiny"));
    const QString root = deviceAt(QStringLiteral("/"));
    const InstallerApp sonoma = installerNamed(kSonoma);
    ASSERT_GT(sonoma.size(), 0);
    // The ISO, CDR and DMG need (twice) and the other formats' need (thrice) for Sonoma's real
    // size. The cases below sit just below, exactly at, and just above these values.
    const qint64 twice = 2 * sonoma.size() + 2'024'288'000;
    const qint64 thrice = 3 * sonoma.size() + 2'024'288'000;

    EXPECT_EQ(AppState::nearestExistingFolder(QStringLiteral("/Volumes/Tiny")), QStringLiteral("/Volumes/Tiny"));
    // A folder that does not exist yet is measured at its nearest existing ancestor: the volume
    // root here, or "/" when no part of the path exists.
    EXPECT_EQ(AppState::nearestExistingFolder(QStringLiteral("/Volumes/Tiny/Not/Yet/")), QStringLiteral("/Volumes/Tiny"));
    EXPECT_EQ(AppState::nearestExistingFolder(QStringLiteral("/Nowhere/At/All")), QStringLiteral("/"));

    struct Case {
        F format;
        std::optional<qint64> free; // none: not reported
        bool room;
    };
    // There is room only when free space exceeds the need: at exactly twice there is none, at
    // twice + 1 there is. Hidden free space always counts as room.
    const QList<Case> cases{
        {F::iso, twice - 1, false},   {F::iso, twice, false},     {F::iso, twice + 1, true},
        {F::dmg, twice, false},       {F::cdr, twice + 1, true},  {F::vmdk, twice + 1, false},
        {F::vmdk, thrice, false},     {F::vmdk, thrice + 1, true}, {F::img, thrice, false},
        {F::qcow2, thrice + 1, true}, {F::iso, 0, false},          {F::vmdk, std::nullopt, true},
    };
    // The root volume has all the room it needs meanwhile: the folder's own
    // volume (the longest mount point) is the one that counts.
    setFreeSpace(root, 4 * thrice);
    for (const Case &c : cases) {
        SCOPED_TRACE(AppSettings::rawValue(c.format).toStdString() + " "
                     + (c.free ? std::to_string(*c.free) : std::string("hidden")));
        setFormat(c.format);
        if (c.free)
            setFreeSpace(tiny, *c.free);
        else
            hideFreeSpace(tiny);
        // The existing folder and the not-yet-created one under it must give the same answer,
        // since both resolve to Tiny.
        for (const QString &folder : {QStringLiteral("/Volumes/Tiny"), QStringLiteral("/Volumes/Tiny/Not/Yet")})
            EXPECT_EQ(AppState::hasSpaceForDiskImage(sonoma, QUrl::fromLocalFile(folder)), c.room)
                << folder.toStdString();
        // /Users/Shared lies on the root volume, which was given four times the largest need, so
        // it has room in every case.
        EXPECT_TRUE(AppState::hasSpaceForDiskImage(sonoma, QUrl::fromLocalFile(QStringLiteral("/Users/Shared"))));
    }
}

TEST_F(CreateDiskImageTest, AMissingFolderIsMeasuredOnItsAncestorAndMadeByTheBuild)
{
    const QString home = SystemPaths::unmap(SystemPaths::home());
    const QString folder = home + QStringLiteral("/Made/Here");
    UserDefaults::standard().setString(AppSettings::Keys::imageOutputFolder, folder);
    const QString root = deviceAt(QStringLiteral("/"));
    // Setting the root's free space to exactly this need means no room, because the rule requires
    // strictly more.
    const qint64 needed = AppState::diskImageSpaceNeeded(installerNamed(kSonoma).size(), F::iso);

    setFreeSpace(root, needed);
    state->createDiskImage();
    const std::optional<Alert> alert = waitForAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(*alert, okAlert(QStringLiteral("Insufficient Disk Space"),
                              QStringLiteral("Not enough free space in Here to create the disk image. Free up some "
                                             "space or choose another folder in Settings \u203A Disks & Images.")));
    settle();
    EXPECT_TRUE(state->activeTasks().isEmpty());
    // A refused request does not create the missing output folder.
    EXPECT_FALSE(QFileInfo::exists(world.path(folder)));

    // A volume that does not report its free space lets the request go on.
    state->setShowAlert(false);
    hideFreeSpace(root);
    ProgressManager *task = buildOnce();
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_EQ(task->message(), QStringLiteral("Bootable ISO saved to Here") + kVerified);
    // The build created the missing folders and wrote the image inside them.
    EXPECT_TRUE(QFileInfo::exists(world.path(folder + QLatin1Char('/') + kSonoma + QStringLiteral(".iso"))));
    EXPECT_FALSE(state->isShowingAlert());
}

TEST_F(CreateDiskImageTest, AnExistingFileIsReplacedOnlyWhenAsked)
{
    const QString file = desktopFile(kSonoma + QStringLiteral(".iso"));
    ASSERT_TRUE(writeFile(file, "old contents"));
    // Replacing is marked destructive, and Cancel is the second button, whose own style is checked
    // separately below.
    const Alert question{QStringLiteral("File Already Exists"),
                         QStringLiteral("\u201C%1.iso\u201D already exists in Desktop. Do you want to replace it?").arg(kSonoma),
                         QStringLiteral("Replace"), AlertButton::Style::destructive, QStringLiteral("Cancel")};

    state->createDiskImage();
    ASSERT_EQ(waitForAlert(), question);
    EXPECT_EQ(state->alertSecondaryButton()->style, AlertButton::Style::cancel);
    press(false);
    settle();
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_FALSE(state->isShowingAlert());
    // Cancel left the old file untouched and started no task.
    EXPECT_EQ(readFile(file), QByteArray("old contents"));

    state->createDiskImage();
    ASSERT_EQ(waitForAlert(), question);
    press(true);
    ProgressManager *task = waitForTask();
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(waitForCompletion(task));
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_NE(readFile(file), QByteArray("old contents"));
    EXPECT_FALSE(state->isShowingAlert());
}

TEST_F(CreateDiskImageTest, AVolumeInTheWayIsUnmountedWhenTheUserAgrees)
{
    // A drive named like the installer, which mounts a volume at /Volumes/Install macOS Sonoma and
    // so collides with the name the build needs.
    addDrive({kSonoma});
    const QString volume = QStringLiteral("/Volumes/") + kSonoma;
    ASSERT_TRUE(QFileInfo::exists(world.path(volume)));
    const Alert question{QStringLiteral("Volume Already Mounted"),
                         QStringLiteral("A volume named '%1' is already mounted. It needs to be unmounted to create "
                                        "the disk image. Do you want to continue?")
                             .arg(kSonoma),
                         QStringLiteral("Unmount and Continue"), AlertButton::Style::destructive,
                         QStringLiteral("Cancel")};

    // Cancel: nothing.
    state->createDiskImage();
    ASSERT_EQ(waitForAlert(), question);
    press(false);
    settle();
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("diskutil"), QStringLiteral("unmount")).isEmpty());

    // The unmount fails: its alert, and no task.
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("diskutil"), QStringLiteral("unmount")}).exitCode, 0);
    state->createDiskImage();
    ASSERT_EQ(waitForAlert(), question);
    press(true);
    ASSERT_EQ(waitForAlert(),
              okAlert(QStringLiteral("Unmount Failed"),
                      QStringLiteral("Could not unmount the volume '%1'. Please unmount it manually and try again.")
                          .arg(kSonoma)));
    settle();
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_FALSE(state->isCreatingISO());
    // The failed unmount left the volume mounted.
    EXPECT_TRUE(QFileInfo::exists(world.path(volume)));

    // The unmount works: the build starts without another question.
    ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    // Clears the recorded tool calls, so the unmount call checked below can only come from this
    // attempt.
    world.clearCalls();
    state->setShowAlert(false);
    state->createDiskImage();
    ASSERT_EQ(waitForAlert(), question);
    press(true);
    ProgressManager *task = waitForTask();
    ASSERT_NE(task, nullptr);
    EXPECT_FALSE(state->isShowingAlert());
    // The unmount is forced and addresses the volume by its /Volumes path.
    EXPECT_EQ(callsOf(QStringLiteral("diskutil"), QStringLiteral("unmount")).value(0),
              (QStringList{QStringLiteral("diskutil"), QStringLiteral("unmount"), QStringLiteral("force"), volume}));
    ASSERT_TRUE(waitForCompletion(task));
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_FALSE(state->isShowingAlert());
}

TEST_F(CreateDiskImageTest, APasswordPromptWithoutAPasswordEndsThisTask)
{
    struct Case {
        QString typed;
        bool ok;
        QString message;
        bool staysListed;
    };
    // OK with an empty password fails the task with "Password required" and keeps its card.
    // Cancelling the prompt gives "Operation cancelled" and removes the card.
    const QList<Case> cases{
        {QString(), true, QStringLiteral("Password required"), true},
        {QStringLiteral("typed"), false, QStringLiteral("Operation cancelled"), false},
    };
    const QString currentMessage = state->progressManager()->message();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        answerPassword(c.typed, c.ok);
        QPointer<ProgressManager> task;
        // The task is captured as it appears, because a cancelled one leaves the list before the
        // test can look it up. QPointer then detects its deletion.
        const auto link = QObject::connect(state.get(), &AppState::activeTasksChanged, state.get(), [&] {
            if (!task && !state->activeTasks().isEmpty())
                task = state->activeTasks().last();
        });
        state->createDiskImage();
        ASSERT_TRUE(QTest::qWaitFor([&] { return task && task->isCompleted(); }, 20000));
        // The lambda refers to this iteration's local variables, so it is disconnected before they
        // go out of scope.
        QObject::disconnect(link);
        EXPECT_FALSE(task->completionSuccess());
        EXPECT_EQ(task->message(), c.message);
        EXPECT_EQ(state->activeTasks().contains(task.data()), c.staysListed);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 5000));
        // The application's current task is not the one that ended.
        EXPECT_FALSE(state->progressManager()->isCompleted());
        EXPECT_EQ(state->progressManager()->message(), currentMessage);
        // The build ended before any image creation was attempted.
        EXPECT_TRUE(callsOf(QStringLiteral("hdiutil"), QStringLiteral("create")).isEmpty());
        // Clears the list, so the next case's capture takes its own new task.
        for (ProgressManager *t : state->activeTasks())
            state->removeTask(t->id());
    }
}

TEST_F(CreateDiskImageTest, FailedAndCancelledBuilds)
{
    // A failed build keeps its card with the error.
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--status"), QStringLiteral("3"),
                            QStringLiteral("--message"), QStringLiteral("boom"), QStringLiteral("hdiutil"),
                            QStringLiteral("create")})
                  .exitCode,
              0);
    ProgressManager *failed = buildOnce();
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->completionSuccess());
    EXPECT_EQ(failed->message(), QStringLiteral("Failed to create DMG: boom\n"));
    EXPECT_TRUE(state->activeTasks().contains(failed));
    EXPECT_FALSE(state->isCreatingISO());
    state->removeTask(failed->id());
    // Restores the normal tool behaviour for the cancelled build that follows.
    ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);

    // A cancelled one leaves the list.
    qputenv("MACSIM_STEP_MS", "100");
    state->createDiskImage();
    QPointer<ProgressManager> task = waitForTask();
    ASSERT_TRUE(task);
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->percentage() >= 10 || task->isCompleted(); }, 60000));
    // The build must still be running, or cancel would have nothing to stop.
    ASSERT_FALSE(task->isCompleted());
    task->cancel(false);
    ASSERT_TRUE(waitForCompletion(task));
    EXPECT_FALSE(task->completionSuccess());
    EXPECT_EQ(task->message(), QStringLiteral("Operation cancelled"));
    EXPECT_FALSE(state->activeTasks().contains(task.data()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 5000));
    // The cancelled build left no image on the desktop.
    EXPECT_FALSE(QFileInfo::exists(desktopFile(kSonoma + QStringLiteral(".iso"))));
}

TEST_F(CreateDiskImageTest, ACancelThatComesAfterTheLastCheckLeavesASuccess)
{
    // Without checks, the working image's removal is the build's last step
    // before its last cancellation check.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    // The main thread is held as the build reports that step, until the
    // build has ended and its success is on its way to the main thread:
    // the cancel then comes in between.
    auto cancelled = std::make_shared<bool>(false);
    // Each new task gets a watcher on its messages; the shared flag makes sure the cancel is
    // issued only once.
    onEachNewTask([cancelled](ProgressManager *task) {
        QObject::connect(task, &ProgressManager::messageChanged, task, [cancelled, task] {
            if (*cancelled || task->message() != QLatin1String("Finalizing"))
                return;
            // Runs inside the main-thread slot, so the main thread stays blocked while the
            // background build finishes and posts its success. Only then does the cancel arrive.
            EXPECT_TRUE(Dispatch::waitForGlobalIdle());
            task->cancel(false);
            *cancelled = true;
        });
    });
    // Counted first, so the wait below sees this build's own history entry being added.
    const qsizetype historyBefore = HistoryStore::shared().entries().size();
    ProgressManager *task = buildOnce();
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(*cancelled);

    // The work was done: the card says so and the image stays.
    EXPECT_TRUE(task->completionSuccess());
    EXPECT_EQ(task->phase(), QStringLiteral("Completed"));
    // No verified suffix, since checks were turned off above.
    EXPECT_EQ(task->message(), QStringLiteral("Bootable ISO saved to Desktop"));
    EXPECT_TRUE(state->activeTasks().contains(task));
    EXPECT_TRUE(QFileInfo(desktopFile(kSonoma + QStringLiteral(".iso"))).size() > 0);
    // And the history records that success with the image's path.
    ASSERT_TRUE(QTest::qWaitFor([&] { return HistoryStore::shared().entries().size() > historyBefore; }, 10000));
    // The newest entry is at the front of the list.
    const HistoryEntry entry = HistoryStore::shared().entries().first();
    EXPECT_EQ(entry.kind, HistoryEntry::Kind::image);
    EXPECT_TRUE(entry.success);
    EXPECT_EQ(entry.detail, task->message() + QStringLiteral(" \u2014 ") + task->outputFileURL()->path());
}

TEST_F(CreateDiskImageTest, TwoBuildsKeepTheFlagUpUntilTheLastEnds)
{
    // Slows tool steps to 200 ms, so both builds are still running when they are compared and
    // cancelled.
    qputenv("MACSIM_STEP_MS", "200");
    state->createDiskImage();
    QPointer<ProgressManager> first = waitForTask();
    ASSERT_TRUE(first);

    // The same installer again: refused before any question.
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, true);
    state->createDiskImage();
    EXPECT_EQ(shownAlert(),
              okAlert(QStringLiteral("Disk Image in Progress"),
                      QStringLiteral("A disk image of %1 is already being created. Wait for it to finish, then try "
                                     "again.")
                          .arg(kSonoma)));
    EXPECT_TRUE(scripted->panelsShown.isEmpty());
    state->setShowAlert(false);
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, false);

    // A different installer may build alongside the first one.
    state->setSelectedInstaller(installerNamed(kCatalina));
    state->createDiskImage();
    const QList<ProgressManager *> tasks = waitForTaskCount(2);
    ASSERT_EQ(tasks.size(), 2);
    QPointer<ProgressManager> second = tasks.last();
    EXPECT_EQ(second->taskName(), QStringLiteral("Creating ISO for ") + kCatalina);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->percentage() >= 10 && second->percentage() >= 10; }, 60000));
    ASSERT_FALSE(first->isCompleted());
    ASSERT_FALSE(second->isCompleted());

    // The general cancel leaves both builds and their installer images alone.
    world.clearCalls();
    // The general cancel keeps the flag up, because both builds are still running.
    state->resetAfterCancel();
    EXPECT_TRUE(state->isCreatingISO());

    first->cancel(false);
    ASSERT_TRUE(waitForCompletion(first));
    EXPECT_EQ(first->message(), QStringLiteral("Operation cancelled"));
    // Gives the first build's end time to lower the flag, if it wrongly would, while the second is
    // still running.
    QTest::qWait(100);
    ASSERT_FALSE(second->isCompleted());
    EXPECT_TRUE(state->isCreatingISO());

    ASSERT_TRUE(waitForCompletion(second));
    EXPECT_TRUE(second->completionSuccess()) << second->message().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 5000));
    // The general cancel did not look for installer images to detach.
    EXPECT_TRUE(callsOf(QStringLiteral("hdiutil"), QStringLiteral("info")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(desktopFile(kCatalina + QStringLiteral(".iso"))));
}
