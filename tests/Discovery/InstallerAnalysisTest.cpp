// Analyses the simulated Mac's sample installers, and broken copies of them,
// with the simulated Mac's hdiutil.
#include "Discovery/InstallerApp.h"
#include "Discovery/InstallerCacheManager.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"
#include "support/MacWorld.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

namespace {

using Utilities::LogLevel;

// The macOS-side paths of the four sample installers in the simulated Mac. world.path maps each
// one to the real path on disk before analysis, while the log and the hdiutil arguments show them
// in this unmapped form.
const QString kSonoma = QStringLiteral("/Applications/Install macOS Sonoma.app");
const QString kCatalina = QStringLiteral("/Applications/Install macOS Catalina.app");
const QString kElCapitan = QStringLiteral("/Applications/Install OS X El Capitan.app");
const QString kMountainLion = QStringLiteral("/Applications/Install OS X Mountain Lion.app");
// This name is used twice: once as the folder inside SharedSupport.dmg and once as the base name
// of the XML file in it. The full relative path is kXmlName/kXmlName.xml.
const QString kXmlName = QStringLiteral("com_apple_MobileAsset_MacSoftwareUpdate");

// Creates any missing parent folders and truncates an existing file. It returns true only if the
// file opened and every byte was written, so empty bytes still count as success.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QVariantMap readPlist(const QString &path)
{
    // A missing file, an unreadable file, or a top-level value that is not a dictionary all come
    // back as an empty map, because the fallback QVariant converts to an empty map.
    return Plist::readFile(path).value_or(QVariant()).toMap();
}

// Every logical byte below a folder that is not a folder, as find(1) counts it.
qint64 findSize(const QString &folder)
{
    // Runs find with "! -type d" so folders are skipped, and prints each remaining entry's byte
    // size on its own line. For sizes 10 and 5 the output "10\n5\n" splits into "10", "5" and "",
    // which sum to 15. The trailing empty piece adds 0. If find has not finished within 60
    // seconds, the result is -1.
    QProcess find;
    find.start(QStringLiteral("find"), {folder, QStringLiteral("!"), QStringLiteral("-type"), QStringLiteral("d"),
                                        QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    if (!find.waitForFinished(60000))
        return -1;
    qint64 total = 0;
    for (const QByteArray &line : find.readAllStandardOutput().split('\n'))
        total += line.toLongLong();
    return total;
}

// Lines that must appear in this order (others may come between).
::testing::AssertionResult inOrder(const QStringList &lines, const QStringList &expected)
{
    // at is always the index just after the previous match, so each wanted line is searched for
    // only further on. A line expected twice therefore needs two separate occurrences. An empty
    // expected list always succeeds. On failure, the message holds at most the first 4000
    // characters of the joined log.
    qsizetype at = 0;
    for (const QString &want : expected) {
        const qsizetype found = lines.indexOf(want, at);
        if (found < 0)
            return ::testing::AssertionFailure() << "missing (in order): \"" << want.toStdString() << "\"\nlog:\n"
                                                 << lines.join('\n').left(4000).toStdString();
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

// Only the first captured line whose text matches exactly is used. An absent line gives nullopt,
// so comparing the result with a level fails when the line was never logged.
std::optional<LogLevel> levelOf(const Utilities::LogCapture &capture, const QString &text)
{
    for (const auto &line : capture.lines())
        if (line.text == text)
            return line.level;
    return std::nullopt;
}

// Returns the first line with the prefix. An empty string means no such line, which callers test
// with isEmpty.
QString lineStartingWith(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            return line;
    return QString();
}

// Both icons are rendered at 32x32 so that two QIcons can be compared pixel by pixel.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(32, 32)).toImage();
}

// Fixture shared by every test. Each test gets a fresh simulated Mac, and the stored installer
// cache and the in-memory cache are both empty at the start and the end, so no cached entry can
// turn one test's analysis into another test's cache hit.
class InstallerAnalysis : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT inside SetUp stops the test before the body runs if the simulated Mac could
        // not be built.
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().removeObject(AppSettings::Keys::installerCache);
        InstallerCacheManager::discardMemoryCache();
    }
    void TearDown() override
    {
        UserDefaults::standard().removeObject(AppSettings::Keys::installerCache);
        InstallerCacheManager::discardMemoryCache();
    }

    // Analyses the bundle at the mapped host path, given as a file URL. The source defaults to the
    // Applications folder, and a test can override it to check that the source is taken from this
    // call.
    std::optional<InstallerApp> analyse(const QString &macPath, InstallerSource source = InstallerSource::applications)
    {
        return InstallerApp::init(QUrl::fromLocalFile(world.path(macPath)), source);
    }

    // A fresh sample installer in its own folder; its macOS path.
    QString copyOf(const QString &kind, const QString &folder)
    {
        // The simulated Mac's add-installer command writes a new bundle into the mapped folder and
        // prints its host path. unmap turns that path back into a macOS path. EXPECT is used
        // rather than ASSERT because this helper returns a value.
        const QString macFolder = QStringLiteral("/Users/Shared/") + folder;
        QDir().mkpath(world.path(macFolder));
        const auto made = world.macsim({QStringLiteral("add-installer"), kind, world.path(macFolder)});
        EXPECT_EQ(made.exitCode, 0) << made.err.toStdString();
        return SystemPaths::unmap(QString::fromUtf8(made.out).trimmed());
    }

    // Replaces a bundle's SharedSupport.dmg by one holding the sample's files
    // as changed by `edit` (given the folder they are in).
    void rewriteSharedSupport(const QString &bundle, const std::function<void(const QString &)> &edit)
    {
        // The image is unpacked into a scratch folder that is deleted when the helper returns,
        // edited, and deleted from the bundle. It is then rebuilt as a 20 MB image with the volume
        // name "Shared Support". Because these ASSERTs sit in a helper, a failure returns only
        // from the helper, and the calling test goes on.
        const QString image = world.path(bundle + QStringLiteral("/Contents/SharedSupport/SharedSupport.dmg"));
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        auto r = world.macsim({QStringLiteral("extract-image"), image, scratch.path()});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        edit(scratch.path());
        ASSERT_TRUE(QFile::remove(image));
        r = world.macsim({QStringLiteral("make-image"), image, QStringLiteral("--volume"), QStringLiteral("Shared Support"),
                          QStringLiteral("--size"), QStringLiteral("20m"), QStringLiteral("--srcfolder"), scratch.path()});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }

    // Writes the given map as the bundle's Info.plist, in XML unless Binary is asked for, as the
    // binary-plist test does.
    void writeInfoPlist(const QString &bundle, const QVariantMap &info, Plist::Format format = Plist::Format::Xml)
    {
        ASSERT_TRUE(Plist::writeFile(world.path(bundle + QStringLiteral("/Contents/Info.plist")), info, format));
    }

    QVariantMap infoPlist(const QString &bundle)
    {
        return readPlist(world.path(bundle + QStringLiteral("/Contents/Info.plist")));
    }

    // Lists the top-level keys of the JSON object stored under the installer-cache defaults key,
    // which are host paths of analysed bundles. With no stored data the list is empty.
    static QStringList storedKeys()
    {
        const auto data = UserDefaults::standard().data(AppSettings::Keys::installerCache);
        return data ? QJsonDocument::fromJson(*data).object().keys() : QStringList();
    }

    // Keeps only recorded commands whose first word is hdiutil, in the order they ran, so the
    // other tools' calls do not disturb the counts.
    QList<QStringList> hdiutilCalls() const
    {
        QList<QStringList> calls;
        for (const QStringList &call : world.calls())
            if (call.value(0) == QLatin1String("hdiutil"))
                calls.append(call);
        return calls;
    }

    // Every attach was followed by the detach of the mount point it gave,
    // and nothing is attached any more.
    void expectAllDetached(const QStringList &log)
    {
        // Every attach is paired with the first "Mounted DMG at" line of the log, so this check
        // suits a log from a single analysis. An attach that produced no such line is skipped.
        EXPECT_TRUE(world.attachedImages().isEmpty());
        const QList<QStringList> calls = hdiutilCalls();
        for (qsizetype i = 0; i < calls.size(); ++i) {
            if (calls[i].value(1) != QLatin1String("attach"))
                continue;
            const QString mounted = lineStartingWith(log, QStringLiteral("   Mounted DMG at: "));
            if (mounted.isEmpty())
                continue; // refused: nothing to detach
            // The mount point is whatever follows the prefix. The matching detach must carry
            // exactly these arguments, including -force, and an "Unmounted DMG at" line must name
            // the same point.
            const QString mountPoint = mounted.mid(QStringLiteral("   Mounted DMG at: ").size());
            EXPECT_TRUE(calls.contains(QStringList{"hdiutil", "detach", mountPoint, "-force"})) << mountPoint.toStdString();
            EXPECT_TRUE(log.contains(QStringLiteral("   Unmounted DMG at: ") + mountPoint));
        }
    }

    // The simulated Mac. It maps paths, runs its macsim tool, records commands, and reports images
    // that are still attached.
    MacWorld world;
};

} // namespace

// One pass per installer generation. The test checks the record's fields, the ordered log lines,
// the log levels, and whether hdiutil ran.
TEST_F(InstallerAnalysis, TheFourGenerationsOfSampleInstallers)
{
    struct Case {
        QString path;
        QString name;
        QString version;
        QString build;
        QString macOS;
        // Four numeric parts. In the log they appear joined with ", " inside brackets.
        InstallerApp::SortableVersion sortable;
        QString type;
        QStringList extraction; // the generation's own lines, in order
        bool preMavericks;
        bool sierraOrEarlier;
        bool hasInstallESD;
        QString sizeText;
    };
    const Case cases[] = {
        {kSonoma, "Install macOS Sonoma", "19.7.03", "23H222", "14.7.1", {14, 7, 1, 0}, "Big Sur and later (11+)",
         {"Using SharedSupport.dmg XML extraction method", "   Found SharedSupport.dmg, attempting to mount...",
          "   Found build number in XML: 23H222", "   Found OS version in XML: 14.7.1",
          "Extracted from XML - Build: 23H222, Version: 14.7.1"},
         false, false, false, "1.4 GB"},
        {kCatalina, "Install macOS Catalina", "15.7.03", "19H15", "10.15.7", {10, 15, 7, 0},
         "Sierra to Catalina (10.12-10.15)",
         {"Using DTSDKBuild and InstallInfo.plist extraction method", "   Found version in InstallInfo.plist: 10.15.7",
          "Version from InstallInfo.plist: 10.15.7", "Build Number: 19H15"},
         false, false, true, "1.63 GB"},
        {kElCapitan, "Install OS X El Capitan", "1.6.43", "15G31", "10.11.6", {10, 11, 6, 0}, "Legacy (10.9-10.11)",
         {"Using legacy Info.plist extraction method", "Build: 15G31, Version: 10.11.6"}, false, true, true, "1.1 GB"},
        {kMountainLion, "Install OS X Mountain Lion", "1.0.37", "12F45", "10.8.5", {10, 8, 5, 0},
         "Pre-Mavericks (\u226410.8)",
         {"Using legacy Info.plist extraction method", "Build: 12F45, Version: 10.8.5"}, true, true, true, "1.05 GB"},
    };
    // clearCalls makes hdiutilCalls see only this case's commands. The capture made here collects
    // the lines of this case's analysis.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        world.clearCalls();
        Utilities::LogCapture capture;
        const auto app = analyse(c.path);
        ASSERT_TRUE(app.has_value());
        EXPECT_FALSE(app->id().isNull());
        EXPECT_EQ(app->url(), QUrl::fromLocalFile(world.path(c.path)));
        EXPECT_EQ(app->name(), c.name);
        EXPECT_EQ(app->version(), c.version);
        EXPECT_EQ(app->buildNumber(), c.build);
        EXPECT_EQ(app->macOSVersion(), c.macOS);
        EXPECT_EQ(app->sortableVersion(), c.sortable);
        EXPECT_EQ(app->source(), InstallerSource::applications);
        // The size must equal find's byte total for everything in the bundle that is not a folder,
        // and must be over one billion bytes for every sample.
        EXPECT_EQ(app->size(), findSize(world.path(c.path)));
        EXPECT_GT(app->size(), 1'000'000'000);
        // The product icon of the bundle (one 128-pixel picture), not the desktop's.
        EXPECT_TRUE(app->icon().availableSizes().contains(QSize(128, 128)));
        EXPECT_EQ(app->isPreMavericks(), c.preMavericks);
        EXPECT_EQ(app->isSierraOrEarlier(), c.sierraOrEarlier);
        EXPECT_EQ(app->installESDPath().has_value(), c.hasInstallESD);

        // The expected log runs: the common header, then the generation's own lines, then the
        // sortable version, size and success lines, then "---". For Sonoma, {14, 7, 1, 0} becomes
        // "Sortable Version: [14, 7, 1, 0]".
        const QStringList log = capture.texts();
        QStringList expected{"Analyzing installer at: " + c.path, "Installer Name: " + c.name,
                             "Installer Version: " + c.version, "Determining installer type...",
                             "Installer Type: " + c.type};
        expected += c.extraction;
        QStringList sortable;
        for (qint64 v : c.sortable)
            sortable.append(QString::number(v));
        expected += QStringList{"Sortable Version: [" + sortable.join(", ") + "]",
                                "Installer Size: " + c.sizeText,
                                "Successfully initialized installer: " + c.name, "---"};
        EXPECT_TRUE(inOrder(log, expected));
        // The success line is logged at the default level, and no line from an intact sample is an
        // error.
        EXPECT_EQ(levelOf(capture, "Successfully initialized installer: " + c.name), LogLevel::Default);
        for (const auto &line : capture.lines())
            EXPECT_NE(line.level, LogLevel::Error) << line.text.toStdString();

        // Only the newest generation attaches an image, and detaches it again.
        const QList<QStringList> calls = hdiutilCalls();
        // For Sonoma, exactly one attach and one detach run. The attach mounts read-only, with a
        // random mount point under the temporary folder, and passes the image's macOS path. The
        // detach's third argument is the mount point that was used.
        if (c.path == kSonoma) {
            ASSERT_EQ(calls.size(), 2);
            const QString temporary = SystemPaths::unmap(SystemPaths::temporaryDirectory());
            EXPECT_EQ(calls[0], QStringList({"hdiutil", "attach", "-plist", "-nobrowse", "-noverify", "-readonly",
                                             "-mountrandom", temporary,
                                             kSonoma + "/Contents/SharedSupport/SharedSupport.dmg"}));
            const QString mountPoint = calls[1].value(2);
            EXPECT_TRUE(mountPoint.startsWith(temporary + "/")) << mountPoint.toStdString();
            // The mount point named by the detach must also appear, in order, in the mount line,
            // in the XML path being parsed, and in the unmount line.
            EXPECT_TRUE(inOrder(log, {"   Mounted DMG at: " + mountPoint,
                                      "   Found XML file at " + mountPoint + "/" + kXmlName + "/" + kXmlName
                                          + ".xml, parsing...",
                                      "   Unmounted DMG at: " + mountPoint}));
            expectAllDetached(log);
        } else {
            EXPECT_TRUE(calls.isEmpty());
        }
    }
}

// The first analysis stores an entry keyed by the bundle's host path, and that entry records the
// computed size.
TEST_F(InstallerAnalysis, AnUnchangedInstallerComesFromTheCache)
{
    const auto first = analyse(kSonoma);
    ASSERT_TRUE(first.has_value());
    const QString key = world.path(kSonoma);
    const QJsonObject stored =
        QJsonDocument::fromJson(UserDefaults::standard().data(AppSettings::Keys::installerCache).value_or(QByteArray()))
            .object();
    ASSERT_TRUE(stored.contains(key));
    EXPECT_EQ(stored.value(key).toObject().value("size").toInteger(), first->size());

    // Within the process, and again in a "new process" that reads the stored value.
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after reading the stored value" : "in memory");
        if (restart)
            InstallerCacheManager::discardMemoryCache();
        world.clearCalls();
        Utilities::LogCapture capture;
        // Passing a different source shows that the source comes from this call, not from the
        // cache.
        const auto second = analyse(kSonoma, InstallerSource::other);
        ASSERT_TRUE(second.has_value());
        // A cache hit runs no hdiutil and skips both the name and type lines of a full analysis.
        EXPECT_TRUE(hdiutilCalls().isEmpty()) << "no hdiutil on a cache hit";
        EXPECT_TRUE(capture.contains("Loaded metadata from cache for: Install macOS Sonoma"));
        EXPECT_EQ(levelOf(capture, "Loaded metadata from cache for: Install macOS Sonoma"), LogLevel::Default);
        EXPECT_FALSE(capture.contains("Determining installer type..."));
        EXPECT_FALSE(capture.contains("Installer Name: Install macOS Sonoma"));
        // Each record gets a new id, yet the test requires the two records to compare equal.
        EXPECT_NE(second->id(), first->id());
        EXPECT_TRUE(*second == *first);
        EXPECT_EQ(second->buildNumber(), "23H222");
        EXPECT_EQ(second->macOSVersion(), "14.7.1");
        EXPECT_EQ(second->version(), "19.7.03");
        EXPECT_EQ(second->sortableVersion(), first->sortableVersion());
        EXPECT_EQ(second->size(), first->size());
        EXPECT_EQ(second->source(), InstallerSource::other);
        EXPECT_TRUE(second->icon().availableSizes().contains(QSize(128, 128)));
    }

