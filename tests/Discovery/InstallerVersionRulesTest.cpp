#include "Discovery/InstallerApp.h"
#include "Discovery/InstallerVersionRules.h"
#include "Services/Utilities.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using SV = InstallerApp::SortableVersion;

QVariantMap platformVersion(const QString &version)
{
    return {{QStringLiteral("DTPlatformVersion"), version}};
}

std::string text(const QString &s)
{
    return s.toStdString();
}

} // namespace

TEST(InstallerVersionRules, GenerationTable)
{
    struct Case {
        QVariantMap info;
        QString name;
        InstallerType expected;
        QString decidingLine; // the line that names the decision
    };
    const Case cases[] = {
        {platformVersion("10.15"), "Install macOS Catalina", InstallerType::sierraToCatalina, "   \u2713 Type: Sierra to Catalina"},
        {platformVersion("10.12.6"), "Install macOS Sierra", InstallerType::sierraToCatalina, "   \u2713 Type: Sierra to Catalina"},
        {platformVersion("10.11"), "Install OS X El Capitan", InstallerType::legacy, "   \u2713 Type: Legacy"},
        {platformVersion("10.9"), "Install OS X Mavericks", InstallerType::legacy, "   \u2713 Type: Legacy"},
        {platformVersion("10.8"), "Install OS X Mountain Lion", InstallerType::preMavericks, "   \u2713 Type: Pre-Mavericks"},
        {platformVersion("10.-3"), "Anything", InstallerType::preMavericks, "   \u2713 Type: Pre-Mavericks"},
        {platformVersion("11.0"), "Install macOS Big Sur", InstallerType::bigSurAndLater, "   \u2713 Type: Big Sur to Tahoe"},
        {platformVersion("14.2"), "Whatever", InstallerType::bigSurAndLater, "   \u2713 Type: Big Sur to Tahoe"},
        {platformVersion("26"), "Install macOS Tahoe", InstallerType::bigSurAndLater, "   \u2713 Type: Big Sur to Tahoe"},
        // 10.16: neither the minor nor the major number decides; the name does.
        {platformVersion("10.16"), "Install macOS Big Sur", InstallerType::bigSurAndLater, "   Name match 'big sur' \u2192 Type: Big Sur to Tahoe"},
        {platformVersion("10.16"), "Install", InstallerType::legacy, "   No match found, defaulting to Legacy"},
        {{}, "Install OS X El Capitan", InstallerType::legacy, "   No match found, defaulting to Legacy"},
        // Whole table after whole table: "sierra" comes before "high sierra".
        {{}, "Install macOS High Sierra", InstallerType::sierraToCatalina, "   Name match 'sierra' \u2192 Type: Sierra to Catalina"},
        {{}, "Install OS X Mountain Lion", InstallerType::preMavericks, "   Name match 'mountain lion' \u2192 Type: Pre-Mavericks"},
        {{}, "Install Mac OS X Lion", InstallerType::preMavericks, "   Name match 'lion' \u2192 Type: Pre-Mavericks"},
        {{}, "Install macOS GoldenGate Beta", InstallerType::bigSurAndLater, "   Name match 'goldengate' \u2192 Type: Big Sur to Tahoe"},
        {{}, "INSTALL MACOS SONOMA", InstallerType::bigSurAndLater, "   Name match 'sonoma' \u2192 Type: Big Sur to Tahoe"},
        // A version that is not a string counts as "Unknown".
        {{{QStringLiteral("DTPlatformVersion"), 11}}, "Install macOS Mojave", InstallerType::sierraToCatalina, "   Name match 'mojave' \u2192 Type: Sierra to Catalina"},
        // "10." with no usable minor falls to the major number, which is 10.
        {platformVersion("10.x"), "Install macOS Ventura", InstallerType::bigSurAndLater, "   Name match 'ventura' \u2192 Type: Big Sur to Tahoe"},
    };
    for (const Case &c : cases) {
        Utilities::LogCapture capture;
        EXPECT_EQ(InstallerApp::determineInstallerType(c.info, c.name), c.expected) << text(c.name);
        const QStringList lines = capture.texts();
        ASSERT_GE(lines.size(), 4) << text(c.name);
        EXPECT_EQ(lines.at(0), "Determining installer type...");
        EXPECT_EQ(lines.at(1), "   Version string: " + (c.info.value("DTPlatformVersion").typeId() == QMetaType::QString
                                                            ? c.info.value("DTPlatformVersion").toString()
                                                            : QStringLiteral("Unknown")));
        EXPECT_EQ(lines.at(2), "   App name: " + c.name);
        EXPECT_EQ(lines.last(), c.decidingLine) << text(c.name);
    }
}

