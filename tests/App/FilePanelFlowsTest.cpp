// The application's panels as a user meets them on a simulated Mac: the
// real file dialog, opened from the toolbar, the menu, the placeholder, the
// sidebar, the settings and the action flows, and driven through its list,
// name field and buttons. Saves pictures of the panels into
// <build>/screenshots.
#include "App/FernolithApp.h"

#include "App/MainWindowViewsSetup.h"
#include "Catalog/CatalogWatcher.h"
#include "Operations/AppState.h"
#include "Platform/Gui/FilePanel.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Platform/InertUpdater.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/NoInstallerSelectedView.h"
#include "Views/Main/SidebarView.h"
#include "Views/Main/ToolbarButton.h"
#include "Views/Main/UnifiedActionButton.h"
#include "support/MacWorld.h"
#include "support/PanelDriver.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <climits>

namespace {

const QString kSonoma = QStringLiteral("Install macOS Sonoma.app");
const QString kCatalina = QStringLiteral("Install macOS Catalina.app");

class FilePanelFlows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        ModalAlert::setCurrent(std::make_shared<ModalAlertDialogPresenter>());
        previousCenter = Notifications::setCurrentCenter(&notifications);
        CatalogWatcher::shared().setFirstCheckDelay(INT_MAX);
        CatalogWatcher::shared().setCheckInterval(INT_MAX);
        MainWindowViews::clear();
        registerMainWindowViews();
        updater = std::make_unique<SoftwareUpdater>(std::make_unique<InertUpdater>(),
                                                    [](int, std::function<void()>) {});
        FernolithApp::Options options;
        options.softwareUpdater = updater.get();
        options.scheduler = [](int, std::function<void()>) {};
        app = std::make_unique<FernolithApp>(options);
        state = app->appState();
        window = app->mainWindow();
        content = qobject_cast<ContentView *>(window->centralWidget());
        ASSERT_NE(content, nullptr);
        ASSERT_TRUE(idle());
        QTest::qWait(150);
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    void TearDown() override
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isScanning() && !state->isLoadingDisks(); }, 30000));
        app.reset();
        MainWindowViews::clear();
        Notifications::setCurrentCenter(previousCenter);
        UserDefaults::standard().clear();
    }

    bool idle()
    {
        return QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                            && !state->isLoadingDisks() && !state->availableDisks().isEmpty(); },
                               30000);
    }
    QString selectedPath() const
    {
        return state->selectedInstaller() ? state->selectedInstaller()->path() : QString();
    }
    qsizetype listedAt(const QString &realPath) const
    {
        const QList<InstallerApp> list = state->installers();
        return std::count_if(list.cbegin(), list.cend(), [&](const InstallerApp &i) { return i.path() == realPath; });
    }

    MacWorld world;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<SoftwareUpdater> updater;
    std::unique_ptr<FernolithApp> app;
    AppState *state = nullptr;
    QMainWindow *window = nullptr;
    ContentView *content = nullptr;
};

// "Add Application Installer" with nothing selected: the panel opens in
// Applications; the user goes to a drive, selects the installer there and
// presses Open; it is added and selected.
TEST_F(FilePanelFlows, AddApplicationInstallerAddsAndSelectsTheChosenBundle)
{
    const QString onBackup = world.path(QStringLiteral("/Volumes/Backup/") + kSonoma);
    ASSERT_EQ(world.macsim({"add-installer", "sonoma", world.path(QStringLiteral("/Volumes/Backup"))}).exitCode, 0);
    ASSERT_EQ(listedAt(onBackup), 0);
    state->setSelectedInstaller(std::nullopt);
    NoInstallerSelectedView *placeholder = content->noInstallerView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->currentDetailWidget() == placeholder; }, 5000));
    const qsizetype before = state->installers().size();

    QString openedIn, title, message;
    onNextPanel([&](QFileDialog &p) {
        openedIn = PanelDriver::folder(p);
        auto *panel = qobject_cast<FilePanel *>(&p);
        ASSERT_NE(panel, nullptr);
        title = panel->titleLabel()->text();
        message = panel->messageLabel()->text();
        ASSERT_TRUE(PanelDriver::lists(p, kSonoma));
        saveScreenshot(&p, QStringLiteral("panel-add-application-installer"));
        PanelDriver::type(p, QStringLiteral("/Volumes/Backup"));
        PanelDriver::pressReturn(p);
        ASSERT_TRUE(QTest::qWaitFor([&] { return PanelDriver::folder(p) == world.path(QStringLiteral("/Volumes/Backup")); }));
        ASSERT_TRUE(PanelDriver::click(p, kSonoma));
        PanelDriver::pressAccept(p);
    });
    QTest::mouseClick(placeholder->applicationButton(), Qt::LeftButton);

    EXPECT_EQ(openedIn, world.path(QStringLiteral("/Applications")));
    EXPECT_EQ(title, QStringLiteral("Select macOS Installer"));
    EXPECT_EQ(message, QStringLiteral("Please select a macOS Installer application"));
    EXPECT_EQ(state->installers().size(), before + 1);
    EXPECT_EQ(listedAt(onBackup), 1);
    EXPECT_EQ(selectedPath(), onBackup);
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->source(), InstallerSource::other);
    EXPECT_FALSE(state->isShowingAlert()) << state->alertMessage().toStdString();
}

