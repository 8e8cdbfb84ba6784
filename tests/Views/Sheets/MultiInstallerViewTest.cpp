// The multi-installer sheet: its figures and texts as plain functions of a
// snapshot, and the sheet on a simulated Mac: sections by folder, the
// measuring, the summary for a drive that holds two installers but not
// three, a drive that keeps its other volume, no drive at all, and "Create"
// handing the installers to the job from the main window. Saves
// screenshots into <build>/screenshots.
#include "Views/Sheets/MultiInstallerView.h"

#include "App/MainWindowViewsSetup.h"
#include "Discovery/InstallerOrder.h"
#include "Operations/AppState.h"
#include "Operations/MultiInstallerSizing.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"
#include "Views/Sheets/InstallerLibraryRow.h"
#include "support/AppStateFixture.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using Tone = MultiInstallerView::Tone;
using Snapshot = MultiInstallerView::Snapshot;
using Target = DiskUtility::MultiInstallerTarget;

constexpr qint64 kVolume = MultiInstallerSizing::kPerVolumeOverhead;
constexpr qint64 kEFI = MultiInstallerSizing::kWholeDriveOverhead;

// Builds a test installer from a path and a dotted version. The name is the last path part without
// its four-character ".app" suffix. The version becomes integers padded to four, so "10.15.7"
// gives {10, 15, 7, 0}. The build is "B" plus the version, which `rowDetail` later shows as
// "(B14.6)". Each call draws a fresh UUID, so two calls never give equal installers.
InstallerApp installer(const QString &path, const QString &version)
{
    // "/Applications/Install macOS Sonoma.app" keeps "Install macOS Sonoma.app", and `chopped(4)`
    // drops ".app". A path without that suffix would lose four other characters.
    const QString name = path.section(QLatin1Char('/'), -1).chopped(4);
    QList<qint64> sortable;
    // A part that is not a number reads as 0 through `toLongLong`.
    for (const QString &part : version.split(QLatin1Char('.')))
        sortable.append(part.toLongLong());
    while (sortable.size() < 4)
        sortable.append(0);
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(path), name, QStringLiteral("1.0"),
                        QStringLiteral("B") + version, version, sortable, 0, QIcon(), InstallerSource::other);
}

// A fake drive named `name`, mounted at /Volumes/<name> with identifier disk9s2. Both size
// arguments get the same byte count.
DiskInfo drive(const QString &name, qint64 size)
{
    return DiskInfo(QUuid::createUuid(), QStringLiteral("disk9s2"), name, QStringLiteral("/Volumes/") + name, size, size,
                    true, false, false);
}

// A diskutil-style layout on the whole disk disk9. `partition` empty, or `others` empty, are the
// cases `applyLayout` treats as a whole-drive target in TargetTextsAndCapacity.
Target layout(std::optional<QString> partition, qint64 partitionSize, QStringList others, qint64 wholeSize)
{
    Target t;
    t.wholeDisk = QStringLiteral("disk9");
    t.wholeDiskSize = wholeSize;
    t.partition = partition;
    t.partitionSize = partitionSize;
    t.otherPartitions = others;
    return t;
}

// Two measured, ticked installers of 12,700,000,000 bytes each.
Snapshot twoChosen(qint64 driveBytes)
{
    Snapshot s;
    s.installers = {installer("/Applications/Install macOS Sonoma.app", "14.6"),
                    installer("/Applications/Install macOS Ventura.app", "13.6")};
    s.disk = drive(QStringLiteral("Stick"), driveBytes);
    // Every installer is both ticked and measured, so the summary can show as soon as a drive is
    // set. Two ticked installers are the fewest that do so.
    for (const InstallerApp &i : s.installers) {
        s.chosen.insert(i.url());
        s.partitionSizes.insert(i.url(), 12'700'000'000);
    }
    return s;
}

// The summary's two texts, read right after a change and before any later
// turn of the event loop: each laid out at least one line high and as wide
// as its text, on the sheet and clear of the list below.
void expectSummaryWhole(MultiInstallerView &view)
{
    ASSERT_TRUE(view.summaryLine()->isVisible());
    // The list's rectangle is put in sheet coordinates so it can be compared with the labels'
    // rectangles below.
    const QRect list(view.installerList()->mapTo(&view, QPoint(0, 0)), view.installerList()->size());
    for (QLabel *label : {view.installersLabel(), view.remainderLabel()}) {
        const QFontMetrics metrics(label->font());
        const QRect onSheet(label->mapTo(&view, QPoint(0, 0)), label->size());
        EXPECT_GE(label->height(), metrics.height()) << label->text().toStdString();
        EXPECT_GE(label->width(), metrics.horizontalAdvance(label->text())) << label->text().toStdString();
        EXPECT_TRUE(view.rect().contains(onSheet)) << label->text().toStdString();
        // The label's bottom edge must not pass the list's top edge, which keeps the summary above
        // the list rather than overlapping it.
        EXPECT_LE(onSheet.bottom(), list.top()) << label->text().toStdString();
    }
}

} // namespace

// ---- plain functions ----------------------------------------------------------

