// Installing an installer package on a simulated Mac: the application state
// with a real event loop, the simulated Mac's osascript and installer as real
// processes. No password is saved here, so every install goes through the
// administrator prompt (the saved-password runs are in the D-Bus test).
#include "Operations/AppState.h"

#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"
#include "support/MacWorld.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The administrator-prompt script for installing a package, as the system
// must send it.
QString promptScript(const QString &macPackagePath)
{
    QString command = QStringLiteral("/usr/sbin/installer -pkg ") + Shell::quote(macPackagePath) + QStringLiteral(" -target /");
    command.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral("do shell script \"") + command + QStringLiteral("\" with administrator privileges");
}

class PackageInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        UserDefaults::standard().setBool(AppSettings::Keys::notifyOnCompletion, false);
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
        qunsetenv("SUDO_UID");
        qunsetenv("SUDO_USER");
        qunsetenv("SUDO_COMMAND");
    }
    void TearDown() override { ModalAlert::setCurrent(nullptr); }

    // A state whose start-up scan has finished.
    std::unique_ptr<AppState> startedState()
    {
        auto state = std::make_unique<AppState>();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                                 && !state->isLoadingDisks(); },
                                    30000));
        QTest::qWait(150);
        return state;
    }

    // A sample package in the user's Downloads; its real path.
    QString makePackage(const QString &fileName, const QString &kind = QStringLiteral("sonoma"), qint64 size = 0)
    {
        const QString real = SystemPaths::downloads() + QLatin1Char('/') + fileName;
        QStringList arguments{QStringLiteral("make-package"), real, QStringLiteral("--installer"), kind};
        if (size > 0)
            arguments << QStringLiteral("--size") << QString::number(size);
        const auto r = world.macsim(arguments);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return real;
    }

    void removeApp(const QString &name)
    {
        ASSERT_TRUE(QDir(world.path(QStringLiteral("/Applications/") + name + QStringLiteral(".app"))).removeRecursively());
    }

    // The install has ended and its task shows how.
    static bool waitForInstall(AppState &state)
    {
        return QTest::qWaitFor([&] { return !state.isInstallingPKG() && state.progressManager()->isCompleted(); }, 60000);
    }

    // The rescan after a successful install has listed the application.
    static bool waitForRescan(AppState &state, const QString &name)
    {
        return QTest::qWaitFor(
            [&] {
                if (state.isScanning())
                    return false;
                for (const InstallerApp &i : state.installers())
                    if (i.name() == name)
                        return true;
                return false;
            },
            30000);
    }

    QStringList toolsRun() const
    {
        QStringList names;
        for (const QStringList &call : world.calls())
            names.append(call.value(0));
        return names;
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
};

} // namespace

