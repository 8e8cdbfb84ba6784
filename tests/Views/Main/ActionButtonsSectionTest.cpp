// The action bar: titles and hints by the image format and the number of
// drives, what is enabled by the selection, the "More" menu, and the create
// wrapper that turns tasks mode on; on a simulated Mac.
#include "Views/Main/ActionButtonsSection.h"

#include "Operations/AppState.h"
#include "Platform/ModalAlert.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/UnifiedActionButton.h"
#include "support/MacWorld.h"

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

TEST(ActionButtonsSection, FormatNamesTitlesAndHints)
{
    const std::pair<const char *, const char *> cases[] = {
        {"iso", "ISO"},   {"cdr", "CDR"},   {"dmg", "DMG"}, {"vmdk", "VMDK"},      {"vdi", "VDI"},
        {"vhd", "VHD"},   {"vhdx", "VHDX"}, {"qcow2", "QCOW2"}, {"img", "Raw Disk"},
        {"", "ISO"},      {"ISO", "ISO"},   {"raw", "ISO"}, {"img ", "ISO"},
    };
    for (const auto &[raw, name] : cases) {
        const QString r = QString::fromLatin1(raw);
        EXPECT_EQ(ActionButtonsSection::formatShortName(r), QString::fromLatin1(name)) << raw;
        EXPECT_EQ(ActionButtonsSection::imageButtonTitle(r), QStringLiteral("Create ") + QString::fromLatin1(name));
        EXPECT_EQ(ActionButtonsSection::imageButtonHint(r), QStringLiteral("Creates a bootable ")
                                                                + QString::fromLatin1(name)
                                                                + QStringLiteral(" disk image from the selected installer"));
    }
}

TEST(ActionButtonsSection, UsbTitleAndEnablement)
{
    const std::pair<int, const char *> titles[] = {
        {0, "Create Bootable USB"}, {1, "Create Bootable USB"}, {2, "Create on 2 Drives"}, {3, "Create on 3 Drives"},
        {12, "Create on 12 Drives"}};
    for (const auto &[count, title] : titles)
        EXPECT_EQ(ActionButtonsSection::usbButtonTitle(count), QString::fromLatin1(title)) << count;

    using E = ActionButtonsSection::Enablement;
    EXPECT_EQ(ActionButtonsSection::enablement(false, false), (E{false, false, false}));
    EXPECT_EQ(ActionButtonsSection::enablement(true, false), (E{true, false, false}));
    EXPECT_EQ(ActionButtonsSection::enablement(false, true), (E{false, false, true}));
    EXPECT_EQ(ActionButtonsSection::enablement(true, true), (E{true, true, true}));

    const QStringList titlesInMenu = ActionButtonsSection::menuTitles();
    for (const QString &t : titlesInMenu) {
        if (t.isEmpty())
            continue;
        EXPECT_TRUE(t.endsWith(QChar(0x2026))) << t.toStdString();
        EXPECT_FALSE(t.contains(QStringLiteral("..."))) << t.toStdString();
    }
}

namespace {

class ActionButtonsSectionWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        presenter = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(presenter);
        state = std::make_unique<AppState>();
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->installers().size() >= 4 && !state->isScanning()
                                                 && !state->isLoadingDisks() && !state->availableDisks().isEmpty(); },
                                    30000));
        state->setSelectedInstaller(std::nullopt);
        state->setSelectedDisks({});
        state->setSelectedDisk(std::nullopt);
        bar = std::make_unique<ActionButtonsSection>(state.get(), &view);
        bar->show();
    }
    void TearDown() override
    {
        bar.reset();
        state.reset();
        ModalAlert::setCurrent(nullptr);
        UserDefaults::standard().clear();
    }

    DiskInfo driveNamed(const QString &name) const
    {
        for (const DiskInfo &d : state->availableDisks())
            if (d.volumeName == name)
                return d;
        ADD_FAILURE() << "no drive " << name.toStdString();
        return {};
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> presenter;
    std::unique_ptr<AppState> state;
    ContentViewState view;
    std::unique_ptr<ActionButtonsSection> bar;
};

} // namespace

