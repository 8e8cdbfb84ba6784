// The main window's menu bar on a simulated Mac, offscreen, against the real
// application state: titles, key equivalents, the enable rules as the
// selection changes, each item started from its action and from its key,
// the Help menu's links and reports. Saves screenshots of the menus into
// <build>/screenshots.
#include "App/FernolithApp.h"
#include "App/AboutPanel.h"

#include "App/MainWindowViewsSetup.h"
#include "Catalog/CatalogWatcher.h"
#include "Operations/AppState.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Platform/Gui/PlatformGui.h"
#include "Platform/InertUpdater.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/ProductPages.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/AppEvents.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/ToolbarButton.h"
#include "support/MacWorld.h"
#include "support/OpenedUrls.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <climits>

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// The enable rules, by what they need.
enum class Needs { nothing, driveAndInstaller, installer, drive };

bool enabledFor(Needs needs, bool drive, bool installer)
{
    switch (needs) {
    case Needs::nothing: return true;
    case Needs::driveAndInstaller: return drive && installer;
    case Needs::installer: return installer;
    case Needs::drive: return drive;
    }
    return false;
}

struct FileRow {
    QString title; // empty: a divider
    QKeySequence key;
    Needs needs;
};

const QList<FileRow> &fileRows()
{
    static const QList<FileRow> rows = {
        {QStringLiteral("Scan for Installers"), QKeySequence(QStringLiteral("Ctrl+S")), Needs::nothing},
        {QStringLiteral("Refresh Disk List"), QKeySequence(QStringLiteral("Ctrl+R")), Needs::nothing},
        {QStringLiteral("Add macOS Installer"), QKeySequence(QStringLiteral("Ctrl+O")), Needs::nothing},
        {QString(), {}, Needs::nothing},
        {QStringLiteral("Create Bootable USB"), QKeySequence(QStringLiteral("Ctrl+Shift+U")), Needs::driveAndInstaller},
        {QStringLiteral("Create Disk Image"), QKeySequence(QStringLiteral("Ctrl+Shift+I")), Needs::installer},
        {QStringLiteral("Write Disk Image to USB") + kEllipsis, {}, Needs::drive},
        {QStringLiteral("Create Multi-Installer USB") + kEllipsis, {}, Needs::nothing},
        {QString(), {}, Needs::nothing},
        {QStringLiteral("Add Installer Folder") + kEllipsis, {}, Needs::nothing},
        {QStringLiteral("Installer Library") + kEllipsis, QKeySequence(QStringLiteral("Ctrl+Shift+L")), Needs::nothing},
        {QStringLiteral("History") + kEllipsis, QKeySequence(QStringLiteral("Ctrl+Y")), Needs::nothing},
    };
    return rows;
}

QStringList titles(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out.append(a->isSeparator() ? QString() : a->text());
    return out;
}

