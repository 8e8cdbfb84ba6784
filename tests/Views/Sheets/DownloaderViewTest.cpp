// The downloader panel: the newest-per-title and search rules and the
// request tokens (tables), what a version row shows and offers (tables),
// the links it builds, the release artwork; then the panel over a simulated
// Mac whose catalog server is a lighttpd on 127.0.0.1 serving `macsim
// make-catalog`'s tree: loading, the list, the search, failures and retry,
// the cache, overtaken requests (a small server of the test's own that
// answers in the order the test chooses), the rows' marks and actions,
// downloads into the strip and the older releases' links. Saves screenshots
// into <build>/screenshots.
#include "Views/Sheets/DownloaderView.h"

#include "App/MainWindowViewsSetup.h"
#include "Catalog/CatalogManager.h"
#include "Catalog/DownloadManager.h"
#include "Catalog/MacCompatibility.h"
#include "Operations/AppState.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/ToolbarButton.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Sheets/DownloaderController.h"
#include "support/DownloadServer.h"
#include "support/LighttpdServer.h"
#include "support/MacWorld.h"
#include "support/OpenedUrls.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wheel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using Action = DownloaderView::Action;
using MenuAction = DownloaderView::MenuAction;
using Area = DownloaderController::Area;

namespace {

void settleAndSave(QWidget *widget, const QString &name)
{
    // Rows made a moment ago are laid out and shown on the next turns.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    saveScreenshot(widget, name);
}

CatalogInstaller entry(const QString &title, const QString &version, const QString &build = QStringLiteral("B1"),
                       qint64 size = 0)
{
    CatalogInstaller e;
    e.title = title;
    e.version = version;
    e.build = build;
    e.size = size;
    e.url = QUrl(QStringLiteral("https://swcdn.apple.com/content/downloads/%1/%2/InstallAssistant.pkg")
                     .arg(QString(title).remove(QLatin1Char(' ')), version + build));
    return e;
}

QStringList describe(const QList<CatalogInstaller> &list)
{
    QStringList out;
    for (const CatalogInstaller &e : list)
        out.append(e.title + QLatin1Char(' ') + e.version + QLatin1Char(' ') + e.build);
    return out;
}

QList<Action> actionsOf(const DownloaderView::RowContent &c)
{
    QList<Action> out;
    for (const DownloaderView::ActionItem &item : c.actions)
        out.append(item.action);
    return out;
}

QList<MenuAction> menuOf(const DownloaderView::RowContent &c)
{
    QList<MenuAction> out;
    for (const DownloaderView::MenuItem &item : c.menu)
        out.append(item.action);
    return out;
}

InstallerApp installerWithBuild(const QString &build)
{
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(QStringLiteral("/Applications/Install macOS X.app")),
                        QStringLiteral("Install macOS X"), QStringLiteral("14.0"), build, QStringLiteral("14.0"),
                        {14, 0, 0, 0}, 0, QIcon(), InstallerSource::applications);
}

} // namespace

// ---- the list rules -----------------------------------------------------------

TEST(DownloaderLists, NewestPerTitleAndItsOrder)
{
    struct Case {
        const char *name;
        QList<CatalogInstaller> input;
        QStringList expected;
    };
    const Case cases[] = {
        {"digit runs compare as numbers",
         {entry("macOS Sequoia", "15.6"), entry("macOS Sequoia", "15.10"), entry("macOS Sequoia", "15.9")},
         {"macOS Sequoia 15.10 B1"}},
        {"newest first across titles",
         {entry("macOS High Sierra", "10.13"), entry("macOS Sequoia", "15.7.4"), entry("macOS Tahoe", "26.1"),
          entry("macOS High Sierra", "10.13.6")},
         {"macOS Tahoe 26.1 B1", "macOS Sequoia 15.7.4 B1", "macOS High Sierra 10.13.6 B1"}},
        {"titles differing in case or blanks stay apart",
         {entry("macOS Sonoma", "14.1"), entry("macOS sonoma", "14.2"), entry("macOS  Sonoma", "14.3")},
         {"macOS  Sonoma 14.3 B1", "macOS sonoma 14.2 B1", "macOS Sonoma 14.1 B1"}},
        {"equal versions: the last in the list wins",
         {entry("macOS Sonoma", "14.6", "A"), entry("macOS Sonoma", "14.6", "B"), entry("macOS Sonoma", "14.5", "C")},
         {"macOS Sonoma 14.6 B"}},
        {"empty", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(DownloaderController::latestPerTitle(c.input)), c.expected);
    }
}

