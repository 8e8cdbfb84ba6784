// The installer list's grouping and row texts, and the list widget bound to
// the application state's selection.
#include "Views/Main/SidebarView.h"

#include "Operations/AppState.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/ElidedLabel.h"

#include "support/MacWorld.h"
#include "support/Screenshots.h"

#include <QLabel>
#include <QTest>
#include <QListWidget>
#include <gtest/gtest.h>

namespace {

// Builds an InstallerApp from a path alone, with a fresh UUID on every call, fixed build "23G80"
// and version tuple {14, 6, 0, 0}. The version text and byte size default to "14.6" and
// 13,000,000,000 so the row-text table can vary them.
InstallerApp installer(const QString &path, InstallerSource source, const QString &version = QStringLiteral("14.6"),
                       qint64 size = 13'000'000'000)
{
    // Takes the last path component and drops four characters, the ".app" suffix:
    // "/Applications/Install macOS Sonoma.app" gives "Install macOS Sonoma".
    const QString name = path.section(QLatin1Char('/'), -1).chopped(4);
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(path), name, QStringLiteral("1.0"),
                        QStringLiteral("23G80"), version, {14, 6, 0, 0}, size, QIcon(), source);
}

// Reduces a list to its paths in order. Comparisons then check which installers a section holds
// and in what order, and the random UUIDs play no part.
QStringList paths(const QList<InstallerApp> &list)
{
    QStringList out;
    for (const InstallerApp &i : list)
        out.append(i.path());
    return out;
}

} // namespace

// Checks how sections() groups installers: Applications and Downloads by source first, then one
// section per custom folder, then Other Locations for what no folder claims.
TEST(SidebarView, SectionsAndFolderRule)
{
    const InstallerApp apps = installer(QStringLiteral("/Applications/Install macOS Sonoma.app"), InstallerSource::applications);
    const InstallerApp appsUnderCustom =
        installer(QStringLiteral("/Applications/Custom/Install macOS Ventura.app"), InstallerSource::applications);
    const InstallerApp downloads =
        installer(QStringLiteral("/Users/me/Downloads/Install macOS Monterey.app"), InstallerSource::downloads);
    const InstallerApp inInstallers =
        installer(QStringLiteral("/Volumes/Disk/Installers/Install macOS Big Sur.app"), InstallerSource::other);
    const InstallerApp inOld =
        installer(QStringLiteral("/Volumes/Disk/Installers/Old/Install macOS Catalina.app"), InstallerSource::other);
    const InstallerApp onDisk = installer(QStringLiteral("/Volumes/Disk/Install OS X El Capitan.app"), InstallerSource::other);
    const InstallerApp dotted =
        installer(QStringLiteral("/Volumes/Disk/Installers/../Elsewhere/Install macOS Mojave.app"), InstallerSource::other);
    // The expected lists below keep this order within each section, so sections() must preserve
    // input order.
    const QList<InstallerApp> all = {apps, appsUnderCustom, downloads, inInstallers, inOld, onDisk, dotted};

    // folders is the custom folder setting as given; expected lists each section's title with its
    // installers, in section order.
    struct Case {
        const char *what;
        QStringList folders;
        QList<std::pair<QString, QList<InstallerApp>>> expected;
    };
    // Custom sections follow the setting's order, and a folder holding nothing gets no section. In
    // the third case "/Volumes/Disk/" takes inInstallers, onDisk and dotted, while the longer
    // "/Volumes/Disk/Installers/Old" keeps inOld, so Other Locations disappears.
    // "/Volumes/Disk/Inst" matches nothing because only whole path components count. A folder
    // inside /Applications takes nothing from the Applications section, and the dotted path
    // resolves to "/Volumes/Disk/Elsewhere/..." before it is compared.
    const Case cases[] = {
        {"no custom folders",
         {},
         {{"Applications", {apps, appsUnderCustom}},
          {"Downloads", {downloads}},
          {"Other Locations", {inInstallers, inOld, onDisk, dotted}}}},
        {"nested folders: the longest takes it",
         {"/Volumes/Disk/Installers", "/Volumes/Disk/Installers/Old"},
         {{"Applications", {apps, appsUnderCustom}},
          {"Downloads", {downloads}},
          {"Installers", {inInstallers}},
          {"Old", {inOld}},
          {"Other Locations", {onDisk, dotted}}}},
        {"order of the setting, trailing slash ignored",
         {"/Volumes/Disk/Installers/Old/", "/Volumes/Disk/"},
         {{"Applications", {apps, appsUnderCustom}},
          {"Downloads", {downloads}},
          {"Old", {inOld}},
          {"Disk", {inInstallers, onDisk, dotted}}}},
        {"a name prefix is not a folder; an empty folder has no section",
         {"/Volumes/Disk/Inst", "/Volumes/Empty"},
         {{"Applications", {apps, appsUnderCustom}},
          {"Downloads", {downloads}},
          {"Other Locations", {inInstallers, inOld, onDisk, dotted}}}},
        {"a folder inside /Applications takes nothing from Applications",
         {"/Applications/Custom"},
         {{"Applications", {apps, appsUnderCustom}},
          {"Downloads", {downloads}},
          {"Other Locations", {inInstallers, inOld, onDisk, dotted}}}},
        {"the path is standardized before the test",
         {"/Volumes/Disk/Elsewhere"},
         {{"Applications", {apps, appsUnderCustom}},
          {"Downloads", {downloads}},
          {"Elsewhere", {dotted}},
          {"Other Locations", {inInstallers, inOld, onDisk}}}},
    };
    for (const Case &c : cases) {
        const QList<SidebarView::Section> got = SidebarView::sections(all, c.folders);
        // ASSERT rather than EXPECT: the loop below indexes c.expected by got's indices and would
        // run past its end on a size mismatch.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].title, c.expected[i].first) << c.what;
            // The message names the case and the section, so a failure points to the exact group.
            EXPECT_EQ(paths(got[i].installers), paths(c.expected[i].second)) << c.what << " / " << got[i].title.toStdString();
        }
    }
    // Equal-length folders do not take installers from each other.
    const InstallerApp a = installer(QStringLiteral("/Volumes/AAAA/x/Install macOS A.app"), InstallerSource::other);
    // installers() gets one folder, the candidates and the full folder list. a lies under
    // /Volumes/AAAA and is kept; /Volumes/BBBB has the same length but is not a parent of its
    // path.
    EXPECT_EQ(paths(SidebarView::installers(QStringLiteral("/Volumes/AAAA"), {a},
                                            {QStringLiteral("/Volumes/AAAA"), QStringLiteral("/Volumes/BBBB")})),
              paths({a}));
}