class FernolithAppMenus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        PlatformGui::install();
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
        previousCenter = Notifications::setCurrentCenter(&notifications);
        CatalogWatcher::shared().setFirstCheckDelay(INT_MAX);
        CatalogWatcher::shared().setCheckInterval(INT_MAX);
        MainWindowViews::clear();
        // A settings sheet that only says what it is.
        MainWindowViews::setFactory(MainWindowView::preferencesSheet, [](const ViewContext &, QWidget *parent) {
            return new QLabel(QStringLiteral("Settings"), parent);
        });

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
                                                 && !state->isLoadingDisks() && !state->availableDisks().isEmpty(); },
                                    30000));
        QTest::qWait(150);
        activate();
    }
    void TearDown() override
    {
        app.reset();
        MainWindowViews::clear();
        ModalAlert::setCurrent(nullptr);
        Notifications::setCurrentCenter(previousCenter);
    }

    void activate()
    {
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    QAction *file(const QString &title) const { return app->menuAction(QStringLiteral("File"), title); }

    void select(bool drive, bool installer)
    {
        state->setSelectedInstaller(installer ? std::optional<InstallerApp>(installerNamed("Install macOS Sonoma"))
                                              : std::nullopt);
        state->setSelectedDisks(drive ? QList<DiskInfo>{diskNamed("USB Stick")} : QList<DiskInfo>{});
        state->setSelectedDisk(drive ? std::optional<DiskInfo>(diskNamed("USB Stick")) : std::nullopt);
    }
    InstallerApp installerNamed(const char *name) const
    {
        for (const InstallerApp &i : state->installers())
            if (i.name() == QLatin1String(name))
                return i;
        ADD_FAILURE() << "no installer " << name;
        return {};
    }
    DiskInfo diskNamed(const char *name) const
    {
        for (const DiskInfo &d : state->availableDisks())
            if (d.volumeName == QLatin1String(name))
                return d;
        ADD_FAILURE() << "no drive " << name;
        return {};
    }

    // Presses the key in the main window; returns how often the item fired.
    int press(QAction *action, const QKeySequence &key)
    {
        QSignalSpy triggered(action, &QAction::triggered);
        QTest::keySequence(window, key);
        return int(triggered.count());
    }

    // Closes the window's alert and any tool sheet, and makes the window
    // active again.
    void settle()
    {
        state->setActiveSheet(std::nullopt);
        state->setShowAlert(false);
        QTest::qWait(50);
        activate();
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    OpenedUrls opened{{QStringLiteral("https")}};
    std::unique_ptr<SoftwareUpdater> updater;
    std::unique_ptr<FernolithApp> app;
    AppState *state = nullptr;
    QMainWindow *window = nullptr;
    ContentView *content = nullptr;
};

} // namespace