    // A changed modification date analyses again.
    const QByteArray bundle = QFile::encodeName(key);
    struct stat info {};
    ASSERT_EQ(::stat(bundle.constData(), &info), 0);
    // Sets both access and modification time to the bundle's old mtime plus 10 seconds, with zero
    // nanoseconds. For example, an mtime of 1000 becomes 1010, and 1010 is also the time the
    // refreshed entry is looked up with below.
    const timespec times[2] = {{info.st_mtim.tv_sec + 10, 0}, {info.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, bundle.constData(), times, 0), 0);
    world.clearCalls();
    Utilities::LogCapture capture;
    const auto third = analyse(kSonoma);
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(capture.contains("Loaded metadata from cache for: Install macOS Sonoma"));
    // The entry no longer matches the bundle's time, so the full analysis runs again, with its
    // attach and detach.
    EXPECT_EQ(hdiutilCalls().size(), 2);
    const auto entry = InstallerCacheManager::cachedEntry(
        key, QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec + 10, Qt::UTC));
    ASSERT_TRUE(entry.has_value()) << "the entry is replaced under the same path";
    EXPECT_EQ(entry->buildNumber, "23H222");
}

TEST_F(InstallerAnalysis, CacheHitsNeedNoInfoPlistAndEntriesWithoutSizeAreCompleted)
{
    // Both bundles are analysed once first, so that both are cached.
    ASSERT_TRUE(analyse(kElCapitan).has_value());
    ASSERT_TRUE(analyse(kCatalina).has_value());

    // The Info.plist goes: a hit still gives a record, with the desktop's icon.
    ASSERT_TRUE(QFile::remove(world.path(kElCapitan + "/Contents/Info.plist")));
    {
        Utilities::LogCapture capture;
        const auto app = analyse(kElCapitan);
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->name(), "Install OS X El Capitan");
        EXPECT_EQ(app->buildNumber(), "15G31");
        EXPECT_FALSE(capture.contains("Failed to load Info.plist"));
        EXPECT_EQ(iconImage(app->icon()), iconImage(Workspace::iconForFile(world.path(kElCapitan))));
    }

    // An entry that lacks a size: the size is summed and the entry rewritten.
    const QString key = world.path(kCatalina);
    // The stored entry is rewritten without its size, and the in-memory cache is dropped, so the
    // next analysis reads this edited entry.
    QJsonObject stored =
        QJsonDocument::fromJson(*UserDefaults::standard().data(AppSettings::Keys::installerCache)).object();
    QJsonObject member = stored.value(key).toObject();
    ASSERT_TRUE(member.contains("size"));
    member.remove("size");
    stored.insert(key, member);
    UserDefaults::standard().setData(AppSettings::Keys::installerCache, QJsonDocument(stored).toJson());
    InstallerCacheManager::discardMemoryCache();
    Utilities::LogCapture capture;
    const auto app = analyse(kCatalina);
    ASSERT_TRUE(app.has_value());
    // The analysis is still a cache hit, but the size is summed afresh to find's total and written
    // back, and the entry's other fields are kept.
    EXPECT_TRUE(capture.contains("Loaded metadata from cache for: Install macOS Catalina"));
    EXPECT_EQ(app->size(), findSize(key));
    stored = QJsonDocument::fromJson(*UserDefaults::standard().data(AppSettings::Keys::installerCache)).object();
    EXPECT_EQ(stored.value(key).toObject().value("size").toInteger(), app->size());
    EXPECT_EQ(stored.value(key).toObject().value("macOSVersion").toString(), "10.15.7");
}