TEST(DownloaderLists, SearchAndShowAll)
{
    const QList<CatalogInstaller> catalog = {entry("macOS Tahoe", "26.1", "25B78"),
                                             entry("macOS Sonoma", "14.8.1", "23J30"),
                                             entry("macOS Sonoma", "14.7", "23H124"),
                                             entry("macOS Catalina", "10.15.7", "19H15")};
    struct Case {
        const char *name;
        bool showAll;
        QString search;
        QStringList expected;
    };
    const Case cases[] = {
        {"newest per title", false, "", {"macOS Tahoe 26.1 25B78", "macOS Sonoma 14.8.1 23J30", "macOS Catalina 10.15.7 19H15"}},
        {"all, in the catalog's order", true, "", describe(catalog)},
        {"lower-case search", false, "sonoma", {"macOS Sonoma 14.8.1 23J30"}},
        {"lower-case search, all", true, "SONOMA", {"macOS Sonoma 14.8.1 23J30", "macOS Sonoma 14.7 23H124"}},
        {"a build number finds nothing", true, "23J30", {}},
        {"a version finds nothing", true, "14.8", {}},
        {"blanks count as typed", false, "macOS  Sonoma", {}},
        {"a blank inside matches", false, "s So", {"macOS Sonoma 14.8.1 23J30"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(DownloaderController::visibleVersions(catalog, c.showAll, c.search)), c.expected);
    }
}

TEST(DownloaderLists, TheFourStates)
{
    struct Case {
        bool loading, listEmpty, failed;
        Area area;
    };
    const Case cases[] = {
        {true, true, false, Area::loading}, {true, false, true, Area::loading}, {false, true, false, Area::empty},
        {false, true, true, Area::failed},  {false, false, false, Area::list},  {false, false, true, Area::list},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DownloaderController::areaOf(c.loading, c.listEmpty, c.failed), c.area)
            << c.loading << c.listEmpty << c.failed;
}

TEST(DownloaderLists, OnlyTheNewestRequestsAnswerCounts)
{
    UserDefaults::standard().clear();
    // A manager whose server does not exist: no answer matters here.
    DownloaderController controller;
    EXPECT_EQ(controller.area(), Area::empty);
    const QList<CatalogInstaller> first = {entry("macOS Tahoe", "26.1"), entry("macOS Sonoma", "14.8")};
    const QUuid old = controller.fetchToken();

    controller.applyLoadedVersions(first, old);
    EXPECT_EQ(controller.area(), Area::list);
    EXPECT_EQ(controller.selectedVersionId(), first.first().id());

    // A newer token: answers with the old one change nothing at all.
    controller.applyLoadedVersions({}, QUuid::createUuid());
    controller.applyLoadError(QStringLiteral("late failure"), QUuid::createUuid());
    EXPECT_EQ(controller.availableVersions(), first);
    EXPECT_EQ(controller.fetchError(), std::nullopt);

    // An empty list keeps the highlighted row; a failure clears the list.
    controller.setSelectedVersionId(first.last().id());
    controller.applyLoadedVersions({}, controller.fetchToken());
    EXPECT_EQ(controller.area(), Area::empty);
    EXPECT_EQ(controller.selectedVersionId(), first.last().id());
    controller.applyLoadedVersions(first, controller.fetchToken());
    EXPECT_EQ(controller.selectedVersionId(), first.first().id());
    controller.applyLoadError(QStringLiteral("Apple's server responded with HTTP 500."), controller.fetchToken());
    EXPECT_EQ(controller.area(), Area::failed);
    EXPECT_TRUE(controller.availableVersions().isEmpty());
    EXPECT_EQ(controller.fetchError(), QStringLiteral("Apple's server responded with HTTP 500."));
}

TEST(DownloaderLists, StoredCatalogTypeReadsAsAKnownCatalog)
{
    UserDefaults &defaults = UserDefaults::standard();
    const std::pair<QVariant, CatalogType> cases[] = {
        {QVariant(), CatalogType::publicRelease},
        {QStringLiteral("Public Beta"), CatalogType::publicBeta},
        {QStringLiteral("Developer Beta"), CatalogType::developerBeta},
        {QStringLiteral("public beta"), CatalogType::publicRelease},
        {QStringLiteral("Nightly"), CatalogType::publicRelease},
        {qint64(2), CatalogType::publicRelease},
    };
    for (const auto &[stored, expected] : cases) {
        defaults.clear();
        if (stored.isValid())
            defaults.setValue(AppSettings::Keys::catalogType, stored);
        DownloaderController controller;
        EXPECT_EQ(controller.selectedCatalogType(), expected) << stored.toString().toStdString();
    }
    defaults.clear();
}

// ---- what a row shows -----------------------------------------------------------------

TEST(DownloaderRows, TextsIconAndDimming)
{
    struct Case {
        const char *name;
        CatalogInstaller e;
        QString icon;
        QString detail;
        QString incompatibility;
        double opacity;
    };
    CatalogInstaller incompatible = entry("macOS Catalina", "10.15.7", "19H15", 8'123'456'789);
    incompatible.compatibility = MacCompatibility::incompatible(QStringLiteral("This Mac has an Apple silicon chip."));
    CatalogInstaller compatible = entry("macOS Sequoia", "15.7.1", "24G231", 13'600'000'000);
    compatible.compatibility = MacCompatibility::compatible();
    const Case cases[] = {
        {"size 0 is unknown", entry("macOS Big Sur", "11.7.10", "20G1427", 0), "macOS_BigSur",
         "Version: 11.7.10 | Build: 20G1427 | Size: Unknown", "", 1.0},
        {"file-style size", compatible, "macOS_Sequoia", "Version: 15.7.1 | Build: 24G231 | Size: 13.6 GB", "", 1.0},
        {"incompatible is dimmed with its reason", incompatible, "macOS_Catalina",
         "Version: 10.15.7 | Build: 19H15 | Size: 8.12 GB",
         "Not compatible with this Mac — This Mac has an Apple silicon chip.", 0.55},
        {"unknown is neither dimmed nor annotated", entry("OS X El Capitan", "10.11.6", "15G31", 1'000), "macOS_ElCapitan",
         "Version: 10.11.6 | Build: 15G31 | Size: 1 KB", "", 1.0},
        {"a beta title has no image of its own", entry("macOS Tahoe beta", "26.2", "25C5031e", 0), "macOS_Tahoebeta",
         "Version: 26.2 | Build: 25C5031e | Size: Unknown", "", 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DownloaderView::RowContent out = DownloaderView::rowContent(c.e, {});
        EXPECT_EQ(out.title, c.e.title);
        EXPECT_EQ(out.iconName, c.icon);
        EXPECT_EQ(out.detailLine, c.detail);
        EXPECT_EQ(out.incompatibilityLine, c.incompatibility);
        EXPECT_DOUBLE_EQ(out.opacity, c.opacity);
    }
}

TEST(DownloaderRows, ActionsByCatalogInstallersAndDownloads)
{
    CatalogInstaller sequoia = entry("macOS Sequoia", "15.7.1", "24G231");
    CatalogInstaller catalina = entry("macOS Catalina", "10.15.7", "19H15");
    catalina.isLegacy = true;
    CatalogInstaller tahoe = entry("macOS Tahoe", "26.1", "25B78");
    CatalogInstaller unknownBuild = entry("macOS Sonoma", "14.8.1", "Unknown");
    CatalogInstaller emptyBuild = entry("macOS Sonoma", "14.8.1", "");

    const auto downloads = [](const CatalogInstaller &e, bool queued, bool failed) {
        DownloadState s;
        s.id = e.id();
        s.title = e.title;
        s.isQueued = queued;
        s.isDownloading = !queued && !failed;
        s.isFailed = failed;
        return QHash<QString, DownloadState>{{s.id, s}};
    };
    struct Case {
        const char *name;
        CatalogInstaller e;
        CatalogType catalog;
        QList<InstallerApp> installers;
        QHash<QString, DownloadState> downloads;
        QList<Action> actions;
        QList<MenuAction> menu;
        bool active;
    };
    const QList<Action> three = {Action::releaseNotes, Action::copyDownloadURL, Action::download};
    const QList<MenuAction> plainMenu = {MenuAction::releaseNotes, MenuAction::copyDownloadURL, MenuAction::downloadAs};
    const QList<MenuAction> storeMenu = {MenuAction::releaseNotes, MenuAction::openInAppStore,
                                         MenuAction::copyDownloadURL, MenuAction::downloadAs};
    const QList<Case> cases = {
        {"release: App Store", sequoia, CatalogType::publicRelease, {}, {},
         {Action::appStore, Action::releaseNotes, Action::copyDownloadURL, Action::download}, storeMenu, false},
        {"beta catalog: no App Store", sequoia, CatalogType::publicBeta, {}, {}, three, plainMenu, false},
        {"not in the App Store's table", tahoe, CatalogType::publicRelease, {}, {}, three, plainMenu, false},
        {"installed build", catalina, CatalogType::customerSeed, {installerWithBuild("19H15")}, {},
         {Action::installedMark, Action::releaseNotes, Action::copyDownloadURL, Action::download}, plainMenu, false},
        {"installed build and App Store", catalina, CatalogType::publicRelease,
         {installerWithBuild("19A1"), installerWithBuild("19H15")}, {},
         {Action::installedMark, Action::appStore, Action::releaseNotes, Action::copyDownloadURL, Action::download},
         storeMenu, false},
        {"build compared exactly", catalina, CatalogType::publicBeta, {installerWithBuild("19h15")}, {}, three,
         plainMenu, false},
        {"Unknown never counts", unknownBuild, CatalogType::publicBeta, {installerWithBuild("Unknown")}, {}, three,
         plainMenu, false},
        {"empty never counts", emptyBuild, CatalogType::publicBeta, {installerWithBuild("")}, {}, three, plainMenu,
         false},
        {"queued is active", sequoia, CatalogType::publicBeta, {}, downloads(sequoia, true, false), three, plainMenu, true},
        {"running is active", sequoia, CatalogType::publicBeta, {}, downloads(sequoia, false, false), three, plainMenu,
         true},
        {"failed is not active", sequoia, CatalogType::publicBeta, {}, downloads(sequoia, false, true), three,
         plainMenu, false},
        {"another entry's download", tahoe, CatalogType::publicBeta, {}, downloads(sequoia, false, false), three,
         plainMenu, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DownloaderView::RowContext context;
        context.catalogType = c.catalog;
        context.installers = c.installers;
        context.downloads = c.downloads;
        const DownloaderView::RowContent out = DownloaderView::rowContent(c.e, context);
        EXPECT_EQ(actionsOf(out), c.actions);
        EXPECT_EQ(menuOf(out), c.menu);
        EXPECT_EQ(out.active, c.active);
        const DownloaderView::ActionItem &download = out.actions.last();
        EXPECT_EQ(download.enabled, !c.active);
        EXPECT_EQ(download.symbol, c.active ? QStringLiteral("arrow.down.circle.fill") : QStringLiteral("arrow.down.circle"));
        EXPECT_EQ(download.tint, c.active ? DownloaderView::Tint::blue : DownloaderView::Tint::primary);
        EXPECT_EQ(download.toolTip, c.active ? QStringLiteral("Downloading — see progress above") : QStringLiteral("Download"));
        for (const DownloaderView::ActionItem &item : out.actions)
            if (!item.symbol.isEmpty()) {
                EXPECT_TRUE(SymbolIcon::exists(item.symbol)) << item.symbol.toStdString();
            }
    }
}

TEST(DownloaderRows, TooltipsAccessibilityAndMenuTexts)
{
    CatalogInstaller catalina = entry("macOS Catalina", "10.15.7", "19H15");
    catalina.isLegacy = true;
    DownloaderView::RowContext context;
    context.installers = {installerWithBuild("19H15")};
    const auto texts = [](const DownloaderView::RowContent &c) {
        QStringList out;
        for (const DownloaderView::ActionItem &item : c.actions)
            out.append(item.symbol + " | " + item.toolTip + " | " + item.accessibleName + " | "
                       + (item.isButton ? "button" : "mark"));
        return out;
    };
    DownloaderView::RowContent c = DownloaderView::rowContent(catalina, context);
    EXPECT_EQ(texts(c), (QStringList{
                            "checkmark.circle.fill | This build is already on your Mac — see the installer list |  | mark",
                            " | Open in the App Store — the reliable fallback for this version |  | button",
                            "doc.text | Release notes on Apple Support | Release notes for macOS Catalina 10.15.7 | button",
                            "doc.on.doc | Copy Download URL | Copy download link for macOS Catalina 10.15.7 | button",
                            "arrow.down.circle | Download |  | button",
                        }));
    EXPECT_EQ(c.actions.first().tint, DownloaderView::Tint::green);
    QStringList menu;
    for (const DownloaderView::MenuItem &item : c.menu)
        menu.append(item.title);
    EXPECT_EQ(menu, (QStringList{"Release Notes", "Open in App Store", "Copy Download URL", "Download As..."}));
    catalina.isLegacy = false;
    EXPECT_EQ(DownloaderView::rowContent(catalina, context).actions.at(1).toolTip, QStringLiteral("Open in the App Store"));
}

TEST(DownloaderRows, OlderInstallerNoteFromMacOS15Point6)
{
    CatalogInstaller catalina = entry("macOS Catalina", "10.15.7", "19H15");
    catalina.isLegacy = true;
    const QString note = QStringLiteral("Built locally from several downloaded pieces — this can fail on macOS 15.6 and "
                                        "later due to an Apple installer change. Use the App Store link if it does.");
    const std::pair<std::optional<QString>, bool> cases[] = {
        {std::nullopt, false}, {QStringLiteral("15.5"), false}, {QStringLiteral("15.5.9"), false},
        {QStringLiteral("15.6"), true}, {QStringLiteral("15.6.1"), true}, {QStringLiteral("15.10"), true},
        {QStringLiteral("16.0"), true}, {QStringLiteral("26"), true}, {QStringLiteral("14.7.1"), false},
        {QStringLiteral("10.16"), false}, {QStringLiteral(""), false},
    };
    for (const auto &[version, shown] : cases) {
        SCOPED_TRACE(version.value_or(QStringLiteral("none")).toStdString());
        DownloaderView::RowContext context;
        context.macOSVersion = version;
        EXPECT_EQ(DownloaderView::rowContent(catalina, context).legacyNote, shown ? note : QString());
        catalina.isLegacy = false;
        EXPECT_EQ(DownloaderView::rowContent(catalina, context).legacyNote, QString());
        catalina.isLegacy = true;
    }
}

// ---- links ------------------------------------------------------------------------------

TEST(DownloaderLinks, AppStorePages)
{
    const std::pair<QString, QString> cases[] = {
        {"macOS High Sierra", "https://apps.apple.com/us/app/macos-high-sierra/id1246284741"},
        {"macOS Mojave", "https://apps.apple.com/us/app/macos-mojave/id1398502828"},
        {"macOS Catalina", "https://apps.apple.com/us/app/macos-catalina/id1466841314"},
        {"macOS Big Sur", "https://apps.apple.com/us/app/macos-big-sur/id1526878132"},
        {"macOS Monterey", "https://apps.apple.com/us/app/macos-monterey/id1576738294"},
        {"macOS Ventura", "https://apps.apple.com/us/app/macos-ventura/id1638787999"},
        {"macOS Sonoma", "https://apps.apple.com/us/app/macos-sonoma/id6450717509"},
        {"macOS Sequoia", "https://apps.apple.com/us/app/macos-sequoia/id6596773750"},
        {"OS X Mojave", "https://apps.apple.com/us/app/macos-mojave/id1398502828"},
        {" \tmacOS Sonoma\t ", "https://apps.apple.com/us/app/macos-sonoma/id6450717509"},
        {"macOS Tahoe", ""},
        {"OS X El Capitan", ""},
        {"macOS Sequoia Beta", ""},
        {"macos Sonoma", ""},
        {"macOS Sonoma\n", ""},
        {"Sonoma", "https://apps.apple.com/us/app/macos-sonoma/id6450717509"},
    };
    for (const auto &[title, url] : cases) {
        const auto out = DownloaderView::appStoreURL(title);
        EXPECT_EQ(out ? out->toString(QUrl::FullyEncoded) : QString(), url) << title.toStdString();
    }
}

TEST(DownloaderLinks, ReleaseNotesSearch)
{
    const std::pair<CatalogInstaller, QString> cases[] = {
        {entry("macOS Sequoia", "15.7.1"),
         "https://support.apple.com/kb/index?page=search&locale=en_US&q=macOS%20Sequoia%2015.7.1%20release%20notes"},
        {entry("OS X El Capitan", "10.11.6"),
         "https://support.apple.com/kb/index?page=search&locale=en_US&q=OS%20X%20El%20Capitan%2010.11.6%20release%20notes"},
        {entry("macOS R&D=1", "1"),
         "https://support.apple.com/kb/index?page=search&locale=en_US&q=macOS%20R%26D%3D1%201%20release%20notes"},
    };
    for (const auto &[e, url] : cases) {
        const auto out = DownloaderView::releaseNotesURL(e);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->toString(QUrl::FullyEncoded), url);
    }
}

TEST(DownloaderLinks, OlderReleasesAndTheProposedName)
{
    QStringList out;
    for (const DownloaderView::LegacyDirectDownload &d : DownloaderView::legacyDirectDownloads())
        out.append(d.title + " | " + d.subtitle + " | " + d.url.toString(QUrl::FullyEncoded));
    EXPECT_EQ(out, (QStringList{
                       "OS X Lion | 10.7 | https://updates.cdn-apple.com/2021/macos/"
                       "041-7683-20210614-E610947E-C7CE-46EB-8860-D26D71F0D3EA/InstallMacOSX.dmg",
                       "OS X Mountain Lion | 10.8 | https://updates.cdn-apple.com/2021/macos/"
                       "031-0627-20210614-90D11F33-1A65-42DD-BBEA-E1D9F43A6B3F/InstallMacOSX.dmg",
                       "OS X Yosemite | 10.10 | http://updates-http.cdn-apple.com/2019/cert/"
                       "061-41343-20191023-02465f92-3ab5-4c92-bfe2-b725447a070d/InstallMacOSX.dmg",
                       "OS X El Capitan | 10.11 | http://updates-http.cdn-apple.com/2019/cert/"
                       "061-41424-20191024-218af9ec-cf50-4516-9011-228c78eda3d2/InstallMacOSX.dmg",
                       "macOS Sierra | 10.12 | http://updates-http.cdn-apple.com/2019/cert/"
                       "061-39476-20191023-48f365f4-0015-4c41-9f44-39d3d2aca067/InstallOS.dmg",
                   }));
    // Built once: the same ids at every use.
    EXPECT_EQ(DownloaderView::legacyDirectDownloads().first().id, DownloaderView::legacyDirectDownloads().first().id);
    EXPECT_FALSE(DownloaderView::legacyDirectDownloads().first().id.isNull());
    EXPECT_EQ(DownloaderView::proposedPackageName(entry("macOS Sonoma", "14.8.1")),
              QStringLiteral("InstallAssistant_14.8.1.pkg"));
}

TEST(DownloaderArtwork, EveryReleaseFromLionToTahoeAndTheStore)
{
    const QStringList titles = {"OS X Lion", "OS X Mountain Lion", "OS X Mavericks", "OS X Yosemite",
                                "OS X El Capitan", "macOS Sierra", "macOS High Sierra", "macOS Mojave",
                                "macOS Catalina", "macOS Big Sur", "macOS Monterey", "macOS Ventura",
                                "macOS Sonoma", "macOS Sequoia", "macOS Tahoe"};
    // All of them side by side, for a person to look at.
    QImage sheet(8 * 96, 2 * 96, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(0xEC, 0xEC, 0xEC));
    QPainter painter(&sheet);
    int at = 0;
    const QStringList names = titles + QStringList{QStringLiteral("AppStore")};
    for (const QString &name : names) {
        const QString artwork = name == QLatin1String("AppStore") ? name : Utilities::artworkName(name);
        const QString path = DownloadTaskRow::releaseImagePath(artwork);
        ASSERT_FALSE(path.isEmpty()) << artwork.toStdString();
        QImageReader reader(path);
        reader.setScaledSize(QSize(76, 76));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << artwork.toStdString();
        // Drawn: the middle is opaque, the corner outside the badge is not.
        EXPECT_EQ(image.pixelColor(38, 38).alpha(), 255) << artwork.toStdString();
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << artwork.toStdString();
        painter.drawImage(QPoint((at % 8) * 96 + 10, (at / 8) * 96 + 10), image);
        ++at;
    }
    painter.end();
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots"));
    QDir().mkpath(folder);
    EXPECT_TRUE(sheet.save(folder + QStringLiteral("/downloader-artwork.png")));
    EXPECT_TRUE(DownloadTaskRow::releaseImagePath(Utilities::artworkName("macOS Tahoe beta")).isEmpty());
    EXPECT_TRUE(DownloadTaskRow::releaseImagePath(Utilities::artworkName("Mac OS X Tiger")).isEmpty());
}

TEST(DownloaderRegistration, TheWindowMakesTheDownloaderPane)
{
    MainWindowViews::clear();
    registerMainWindowViews();
    const ViewFactory factory = MainWindowViews::factory(MainWindowView::downloaderPane);
    ASSERT_TRUE(bool(factory));
    std::unique_ptr<QWidget> made(factory(ViewContext{}, nullptr));
    EXPECT_NE(qobject_cast<DownloaderView *>(made.get()), nullptr);
    MainWindowViews::clear();
}

// ---- the panel on a simulated Mac ---------------------------------------------------

namespace {

// A catalog server of the test's own: it keeps each request open until the
// test answers it, so the answers can come in any order.
class HeldCatalogServer : public QObject
{
public:
    explicit HeldCatalogServer(QString tree) : m_tree(std::move(tree))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    m_buffers[socket] += socket->readAll();
                    if (!m_buffers[socket].contains("\r\n\r\n") || m_paths.contains(socket))
                        return;
                    const QList<QByteArray> words = m_buffers[socket].split(' ');
                    m_paths.insert(socket, words.value(1));
                    m_order.append(socket);
                });
            }
        });
    }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    // The requests waiting for an answer, oldest first.
    QStringList waiting() const
    {
        QStringList out;
        for (QTcpSocket *s : m_order)
            out.append(QString::fromLatin1(m_paths.value(s)));
        return out;
    }
    // Answers the waiting request whose path contains `part` with the
    // tree's file, or with `status` when it is not 200.
    bool answer(const QString &part, int status = 200)
    {
        for (QTcpSocket *s : m_order) {
            const QString path = QString::fromLatin1(m_paths.value(s));
            if (!path.contains(part))
                continue;
            QByteArray body;
            if (status == 200) {
                QFile file(m_tree + path);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                body = file.readAll();
            }
            s->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error")
                     + "\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            s->disconnectFromHost();
            m_order.removeOne(s);
            return true;
        }
        return false;
    }

private:
    QString m_tree;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, QByteArray> m_paths;
    QList<QTcpSocket *> m_order;
};

} // namespace

class DownloaderPanelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_world = new MacWorld();
        s_tree = new QTemporaryDir();
        s_server = new LighttpdServer(s_tree->path());
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_tree;
        delete s_world;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_world->isValid());
        ASSERT_TRUE(s_server->isRunning());
        if (!QFileInfo::exists(s_tree->filePath("content/catalogs"))) {
            const auto made = s_world->macsim({"make-catalog", s_tree->path(), "--base", s_server->baseURL(), "--filler", "20"});
            ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        }
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        useCatalogServer(s_server->baseURL());
        MacCompatibility::setCurrentMachine(std::nullopt);
        setSystemVersion(QStringLiteral("14.7.1"));
        presenter = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(presenter);
        previousCenter = Notifications::setCurrentCenter(&notifications);
        catalog = std::make_unique<CatalogManager>();
        downloads = std::make_unique<DownloadManager>();
    }

    void TearDown() override
    {
        views.clear();
        if (downloads) {
            for (const QString &id : downloads->activeDownloads().keys())
                downloads->cancel(id);
            EXPECT_TRUE(QTest::qWaitFor([&] { return downloads->activeDownloads().isEmpty(); }, 10000));
        }
        Dispatch::waitForGlobalIdle();
        QTest::qWait(50);
        state.reset();
        downloads.reset();
        catalog.reset();
        Notifications::setCurrentCenter(previousCenter);
        ModalAlert::setCurrent(nullptr);
        AppleServers::setCurrent(std::nullopt);
        MacCompatibility::setCurrentMachine(std::nullopt);
        UserDefaults::standard().clear();
    }

    // The catalog server, with the lighttpd standing in for Apple's download
    // hosts too.
    static void useCatalogServer(const QString &base)
    {
        AppleServers servers = AppleServers::defaults();
        servers.catalogServer = QUrl(base);
        servers.webDomain = QStringLiteral("127.0.0.1");
        AppleServers::setCurrent(servers);
    }

    void setSystemVersion(const QString &version)
    {
        ASSERT_TRUE(Plist::writeFile(s_world->path("/System/Library/CoreServices/SystemVersion.plist"),
                                     QVariantMap{{"ProductName", "macOS"}, {"ProductVersion", version}}));
        MacCompatibility::setCurrentMachine(std::nullopt);
    }

    // A real application state whose scan has listed the sample installers.
    void startState()
    {
        state = std::make_unique<AppState>();
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->installers().size() >= 4 && !state->isScanning(); }, 30000));
    }

    DownloaderView *open(bool waitForList = true)
    {
        auto view = std::make_unique<DownloaderView>(nullptr, state.get(), downloads.get(), catalog.get());
        view->resize(450, 820);
        // The load starts on showing; its answer comes on a later turn of
        // the event loop, so the loading state can be read right after.
        view->show();
        DownloaderView *out = view.get();
        views.push_back(std::move(view));
        if (waitForList) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(out));
            EXPECT_TRUE(waitForArea(out, Area::list));
        }
        return out;
    }

    // The panel of a main window (of its default size unless `size` is
    // given) opened from the toolbar, once its list has loaded.
    DownloaderView *openInWindow(std::unique_ptr<QMainWindow> &window, const QSize &size = QSize())
    {
        MainWindowViews::clear();
        registerMainWindowViews();
        window.reset(ContentView::makeMainWindow(state.get()));
        auto *content = qobject_cast<ContentView *>(window->centralWidget());
        if (!content)
            return nullptr;
        if (size.isValid())
            window->resize(size);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return nullptr;
        QTest::mouseClick(content->toolBar()->button(QStringLiteral("Download")), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return content->viewState()->showingDownloader(); }, 5000))
            return nullptr;
        auto *pane = qobject_cast<DownloaderView *>(content->downloaderPane());
        return pane && waitForArea(pane, Area::list) ? pane : nullptr;
    }

    static bool waitForArea(DownloaderView *view, Area area, int ms = 30000)
    {
        const bool ok = QTest::qWaitFor([&] { return view->controller()->area() == area; }, ms);
        if (!ok)
            ADD_FAILURE() << "area " << int(view->controller()->area());
        return ok;
    }

    static int catalogRequests()
    {
        return s_server->requestCount(QStringLiteral("/content/catalogs/"));
    }

    static QStringList rowTitles(DownloaderView *view)
    {
        QStringList out;
        for (QWidget *row : view->versionRows())
            if (auto *title = row->findChild<QLabel *>(QStringLiteral("versionTitle")))
                out.append(title->text());
        return out;
    }

    static QString shownPage(DownloaderView *view)
    {
        switch (view->versionArea()->currentIndex()) {
        case 0: return QStringLiteral("loading");
        case 1: return view->emptyMessage()->text();
        case 2: return QStringLiteral("list");
        }
        return QString();
    }

    static QWidget *row(DownloaderView *view, const QString &title)
    {
        for (QWidget *r : view->versionRows())
            if (auto *t = r->findChild<QLabel *>(QStringLiteral("versionTitle")); t && t->text() == title)
                return r;
        return nullptr;
    }

    static CatalogInstaller entryTitled(DownloaderView *view, const QString &title)
    {
        for (const CatalogInstaller &e : view->controller()->availableVersions())
            if (e.title == title)
                return e;
        ADD_FAILURE() << "no entry " << title.toStdString();
        return {};
    }

    static void chooseCatalog(DownloaderView *view, CatalogType type)
    {
        view->catalogPicker()->setCurrentIndex(int(type));
        Q_EMIT view->catalogPicker()->activated(int(type));
    }

    static MacWorld *s_world;
    static QTemporaryDir *s_tree;
    static LighttpdServer *s_server;

    std::shared_ptr<ModalAlert::ScriptedPresenter> presenter;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    OpenedUrls opened{{QStringLiteral("http"), QStringLiteral("https")}};
    std::unique_ptr<CatalogManager> catalog;
    std::unique_ptr<DownloadManager> downloads;
    std::unique_ptr<AppState> state;
    std::vector<std::unique_ptr<DownloaderView>> views;
};