TEST_F(FernolithAppMenus, MenusTitlesKeysAndRoles)
{
    QStringList menus;
    for (QAction *a : window->menuBar()->actions())
        menus.append(a->text());
    EXPECT_EQ(menus, QStringList({"Fernolith", "File", "View", "Help"}));

    QStringList expectedFile;
    for (const FileRow &row : fileRows())
        expectedFile.append(row.title);
    EXPECT_EQ(titles(app->menu(QStringLiteral("File"))), expectedFile);
    // The plain table the menu is built from says the same.
    const QList<MenuItem> items = app->fileMenuItems();
    ASSERT_EQ(items.size(), fileRows().size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        const FileRow &row = fileRows().at(i);
        EXPECT_EQ(items.at(i).title, row.title);
        EXPECT_EQ(items.at(i).shortcut, row.key) << row.title.toStdString();
        if (row.title.isEmpty())
            continue;
        QAction *action = file(row.title);
        ASSERT_NE(action, nullptr) << row.title.toStdString();
        EXPECT_EQ(action->shortcut(), row.key) << row.title.toStdString();
        EXPECT_EQ(action->menuRole(), QAction::NoRole) << row.title.toStdString();
        for (bool drive : {false, true})
            for (bool installer : {false, true})
                EXPECT_EQ(items.at(i).isEnabled(drive, installer), enabledFor(row.needs, drive, installer))
                    << row.title.toStdString() << " drive " << drive << " installer " << installer;
    }
    // Nothing in File opens a second window.
    for (const QString &title : titles(app->menu(QStringLiteral("File"))))
        EXPECT_FALSE(title.contains(QStringLiteral("Window")) || title.startsWith(QStringLiteral("New")));

    EXPECT_EQ(titles(app->menu(QStringLiteral("Fernolith"))),
              QStringList({"About Fernolith", "Check for Updates...", "", "Settings...", "", "Quit Fernolith"}));
    struct AppItem {
        const char *title;
        const char *key;
        QAction::MenuRole role;
    };
    const AppItem appItems[] = {
        {"About Fernolith", "", QAction::AboutRole},
        {"Check for Updates...", "Ctrl+U", QAction::ApplicationSpecificRole},
        {"Settings...", "Ctrl+,", QAction::PreferencesRole},
        {"Quit Fernolith", "Ctrl+Q", QAction::QuitRole},
    };
    for (const AppItem &a : appItems) {
        QAction *action = app->menuAction(QStringLiteral("Fernolith"), QString::fromUtf8(a.title));
        ASSERT_NE(action, nullptr) << a.title;
        EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromUtf8(a.key))) << a.title;
        EXPECT_EQ(action->menuRole(), a.role) << a.title;
        EXPECT_TRUE(action->isEnabled()) << a.title;
    }

    EXPECT_EQ(titles(app->menu(QStringLiteral("View"))), QStringList({"Toggle Sidebar"}));
    EXPECT_EQ(titles(app->menu(QStringLiteral("Help"))),
              QStringList({"About Fernolith", "Support Development", "", "Keychain Status", "System Status"}));
    for (QAction *a : app->menu(QStringLiteral("Help"))->actions()) {
        if (a->isSeparator())
            continue;
        EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
        // The Help menu's "About Fernolith" is the web page, never the About box.
        EXPECT_EQ(a->menuRole(), QAction::NoRole) << a->text().toStdString();
        EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
    }

    // Screenshots of the window with its menu bar and of each menu.
    select(true, true);
    saveScreenshot(window, QStringLiteral("main-window-menu-bar"));
    for (const QString &name : {QStringLiteral("Fernolith"), QStringLiteral("File"), QStringLiteral("View"),
                                QStringLiteral("Help")}) {
        QMenu *menu = app->menu(name);
        menu->popup(window->mapToGlobal(QPoint(20, 30)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        saveScreenshot(menu, QStringLiteral("menu-") + name.toLower());
        menu->hide();
    }
    select(false, true);
    QMenu *fileMenu = app->menu(QStringLiteral("File"));
    fileMenu->popup(window->mapToGlobal(QPoint(20, 30)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fileMenu));
    saveScreenshot(fileMenu, QStringLiteral("menu-file-installer-only"));
    fileMenu->hide();
}

TEST_F(FernolithAppMenus, EnableRulesFollowTheSelection)
{
    for (bool drive : {false, true}) {
        for (bool installer : {false, true}) {
            select(drive, installer);
            for (const FileRow &row : fileRows()) {
                if (row.title.isEmpty())
                    continue;
                EXPECT_EQ(file(row.title)->isEnabled(), enabledFor(row.needs, drive, installer))
                    << row.title.toStdString() << " drive " << drive << " installer " << installer;
            }
        }
    }
    // A drive chosen through the drive list's own toggling counts too.
    select(false, true);
    state->toggleDiskSelection(diskNamed("Backup"));
    EXPECT_TRUE(file(QStringLiteral("Create Bootable USB"))->isEnabled());
    state->toggleDiskSelection(diskNamed("Backup"));
    EXPECT_FALSE(file(QStringLiteral("Create Bootable USB"))->isEnabled());
}

TEST_F(FernolithAppMenus, FileItemsStartTheirOperations)
{
    // Scan: a visible scan, also while one runs (the item stays enabled).
    QStringList messages;
    ProgressManager *task = state->progressManager();
    QObject::connect(task, &ProgressManager::messageChanged, task, [&] { messages.append(task->message()); });
    QAction *scan = file(QStringLiteral("Scan for Installers"));
    EXPECT_EQ(press(scan, QKeySequence(QStringLiteral("Ctrl+S"))), 1);
    EXPECT_TRUE(state->isScanning());
    EXPECT_EQ(press(scan, QKeySequence(QStringLiteral("Ctrl+S"))), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));
    EXPECT_TRUE(messages.contains(QStringLiteral("Scanning for macOS installers...")))
        << messages.join('|').toStdString();
    EXPECT_FALSE(state->installers().isEmpty());

    // Refresh: the drive list is listed again.
    EXPECT_EQ(press(file(QStringLiteral("Refresh Disk List")), QKeySequence(QStringLiteral("Ctrl+R"))), 1);
    EXPECT_TRUE(state->isLoadingDisks());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));

    // Add macOS Installer: the open panel (cancelled here).
    EXPECT_EQ(press(file(QStringLiteral("Add macOS Installer")), QKeySequence(QStringLiteral("Ctrl+O"))), 1);
    ASSERT_EQ(scripted->panelsShown.size(), 1);
    EXPECT_EQ(scripted->panelsShown.last().title, QStringLiteral("Select macOS Installer"));

    // Add Installer Folder…: its own panel.
    file(QStringLiteral("Add Installer Folder") + kEllipsis)->trigger();
    ASSERT_EQ(scripted->panelsShown.size(), 2);
    EXPECT_EQ(scripted->panelsShown.last().title, QStringLiteral("Add Installer Folders"));

    // Without a selection the media items do not fire from their keys.
    select(false, false);
    EXPECT_EQ(press(file(QStringLiteral("Create Bootable USB")), QKeySequence(QStringLiteral("Ctrl+Shift+U"))), 0);
    EXPECT_EQ(press(file(QStringLiteral("Create Disk Image")), QKeySequence(QStringLiteral("Ctrl+Shift+I"))), 0);
    QTest::qWait(100);
    EXPECT_FALSE(state->isShowingAlert());
    EXPECT_TRUE(scripted->asked.isEmpty());

    // Create Disk Image with an installer: where to save the image (cancelled here).
    UserDefaults::standard().setBool(AppSettings::Keys::askImageLocation, true);
    select(false, true);
    EXPECT_EQ(press(file(QStringLiteral("Create Disk Image")), QKeySequence(QStringLiteral("Ctrl+Shift+I"))), 1);
    ASSERT_EQ(scripted->panelsShown.size(), 3);
    EXPECT_EQ(scripted->panelsShown.last().kind, ModalAlert::PanelRequest::Kind::Save);
    EXPECT_EQ(scripted->panelsShown.last().suggestedName, QStringLiteral("Install macOS Sonoma.iso"));
    EXPECT_FALSE(state->isShowingAlert());
    settle();

    // Write Disk Image to USB… with a drive: the choice of the image (cancelled here).
    select(true, false);
    file(QStringLiteral("Write Disk Image to USB") + kEllipsis)->trigger();
    // The drives are checked with diskutil before the panel opens.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->panelsShown.size() == 4; }, 30000));
    EXPECT_EQ(scripted->panelsShown.last().title, QStringLiteral("Choose a Disk Image to Write"));
    EXPECT_FALSE(state->isShowingAlert());
    settle();

    // With both: Control-U checks for updates, Control-Shift-U makes the drive.
    select(true, true);
    EXPECT_EQ(press(app->menuAction(QStringLiteral("Fernolith"), QStringLiteral("Check for Updates...")),
                    QKeySequence(QStringLiteral("Ctrl+U"))),
              1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scripted->asked.isEmpty(); }, 5000));
    EXPECT_EQ(scripted->asked.first().messageText, QString::fromUtf8(InertUpdater::kCannotCheckMessage));
    QTest::qWait(300);
    EXPECT_EQ(scripted->asked.size(), 1) << "Control-U started more than the update check";
    EXPECT_FALSE(state->isShowingAlert());

    EXPECT_EQ(press(file(QStringLiteral("Create Bootable USB")), QKeySequence(QStringLiteral("Ctrl+Shift+U"))), 1);
    // The erase is confirmed first (answered as closed here: nothing is written).
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->asked.size() == 2 || state->isShowingAlert(); }, 30000));
    if (scripted->asked.size() == 2) {
        EXPECT_NE(scripted->asked.last().messageText, QString::fromUtf8(InertUpdater::kCannotCheckMessage));
    }
    QTest::qWait(200);
    EXPECT_TRUE(state->activeTasks().isEmpty());
    settle();

    // The three tool sheets.
    struct Sheet {
        QString title;
        QKeySequence key;
        AppSheet::Kind kind;
    };
    const Sheet sheets[] = {
        {QStringLiteral("Create Multi-Installer USB") + kEllipsis, {}, AppSheet::Kind::multiInstaller},
        {QStringLiteral("Installer Library") + kEllipsis, QKeySequence(QStringLiteral("Ctrl+Shift+L")),
         AppSheet::Kind::library},
        {QStringLiteral("History") + kEllipsis, QKeySequence(QStringLiteral("Ctrl+Y")), AppSheet::Kind::history},
    };
    select(false, false); // the multi-installer sheet opens without a drive
    for (const Sheet &s : sheets) {
        if (s.key.isEmpty())
            file(s.title)->trigger();
        else
            EXPECT_EQ(press(file(s.title), s.key), 1) << s.title.toStdString();
        ASSERT_TRUE(state->activeSheet().has_value()) << s.title.toStdString();
        EXPECT_EQ(state->activeSheet()->kind, s.kind) << s.title.toStdString();
        settle();
    }
}

