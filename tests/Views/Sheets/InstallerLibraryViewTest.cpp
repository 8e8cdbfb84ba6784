// The installer library sheet: its texts and choices as plain functions,
// and the sheet on a simulated Mac with copies of one installer in three
// places: listing, duplicates, trashing (simulated Trash, scripted
// questions), signature checks with the simulated codesign, and the sheet
// in the main window. Saves screenshots into <build>/screenshots.
#include "Views/Sheets/InstallerLibraryView.h"

#include "App/MainWindowViewsSetup.h"
#include "Operations/AppState.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/BusyIndicator.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"
#include "support/MacWorld.h"
#include "support/QtPrinters.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>

namespace {

using Report = InstallerPreflight::Report;
using CheckLine = InstallerLibraryRow::CheckLine;

const QString kIntact = QStringLiteral("Complete, and Apple's signature is intact");
const QString kModified = QStringLiteral("Files inside the installer are missing or modified — download it again");
const QString kExpired =
    QStringLiteral("The installer is intact, but the Apple certificate it was signed with has expired");

InstallerApp installer(const QString &path, const QString &build, InstallerSource source,
                       qint64 size = 13'300'000'000, const QString &version = QStringLiteral("14.6"))
{
    const QString name = path.section(QLatin1Char('/'), -1).chopped(4);
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(path), name, QStringLiteral("1.0"), build, version,
                        {14, 6, 0, 0}, size, QIcon(), source);
}

QStringList paths(const QList<InstallerApp> &list)
{
    QStringList out;
    for (const InstallerApp &i : list)
        out.append(i.path());
    return out;
}

} // namespace

// ---- plain functions ----------------------------------------------------------