MacWorld *DownloaderPanelTest::s_world = nullptr;
QTemporaryDir *DownloaderPanelTest::s_tree = nullptr;
LighttpdServer *DownloaderPanelTest::s_server = nullptr;

TEST_F(DownloaderPanelTest, LoadsTheNewestOfEachTitleAndSearchesByTitle)
{
    const int before = catalogRequests();
    DownloaderView *view = open(false);
    // The load starts on appearing; the indicator shows until it ends.
    EXPECT_EQ(view->controller()->area(), Area::loading);
    EXPECT_EQ(shownPage(view), QStringLiteral("loading"));
    EXPECT_EQ(view->loadingLabel()->text(), QStringLiteral("Fetching available versions..."));
    EXPECT_FALSE(view->refreshButton()->isEnabled());
    settleAndSave(view, QStringLiteral("downloader-loading"));
    ASSERT_TRUE(waitForArea(view, Area::list));
    EXPECT_EQ(catalogRequests(), before + 1);
    EXPECT_TRUE(view->refreshButton()->isEnabled());
    EXPECT_FALSE(view->downloadsStrip()->isVisible());
    EXPECT_FALSE(view->olderVersionsGroup()->isVisible());

    EXPECT_EQ(rowTitles(view), (QStringList{"macOS Tahoe", "macOS Sequoia", "macOS Sonoma", "macOS Catalina"}));
    const QList<CatalogInstaller> all = view->controller()->availableVersions();
    EXPECT_EQ(view->controller()->selectedVersionId(), all.first().id());
    EXPECT_TRUE(view->versionRowFor(all.first().id())->property("selected").toBool());
    // Apple silicon: Catalina cannot run here and is dimmed with its reason.
    EXPECT_TRUE(entryTitled(view, QStringLiteral("macOS Catalina")).compatibility.isIncompatible());
    for (const char *title : {"macOS Tahoe", "macOS Sequoia", "macOS Sonoma", "macOS Catalina"}) {
        QWidget *r = row(view, title);
        ASSERT_NE(r, nullptr) << title;
        const bool dimmed = entryTitled(view, QLatin1String(title)).compatibility.isIncompatible();
        EXPECT_EQ(r->graphicsEffect() != nullptr, dimmed) << title;
        EXPECT_EQ(r->findChild<QLabel *>(QStringLiteral("incompatibilityLine")) != nullptr, dimmed) << title;
        EXPECT_TRUE(r->findChild<QLabel *>(QStringLiteral("releaseIcon"))->property("showsGlyph").toBool() == false)
            << title;
    }
    settleAndSave(view, QStringLiteral("downloader-loaded"));

    // All versions, in the catalog manager's order.
    view->showAllToggle()->click();
    EXPECT_TRUE(view->controller()->showAllVersions());
    QStringList catalogOrder;
    for (const CatalogInstaller &e : all)
        catalogOrder.append(e.title);
    EXPECT_EQ(rowTitles(view), catalogOrder);
    view->showAllToggle()->click();

    // Search by title, in any case; a build number finds nothing.
    QTest::keyClicks(view->searchField(), QStringLiteral("sonoma"));
    EXPECT_EQ(rowTitles(view), QStringList{"macOS Sonoma"});
    EXPECT_TRUE(view->clearSearchButton()->isVisible());
    view->searchField()->clear();
    EXPECT_FALSE(view->clearSearchButton()->isVisible());
    QTest::keyClicks(view->searchField(), entryTitled(view, QStringLiteral("macOS Sonoma")).build);
    EXPECT_TRUE(rowTitles(view).isEmpty());
    // An empty list, not the empty-catalog message.
    EXPECT_EQ(shownPage(view), QStringLiteral("list"));
    EXPECT_EQ(view->controller()->selectedVersionId(), all.first().id());
    settleAndSave(view, QStringLiteral("downloader-search-no-match"));
    QTest::mouseClick(view->clearSearchButton(), Qt::LeftButton);
    EXPECT_TRUE(view->searchField()->text().isEmpty());
    EXPECT_EQ(rowTitles(view).size(), 4);

    // A click on a row highlights it.
    QWidget *sonoma = row(view, QStringLiteral("macOS Sonoma"));
    QTest::mouseClick(sonoma, Qt::LeftButton, {}, QPoint(sonoma->width() / 3, 6));
    EXPECT_EQ(view->controller()->selectedVersionId(), entryTitled(view, QStringLiteral("macOS Sonoma")).id());
    EXPECT_TRUE(sonoma->property("selected").toBool());
    EXPECT_FALSE(view->versionRowFor(all.first().id())->property("selected").toBool());
    // The arrow keys move the selection, and stop at the ends.
    EXPECT_TRUE(view->versionList()->hasFocus());
    const auto selectedTitle = [&] {
        for (const CatalogInstaller &e : all)
            if (e.id() == view->controller()->selectedVersionId())
                return e.title;
        return QString();
    };
    QStringList seen;
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up}) {
        QTest::keyClick(view->versionList(), key);
        seen.append(selectedTitle());
    }
    EXPECT_EQ(seen, (QStringList{"macOS Catalina", "macOS Catalina", "macOS Catalina", "macOS Sonoma",
                                 "macOS Sequoia", "macOS Tahoe", "macOS Tahoe"}));
}