TEST(PackageHintsTest, FileNamesGiveBuildAndNameHints)
{
    struct Row {
        QString name;
        std::optional<QString> build;
        std::optional<QString> selection;
    };
    const QList<Row> rows = {
        {QStringLiteral("InstallAssistant"), std::nullopt, QStringLiteral("macOS")},
        {QStringLiteral("Install macOS Sonoma 14.6 (23G80)"), QStringLiteral("23G80"), QStringLiteral("Install macOS Sonoma")},
        {QStringLiteral("Install macOS Big Sur 11.7.10(20G1427)"), QStringLiteral("20G1427"), QStringLiteral("Install macOS Big Sur")},
        {QStringLiteral("InstallAssistant 15.1 ( \t24B83 )"), QStringLiteral("24B83"), QStringLiteral("macOS")},
        {QStringLiteral("Install macOS Ventura 13.6"), std::nullopt, QStringLiteral("Install macOS Ventura")},
        // ")" before "(": no build; no version at the end to take off.
        {QStringLiteral("Install macOS Ventura)(13.1"), std::nullopt, QStringLiteral("Install macOS Ventura)(13.1")},
        // "()" is empty: no build.
        {QStringLiteral("Install macOS Sequoia 15.0 ()"), std::nullopt, QStringLiteral("Install macOS Sequoia")},
        {QStringLiteral("( )INSTALL-Sonoma"), std::nullopt, QStringLiteral("( )INSTALL-Sonoma")},
        // Without "install" the name hint is left alone.
        {QStringLiteral("Sonoma 14.6 (23G80)"), QStringLiteral("23G80"), std::nullopt},
        {QStringLiteral("macOS"), std::nullopt, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const AppState::PackageHints hints = AppState::packageHints(row.name);
        EXPECT_EQ(hints.build, row.build);
        EXPECT_EQ(hints.selection, row.selection);
    }
}

TEST(PackageSpaceTest, MessageOnlyWhenTheDiskIsKnownToBeTooFull)
{
    const QString lead = QStringLiteral("Not enough free space on your startup disk to install this installer — ");
    struct Row {
        std::optional<qint64> size;
        std::optional<qint64> available;
        std::optional<QString> message;
    };
    const QList<Row> rows = {
        {5'000'000'000, 6'000'000'000, lead + QStringLiteral("7 GB needed, 6 GB available.")},
        {1'234'567'890, 3'000'000'000, lead + QStringLiteral("3.23 GB needed, 3 GB available.")},
        {1, 1'500'000, lead + QStringLiteral("2 GB needed, 1.5 MB available.")},
        {10'000'000'000'000, 999'999, lead + QStringLiteral("10 TB needed, 1 MB available.")},
        {1'000, 12'345, lead + QStringLiteral("2 GB needed, 12 KB available.")},
        {1'000, 512, lead + QStringLiteral("2 GB needed, 512 bytes available.")},
        // Exactly enough, more than enough.
        {1'000'000'000, 3'000'000'000, std::nullopt},
        {1'000'000'000, 80'000'000'000, std::nullopt},
        // Unknown or empty package, unknown or zero capacity: the check passes.
        {0, 1'000, std::nullopt},
        {std::nullopt, 1'000, std::nullopt},
        {1'000'000'000, 0, std::nullopt},
        {1'000'000'000, -1, std::nullopt},
        {1'000'000'000, std::nullopt, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.size.value_or(-99) << " / " << row.available.value_or(-99));
        EXPECT_EQ(AppState::packageSpaceMessage(row.size, row.available), row.message);
    }
}

TEST_F(PackageInstallTest, ConfirmationLeadsToAnInstallThatFindsNoFile)
{
    auto state = startedState();
    state->pendingInstallerSelection = QStringLiteral("Earlier");
    const QString missing = SystemPaths::downloads() + QStringLiteral("/Sonoma 14.6 (23G80).pkg");
    world.clearCalls();

    state->confirmPackageInstall(QUrl::fromLocalFile(missing));
    EXPECT_TRUE(state->isShowingAlert());
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Install Package"));
    EXPECT_EQ(state->alertMessage(), QStringLiteral("This will automatically install the macOS installer package to your system."));
    EXPECT_EQ(state->alertPrimaryButton().title, QStringLiteral("Install Now"));
    EXPECT_EQ(state->alertPrimaryButton().style, AlertButton::Style::defaultAction);
    ASSERT_TRUE(state->alertSecondaryButton().has_value());
    EXPECT_EQ(state->alertSecondaryButton()->style, AlertButton::Style::cancel);
    EXPECT_FALSE(state->alertSecondaryButton()->action);
    EXPECT_FALSE(state->isInstallingPKG());

    ASSERT_TRUE(state->alertPrimaryButton().action);
    state->alertPrimaryButton().action();
    EXPECT_TRUE(state->isInstallingPKG());
    EXPECT_EQ(state->progressManager()->operationType(), QStringLiteral("pkg"));
    // No "install" in the name: the earlier name hint stays, the build is new.
    EXPECT_EQ(state->pendingInstallerSelection, QStringLiteral("Earlier"));
    EXPECT_EQ(state->pendingInstallerBuild, QStringLiteral("23G80"));

    ASSERT_TRUE(waitForInstall(*state));
    ProgressManager *task = state->progressManager();
    EXPECT_FALSE(task->completionSuccess());
    EXPECT_EQ(task->message(), QStringLiteral("Failed to prepare package installation: Package file not found at: ")
                                   + SystemPaths::unmap(missing));
    EXPECT_EQ(task->phase(), QStringLiteral("Failed"));
    EXPECT_FALSE(state->pendingInstallerSelection.has_value());
    EXPECT_FALSE(state->pendingInstallerBuild.has_value());
    EXPECT_TRUE(toolsRun().filter(QRegularExpression(QStringLiteral("^(installer|osascript|sudo)$"))).isEmpty());
}

TEST_F(PackageInstallTest, InstallsThroughThePromptSelectsTheNewInstallerByBuildAndAsks)
{
    removeApp(QStringLiteral("Install macOS Sonoma"));
    auto state = startedState();
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install macOS Catalina"));

    // A double quote, a backslash and a single quote on the way through the
    // shell and AppleScript.
    const QString fileName = QStringLiteral("Install macOS Sonoma 14.7.1 (23H222) \"it's\" \\ copy.pkg");
    const QString package = makePackage(fileName, QStringLiteral("sonoma"), 1'500'000);
    scripted->answers.push_back({1, true}); // "Keep", "Do this every time" ticked
    world.clearCalls();

    state->installPackage(QUrl::fromLocalFile(package));
    EXPECT_TRUE(state->isInstallingPKG());
    EXPECT_EQ(state->pendingInstallerBuild, QStringLiteral("23H222"));
    EXPECT_EQ(state->pendingInstallerSelection, fileName.chopped(4));
    ASSERT_TRUE(waitForInstall(*state));
    EXPECT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
    EXPECT_EQ(state->progressManager()->message(), QStringLiteral("Package installed successfully"));
    EXPECT_EQ(state->progressManager()->operationType(), QStringLiteral("pkg"));

    const QString macPackage = SystemPaths::unmap(package);
    const QList<QStringList> calls = world.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0], (QStringList{QStringLiteral("osascript"), QStringLiteral("-e"), promptScript(macPackage)}));
    EXPECT_EQ(calls[1], (QStringList{QStringLiteral("installer"), QStringLiteral("-pkg"), macPackage,
                                     QStringLiteral("-target"), QStringLiteral("/")}));

    ASSERT_TRUE(waitForRescan(*state, QStringLiteral("Install macOS Sonoma")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scripted->asked.isEmpty(); }, 10000));
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install macOS Sonoma"));
    EXPECT_EQ(state->selectedInstaller()->buildNumber(), QStringLiteral("23H222"));

    ASSERT_EQ(scripted->asked.size(), 1);
    const ModalAlert::Request &question = scripted->asked.first();
    EXPECT_EQ(question.messageText, QStringLiteral("Move the installer package to the Trash?"));
    EXPECT_EQ(question.informativeText,
              QStringLiteral("“") + fileName
                  + QStringLiteral("” (1.5 MB) has been installed and isn't needed any more. You can change what happens here in Settings › Downloads."));
    EXPECT_EQ(question.buttons, (QStringList{QStringLiteral("Move to Trash"), QStringLiteral("Keep")}));
    EXPECT_EQ(question.checkboxTitle, QStringLiteral("Do this every time"));
    EXPECT_EQ(UserDefaults::standard().string(AppSettings::Keys::afterInstallPackage), QStringLiteral("keep"));
    EXPECT_TRUE(QFileInfo::exists(package));
}

TEST_F(PackageInstallTest, NameHintSelectsAnOlderInstallerAndKeepAsksNothing)
{
    removeApp(QStringLiteral("Install macOS Catalina"));
    auto state = startedState();
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install macOS Sonoma"));
    UserDefaults::standard().setString(AppSettings::Keys::afterInstallPackage, QStringLiteral("keep"));
    const QString package = makePackage(QStringLiteral("Install macOS Catalina 10.15.7.pkg"), QStringLiteral("catalina"));

    state->installPackage(QUrl::fromLocalFile(package));
    EXPECT_EQ(state->pendingInstallerSelection, QStringLiteral("Install macOS Catalina"));
    EXPECT_FALSE(state->pendingInstallerBuild.has_value());
    ASSERT_TRUE(waitForInstall(*state));
    EXPECT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
    ASSERT_TRUE(waitForRescan(*state, QStringLiteral("Install macOS Catalina")));
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install macOS Catalina"));
    // The after-install step comes a second after the rescan began.
    QTest::qWait(1500);
    EXPECT_TRUE(scripted->asked.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(package));
}

TEST_F(PackageInstallTest, AfterInstallChoices)
{
    struct Row {
        const char *name;
        std::optional<QString> setting;
        std::optional<ModalAlert::Response> answer; // none: no question expected
        bool blockTrash;
        std::optional<QString> stored;
        bool trashed;
    };
    const QList<Row> rows = {
        {"setting moveToTrash", QStringLiteral("moveToTrash"), std::nullopt, false, QStringLiteral("moveToTrash"), true},
        {"unrecognised setting asks", QStringLiteral("shred"), ModalAlert::Response{1, false}, false, QStringLiteral("shred"), false},
        {"move, every time", std::nullopt, ModalAlert::Response{0, true}, false, QStringLiteral("moveToTrash"), true},
        {"closed otherwise, every time", std::nullopt, ModalAlert::Response{-1, true}, false, QStringLiteral("keep"), false},
        {"move once", std::nullopt, ModalAlert::Response{0, false}, false, std::nullopt, true},
        {"move fails", std::nullopt, ModalAlert::Response{0, false}, true, std::nullopt, false},
    };
    auto state = startedState();
    const QString trash = SystemPaths::home() + QStringLiteral("/.Trash");
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        UserDefaults::standard().removeObject(AppSettings::Keys::afterInstallPackage);
        if (row.setting)
            UserDefaults::standard().setString(AppSettings::Keys::afterInstallPackage, *row.setting);
        QDir(trash).removeRecursively();
        QFile::remove(trash);
        if (row.blockTrash) {
            // A file where the Trash folder belongs: nothing can move into it.
            QFile blocker(trash);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        scripted->asked.clear();
        if (row.answer)
            scripted->answers.push_back(*row.answer);
        state->setShowAlert(false);
        const QString fileName = QStringLiteral("InstallAssistant %1.pkg").arg(++n);
        const QString package = makePackage(fileName);
        Utilities::LogCapture log;

        state->installPackage(QUrl::fromLocalFile(package));
        ASSERT_TRUE(waitForInstall(*state));
        ASSERT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
        if (row.answer) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !scripted->asked.isEmpty(); }, 15000));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(package); }, 15000));
            EXPECT_TRUE(scripted->asked.isEmpty());
        }
        EXPECT_EQ(UserDefaults::standard().string(AppSettings::Keys::afterInstallPackage), row.stored);
        EXPECT_EQ(QFileInfo::exists(package), !row.trashed);
        EXPECT_EQ(QFileInfo::exists(trash + QLatin1Char('/') + fileName), row.trashed);
        EXPECT_EQ(log.contains(QStringLiteral("Moved installed package to the Trash: ") + SystemPaths::unmap(package)), row.trashed);
        if (row.blockTrash) {
            EXPECT_TRUE(state->isShowingAlert());
            EXPECT_EQ(state->alertTitle(), QStringLiteral("Couldn't Move Package to Trash"));
            EXPECT_EQ(state->alertMessage(), QStringLiteral("“%1” couldn’t be moved to the Trash.").arg(fileName));
        } else {
            EXPECT_FALSE(state->isShowingAlert());
        }
        // The rescan has ended before the next install.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));
    }
    QFile::remove(trash);
}