TEST(InstallerLibraryView, Subtitle)
{
    const InstallerApp a = installer("/Applications/Install macOS Sonoma.app", "23H222", InstallerSource::applications,
                                     13'300'000'000);
    const InstallerApp b = installer("/Applications/Install macOS Catalina.app", "19H15", InstallerSource::applications,
                                     8'250'000'000);
    const InstallerApp tiny = installer("/Applications/Install X.app", "1A1", InstallerSource::applications, 532);
    const std::pair<QList<InstallerApp>, const char *> cases[] = {
        {{}, "0 installers using Zero KB"},
        {{a}, "1 installer using 13.3 GB"},
        {{a, b}, "2 installers using 21.55 GB"},
        {{tiny}, "1 installer using 532 bytes"},
        {{a, b, tiny}, "3 installers using 21.55 GB"},
    };
    for (const auto &[list, expected] : cases)
        EXPECT_EQ(InstallerLibraryView::subtitleText(list), QString::fromUtf8(expected)) << expected;
}

TEST(InstallerLibraryView, DuplicatesAndCopiesToRemove)
{
    const auto apps = InstallerSource::applications;
    const auto downloads = InstallerSource::downloads;
    const auto other = InstallerSource::other;
    const InstallerApp sonomaApps = installer("/Applications/Install macOS Sonoma.app", "23H222", apps);
    const InstallerApp sonomaDownloads = installer("/Users/me/Downloads/Install macOS Sonoma.app", "23H222", downloads);
    const InstallerApp sonomaDownloads2 =
        installer("/Users/me/Downloads/Old/Install macOS Sonoma.app", "23H222", downloads);
    const InstallerApp sonomaOther = installer("/Volumes/Backup/Installers/Install macOS Sonoma.app", "23H222", other);
    const InstallerApp catalinaOther = installer("/Volumes/X/Install macOS Catalina.app", "19H15", other);
    const InstallerApp catalinaApps = installer("/Applications/Install macOS Catalina.app", "19H15", apps);
    const InstallerApp unknown1 = installer("/Applications/Install macOS A.app", "Unknown", apps);
    const InstallerApp unknown2 = installer("/Users/me/Downloads/Install macOS B.app", "Unknown", downloads);
    const InstallerApp empty1 = installer("/Applications/Install macOS C.app", "", apps);
    const InstallerApp empty2 = installer("/Volumes/X/Install macOS D.app", "", other);
    const InstallerApp lowerUnknown1 = installer("/Volumes/X/Install macOS E.app", "unknown", other);
    const InstallerApp lowerUnknown2 = installer("/Volumes/Y/Install macOS E.app", "unknown", other);

    struct Case {
        const char *what;
        QList<InstallerApp> list;
        QSet<QString> duplicates;
        QList<InstallerApp> toRemove;
    };
    const Case cases[] = {
        {"no installers", {}, {}, {}},
        {"one copy of each build", {sonomaApps, catalinaOther}, {}, {}},
        {"two unknown builds are no copies", {unknown1, unknown2}, {}, {}},
        {"two empty builds are no copies", {empty1, empty2}, {}, {}},
        {"only the exact text Unknown is unknown", {lowerUnknown1, lowerUnknown2}, {"unknown"}, {lowerUnknown2}},
        {"three places: Applications is kept",
         {sonomaDownloads, sonomaOther, sonomaApps},
         {"23H222"},
         {sonomaDownloads, sonomaOther}},
        {"two Downloads copies: the first listed is kept", {sonomaDownloads2, sonomaDownloads}, {"23H222"}, {sonomaDownloads}},
        {"Downloads before another place", {sonomaOther, sonomaDownloads2}, {"23H222"}, {sonomaOther}},
        {"several builds, in the order of their first copy",
         {catalinaOther, sonomaOther, unknown1, catalinaApps, sonomaApps, unknown2, sonomaDownloads},
         {"23H222", "19H15"},
         {catalinaOther, sonomaDownloads, sonomaOther}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(InstallerLibraryView::duplicateBuilds(c.list), c.duplicates) << c.what;
        EXPECT_EQ(paths(InstallerLibraryView::copiesToRemove(c.list)), paths(c.toRemove)) << c.what;
    }
}

TEST(InstallerLibraryView, DetailsAndFolderLines)
{
    struct Case {
        const char *version;
        const char *build;
        qint64 size;
        InstallerSource source;
        const char *expected;
    };
    const Case cases[] = {
        {"14.7.1", "23H222", 13'300'000'000, InstallerSource::applications,
         "macOS 14.7.1 (23H222) · 13.3 GB · Applications Folder"},
        {"10.11.6", "15G31", 6'210'000'000, InstallerSource::downloads, "macOS 10.11.6 (15G31) · 6.21 GB · Downloads Folder"},
        {"OS X 10.8.5", "12F45", 4'400'000'000, InstallerSource::other, "OS X 10.8.5 (12F45) · 4.4 GB · Other Locations"},
        {"Unknown", "Unknown", 0, InstallerSource::other, "Unknown (Unknown) · Zero KB · Other Locations"},
        {"15.0", "", 2'000'000'000'000, InstallerSource::applications, "macOS 15.0 () · 2,000 GB · Applications Folder"},
    };
    for (const Case &c : cases) {
        const InstallerApp i = installer("/Applications/Install macOS X.app", c.build, c.source, c.size, c.version);
        EXPECT_EQ(InstallerLibraryView::detailsLine(i), QString::fromUtf8(c.expected)) << c.expected;
    }

    // The folder in its macOS form: inside a simulated Mac, without its root.
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const std::pair<QString, QString> folders[] = {
        {world.path("/Applications/Install macOS Sonoma.app"), "/Applications"},
        {world.path("/Volumes/Backup/Installers/Old/Install macOS Sonoma.app"), "/Volumes/Backup/Installers/Old"},
        {"/elsewhere/Install macOS Sonoma.app", "/elsewhere"},
    };
    for (const auto &[path, folder] : folders)
        EXPECT_EQ(InstallerLibraryView::folderPath(installer(path, "23H222", InstallerSource::other)), folder);
}

TEST(InstallerLibraryView, CheckLines)
{
    struct Case {
        const char *what;
        bool checking;
        std::optional<Report> report;
        CheckLine expected;
    };
    const QString checkingText =
        QStringLiteral("Checking every file against Apple's signature — this can take a minute or two…");
    const QString triangle = QStringLiteral("exclamationmark.triangle.fill");
    const Case cases[] = {
        {"never checked", false, std::nullopt, CheckLine{}},
        {"checking", true, std::nullopt, CheckLine{CheckLine::Kind::checking, {}, {}, checkingText, false}},
        {"checking again over an earlier report", true, Report{true, kIntact, false},
         CheckLine{CheckLine::Kind::checking, {}, {}, checkingText, false}},
        {"intact", false, Report{true, kIntact, false},
         CheckLine{CheckLine::Kind::report, "checkmark.seal.fill", ViewStyle::systemGreen(), kIntact, false}},
        {"modified", false, Report{false, kModified, false},
         CheckLine{CheckLine::Kind::report, triangle, ViewStyle::systemOrange(), kModified, false}},
        {"expired certificate", false, Report{false, kExpired, true},
         CheckLine{CheckLine::Kind::report, triangle, ViewStyle::systemOrange(), kExpired, true}},
    };
    for (const Case &c : cases) {
        const CheckLine got = InstallerLibraryView::checkLine(c.checking, c.report);
        EXPECT_EQ(got, c.expected) << c.what;
        if (got.kind == CheckLine::Kind::report) {
            EXPECT_TRUE(SymbolIcon::exists(got.symbol)) << c.what;
        }
    }
}

TEST(InstallerLibraryView, RowActionsAndAlerts)
{
    const InstallerLibraryRow::Actions actions = InstallerLibraryView::rowActions(QStringLiteral("Install macOS Sonoma"));
    const struct {
        InstallerLibraryRow::Action got;
        InstallerLibraryRow::Action expected;
    } rows[] = {
        {actions.check, {"checkmark.shield", "Check integrity", "Check integrity of Install macOS Sonoma", false}},
        {actions.reveal, {"folder", "Show in Finder", "Show Install macOS Sonoma in Finder", false}},
        {actions.trash, {"trash", "Move to Trash", "Move Install macOS Sonoma to the Trash", true}},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.got.symbol, r.expected.symbol);
        EXPECT_EQ(r.got.toolTip, r.expected.toolTip);
        EXPECT_EQ(r.got.accessibleName, r.expected.accessibleName);
        EXPECT_EQ(r.got.destructive, r.expected.destructive) << r.expected.symbol.toStdString();
        EXPECT_TRUE(SymbolIcon::exists(r.got.symbol)) << r.expected.symbol.toStdString();
    }
    EXPECT_TRUE(SymbolIcon::exists(QStringLiteral("tray")));

    const InstallerApp one = installer("/Users/me/Downloads/Install macOS Sonoma.app", "23H222", InstallerSource::downloads,
                                       13'300'000'000);
    const InstallerApp two = installer("/Volumes/Backup/Installers/Install macOS Sonoma.app", "23H222",
                                       InstallerSource::other, 13'300'000'000);
    const InstallerApp three = installer("/Volumes/X/Install OS X El Capitan.app", "15G31", InstallerSource::other,
                                         6'210'000'000);
    struct Case {
        QList<InstallerApp> list;
        const char *message;
        const char *informative;
    };
    const Case cases[] = {
        {{one},
         "Move Install macOS Sonoma to the Trash?",
         "• Install macOS Sonoma — /Users/me/Downloads\n\nThis frees 13.3 GB once the Trash is emptied."},
        {{one, two},
         "Move 2 installers to the Trash?",
         "• Install macOS Sonoma — /Users/me/Downloads\n• Install macOS Sonoma — /Volumes/Backup/Installers\n\n"
         "This frees 26.6 GB once the Trash is emptied."},
        {{three, one, two},
         "Move 3 installers to the Trash?",
         "• Install OS X El Capitan — /Volumes/X\n• Install macOS Sonoma — /Users/me/Downloads\n"
         "• Install macOS Sonoma — /Volumes/Backup/Installers\n\nThis frees 32.81 GB once the Trash is emptied."},
    };
    for (const Case &c : cases) {
        const ModalAlert::Request r = InstallerLibraryView::trashConfirmation(c.list);
        EXPECT_EQ(r.messageText, QString::fromUtf8(c.message));
        EXPECT_EQ(r.informativeText, QString::fromUtf8(c.informative));
        EXPECT_EQ(r.buttons, QStringList({"Move to Trash", "Cancel"}));
        EXPECT_EQ(r.style, ModalAlert::Style::Warning);
    }
    const ModalAlert::Request failures =
        InstallerLibraryView::trashFailures({QStringLiteral("A: gone"), QStringLiteral("B: locked")});
    EXPECT_EQ(failures.messageText, QStringLiteral("Some installers couldn't be moved to the Trash"));
    EXPECT_EQ(failures.informativeText, QStringLiteral("A: gone\nB: locked"));
    EXPECT_EQ(failures.buttons, QStringList({"OK"}));
}

// ---- the sheet on a simulated Mac ------------------------------------------------

// The four samples in /Applications, a copy of the Sonoma sample in
// Downloads and one in an added folder, scanned by the application state.
class LibraryOnMac : public ::testing::Test
{
protected:
    static constexpr const char *kAddedFolder = "/Volumes/Backup/Installers";

    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        UserDefaults::standard().setStringArray(AppSettings::Keys::customInstallerFolders, {kAddedFolder});
        downloadsCopy = addSonoma(SystemPaths::unmap(SystemPaths::downloads()));
        addedCopy = addSonoma(kAddedFolder);
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
        state = std::make_unique<AppState>();
        waitForScan(6);
    }
    void TearDown() override
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));
        EXPECT_TRUE(Dispatch::waitForGlobalIdle());
        QTest::qWait(20);
        state.reset();
        ModalAlert::setCurrent(nullptr);
        UserDefaults::standard().clear();
    }

    QString addSonoma(const QString &macFolder)
    {
        QDir().mkpath(world.path(macFolder));
        const MacWorld::Result r = world.macsim({QStringLiteral("add-installer"), QStringLiteral("sonoma"), world.path(macFolder)});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromUtf8(r.out).trimmed();
    }

    void waitForScan(qsizetype count)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning() && state->installers().size() == count; }, 30000))
            << state->installers().size();
    }

    QStringList rowPaths(InstallerLibraryView &view) const
    {
        QStringList out;
        for (InstallerLibraryRow *r : view.rows())
            out.append(r->installer().path());
        return out;
    }

    InstallerLibraryRow *rowNamed(InstallerLibraryView &view, const QString &name) const
    {
        for (InstallerLibraryRow *r : view.rows())
            if (r->installer().name() == name)
                return r;
        return nullptr;
    }

    QString trashed(const QString &name) const
    {
        return SystemPaths::home() + QStringLiteral("/.Trash/") + name;
    }

    MacWorld world;
    QString downloadsCopy;
    QString addedCopy;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
    std::unique_ptr<AppState> state;
};

