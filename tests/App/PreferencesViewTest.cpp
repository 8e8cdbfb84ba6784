// The settings sheet in the main window on a simulated Mac: the defaults an
// empty store shows, the tab switch, Return and reopening, installer folders
// through a scripted panel (a folder on the USB stick that is then
// unplugged), the disk-image hints with and without qemu-img, internal
// disks, and the Downloads tab's folder, stepper and package picker.
// Saves a screenshot of each tab into <build>/screenshots.
#include "App/PreferencesView.h"

#include "App/MainWindowViewsSetup.h"
#include "App/PreferencesUpdater.h"
#include "Operations/AppState.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "support/MacWorld.h"
#include "support/Screenshots.h"
#include "support/Wheel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

namespace Keys = AppSettings::Keys;

class PreferencesViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(Keys::hasShownKeychainPrompt, true);
        presenter = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(presenter);
        previousCenter = Notifications::setCurrentCenter(&notifications);
        MainWindowViews::clear();
        registerMainWindowViews();
        state = std::make_unique<AppState>();
        window.reset(ContentView::makeMainWindow(state.get()));
        content = qobject_cast<ContentView *>(window->centralWidget());
        ASSERT_NE(content, nullptr);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning() && !state->isLoadingDisks()
                                                 && !state->availableDisks().isEmpty(); }, 30000));
    }
    void TearDown() override
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isScanning() && !state->isLoadingDisks(); }, 30000));
        window.reset();
        state.reset();
        MainWindowViews::clear();
        Notifications::setCurrentCenter(previousCenter);
        ModalAlert::setCurrent(nullptr);
        UserDefaults::standard().clear();
    }

    PreferencesView *open()
    {
        content->viewState()->setShowingPreferences(true);
        QDialog *sheet = content->preferencesSheet();
        if (!sheet || !QTest::qWaitForWindowExposed(sheet))
            return nullptr;
        return sheet->findChild<PreferencesView *>();
    }
    template <typename T> T *find(PreferencesView *view, const QString &name)
    {
        T *w = view->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    static void choose(QComboBox *combo, const QString &value)
    {
        const int index = combo->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        combo->setCurrentIndex(index);
        Q_EMIT combo->activated(index);
    }
    // Lets the store's queued change notices reach the sheet.
    static void settle() { QTest::qWait(20); }
    QStringList folderRowPaths(PreferencesView *view)
    {
        QStringList out;
        for (QWidget *row : view->findChildren<QWidget *>(QStringLiteral("folderRow")))
            if (row->isVisible())
                out.append(row->property("path").toString());
        return out;
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> presenter;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QMainWindow> window;
    ContentView *content = nullptr;
};

} // namespace