// The toolbar's Add and its menu item (Control-O): the bundle chosen in
// Applications is the installer already listed, selected, not a second row.
TEST_F(FilePanelFlows, ToolbarAddAndTheMenuItemSelectTheChosenInstaller)
{
    const qsizetype before = state->installers().size();
    QString toolbarTitle, toolbarMessage;
    onNextPanel([&](QFileDialog &p) {
        auto *panel = qobject_cast<FilePanel *>(&p);
        ASSERT_NE(panel, nullptr);
        toolbarTitle = panel->titleLabel()->text();
        toolbarMessage = panel->messageLabel()->text();
        ASSERT_TRUE(PanelDriver::click(p, kSonoma));
        saveScreenshot(&p, QStringLiteral("panel-add-toolbar"));
        PanelDriver::pressAccept(p);
    });
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Add")), Qt::LeftButton);
    EXPECT_EQ(toolbarTitle, QStringLiteral("Select macOS Installer"));
    EXPECT_EQ(toolbarMessage, QStringLiteral("Please select a macOS Installer application or package"));
    EXPECT_EQ(selectedPath(), world.path(QStringLiteral("/Applications/") + kSonoma));
    EXPECT_EQ(state->installers().size(), before);
    EXPECT_FALSE(state->isShowingAlert()) << state->alertMessage().toStdString();

    onNextPanel([&](QFileDialog &p) { ASSERT_TRUE(PanelDriver::doubleClick(p, kCatalina)); });
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+O")));
    EXPECT_EQ(selectedPath(), world.path(QStringLiteral("/Applications/") + kCatalina));
    EXPECT_EQ(state->installers().size(), before);
    EXPECT_EQ(listedAt(world.path(QStringLiteral("/Applications/") + kCatalina)), 1);
}

// Add Folder… gives a folder of the simulated Mac, stored in its macOS form
// and scanned; a folder outside the simulated Mac is refused with the alert
// and nothing is stored.
TEST_F(FilePanelFlows, AddFolderStoresTheChosenFolderAndRefusesOneOutside)
{
    ASSERT_EQ(world.macsim({"add-installer", "catalina", world.path(QStringLiteral("/Volumes/Backup"))}).exitCode, 0);
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());

    QStringList alert;
    onNextPanel([&](QFileDialog &p) {
        PanelDriver::answerNextAlert(&alert);
        PanelDriver::type(p, outside.path());
        PanelDriver::pressAccept(p);
    });
    QTest::mouseClick(content->sidebar()->addFolderButton(), Qt::LeftButton);
    ASSERT_EQ(alert.size(), 2);
    EXPECT_EQ(alert.first(), QStringLiteral("Choose a Location on the Simulated Mac"));
    EXPECT_TRUE(alert.last().contains(outside.path())) << alert.last().toStdString();
    EXPECT_TRUE(UserDefaults::standard()
                    .stringArray(AppSettings::Keys::customInstallerFolders)
                    .value_or(QStringList())
                    .isEmpty());

    QString openedIn;
    onNextPanel([&](QFileDialog &p) {
        openedIn = PanelDriver::folder(p);
        PanelDriver::type(p, QStringLiteral("/Volumes"));
        PanelDriver::pressReturn(p);
        ASSERT_TRUE(QTest::qWaitFor([&] { return PanelDriver::folder(p) == world.path(QStringLiteral("/Volumes")); }));
        ASSERT_TRUE(PanelDriver::click(p, QStringLiteral("Backup")));
        PanelDriver::pressAccept(p);
    });
    QTest::mouseClick(content->sidebar()->addFolderButton(), Qt::LeftButton);
    EXPECT_EQ(openedIn, world.path(QStringLiteral("/Users/") + SystemPaths::userName()));
    EXPECT_EQ(UserDefaults::standard().stringArray(AppSettings::Keys::customInstallerFolders),
              QStringList{QStringLiteral("/Volumes/Backup")});
    const QString onBackup = world.path(QStringLiteral("/Volumes/Backup/") + kCatalina);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isScanning() && listedAt(onBackup) == 1; }, 30000));
}