TEST_F(LibraryOnMac, ListsNewestFirstWithTheDuplicates)
{
    InstallerLibraryView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.size(), ToolSheet::librarySize);
    EXPECT_EQ(view.title(), QStringLiteral("Installer Library"));
    EXPECT_EQ(view.subtitle(), InstallerLibraryView::subtitleText(state->installers()));
    EXPECT_TRUE(view.subtitle().startsWith(QStringLiteral("6 installers using "))) << view.subtitle().toStdString();
    EXPECT_EQ(view.emptyState(), nullptr);

    const QString sonoma = world.path("/Applications/Install macOS Sonoma.app");
    EXPECT_EQ(rowPaths(view),
              QStringList({sonoma, downloadsCopy, addedCopy, world.path("/Applications/Install macOS Catalina.app"),
                           world.path("/Applications/Install OS X El Capitan.app"),
                           world.path("/Applications/Install OS X Mountain Lion.app")}));
    const QString folders[] = {"/Applications", SystemPaths::unmap(SystemPaths::downloads()), kAddedFolder,
                               "/Applications", "/Applications", "/Applications"};
    const QList<InstallerLibraryRow *> rows = view.rows();
    ASSERT_EQ(rows.size(), 6);
    for (int i = 0; i < rows.size(); ++i) {
        InstallerLibraryRow *r = rows[i];
        SCOPED_TRACE(r->installer().path().toStdString());
        EXPECT_EQ(r->nameLabel()->text(), r->installer().name());
        // The three Sonoma copies carry the badge, the others do not.
        EXPECT_EQ(r->badge() != nullptr, i < 3);
        EXPECT_EQ(r->detailsLabel()->text(), InstallerLibraryView::detailsLine(r->installer()));
        EXPECT_EQ(r->folderLabel()->text(), folders[i]);
        EXPECT_FALSE(r->checkLineWidget()->isVisible());
        EXPECT_TRUE(r->checkButton()->isEnabled());
        EXPECT_EQ(r->checkButton()->toolTip(), QStringLiteral("Check integrity"));
        EXPECT_EQ(r->trashButton()->accessibleName(), QStringLiteral("Move ") + r->installer().name() + " to the Trash");
    }
    EXPECT_EQ(rows[0]->detailsLabel()->text(), QStringLiteral("macOS 14.7.1 (23H222) · ") +
                                                  ByteCount::gigabytes(rows[0]->installer().size()) +
                                                  QStringLiteral(" · Applications Folder"));
    EXPECT_EQ(rows[0]->badge()->text(), QStringLiteral("Duplicate"));
    EXPECT_TRUE(view.removeDuplicatesButton()->isEnabled());
    EXPECT_TRUE(view.closeButton()->isDefault());
    saveScreenshot(&view, QStringLiteral("installer-library"));
}