TEST_F(PreferencesViewTest, EmptyStoreShowsTheDefaultsOfTheKeyTable)
{
    PreferencesView *view = open();
    ASSERT_NE(view, nullptr);
    QDialog *sheet = content->preferencesSheet();
    EXPECT_TRUE(sheet->isModal() || sheet->windowModality() == Qt::WindowModal);
    EXPECT_GE(sheet->minimumSizeHint().width(), 620);
    EXPECT_GE(sheet->minimumSizeHint().height(), 580);
    sheet->resize(100, 100);
    EXPECT_GE(sheet->width(), 620);
    EXPECT_GE(sheet->height(), 580);
    sheet->resize(680, 760);

    EXPECT_EQ(view->selectedTab(), PreferencesTab::general);
    EXPECT_TRUE(view->tabButton(PreferencesTab::general)->isChecked());
    EXPECT_TRUE(view->closeButton()->isDefault());

    // Every Bool key of the table that a switch shows, tab by tab.
    QHash<QString, bool> defaults;
    for (const AppSettings::KeyInfo &k : AppSettings::keyTable())
        if (k.type == AppSettings::KeyType::Boolean)
            defaults.insert(k.key, k.defaultValue.toBool());
    const QList<std::pair<PreferencesTab, QStringList>> switches = {
        {PreferencesTab::general, {Keys::notifyOnCompletion, Keys::showMenuBarProgress}},
        {PreferencesTab::disks, {Keys::showInternalDisks, Keys::autoFormatUSB, Keys::autoEjectUSB, Keys::askImageLocation}},
        {PreferencesTab::downloads, {Keys::autoInstallAfterDownload, Keys::showOlderMacOSVersions, Keys::notifyNewVersions}},
    };
    for (const auto &[tab, keys] : switches) {
        view->selectTab(tab);
        settle();
        for (const QString &key : keys) {
            ASSERT_TRUE(defaults.contains(key)) << key.toStdString();
            QCheckBox *check = find<QCheckBox>(view, key);
            ASSERT_NE(check, nullptr);
            EXPECT_EQ(check->isChecked(), defaults.value(key)) << key.toStdString();
        }
    }

    view->selectTab(PreferencesTab::general);
    settle();
    EXPECT_FALSE(find<QCheckBox>(view, "passwordSavingToggle")->isChecked());
    EXPECT_FALSE(find<QLabel>(view, "noPasswordLabel")->isVisible());
    EXPECT_EQ(view->expiryDays(), 30);
    EXPECT_TRUE(find<QLabel>(view, "noFoldersLabel")->isVisible());
    EXPECT_EQ(find<QLabel>(view, "noFoldersLabel")->text(), "No extra folders added.");
    // The automatic-check setting is absent: off once shown, its interval hidden.
    EXPECT_FALSE(find<QCheckBox>(view, "automaticUpdatesToggle")->isChecked());
    EXPECT_FALSE(find<QComboBox>(view, "intervalPicker")->isVisible());
    EXPECT_EQ(find<QLabel>(view, "lastCheckLabel")->text(), "Never");
    saveScreenshot(sheet, "PreferencesGeneral");
    // The bottom of the tab: the scroll area is made anew at each switch.
    view->tabScrollArea()->verticalScrollBar()->setValue(view->tabScrollArea()->verticalScrollBar()->maximum());
    saveScreenshot(sheet, "PreferencesGeneralBottom");

    view->selectTab(PreferencesTab::disks);
    settle();
    EXPECT_EQ(view->tabScrollArea()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(find<QComboBox>(view, "formatPicker")->currentData().toString(), "iso");
    EXPECT_EQ(find<QComboBox>(view, "verifyPicker")->currentData().toString(), "quick");
    // Pickers keep their width and widen for an entry the font draws wider.
    for (const auto &[name, least] : {std::pair{"formatPicker", 420}, std::pair{"verifyPicker", 360}}) {
        auto *picker = find<QComboBox>(view, name);
        EXPECT_GE(picker->width(), least) << name;
        // The style's own measure of the longest entry with the arrow and frame.
        EXPECT_GE(picker->width(), picker->sizeHint().width()) << name;
    }
    auto *imageFolder = find<QWidget>(view, "imageFolderRow")->findChild<QLabel *>("folderText");
    EXPECT_EQ(imageFolder->toolTip(), "Desktop");
    EXPECT_FALSE(find<QWidget>(view, "imageFolderReset")->isVisible());
    saveScreenshot(sheet, "PreferencesDisks");

    view->selectTab(PreferencesTab::downloads);
    settle();
    auto *downloadFolder = find<QWidget>(view, "downloadFolderRow")->findChild<QLabel *>("folderText");
    EXPECT_EQ(downloadFolder->toolTip(), "Downloads Folder");
    EXPECT_FALSE(find<QWidget>(view, "downloadFolderReset")->isVisible());
    EXPECT_EQ(find<QLabel>(view, "simultaneousDownloadsLabel")->text(), "Simultaneous downloads: 2");
    EXPECT_EQ(find<QComboBox>(view, "afterInstallPicker")->currentData().toString(), "ask");
    saveScreenshot(sheet, "PreferencesDownloads");

    // Nothing was written by merely showing the sheet.
    EXPECT_FALSE(UserDefaults::standard().contains(Keys::imageFormat));
    EXPECT_FALSE(UserDefaults::standard().contains(Keys::maxConcurrentDownloads));

    // Return closes; the next opening starts on General again.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !content->viewState()->showingPreferences(); }, 2000));
    QTest::qWait(10);
    view = open();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::general);
    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !content->viewState()->showingPreferences(); }, 2000));
}