TEST_F(FernolithAppMenus, SettingsTwiceShowsOneSheet)
{
    QSignalSpy posted(&AppEvents::shared(), &AppEvents::showPreferences);
    QAction *settings = app->menuAction(QStringLiteral("Fernolith"), QStringLiteral("Settings..."));
    EXPECT_EQ(press(settings, QKeySequence(QStringLiteral("Ctrl+,"))), 1);
    EXPECT_EQ(posted.count(), 1);
    EXPECT_TRUE(content->viewState()->showingPreferences());
    QPointer<QDialog> sheet = content->preferencesSheet();
    ASSERT_FALSE(sheet.isNull());
    // The sheet has the keyboard now; the item still posts.
    settings->trigger();
    EXPECT_EQ(posted.count(), 2);
    QTest::qWait(50);
    EXPECT_EQ(content->preferencesSheet(), sheet.data());
    int shown = 0;
    for (QDialog *d : window->findChildren<QDialog *>())
        shown += d->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    content->viewState()->setShowingPreferences(false);
}

TEST_F(FernolithAppMenus, ViewMenuTogglesTheSidebar)
{
    const bool before = content->viewState()->isSidebarVisible();
    QAction *toggle = app->menuAction(QStringLiteral("View"), QStringLiteral("Toggle Sidebar"));
    ASSERT_NE(toggle, nullptr);
    toggle->trigger();
    EXPECT_EQ(content->viewState()->isSidebarVisible(), !before);
    toggle->trigger();
    EXPECT_EQ(content->viewState()->isSidebarVisible(), before);
}