TEST(MultiInstallerView, VolumeSizesAndUsage)
{
    // The volume rule the sheet shows, for on-disk sizes.
    const struct {
        // Each case pairs an installer's bytes on disk with the volume the sheet plans for it. An
        // empty installer still gets 2,500,000,000 bytes, one byte gets 2,510,000,000, and
        // 10,000,000,000 gets 12,700,000,000.
        qint64 onDisk;
        qint64 volume;
    } volumes[] = {{0, 2'500'000'000}, {1, 2'510'000'000}, {10'000'000'000, 12'700'000'000}};
    for (const auto &v : volumes)
        EXPECT_EQ(MultiInstallerSizing::volumeSize(v.onDisk), v.volume) << v.onDisk;

    // Whole drive: both volumes, their overheads and the EFI partition.
    Snapshot s = twoChosen(64'000'000'000);
    // Usage is {used, remaining} against the given capacity. Two 12,700,000,000-byte volumes are
    // 25,400,000,000, and the extra 478,150,656 is two per-volume overheads plus the whole-drive
    // one. The remainder is 64,000,000,000 − 25,878,150,656 = 38,121,849,344.
    EXPECT_EQ(MultiInstallerView::usage(s, 64'000'000'000),
              (MultiInstallerView::Usage{25'878'150'656, 64'000'000'000 - 25'878'150'656}));
    // Only a volume is replaced: no EFI partition.
    MultiInstallerView::applyLayout(s, layout(QStringLiteral("disk9s2"), 30'000'000'000, {"disk9s3"}, 64'000'000'000));
    // A layout with a partition and another partition kept turns the capacity into that
    // partition's 30,000,000,000 bytes, not the drive's 64,000,000,000.
    EXPECT_EQ(MultiInstallerView::capacity(s), 30'000'000'000);
    // Replacing one volume only drops the whole-drive overhead. The per-volume overheads still
    // count.
    EXPECT_EQ(MultiInstallerView::usage(s, 30'000'000'000).used, 25'878'150'656 - kEFI);

    // Unticked installers and ticked ones not yet measured take no room.
    Snapshot partly = twoChosen(64'000'000'000);
    const InstallerApp third = installer("/Applications/Install macOS Monterey.app", "12.7");
    // Monterey is measured (5,000,000,000) but never ticked, so it adds nothing.
    partly.installers.append(third);
    partly.partitionSizes.insert(third.url(), 5'000'000'000);
    // Sonoma stays ticked but loses its size, so it counts as not yet measured and adds nothing.
    // Only Ventura remains: 12,700,000,000 + kVolume + kEFI.
    partly.partitionSizes.remove(partly.installers.first().url());
    // With capacity 0 the remainder is exactly the negated used figure, which shows that `usage`
    // subtracts without clamping.
    EXPECT_EQ(MultiInstallerView::usage(partly, 0), (MultiInstallerView::Usage{12'700'000'000 + kVolume + kEFI,
                                                                               -(12'700'000'000 + kVolume + kEFI)}));
}

TEST(MultiInstallerView, SummaryAndCreateByRemainder)
{
    // The used figure of `twoChosen` on a whole drive, from VolumeSizesAndUsage. Each case sizes
    // the drive as used + remaining, so `summary` sees exactly `remaining`.
    const qint64 used = 25'878'150'656;
    const struct {
        qint64 remaining;
        QString installers;
        Tone installersTone;
        QString remainder;
        Tone remainderTone;
        bool create;
    } cases[] = {
        {1'000'000'000, "Installers: 25.88 GB", Tone::secondary, "Untitled: 1 GB", Tone::secondary, true},
        {999'999'999, "Installers: 25.88 GB", Tone::secondary, "No space left for an Untitled volume", Tone::secondary,
         true},
        {0, "Installers: 25.88 GB", Tone::secondary, "No space left for an Untitled volume", Tone::secondary, true},
        {-1, "Installers: 25.88 GB", Tone::red, QStringLiteral("Doesn't fit \u2014 1 byte too much"), Tone::red, false},
        {-3'000'000'000, "Installers: 25.88 GB", Tone::red, QStringLiteral("Doesn't fit \u2014 3 GB too much"), Tone::red,
         false},
    };
    // SCOPED_TRACE tags each failure with the remainder, so a failing row in the table can be told
    // apart.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remaining);
        const Snapshot s = twoChosen(used + c.remaining);
        const MultiInstallerView::Summary summary = MultiInstallerView::summary(s);
        EXPECT_TRUE(summary.shown);
        EXPECT_EQ(summary.installersText, c.installers);
        EXPECT_EQ(summary.installersTone, c.installersTone);
        EXPECT_EQ(summary.remainderText, c.remainder);
        EXPECT_EQ(summary.remainderTone, c.remainderTone);
        EXPECT_EQ(MultiInstallerView::canCreate(s), c.create);
    }
}

TEST(MultiInstallerView, SummaryHiddenAndCreateDisabled)
{
    // The drive is large enough that room never decides these cases, so each one fails for its own
    // reason only.
    const qint64 roomy = 100'000'000'000;
    struct Case {
        const char *what;
        Snapshot s;
    };
    Snapshot one = twoChosen(roomy);
    // One of the two installers is unticked, leaving a single ticked one, which is below the two
    // the summary needs.
    one.chosen.remove(one.installers.first().url());
    Snapshot measuring = twoChosen(roomy);
    const InstallerApp unticked = installer("/Applications/Install macOS Monterey.app", "12.7");
    // An eligible installer that is neither ticked nor measured still hides the summary and blocks
    // Create, because `isMeasuring` looks at the whole list, not just the ticked rows.
    measuring.installers.append(unticked); // not ticked, not measured yet
    Snapshot noDrive = twoChosen(roomy);
    noDrive.disk.reset();
    Snapshot none;
    none.disk = drive(QStringLiteral("Stick"), roomy);
    // A copy of the empty snapshot, keeping its drive. Its only installer is 10.8.5, which
    // `eligibleInstallers` leaves out, so nothing is measuring and nothing can be ticked.
    Snapshot oldOnly = none;
    oldOnly.installers = {installer("/Applications/Install OS X Mountain Lion.app", "10.8.5")};
    const Case cases[] = {{"one ticked", one}, {"another still measuring", measuring}, {"no installers", none},
                          {"only old installers", oldOnly}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(MultiInstallerView::summary(c.s).shown);
        EXPECT_FALSE(MultiInstallerView::canCreate(c.s));
    }
    // Only the snapshot with an unmeasured eligible installer counts as measuring. Empty and
    // old-only lists do not.
    EXPECT_TRUE(MultiInstallerView::isMeasuring(measuring));
    EXPECT_FALSE(MultiInstallerView::isMeasuring(none));
    EXPECT_FALSE(MultiInstallerView::isMeasuring(oldOnly));
    EXPECT_TRUE(MultiInstallerView::eligibleInstallers(oldOnly.installers).isEmpty());
    // Without a drive there is no summary and nothing can start.
    EXPECT_FALSE(MultiInstallerView::summary(noDrive).shown);
    EXPECT_FALSE(MultiInstallerView::canCreate(noDrive));
    EXPECT_TRUE(MultiInstallerView::canCreate(twoChosen(roomy)));
}

TEST(MultiInstallerView, TargetTextsAndCapacity)
{
    // The drive's own size. It is used whenever the layout is missing or reports a whole size
    // below 1.
    const qint64 diskSize = 16'000'000'000;
    const struct {
        const char *what;
        std::optional<Target> layout;
        QString text;
        qint64 capacity;
    } cases[] = {
        {"no layout", std::nullopt, QStringLiteral("Target: the drive with Stick \u2014 16 GB, all of it will be erased"),
         diskSize},
        {"whole drive", layout(QStringLiteral("disk9s2"), 15'000'000'000, {}, 32'000'000'000),
         QStringLiteral("Target: the drive with Stick \u2014 32 GB, all of it will be erased"), 32'000'000'000},
        {"no partition", layout(std::nullopt, 0, {"disk9s3"}, 32'000'000'000),
         QStringLiteral("Target: the drive with Stick \u2014 32 GB, all of it will be erased"), 32'000'000'000},
        {"size below 1", layout(std::nullopt, 0, {}, 0),
         QStringLiteral("Target: the drive with Stick \u2014 16 GB, all of it will be erased"), diskSize},
        {"one other", layout(QStringLiteral("disk9s2"), 8'000'000'000, {"disk9s3"}, 32'000'000'000),
         QStringLiteral("Target: Stick only \u2014 8 GB. The drive's 1 other volume is kept."), 8'000'000'000},
        {"two others", layout(QStringLiteral("disk9s2"), 8'000'000'000, {"disk9s3", "disk9s4"}, 32'000'000'000),
         QStringLiteral("Target: Stick only \u2014 8 GB. The drive's 2 other volumes are kept."), 8'000'000'000},
        {"negative size", layout(QStringLiteral("disk9s2"), -5, {"disk9s3"}, 32'000'000'000),
         QStringLiteral("Target: Stick only \u2014 Zero KB. The drive's 1 other volume is kept."), -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Snapshot s;
        s.disk = drive(QStringLiteral("Stick"), diskSize);
        // Without a layout the snapshot keeps only what the drive reports.
        if (c.layout)
            MultiInstallerView::applyLayout(s, *c.layout);
        EXPECT_EQ(MultiInstallerView::targetText(s), c.text);
        EXPECT_EQ(MultiInstallerView::capacity(s), c.capacity);
    }
    // A later layout without other volumes takes the volume-only target back.
    Snapshot s;
    s.disk = drive(QStringLiteral("Stick"), diskSize);
    MultiInstallerView::applyLayout(s, layout(QStringLiteral("disk9s2"), 8'000'000'000, {"disk9s3"}, 32'000'000'000));
    // The second layout has no other volumes and a whole size of 0. The volume-only target is
    // cleared, and the earlier 32,000,000,000 stays as the drive size instead of being reset.
    MultiInstallerView::applyLayout(s, layout(QStringLiteral("disk9s2"), 8'000'000'000, {}, 0));
    EXPECT_FALSE(s.volumeOnlyTarget.has_value());
    EXPECT_EQ(s.driveSize, 32'000'000'000);
    // Negative byte counts are shown as zero, which matches the "Zero KB" row above.
    EXPECT_EQ(MultiInstallerView::bytesText(-1), ByteCount::fileSize(0));
}

TEST(MultiInstallerView, FoldersPathsAndRows)
{
    // The home folder here is /Users/al. The Downloads argument is given but does not change the
    // order below.
    const std::optional<QString> downloads = QStringLiteral("/Users/al/Downloads");
    const QList<InstallerApp> eligible{
        installer("/Users/al/Installers 10/Install macOS Sonoma.app", "14.6"),
        installer("/Volumes/Backup/Install macOS Ventura.app", "13.6"),
        installer("/Users/al/Downloads/Install macOS Monterey.app", "12.7"),
        installer("/Users/al/Installers 9/Install macOS Big Sur.app", "11.7"),
        installer("/Applications/Install macOS Catalina.app", "10.15.7"),
        installer("/Volumes/Backup/Install macOS Mojave.app", "10.14.6"),
    };
    // Folders come once each (/Volumes/Backup holds two installers), with /Applications first.
    // "Installers 9" sorts before "Installers 10", so the numbers inside names are compared as
    // numbers.
    EXPECT_EQ(MultiInstallerView::installerFolders(eligible, downloads),
              (QStringList{"/Applications", "/Users/al/Downloads", "/Users/al/Installers 9", "/Users/al/Installers 10",
                           "/Volumes/Backup"}));
    // Without a Downloads folder it sorts among the others.
    EXPECT_EQ(MultiInstallerView::installerFolders(eligible, std::nullopt),
              (QStringList{"/Applications", "/Users/al/Downloads", "/Users/al/Installers 9", "/Users/al/Installers 10",
                           "/Volumes/Backup"}));

    const struct {
        QString folder;
        QString shown;
        QString symbol;
    } paths[] = {
        {"/Users/al/Downloads", "~/Downloads", "folder"},
        {"/Users/al", "~", "folder"},
        {"/Users/alice/Installers", "/Users/alice/Installers", "folder"},
        {"/Applications", "/Applications", "folder"},
        {"/Volumes/Backup/Installers", "/Volumes/Backup/Installers", "externaldrive"},
        {"/Volumes", "/Volumes", "folder"},
    };
    for (const auto &p : paths) {
        SCOPED_TRACE(p.folder.toStdString());
        EXPECT_EQ(MultiInstallerView::displayPath(p.folder, QStringLiteral("/Users/al")), p.shown);
        EXPECT_EQ(MultiInstallerView::sectionSymbol(p.folder), p.symbol);
    }

    const InstallerApp sonoma = eligible.first();
    QHash<QUrl, qint64> sizes;
    // The detail shows "measuring…" until the installer's URL has a size in the map. After that
    // the mapped value is shown as the volume size.
    EXPECT_EQ(MultiInstallerView::rowDetail(sonoma, sizes), QStringLiteral("macOS 14.6 (B14.6) \u00b7 measuring\u2026"));
    sizes.insert(sonoma.url(), 15'330'000'000);
    EXPECT_EQ(MultiInstallerView::rowDetail(sonoma, sizes), QStringLiteral("macOS 14.6 (B14.6) \u00b7 volume of 15.33 GB"));

    // The job's order is newest first, whatever the list's or the ticks'.
    Snapshot s;
    // The list order is Big Sur, Sonoma, Catalina, Ventura, and the ticks are set in yet another
    // order. Ventura is listed but not ticked, so it is left out.
    s.installers = {eligible[3], eligible[0], eligible[4], eligible[1]};
    s.chosen = {eligible[4].url(), eligible[3].url(), eligible[0].url()};
    const QList<InstallerApp> chosen = MultiInstallerView::chosenInstallers(s);
    // The result is sorted by version, newest first: Sonoma 14.6, Big Sur 11.7, Catalina 10.15.7.
    EXPECT_EQ(chosen, (QList<InstallerApp>{eligible[0], eligible[3], eligible[4]}));
}

// ---- the sheet on a simulated Mac ---------------------------------------------

namespace {

const QString kSonoma = QStringLiteral("Install macOS Sonoma");
const QString kCatalina = QStringLiteral("Install macOS Catalina");
const QString kElCapitan = QStringLiteral("Install OS X El Capitan");
const QString kMountainLion = QStringLiteral("Install OS X Mountain Lion");

// A simulated Mac holding four installers, spread over three folders the sheet groups into
// sections. Each test calls `start` or `startState` first. TearDown lets queued work finish before
// the state goes away.
class MultiInstallerOnMac : public AppStateFixture
{
protected:
    void SetUp() override
    {
        // Builds the simulated file system and platform that `world` and `state` use in the tests.
        prepareWorld("0");
        // Catalina in Downloads, El Capitan in a folder of the home folder,
        // Sonoma and Mountain Lion stay in /Applications.
        homeFolder = SystemPaths::unmap(SystemPaths::home()) + QStringLiteral("/Installers");
        ASSERT_TRUE(QDir().mkpath(world.path(homeFolder)));
        ASSERT_TRUE(QDir().rename(world.path("/Applications/" + kCatalina + ".app"),
                                  SystemPaths::downloads() + "/" + kCatalina + ".app"));
        ASSERT_TRUE(QDir().rename(world.path("/Applications/" + kElCapitan + ".app"),
                                  world.path(homeFolder + "/" + kElCapitan + ".app")));
        // Registers the home subfolder as a custom installer folder. Without it, El Capitan would
        // not be found after the move and `start` would not see four installers.
        UserDefaults::standard().setStringArray(AppSettings::Keys::customInstallerFolders, {homeFolder});
    }
    void TearDown() override
    {
        // Waits for background work to settle both before and after the global idle check, so no
        // dispatched task reaches a destroyed `state`. The platform and defaults are reset only
        // after that.
        if (state) {
            QTest::qWait(50);
            EXPECT_TRUE(Dispatch::waitForGlobalIdle());
            QTest::qWait(20);
            state.reset();
        }
        restorePlatform();
        // Clears the custom folder list so it does not carry over into the next test.
        UserDefaults::standard().clear();
    }

    void start(const QString &diskVolume)
    {
        // Sonoma, Catalina, El Capitan and Mountain Lion, one in each place set up above.
        startState();
        ASSERT_EQ(state->installers().size(), 4);
        // An empty name leaves no drive selected. Otherwise the drive becomes both the whole
        // selection and the current drive.
        if (!diskVolume.isEmpty()) {
            const DiskInfo disk = diskNamed(diskVolume);
            state->setSelectedDisks({disk});
            state->setSelectedDisk(disk);
        }
    }

    // The volume the job would plan for the installer.
    static qint64 volumeOf(const InstallerApp &i)
    {
        // Sizes the installer on disk and then turns that into its volume. Tests use it to predict
        // the sheet's and the job's figures instead of hard-coding them.
        return MultiInstallerSizing::volumeSize(MultiInstallerSizing::diskSize(i));
    }

    static void waitForMeasuring(MultiInstallerView &view)
    {
        // Waits up to a minute for every eligible installer to have a size. The extra 20 ms lets
        // the labels catch up with the snapshot.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !MultiInstallerView::isMeasuring(view.snapshot()); }, 60000));
        QTest::qWait(20);
    }

    QString homeFolder;
};

} // namespace

TEST_F(MultiInstallerOnMac, SectionsByFolderAndMeasuring)
{
    start(QStringLiteral("USB Stick"));
    MultiInstallerView view(state.get());
    EXPECT_EQ(view.title(), QStringLiteral("Multi-Installer USB"));
    const QString downloads = SystemPaths::unmap(SystemPaths::downloads());
    // Sections follow the folder order of `installerFolders`: /Applications, then Downloads, then
    // the custom home folder.
    EXPECT_EQ(view.sectionFolders(), (QStringList{"/Applications", downloads, homeFolder}));
    const QStringList shownPaths{"/Applications", "~/Downloads", "~/Installers"};
    const QStringList names{"Applications", "Downloads", "Installers"};
    for (int i = 0; i < 3; ++i) {
        QWidget *header = view.section(view.sectionFolders().value(i));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->findChild<QLabel *>(QStringLiteral("sectionName"))->text(), names[i]);
        EXPECT_EQ(header->findChild<ElidedLabel *>(QStringLiteral("sectionPath"))->text(), shownPaths[i]);
    }
    // Mountain Lion gets no row toggle, because it is not eligible.
    EXPECT_EQ(view.toggle(installerNamed(kMountainLion).url()), nullptr);
    const QList<InstallerApp> eligible{installerNamed(kSonoma), installerNamed(kCatalina), installerNamed(kElCapitan)};
    for (const InstallerApp &i : eligible) {
        ASSERT_NE(view.toggle(i.url()), nullptr) << i.name().toStdString();
        // Before the sheet is shown, every eligible row still reads "measuring…", and Create stays
        // off.
        EXPECT_TRUE(view.rowDetailLabel(i.url())->text().endsWith(QStringLiteral("measuring\u2026")));
    }
    EXPECT_FALSE(view.createButton()->isEnabled());

    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.size(), ToolSheet::multiInstallerSize);
    waitForMeasuring(view);
    for (const InstallerApp &i : eligible)
        EXPECT_EQ(view.rowDetailLabel(i.url())->text(), MultiInstallerView::rowDetail(i, {{i.url(), volumeOf(i)}}));
    // The stick is a whole drive with one volume: all of it is erased.
    EXPECT_EQ(view.targetLabel()->text(),
              QStringLiteral("Target: the drive with USB Stick \u2014 ") + ByteCount::fileSize(*view.snapshot().driveSize)
                  + QStringLiteral(", all of it will be erased"));
    EXPECT_TRUE(view.targetLine()->isVisible());
    EXPECT_FALSE(view.noDriveLine()->isVisible());
    EXPECT_FALSE(view.summaryLine()->isVisible());

    // A click on a row ticks it; one is not enough.
    QTest::mouseClick(view.rowDetailLabel(eligible[0].url())->parentWidget(), Qt::LeftButton);
    EXPECT_TRUE(view.toggle(eligible[0].url())->isChecked());
    EXPECT_TRUE(view.snapshot().chosen.contains(eligible[0].url()));
    EXPECT_FALSE(view.summaryLine()->isVisible());
    EXPECT_FALSE(view.createButton()->isEnabled());
    // A second tick reaches the two-installer minimum, so the summary appears and Create becomes
    // enabled.
    view.toggle(eligible[2].url())->click();
    EXPECT_TRUE(view.summaryLine()->isVisible());
    expectSummaryWhole(view);
    EXPECT_TRUE(view.createButton()->isEnabled());
    saveScreenshot(&view, QStringLiteral("multi-installer"));

    // An installer that turns up while the sheet is open is listed but not
    // measured, and holds "Create" back.
    const InstallerApp late(QUuid::createUuid(), QUrl::fromLocalFile(world.path("/Applications/Install macOS Late.app")),
                            QStringLiteral("Install macOS Late"), QStringLiteral("1.0"), QStringLiteral("24A1"),
                            QStringLiteral("15.0"), {15, 0, 0, 0}, 0, QIcon(), InstallerSource::applications);
    // The late installer is put at the head of the list, and the view adds a row for it while the
    // sheet is open.
    state->setInstallers(QList<InstallerApp>{late} + state->installers());
    ASSERT_NE(view.rowDetailLabel(late.url()), nullptr);
    QTest::qWait(100);
    // Even after 100 ms it still reads "measuring…". Until it has a size the sheet counts as
    // measuring, which hides the summary although two rows stay ticked.
    EXPECT_EQ(view.rowDetailLabel(late.url())->text(), QStringLiteral("macOS 15.0 (24A1) \u00b7 measuring\u2026"));
    EXPECT_TRUE(view.toggle(eligible[0].url())->isChecked());
    EXPECT_FALSE(view.summaryLine()->isVisible());
    EXPECT_FALSE(view.createButton()->isEnabled());

    // Cancel closes the sheet and starts nothing.
    state->setActiveSheet(AppSheet::multiInstaller());
    view.cancelButton()->click();
    EXPECT_FALSE(state->activeSheet().has_value());

    // A sheet closed while measuring drops what arrives afterwards.
    auto *gone = new MultiInstallerView(state.get());
    gone->show();
    delete gone;
    EXPECT_TRUE(Dispatch::waitForGlobalIdle());
    QTest::qWait(50);
    EXPECT_TRUE(scripted->asked.isEmpty());
}

// A name too long for its row ends in "…", with the whole name as its
// tooltip and accessible name; a short one shows whole.
TEST_F(MultiInstallerOnMac, LongNameEndsInAnEllipsisWithTheWholeNameAsTooltip)
{
    start(QStringLiteral("USB Stick"));
    const QString longName =
        QStringLiteral("Install macOS Sonoma Special Edition for Enterprise Deployment Lab Machines (Spring Refresh)");
    // The long name is held in the installer and in its .app path. It borrows Sonoma's icon, so
    // the row looks like a real one.
    const InstallerApp special(QUuid::createUuid(),
                               QUrl::fromLocalFile(world.path("/Applications/" + longName + ".app")), longName,
                               QStringLiteral("14.6"), QStringLiteral("23G80"), QStringLiteral("14.6"), {14, 6, 0, 0},
                               0, installerNamed(kSonoma).icon(), InstallerSource::applications);
    state->setInstallers(QList<InstallerApp>{special} + state->installers());
    MultiInstallerView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    waitForMeasuring(view);
    // Finds the "name" label in the row that holds the installer's checkbox, or null when the
    // installer has no toggle.
    const auto nameOf = [&](const QUrl &url) -> ElidedLabel * {
        QCheckBox *box = view.toggle(url);
        return box ? box->parentWidget()->findChild<ElidedLabel *>(QStringLiteral("name")) : nullptr;
    };
    ElidedLabel *name = nameOf(special.url());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), longName);
    EXPECT_EQ(name->toolTip(), longName);
    EXPECT_EQ(name->accessibleName(), longName);
    // The shown text is a prefix of the full name plus "…", and it fits in the label's width.
    EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026))) << name->shownText().toStdString();
    EXPECT_TRUE(longName.startsWith(name->shownText().chopped(1))) << name->shownText().toStdString();
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->shownText()), name->width());
    QWidget *shown = view.installerList()->viewport();
    // The label's right edge stays inside the list's viewport, so the elided name is not cut off
    // by the scroll area.
    EXPECT_LE(name->mapTo(shown, QPoint(name->width(), 0)).x(), shown->width());
    ElidedLabel *sonoma = nameOf(installerNamed(kSonoma).url());
    ASSERT_NE(sonoma, nullptr);
    EXPECT_EQ(sonoma->shownText(), kSonoma);
    saveScreenshot(&view, QStringLiteral("multi-installer-long-name"));
}

TEST_F(MultiInstallerOnMac, TwoFitThreeDoNotAndCreateHandsThemToTheJob)
{
    // Sized so that Sonoma and Catalina leave 1.5 GB and El Capitan does not fit.
    startState();
    const InstallerApp sonoma = installerNamed(kSonoma);
    const InstallerApp catalina = installerNamed(kCatalina);
    const InstallerApp elCapitan = installerNamed(kElCapitan);
    // `true` asks for the whole-drive figure, EFI included, as the sheet uses for a drive that is
    // wholly erased. The drive is two installers plus 1,500,000,000 bytes, which the assertion
    // checks is short of what three need.
    const qint64 two = MultiInstallerSizing::usedBytes({volumeOf(sonoma), volumeOf(catalina)}, true);
    const qint64 driveBytes = two + 1'500'000'000;
    ASSERT_LT(driveBytes, MultiInstallerSizing::usedBytes({volumeOf(sonoma), volumeOf(catalina), volumeOf(elCapitan)}, true));
    // A fresh simulated drive of exactly `driveBytes`, with one volume named "Fitted". The disk
    // list is reloaded and awaited before the drive is selected.
    world.addDisk({"--size", QString::number(driveBytes), "--volume", "Fitted"});
    state->refreshDisks();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));
    const DiskInfo disk = diskNamed(QStringLiteral("Fitted"));
    state->setSelectedDisks({disk});
    state->setSelectedDisk(disk);

    // Clears and re-registers the main window's views, so the sheet is opened the way the app
    // opens it, through `setActiveSheet`. The same clear is done at the end of the test.
    MainWindowViews::clear();
    registerMainWindowViews();
    std::unique_ptr<QMainWindow> window(ContentView::makeMainWindow(state.get()));
    auto *content = qobject_cast<ContentView *>(window->centralWidget());
    ASSERT_NE(content, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    state->setActiveSheet(AppSheet::multiInstaller());
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->toolSheet() && content->toolSheet()->isVisible(); }, 5000));
    QDialog *dialog = content->toolSheet();
    auto *view = dialog->findChild<MultiInstallerView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(dialog->size(), ToolSheet::multiInstallerSize);
    waitForMeasuring(*view);

    // Ticked in list order the other way round; the job gets newest first.
    view->toggle(catalina.url())->click();
    view->toggle(sonoma.url())->click();
    EXPECT_EQ(view->installersLabel()->text(), QStringLiteral("Installers: ") + ByteCount::fileSize(two));
    // The remainder is exactly the 1,500,000,000 bytes planned, shown in the secondary tone.
    EXPECT_EQ(view->remainderLabel()->text(), QStringLiteral("Untitled: ") + ByteCount::fileSize(1'500'000'000));
    EXPECT_EQ(view->remainderLabel()->property("tone").toInt(), int(Tone::secondary));
    expectSummaryWhole(*view);
    EXPECT_TRUE(view->createButton()->isEnabled());

    // Adding El Capitan goes over the drive. Both labels turn system red, and the overflow three −
    // driveBytes is named in the remainder.
    view->toggle(elCapitan.url())->click();
    const qint64 three = MultiInstallerSizing::usedBytes({volumeOf(sonoma), volumeOf(catalina), volumeOf(elCapitan)}, true);
    EXPECT_EQ(view->installersLabel()->text(), QStringLiteral("Installers: ") + ByteCount::fileSize(three));
    EXPECT_EQ(view->remainderLabel()->text(),
              QStringLiteral("Doesn't fit \u2014 ") + ByteCount::fileSize(three - driveBytes) + QStringLiteral(" too much"));
    EXPECT_EQ(view->remainderLabel()->palette().color(QPalette::WindowText), ViewStyle::systemRed());
    EXPECT_EQ(view->installersLabel()->palette().color(QPalette::WindowText), ViewStyle::systemRed());
    EXPECT_FALSE(view->createButton()->isEnabled());
    expectSummaryWhole(*view);
    saveScreenshot(dialog, QStringLiteral("multi-installer-too-much"));

    // Unticking El Capitan brings back the fitting state and enables Create.
    view->toggle(elCapitan.url())->click();
    ASSERT_TRUE(view->createButton()->isEnabled());
    expectSummaryWhole(*view);
    saveScreenshot(dialog, QStringLiteral("multi-installer-two-fit"));
    // Queues the answer for the job's erase question. Answer 1 cancels, so nothing is written.
    scripted->answers.push_back({1}); // Cancel the erase
    // Return acts as Create. The sheet closes and clears the active sheet before the job asks
    // anything.
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->toolSheet(); }, 5000));
    EXPECT_FALSE(state->activeSheet().has_value());

    // The job's confirmation names the same volumes and Untitled size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scripted->asked.isEmpty() || state->isShowingAlert(); }, 60000))
        << state->alertMessage().toStdString();
    ASSERT_EQ(scripted->asked.size(), 1) << state->alertMessage().toStdString();
    // The confirmation must contain the same plan text the app builds for Sonoma and Catalina,
    // with their planned volumes and the 1.5 GB Untitled size.
    const QString plan =
        AppState::multiInstallerPlanText({sonoma, catalina}, {volumeOf(sonoma), volumeOf(catalina)}, 1'500'000'000);
    EXPECT_TRUE(scripted->asked.first().informativeText.contains(plan))
        << scripted->asked.first().informativeText.toStdString() << "\n---\n" << plan.toStdString();
    EXPECT_TRUE(plan.contains(ByteCount::fileSize(volumeOf(sonoma)))) << plan.toStdString();
    EXPECT_TRUE(plan.contains(ByteCount::fileSize(1'500'000'000))) << plan.toStdString();
    // After the erase is cancelled, no USB creation may be running.
    QTest::qWait(200);
    EXPECT_FALSE(state->isCreatingUSB());

    window.reset();
    MainWindowViews::clear();
}

TEST_F(MultiInstallerOnMac, VolumeOnlyTargetAndNoDrive)
{
    // A 16G drive with a 6G HFS volume "Keep" and a second volume "Spare". Selecting Spare makes
    // the sheet replace that volume only and keep Keep.
    addDrive({QStringLiteral("Keep:hfs:6G"), QStringLiteral("Spare")}, QStringLiteral("16G"));
    start(QStringLiteral("Spare"));
    const InstallerApp sonoma = installerNamed(kSonoma);
    const InstallerApp catalina = installerNamed(kCatalina);
    {
        MultiInstallerView view(state.get());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        waitForMeasuring(view);
        ASSERT_TRUE(view.snapshot().volumeOnlyTarget.has_value());
        // The partition size comes from the layout the sheet read, not from a fixed figure.
        const qint64 partition = view.snapshot().volumeOnlyTarget->partitionSize;
        EXPECT_EQ(view.targetLabel()->text(), QStringLiteral("Target: Spare only \u2014 ") + ByteCount::fileSize(partition)
                                                  + QStringLiteral(". The drive's 1 other volume is kept."));
        view.toggle(sonoma.url())->click();
        view.toggle(catalina.url())->click();
        // Only a volume is replaced, so there is no whole-drive overhead: each volume plus its
        // per-volume overhead.
        const qint64 used = volumeOf(sonoma) + volumeOf(catalina) + 2 * kVolume;
        EXPECT_EQ(view.installersLabel()->text(), QStringLiteral("Installers: ") + ByteCount::fileSize(used));
        expectSummaryWhole(view);
        saveScreenshot(&view, QStringLiteral("multi-installer-volume-only"));
    }

    // With no drive selected, the next sheet shows the no-drive line in place of the target line.
    state->setSelectedDisks({});
    state->setSelectedDisk(std::nullopt);
    MultiInstallerView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.noDriveLine()->isVisible());
    EXPECT_FALSE(view.targetLine()->isVisible());
    EXPECT_EQ(view.noDriveLine()->accessibleName(), QStringLiteral("Select a USB drive in the main window first."));
    // The list is still measured; nothing can start.
    waitForMeasuring(view);
    view.toggle(sonoma.url())->click();
    view.toggle(catalina.url())->click();
    EXPECT_FALSE(view.summaryLine()->isVisible());
    EXPECT_FALSE(view.createButton()->isEnabled());
    // `create()` is called directly, past the disabled button. It must neither ask a question nor
    // raise an alert.
    view.create();
    QTest::qWait(400);
    EXPECT_TRUE(scripted->asked.isEmpty());
    EXPECT_FALSE(state->isShowingAlert());
    saveScreenshot(&view, QStringLiteral("multi-installer-no-drive"));
}

TEST_F(MultiInstallerOnMac, AnInstallerOnTheTargetDriveCannotBeTicked)
{
    start(QStringLiteral("Backup"));
    // A copy of Sonoma on the Backup volume, which is also the target drive. It is added after the
    // other installers.
    const InstallerApp onBackup = installerCopy(kSonoma, QStringLiteral("/Volumes/Backup"));
    state->setInstallers(state->installers() + QList<InstallerApp>{onBackup});
    const InstallerApp sonoma = installerNamed(kSonoma);
    const InstallerApp catalina = installerNamed(kCatalina);
    MultiInstallerView view(state.get());
    // Ticked before the sheet knows where it is stored.
    view.toggle(onBackup.url())->click();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    waitForMeasuring(view);

    // Once measured, the row is disabled and the early tick is gone from both the checkbox and
    // `chosen`. Clicks on the row or on the box do not bring it back.
    QCheckBox *box = view.toggle(onBackup.url());
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isEnabled());
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(view.rowDetailLabel(onBackup.url())->parentWidget(), Qt::LeftButton);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(view.snapshot().chosen.contains(onBackup.url()));
    // The detail says why the installer can't be copied, naming the target drive's volume in place
    // of a size.
    EXPECT_EQ(view.rowDetailLabel(onBackup.url())->text(),
              Utilities::installerDisplayName(onBackup.macOSVersion()) + QStringLiteral(" (") + onBackup.buildNumber()
                  + QStringLiteral(") \u00b7 can't be copied: it's on the drive with Backup"));

    // The same installer kept elsewhere is ticked as usual.
    view.toggle(sonoma.url())->click();
    view.toggle(catalina.url())->click();
    EXPECT_TRUE(view.toggle(sonoma.url())->isChecked());
    EXPECT_EQ(view.rowDetailLabel(sonoma.url())->text(),
              MultiInstallerView::rowDetail(sonoma, view.snapshot().partitionSizes));
    // The Sonoma kept in /Applications is chosen as usual. The result is newest first, Sonoma then
    // Catalina.
    EXPECT_EQ(MultiInstallerView::chosenInstallers(view.snapshot()), (QList<InstallerApp>{sonoma, catalina}));
    EXPECT_TRUE(view.createButton()->isEnabled());
    // Scrolls the refused row into view, so the screenshot shows it.
    view.installerList()->ensureWidgetVisible(view.rowDetailLabel(onBackup.url())->parentWidget());
    saveScreenshot(&view, QStringLiteral("multi-installer-installer-on-target"));
}

// Where an installer really lies decides: one kept on the target drive but
// added through a folder link can't be ticked, nor one whose drive diskutil
// can't tell.
TEST_F(MultiInstallerOnMac, AnInstallerThroughALinkOrOnAnUnknownDriveCannotBeTicked)
{
    start(QStringLiteral("USB Stick"));
    const QString home = SystemPaths::unmap(SystemPaths::home());
    // El Capitan is copied onto the target stick, and then reached through a link in the home
    // folder. `linked` is the same installer seen at the link's path.
    const InstallerApp onStick = installerCopy(kElCapitan, QStringLiteral("/Volumes/USB Stick/Installers"));
    linkFolder(home + QStringLiteral("/StickLink"), QStringLiteral("/Volumes/USB Stick/Installers"));
    const InstallerApp linked = installerAt(onStick, home + QStringLiteral("/StickLink/") + kElCapitan + QStringLiteral(".app"));
    const InstallerApp onBackup = installerCopy(kCatalina, QStringLiteral("/Volumes/Backup"));
    // Makes the simulated diskutil info fail for anything under /Volumes/Backup, so the drive
    // holding `onBackup` can't be found out. The failures are cleared at the end of the test.
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--containing"), QStringLiteral("/Volumes/Backup"),
                            QStringLiteral("diskutil"), QStringLiteral("info")})
                  .exitCode,
              0);
    state->setInstallers(state->installers() + QList<InstallerApp>{linked, onBackup});
    const InstallerApp sonoma = installerNamed(kSonoma);
    MultiInstallerView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    waitForMeasuring(view);

    // The shared "macOS <version> (<build>) · " start of a row's detail, built the way the sheet
    // builds it.
    const auto head = [](const InstallerApp &i) {
        return Utilities::installerDisplayName(i.macOSVersion()) + QStringLiteral(" (") + i.buildNumber()
            + QStringLiteral(") \u00b7 ");
    };
    // The linked copy is refused by where it really lies, not by the path it was added through. An
    // installer whose drive can't be told is refused as well.
    const std::pair<InstallerApp, QString> refused[] = {
        {linked, head(linked) + QStringLiteral("can't be copied: it's on the drive with USB Stick")},
        {onBackup, head(onBackup) + QStringLiteral("can't be copied: diskutil couldn't tell which drive holds it")},
    };
    for (const auto &[installer, detail] : refused) {
        SCOPED_TRACE(installer.path().toStdString());
        QCheckBox *box = view.toggle(installer.url());
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isEnabled());
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_FALSE(box->isChecked());
        EXPECT_FALSE(view.snapshot().chosen.contains(installer.url()));
        EXPECT_EQ(view.rowDetailLabel(installer.url())->text(), detail);
    }
    // An installer on the startup volume is ticked as usual.
    view.toggle(sonoma.url())->click();
    EXPECT_TRUE(view.toggle(sonoma.url())->isChecked());
    EXPECT_EQ(view.rowDetailLabel(sonoma.url())->text(),
              MultiInstallerView::rowDetail(sonoma, view.snapshot().partitionSizes));
    ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
}
