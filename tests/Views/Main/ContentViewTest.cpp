// The main window on a simulated Mac: the installer list, the detail
// column's placeholders, tasks mode, the downloader widening, drops, the
// application alert, the sheets and the tasks popover. Saves screenshots
// into <build>/screenshots.
#include "Views/Main/ContentView.h"

#include "Operations/AppState.h"
#include "Platform/ModalAlert.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/AppEvents.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/FirstLaunchKeychainView.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/NoInstallerSelectedView.h"
#include "Views/Main/ScanningProgressView.h"
#include "Views/Main/SidebarView.h"
#include "Views/Main/ToolbarButton.h"
#include "Views/Main/UnifiedActionButton.h"
#include "support/MacWorld.h"
#include "support/Screenshots.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>
#include <gtest/gtest.h>

namespace {

// The section titles and installer names of the list, in order; section
// titles in square brackets.
QStringList listed(SidebarView *sidebar)
{
    QStringList out;
    QListWidget *list = sidebar->list();
    for (int i = 0; i < list->count(); ++i) {
        const QVariant value = list->item(i)->data(Qt::UserRole);
        out.append(value.isValid() ? value.value<InstallerApp>().name()
                                   : QLatin1Char('[') + list->item(i)->text() + QLatin1Char(']'));
    }
    return out;
}

class ContentViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
        MainWindowViews::clear();
        state = std::make_unique<AppState>();
        window.reset(ContentView::makeMainWindow(state.get()));
        content = qobject_cast<ContentView *>(window->centralWidget());
        ASSERT_NE(content, nullptr);
        window->move(100, 100);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // The state's start-up scan runs on a background thread that must
        // not outlive it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning(); }, 30000));
        QTest::qWait(20);
        window.reset();
        state.reset();
        MainWindowViews::clear();
        ModalAlert::setCurrent(nullptr);
        UserDefaults::standard().clear();
    }

    void waitForScan()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->installers().size() >= 4 && !state->isScanning(); }, 30000));
        QTest::qWait(50);
    }

    // An alert as wide as a Mac's, with room for its title in a window
    // manager's title bar, and every text in it drawn whole.
    static void expectWhole(QMessageBox *alert)
    {
        QFont bold = alert->font();
        bold.setBold(true);
        EXPECT_GE(alert->width(), 380);
        EXPECT_GE(alert->width(), QFontMetrics(bold).horizontalAdvance(alert->windowTitle()) + 150);
        for (QLabel *label : alert->findChildren<QLabel *>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_GE(label->height(), needed) << label->text().toStdString();
            EXPECT_LE(label->geometry().right(), alert->width()) << label->text().toStdString();
            if (!label->wordWrap()) {
                EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                    << label->text().toStdString();
            }
        }
    }

    // The alert the window shows, once it has opened.
    QMessageBox *waitForAlert()
    {
        if (!QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible(); }, 5000))
            return nullptr;
        return content->alertBox();
    }

    static QAbstractButton *buttonNamed(QMessageBox *box, const QString &text)
    {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    QString addSampleInstaller(const QString &kind, const QString &macFolder)
    {
        QDir().mkpath(world.path(macFolder));
        const MacWorld::Result r = world.macsim({QStringLiteral("add-installer"), kind, world.path(macFolder)});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromUtf8(r.out).trimmed();
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QMainWindow> window;
    ContentView *content = nullptr;
};

} // namespace

TEST_F(ContentViewTest, FreshFrameFlagsAndWindow)
{
    ContentViewState *flags = content->viewState();
    EXPECT_TRUE(flags->isSidebarVisible());
    EXPECT_FALSE(flags->showingPreferences());
    EXPECT_FALSE(flags->showingDownloader());
    EXPECT_FALSE(flags->showingTasks());
    EXPECT_FALSE(flags->showingActiveTasks());
    EXPECT_FALSE(flags->isResizingForDownloader);
    EXPECT_EQ(flags->lastActiveTaskCount, 0);
    EXPECT_EQ(window->size(), QSize(1000, 640));
    EXPECT_EQ(window->minimumSize(), QSize(950, 600));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Fernolith"));
    EXPECT_EQ(window->findChild<MainToolbar *>(), content->toolBar());
    EXPECT_EQ(content->sidebar()->width(), 300);
}