TEST_F(LibraryOnMac, RemoveDuplicateCopies)
{
    InstallerLibraryView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy scans(state.get(), &AppState::isScanningChanged);

    // Cancel: asked, nothing moved, no rescan.
    scripted->answers.push_back({1, false});
    view.removeDuplicatesButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->asked.size() == 1; }, 5000));
    const ModalAlert::Request asked = scripted->asked.first();
    EXPECT_EQ(asked.messageText, QStringLiteral("Move 2 installers to the Trash?"));
    EXPECT_EQ(asked.informativeText,
              QStringLiteral("• Install macOS Sonoma — ") + SystemPaths::unmap(SystemPaths::downloads()) +
                  QStringLiteral("\n• Install macOS Sonoma — ") + kAddedFolder + QStringLiteral("\n\nThis frees ") +
                  ByteCount::fileSize(2 * state->installers().first().size()) +
                  QStringLiteral(" once the Trash is emptied."));
    QTest::qWait(20);
    EXPECT_TRUE(QFileInfo::exists(downloadsCopy));
    EXPECT_TRUE(QFileInfo::exists(addedCopy));
    EXPECT_EQ(scans.count(), 0);
    EXPECT_EQ(state->installers().size(), 6);

    // Move to Trash: both copies go into the Trash, the list is rescanned.
    scripted->answers.push_back({0, false});
    view.removeDuplicatesButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->asked.size() == 2; }, 5000));
    EXPECT_FALSE(QFileInfo::exists(downloadsCopy));
    EXPECT_FALSE(QFileInfo::exists(addedCopy));
    EXPECT_TRUE(QFileInfo::exists(trashed("Install macOS Sonoma.app")));
    EXPECT_TRUE(QFileInfo::exists(trashed("Install macOS Sonoma 2.app")));
    EXPECT_TRUE(QFileInfo::exists(world.path("/Applications/Install macOS Sonoma.app")));
    EXPECT_GE(scans.count(), 1);
    waitForScan(4);
    EXPECT_EQ(scripted->asked.size(), 2); // no failure report
    EXPECT_EQ(view.rows().size(), 4);
    EXPECT_TRUE(view.subtitle().startsWith(QStringLiteral("4 installers using ")));
    for (InstallerLibraryRow *r : view.rows())
        EXPECT_EQ(r->badge(), nullptr) << r->installer().path().toStdString();
    EXPECT_FALSE(view.removeDuplicatesButton()->isEnabled());
}