TEST(InstallerVersionRules, GenerationTrailAndLevels)
{
    Utilities::LogCapture capture;
    InstallerApp::determineInstallerType(platformVersion("10.16"), "Install macOS Big Sur");
    EXPECT_EQ(capture.texts(), QStringList({"Determining installer type...", "   Version string: 10.16",
                                            "   App name: Install macOS Big Sur", "   Detected 10.x version: 10.16",
                                            "   Detected major version: 10",
                                            "   Name match 'big sur' \u2192 Type: Big Sur to Tahoe"}));
    capture.clear();
    InstallerApp::determineInstallerType({}, "Nothing Here");
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last().level, Utilities::LogLevel::Error);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        EXPECT_NE(lines.at(i).level, Utilities::LogLevel::Error);
}

TEST(InstallerVersionRules, Labels)
{
    EXPECT_EQ(label(InstallerType::bigSurAndLater), "Big Sur and later (11+)");
    EXPECT_EQ(label(InstallerType::sierraToCatalina), "Sierra to Catalina (10.12-10.15)");
    EXPECT_EQ(label(InstallerType::legacy), "Legacy (10.9-10.11)");
    EXPECT_EQ(label(InstallerType::preMavericks), "Pre-Mavericks (\u226410.8)");
    EXPECT_EQ(static_cast<int>(InstallerType::preMavericks), 3);
}

TEST(InstallerVersionRules, DecimalIntegersAndMajorNumbers)
{
    using InstallerVersionRules::decimalInteger;
    const std::pair<QString, std::optional<qint64>> integers[] = {
        {"15", 15}, {"+7", 7}, {"-3", -3}, {"007", 7},
        {"9223372036854775807", Q_INT64_C(9223372036854775807)},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1a", std::nullopt}, {"\u0661", std::nullopt},
    };
    for (const auto &[input, expected] : integers)
        EXPECT_EQ(decimalInteger(input), expected) << text(input);

    const std::pair<QString, std::optional<qint64>> majors[] = {
        {"10.15.7", 10}, {"14", 14}, {"..11.2", 11}, {"Unknown", std::nullopt}, {"", std::nullopt},
        {"...", std::nullopt}, {"beta.1", std::nullopt},
    };
    for (const auto &[input, expected] : majors)
        EXPECT_EQ(InstallerApp::majorVersion(input), expected) << text(input);
}

TEST(InstallerVersionRules, SortableFromVersion)
{
    const std::pair<QString, std::optional<SV>> cases[] = {
        {"10.15.7", SV{10, 15, 7, 0}},
        {"11.6", SV{11, 6, 0, 0}},
        {"10.13.6.1.2", SV{10, 13, 6, 1}},
        {"10..5", SV{10, 0, 5, 0}},
        {"14.x.2", SV{14, 0, 2, 0}},
        {".", SV{0, 0, 0, 0}},
        {"Unknown", std::nullopt},
        {"15", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(InstallerApp::sortableVersionFromVersion(input), expected) << text(input);
}

TEST(InstallerVersionRules, SortableFromName)
{
    const std::pair<QString, SV> cases[] = {
        {"Install macOS Sequoia", {15, 0, 0, 0}},
        {"Install macOS High Sierra", {10, 13, 0, 0}},
        {"Install macOS Sierra", {10, 12, 0, 0}},
        {"Install OS X El Capitan", {10, 11, 0, 0}},
        {"Install OS X Mountain Lion", {10, 8, 0, 0}},
        {"Install Mac OS X Snow Leopard", {10, 6, 0, 0}},
        {"Install macOS Big Sur", {11, 0, 0, 0}},
        {"Install macOS Golden Gate", {27, 0, 0, 0}},
        {"Install macOS 26", {26, 0, 0, 0}},
        // A number of 10 or more wins over a release word, wherever it stands.
        {"Install macOS Sonoma 15", {15, 0, 0, 0}},
        {"Install macOS 9", {0, 0, 0, 0}},
        {"Install macOS 9 Ventura", {13, 0, 0, 0}},
        {"Install\tmacOS   TAHOE", {26, 0, 0, 0}},
        // Whole words only.
        {"Install macOS Sierras", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(InstallerApp::sortableVersionFromName(input), expected) << text(input);
}

TEST(InstallerVersionRules, Comparison)
{
    struct Case {
        SV left;
        SV right;
        int sign;
    };
    const Case cases[] = {
        {{10, 15}, {10, 15, 0, 0}, 0},
        {{11, 0, 0, 0}, {10, 15, 7, 0}, 1},
        {{10, 9, 0, 0}, {10, 13, 0, 0}, -1},
        {{}, {}, 0},
        {{}, {0, 0, 1}, -1},
        {{10, 15, 7, 1}, {10, 15, 7}, 1},
        {{-1}, {0}, -1},
    };
    for (const Case &c : cases) {
        const int result = InstallerApp::compareVersions(c.left, c.right);
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        const int reverse = InstallerApp::compareVersions(c.right, c.left);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    }
}