TEST_F(DownloaderPanelTest, FailureShowsTheErrorAndRetryAndRefreshFetchAnew)
{
    ScriptedHttpServer failing;
    ASSERT_TRUE(failing.isRunning());
    useCatalogServer(failing.baseURL() + QStringLiteral("/status/500"));
    DownloaderView *view = open(false);
    ASSERT_TRUE(waitForArea(view, Area::failed));
    EXPECT_EQ(shownPage(view), QStringLiteral("Couldn't load the catalog."));
    EXPECT_EQ(view->errorText()->text(), QStringLiteral("Apple's server responded with HTTP 500."));
    EXPECT_TRUE(view->errorText()->isVisible());
    EXPECT_TRUE(view->retryButton()->isVisible());
    settleAndSave(view, QStringLiteral("downloader-error"));

    // Retry bypasses the cache and reaches the server that works again.
    useCatalogServer(s_server->baseURL());
    const int before = catalogRequests();
    view->retryButton()->click();
    EXPECT_EQ(view->controller()->area(), Area::loading);
    ASSERT_TRUE(waitForArea(view, Area::list));
    EXPECT_EQ(catalogRequests(), before + 1);
    EXPECT_FALSE(view->retryButton()->isVisible());

    // A failure after a list empties the list.
    useCatalogServer(failing.baseURL() + QStringLiteral("/status/503"));
    view->refreshButton()->click();
    ASSERT_TRUE(waitForArea(view, Area::failed));
    EXPECT_TRUE(view->controller()->availableVersions().isEmpty());
    EXPECT_EQ(view->errorText()->text(), QStringLiteral("Apple's server responded with HTTP 503."));
}