TEST_F(LibraryOnMac, TrashFailuresAndTheSelection)
{
    InstallerLibraryView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QList<InstallerApp> listed = state->installers();
    const InstallerApp catalina = *std::find_if(listed.cbegin(), listed.cend(), [](const InstallerApp &i) {
        return i.name() == QLatin1String("Install macOS Catalina");
    });
    const InstallerApp inDownloads = listed.at(1);
    ASSERT_EQ(inDownloads.path(), downloadsCopy);

    // A bundle deleted after the scan: named with its reason; the other is
    // trashed; a selection that is not among them stays.
    state->setSelectedInstaller(catalina);
    ASSERT_TRUE(QDir(addedCopy).removeRecursively());
    const InstallerApp gone = listed.at(2);
    scripted->answers.push_back({0, false});
    view.moveToTrash({gone, inDownloads});
    ASSERT_EQ(scripted->asked.size(), 2);
    EXPECT_EQ(scripted->asked[0].messageText, QStringLiteral("Move 2 installers to the Trash?"));
    EXPECT_EQ(scripted->asked[1].messageText, QStringLiteral("Some installers couldn't be moved to the Trash"));
    EXPECT_EQ(scripted->asked[1].informativeText,
              QStringLiteral("Install macOS Sonoma: The file “Install macOS Sonoma.app” doesn’t exist."));
    EXPECT_EQ(scripted->asked[1].buttons, QStringList({"OK"}));
    EXPECT_FALSE(QFileInfo::exists(downloadsCopy));
    EXPECT_TRUE(QFileInfo::exists(trashed("Install macOS Sonoma.app")));
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(*state->selectedInstaller(), catalina);
    waitForScan(4);

    // Trashing the selected installer clears the selection, from the row's
    // button.
    InstallerLibraryRow *row = rowNamed(view, "Install macOS Catalina");
    ASSERT_NE(row, nullptr);
    scripted->answers.push_back({0, false});
    row->trashButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted->asked.size() == 3; }, 5000));
    EXPECT_EQ(scripted->asked[2].messageText, QStringLiteral("Move Install macOS Catalina to the Trash?"));
    EXPECT_FALSE(state->selectedInstaller().has_value());
    EXPECT_TRUE(QFileInfo::exists(trashed("Install macOS Catalina.app")));
    waitForScan(3);
    EXPECT_EQ(scripted->asked.size(), 3);

    // Nothing to trash asks nothing.
    view.moveToTrash({});
    EXPECT_EQ(scripted->asked.size(), 3);
}

