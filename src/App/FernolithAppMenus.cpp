// The menu bar of the main window and the actions of its items.
#include "App/FernolithApp.h"

#include "App/AboutPanel.h"
#include "App/StatusReports.h"
#include "Operations/AppState.h"
#include "Platform/ModalAlert.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Views/Main/AppEvents.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

namespace {

QKeySequence command(Qt::Key key, Qt::KeyboardModifiers more = Qt::NoModifier)
{
    // Qt's Control is the Mac's Command key.
    return QKeySequence(QKeyCombination(Qt::ControlModifier | more, key));
}

bool driveAndInstaller(bool driveSelected, bool installerSelected)
{
    // The drive is looked at first; the installer only when one is selected.
    return driveSelected && installerSelected;
}

bool installerOnly(bool, bool installerSelected)
{
    return installerSelected;
}

bool driveOnly(bool driveSelected, bool)
{
    return driveSelected;
}

} // namespace

QList<MenuItem> FernolithApp::fileMenuItems()
{
    QPointer<AppState> state = m_appState.get();
    const auto on = [state](void (AppState::*operation)()) {
        return [state, operation] {
            if (state)
                (state.data()->*operation)();
        };
    };
    const auto sheet = [this](AppSheet which) { return [this, which] { openSheet(which); }; };
    return {
        {QStringLiteral("Scan for Installers"), command(Qt::Key_S), {},
         [state] {
             if (state)
                 state->scanForInstallers(false);
         }},
        {QStringLiteral("Refresh Disk List"), command(Qt::Key_R), {}, on(&AppState::refreshDisks)},
        {QStringLiteral("Add macOS Installer"), command(Qt::Key_O), {}, on(&AppState::chooseInstaller)},
        MenuItem::divider(),
        {QStringLiteral("Create Bootable USB"), command(Qt::Key_U, Qt::ShiftModifier), driveAndInstaller,
         on(&AppState::createBootableUSB)},
        {QStringLiteral("Create Disk Image"), command(Qt::Key_I, Qt::ShiftModifier), installerOnly,
         on(&AppState::createDiskImage)},
        {QStringLiteral("Write Disk Image to USB\u2026"), {}, driveOnly, on(&AppState::writeImageToUSB)},
        {QStringLiteral("Create Multi-Installer USB\u2026"), {}, {}, sheet(AppSheet::multiInstaller())},
        MenuItem::divider(),
        {QStringLiteral("Add Installer Folder\u2026"), {}, {}, on(&AppState::addInstallerFolders)},
        {QStringLiteral("Installer Library\u2026"), command(Qt::Key_L, Qt::ShiftModifier), {},
         sheet(AppSheet::library())},
        {QStringLiteral("History\u2026"), command(Qt::Key_Y), {}, sheet(AppSheet::history())},
    };
}

QList<MenuItem> FernolithApp::helpMenuItems()
{
    QPointer<AppState> state = m_appState.get();
    return {
        {QStringLiteral("About Fernolith"), {}, {},
         [state] {
             if (state)
                 state->openProductWebPage();
         }},
        {QStringLiteral("Support Development"), {}, {},
         [state] {
             if (state)
                 state->openDonationPage();
         }},
        MenuItem::divider(),
        {QStringLiteral("Keychain Status"), {}, {}, [] { showKeychainStatus(); }},
        {QStringLiteral("System Status"), {}, {}, [this] { showSystemStatus(); }},
    };
}

void FernolithApp::openSheet(const AppSheet &sheet)
{
    m_appState->setActiveSheet(sheet);
}

AboutPanel *FernolithApp::aboutPanel() const
{
    return m_aboutPanel;
}