TEST_F(PackageInstallTest, FailuresReportThePromptRunInPlainLanguage)
{
    auto state = startedState();
    const QString junk = SystemPaths::downloads() + QStringLiteral("/Install macOS Junk 1.0 (ZZ1).pkg");
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("xar!not really a package");
    }
    const QString failMessage = QStringLiteral("installer: The install failed. (The Installer encountered an error that "
                                               "caused the installation to fail. Contact the software manufacturer for assistance.)");
    struct Row {
        const char *name;
        QString package;
        std::function<void()> setUp;
        QString error; // osascript's error text
        QString number;
    };
    const QString good = makePackage(QStringLiteral("Install macOS Sonoma 14.7.1 (23H222).pkg"));
    const QList<Row> rows = {
        {"prompt cancelled", good,
         [&] { ASSERT_EQ(world.macsim({QStringLiteral("admin-prompt"), QStringLiteral("cancel")}).exitCode, 0); },
         QStringLiteral("User canceled."), QStringLiteral("-128")},
        {"installer fails", good,
         [&] {
             ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--message"), failMessage, QStringLiteral("installer")}).exitCode, 0);
         },
         failMessage, QStringLiteral("1")},
        {"not a package", junk, [] {},
         QStringLiteral("installer: Error the package path specified was invalid: '%1'.").arg(SystemPaths::unmap(junk)),
         QStringLiteral("1")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        world.macsim({QStringLiteral("admin-prompt"), QStringLiteral("approve")});
        world.macsim({QStringLiteral("clear-failures")});
        row.setUp();
        state->installPackage(QUrl::fromLocalFile(row.package));
        EXPECT_TRUE(state->pendingInstallerBuild.has_value());
        ASSERT_TRUE(waitForInstall(*state));
        const QString script = promptScript(SystemPaths::unmap(row.package));
        const QString output = QStringLiteral("%1:%2: execution error: %3 (%4)\n").arg(0).arg(script.size()).arg(row.error, row.number);
        EXPECT_FALSE(state->progressManager()->completionSuccess());
        EXPECT_EQ(state->progressManager()->message(), Utilities::friendlyErrorMessage(output));
        EXPECT_FALSE(state->pendingInstallerSelection.has_value());
        EXPECT_FALSE(state->pendingInstallerBuild.has_value());
    }
    // A failed install is not followed by a rescan or a question.
    QTest::qWait(3500);
    EXPECT_TRUE(scripted->asked.isEmpty());
    EXPECT_FALSE(state->isScanning());
}

