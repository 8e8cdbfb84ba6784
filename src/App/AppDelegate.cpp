#include "App/AppDelegate.h"

#include "Catalog/CatalogWatcher.h"
#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/AdministratorPasswordPresenter.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Services/HistoryStore.h"
#include "Services/NotificationPresenter.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Views/Main/MenuBarProgressController.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QToolBar>

AppDelegate::AppDelegate(AppState *appState, SoftwareUpdater *softwareUpdater, QMainWindow *mainWindow,
                         SoftwareUpdater::Scheduler scheduler, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_softwareUpdater(softwareUpdater)
    , m_mainWindow(mainWindow)
    , m_scheduler(std::move(scheduler))
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    configureMainWindow();

    NotificationPresenter &presenter = NotificationPresenter::shared();
    QPointer<AppDelegate> self = this;
    presenter.setBringToFront([self] {
        if (self)
            self->showMainWindow();
        else
            NotificationPresenter::bringApplicationToFront();
    });
    Notifications::currentCenter().setDelegate(&presenter);

    CatalogWatcher::shared().start();
    MenuBarProgressController::shared().start();

    QPointer<SoftwareUpdater> updater = m_softwareUpdater;
    auto check = [updater] {
        if (updater)
            updater->checkInBackgroundIfEnabled();
    };
    if (m_scheduler)
        m_scheduler(kUpdateCheckDelayMs, std::move(check));
    else
        Dispatch::mainAfter(kUpdateCheckDelayMs, std::move(check));
}

void AppDelegate::showMainWindow()
{
    QMainWindow *window = m_mainWindow.data();
    if (!window) {
        NotificationPresenter::bringApplicationToFront();
        return;
    }
    if (window->isMinimized() || !window->isVisible())
        window->showNormal();
    window->raise();
    window->activateWindow();
}

void AppDelegate::configureMainWindow()
{
    QMainWindow *window = m_mainWindow.data();
    if (!window)
        return;
    window->setWindowTitle(QStringLiteral("Fernolith"));
    if (QScreen *screen = window->screen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->setMinimumSize(kMinimumWidth, kMinimumHeight);
    window->setMaximumSize(kMaximumWidth, kMaximumHeight);
    // The centred window's bottom-left corner stays where it is: the window
    // grows or shrinks from there.
    const QRect centred = window->geometry();
    window->setGeometry(centred.x(), centred.y() + centred.height() - kLaunchHeight, kLaunchWidth, kLaunchHeight);
    if (window->isVisible())
        window->repaint();
    styleWindow(window);
}

void AppDelegate::styleWindow(QMainWindow *window)
{
    // Resizable within its limits, moved only by its title bar, with a
    // shadow and a title bar of the window manager's: what a Qt window is
    // already. Behind the content lies the colour behind controls; the
    // toolbar keeps the title bar's own colours, as the title bar is not
    // transparent.
    const QList<QToolBar *> toolBars = window->findChildren<QToolBar *>(QString(), Qt::FindDirectChildrenOnly);
    for (QToolBar *toolBar : toolBars) {
        QPalette own = toolBar->palette();
        own.setColor(QPalette::Window, own.color(QPalette::Window)); // set, so no longer inherited
        toolBar->setPalette(own);
    }
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    if (!toolBars.isEmpty())
        window->setUnifiedTitleAndToolBarOnMac(true);
}

void AppDelegate::applicationWillTerminate()
{
    QElapsedTimer clock;
    clock.start();
    // Nothing may hold up quitting: a question a cancelled flow still asks
    // is answered as closed, a password request as cancelled.
    ModalAlert::setCurrent(nullptr);
    AdministratorPasswordPresenter::setCurrent(nullptr);

    QList<std::shared_ptr<ChildProcess>> processes;
    if (m_appState)
        processes = m_appState->cancelUnfinishedTasks();
    DownloadManager::shared().savePendingDownloads();
    waitForCancelledTasks(processes, clock);
    flushHistory();
}

void AppDelegate::waitForCancelledTasks(const QList<std::shared_ptr<ChildProcess>> &processes,
                                        const QElapsedTimer &clock)
{
    auto pending = [this, &processes] {
        for (const auto &process : processes)
            if (process->isRunning())
                return true;
        return m_appState && m_appState->hasUnfinishedJobTasks();
    };
    if (!pending() || clock.elapsed() >= m_quitWaitMs)
        return;
    // The cancelled flows end on this thread's event loop.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!pending() || clock.elapsed() >= m_quitWaitMs)
            loop.quit();
    });
    poll.start();
    loop.exec();
}

void AppDelegate::flushHistory()
{
    // A record is written on the history's queue, reaches the entries on the
    // main thread and is saved on the queue again.
    HistoryStore &history = HistoryStore::shared();
    history.queue().sync([] {});
    QCoreApplication::processEvents();
    history.queue().sync([] {});
}