TEST_F(ContentViewTest, DemoWorldListsInstallersBySource)
{
    waitForScan();
    EXPECT_EQ(listed(content->sidebar()),
              QStringList({"[Applications]", "Install macOS Sonoma", "Install macOS Catalina", "Install OS X El Capitan",
                           "Install OS X Mountain Lion"}));
    // The newest is selected, and its row is the current one.
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install macOS Sonoma"));
    EXPECT_EQ(content->sidebar()->list()->currentRow(), 1);
    EXPECT_EQ(content->currentDetail(), ContentViewRules::Detail::mainView);
    saveScreenshot(window.get(), QStringLiteral("main-window"));

    // Clicking a row selects its installer.
    QListWidget *list = content->sidebar()->list();
    const QRect rowRect = list->visualItemRect(list->item(3));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect.center());
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install OS X El Capitan"));

    // "Add Folder…": the chosen folder gets its own section after the rescan.
    addSampleInstaller(QStringLiteral("catalina"), QStringLiteral("/Users/Shared/Installers"));
    scripted->panelAnswers.push_back({world.path(QStringLiteral("/Users/Shared/Installers"))});
    QTest::mouseClick(content->sidebar()->addFolderButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed(content->sidebar()).contains(QStringLiteral("[Installers]")); }, 30000));
    const QStringList after = listed(content->sidebar());
    EXPECT_EQ(after.mid(after.indexOf(QStringLiteral("[Installers]"))),
              QStringList({"[Installers]", "Install macOS Catalina"}));
    // A running task makes Tasks blink.
    state->appendTask(state->makeTask());
    saveScreenshot(window.get(), QStringLiteral("main-window-folder-section"));
}

TEST_F(ContentViewTest, PlaceholdersAndTheirButtons)
{
    waitForScan();
    // The scanning placeholder only while a scan runs on an empty list.
    const QList<InstallerApp> found = state->installers();
    state->setInstallers({});
    state->setIsScanning(true);
    EXPECT_EQ(content->currentDetail(), ContentViewRules::Detail::scanning);
    EXPECT_EQ(content->currentDetailWidget(), content->scanningView());
    saveScreenshot(window.get(), QStringLiteral("placeholder-scanning"));
    state->setInstallers(found);
    EXPECT_NE(content->currentDetail(), ContentViewRules::Detail::scanning);
    state->setIsScanning(false);

    state->setSelectedInstaller(std::nullopt);
    EXPECT_EQ(content->currentDetail(), ContentViewRules::Detail::noInstallerSelected);
    NoInstallerSelectedView *placeholder = content->noInstallerView();
    EXPECT_EQ(content->currentDetailWidget(), placeholder);
    saveScreenshot(window.get(), QStringLiteral("placeholder-no-installer"));

    // A listed installer: nothing added, the listed one selected.
    scripted->panelAnswers.push_back({world.path(QStringLiteral("/Applications/Install macOS Catalina.app"))});
    QTest::mouseClick(placeholder->applicationButton(), Qt::LeftButton);
    ASSERT_EQ(scripted->panelsShown.size(), 1);
    EXPECT_EQ(scripted->panelsShown[0].title, QStringLiteral("Select macOS Installer"));
    EXPECT_EQ(scripted->panelsShown[0].allowedExtensions, QStringList({"app"}));
    EXPECT_EQ(state->installers().size(), 4);
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(state->selectedInstaller()->name(), QStringLiteral("Install macOS Catalina"));
    EXPECT_EQ(listed(content->sidebar()).at(content->sidebar()->list()->currentRow()),
              QStringLiteral("Install macOS Catalina"));

    // An installer on a drive: appended last, under "Other Locations".
    const QString onStick = addSampleInstaller(QStringLiteral("sonoma"), QStringLiteral("/Volumes/USB Stick"));
    state->setSelectedInstaller(std::nullopt);
    scripted->panelAnswers.push_back({onStick});
    QTest::mouseClick(content->noInstallerView()->applicationButton(), Qt::LeftButton);
    ASSERT_EQ(state->installers().size(), 5);
    EXPECT_EQ(state->installers().last().path(), onStick);
    EXPECT_EQ(state->installers().last().source(), InstallerSource::other);
    EXPECT_EQ(listed(content->sidebar()).mid(5), QStringList({"[Other Locations]", "Install macOS Sonoma"}));

    // Not an installer: the application alert, nothing added.
    const QString bad = world.path(QStringLiteral("/Applications/Calculator.app"));
    QDir().mkpath(bad);
    state->setSelectedInstaller(std::nullopt);
    scripted->panelAnswers.push_back({bad});
    QTest::mouseClick(content->noInstallerView()->applicationButton(), Qt::LeftButton);
    QMessageBox *alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Invalid Installer"));
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("The selected application doesn't appear to be a valid macOS installer."));
    EXPECT_EQ(state->installers().size(), 5);
    EXPECT_FALSE(state->selectedInstaller().has_value());
    expectWhole(alert);
    saveScreenshot(alert, QStringLiteral("application-alert-invalid-installer"));
    QTest::mouseClick(buttonNamed(alert, QStringLiteral("OK")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));

    // A package: its confirmation; Cancel leaves everything as it was.
    const QString package = world.path(QStringLiteral("/Users/Shared/InstallAssistant.pkg"));
    ASSERT_EQ(world.macsim({QStringLiteral("make-package"), package}).exitCode, 0);
    scripted->panelAnswers.push_back({package});
    QTest::mouseClick(content->noInstallerView()->packageButton(), Qt::LeftButton);
    EXPECT_EQ(scripted->panelsShown.last().title, QStringLiteral("Select macOS Installer Package"));
    EXPECT_EQ(scripted->panelsShown.last().allowedExtensions, QStringList({"pkg"}));
    alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Install Package"));
    QTest::mouseClick(buttonNamed(alert, QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));
    EXPECT_FALSE(state->isInstallingPKG());

    // A cancelled panel does nothing.
    QTest::mouseClick(content->noInstallerView()->applicationButton(), Qt::LeftButton);
    EXPECT_EQ(state->installers().size(), 5);
    EXPECT_FALSE(state->isShowingAlert());
}