// Scrolling the page with the pointer over a picker scrolls the page and
// leaves the setting alone; only a picker clicked or tabbed into turns.
TEST_F(PreferencesViewTest, TheWheelOverAnUnfocusedPickerScrollsThePage)
{
    // Both General pickers shown.
    UserDefaults::standard().setBool(Keys::enablePasswordSaving, true);
    UserDefaults::standard().setBool(PreferencesUpdater::automaticChecksKey(), true);
    PreferencesView *view = open();
    ASSERT_NE(view, nullptr);
    struct Case {
        PreferencesTab tab;
        QString picker;
        QString key;
    };
    const QList<Case> cases = {
        {PreferencesTab::general, "expiryPicker", Keys::passwordExpiryDays},
        {PreferencesTab::general, "intervalPicker", PreferencesUpdater::checkIntervalKey()},
        {PreferencesTab::disks, "formatPicker", Keys::imageFormat},
        {PreferencesTab::disks, "verifyPicker", Keys::verifyLevel},
        {PreferencesTab::downloads, "afterInstallPicker", Keys::afterInstallPackage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.picker.toStdString());
        view->selectTab(c.tab);
        settle();
        auto *picker = find<QComboBox>(view, c.picker);
        ASSERT_NE(picker, nullptr);
        ASSERT_TRUE(picker->isVisible());
        QScrollArea *page = view->tabScrollArea();
        page->ensureWidgetVisible(picker);
        QScrollBar *bar = page->verticalScrollBar();
        const int top = bar->value();
        const int index = picker->currentIndex();
        const std::optional<QVariant> stored = UserDefaults::standard().object(c.key);
        // Six clicks, toward whichever end the page has room.
        turnWheel(picker, top < bar->maximum() ? -6 : 6);
        settle();
        EXPECT_EQ(picker->currentIndex(), index);
        EXPECT_EQ(UserDefaults::standard().object(c.key), stored);
        EXPECT_FALSE(picker->hasFocus());
        EXPECT_EQ(bar->value() != top, bar->maximum() > 0) << bar->value() << " of " << bar->maximum();
    }
    // The format is the one the report saw change: its page scrolls.
    view->selectTab(PreferencesTab::disks);
    settle();
    EXPECT_GT(view->tabScrollArea()->verticalScrollBar()->maximum(), 0);

    // Tabbed into, the picker takes the wheel: ISO to the next format.
    auto *format = find<QComboBox>(view, "formatPicker");
    QApplication::setActiveWindow(content->preferencesSheet());
    format->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return format->hasFocus(); }, 2000));
    turnWheel(format, -1);
    settle();
    EXPECT_EQ(format->currentData().toString(), "cdr");
    EXPECT_EQ(UserDefaults::standard().string(Keys::imageFormat), "cdr");
}

