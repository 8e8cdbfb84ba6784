#pragma once

#include "App/SoftwareUpdater.h"

#include <QObject>
#include <QPointer>

#include <memory>

class AppState;
class ChildProcess;
class QElapsedTimer;
class QMainWindow;

// Finishes the start-up once the application has launched (the window's
// set-up, the background services, the first update check), makes closing
// the main window quit, and on the way out stops the unfinished tasks and
// keeps the unfinished downloads. Main thread only.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    static constexpr int kUpdateCheckDelayMs = 1'000;
    // The most that quitting waits for cancelled tasks, beside the save of
    // the downloads.
    static constexpr int kQuitWaitMs = 3'000;

    static constexpr int kMinimumWidth = 950;
    static constexpr int kMinimumHeight = 600;
    static constexpr int kMaximumWidth = 1850;
    static constexpr int kMaximumHeight = 1000;
    static constexpr int kLaunchWidth = 1000;
    static constexpr int kLaunchHeight = 640;

    // Without a scheduler the delayed update check is a timer of the main
    // thread.
    AppDelegate(AppState *appState, SoftwareUpdater *softwareUpdater, QMainWindow *mainWindow,
                SoftwareUpdater::Scheduler scheduler = {}, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The five launch steps, in order: the window's set-up, the notification
    // delegate, the catalog watch, the menu-bar item's timer, and 1.0 s
    // later the updater's background check.
    void applicationDidFinishLaunching();
    // Always: closing the main window quits, whatever runs.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    // Cancels the unfinished tasks, saves the unfinished downloads and waits,
    // at most kQuitWaitMs in all, for the cancelled tasks to end, so that the
    // history records them and no tool goes on writing to a drive.
    void applicationWillTerminate();

    // Shows the main window, hidden or minimised, in front of the others:
    // a click on a notification, or a later launch of the application.
    void showMainWindow();

    // Titles the main window, centres it, sets its size limits, then gives
    // it the launch size keeping its bottom-left corner. Nothing without a
    // window.
    void configureMainWindow();
    void styleWindow(QMainWindow *window);

    // A shorter wait (tests).
    void setQuitWaitMilliseconds(int milliseconds) { m_quitWaitMs = milliseconds; }

private:
    void waitForCancelledTasks(const QList<std::shared_ptr<ChildProcess>> &processes, const QElapsedTimer &clock);
    static void flushHistory();

    QPointer<AppState> m_appState;
    QPointer<SoftwareUpdater> m_softwareUpdater;
    QPointer<QMainWindow> m_mainWindow;
    SoftwareUpdater::Scheduler m_scheduler;
    int m_quitWaitMs = kQuitWaitMs;
};