// Settings › Disks & Images › Change…: the panel opens on the Desktop (no
// folder set yet) and stores the chosen folder as a macOS path.
TEST_F(FilePanelFlows, TheImageFolderPanelOfTheSettingsStoresAMacFolder)
{
    content->viewState()->setShowingPreferences(true);
    QDialog *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = content->preferencesSheet()) && sheet->isVisible(); }));
    QWidget *change = sheet->findChild<QWidget *>(QStringLiteral("imageFolderChange"));
    ASSERT_NE(change, nullptr);
    const QString home = QStringLiteral("/Users/") + SystemPaths::userName();
    QString openedIn;
    onNextPanel([&](QFileDialog &p) {
        openedIn = PanelDriver::folder(p);
        PanelDriver::type(p, home + QStringLiteral("/Downloads"));
        PanelDriver::pressAccept(p);
    });
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_EQ(openedIn, world.path(home + QStringLiteral("/Desktop")));
    EXPECT_EQ(UserDefaults::standard().string(AppSettings::Keys::imageOutputFolder),
              std::optional<QString>(home + QStringLiteral("/Downloads")));
    content->viewState()->setShowingPreferences(false);
}

// Create Disk Image with "Ask where to save each image": the save panel
// opens in the output folder with the proposed name, and the name typed
// there gets the format's extension; the image is made there.
TEST_F(FilePanelFlows, TheDiskImageSavePanelGivesTheFileWithTheFormatsExtension)
{
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, true);
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("cdr"));
    state->setSelectedInstaller(state->installers().first());
    for (const InstallerApp &i : state->installers())
        if (i.path().endsWith(kSonoma))
            state->setSelectedInstaller(i);
    ASSERT_TRUE(selectedPath().endsWith(kSonoma));

    const QString home = QStringLiteral("/Users/") + SystemPaths::userName();
    QString openedIn, proposed;
    onNextPanel([&](QFileDialog &p) {
        openedIn = PanelDriver::folder(p);
        proposed = p.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
        PanelDriver::type(p, QStringLiteral("Sonoma for the VM"));
        PanelDriver::pressAccept(p);
    });
    state->createDiskImage();
    EXPECT_EQ(openedIn, world.path(home + QStringLiteral("/Desktop")));
    EXPECT_EQ(proposed, QStringLiteral("Install macOS Sonoma.cdr"));
    const QString made = world.path(home + QStringLiteral("/Desktop/Sonoma for the VM.cdr"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->activeTasks().isEmpty(); }, 10000))
        << state->alertTitle() << ": " << state->alertMessage().toStdString();
    ProgressManager *task = state->activeTasks().first();
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->isCompleted(); }, 300000));
    EXPECT_TRUE(task->completionSuccess()) << task->message().toStdString();
    EXPECT_TRUE(QFileInfo(made).isFile()) << made.toStdString();
}

// Write Disk Image to USB: the panel shows its message above the list, under
// its title, and opens where the application saves images.
TEST_F(FilePanelFlows, TheImageToDrivePanelShowsItsMessage)
{
    for (const DiskInfo &d : state->availableDisks())
        if (d.volumeName == QLatin1String("USB Stick")) {
            state->setSelectedDisks({d});
            state->setSelectedDisk(d);
        }
    ASSERT_TRUE(state->selectedDisk().has_value());
    QString openedIn, title, message;
    onNextPanel([&](QFileDialog &p) {
        auto *panel = qobject_cast<FilePanel *>(&p);
        ASSERT_NE(panel, nullptr);
        openedIn = PanelDriver::folder(p);
        title = panel->titleLabel()->text();
        message = panel->messageLabel()->text();
        saveScreenshot(&p, QStringLiteral("panel-write-image-to-drive"));
        PanelDriver::pressCancel(p);
    });
    state->writeImageToUSB();
    EXPECT_EQ(openedIn, world.path(QStringLiteral("/Users/") + SystemPaths::userName() + QStringLiteral("/Desktop")));
    EXPECT_EQ(title, QStringLiteral("Choose a Disk Image to Write"));
    EXPECT_EQ(message,
              QStringLiteral("Choose an ISO, DMG or CDR image. Everything on the selected drive will be erased."));
    EXPECT_FALSE(state->isShowingAlert());
    EXPECT_TRUE(state->activeTasks().isEmpty());
}

} // namespace