TEST_F(InstallerAnalysis, InfoPlistProblems)
{
    struct Case {
        QString folder;
        // An empty function stands for deleting the file, and an absent name means no record is
        // expected. The error line is checked only when no record is made.
        std::function<QVariantMap(QVariantMap)> change; // nothing: the file is removed
        std::optional<QString> name;                     // nothing: no record
        QString errorLine;
    };
    // Builds a change that drops the given keys from the Info.plist map.
    auto without = [](QStringList keys) {
        return [keys](QVariantMap info) {
            for (const QString &k : keys)
                info.remove(k);
            return info;
        };
    };
    // A numeric version counts as no version. CFBundleName is used when CFBundleDisplayName is
    // absent. A numeric display name is passed over for the bundle name. An empty display name is
    // accepted and yields an empty name.
    const Case cases[] = {
        {"missing", nullptr, std::nullopt, "Failed to load Info.plist"},
        {"noname", without({"CFBundleDisplayName", "CFBundleName"}), std::nullopt, "Failed to extract name from Info.plist"},
        {"noversion", without({"CFBundleShortVersionString"}), std::nullopt, "Failed to extract version from Info.plist"},
        {"numericversion", [](QVariantMap i) { i["CFBundleShortVersionString"] = 12; return i; }, std::nullopt,
         "Failed to extract version from Info.plist"},
        {"bundlename", [](QVariantMap i) { i.remove("CFBundleDisplayName"); i["CFBundleName"] = "Install OS X El Capitan Beta"; return i; },
         "Install OS X El Capitan Beta", QString()},
        {"numericdisplayname", [](QVariantMap i) { i["CFBundleDisplayName"] = 5; return i; }, "Install OS X El Capitan",
         QString()},
        {"emptydisplayname", [](QVariantMap i) { i["CFBundleDisplayName"] = ""; return i; }, "", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // Every case starts from a fresh copy in its own folder, so one case's edits never reach
        // the next.
        const QString bundle = copyOf("elcapitan", c.folder);
        if (c.change)
            writeInfoPlist(bundle, c.change(infoPlist(bundle)));
        else
            ASSERT_TRUE(QFile::remove(world.path(bundle + "/Contents/Info.plist")));
        Utilities::LogCapture capture;
        const auto app = analyse(bundle);
        EXPECT_EQ(app.has_value(), c.name.has_value());
        if (app) {
            EXPECT_EQ(app->name(), *c.name);
            EXPECT_EQ(app->buildNumber(), "15G31");
        } else {
            // A failed analysis logs its reason at error level and leaves no stored entry under
            // the bundle's host path.
            EXPECT_EQ(levelOf(capture, c.errorLine), LogLevel::Error);
            EXPECT_FALSE(storedKeys().contains(world.path(bundle))) << "a failed analysis stores nothing";
        }
    }

    // An Info.plist that is not a dictionary is no Info.plist.
    const QString bundle = copyOf("elcapitan", "array");
    // The plist holds the list [1, 2] rather than a dictionary, and the analysis fails with the
    // same line as a missing file.
    ASSERT_TRUE(Plist::writeFile(world.path(bundle + "/Contents/Info.plist"), QVariantList{1, 2}));
    Utilities::LogCapture capture;
    EXPECT_FALSE(analyse(bundle).has_value());
    EXPECT_TRUE(capture.contains("Failed to load Info.plist"));
}

TEST_F(InstallerAnalysis, BinaryPlistsAndIconNames)
{
    const QString bundle = copyOf("catalina", "binary");
    QVariantMap info = infoPlist(bundle);
    // The icon name is given without an extension.
    info["ProductPageIconFile"] = "ProductPageIcon"; // ".icns" is added
    writeInfoPlist(bundle, info, Plist::Format::Binary);
    const QString installInfo = world.path(bundle + "/Contents/SharedSupport/InstallInfo.plist");
    // InstallInfo.plist is read and written back in binary form, so that both plists the analysis
    // reads are binary.
    ASSERT_TRUE(Plist::writeFile(installInfo, readPlist(installInfo), Plist::Format::Binary));
    // Checks only that the rewritten Info.plist can be opened for reading.
    ASSERT_TRUE(QFile(world.path(bundle + "/Contents/Info.plist")).open(QIODevice::ReadOnly));
    {
        QFile f(world.path(bundle + "/Contents/Info.plist"));
        f.open(QIODevice::ReadOnly);
        // Binary plists begin with the six bytes "bplist", which shows the binary format was
        // actually written.
        ASSERT_TRUE(f.read(6) == "bplist");
    }
    auto app = analyse(bundle);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->macOSVersion(), "10.15.7");
    EXPECT_EQ(app->buildNumber(), "19H15");
    EXPECT_TRUE(app->icon().availableSizes().contains(QSize(128, 128)));
    // The product icon from the bundle's Resources is used, so it differs from the desktop's icon.
    EXPECT_NE(iconImage(app->icon()), iconImage(Workspace::iconForFile(world.path(bundle))));

    // A missing icon file gives the desktop's icon for the bundle.
    const QString other = copyOf("elcapitan", "noicon");
    // With the icon file deleted, the desktop's icon for the bundle is used instead.
    ASSERT_TRUE(QFile::remove(world.path(other + "/Contents/Resources/ProductPageIcon.icns")));
    app = analyse(other);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(iconImage(app->icon()), iconImage(Workspace::iconForFile(world.path(other))));
}