TEST_F(FernolithAppMenus, AboutPanelShowsTheIconNameAndVersionWhole)
{
    app->menuAction(QStringLiteral("Fernolith"), QStringLiteral("About Fernolith"))->trigger();
    AboutPanel *panel = app->aboutPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_FALSE(panel->isModal()) << "the main window stays usable";
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("About Fernolith"));
    EXPECT_EQ(panel->nameLabel()->text(), QStringLiteral("Fernolith"));
    EXPECT_EQ(panel->versionLabel()->text(), AboutPanel::versionText());
    EXPECT_TRUE(panel->versionLabel()->text().contains(QRegularExpression(QStringLiteral("^Version \\d+\\.\\d+"))));
    // Every line is drawn whole, and the title has room beside the window's buttons.
    for (QLabel *label : {panel->nameLabel(), panel->versionLabel()}) {
        EXPECT_TRUE(label->isVisible());
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << label->text().toStdString();
        EXPECT_GE(label->height(), label->fontMetrics().height()) << label->text().toStdString();
    }
    EXPECT_GE(panel->width(), panel->fontMetrics().horizontalAdvance(panel->windowTitle()) + 100);
    EXPECT_FALSE(panel->iconLabel()->pixmap().isNull());
    EXPECT_GE(panel->iconLabel()->width(), 64);
    saveScreenshot(panel, QStringLiteral("about-box"));

    // Asked again, the one panel comes forward.
    app->menuAction(QStringLiteral("Fernolith"), QStringLiteral("About Fernolith"))->trigger();
    EXPECT_EQ(app->aboutPanel(), panel);
    EXPECT_TRUE(opened.urls.isEmpty()) << "the application's About is not the web page";
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->aboutPanel() == nullptr; }, 5000));
}

TEST_F(FernolithAppMenus, HelpLinksOpenTheConfiguredPages)
{
    app->menuAction(QStringLiteral("Help"), QStringLiteral("About Fernolith"))->trigger();
    app->menuAction(QStringLiteral("Help"), QStringLiteral("Support Development"))->trigger();
    ASSERT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls.at(0), QUrl(ProductPages::productWebPage()));
    EXPECT_EQ(opened.urls.at(1), QUrl(ProductPages::donationPage()));
    EXPECT_TRUE(scripted->asked.isEmpty());
}

TEST_F(FernolithAppMenus, ToolbarSupportOpensTheDonationPage)
{
    registerMainWindowViews();
    ASSERT_TRUE(MainWindowViews::supportAction());
    MainWindowViews::supportAction()(*state);
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.first(), QUrl(ProductPages::donationPage()));
}