TEST_F(ContentViewTest, TasksModeFollowsNewTasks)
{
    waitForScan();
    state->setSelectedInstaller(std::nullopt);
    ContentViewState *flags = content->viewState();
    EXPECT_EQ(content->currentDetail(), ContentViewRules::Detail::noInstallerSelected);
    ProgressManager *first = state->makeTask();
    state->appendTask(first);
    EXPECT_TRUE(flags->showingActiveTasks());
    EXPECT_EQ(content->currentDetail(), ContentViewRules::Detail::mainView);
    flags->setShowingActiveTasks(false);
    ProgressManager *second = state->makeTask();
    state->appendTask(second);
    EXPECT_TRUE(flags->showingActiveTasks());
    flags->setShowingActiveTasks(false);
    state->removeTask(second->id()); // 2 -> 1
    EXPECT_FALSE(flags->showingActiveTasks());
    state->appendTask(second); // 1 -> 2
    EXPECT_TRUE(flags->showingActiveTasks());
}

TEST_F(ContentViewTest, DownloadWidensAndNarrowsTheWindow)
{
    ASSERT_EQ(window->width(), 1000);
    ContentViewState *flags = content->viewState();
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Download")), Qt::LeftButton);
    // The pane shows only once the window has widened.
    EXPECT_FALSE(flags->showingDownloader());
    EXPECT_TRUE(flags->isResizingForDownloader);
    ASSERT_TRUE(QTest::qWaitFor([&] { return flags->showingDownloader(); }, 5000));
    EXPECT_EQ(window->width(), 1450);
    EXPECT_FALSE(flags->isResizingForDownloader);
    EXPECT_TRUE(flags->isSidebarVisible());
    ASSERT_NE(content->downloaderPane(), nullptr);
    EXPECT_TRUE(content->downloaderPane()->isVisible());
    EXPECT_EQ(content->downloaderPane()->width(), 450);

    // Closing removes the pane first, then narrows.
    QPointer<QWidget> firstPane = content->downloaderPane();
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Download")), Qt::LeftButton);
    EXPECT_FALSE(flags->showingDownloader());
    EXPECT_EQ(content->downloaderPane(), nullptr);
    EXPECT_TRUE(firstPane.isNull() || !firstPane->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !flags->isResizingForDownloader && window->width() == 1000; }, 5000));
    EXPECT_EQ(window->x(), 100);
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstPane.isNull(); }, 5000));

    // Each opening makes a new pane.
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Download")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return flags->showingDownloader(); }, 5000));
    ASSERT_NE(content->downloaderPane(), nullptr);
    EXPECT_TRUE(content->downloaderPane()->isVisible());
    EXPECT_EQ(content->downloaderPane()->width(), 450);
}

