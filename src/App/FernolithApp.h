#pragma once

#include "App/MenuItem.h"
#include "App/SoftwareUpdater.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class AboutPanel;
class AppDelegate;
class AppState;
class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
struct AppSheet;

// The application: the one AppState, the shared SoftwareUpdater, the main
// window around the root view, and the delegate that finishes launching on
// the next turn of the event loop and acts when the application quits.
// The main window carries the menu bar: the application's own menu
// (About, updates, settings, quit), File, View and Help. Made once, after
// the QApplication and the platform's widget presenters.
class FernolithApp : public QObject
{
    Q_OBJECT
public:
    struct Options {
        // None: SoftwareUpdater::shared().
        SoftwareUpdater *softwareUpdater = nullptr;
        // Runs the delegate's delayed update check (tests record it).
        SoftwareUpdater::Scheduler scheduler;
    };

    FernolithApp();
    explicit FernolithApp(Options options);
    ~FernolithApp() override;

    AppState *appState() const { return m_appState.get(); }
    SoftwareUpdater *softwareUpdater() const { return m_softwareUpdater; }
    QMainWindow *mainWindow() const { return m_mainWindow.get(); }
    AppDelegate *delegate() const { return m_delegate.get(); }

    // --- menu commands ----------------------------------------------------
    // The File menu: scanning, drives, bootable media, disk images, installer
    // folders, the library and the history, with their dividers.
    QList<MenuItem> fileMenuItems();
    // The Help menu: the two web links, a divider and the two reports.
    QList<MenuItem> helpMenuItems();
    // Shows a tool sheet in the main window.
    void openSheet(const AppSheet &sheet);
    // The menu bar's menus by title ("Fernolith", "File", "View", "Help"),
    // and an item of one by its title; none when there is no such item.
    QMenu *menu(const QString &title) const;
    QAction *menuAction(const QString &menuTitle, const QString &itemTitle) const;
    // The application menu's About panel: the icon, the name and the
    // version; none while it is not shown.
    void showAboutPanel();
    AboutPanel *aboutPanel() const;

    // --- status reports ---------------------------------------------------
    // Whether the administrator password may be saved, is saved, is valid
    // and for how long; offers the settings when saving is off. Returns
    // when the alert has been closed.
    static void showKeychainStatus();
    // What runs, the installers and drives found and selected, and the main
    // window's size. Returns when the alert has been closed.
    void showSystemStatus();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void installMenuBar();
    void addItems(QMenu *menu, const QList<MenuItem> &items);
    void refreshMenuEnablement();

    struct EnableRule {
        QAction *action;
        MenuItem item;
    };
    QList<EnableRule> m_enableRules;
    std::unique_ptr<AppState> m_appState;
    SoftwareUpdater *m_softwareUpdater = nullptr;
    // Declared after the state: the window and its views go first.
    std::unique_ptr<QMainWindow> m_mainWindow;
    std::unique_ptr<AppDelegate> m_delegate;
    QPointer<AboutPanel> m_aboutPanel;
};