TEST_F(PackageInstallTest, NotEnoughSpaceOnTheStartupDisk)
{
    const qint64 available = QStorageInfo(world.root()).bytesAvailable();
    ASSERT_GT(available, 0);
    // A sparse package a little larger than the disk's free space.
    const QString package = SystemPaths::downloads() + QStringLiteral("/InstallAssistant.pkg");
    const auto made = world.macsim({QStringLiteral("make-package"), package, QStringLiteral("--size"),
                                    QString::number(available + 1'000'000'000)});
    if (made.exitCode != 0)
        GTEST_SKIP() << "this file system cannot hold a sparse file of that size: " << made.err.toStdString();
    auto state = startedState();
    world.clearCalls();

    state->installPackage(QUrl::fromLocalFile(package));
    EXPECT_EQ(state->pendingInstallerSelection, QStringLiteral("macOS"));
    ASSERT_TRUE(waitForInstall(*state));
    EXPECT_FALSE(state->progressManager()->completionSuccess());
    static const QRegularExpression expected(QStringLiteral(
        "^Failed to prepare package installation: Not enough free space on your startup disk to install this installer — "
        "[0-9]+(\\.[0-9]{1,2})? (GB|TB) needed, [0-9]+(\\.[0-9]{1,2})? (MB|GB|TB) available\\.$"));
    EXPECT_TRUE(expected.match(state->progressManager()->message()).hasMatch()) << state->progressManager()->message().toStdString();
    EXPECT_FALSE(state->pendingInstallerSelection.has_value());
    EXPECT_TRUE(toolsRun().filter(QRegularExpression(QStringLiteral("^(installer|osascript|sudo)$"))).isEmpty());
}

TEST_F(PackageInstallTest, ASecondInstallIsRefusedWhileOneRuns)
{
    auto state = startedState();
    UserDefaults::standard().setString(AppSettings::Keys::afterInstallPackage, QStringLiteral("keep"));
    const QString first = makePackage(QStringLiteral("Install macOS Sonoma 14.7.1 (23H222).pkg"));
    const QString second = makePackage(QStringLiteral("Install macOS Catalina 10.15.7.pkg"), QStringLiteral("catalina"));
    world.clearCalls();

    state->installPackage(QUrl::fromLocalFile(first));
    state->installPackage(QUrl::fromLocalFile(second));
    EXPECT_TRUE(state->isShowingAlert());
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Package Installation in Progress"));
    EXPECT_EQ(state->alertMessage(),
              QStringLiteral("Another installer package is being installed. Wait until it has finished, then try again."));
    // The running install's hints are untouched.
    EXPECT_EQ(state->pendingInstallerBuild, QStringLiteral("23H222"));
    EXPECT_EQ(state->pendingInstallerSelection, QStringLiteral("Install macOS Sonoma"));

    ASSERT_TRUE(waitForInstall(*state));
    EXPECT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
    EXPECT_EQ(toolsRun().count(QStringLiteral("installer")), 1);
    ASSERT_TRUE(waitForRescan(*state, QStringLiteral("Install macOS Sonoma")));
    EXPECT_EQ(state->selectedInstaller()->buildNumber(), QStringLiteral("23H222"));
}