// Presses of the Download button while the window still moves, each case
// from the closed pane in a 1000 wide window: p a press, h the running move
// held halfway, s the move run to its end. Once it settles, the pane shows
// exactly when the presses were odd, in a window 450 wider, and the detail
// column keeps its width.
TEST_F(ContentViewTest, QuickDownloadPressesEndWithThePaneAndTheWidthAgreeing)
{
    ContentViewState *flags = content->viewState();
    QWidget *download = content->toolBar()->button(QStringLiteral("Download"));
    ASSERT_EQ(window->width(), 1000);
    const int closedDetailWidth = content->currentDetailWidget()->width();
    const struct {
        const char *steps;
        bool open;
    } cases[] = {
        {"psphp", true}, // closing turned back before its second step
        {"pp", false},   {"php", false},     {"phphp", true},
        {"psphphp", false}, {"pspp", true},  {"ppp", true},
    };
    auto settle = [&](const std::string &what) {
        QVariantAnimation *running = content->downloaderResizeAnimation();
        if (running && running->state() == QAbstractAnimation::Paused)
            running->resume();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !flags->isResizingForDownloader; }, 5000)) << what;
        QApplication::processEvents();
    };
    auto check = [&](bool open, const std::string &what) {
        EXPECT_EQ(flags->showingDownloader(), open) << what;
        EXPECT_EQ(window->width(), open ? 1450 : 1000) << what;
        EXPECT_EQ(content->downloaderPane() != nullptr && content->downloaderPane()->isVisible(), open) << what;
        if (open && content->downloaderPane()) {
            EXPECT_EQ(content->downloaderPane()->width(), 450) << what;
        }
        // Less only the pane's one-pixel divider.
        EXPECT_GE(content->currentDetailWidget()->width(), closedDetailWidth - (open ? 1 : 0)) << what;
        EXPECT_TRUE(flags->isSidebarVisible()) << what;
    };
    for (const auto &c : cases) {
        const std::string what = std::string("steps ") + c.steps;
        for (const char step : std::string(c.steps)) {
            if (step == 'p') {
                QTest::mouseClick(download, Qt::LeftButton);
            } else if (step == 'h') {
                QVariantAnimation *running = content->downloaderResizeAnimation();
                ASSERT_NE(running, nullptr) << what;
                ASSERT_EQ(running->state(), QAbstractAnimation::Running) << what;
                running->pause();
                running->setCurrentTime(running->duration() / 2);
                EXPECT_GT(window->width(), 1000) << what << ": halfway";
                EXPECT_LT(window->width(), 1450) << what << ": halfway";
            } else {
                settle(what);
            }
        }
        settle(what);
        check(c.open, what);
        if (c.open) {
            QTest::mouseClick(download, Qt::LeftButton);
            settle(what + " and one more");
            check(false, what + " and one more");
        }
    }
}

TEST_F(ContentViewTest, ResizingBringsBackAHiddenSidebar)
{
    ContentViewState *flags = content->viewState();
    QTest::mouseClick(content->toolBar()->sidebarToggle(), Qt::LeftButton);
    EXPECT_FALSE(flags->isSidebarVisible());
    EXPECT_FALSE(content->sidebar()->isVisible());
    window->resize(1100, 640);
    EXPECT_TRUE(QTest::qWaitFor([&] { return flags->isSidebarVisible(); }, 2000));
    EXPECT_TRUE(content->sidebar()->isVisible());
}

