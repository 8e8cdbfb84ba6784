// Shared main for every test program: a QApplication on the offscreen
// platform (gtest_discover_tests and ctest don't always pass the
// environment) with a 1920 × 1200 screen, as a desktop's, for window
// geometry; settings in a private temporary store; and the widget
// implementations of the platform interfaces installed as the application
// installs them; temporary files in a folder of the program's own.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "Platform/Dispatch.h"
#include "Platform/Gui/PlatformGui.h"
#include "Platform/UserDefaults.h"

int main(int argc, char **argv)
{
    // A temporary folder of the program's own, removed at its end, for what
    // it and the programs it starts leave in theirs (a child or a tool killed
    // mid-run, a claim on the temporary folder), and for Qt's runtime folder
    // when the session has none.
    QTemporaryDir ownTemporary;
    if (ownTemporary.isValid()) {
        qputenv("TMPDIR", QFile::encodeName(ownTemporary.path()));
        const QString runtime = ownTemporary.filePath(QStringLiteral("runtime"));
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && QDir().mkdir(runtime)
            && QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    QTemporaryDir screenDir;
    const QString screenFile = screenDir.filePath(QStringLiteral("screen.json"));
    {
        QFile file(screenFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(R"({"screens": [{"name": "Display", "x": 0, "y": 0, "width": 1920, "height": 1200,
                "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    }
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screenFile));
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Fernolith"));
    QApplication::setApplicationName(QStringLiteral("FernolithTests"));
    QTemporaryDir defaultsDir;
    UserDefaults::standard().setFilePath(defaultsDir.filePath(QStringLiteral("defaults.plist")));
    PlatformGui::install();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Background work that a test left running (a launch's scans) ends
    // before the objects it uses are destroyed with the program.
    QTest::qWaitFor([] { return Dispatch::waitForGlobalIdle(0); }, 120000);
    return result;
}