// The source lists pick by InstallerSource and keep input order: a1 and a2 come back in that order
// although d1 and o1 sit between them. A list holding only an other-source installer yields
// nothing.
TEST(SidebarView, SourceListsKeepListOrder)
{
    const InstallerApp a1 = installer(QStringLiteral("/Applications/Install macOS A.app"), InstallerSource::applications);
    const InstallerApp d1 = installer(QStringLiteral("/Users/me/Downloads/Install macOS B.app"), InstallerSource::downloads);
    const InstallerApp o1 = installer(QStringLiteral("/Volumes/X/Install macOS C.app"), InstallerSource::other);
    const InstallerApp a2 = installer(QStringLiteral("/Applications/Install macOS D.app"), InstallerSource::applications);
    const QList<InstallerApp> all = {a1, d1, o1, a2};
    EXPECT_EQ(paths(SidebarView::applicationsInstallers(all)), paths({a1, a2}));
    EXPECT_EQ(paths(SidebarView::downloadsInstallers(all)), paths({d1}));
    EXPECT_TRUE(SidebarView::applicationsInstallers({o1}).isEmpty());
}

// folderTitle gives the last path component once any number of trailing slashes are dropped; the
// root stays "/" and a name without slashes comes back unchanged.
TEST(SidebarView, FolderTitles)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/Volumes/Disk/Installers", "Installers"},
        {"/Volumes/Disk/Installers/", "Installers"},
        {"/Volumes/Disk/Installers//", "Installers"},
        {"/", "/"},
        {"Relative", "Relative"},
    };
    for (const auto &[folder, title] : cases)
        EXPECT_EQ(SidebarView::folderTitle(QString::fromUtf8(folder)), QString::fromUtf8(title)) << folder;
}