TEST_F(LibraryOnMac, SignatureChecks)
{
    const QList<InstallerApp> listed = state->installers();
    const InstallerApp intact = listed.at(0);
    const InstallerApp modified = listed.at(1);
    const InstallerApp expired = listed.at(2);
    ASSERT_EQ(world.macsim({"damage-installer", modified.path(), "modify"}).exitCode, 0);
    ASSERT_EQ(world.macsim({"damage-installer", expired.path(), "expire-certificate"}).exitCode, 0);

    InstallerLibraryView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    InstallerLibraryRow *intactRow = view.row(intact.url());
    InstallerLibraryRow *modifiedRow = view.row(modified.url());
    InstallerLibraryRow *expiredRow = view.row(expired.url());
    ASSERT_TRUE(intactRow && modifiedRow && expiredRow);

    // While a check runs: its button disabled, the spinner line shown; the
    // other rows untouched.
    intactRow->checkButton()->click();
    EXPECT_TRUE(view.checking().contains(intact.url()));
    EXPECT_FALSE(intactRow->checkButton()->isEnabled());
    EXPECT_TRUE(intactRow->checkLineWidget()->isVisible());
    EXPECT_TRUE(intactRow->spinner()->isVisible());
    EXPECT_EQ(intactRow->checkText()->text(),
              QStringLiteral("Checking every file against Apple's signature — this can take a minute or two…"));
    EXPECT_TRUE(modifiedRow->checkButton()->isEnabled());
    EXPECT_FALSE(modifiedRow->checkLineWidget()->isVisible());
    // Several checks at once.
    modifiedRow->checkButton()->click();
    expiredRow->checkButton()->click();
    EXPECT_EQ(view.checking().size(), 3);
    QTest::qWait(20); // the layouts, for the picture
    saveScreenshot(&view, QStringLiteral("installer-library-checking"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return view.checking().isEmpty(); }, 60000));
    EXPECT_EQ(view.checkResults().value(intact.url()), Report({true, kIntact, false}));
    EXPECT_EQ(view.checkResults().value(modified.url()), Report({false, kModified, false}));
    EXPECT_EQ(view.checkResults().value(expired.url()), Report({false, kExpired, true}));
    const struct {
        InstallerLibraryRow *row;
        QString text;
        bool fix;
    } shown[] = {{intactRow, kIntact, false}, {modifiedRow, kModified, false}, {expiredRow, kExpired, true}};
    for (const auto &s : shown) {
        SCOPED_TRACE(s.text.toStdString());
        EXPECT_TRUE(s.row->checkButton()->isEnabled());
        EXPECT_FALSE(s.row->spinner()->isVisible());
        EXPECT_TRUE(s.row->checkSymbol()->isVisible());
        EXPECT_EQ(s.row->checkText()->text(), s.text);
        EXPECT_EQ(s.row->checkLineWidget()->accessibleName(), s.text);
        EXPECT_EQ(s.row->fixButton()->isVisible(), s.fix);
    }
    EXPECT_FALSE(view.rows().last()->checkLineWidget()->isVisible());
    // Each report is as high as its wrapped text once the layouts have run.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(std::begin(shown), std::end(shown), [](const auto &s) {
            return s.row->checkText()->height() == s.row->checkText()->heightForWidth(s.row->checkText()->width());
        });
    }, 2000));
    saveScreenshot(&view, QStringLiteral("installer-library-checked"));

    // "How to fix…" asks for the certificate help of that installer.
    expiredRow->fixButton()->click();
    ASSERT_TRUE(state->activeSheet().has_value());
    EXPECT_EQ(state->activeSheet()->kind, AppSheet::Kind::certificateHelp);
    EXPECT_EQ(state->activeSheet()->installer, expired);

    // A rescan keeps the reports of the installers still listed.
    state->scanForInstallers(true);
    waitForScan(6);
    ASSERT_NE(view.row(intact.url()), nullptr);
    EXPECT_EQ(view.row(intact.url())->checkText()->text(), kIntact);
}