TEST_F(InstallerAnalysis, InstallInfoProblemsFallBackToTheInfoPlist)
{
    struct Case {
        QString folder;
        std::optional<QVariantMap> installInfo; // nothing: the file is removed
        QString sourceLine;
    };
    // The version sits under a different top-level key in the first map and is a number in the
    // second, so neither yields a string version.
    const QVariantMap noImageInfo{{"Payload Image Info", QVariantMap{{"version", "10.15.7"}}}};
    const QVariantMap numericVersion{{"System Image Info", QVariantMap{{"version", 10.15}}}};
    // All three cases fall back to the Info.plist version "10.15". Its missing parts are filled
    // with zeros, which gives [10, 15, 0, 0].
    const Case cases[] = {
        {"noimageinfo", noImageInfo, "   Could not extract version from InstallInfo.plist"},
        {"numericversion", numericVersion, "   Could not extract version from InstallInfo.plist"},
        {"noinstallinfo", std::nullopt,
         "   InstallInfo.plist not found at: /Users/Shared/noinstallinfo/Install macOS Catalina.app/Contents/SharedSupport/InstallInfo.plist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const QString bundle = copyOf("catalina", c.folder);
        const QString file = world.path(bundle + "/Contents/SharedSupport/InstallInfo.plist");
        if (c.installInfo)
            ASSERT_TRUE(Plist::writeFile(file, *c.installInfo));
        else
            ASSERT_TRUE(QFile::remove(file));
        Utilities::LogCapture capture;
        const auto app = analyse(bundle);
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->macOSVersion(), "10.15");
        EXPECT_EQ(app->buildNumber(), "19H15");
        EXPECT_EQ(app->sortableVersion(), InstallerApp::SortableVersion({10, 15, 0, 0}));
        // The line naming the reason comes first, then the fallback line, which is logged at error
        // level, then the build line.
        EXPECT_TRUE(inOrder(capture.texts(), {c.sourceLine, "InstallInfo.plist extraction failed, using Info.plist: 10.15",
                                              "Build Number: 19H15"}));
        EXPECT_EQ(levelOf(capture, "InstallInfo.plist extraction failed, using Info.plist: 10.15"), LogLevel::Error);
    }
}