void FernolithApp::showAboutPanel()
{
    // One panel at a time, brought forward when asked again.
    if (!m_aboutPanel) {
        m_aboutPanel = new AboutPanel(m_mainWindow.get());
        m_aboutPanel->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_aboutPanel->show();
    m_aboutPanel->raise();
    m_aboutPanel->activateWindow();
}

void FernolithApp::installMenuBar()
{
    QMenuBar *bar = m_mainWindow->menuBar();

    // The application's own menu: a Mac build moves these items, by their
    // roles, into its application menu.
    QMenu *application = bar->addMenu(QStringLiteral("Fernolith"));
    QAction *about = application->addAction(QStringLiteral("About Fernolith"), this, [this] { showAboutPanel(); });
    about->setMenuRole(QAction::AboutRole);
    QAction *updates = application->addAction(QStringLiteral("Check for Updates..."), this, [this] {
        if (m_softwareUpdater)
            m_softwareUpdater->checkForUpdates();
    });
    updates->setShortcut(command(Qt::Key_U));
    updates->setMenuRole(QAction::ApplicationSpecificRole);
    application->addSeparator();
    QAction *settings = application->addAction(QStringLiteral("Settings..."), this,
                                               [] { AppEvents::shared().postShowPreferences(); });
    settings->setShortcut(command(Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    application->addSeparator();
    QAction *quit = application->addAction(QStringLiteral("Quit Fernolith"), this, [] { QCoreApplication::quit(); });
    quit->setShortcut(command(Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);

    // No item here opens a second main window.
    addItems(bar->addMenu(QStringLiteral("File")), fileMenuItems());

    // The window's standard sidebar command.
    QMenu *view = bar->addMenu(QStringLiteral("View"));
    QAction *sidebar = view->addAction(QStringLiteral("Toggle Sidebar"), this, [this] {
        if (auto *content = qobject_cast<ContentView *>(m_mainWindow->centralWidget()))
            content->viewState()->setIsSidebarVisible(!content->viewState()->isSidebarVisible());
    });
    sidebar->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::MetaModifier, Qt::Key_S)));
    sidebar->setMenuRole(QAction::NoRole);

    addItems(bar->addMenu(QStringLiteral("Help")), helpMenuItems());

    connect(m_appState.get(), &AppState::selectedDiskChanged, this, &FernolithApp::refreshMenuEnablement);
    connect(m_appState.get(), &AppState::selectedInstallerChanged, this, &FernolithApp::refreshMenuEnablement);
    refreshMenuEnablement();
}

void FernolithApp::addItems(QMenu *menu, const QList<MenuItem> &items)
{
    for (const MenuItem &item : items) {
        if (item.isDivider()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.title, this, item.action);
        action->setShortcut(item.shortcut);
        // Titles such as "About Fernolith" must not be moved into a Mac's
        // application menu by their wording.
        action->setMenuRole(QAction::NoRole);
        if (item.enabledWhen)
            m_enableRules.append({action, item});
    }
}

void FernolithApp::refreshMenuEnablement()
{
    const bool drive = m_appState->selectedDisk().has_value();
    const bool installer = m_appState->selectedInstaller().has_value();
    for (const EnableRule &rule : std::as_const(m_enableRules))
        rule.action->setEnabled(rule.item.isEnabled(drive, installer));
}

QMenu *FernolithApp::menu(const QString &title) const
{
    if (!m_mainWindow)
        return nullptr;
    for (QAction *action : m_mainWindow->menuBar()->actions())
        if (action->menu() && action->text() == title)
            return action->menu();
    return nullptr;
}

QAction *FernolithApp::menuAction(const QString &menuTitle, const QString &itemTitle) const
{
    if (QMenu *m = menu(menuTitle))
        for (QAction *action : m->actions())
            if (!action->isSeparator() && action->text() == itemTitle)
                return action;
    return nullptr;
}

// ---- status reports -----------------------------------------------------------------

void FernolithApp::showKeychainStatus()
{
    // Asked in this order: the query for a saved password removes one whose
    // expiry has passed.
    const bool saved = KeychainHelper::hasSavedPassword(KeychainHelper::kAccount);
    const bool expired = saved && KeychainHelper::isAdminPasswordExpired();
    const bool enabled = KeychainHelper::isPasswordSavingEnabled();
    const qint64 days = UserDefaults::standard().integerForKey(AppSettings::Keys::passwordExpiryDays);

    ModalAlert::Request request;
    request.messageText = QStringLiteral("Keychain Status");
    request.informativeText = StatusReports::keychainStatusText(saved, expired, enabled, days);
    request.style = ModalAlert::Style::Informational;
    request.buttons = {QStringLiteral("OK")};
    if (!enabled)
        request.buttons.append(QStringLiteral("Open Settings"));
    const ModalAlert::Response response = ModalAlert::run(request);
    if (!enabled && response.button == 1)
        AppEvents::shared().postShowPreferences();
}

void FernolithApp::showSystemStatus()
{
    // The window's own size, as its launch size and limits are given: the
    // decorations around it belong to the desktop and differ between them.
    std::optional<QSizeF> windowSize;
    if (m_mainWindow)
        windowSize = QSizeF(m_mainWindow->size());
    ModalAlert::Request request;
    request.messageText = QStringLiteral("System Status");
    request.informativeText =
        StatusReports::systemStatusText(StatusReports::SystemSnapshot::of(*m_appState), windowSize);
    request.style = ModalAlert::Style::Informational;
    request.buttons = {QStringLiteral("OK")};
    ModalAlert::run(request);
}