TEST_F(LibraryOnMac, ACheckOutlivesItsSheet)
{
    auto view = std::make_unique<InstallerLibraryView>(state.get());
    view->show();
    view->rows().first()->checkButton()->click();
    ASSERT_EQ(view->checking().size(), 1);
    view.reset();
    // The report arrives for a sheet that is gone and is dropped.
    EXPECT_TRUE(Dispatch::waitForGlobalIdle());
    QTest::qWait(50);

    // A new sheet starts without reports.
    InstallerLibraryView again(state.get());
    EXPECT_TRUE(again.checking().isEmpty());
    EXPECT_TRUE(again.checkResults().isEmpty());
}

TEST_F(LibraryOnMac, EmptyStateAndLongTexts)
{
    InstallerLibraryView view(state.get());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QList<InstallerApp> listed = state->installers();

    state->setInstallers({});
    ASSERT_NE(view.emptyState(), nullptr);
    EXPECT_TRUE(view.rows().isEmpty());
    EXPECT_EQ(view.subtitle(), QStringLiteral("0 installers using Zero KB"));
    EXPECT_FALSE(view.removeDuplicatesButton()->isEnabled());
    QTest::qWait(0);
    QStringList texts;
    for (QLabel *l : view.emptyState()->findChildren<QLabel *>())
        if (!l->text().isEmpty())
            texts.append(l->text());
    EXPECT_EQ(texts, QStringList({"No installers found", "Download one from the Downloader, or add one from Finder."}));
    // Centred in the content area.
    const QRect area(0, view.headerDivider()->geometry().bottom() + 1, view.width(),
                     view.footerDivider()->y() - view.headerDivider()->geometry().bottom() - 1);
    const QRect box(view.emptyState()->mapTo(&view, QPoint(0, 0)), view.emptyState()->size());
    EXPECT_LE(std::abs(box.center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(box.center().y() - area.center().y()), 1);
    saveScreenshot(&view, QStringLiteral("installer-library-empty"));

    // One installer: no "s"; a long folder shortened in the middle on one
    // line; a long report wraps.
    const QString deep = QStringLiteral("/Volumes/Backup/Installers/") + QString(QStringLiteral("Nested Folder/")).repeated(12)
        + QStringLiteral("Install macOS Sonoma.app");
    state->setInstallers({installer(world.path(deep), "23H222", InstallerSource::other)});
    EXPECT_TRUE(view.subtitle().startsWith(QStringLiteral("1 installer using "))) << view.subtitle().toStdString();
    ASSERT_EQ(view.rows().size(), 1);
    InstallerLibraryRow *row = view.rows().first();
    QTest::qWait(0);
    view.layout()->activate();
    ElidedLabel *folder = row->folderLabel();
    const QString full = deep.section(QLatin1Char('/'), 0, -2);
    EXPECT_EQ(folder->text(), full);
    const QString shownFolder = folder->shownText();
    EXPECT_NE(shownFolder, full);
    EXPECT_TRUE(shownFolder.startsWith(QStringLiteral("/Volumes/Backup"))) << shownFolder.toStdString();
    EXPECT_TRUE(shownFolder.endsWith(QStringLiteral("Nested Folder"))) << shownFolder.toStdString();
    EXPECT_TRUE(shownFolder.contains(QChar(0x2026)));
    EXPECT_EQ(folder->height(), folder->fontMetrics().height());
    EXPECT_LE(row->mapTo(&view, QPoint(row->width(), 0)).x(), view.width());

    const QString longSummary = QStringLiteral("Signature check failed: ") + QString(QStringLiteral("a very long reason ")).repeated(12);
    row->setCheckLine(InstallerLibraryView::checkLine(false, Report{false, longSummary, false}));
    // The row grows once the layouts up to the list have run.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return row->checkText()->height() >= 2 * row->checkText()->fontMetrics().lineSpacing(); }, 2000));
    EXPECT_EQ(row->checkText()->height(), row->checkText()->heightForWidth(row->checkText()->width()));
    EXPECT_LE(row->checkText()->mapTo(&view, QPoint(row->checkText()->width(), 0)).x(), view.width());
    saveScreenshot(&view, QStringLiteral("installer-library-long-texts"));

    // A very long name ends in "…" and leaves room for its badge and the
    // row's buttons.
    const QString longName = QStringLiteral(
        "Install macOS Sequoia Developer Beta for Testing on Several Machines Copy 2 (Renamed by Hand)");
    state->setInstallers({installer(world.path(QStringLiteral("/Applications/") + longName + QStringLiteral(".app")),
                                    "24A335", InstallerSource::applications),
                          installer(world.path(QStringLiteral("/Users/Shared/Install macOS Sequoia.app")), "24A335",
                                    InstallerSource::other)});
    InstallerLibraryView sheet(state.get());
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    ASSERT_EQ(sheet.rows().size(), 2);
    InstallerLibraryRow *longRow = sheet.rows().first();
    const auto rightEdge = [&](QWidget *w) { return w->mapTo(&sheet, QPoint(w->width(), 0)).x(); };
    ElidedLabel *name = longRow->nameLabel();
    EXPECT_EQ(name->text(), longName);
    EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026))) << name->shownText().toStdString();
    EXPECT_TRUE(longName.startsWith(name->shownText().chopped(1))) << name->shownText().toStdString();
    EXPECT_LE(name->fontMetrics().horizontalAdvance(name->shownText()), name->width());
    ASSERT_NE(longRow->badge(), nullptr);
    EXPECT_GE(longRow->badge()->x(), name->geometry().right());
    EXPECT_LE(rightEdge(longRow->trashButton()), rightEdge(longRow));
    EXPECT_LE(rightEdge(longRow), sheet.width());
    EXPECT_EQ(sheet.rows().last()->nameLabel()->shownText(), QStringLiteral("Install macOS Sequoia"));
    saveScreenshot(&sheet, QStringLiteral("installer-library-long-name"));
    state->setInstallers(listed);
}