TEST_F(FernolithAppMenus, SystemStatusReportsTheDemoWorld)
{
    select(true, true);
    app->menuAction(QStringLiteral("Help"), QStringLiteral("System Status"))->trigger();
    ASSERT_EQ(scripted->asked.size(), 1);
    const ModalAlert::Request &asked = scripted->asked.first();
    EXPECT_EQ(asked.messageText, QStringLiteral("System Status"));
    EXPECT_EQ(asked.buttons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(asked.style, ModalAlert::Style::Informational);
    const QString expected = QStringLiteral("Current Operations:\n\u2022 No active operations\n\n"
                                            "Installer Status:\n\u2022 Found: %1\n\u2022 Selected: Install macOS Sonoma\n\n"
                                            "Disk Status:\n\u2022 Available: %2\n\u2022 Selected: USB Stick\n\n"
                                            "Window Info:\n\u2022 Size: %3\u00d7%4\n\u2022 Min Size: 950\u00d7600\n")
                                 .arg(state->installers().size())
                                 .arg(state->availableDisks().size())
                                 .arg(window->width())
                                 .arg(window->height());
    EXPECT_TRUE(asked.informativeText.contains(expected)) << asked.informativeText.toStdString();
    EXPECT_GE(state->installers().size(), 4);
    EXPECT_GE(state->availableDisks().size(), 2);
    // The launch size.
    EXPECT_EQ(window->size(), QSize(1000, 640));

    // The same report as the desktop shows it.
    ModalAlert::setCurrent(std::make_shared<ModalAlertDialogPresenter>());
    QTimer::singleShot(0, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            saveScreenshot(box, QStringLiteral("system-status"));
            box->accept();
        }
    });
    app->showSystemStatus();
    ModalAlert::setCurrent(scripted);
}

TEST_F(FernolithAppMenus, KeychainStatusWithSavingOffOffersTheSettings)
{
    QSignalSpy posted(&AppEvents::shared(), &AppEvents::showPreferences);
    scripted->answers.push_back({0, false}); // OK
    scripted->answers.push_back({1, false}); // Open Settings
    QAction *item = app->menuAction(QStringLiteral("Help"), QStringLiteral("Keychain Status"));
    item->trigger();
    ASSERT_EQ(scripted->asked.size(), 1);
    const ModalAlert::Request &asked = scripted->asked.first();
    EXPECT_EQ(asked.messageText, QStringLiteral("Keychain Status"));
    EXPECT_EQ(asked.buttons, QStringList({"OK", "Open Settings"}));
    EXPECT_TRUE(asked.informativeText.startsWith(QStringLiteral(
        "Password Storage Status:\n\n\u2022 Enabled: No\n\u2022 Password Saved: No\n\nSecurity Features:\n")))
        << asked.informativeText.toStdString();
    EXPECT_EQ(posted.count(), 0);
    EXPECT_FALSE(content->viewState()->showingPreferences());

    item->trigger();
    EXPECT_EQ(posted.count(), 1);
    EXPECT_TRUE(content->viewState()->showingPreferences());

    // The same report as the desktop shows it.
    content->viewState()->setShowingPreferences(false);
    ModalAlert::setCurrent(std::make_shared<ModalAlertDialogPresenter>());
    QTimer::singleShot(0, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            saveScreenshot(box, QStringLiteral("keychain-status-saving-off"));
            box->reject();
        }
    });
    FernolithApp::showKeychainStatus();
    ModalAlert::setCurrent(scripted);
}

// Last: quitting puts the application's presenters aside.
TEST_F(FernolithAppMenus, QuitFromItsKeyEndsTheApplication)
{
    QSignalSpy aboutToQuit(qApp, &QCoreApplication::aboutToQuit);
    QSignalSpy triggered(app->menuAction(QStringLiteral("Fernolith"), QStringLiteral("Quit Fernolith")),
                         &QAction::triggered);
    QTimer::singleShot(0, window, [this] { QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+Q"))); });
    bool hung = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, qApp, [&hung] {
        hung = true;
        QCoreApplication::exit(-1);
    });
    watchdog.start(60000);
    const int status = QApplication::exec();
    EXPECT_FALSE(hung);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(aboutToQuit.count(), 1);
}