TEST_F(PreferencesViewTest, StoredValuesAreMappedNotReported)
{
    UserDefaults::standard().setInteger(Keys::passwordExpiryDays, 0);
    UserDefaults::standard().setBool(Keys::enablePasswordSaving, true);
    UserDefaults::standard().setBool(PreferencesUpdater::automaticChecksKey(), true);
    UserDefaults::standard().setDouble(PreferencesUpdater::checkIntervalKey(), 43'200);
    UserDefaults::standard().setString(Keys::imageFormat, "floppy");
    UserDefaults::standard().setString(Keys::afterInstallPackage, "burn");
    UserDefaults::standard().setInteger(Keys::maxConcurrentDownloads, 9);
    PreferencesView *view = open();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->expiryDays(), 30);
    EXPECT_EQ(find<QComboBox>(view, "expiryPicker")->currentText(), "30 days");
    EXPECT_TRUE(find<QComboBox>(view, "intervalPicker")->isVisible());
    EXPECT_EQ(find<QComboBox>(view, "intervalPicker")->currentText(), "Weekly");
    EXPECT_EQ(UserDefaults::standard().doubleValue(PreferencesUpdater::checkIntervalKey()), 43'200);

    // Picking an entry writes its seconds; switching checks off keeps them.
    auto *interval = find<QComboBox>(view, "intervalPicker");
    interval->setCurrentIndex(2);
    Q_EMIT interval->activated(2);
    EXPECT_EQ(UserDefaults::standard().doubleValue(PreferencesUpdater::checkIntervalKey()), 2'592'000);
    find<QCheckBox>(view, "automaticUpdatesToggle")->click();
    EXPECT_EQ(UserDefaults::standard().boolValue(PreferencesUpdater::automaticChecksKey()), false);
    EXPECT_FALSE(interval->isVisible());
    EXPECT_EQ(UserDefaults::standard().doubleValue(PreferencesUpdater::checkIntervalKey()), 2'592'000);

    view->selectTab(PreferencesTab::disks);
    settle();
    // An unknown format reads as ISO for the hints and selects no entry.
    EXPECT_EQ(find<QComboBox>(view, "formatPicker")->currentIndex(), -1);
    auto hints = find<QWidget>(view, "hintBlock")->findChildren<QLabel *>("hintLine");
    EXPECT_TRUE(std::any_of(hints.begin(), hints.end(), [](QLabel *l) {
        return l->text() == "Attach it as the VM's CD/DVD drive and start the VM.";
    }));

    view->selectTab(PreferencesTab::downloads);
    settle();
    EXPECT_EQ(find<QLabel>(view, "simultaneousDownloadsLabel")->text(), "Simultaneous downloads: 9");
    EXPECT_FALSE(find<QToolButton>(view, "downloadsPlus")->isEnabled());
    EXPECT_EQ(find<QComboBox>(view, "afterInstallPicker")->currentIndex(), -1);
    EXPECT_EQ(UserDefaults::standard().string(Keys::afterInstallPackage), std::optional<QString>("burn"));
    EXPECT_EQ(UserDefaults::standard().integerValue(Keys::maxConcurrentDownloads), 9);

    // − brings it back into range; the stepper stops at 1.
    auto *minus = find<QToolButton>(view, "downloadsMinus");
    minus->click();
    settle();
    EXPECT_EQ(UserDefaults::standard().integerValue(Keys::maxConcurrentDownloads), 5);
    for (int i = 0; i < 6; ++i) {
        minus->click();
        settle();
    }
    EXPECT_EQ(UserDefaults::standard().integerValue(Keys::maxConcurrentDownloads), 1);
    EXPECT_FALSE(minus->isEnabled());
    EXPECT_EQ(find<QLabel>(view, "simultaneousDownloadsLabel")->text(), "Simultaneous downloads: 1");

    // A value stored elsewhere while the sheet is open shows at once.
    UserDefaults::standard().setString(Keys::afterInstallPackage, "keep");
    UserDefaults::standard().setBool(Keys::showOlderMacOSVersions, true);
    settle();
    EXPECT_EQ(find<QComboBox>(view, "afterInstallPicker")->currentText(), "Keep it");
    EXPECT_TRUE(find<QCheckBox>(view, Keys::showOlderMacOSVersions)->isChecked());
    choose(find<QComboBox>(view, "afterInstallPicker"), "moveToTrash");
    EXPECT_EQ(UserDefaults::standard().string(Keys::afterInstallPackage), std::optional<QString>("moveToTrash"));
}

TEST_F(PreferencesViewTest, InstallerFolderOnTheStickComesAndGoes)
{
    const QString macFolder = QStringLiteral("/Volumes/USB Stick/Installers");
    ASSERT_TRUE(QDir().mkpath(world.path(macFolder)));
    ASSERT_EQ(world.macsim({"add-installer", "catalina", world.path(macFolder)}).exitCode, 0);
    presenter->panelAnswers.push_back({world.path(macFolder)});

    PreferencesView *view = open();
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(find<UnifiedActionButton>(view, "addFolderButton"), Qt::LeftButton);
    ASSERT_EQ(presenter->panelsShown.size(), 1);
    EXPECT_EQ(presenter->panelsShown.first().title, "Add Installer Folders");
    settle();
    EXPECT_EQ(folderRowPaths(view), QStringList({macFolder}));
    EXPECT_EQ(view->findChild<QLabel *>("noFoldersLabel"), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto installers = state->installers();
        return !state->isScanning() && std::any_of(installers.begin(), installers.end(), [&](const InstallerApp &a) {
                   return a.url().toLocalFile().startsWith(world.path(macFolder));
               });
    }, 30000));
    QWidget *row = view->findChild<QWidget *>("folderRow");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("symbol").toString(), "folder.fill");
    EXPECT_TRUE(row->findChild<QToolButton *>("showInFinderButton")->isEnabled());
    saveScreenshot(content->preferencesSheet(), "PreferencesGeneralFolder");

    // Unplugged: the drive list changes and the row follows.
    ASSERT_EQ(world.macsim({"remove-disk", "disk2"}).exitCode, 0);
    state->refreshDisks();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QWidget *r = view->findChild<QWidget *>("folderRow");
        return r && r->property("symbol").toString() == "externaldrive.badge.xmark";
    }, 30000));
    row = view->findChild<QWidget *>("folderRow");
    EXPECT_FALSE(row->findChild<QToolButton *>("showInFinderButton")->isEnabled());
    EXPECT_TRUE(row->findChild<QToolButton *>("removeFolderButton")->isEnabled());
    EXPECT_EQ(row->findChild<QLabel *>("folderPath")->toolTip(),
              macFolder + " — not available (drive disconnected?)");
    saveScreenshot(content->preferencesSheet(), "PreferencesGeneralFolderGone");

    row->findChild<QToolButton *>("removeFolderButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QLabel *none = view->findChild<QLabel *>("noFoldersLabel");
        return none && none->isVisible();
    }, 5000));
    EXPECT_EQ(UserDefaults::standard().stringArray(Keys::customInstallerFolders).value_or(QStringList{"x"}),
              QStringList());
}