TEST_F(DownloaderPanelTest, ReopeningWithinTheCacheLifetimeMakesNoRequest)
{
    const int before = catalogRequests();
    DownloaderView *first = open();
    EXPECT_EQ(catalogRequests(), before + 1);
    const QStringList titles = rowTitles(first);
    views.clear();

    DownloaderView *second = open();
    EXPECT_EQ(rowTitles(second), titles);
    EXPECT_EQ(catalogRequests(), before + 1);

    // "Refresh" always fetches; it is disabled while it runs.
    second->refreshButton()->click();
    EXPECT_FALSE(second->refreshButton()->isEnabled());
    EXPECT_EQ(shownPage(second), QStringLiteral("loading"));
    ASSERT_TRUE(waitForArea(second, Area::list));
    EXPECT_EQ(catalogRequests(), before + 2);
    EXPECT_TRUE(second->refreshButton()->isEnabled());
}

TEST_F(DownloaderPanelTest, OnlyTheNewestRequestChangesTheList)
{
    HeldCatalogServer held(s_tree->path());
    useCatalogServer(held.baseURL());
    DownloaderView *view = open(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.waiting().size() == 1; }, 10000));
    // A quick switch: the release catalog's request is still open.
    chooseCatalog(view, CatalogType::customerSeed);
    EXPECT_EQ(UserDefaults::standard().string(AppSettings::Keys::catalogType), QStringLiteral("Customer Seed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.waiting().size() == 2; }, 10000));
    EXPECT_FALSE(held.waiting().at(0).contains(QStringLiteral("customerseed")));
    EXPECT_TRUE(held.waiting().at(1).contains(QStringLiteral("customerseed")));

    // The second answers first; the first's late list changes nothing.
    ASSERT_TRUE(held.answer(QStringLiteral("customerseed")));
    ASSERT_TRUE(waitForArea(view, Area::list));
    const QStringList seed = rowTitles(view);
    EXPECT_TRUE(seed.contains(QStringLiteral("macOS Tahoe beta"))) << seed.join(", ").toStdString();
    ASSERT_TRUE(held.answer(QStringLiteral("/index-26")));
    // The late list reaches the manager's cache, then the panel's turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return catalog->cachedInstallers(CatalogType::publicRelease).has_value(); }, 30000));
    QTest::qWait(100);
    EXPECT_EQ(rowTitles(view), seed);
    EXPECT_EQ(view->controller()->area(), Area::list);

    // Two more switches; the first of them fails first: the indicator stays
    // and no failure shows until the newest request ends.
    chooseCatalog(view, CatalogType::publicBeta);
    chooseCatalog(view, CatalogType::developerBeta);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.waiting().size() == 2; }, 10000));
    ASSERT_TRUE(held.answer(QStringLiteral("27beta-"), 500));
    QTest::qWait(300);
    EXPECT_EQ(view->controller()->area(), Area::loading);
    EXPECT_EQ(shownPage(view), QStringLiteral("loading"));
    EXPECT_EQ(view->controller()->fetchError(), std::nullopt);
    ASSERT_TRUE(held.answer(QStringLiteral("27seed-")));
    ASSERT_TRUE(waitForArea(view, Area::list));
    EXPECT_TRUE(rowTitles(view).contains(QStringLiteral("macOS Tahoe beta")));
}

TEST_F(DownloaderPanelTest, AnAnswerAfterThePanelClosedDoesNothing)
{
    HeldCatalogServer held(s_tree->path());
    useCatalogServer(held.baseURL());
    QPointer<DownloaderView> view = open(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.waiting().size() == 1; }, 10000));
    views.clear();
    EXPECT_TRUE(view.isNull());
    ASSERT_TRUE(held.answer(QStringLiteral("/index-26")));
    // The catalog manager finishes its work; the closed panel's completion
    // finds nothing to change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return catalog->cachedInstallers(CatalogType::publicRelease).has_value(); }, 30000));
    QTest::qWait(100);
}

TEST_F(DownloaderPanelTest, RowsMarkInstalledBuildsAndOfferTheAppStoreInTheReleaseCatalogOnly)
{
    startState();
    setSystemVersion(QStringLiteral("15.5"));
    DownloaderView *view = open();
    // The sample Catalina installer has the catalog's build.
    for (const auto &[title, installed, store] : {std::tuple{"macOS Tahoe", false, false},
                                                  {"macOS Sequoia", false, true},
                                                  {"macOS Sonoma", false, true},
                                                  {"macOS Catalina", true, true}}) {
        QWidget *r = row(view, title);
        ASSERT_NE(r, nullptr) << title;
        EXPECT_EQ(r->findChild<QLabel *>(QStringLiteral("installedMark")) != nullptr, installed) << title;
        EXPECT_EQ(r->findChild<QToolButton *>(QStringLiteral("appStoreButton")) != nullptr, store) << title;
        EXPECT_EQ(r->findChild<QLabel *>(QStringLiteral("legacyNote")), nullptr) << title;
    }
    auto *mark = row(view, "macOS Catalina")->findChild<QLabel *>(QStringLiteral("installedMark"));
    EXPECT_EQ(mark->toolTip(), QStringLiteral("This build is already on your Mac — see the installer list"));

    // Opening the App Store, from the button and from the menu.
    const CatalogInstaller catalina = entryTitled(view, QStringLiteral("macOS Catalina"));
    row(view, "macOS Catalina")->findChild<QToolButton *>(QStringLiteral("appStoreButton"))->click();
    std::unique_ptr<QMenu> menu(view->rowContextMenu(catalina));
    QStringList items;
    for (QAction *a : menu->actions())
        items.append(a->text());
    EXPECT_EQ(items, (QStringList{"Release Notes", "Open in App Store", "Copy Download URL", "Download As..."}));
    menu->actions().at(1)->trigger();
    menu->actions().at(0)->trigger();
    EXPECT_EQ(opened.urls, (QList<QUrl>{QUrl("https://apps.apple.com/us/app/macos-catalina/id1466841314"),
                                         QUrl("https://apps.apple.com/us/app/macos-catalina/id1466841314"),
                                         *DownloaderView::releaseNotesURL(catalina)}));

    // A beta catalog has no App Store at all.
    chooseCatalog(view, CatalogType::publicBeta);
    ASSERT_TRUE(waitForArea(view, Area::list));
    EXPECT_TRUE(view->findChildren<QToolButton *>(QStringLiteral("appStoreButton")).isEmpty());
    std::unique_ptr<QMenu> betaMenu(view->rowContextMenu(catalina));
    EXPECT_EQ(betaMenu->actions().size(), 3);
    chooseCatalog(view, CatalogType::publicRelease);
    ASSERT_TRUE(waitForArea(view, Area::list));
    views.clear();

    // From macOS 15.6 on, the multi-package entry carries the note.
    setSystemVersion(QStringLiteral("15.6"));
    view = open();
    for (const char *title : {"macOS Tahoe", "macOS Sequoia", "macOS Sonoma", "macOS Catalina"})
        EXPECT_EQ(row(view, title)->findChildren<QLabel *>(QStringLiteral("legacyNote")).size(),
                  QLatin1String(title) == QLatin1String("macOS Catalina") ? 1 : 0)
            << title;
    auto *store = row(view, "macOS Catalina")->findChild<QToolButton *>(QStringLiteral("appStoreButton"));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->toolTip(), QStringLiteral("Open in the App Store — the reliable fallback for this version"));
    settleAndSave(view, QStringLiteral("downloader-rows-installed-and-note"));
}

