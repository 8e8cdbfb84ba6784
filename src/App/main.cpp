#include "App/AppDelegate.h"
#include "App/FernolithApp.h"
#include "App/LaunchScreenshot.h"
#include "App/MainWindowViewsSetup.h"
#include "App/SingleInstance.h"
#include "Platform/Gui/PlatformGui.h"
#include "Services/HistoryStore.h"

#include <QApplication>
#include <QIcon>

// No command-line options. FERNOLITH_SCREENSHOT=<file.png> (set by the run
// command where there is no display) saves a picture of the main window
// once the start-up scan and drive list are in, then quits.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Fernolith"));
    QApplication::setOrganizationName(QStringLiteral("Fernolith"));

    // Before anything reads the user's state: a second copy would restore
    // the running copy's downloads as its own.
    SingleInstance instance;
    const bool first = instance.acquire();
    QApplication::setWindowIcon(PlatformGui::applicationIcon());
    PlatformGui::install();
    if (!first)
        return instance.handOver();
    registerMainWindowViews();

    FernolithApp app;
    QObject::connect(&instance, &SingleInstance::activationRequested, app.delegate(), &AppDelegate::showMainWindow);
    // Read now, so that what a save cut short at the last run left beside
    // the history goes at this launch.
    HistoryStore::shared();
    const QString screenshot = qEnvironmentVariable("FERNOLITH_SCREENSHOT");
    if (!screenshot.isEmpty())
        new LaunchScreenshot(app, screenshot);
    return QApplication::exec();
}