TEST_F(PreferencesViewTest, DiskImageHintsFollowQemuImgAndInternalDisksFollowTheSwitch)
{
    PreferencesView *view = open();
    ASSERT_NE(view, nullptr);
    view->selectTab(PreferencesTab::disks);
    settle();
    auto warning = [&] { return view->findChild<QLabel *>("hintWarning"); };
    auto lines = [&] {
        QStringList out;
        for (QLabel *l : view->findChildren<QLabel *>("hintLine"))
            if (!l->isHidden() && l->parentWidget() && !l->parentWidget()->isHidden())
                out.append(l->text());
        return out;
    };

    ASSERT_EQ(world.macsim({"qemu-img", "remove"}).exitCode, 0);
    choose(find<QComboBox>(view, "formatPicker"), "vhdx");
    settle();
    ASSERT_NE(warning(), nullptr);
    EXPECT_TRUE(warning()->text().startsWith("VHDX needs qemu-img, which isn't installed."));
    EXPECT_EQ(UserDefaults::standard().string(Keys::imageFormat), std::optional<QString>("vhdx"));
    saveScreenshot(content->preferencesSheet(), "PreferencesDisksNoQemu");

    ASSERT_EQ(world.macsim({"qemu-img", "install", "/usr/local/bin"}).exitCode, 0);
    choose(find<QComboBox>(view, "formatPicker"), "vmdk");
    settle();
    EXPECT_EQ(warning(), nullptr);
    EXPECT_TRUE(lines().contains("Using qemu-img (/usr/local/bin/qemu-img) for a compact, single-file VMDK."))
        << lines().join('|').toStdString();

    // Internal disks: the drive list follows the switch at once.
    const QString internal = world.addDisk({"--internal", "--size", "64G", "--volume", "Spare"});
    ASSERT_FALSE(internal.isEmpty());
    auto listed = [&] {
        const auto disks = state->availableDisks();
        return std::any_of(disks.begin(), disks.end(), [](const DiskInfo &d) { return d.volumeName == "Spare"; });
    };
    state->refreshDisks();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));
    EXPECT_FALSE(listed());
    find<QCheckBox>(view, Keys::showInternalDisks)->click();
    EXPECT_EQ(UserDefaults::standard().boolValue(Keys::showInternalDisks), true);
    EXPECT_TRUE(QTest::qWaitFor(listed, 30000));
    find<QCheckBox>(view, Keys::showInternalDisks)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks() && !listed(); }, 30000));
    EXPECT_EQ(UserDefaults::standard().boolValue(Keys::showInternalDisks), false);
}