TEST_F(DownloaderPanelTest, DownloadFillsTheStripAndTheButtonWaitsForTheEnd)
{
    DownloaderView *view = open();
    const CatalogInstaller sequoia = entryTitled(view, QStringLiteral("macOS Sequoia"));
    auto button = [&] { return row(view, "macOS Sequoia")->findChild<QToolButton *>(QStringLiteral("downloadButton")); };
    ASSERT_NE(button(), nullptr);
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_EQ(button()->toolTip(), QStringLiteral("Download"));

    // One slot, taken by a slow download of another installer.
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 1);
    DownloadServer slow(64);
    ASSERT_TRUE(slow.isRunning());
    slow.addFile(QStringLiteral("slow/InstallAssistant.pkg"), 4'000'000);
    CatalogInstaller other = entry("macOS Ventura", "13.7.8", "22H730", 4'000'000);
    other.url = slow.url(QStringLiteral("slow/InstallAssistant.pkg"));
    view->download(other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloads->activeDownloads().value(other.id()).isDownloading; }, 10000));

    // The package is missing from the server for now: it will fail.
    const QString package = s_tree->path() + sequoia.url.path();
    ASSERT_TRUE(QFile::rename(package, package + QStringLiteral(".away")));
    button()->click();
    ASSERT_TRUE(downloads->activeDownloads().contains(sequoia.id()));
    EXPECT_TRUE(downloads->activeDownloads().value(sequoia.id()).isQueued);
    EXPECT_TRUE(view->downloadsStrip()->isVisible());
    // In the order the downloads were added.
    ASSERT_EQ(view->downloadRows().size(), 2);
    EXPECT_EQ(view->downloadRows().at(0)->state().id, other.id());
    EXPECT_EQ(view->downloadRows().at(1)->state().id, sequoia.id());
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_EQ(button()->toolTip(), QStringLiteral("Downloading — see progress above"));
    // A second press does nothing while it is active.
    view->download(sequoia);
    EXPECT_EQ(downloads->activeDownloads().size(), 2);
    QTest::qWait(600);
    settleAndSave(view, QStringLiteral("downloader-downloading"));

    // The slot frees; the queued download starts and fails.
    downloads->cancel(other.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloads->activeDownloads().value(sequoia.id()).isFailed; }, 30000));
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_EQ(button()->toolTip(), QStringLiteral("Download"));
    // The failed row stays in the strip until it is removed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->downloadRows().size() == 1; }, 10000));
    settleAndSave(view, QStringLiteral("downloader-download-failed"));

    // Anew, now that the package is back: saved under the manager's name.
    ASSERT_TRUE(QFile::rename(package + QStringLiteral(".away"), package));
    const QString saved = SystemPaths::downloads() + QLatin1Char('/')
                          + DownloadManager::savedPackageName(sequoia.title, sequoia.version, sequoia.build);
    QFile::remove(saved);
    button()->click();
    EXPECT_FALSE(button()->isEnabled());
    EXPECT_FALSE(downloads->activeDownloads().value(sequoia.id()).isFailed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000)) << saved.toStdString();
    // Gone from the strip once the manager drops the finished row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return downloads->activeDownloads().isEmpty(); }, 30000));
    EXPECT_FALSE(view->downloadsStrip()->isVisible());
    EXPECT_TRUE(view->downloadRows().isEmpty());
    EXPECT_TRUE(button()->isEnabled());
}

TEST_F(DownloaderPanelTest, DownloadAsTakesOnlyTheChosenFolder)
{
    DownloaderView *view = open();
    const CatalogInstaller sonoma = entryTitled(view, QStringLiteral("macOS Sonoma"));
    // A folder of the simulated Mac: the only kind the panel gives.
    ASSERT_TRUE(QDir().mkpath(s_world->path(QStringLiteral("/Users/Shared"))));
    QTemporaryDir chosen(s_world->path(QStringLiteral("/Users/Shared/chosen-XXXXXX")));
    ASSERT_TRUE(chosen.isValid());

    // Cancelled: nothing happens.
    presenter->panelAnswers.push_back({});
    std::unique_ptr<QMenu> menu(view->rowContextMenu(sonoma));
    menu->actions().last()->trigger();
    ASSERT_EQ(presenter->panelsShown.size(), 1);
    const ModalAlert::PanelRequest &panel = presenter->panelsShown.first();
    EXPECT_EQ(panel.kind, ModalAlert::PanelRequest::Kind::Save);
    EXPECT_EQ(panel.title, QStringLiteral("Save macOS Installer"));
    EXPECT_EQ(panel.prompt, QStringLiteral("Download Here"));
    EXPECT_EQ(panel.suggestedName, QStringLiteral("InstallAssistant_14.8.1.pkg"));
    EXPECT_TRUE(panel.allowedExtensions.isEmpty());
    EXPECT_TRUE(downloads->activeDownloads().isEmpty());

    // Panels answer with macOS paths.
    presenter->panelAnswers.push_back({SystemPaths::unmap(chosen.filePath(QStringLiteral("My Own Name.pkg")))});
    menu->actions().last()->trigger();
    ASSERT_TRUE(downloads->activeDownloads().contains(sonoma.id()));
    // The manager keeps the chosen folder with the transfer.
    const auto meta = downloads->transferMeta(sonoma.id());
    if (meta) {
        EXPECT_EQ(meta->customPath, QUrl::fromLocalFile(chosen.path()));
    }
    const QString saved = chosen.filePath(DownloadManager::savedPackageName(sonoma.title, sonoma.version, sonoma.build));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(saved); }, 60000)) << saved.toStdString();
    EXPECT_FALSE(QFileInfo::exists(chosen.filePath(QStringLiteral("My Own Name.pkg"))));
    // While the finished row is still listed, the panel still asks; the
    // manager ignores the duplicate.
    QTemporaryDir elsewhere(s_world->path(QStringLiteral("/Users/Shared/elsewhere-XXXXXX")));
    if (downloads->activeDownloads().contains(sonoma.id()) && !downloads->activeDownloads().value(sonoma.id()).isFailed) {
        presenter->panelAnswers.push_back({SystemPaths::unmap(elsewhere.filePath(QStringLiteral("x.pkg")))});
        menu->actions().last()->trigger();
        EXPECT_EQ(presenter->panelsShown.size(), 3);
        EXPECT_EQ(downloads->activeDownloads().size(), 1);
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(SystemPaths::downloads() + QLatin1Char('/')
                                   + DownloadManager::savedPackageName(sonoma.title, sonoma.version, sonoma.build)));
}

