// The simulated Mac's installer and osascript, run as real processes the way
// the package install runs them.
#include "Platform/Plist.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "support/MacWorld.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

class PackageInstallToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        // Administrator rights come only from the simulated sudo or prompt.
        qunsetenv("SUDO_UID");
        qunsetenv("SUDO_USER");
        qunsetenv("SUDO_COMMAND");
    }

    // A sample package in the user's Downloads; its macOS path.
    QString makePackage(const QString &fileName, const QString &kind)
    {
        const QString real = SystemPaths::downloads() + QLatin1Char('/') + fileName;
        const auto r = world.macsim({QStringLiteral("make-package"), real, QStringLiteral("--installer"), kind});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(QFileInfo(real).isFile());
        return SystemPaths::unmap(real);
    }

    QString bundleVersion(const QString &bundle) const
    {
        const auto info = Plist::readFile(world.path(bundle) + QStringLiteral("/Contents/Info.plist"));
        return info ? info->toMap().value(QStringLiteral("CFBundleShortVersionString")).toString() : QString();
    }

    MacWorld world;
};

const QByteArray kSuccess = "installer: Package name is Install macOS Catalina\n"
                            "installer: Installing at base path /\n"
                            "installer: The install was successful.\n";

} // namespace

TEST_F(PackageInstallToolsTest, InstallerNeedsAdministratorRightsAndInstallsThroughSudo)
{
    const QString app = QStringLiteral("/Applications/Install macOS Catalina.app");
    ASSERT_TRUE(QDir(world.path(app)).removeRecursively());
    const QString package = makePackage(QStringLiteral("Install macOS Catalina 10.15.7.pkg"), QStringLiteral("catalina"));

    auto plain = world.run(QStringLiteral("/usr/sbin/installer"), {"-pkg", package, "-target", "/"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(plain.err, "installer: Must be run as root to install this package.\n");
    EXPECT_FALSE(QFileInfo::exists(world.path(app)));

    auto sudo = world.run(QStringLiteral("/usr/bin/sudo"),
                          {"-S", "-k", "/usr/sbin/installer", "-pkg", package, "-target", "/"}, "fernolith\n");
    EXPECT_EQ(sudo.exitCode, 0) << sudo.err.toStdString();
    EXPECT_EQ(sudo.out, kSuccess);
    EXPECT_TRUE(QFileInfo(world.path(app) + QStringLiteral("/Contents/SharedSupport/InstallInfo.plist")).isFile());
    EXPECT_EQ(bundleVersion(app), QStringLiteral("15.7.03"));
}

TEST_F(PackageInstallToolsTest, InstallerRefusesWhatIsNoPackage)
{
    const QString junk = SystemPaths::downloads() + QStringLiteral("/junk.pkg");
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("xar!not really");
    }
    const QString missing = QStringLiteral("/Users/Shared/none.pkg");
    for (const QString &package : {SystemPaths::unmap(junk), missing}) {
        auto r = world.run(QStringLiteral("/usr/bin/sudo"),
                           {"-S", "-k", "/usr/sbin/installer", "-pkg", package, "-target", "/"}, "fernolith\n");
        EXPECT_EQ(r.exitCode, 1);
        // After sudo's own prompt.
        EXPECT_EQ(QString::fromUtf8(r.err),
                  QStringLiteral("Password:\ninstaller: Error the package path specified was invalid: '%1'.\n").arg(package));
        EXPECT_TRUE(r.out.isEmpty());
    }
    auto usage = world.run(QStringLiteral("/usr/sbin/installer"), {"-pkg", missing});
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_TRUE(usage.err.startsWith("Usage: installer"));
}

TEST_F(PackageInstallToolsTest, OsascriptRunsShellScriptsAndFailsLikeTheRealOne)
{
    struct Case {
        QString script;
        int exitCode;
        QByteArray out;
        QString err; // %1 is the script's length
    };
    const QList<Case> cases = {
        // AppleScript's escapes: \" and \\ inside the string; line feeds of
        // the result become returns, the last one is dropped.
        {QStringLiteral("do shell script \"printf '%s' 'a\\\\b\\\"c'\""), 0, "a\\b\"c\n", QString()},
        {QStringLiteral("do shell script \"echo one; echo two\""), 0, "one\rtwo\n", QString()},
        {QStringLiteral("do shell script \"echo one; echo two\" without altering line endings"), 0, "one\ntwo\n", QString()},
        {QStringLiteral("do shell script \"echo oops >&2; exit 3\""), 1, "", QStringLiteral("0:%1: execution error: oops (3)\n")},
        {QStringLiteral("do shell script \"exit 4\""), 1, "",
         QStringLiteral("0:%1: execution error: The command exited with a non-zero status. (4)\n")},
        {QStringLiteral("do shell script \"echo $SUDO_UID\""), 0, "\n", QString()},
        {QStringLiteral("display dialog \"hello\""), 1, "",
         QStringLiteral("0:%1: execution error: Only “do shell script” runs on this simulated Mac. (-2700)\n")},
        {QStringLiteral("do shell script \"abc"), 1, "",
         QStringLiteral("16:%1: syntax error: Expected “\"” but found end of script. (-2741)\n")},
        {QStringLiteral("do shell script \"id\" with administrator privileges please"), 1, "",
         QStringLiteral("51:%1: syntax error: Expected end of line but found identifier. (-2741)\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        auto r = world.run(QStringLiteral("/usr/bin/osascript"), {QStringLiteral("-e"), c.script});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(QString::fromUtf8(r.err), c.err.isEmpty() ? QString() : c.err.arg(c.script.size()));
    }
}

TEST_F(PackageInstallToolsTest, AdministratorPromptApprovesOrCancels)
{
    const QString app = QStringLiteral("/Applications/Install macOS Catalina.app");
    ASSERT_TRUE(QDir(world.path(app)).removeRecursively());
    // Every character that needs care on the way through the shell and AppleScript.
    const QString package = makePackage(QStringLiteral("It's \"the\" \\one.pkg"), QStringLiteral("catalina"));
    QString command = QStringLiteral("/usr/sbin/installer -pkg ") + Shell::quote(package) + QStringLiteral(" -target /");
    command.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    const QString script = QStringLiteral("do shell script \"") + command + QStringLiteral("\" with administrator privileges");

    ASSERT_EQ(world.macsim({QStringLiteral("admin-prompt"), QStringLiteral("cancel")}).exitCode, 0);
    auto cancelled = world.run(QStringLiteral("/usr/bin/osascript"), {QStringLiteral("-e"), script});
    EXPECT_EQ(cancelled.exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(cancelled.err),
              QStringLiteral("0:%1: execution error: User canceled. (-128)\n").arg(script.size()));
    EXPECT_FALSE(QFileInfo::exists(world.path(app)));

    ASSERT_EQ(world.macsim({QStringLiteral("admin-prompt"), QStringLiteral("approve")}).exitCode, 0);
    world.clearCalls();
    auto approved = world.run(QStringLiteral("/usr/bin/osascript"), {QStringLiteral("-e"), script});
    EXPECT_EQ(approved.exitCode, 0) << approved.err.toStdString();
    EXPECT_EQ(approved.out, QByteArray(kSuccess).replace('\n', '\r').chopped(1) + '\n');
    EXPECT_TRUE(QFileInfo(world.path(app) + QStringLiteral("/Contents/Info.plist")).isFile());
    const QList<QStringList> calls = world.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0], (QStringList{"osascript", "-e", script}));
    EXPECT_EQ(calls[1], (QStringList{"installer", "-pkg", package, "-target", "/"}));
}