TEST_F(PreferencesViewTest, FolderPanelsStoreTheMacFormAndResetClears)
{
    const QString macFolder = QStringLiteral("/Volumes/USB Stick/Downloads Here");
    ASSERT_TRUE(QDir().mkpath(world.path(macFolder)));
    PreferencesView *view = open();
    ASSERT_NE(view, nullptr);

    struct Case {
        PreferencesTab tab;
        QString key, row, change, reset, empty, title;
    };
    const Case cases[] = {
        {PreferencesTab::downloads, Keys::downloadPath, "downloadFolderRow", "downloadFolderChange",
         "downloadFolderReset", "Downloads Folder", "Choose Default Download Location"},
        {PreferencesTab::disks, Keys::imageOutputFolder, "imageFolderRow", "imageFolderChange", "imageFolderReset",
         "Desktop", "Choose Where Disk Images Are Saved"},
    };
    for (const Case &c : cases) {
        view->selectTab(c.tab);
        settle();
        auto *folder = find<QWidget>(view, c.row)->findChild<QLabel *>("folderText");
        // Cancelled: nothing changes.
        presenter->panelAnswers.push_back({});
        QTest::mouseClick(find<QWidget>(view, c.change), Qt::LeftButton);
        EXPECT_FALSE(UserDefaults::standard().contains(c.key));
        EXPECT_EQ(presenter->panelsShown.last().title, c.title);

        presenter->panelAnswers.push_back({world.path(macFolder)});
        QTest::mouseClick(find<QWidget>(view, c.change), Qt::LeftButton);
        EXPECT_EQ(UserDefaults::standard().string(c.key), std::optional<QString>(macFolder));
        settle();
        EXPECT_EQ(folder->toolTip(), macFolder);
        EXPECT_TRUE(find<QWidget>(view, c.reset)->isVisible());
        view->tabScrollArea()->ensureWidgetVisible(find<QWidget>(view, c.row));
        saveScreenshot(content->preferencesSheet(), QStringLiteral("PreferencesFolder_") + c.key);

        QTest::mouseClick(find<QWidget>(view, c.reset), Qt::LeftButton);
        settle();
        EXPECT_EQ(UserDefaults::standard().string(c.key), std::optional<QString>(QString()));
        EXPECT_EQ(folder->toolTip(), c.empty);
        EXPECT_FALSE(find<QWidget>(view, c.reset)->isVisible());
    }
    // Images go into the chosen folder inside the simulated Mac.
    UserDefaults::standard().setString(Keys::imageOutputFolder, macFolder);
    EXPECT_EQ(QDir::cleanPath(AppSettings::imageOutputFolder().toLocalFile()), world.path(macFolder));
}