TEST_F(LibraryOnMac, InTheMainWindow)
{
    MainWindowViews::clear();
    registerMainWindowViews();
    // A stand-in for the certificate help, to see it take the library's place.
    std::optional<AppSheet> helpFor;
    MainWindowViews::setFactory(MainWindowView::certificateHelpSheet, [&](const ViewContext &c, QWidget *parent) {
        helpFor = c.sheet;
        return new QLabel(QStringLiteral("help"), parent);
    });
    std::unique_ptr<QMainWindow> window(ContentView::makeMainWindow(state.get()));
    auto *content = qobject_cast<ContentView *>(window->centralWidget());
    ASSERT_NE(content, nullptr);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // Return closes the library and leaves no sheet.
    state->setActiveSheet(AppSheet::library());
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->toolSheet() && content->toolSheet()->isVisible(); }, 5000));
    QDialog *dialog = content->toolSheet();
    auto *library = dialog->findChild<InstallerLibraryView *>();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(dialog->size(), ToolSheet::librarySize);
    EXPECT_EQ(library->rows().size(), 6);
    // The rows are laid out on the card, not listed with no room to show.
    EXPECT_GT(library->rows().first()->height(), 0);
    EXPECT_FALSE(library->rows().first()->visibleRegion().isEmpty());
    saveScreenshot(dialog, QStringLiteral("installer-library-sheet"));
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->toolSheet(); }, 5000));
    EXPECT_FALSE(state->activeSheet().has_value());

    // Close does the same.
    state->setActiveSheet(AppSheet::library());
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->toolSheet() && content->toolSheet()->isVisible(); }, 5000));
    content->toolSheet()->findChild<InstallerLibraryView *>()->closeButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->toolSheet(); }, 5000));
    EXPECT_FALSE(state->activeSheet().has_value());

    // "How to fix…" shows the certificate help for that installer in place
    // of the library.
    const InstallerApp expired = state->installers().at(1);
    ASSERT_EQ(world.macsim({"damage-installer", expired.path(), "expire-certificate"}).exitCode, 0);
    state->setActiveSheet(AppSheet::library());
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->toolSheet() && content->toolSheet()->isVisible(); }, 5000));
    QPointer<QDialog> librarySheet = content->toolSheet();
    library = librarySheet->findChild<InstallerLibraryView *>();
    library->row(expired.url())->checkButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return library->checking().isEmpty(); }, 60000));
    QToolButton *fix = library->row(expired.url())->fixButton();
    ASSERT_TRUE(fix->isVisible());
    fix->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return helpFor.has_value() && content->toolSheet(); }, 5000));
    EXPECT_EQ(helpFor->kind, AppSheet::Kind::certificateHelp);
    EXPECT_EQ(helpFor->installer, expired);
    EXPECT_NE(content->toolSheet(), librarySheet.data());
    EXPECT_TRUE(content->toolSheet()->findChild<InstallerLibraryView *>() == nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return librarySheet.isNull(); }, 5000));
    content->toolSheet()->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->toolSheet(); }, 5000));
    EXPECT_FALSE(state->activeSheet().has_value());

    window.reset();
    MainWindowViews::clear();
}