TEST_F(ContentViewTest, DropTakesTheFirstFileOnly)
{
    waitForScan();
    const QString first = addSampleInstaller(QStringLiteral("catalina"), QStringLiteral("/Volumes/USB Stick"));
    const QString second = addSampleInstaller(QStringLiteral("elcapitan"), QStringLiteral("/Volumes/Backup"));
    QMimeData two;
    two.setUrls({QUrl(QStringLiteral("https://example.invalid/x.app")), QUrl::fromLocalFile(first),
                 QUrl::fromLocalFile(second)});
    EXPECT_TRUE(content->handleDrop(&two));
    // Added on a later turn of the event loop.
    EXPECT_EQ(state->installers().size(), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->installers().size() == 5; }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(state->installers().size(), 5);
    EXPECT_EQ(state->selectedInstaller()->path(), first);

    QMimeData text;
    text.setText(first);
    EXPECT_FALSE(content->handleDrop(&text));
    // The widget refuses it too.
    QDragEnterEvent enter(QPoint(500, 300), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(content, &enter);
    EXPECT_FALSE(enter.isAccepted());
    QDragEnterEvent files(QPoint(500, 300), Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(content, &files);
    EXPECT_TRUE(files.isAccepted());
}

TEST_F(ContentViewTest, ApplicationAlertOpensLaterAndRunsTheChosenAction)
{
    int primary = 0, secondary = 0;
    state->showAlert(QStringLiteral("Erase?"), QStringLiteral("Everything on it goes."),
                     AlertButton::destructiveButton(QStringLiteral("Erase"), [&] { ++primary; }),
                     AlertButton::cancelButton(QStringLiteral("Cancel"), [&] { ++secondary; }));
    // showAlert has returned before the alert opens.
    EXPECT_EQ(content->alertBox(), nullptr);
    QMessageBox *alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->windowModality() == Qt::WindowModal);
    EXPECT_EQ(alert->text(), QStringLiteral("Erase?"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("Everything on it goes."));
    EXPECT_EQ(alert->defaultButton(), buttonNamed(alert, QStringLiteral("Erase")));
    QTest::mouseClick(buttonNamed(alert, QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(primary, 0);
    EXPECT_EQ(secondary, 1);

    // A second alert replaces the first; only the shown one's action runs.
    state->showAlert(QStringLiteral("One"), QStringLiteral("first"), AlertButton::defaultButton(QStringLiteral("OK"), [&] { ++primary; }), std::nullopt);
    ASSERT_NE(waitForAlert(), nullptr);
    state->showAlert(QStringLiteral("Two"), QStringLiteral("second"), AlertButton::defaultButton(QStringLiteral("Fine"), [&] { secondary += 10; }), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->text() == QStringLiteral("Two"); }, 2000));
    QTest::keyClick(content->alertBox(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(primary, 0);
    EXPECT_EQ(secondary, 11);

    // A long title and a long message: wrapped, never cut.
    state->showAlert(QStringLiteral("The Drive \u201cUntitled Backup Volume\u201d Could Not Be Erased"),
                     QStringLiteral("diskutil reported: Unable to unmount disk9 for partitioning because a process "
                                    "has a file open on /Volumes/Untitled Backup Volume/Library/Caches/com.example."
                                    "indexer/store.db. Quit the applications that use the drive, then try again. "
                                    "Nothing on the drive was changed."),
                     AlertButton::defaultButton(QStringLiteral("OK"), [] {}), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible()
                                          && content->alertBox()->text().startsWith(QStringLiteral("The Drive")); },
                                2000));
    expectWhole(content->alertBox());
    saveScreenshot(content->alertBox(), QStringLiteral("application-alert-long"));
    QTest::keyClick(content->alertBox(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));
}

TEST_F(ContentViewTest, SheetsFromTheViewTable)
{
    // Nothing registered: reported in the alert, the request cleared.
    state->setActiveSheet(AppSheet::history());
    QMessageBox *alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Not Available Yet"));
    EXPECT_TRUE(alert->informativeText().startsWith(QStringLiteral("History is not available yet")));
    EXPECT_FALSE(state->activeSheet().has_value());
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));

    // Registered: a window-modal sheet with the view, made anew each time;
    // the view's dismiss clears the request.
    int made = 0;
    std::function<void()> dismiss;
    std::optional<AppSheet> given;
    MainWindowViews::setFactory(MainWindowView::certificateHelpSheet, [&](const ViewContext &c, QWidget *parent) {
        ++made;
        dismiss = c.dismiss;
        given = c.sheet;
        EXPECT_EQ(c.appState, state.get());
        return new QLabel(QStringLiteral("help"), parent);
    });
    waitForScan();
    const InstallerApp installer = state->installers().first();
    for (int round = 1; round <= 2; ++round) {
        state->setActiveSheet(AppSheet::certificateHelp(installer));
        ASSERT_TRUE(QTest::qWaitFor([&] { return content->toolSheet() && content->toolSheet()->isVisible(); }, 2000));
        EXPECT_EQ(made, round);
        EXPECT_TRUE(content->toolSheet()->windowModality() == Qt::WindowModal);
        ASSERT_TRUE(given.has_value());
        EXPECT_EQ(given->installer, installer);
        EXPECT_NE(content->toolSheet()->findChild<QLabel *>(), nullptr);
        if (round == 1)
            dismiss();
        else
            content->toolSheet()->reject(); // Escape
        ASSERT_TRUE(QTest::qWaitFor([&] { return !content->toolSheet(); }, 2000));
        EXPECT_FALSE(state->activeSheet().has_value());
    }

    // Settings through the app-wide request, absent and then registered.
    AppEvents::shared().postShowPreferences();
    alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->informativeText().startsWith(QStringLiteral("Settings is not available yet")));
    EXPECT_FALSE(content->viewState()->showingPreferences());
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isShowingAlert(); }, 2000));
    MainWindowViews::setFactory(MainWindowView::preferencesSheet, [](const ViewContext &, QWidget *parent) {
        return new QLabel(QStringLiteral("settings"), parent);
    });
    QTest::mouseClick(content->toolBar()->button(QStringLiteral("Settings")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->preferencesSheet() && content->preferencesSheet()->isVisible(); }, 2000));
    content->preferencesSheet()->reject();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !content->viewState()->showingPreferences(); }, 2000));
}