TEST_F(InstallerAnalysis, SharedSupportProblems)
{
    // A file outside the installer, written so the test can check that its content never reaches a
    // record.
    const QString secret = world.path("/private/etc/secret.txt");
    ASSERT_TRUE(writeFile(secret, "TOP-SECRET-CONTENT"));
    const QString xmlPath = kXmlName + "/" + kXmlName + ".xml";
    // Returns an edit that writes the given bytes as the XML file inside the unpacked image.
    auto replaceXml = [&](const QByteArray &xml) {
        return [xml, xmlPath](const QString &dir) { writeFile(dir + "/" + xmlPath, xml); };
    };
    // Carries the build and product version inside an Assets array. Only the build is expected to
    // be found, so the version becomes "Unknown".
    const QByteArray onlyBuild = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Assets</key><array><dict>"
                                 "<key>Build</key><string>23H222</string><key>ProductVersion</key><string>14.7.1</string>"
                                 "</dict></array></dict></plist>";
    // Has a string OSVersion, but the build is an integer. The XML therefore yields no build, and
    // the analysis falls back to the Info.plist.
    const QByteArray onlyVersion = "<plist><dict><key>OSVersion</key><string>14.7.1</string>"
                                   "<key>Build</key><integer>5</integer></dict></plist>";
    // Declares an entity that refers to the file written above, and uses it as the build. The
    // expected build is the literal text "&xxe;", so the reference is kept as written and is never
    // replaced by the file's content.
    const QByteArray external = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file://"
                                + QFile::encodeName(secret)
                                + "\">]>\n<plist><dict><key>Build</key><string>&xxe;</string>"
                                  "<key>OSVersion</key><string>14.7.1</string></dict></plist>";

    struct Case {
        QString folder;
        // An empty edit means the image is deleted. An absent build means the Info.plist fallback,
        // whose build 23C53 and version 14.2 are checked.
        std::function<void(const QString &)> edit; // of the image's files; nothing: no image at all
        std::optional<QString> build;              // from the image; nothing: Info.plist fall-back
        QString macOS;
        QStringList lines;
    };
    const Case cases[] = {
        {"nodmg", nullptr, std::nullopt, "14.2",
         {"   SharedSupport.dmg not found at: /Users/Shared/nodmg/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg"}},
        {"onlybuild", replaceXml(onlyBuild), "23H222", "Unknown",
         {"   Found build number in XML: 23H222", "   Only found build number, version missing",
          "Extracted from XML - Build: 23H222, Version: Unknown"}},
        {"onlyversion", replaceXml(onlyVersion), std::nullopt, "14.2",
         {"   Found OS version in XML: 14.7.1", "   Could not find build or version in XML"}},
        {"malformed", replaceXml("<plist><dict><key>Build</key><string>23H222</dict>"), std::nullopt, "14.2", {}},
        {"empty", replaceXml(""), std::nullopt, "14.2", {}},
        {"noxml", [&](const QString &dir) { QDir(dir + "/" + kXmlName).removeRecursively(); }, std::nullopt, "14.2", {}},
        {"external", replaceXml(external), "&xxe;", "14.7.1", {"   Found OS version in XML: 14.7.1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const QString bundle = copyOf("sonoma", c.folder);
        if (c.edit)
            rewriteSharedSupport(bundle, c.edit);
        else
            ASSERT_TRUE(QFile::remove(world.path(bundle + "/Contents/SharedSupport/SharedSupport.dmg")));
        world.clearCalls();
        Utilities::LogCapture capture;
        const auto app = analyse(bundle);
        ASSERT_TRUE(app.has_value());
        const QStringList log = capture.texts();
        // Cases that fall back take the Info.plist build. In every case, none of the outside
        // file's text may appear in the build.
        EXPECT_EQ(app->buildNumber(), c.build.value_or("23C53"));
        EXPECT_EQ(app->macOSVersion(), c.macOS);
        EXPECT_FALSE(app->buildNumber().contains("TOP-SECRET"));
        EXPECT_TRUE(inOrder(log, c.lines));
        if (!c.build) {
            EXPECT_TRUE(inOrder(log, {"XML extraction failed, falling back to Info.plist",
                                      "From Info.plist - Build: 23C53, Version: 14.2"}));
            EXPECT_EQ(levelOf(capture, "XML extraction failed, falling back to Info.plist"), LogLevel::Error);
        }
        // When the version is "Unknown", the sortable version becomes [14, 0, 0, 0].
        if (c.macOS == "Unknown") {
            EXPECT_EQ(app->sortableVersion(), InstallerApp::SortableVersion({14, 0, 0, 0}));
        }
        const QString mountedPrefix = QStringLiteral("   Mounted DMG at: ");
        // mid of an empty string is empty, so mounted stays empty when nothing was mounted.
        const QString mounted = lineStartingWith(log, mountedPrefix).mid(mountedPrefix.size());
        if (c.folder == "malformed" || c.folder == "empty") {
            EXPECT_FALSE(lineStartingWith(log, "   Error parsing XML: ").isEmpty());
        }
        if (c.folder == "noxml") {
            // The missing-file line names the mount point found above and is logged at error
            // level.
            EXPECT_TRUE(log.contains("   XML file not found in DMG at: " + mounted));
            EXPECT_EQ(levelOf(capture, "   XML file not found in DMG at: " + mounted), LogLevel::Error);
        }
        // Every case that has an image mounts it, runs exactly one attach and one detach, and
        // leaves nothing attached.
        if (c.edit) {
            EXPECT_FALSE(mounted.isEmpty());
            EXPECT_EQ(hdiutilCalls().size(), 2);
            expectAllDetached(log);
        } else {
            EXPECT_TRUE(hdiutilCalls().isEmpty()) << "no tool runs without an image";
        }
    }
}

TEST_F(InstallerAnalysis, AnImageThatWillNotAttach)
{
    const QString bundle = copyOf("sonoma", "refused");
    // Tells the simulated hdiutil to fail its attach with this message. The error line keeps the
    // message's trailing newline as it was printed.
    ASSERT_EQ(world.macsim({"fail", "--message", "hdiutil: attach failed - image not recognized", "hdiutil", "attach"})
                  .exitCode,
              0);
    world.clearCalls();
    Utilities::LogCapture capture;
    const auto app = analyse(bundle);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->buildNumber(), "23C53");
    EXPECT_EQ(app->macOSVersion(), "14.2");
    EXPECT_TRUE(inOrder(capture.texts(), {"   Found SharedSupport.dmg, attempting to mount...",
                                          "   Error mounting DMG: hdiutil: attach failed - image not recognized\n",
                                          "   Failed to mount SharedSupport.dmg",
                                          "XML extraction failed, falling back to Info.plist",
                                          "From Info.plist - Build: 23C53, Version: 14.2"}));
    EXPECT_EQ(levelOf(capture, "   Failed to mount SharedSupport.dmg"), LogLevel::Error);
    // Nothing was attached, so nothing is detached.
    const QList<QStringList> calls = hdiutilCalls();
    // A refused attach is the only hdiutil call, and no detach follows it.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].value(1), "attach");
    EXPECT_TRUE(world.attachedImages().isEmpty());
}

// hdiutil replaced by scripts that misbehave in the ways the analysis must
// survive; each script records its arguments.
TEST_F(InstallerAnalysis, MisbehavingAttachTool)
{
    // The simulated Mac's hdiutil is swapped for a shell script. Each run appends its arguments to
    // the record file, then runs the case's body.
    const QString tool = world.path("/usr/bin/hdiutil");
    const QString record = world.path("/private/tmp/hdiutil-runs");
    auto script = [&](const QByteArray &body) {
        QFile::remove(tool);
        writeFile(tool, "#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(record) + "'\n" + body);
        // Owner read, write and execute, plus read and execute for the group and others, so the
        // script can run.
        QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup
                                        | QFile::ExeOther | QFile::ReadGroup | QFile::ReadOther);
    };
    // Starts a quoted here-document, so the shell prints the plist text without expanding anything
    // in it.
    const QByteArray plistHead = "cat <<'EOF'\n<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>system-entities</key>";
    // The expected error text is exactly the megabyte of e's written to stderr. None of stdout's
    // o's appear in it.
    const QString megabyteOfE(1'000'000, QLatin1Char('e'));

    struct Case {
        QString name;
        QByteArray body; // nothing: no tool at all
        QStringList lines;
        bool detached;
    };
    // Only the case whose mount point is reported ever gets a detach. In that case the detach
    // exits 3, yet the unmount line is still expected. Invalid UTF-8 on stderr gives no "Error
    // mounting DMG" line, while a missing tool still gives one that has text after the prefix.
    const Case cases[] = {
        // More output on both pipes than a pipe holds.
        {"floods", "case \"$1\" in attach) head -c 1000000 /dev/zero | tr '\\0' o; "
                   "head -c 1000000 /dev/zero | tr '\\0' e >&2; exit 1;; esac\nexit 0\n",
         {"   Error mounting DMG: " + megabyteOfE, "   Failed to mount SharedSupport.dmg"}, false},
        {"notplist", "echo 'no plist here'\nexit 0\n", {"   Failed to parse mount output", "   Failed to mount SharedSupport.dmg"}, false},
        {"notdicts", plistHead + "<array><string>x</string></array></dict></plist>\nEOF\n",
         {"   Failed to parse mount output"}, false},
        {"nomountpoint",
         plistHead + "<array><dict><key>dev-entry</key><string>/dev/disk9</string></dict></array></dict></plist>\nEOF\n",
         {"   No mount point found in plist output", "   Failed to mount SharedSupport.dmg"}, false},
        {"nosuchvolume",
         "case \"$1\" in attach) " + plistHead
             + "<array><dict><key>dev-entry</key><string>/dev/disk9</string></dict><dict><key>mount-point</key>"
               "<string>/private/tmp/dmg.gone</string></dict></array></dict></plist>\nEOF\nexit 0;; esac\nexit 3\n",
         {"   Mounted DMG at: /private/tmp/dmg.gone", "   Failed to enumerate DMG at: /private/tmp/dmg.gone",
          "   Unmounted DMG at: /private/tmp/dmg.gone"},
         true},
        {"notutf8", "printf '\\377\\376 bad' >&2\nexit 1\n", {"   Failed to mount SharedSupport.dmg"}, false},
        {"missing", QByteArray(), {"   Failed to mount SharedSupport.dmg"}, false},
    };
    // One bundle serves every case. Each case rewrites or deletes the tool before analysing it.
    const QString bundle = copyOf("sonoma", "scripted");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The record is removed first, so it holds only this case's runs. When no tool exists it
        // is never written and reads as empty.
        QFile::remove(record);
        if (c.body.isNull())
            QFile::remove(tool);
        else
            script(c.body);
        // Both caches are cleared before each analysis. Otherwise, every case after the first
        // would be a cache hit and the script would never run.
        InstallerCacheManager::discardMemoryCache();
        UserDefaults::standard().removeObject(AppSettings::Keys::installerCache);
        Utilities::LogCapture capture;
        const auto app = analyse(bundle);
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->buildNumber(), "23C53");
        const QStringList log = capture.texts();
        // Every case ends in the Info.plist fallback after its own lines, and the build is always
        // the fallback build.
        EXPECT_TRUE(inOrder(log, c.lines + QStringList{"XML extraction failed, falling back to Info.plist"}));
        QFile runs(record);
        const QString recorded = runs.open(QIODevice::ReadOnly) ? QString::fromUtf8(runs.readAll()) : QString();
        EXPECT_EQ(recorded.contains("detach /private/tmp/dmg.gone -force"), c.detached) << recorded.toStdString();
        const QString errorLine = lineStartingWith(log, "   Error mounting DMG: ");
        if (c.name == "notutf8") {
            EXPECT_TRUE(errorLine.isEmpty());
        }
        if (c.name == "missing") {
            EXPECT_GT(errorLine.size(), QString("   Error mounting DMG: ").size());
        }
    }
}

