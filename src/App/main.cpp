#include "App/FernolithApp.h"
#include "App/LaunchScreenshot.h"
#include "App/MainWindowViewsSetup.h"
#include "Platform/Gui/PlatformGui.h"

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
    QApplication::setWindowIcon(PlatformGui::applicationIcon());
    PlatformGui::install();
    registerMainWindowViews();

    FernolithApp app;
    const QString screenshot = qEnvironmentVariable("FERNOLITH_SCREENSHOT");
    if (!screenshot.isEmpty())
        new LaunchScreenshot(app, screenshot);
    return QApplication::exec();
}
