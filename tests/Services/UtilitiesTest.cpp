#include "Services/Utilities.h"

#include <gtest/gtest.h>

using namespace Utilities;

TEST(UtilitiesCleanOutput, KeepsMeaningfulLinesOnly)
{
    const QString out = QStringLiteral("Password:\n   Erasing disk  \nPERCENT:12.5\nsudo: 1 incorrect password attempt\nDone\n");
    EXPECT_EQ(cleanOutput(out, 3), QStringLiteral("Erasing disk Done"));
}

TEST(UtilitiesCleanOutput, EdgeCases)
{
    struct Case {
        QString output;
        int lines;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("a\nb\nc"), 0, QString()},
        {QStringLiteral("password: \nPassword:\nsudo: a password is required\n"), 3, QString()},
        {QStringLiteral("one\r\ntwo\rthree\n\n\nfour"), 3, QStringLiteral("two three four")},
        {QStringLiteral("one\ntwo"), 5, QStringLiteral("one two")},
        // Only lines that begin with PERCENT: in capitals are progress.
        {QStringLiteral("percent: 5\nPERCENT:5"), 3, QStringLiteral("percent: 5")},
        {QStringLiteral("\t SUDO: nope\n  ok\t"), 3, QStringLiteral("ok")},
        {QString(), 3, QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cleanOutput(c.output, c.lines), c.expected) << c.output.toStdString();
}

TEST(UtilitiesFriendlyError, TableInOrder)
{
    const QString auth = QStringLiteral("Administrator privileges required but authentication failed. Please check your password.");
    const QString space = QStringLiteral("Insufficient disk space for this installer");
    const QString busy = QStringLiteral("Target disk is busy. Please eject and reconnect the drive.");
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral(" \n\t\n"), QStringLiteral("Operation failed with an unknown error. Please check your system logs or terminal output for details.")},
        {QString(), QStringLiteral("Operation failed with an unknown error. Please check your system logs or terminal output for details.")},
        {QStringLiteral("execution error: Authorization denied (-60005)"), auth},
        {QStringLiteral("Sorry: INCORRECT PASSWORD"), auth},
        {QStringLiteral("createinstallmedia: unrecognized option `--applicationpath'"), QStringLiteral("This macOS installer version does not support one of the installation command line options used.")},
        {QStringLiteral("This installer cannot be used from the version of macOS you are running."), QStringLiteral("This installer cannot be used from the version of macOS you are currently running. You cannot install an older macOS version over a newer running system.")},
        {QStringLiteral("write failed: No space left on device"), space},
        {QStringLiteral("Not enough space on the volume"), space},
        {QStringLiteral("Unmount failed: Resource Busy"), busy},
        {QStringLiteral("dd: Device busy"), busy},
        {QStringLiteral("Permission denied\nfile not found"), QStringLiteral("Required installer component not found. Please verify the installer is valid.")},
        {QStringLiteral("open: Permission denied"), QStringLiteral("Permission denied. Check disk permissions and try again.")},
        {QStringLiteral("The application can't be verified."), QStringLiteral("Installer verification failed. For older macOS versions, check system date or re-download installer.")},
        {QStringLiteral("/Volumes/X is an invalid volume mount point."), QStringLiteral("Invalid disk selection. Please select a different USB drive.")},
        // Several patterns: the earliest row wins, not the earliest position.
        {QStringLiteral("resource busy, then authorization denied"), auth},
    };
    for (const auto &[output, expected] : cases)
        EXPECT_EQ(friendlyErrorMessage(output), expected) << output.toStdString();
}

TEST(UtilitiesFriendlyError, UnmatchedOutputIsQuotedWhole)
{
    const QString out = QStringLiteral("  Something ODD happened\n");
    EXPECT_EQ(friendlyErrorMessage(out), QStringLiteral("Operation failed:   Something ODD happened\n"));
}

TEST(UtilitiesFriendlyError, SudosPromptIsNotQuoted)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Password:\nasr: Couldn't find a volume at /Volumes/Ant\n"),
         QStringLiteral("Operation failed: asr: Couldn't find a volume at /Volumes/Ant\n")},
        // sudo -S reading from a pipe ends its prompt with no line feed.
        {QStringLiteral("Password:asr: Couldn't find a volume at /Volumes/Ant"),
         QStringLiteral("Operation failed: asr: Couldn't find a volume at /Volumes/Ant")},
        {QStringLiteral("Password:\n"),
         QStringLiteral("Operation failed with an unknown error. Please check your system logs or terminal output for details.")},
        // Only a prompt at the start of a line is sudo's.
        {QStringLiteral("Password:\nwrong key. Password: rejected\n"),
         QStringLiteral("Operation failed: wrong key. Password: rejected\n")},
    };
    for (const auto &[output, expected] : cases)
        EXPECT_EQ(friendlyErrorMessage(output), expected) << output.toStdString();
}

TEST(UtilitiesNames, DisplayName)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Sonoma"), QStringLiteral("Sonoma")},
        {QStringLiteral("14.4"), QStringLiteral("macOS 14.4")},
        {QStringLiteral("Install OS X Yosemite"), QStringLiteral("Install OS X Yosemite")},
        {QStringLiteral("15 MACOS thing"), QStringLiteral("15 MACOS thing")},
        {QString(), QString()},
    };
    for (const auto &[in, expected] : cases)
        EXPECT_EQ(installerDisplayName(in), expected) << in.toStdString();
}

TEST(UtilitiesNames, ArtworkName)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Install macOS Big Sur"), QStringLiteral("macOS_BigSur")},
        {QStringLiteral("Install OS X El Capitan"), QStringLiteral("macOS_ElCapitan")},
        {QStringLiteral("Install macOS Sequoia Beta"), QStringLiteral("macOS_Sequoia")},
        {QStringLiteral("Install macOS 15 beta"), QStringLiteral("macOS_beta")},
        {QStringLiteral("macOS Sonoma 14.4"), QStringLiteral("macOS_Sonoma14.4")},
        {QStringLiteral("Mac OS X Lion"), QStringLiteral("macOS_MacLion")},
    };
    for (const auto &[in, expected] : cases)
        EXPECT_EQ(artworkName(in), expected) << in.toStdString();
}

TEST(UtilitiesLogger, CaptureRecordsLinesAndLevels)
{
    LogCapture capture;
    logInfo(QStringLiteral("first"));
    logError(QStringLiteral("second"));
    ASSERT_EQ(capture.lines().size(), 2);
    EXPECT_EQ(capture.lines().at(1).level, LogLevel::Error);
    EXPECT_TRUE(capture.contains(QStringLiteral("first")));
    EXPECT_STREQ(logger().categoryName(), "com.orvanta.fernolith.general");
}