TEST_F(InstallerAnalysis, ConcurrentAnalysesDetachTheirOwnImages)
{
    // Three separate copies, so that the three analyses attach three different images.
    QStringList bundles;
    for (int i = 0; i < 3; ++i)
        bundles.append(copyOf("sonoma", QStringLiteral("parallel%1").arg(i)));
    world.clearCalls();
    // The vector is sized before the threads start, so each thread writes only its own slot.
    // Joining every thread comes before any result is read.
    std::vector<std::optional<InstallerApp>> results(bundles.size());
    std::vector<std::thread> threads;
    for (int i = 0; i < bundles.size(); ++i)
        threads.emplace_back([&, i] { results[i] = analyse(bundles[i]); });
    for (std::thread &t : threads)
        t.join();
    for (const auto &app : results) {
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->buildNumber(), "23H222");
        EXPECT_EQ(app->macOSVersion(), "14.7.1");
    }
    const QList<QStringList> calls = hdiutilCalls();
    // Three analyses make six calls in all, one attach and one detach each. The three distinct
    // detach mount points show that each analysis detached a different image, and nothing is left
    // attached.
    EXPECT_EQ(calls.size(), 6);
    QStringList detached;
    for (const QStringList &call : calls)
        if (call.value(1) == "detach")
            detached.append(call.value(2));
    detached.removeDuplicates();
    EXPECT_EQ(detached.size(), 3);
    EXPECT_TRUE(world.attachedImages().isEmpty());
}