TEST_F(DownloaderPanelTest, LinksAndTheOlderReleases)
{
    DownloaderView *view = open();
    const CatalogInstaller tahoe = entryTitled(view, QStringLiteral("macOS Tahoe"));
    QWidget *r = row(view, "macOS Tahoe");
    auto *notes = r->findChild<QToolButton *>(QStringLiteral("releaseNotesButton"));
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->accessibleName(), QStringLiteral("Release notes for macOS Tahoe 26.1"));
    notes->click();
    EXPECT_EQ(opened.urls, QList<QUrl>{*DownloaderView::releaseNotesURL(tahoe)});

    // The row's own context menu, asked for anywhere on it, also selects it.
    view->controller()->setSelectedVersionId(std::nullopt);
    Q_EMIT r->customContextMenuRequested(QPoint(r->width() / 2, r->height() / 2));
    QMenu *popup = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<QMenu *>(w); m && m->isVisible() && m->objectName() == "versionRowMenu")
                popup = m;
        return popup != nullptr;
    }, 5000));
    QStringList items;
    for (QAction *a : popup->actions())
        items.append(a->text());
    EXPECT_EQ(items, (QStringList{"Release Notes", "Copy Download URL", "Download As..."}));
    EXPECT_EQ(view->controller()->selectedVersionId(), tahoe.id());
    popup->close();

    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    auto *copy = r->findChild<QToolButton *>(QStringLiteral("copyDownloadURLButton"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copy download link for macOS Tahoe 26.1"));
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), tahoe.url.toString(QUrl::FullyEncoded));

    // The older releases: a setting shared with the Settings sheet.
    EXPECT_FALSE(view->olderVersionsGroup()->isVisible());
    UserDefaults::standard().setBool(AppSettings::Keys::showOlderMacOSVersions, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->olderVersionsGroup()->isVisible(); }, 2000));
    EXPECT_EQ(view->olderVersionsDisclosure()->text(), QStringLiteral("Older macOS Versions (Direct from Apple)"));
    EXPECT_FALSE(view->olderVersionsContent()->isVisible());
    view->olderVersionsDisclosure()->click();
    EXPECT_TRUE(view->olderVersionsContent()->isVisible());
    settleAndSave(view, QStringLiteral("downloader-older-releases"));
    opened.urls.clear();
    QList<QUrl> expected;
    const QList<QToolButton *> buttons =
        view->olderVersionsContent()->findChildren<QToolButton *>(QStringLiteral("olderVersionDownload"));
    ASSERT_EQ(buttons.size(), 5);
    for (int i = 0; i < buttons.size(); ++i) {
        const DownloaderView::LegacyDirectDownload &d = DownloaderView::legacyDirectDownloads().at(i);
        EXPECT_EQ(buttons.at(i)->toolTip(), QStringLiteral("Download ") + d.title + QStringLiteral(" directly from Apple"));
        buttons.at(i)->click();
        expected.append(d.url);
    }
    EXPECT_EQ(opened.urls, expected);
    // Nothing is downloaded by the application itself.
    EXPECT_TRUE(downloads->activeDownloads().isEmpty());
    UserDefaults::standard().setBool(AppSettings::Keys::showOlderMacOSVersions, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->olderVersionsGroup()->isVisible(); }, 2000));
}

TEST_F(DownloaderPanelTest, TheWindowsDownloadButtonOpensTheRegisteredPanel)
{
    startState();
    std::unique_ptr<QMainWindow> window;
    DownloaderView *pane = openInWindow(window, QSize(1000, 760));
    ASSERT_NE(pane, nullptr);
    auto *content = qobject_cast<ContentView *>(window->centralWidget());
    EXPECT_EQ(pane->width(), 450);
    EXPECT_EQ(rowTitles(pane).size(), 4);
    EXPECT_NE(row(pane, QStringLiteral("macOS Catalina"))->findChild<QLabel *>(QStringLiteral("installedMark")), nullptr);
    settleAndSave(window.get(), QStringLiteral("main-window-downloader"));

    // Closed and opened again: a new panel, which starts from the cache.
    QPointer<DownloaderView> first = pane;
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Download")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull() && window->width() == 1000; }, 5000));
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Download")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->viewState()->showingDownloader(); }, 5000));
    pane = qobject_cast<DownloaderView *>(content->downloaderPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->controller()->searchText().isEmpty());
    ASSERT_TRUE(waitForArea(pane, Area::list));
    window.reset();
    MainWindowViews::clear();
}

// Neither clicked nor tabbed into, the catalog picker lets the wheel pass.
TEST_F(DownloaderPanelTest, TheWheelOverTheCatalogPickerLeavesTheCatalog)
{
    startState();
    std::unique_ptr<QMainWindow> window;
    DownloaderView *pane = openInWindow(window);
    ASSERT_NE(pane, nullptr);
    QComboBox *picker = pane->catalogPicker();
    turnWheel(picker, -3);
    QCoreApplication::processEvents();
    EXPECT_EQ(picker->currentIndex(), int(CatalogType::publicRelease));
    EXPECT_EQ(pane->controller()->selectedCatalogType(), CatalogType::publicRelease);
    EXPECT_FALSE(UserDefaults::standard().object(AppSettings::Keys::catalogType).has_value());
    EXPECT_FALSE(picker->hasFocus());
    window.reset();
    MainWindowViews::clear();
}

// Four downloads at the window's default height: each row keeps its full
// height, and the strip scrolls to show the rest.
TEST_F(DownloaderPanelTest, FourDownloadsKeepTheirRowsWholeAndTheStripScrolls)
{
    startState();
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 4);
    DownloadServer slow(16);
    ASSERT_TRUE(slow.isRunning());
    std::unique_ptr<QMainWindow> window;
    DownloaderView *pane = openInWindow(window);
    ASSERT_NE(pane, nullptr);
    const QList<std::pair<QString, QString>> releases = {
        {"macOS Tahoe", "26.0"}, {"macOS Sequoia", "15.7"}, {"macOS Sonoma", "14.8"}, {"macOS Ventura", "13.7.8"}};
    for (const auto &[title, version] : releases) {
        const QString file = QStringLiteral("slow/") + version + QStringLiteral(".pkg");
        slow.addFile(file, 4'000'000);
        CatalogInstaller e = entry(title, version, QStringLiteral("B1"), 4'000'000);
        e.url = slow.url(file);
        pane->download(e);
    }
    DownloadManager &manager = DownloadManager::shared();
    const auto allDownloading = [&] {
        const auto active = manager.activeDownloads();
        return active.size() == 4
               && std::all_of(active.begin(), active.end(), [](const DownloadState &d) { return d.isDownloading; });
    };
    ASSERT_TRUE(QTest::qWaitFor(allDownloading, 20000));
    settleAndSave(window.get(), QStringLiteral("downloader-four-downloads"));

    const QList<DownloadTaskRow *> rows = pane->downloadRows();
    ASSERT_EQ(rows.size(), 4);
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]->state().title.toStdString());
        EXPECT_EQ(rows[i]->height(), rows[i]->sizeHint().height());
        if (i > 0) {
            EXPECT_GT(rows[i]->y(), rows[i - 1]->geometry().bottom());
        }
    }
    // At this height they don't all fit: the strip shows a scroll bar and
    // brings the last row into view whole.
    auto *strip = pane->findChild<QScrollArea *>(QStringLiteral("downloadsStripRows"));
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->verticalScrollBar()->isVisible());
    strip->ensureWidgetVisible(rows.last(), 0, 0);
    const QRect last(rows.last()->mapTo(strip->viewport(), QPoint(0, 0)), rows.last()->size());
    EXPECT_TRUE(strip->viewport()->rect().contains(last));
    // The strip shows two rows whole and the version list keeps room for
    // two of its own below.
    EXPECT_GE(strip->viewport()->height(), rows[0]->height() + rows[1]->height());
    ASSERT_GE(pane->versionRows().size(), 2);
    EXPECT_GE(pane->versionList()->viewport()->height(), 2 * pane->versionRows().first()->height());

    for (const QString &id : manager.activeDownloads().keys())
        manager.cancel(id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager.activeDownloads().isEmpty(); }, 10000));
    window.reset();
    MainWindowViews::clear();
}
