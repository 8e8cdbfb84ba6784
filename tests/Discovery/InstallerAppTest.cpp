#include "Discovery/InstallerApp.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

InstallerApp record(const QString &path, const QString &name, const QString &macOSVersion,
                    InstallerApp::SortableVersion sortable = {0, 0, 0, 0}, const QString &version = QStringLiteral("1.0"))
{
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(path), name, version, QStringLiteral("Unknown"),
                        macOSVersion, std::move(sortable), 0, QIcon(), InstallerSource::applications);
}

} // namespace

TEST(InstallerApp, EqualAndHashedByUrlAlone)
{
    const InstallerApp a = record("/Applications/Install macOS Sonoma.app", "Install macOS Sonoma", "14.2", {14, 2, 0, 0});
    const InstallerApp b = InstallerApp(QUuid::createUuid(), a.url(), "Stale name", "0.1", "X", "Unknown", {1, 0, 0, 0},
                                        42, QIcon(), InstallerSource::downloads);
    const InstallerApp c = record("/Users/me/Downloads/Install macOS Sonoma.app", "Install macOS Sonoma", "14.2", {14, 2, 0, 0});
    EXPECT_NE(a.id(), b.id());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_EQ(qHash(a, 7), qHash(b, 7));
    EXPECT_FALSE(a == c);

    const QSet<InstallerApp> set{a, b, c};
    EXPECT_EQ(set.size(), 2);

    // A copy is the same value, sharing its data.
    const InstallerApp copy = a;
    EXPECT_EQ(copy.id(), a.id());
    EXPECT_EQ(copy.name(), a.name());
    EXPECT_EQ(copy.path(), "/Applications/Install macOS Sonoma.app");
}

TEST(InstallerApp, OrderedOldestFirstThenByName)
{
    QList<InstallerApp> list{
        record("/a/5", "Install macOS Sonoma", "14.2", {14, 2, 0, 0}),
        record("/a/1", "Install OS X Mountain Lion", "10.8.5", {10, 8, 5, 0}),
        record("/a/4", "install macOS Big Sur", "Unknown", {11, 0, 0, 0}),
        record("/a/3", "Install macOS Big Sur", "11.0", {11}),
        record("/a/2", "Install macOS Catalina", "10.15.7", {10, 15, 7, 0}),
        record("/a/0", "Zed", "Unknown", {0, 0, 0, 0}),
    };
    std::sort(list.begin(), list.end());
    QStringList paths;
    for (const InstallerApp &app : list)
        paths.append(app.path());
    // {11} and {11, 0, 0, 0} compare equal; the case-sensitive name decides.
    EXPECT_EQ(paths, QStringList({"/a/0", "/a/1", "/a/2", "/a/3", "/a/4", "/a/5"}));

    const InstallerApp older = record("/x", "B", "10.9", {10, 9, 0, 0});
    const InstallerApp newer = record("/y", "A", "10.13", {10, 13, 0, 0});
    EXPECT_TRUE(older < newer);
    EXPECT_TRUE(newer > older);
    EXPECT_TRUE(older <= newer && newer >= older);
    EXPECT_FALSE(newer < older);
    const InstallerApp same = record("/z", "B", "10.9", {10, 9});
    EXPECT_FALSE(older < same);
    EXPECT_FALSE(same < older);
    EXPECT_TRUE(older <= same && older >= same);
}

TEST(InstallerApp, PreMavericksFlag)
{
    struct Case {
        QString macOSVersion;
        QString name;
        bool expected;
    };
    const Case cases[] = {
        {"10.8.5", "Install OS X", true},
        {"10.9", "Install OS X Mountain Lion", false},
        {"10.4.11", "Install", true},
        {"10..7", "Install", true},
        {"Unknown", "Install OS X Mountain Lion", true},
        {"Unknown", "Install Mac OS X Snow Leopard", true},
        {"Unknown", "Install OS X Mavericks", false},
        // A version of 10 alone has no minor number: the name decides.
        {"10", "Install OS X Lion", true},
        {"10", "Install OS X Yosemite", false},
        {"10.x", "Install Tiger", true},
        // Any other major number leaves it to the name as well.
        {"14.2", "Install macOS Sonoma", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(record("/x", c.name, c.macOSVersion).isPreMavericks(), c.expected)
            << c.macOSVersion.toStdString() << " / " << c.name.toStdString();
}

TEST(InstallerApp, SierraOrEarlierFlag)
{
    struct Case {
        QString macOSVersion;
        QString name;
        QString version;
        bool expected;
    };
    const Case cases[] = {
        {"10.12.6", "Install macOS High Sierra", "1.0", true},
        {"10.13.6", "Install macOS Sierra", "1.0", false},
        {"10.8.5", "Install", "1.0", true},
        {"Unknown", "Install macOS High Sierra", "13.6.02", false},
        {"Unknown", "Install macOS Sierra", "12.6.06", true},
        {"Unknown", "Install OS X El Capitan", "1.6.43", true},
        {"Unknown", "Install OS X Yosemite", "1.0", true},
        {"Unknown", "Install OS X Mavericks", "1.0", true},
        {"Unknown", "Install macOS Monterey", "17.6.00", false},
        // The installer's own version is searched too.
        {"Unknown", "Install", "10.11.4", true},
        {"Unknown", "Install", "Sierra", true},
        // "high sierra" in the name switches "sierra" off for the version as well.
        {"Unknown", "Install macOS High Sierra", "sierra", false},
        // Not "10.": the minor rule does not apply, so the words decide.
        {"11.0", "Install macOS Big Sur", "16.1", false},
        {"10", "Install OS X El Capitan", "1.0", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(record("/x", c.name, c.macOSVersion, {0, 0, 0, 0}, c.version).isSierraOrEarlier(), c.expected)
            << c.macOSVersion.toStdString() << " / " << c.name.toStdString() << " / " << c.version.toStdString();
}

TEST(InstallerApp, InstallESDPathOnlyWhenTheFileExists)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bundle = dir.filePath("Install OS X El Capitan.app");
    ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/SharedSupport"));
    const InstallerApp app = record(bundle, "Install OS X El Capitan", "10.11.6");
    EXPECT_FALSE(app.installESDPath().has_value());

    QFile esd(bundle + "/Contents/SharedSupport/InstallESD.dmg");
    ASSERT_TRUE(esd.open(QIODevice::WriteOnly));
    esd.close();
    EXPECT_EQ(app.installESDPath(), bundle + "/Contents/SharedSupport/InstallESD.dmg");
}

TEST(InstallerApp, SourceRawValues)
{
    EXPECT_EQ(rawValue(InstallerSource::applications), "Applications Folder");
    EXPECT_EQ(rawValue(InstallerSource::downloads), "Downloads Folder");
    EXPECT_EQ(rawValue(InstallerSource::other), "Other Locations");
    for (InstallerSource source : allCases<InstallerSource>())
        EXPECT_EQ(fromRawValue<InstallerSource>(rawValue(source)), source);
    EXPECT_EQ(fromRawValue<InstallerSource>("Other Locations"), InstallerSource::other);
    EXPECT_FALSE(fromRawValue<InstallerSource>("other").has_value());
    EXPECT_FALSE(fromRawValue<InstallerSource>("").has_value());
    EXPECT_EQ(qHash(InstallerSource::downloads, 3), qHash(QStringLiteral("Downloads Folder"), 3));
}