// versionText puts "macOS " before a bare version number but keeps text that already names the
// system, or "Unknown", untouched. accessibilityLabel joins the name, that text and the size with
// ", ".
TEST(SidebarView, RowTexts)
{
    struct Case {
        const char *version;
        qint64 size;
        const char *versionText;
        const char *label;
    };
    // Sizes are in decimal units: 8,456,000,000 bytes is "8.46 GB", 2,000,000,000,000 bytes stays
    // in GB as "2,000 GB", and zero bytes reads "Zero KB".
    const Case cases[] = {
        {"14.6", 13'000'000'000, "macOS 14.6", "Install macOS X, macOS 14.6, 13 GB"},
        {"10.15.7", 8'456'000'000, "macOS 10.15.7", "Install macOS X, macOS 10.15.7, 8.46 GB"},
        {"macOS Sonoma 14.6", 15'500'000'000, "macOS Sonoma 14.6", "Install macOS X, macOS Sonoma 14.6, 15.5 GB"},
        {"OS x 10.11", 2'000'000'000'000, "OS x 10.11", "Install macOS X, OS x 10.11, 2,000 GB"},
        {"Unknown", 0, "Unknown", "Install macOS X, Unknown, Zero KB"},
    };
    for (const Case &c : cases) {
        // This path yields the name "Install macOS X", which starts every expected label.
        const InstallerApp i = installer(QStringLiteral("/Applications/Install macOS X.app"), InstallerSource::applications,
                                         QString::fromUtf8(c.version), c.size);
        EXPECT_EQ(InstallerRow::versionText(i), QString::fromUtf8(c.versionText)) << c.version;
        EXPECT_EQ(InstallerRow::accessibilityLabel(i), QString::fromUtf8(c.label)) << c.version;
    }
}

TEST(SidebarView, ListFollowsTheStateAndSelects)
{
    // Defaults are cleared and the keychain prompt flag set before the world and AppState are
    // built, so each run starts from the same settings.
    UserDefaults::standard().clear();
    UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    AppState state;
    // The start-up scan ends first; then the list is set by hand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.installers().isEmpty() && !state.isScanning(); }, 30000));
    ContentViewState flags;
    SidebarView view(&state, &flags);
    const InstallerApp a = installer(QStringLiteral("/Applications/Install macOS A.app"), InstallerSource::applications);
    const InstallerApp b = installer(QStringLiteral("/Volumes/X/Install macOS B.app"), InstallerSource::other);
    state.setInstallers({a, b});
    QListWidget *list = view.list();
    // The rows are the Applications header, a, the Other Locations header and b, so a sits on row
    // 1 and b on row 3.
    ASSERT_EQ(list->count(), 4); // two headers, two rows
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Applications"));
    EXPECT_FALSE(list->item(0)->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("Other Locations"));
    // Each installer row is an InstallerRow widget set on its list item; its version label is
    // found by the object name "version".
    auto *row = qobject_cast<InstallerRow *>(list->itemWidget(list->item(3)));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel *>(QStringLiteral("version"))->text(), QStringLiteral("macOS 14.6"));

    // Choosing a row selects its installer; the state's selection selects a row.
    list->setCurrentRow(3);
    ASSERT_TRUE(state.selectedInstaller().has_value());
    EXPECT_EQ(*state.selectedInstaller(), b);
    state.setSelectedInstaller(a);
    EXPECT_EQ(list->currentRow(), 1);
    state.setSelectedInstaller(std::nullopt);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    // A custom folder gets its own section once the folders change.
    UserDefaults::standard().setStringArray(AppSettings::Keys::customInstallerFolders, {QStringLiteral("/Volumes/X")});
    Q_EMIT state.installerFoldersChanged();
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("X"));
    // Cleared so the custom folder setting does not reach later tests.
    UserDefaults::standard().clear();
}

TEST(SidebarView, VeryLongNameEndsInAnEllipsisWithinTheColumn)
{
    UserDefaults::standard().clear();
    UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    AppState state;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.installers().isEmpty() && !state.isScanning(); }, 30000));
    ContentViewState flags;
    SidebarView view(&state, &flags);
    const InstallerApp longName = installer(
        QStringLiteral("/Applications/Install macOS Sequoia Developer Beta for Testing Copy 2 (Renamed).app"),
        InstallerSource::applications);
    const InstallerApp shortName = installer(QStringLiteral("/Applications/Install macOS A.app"), InstallerSource::applications);
    state.setInstallers({longName, shortName});
    // 300 pixels is narrower than the long name needs, which forces the cut.
    view.resize(300, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QListWidget *list = view.list();
    // One Applications header and two rows, since both installers come from the applications
    // source.
    ASSERT_EQ(list->count(), 3);
    auto *longRow = qobject_cast<InstallerRow *>(list->itemWidget(list->item(1)));
    auto *shortRow = qobject_cast<InstallerRow *>(list->itemWidget(list->item(2)));
    ASSERT_NE(longRow, nullptr);
    ASSERT_NE(shortRow, nullptr);

    // Cut at the column's edge with "…"; the whole name stays readable by
    // assistive technology and in the tooltip.
    ElidedLabel *name = longRow->nameLabel();
    EXPECT_TRUE(name->shownText().endsWith(QStringLiteral("\u2026"))) << name->shownText().toStdString();
    // chopped(1) drops the ellipsis; what remains must be a prefix of the full name, so the cut
    // falls at the end and not in the middle.
    EXPECT_TRUE(longName.name().startsWith(name->shownText().chopped(1))) << name->shownText().toStdString();
    // The shown text fits within the label's own width in its font.
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->shownText()), name->width());
    // The label's right edge, mapped into the list viewport, lies inside the viewport, so the row
    // does not run past the column.
    EXPECT_LE(name->mapTo(list->viewport(), QPoint(name->width(), 0)).x(), list->viewport()->width());
    EXPECT_EQ(name->text(), longName.name());
    EXPECT_EQ(name->toolTip(), longName.name());
    // A name that fits is shown as it is.
    EXPECT_EQ(shortRow->nameLabel()->shownText(), shortName.name());
    saveScreenshot(&view, QStringLiteral("sidebar-long-name"));
    UserDefaults::standard().clear();
}