TEST_F(ContentViewTest, TasksPopoverUnderItsButton)
{
    int made = 0;
    MainWindowViews::setFactory(MainWindowView::tasksPopover, [&](const ViewContext &c, QWidget *parent) {
        ++made;
        EXPECT_EQ(c.viewState, content->viewState());
        auto *label = new QLabel(QStringLiteral("tasks"), parent);
        label->setMinimumHeight(120);
        return label;
    });
    ToolbarButton *tasks = content->toolBar()->button(QStringLiteral("Tasks"));
    QTest::mouseClick(tasks, Qt::LeftButton);
    ASSERT_NE(content->tasksPopover(), nullptr);
    QFrame *popover = content->tasksPopover();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(popover->width(), 440);
    const QRect anchor(tasks->mapToGlobal(QPoint(0, 0)), tasks->size());
    EXPECT_GE(popover->geometry().top(), anchor.bottom());
    EXPECT_LE(popover->geometry().top(), anchor.bottom() + 4);
    EXPECT_NEAR(popover->geometry().center().x(), anchor.center().x(), 2);
    // Hiding it (a click outside, Escape) clears the flag.
    popover->hide();
    EXPECT_FALSE(content->viewState()->showingTasks());
    EXPECT_EQ(content->tasksPopover(), nullptr);
}

TEST_F(ContentViewTest, FirstLaunchSheetReturnContinues)
{
    UserDefaults::standard().removeObject(AppSettings::Keys::enablePasswordSaving);
    state->setShowFirstLaunchKeychain(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->firstLaunchSheet() && content->firstLaunchSheet()->isVisible(); }, 2000));
    FirstLaunchKeychainView *sheet = content->firstLaunchSheet();
    EXPECT_TRUE(sheet->windowModality() == Qt::WindowModal);
    EXPECT_EQ(sheet->size(), QSize(400, 300));
    EXPECT_TRUE(sheet->toggle()->isChecked());
    saveScreenshot(sheet, QStringLiteral("first-launch-keychain"));
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->showFirstLaunchKeychain(); }, 2000));
    EXPECT_EQ(UserDefaults::standard().boolValue(AppSettings::Keys::enablePasswordSaving), std::optional<bool>(true));
    EXPECT_EQ(content->firstLaunchSheet(), nullptr);
}
