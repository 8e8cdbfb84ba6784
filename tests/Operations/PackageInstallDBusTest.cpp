// Installing an installer package with the administrator password saved in
// the keychain (a real secret service on a private session bus), on a
// simulated Mac whose sudo, osascript and installer run as real processes.
#include "Operations/AppState.h"

#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Services/Utilities.h"
#include "support/MacWorld.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class PackageInstallDBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        UserDefaults::standard().setBool(AppSettings::Keys::notifyOnCompletion, false);
        UserDefaults::standard().setString(AppSettings::Keys::afterInstallPackage, QStringLiteral("keep"));
        UserDefaults::standard().setBool(AppSettings::Keys::enablePasswordSaving, true);
        KeychainHelper::clearAdminPassword();
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
        qunsetenv("SUDO_UID");
        qunsetenv("SUDO_USER");
        qunsetenv("SUDO_COMMAND");
        ASSERT_TRUE(QDir(world.path(QStringLiteral("/Applications/Install macOS Sonoma.app"))).removeRecursively());
    }
    void TearDown() override
    {
        KeychainHelper::clearAdminPassword();
        ModalAlert::setCurrent(nullptr);
    }

    std::unique_ptr<AppState> startedState()
    {
        auto state = std::make_unique<AppState>();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                                 && !state->isLoadingDisks(); },
                                    30000));
        QTest::qWait(150);
        return state;
    }

    QString makePackage(const QString &fileName)
    {
        const QString real = SystemPaths::downloads() + QLatin1Char('/') + fileName;
        const auto r = world.macsim({QStringLiteral("make-package"), real});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return real;
    }

    static bool waitForInstall(AppState &state)
    {
        return QTest::qWaitFor([&] { return !state.isInstallingPKG() && state.progressManager()->isCompleted(); }, 60000);
    }

    bool sonomaInstalled() const
    {
        return QFileInfo(world.path(QStringLiteral("/Applications/Install macOS Sonoma.app/Contents/Info.plist"))).isFile();
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
};

} // namespace

TEST_F(PackageInstallDBusTest, SavedPasswordInstallsThroughSudoWithoutAPrompt)
{
    KeychainHelper::saveAdminPassword(QString::fromLatin1(MacWorld::kPassword));
    ASSERT_EQ(KeychainHelper::getAdminPassword(), QString::fromLatin1(MacWorld::kPassword));
    auto state = startedState();
    // A single quote reaches the installer intact through sudo's shell too.
    const QString package = makePackage(QStringLiteral("Install macOS Sonoma 14.7.1 (23H222) it's.pkg"));
    world.clearCalls();
    Utilities::LogCapture log;

    state->installPackage(QUrl::fromLocalFile(package));
    ASSERT_TRUE(waitForInstall(*state));
    EXPECT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
    EXPECT_EQ(state->progressManager()->message(), QStringLiteral("Package installed successfully"));
    EXPECT_TRUE(sonomaInstalled());

    const QString macPackage = SystemPaths::unmap(package);
    const QList<QStringList> calls = world.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0], (QStringList{QStringLiteral("sudo"), QStringLiteral("-S"), QStringLiteral("-k"),
                                     QStringLiteral("/usr/sbin/installer"), QStringLiteral("-pkg"), macPackage,
                                     QStringLiteral("-target"), QStringLiteral("/")}));
    EXPECT_EQ(calls[1], (QStringList{QStringLiteral("installer"), QStringLiteral("-pkg"), macPackage,
                                     QStringLiteral("-target"), QStringLiteral("/")}));
    // The password went to sudo's standard input only.
    for (const QStringList &call : calls)
        EXPECT_FALSE(call.join(QLatin1Char(' ')).contains(QLatin1String(MacWorld::kPassword)));
    for (const QString &line : log.texts())
        EXPECT_FALSE(line.contains(QLatin1String(MacWorld::kPassword))) << line.toStdString();
    EXPECT_EQ(KeychainHelper::getAdminPassword(), QString::fromLatin1(MacWorld::kPassword));

    ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedInstaller() && state->selectedInstaller()->buildNumber()
                                             == QStringLiteral("23H222") && !state->isScanning(); },
                                15000));
}

TEST_F(PackageInstallDBusTest, WrongSavedPasswordFallsBackToThePrompt)
{
    KeychainHelper::saveAdminPassword(QStringLiteral("not the password"));
    auto state = startedState();
    const QString package = makePackage(QStringLiteral("InstallAssistant.pkg"));

    // Approved: the prompt's run installs.
    world.clearCalls();
    state->installPackage(QUrl::fromLocalFile(package));
    ASSERT_TRUE(waitForInstall(*state));
    EXPECT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
    EXPECT_TRUE(sonomaInstalled());
    QStringList tools;
    for (const QStringList &call : world.calls())
        tools.append(call.first());
    EXPECT_EQ(tools, (QStringList{QStringLiteral("sudo"), QStringLiteral("osascript"), QStringLiteral("installer")}));
    // The wrong password is not saved over anything, nor cleared.
    EXPECT_EQ(KeychainHelper::getAdminPassword(), QStringLiteral("not the password"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning() && state->selectedInstaller()
                                             && state->selectedInstaller()->name() == QStringLiteral("Install macOS Sonoma"); },
                                15000));

    // Cancelled: the message comes from the prompt's run alone, not from
    // sudo's complaint about the password.
    ASSERT_EQ(world.macsim({QStringLiteral("admin-prompt"), QStringLiteral("cancel")}).exitCode, 0);
    state->installPackage(QUrl::fromLocalFile(package));
    ASSERT_TRUE(waitForInstall(*state));
    QString command = QStringLiteral("/usr/sbin/installer -pkg ") + Shell::quote(SystemPaths::unmap(package))
        + QStringLiteral(" -target /");
    const qsizetype scriptLength = QStringLiteral("do shell script \"\" with administrator privileges").size()
        + command.replace(QLatin1Char('"'), QStringLiteral("\\\"")).size();
    EXPECT_FALSE(state->progressManager()->completionSuccess());
    EXPECT_EQ(state->progressManager()->message(),
              Utilities::friendlyErrorMessage(QStringLiteral("0:%1: execution error: User canceled. (-128)\n").arg(scriptLength)));
    EXPECT_FALSE(state->progressManager()->message().contains(QStringLiteral("password"), Qt::CaseInsensitive));
}
