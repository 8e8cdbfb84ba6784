// Adding an installer as a user does on a simulated Mac: the real window,
// the real file dialog opened from the toolbar, the keyboard and the
// placeholder, driven through its name field, list and Open button. Saves
// pictures of the panels into <build>/screenshots.
#include "App/FernolithApp.h"

#include "App/MainWindowViewsSetup.h"
#include "Catalog/CatalogWatcher.h"
#include "Operations/AppState.h"
#include "Platform/Gui/FilePanel.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Platform/InertUpdater.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/NoInstallerSelectedView.h"
#include "Views/Main/ToolbarButton.h"
#include "Views/Main/UnifiedActionButton.h"
#include "support/MacWorld.h"
#include "support/PanelDriver.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <climits>
#include <ostream>

namespace {

const QString kSonoma = QStringLiteral("Install macOS Sonoma.app");
// A folder the installer scan does not search, so the chosen bundle is a
// real addition and not the row already listed from Applications.
const QString kBackup = QStringLiteral("/Volumes/Backup");

// How the user opens the Add panel, what the panel says, and the picture.
struct AddRoad
{
    const char *name;
    const char *message;
    const char *screenshot;
};

void PrintTo(const AddRoad &road, std::ostream *os)
{
    *os << road.name;
}

class FilePanelFlows : public ::testing::TestWithParam<AddRoad>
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                                 && !state->isLoadingDisks(); },
                                    30000));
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

    // Opens the Add panel the way the road names.
    void open(const QString &road)
    {
        if (road == QLatin1String("toolbar Add")) {
            QTest::mouseClick(content->toolBar()->button(QStringLiteral("Add")), Qt::LeftButton);
        } else if (road == QLatin1String("Control-O")) {
            QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+O")));
        } else {
            state->setSelectedInstaller(std::nullopt);
            NoInstallerSelectedView *placeholder = content->noInstallerView();
            ASSERT_TRUE(QTest::qWaitFor([&] { return content->currentDetailWidget() == placeholder; }, 5000));
            QTest::mouseClick(placeholder->applicationButton(), Qt::LeftButton);
        }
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

// The panel opens in Applications; the user goes to a drive the scan does
// not search, selects the installer bundle there and presses Open: it is
// added as one installer (the bundle, not its Contents) and selected.
TEST_P(FilePanelFlows, ChoosingAnInstallerBundleAddsAndSelectsIt)
{
    const AddRoad road = GetParam();
    const QString onBackup = world.path(kBackup + QLatin1Char('/') + kSonoma);
    ASSERT_EQ(world.macsim({"add-installer", "sonoma", world.path(kBackup)}).exitCode, 0);
    ASSERT_EQ(listedAt(onBackup), 0);
    const qsizetype before = state->installers().size();

    bool shown = false;
    QString openedIn, title, message;
    onNextPanel([&](QFileDialog &p) {
        shown = true;
        auto *panel = qobject_cast<FilePanel *>(&p);
        ASSERT_NE(panel, nullptr);
        openedIn = PanelDriver::folder(p);
        title = panel->titleLabel()->text();
        message = panel->messageLabel()->text();
        PanelDriver::type(p, kBackup);
        PanelDriver::pressReturn(p);
        ASSERT_TRUE(QTest::qWaitFor([&] { return PanelDriver::folder(p) == world.path(kBackup); }, 10000));
        ASSERT_TRUE(PanelDriver::click(p, kSonoma));
        saveScreenshot(&p, QString::fromLatin1(road.screenshot));
        PanelDriver::pressAccept(p);
    });
    open(QString::fromLatin1(road.name));

    ASSERT_TRUE(shown) << "no panel opened";
    EXPECT_EQ(openedIn, world.path(QStringLiteral("/Applications")));
    EXPECT_EQ(title, QStringLiteral("Select macOS Installer"));
    EXPECT_EQ(message, QString::fromLatin1(road.message));
    EXPECT_FALSE(state->isShowingAlert()) << state->alertMessage().toStdString();
    EXPECT_EQ(state->installers().size(), before + 1);
    EXPECT_EQ(listedAt(onBackup), 1);
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->path(), onBackup);
    EXPECT_EQ(state->selectedInstaller()->source(), InstallerSource::other);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, FilePanelFlows,
    ::testing::Values(
        AddRoad{"toolbar Add", "Please select a macOS Installer application or package", "panel-add-installer"},
        AddRoad{"Control-O", "Please select a macOS Installer application or package", "panel-add-installer-keyboard"},
        AddRoad{"Add Application Installer", "Please select a macOS Installer application",
                "panel-add-application-installer"}),
    [](const ::testing::TestParamInfo<AddRoad> &info) {
        QString name = QString::fromLatin1(info.param.name);
        name.remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
        return name.toStdString();
    });

} // namespace