TEST_F(ActionButtonsSectionWorld, EnablementFollowsTheSelection)
{
    QAction *write = bar->menuAction(QStringLiteral("Write Disk Image to USB\u2026"));
    ASSERT_NE(write, nullptr);
    struct Step {
        bool installer, drive;
    };
    for (const Step s : {Step{false, false}, Step{true, false}, Step{false, true}, Step{true, true}}) {
        state->setSelectedInstaller(s.installer ? std::optional<InstallerApp>(state->installers().first()) : std::nullopt);
        state->setSelectedDisks({});
        state->setSelectedDisk(std::nullopt);
        if (s.drive)
            state->toggleDiskSelection(driveNamed(QStringLiteral("USB Stick")));
        EXPECT_EQ(bar->imageButton()->isEnabled(), s.installer) << s.installer << s.drive;
        EXPECT_EQ(bar->usbButton()->isEnabled(), s.installer && s.drive) << s.installer << s.drive;
        EXPECT_EQ(write->isEnabled(), s.drive) << s.installer << s.drive;
        // The other items never depend on the selection.
        for (const QString &t : {QStringLiteral("Create Multi-Installer USB\u2026"), QStringLiteral("History\u2026"),
                                 QStringLiteral("Installer Library\u2026"), QStringLiteral("Add Installer Folder\u2026")})
            EXPECT_TRUE(bar->menuAction(t)->isEnabled()) << t.toStdString();
    }
    // The title counts the drives.
    state->toggleDiskSelection(driveNamed(QStringLiteral("Backup")));
    EXPECT_EQ(bar->usbButton()->text(), QStringLiteral("Create on 2 Drives"));
    state->toggleDiskSelection(driveNamed(QStringLiteral("USB Stick")));
    EXPECT_EQ(bar->usbButton()->text(), QStringLiteral("Create Bootable USB"));
}

TEST_F(ActionButtonsSectionWorld, ImageFormatRedrawsTheTitle)
{
    EXPECT_EQ(bar->imageButton()->text(), QStringLiteral("Create ISO"));
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("img"));
    EXPECT_EQ(bar->imageButton()->text(), QStringLiteral("Create Raw Disk"));
    EXPECT_EQ(bar->imageButton()->accessibleDescription(),
              QStringLiteral("Creates a bootable Raw Disk disk image from the selected installer"));
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("qcow2"));
    EXPECT_EQ(bar->imageButton()->text(), QStringLiteral("Create QCOW2"));
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("floppy"));
    EXPECT_EQ(bar->imageButton()->text(), QStringLiteral("Create ISO"));
}

TEST_F(ActionButtonsSectionWorld, MenuItemsAndTheCreateWrapper)
{
    // The sheets open without tasks mode.
    const std::pair<QString, AppSheet> sheets[] = {
        {QStringLiteral("History\u2026"), AppSheet::history()},
        {QStringLiteral("Installer Library\u2026"), AppSheet::library()},
        {QStringLiteral("Create Multi-Installer USB\u2026"), AppSheet::multiInstaller()},
    };
    for (const auto &[title, sheet] : sheets) {
        state->setActiveSheet(std::nullopt);
        bar->menuAction(title)->trigger();
        ASSERT_TRUE(state->activeSheet().has_value()) << title.toStdString();
        EXPECT_EQ(*state->activeSheet(), sheet) << title.toStdString();
        EXPECT_FALSE(view.showingActiveTasks()) << title.toStdString();
    }
    EXPECT_EQ(bar->moreButton()->toolTip(), QStringLiteral("More bootable media tools"));
    EXPECT_EQ(bar->moreButton()->accessibleName(), QStringLiteral("More tools"));
    EXPECT_EQ(bar->moreButton()->menu(), bar->moreMenu());

    // A create action that ends in an alert still turns tasks mode on: the
    // disk-image request refuses a VHDX without qemu-img.
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove")}).exitCode, 0);
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("vhdx"));
    state->setSelectedInstaller(state->installers().first());
    QTest::mouseClick(bar->imageButton(), Qt::LeftButton);
    EXPECT_TRUE(state->isShowingAlert());
    EXPECT_EQ(state->alertTitle(), QStringLiteral("VHDX Needs qemu-img"));
    EXPECT_TRUE(view.showingActiveTasks());
    EXPECT_TRUE(state->activeTasks().isEmpty());

    view.setShowingActiveTasks(false);
    state->setShowAlert(false);
    state->toggleDiskSelection(driveNamed(QStringLiteral("USB Stick")));
    // The image write asks for its image (once the drive has been checked
    // off the main thread); the panel answered as cancelled starts nothing.
    bar->menuAction(QStringLiteral("Write Disk Image to USB\u2026"))->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter->panelsShown.isEmpty(); }, 30000));
    ASSERT_EQ(presenter->panelsShown.size(), 1);
    EXPECT_EQ(presenter->panelsShown.first().title, QStringLiteral("Choose a Disk Image to Write"));
    EXPECT_FALSE(state->isShowingAlert());
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_TRUE(view.showingActiveTasks());

    // The wrapper turns tasks mode on only after the operation returned.
    view.setShowingActiveTasks(false);
    bool seenDuring = true;
    bar->runCreate([&](AppState &) { seenDuring = view.showingActiveTasks(); });
    EXPECT_FALSE(seenDuring);
    EXPECT_TRUE(view.showingActiveTasks());
}
