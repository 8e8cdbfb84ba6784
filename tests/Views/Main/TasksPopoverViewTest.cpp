// The tasks popover, its task rows and the download rows: what a row shows
// for each task and download state (tables), then the main window on a
// simulated Mac with a USB write and real downloads from a lighttpd on
// 127.0.0.1: selecting rows, cancelling a task, pausing and resuming a
// download from its row, and the last download's cancel closing the
// popover and leaving tasks mode. Saves screenshots into <build>/screenshots.
#include "Views/Main/TasksPopoverView.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/AppleServers.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/ProgressManager.h"
#include "Services/Utilities.h"
#include "Views/Main/ActionButtonsSection.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/DiskListView.h"
#include "Views/Main/DiskRow.h"
#include "Views/Main/DiskSelectionView.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Main/MainView.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/TaskRowView.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"
#include "support/DownloadServer.h"
#include "support/MacWorld.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

// Lets gtest show QString values as quoted text in failed comparisons instead of raw bytes.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using Action = DownloadTaskRow::Action;
using Status = TaskRowView::Status;

// Reduces a row's buttons to their actions in button order, so one comparison checks which
// controls a row offers and where each sits.
QList<Action> actionsOf(const DownloadTaskRow::Content &c)
{
    QList<Action> out;
    for (const DownloadTaskRow::Button &b : c.buttons)
        out.append(b.action);
    return out;
}

} // namespace

// content() picks one of three looks. A completed task shows succeeded or failed by
// completionSuccess, with no bar and no time text even when an estimate exists. An uncompleted
// task that is cancelling shows the cancelling look. Any other task shows the cancel button and
// the bar, with the estimate as its time text. Completion outranks cancelling.
TEST(TaskRowContent, ThreeLooksAndTheTimeText)
{
    struct Case {
        const char *name;
        bool completed, success, cancelling;
        QString eta;
        Status status;
        bool bar;
        QString time;
    };
    const QString eta = QStringLiteral("About 2 minutes remaining");
    const Case cases[] = {
        {"running with an estimate", false, false, false, eta, Status::cancelButton, true, eta},
        {"running without an estimate", false, false, false, QString(), Status::cancelButton, true, QString()},
        {"cancelling", false, false, true, QString(), Status::cancelling, true, QString()},
        {"completed ok keeps no time text", true, true, false, eta, Status::succeeded, false, QString()},
        {"failed", true, false, false, QString(), Status::failed, false, QString()},
        {"completed wins over cancelling", true, false, true, QString(), Status::failed, false, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Name, message and percentage are the same in every case and must pass through unchanged;
        // only the flags and the estimate vary.
        TaskRowView::Snapshot s;
        s.taskName = QStringLiteral("USB Stick");
        s.message = QStringLiteral("Copying installer files...");
        s.percentage = 42.5;
        s.isCompleted = c.completed;
        s.completionSuccess = c.success;
        s.isCancelling = c.cancelling;
        s.estimatedTimeRemaining = c.eta;
        const TaskRowView::Content out = TaskRowView::content(s);
        EXPECT_EQ(out.title, s.taskName);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.showsBar, c.bar);
        EXPECT_EQ(out.barValue, 42.5);
        EXPECT_EQ(out.message, s.message);
        EXPECT_EQ(out.timeText, c.time);
    }
}

// A presenter that lets the task end while its question is open, then
// answers "Stop Operation".
class EndingPresenter : public ModalAlert::ScriptedPresenter
{
public:
    // Runs while the question is open, before the scripted answer is taken, so a test can let the
    // task finish between the click and the answer.
    std::function<void()> whileOpen;
    ModalAlert::Response runModal(const ModalAlert::Request &request) override
    {
        if (whileOpen)
            whileOpen();
        // The base presenter returns the answer queued in answers and records the request in
        // asked; the test reads both.
        return ScriptedPresenter::runModal(request);
    }
};

TEST(TaskRowCancel, ATaskThatEndsWhileTheQuestionIsOpenKeepsItsResult)
{
    auto presenter = std::make_shared<EndingPresenter>();
    ModalAlert::setCurrent(presenter);
    // Run once for a task that ends well and once for one that fails.
    for (const bool success : {true, false}) {
        SCOPED_TRACE(success ? "succeeded" : "failed");
        ProgressManager task;
        task.setTaskName(QStringLiteral("Creating Install macOS Sonoma on Alpha"));
        task.setSuppressNotification(true);
        task.start(QStringLiteral("Writing"), false, false);
        // The row is built only once the task reports itself active; the wait gives up after 5 s.
        ASSERT_TRUE(QTest::qWaitFor([&] { return task.isActive(); }, 5000));
        // The empty second argument gives the row no callback, like the fresh row built later in
        // this file.
        TaskRowView row(&task, {});
        row.show();
        const QString result = success ? QStringLiteral("Successfully created Bootable USB on Alpha!")
                                       : QStringLiteral("Failed to create Bootable USB");
        // Completes the task with the chosen result while the question is up, then waits until the
        // completion has landed.
        presenter->whileOpen = [&] {
            task.complete(success, result);
            EXPECT_TRUE(QTest::qWaitFor([&] { return task.isCompleted(); }, 5000));
        };
        // Answer 0 is the question's first button, "Stop Operation".
        presenter->answers = {{0, false}};
        QTest::mouseClick(row.cancelButton(), Qt::LeftButton);
        // A failed result brings one more request through the presenter than a successful one.
        ASSERT_EQ(presenter->asked.size(), success ? 1 : 2);
        // A short wait lets queued signals reach the row before its look is read.
        QTest::qWait(20);
        // The task had already ended, so the late "Stop Operation" must not mark it cancelling or
        // cancelled, nor replace its result message.
        EXPECT_FALSE(task.isCancelling());
        EXPECT_FALSE(task.wasCancelled());
        EXPECT_EQ(task.message(), result);
        EXPECT_EQ(row.currentContent().status, success ? Status::succeeded : Status::failed);
        // The message label's tooltip carries the full result text.
        EXPECT_EQ(row.messageLabel()->toolTip(), result);
        EXPECT_FALSE(row.cancellingLabel()->isVisible());
    }
    // Cleared so later tests do not reuse this script.
    ModalAlert::setCurrent(nullptr);
}

// Fixes which buttons a download row offers, in order. Queued adds move-to-front and start-now
// first. Pause appears only for a transfer that is not paused, not an older installer and not
// finishing. Resume replaces pause when paused, but older installers only get cancel. Cancel is
// last in every case, and a failed download keeps its action while the tooltip turns to "Remove".
// The title reads "Queued: " while queued and "Downloading " otherwise.
TEST(DownloadRowContent, ControlsByTheDownloadsFlags)
{
    struct Case {
        const char *name;
        bool queued, downloading, paused, legacy, failed;
        bool finishing;
        QList<Action> actions;
        QString titleLine;
        QString crossTip;
    };
    const QString q = QStringLiteral("Queued: macOS Sequoia");
    const QString d = QStringLiteral("Downloading macOS Sequoia");
    const QString cancel = QStringLiteral("Cancel download");
    const Case cases[] = {
        {"queued", true, false, false, false, false, false, {Action::moveToFront, Action::startNow, Action::cancel}, q, cancel},
        {"queued and transferring", true, true, false, false, false, false,
         {Action::moveToFront, Action::startNow, Action::pause, Action::cancel}, q, cancel},
        {"transferring", false, true, false, false, false, false, {Action::pause, Action::cancel}, d, cancel},
        {"paused", false, true, true, false, false, false, {Action::resume, Action::cancel}, d, cancel},
        {"older installer transferring", false, true, false, true, false, false, {Action::cancel}, d, cancel},
        {"older installer paused", false, true, true, true, false, false, {Action::cancel}, d, cancel},
        // A file being checked and saved cannot be paused; it can still be cancelled.
        {"verifying", false, true, false, false, false, true, {Action::cancel}, d, cancel},
        {"failed", false, false, false, false, true, false, {Action::cancel}, d, QStringLiteral("Remove")},
        {"failed while queued", true, false, false, false, true, false,
         {Action::moveToFront, Action::startNow, Action::cancel}, q, QStringLiteral("Remove")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DownloadState s;
        // The id is only a key here; nothing is fetched.
        s.id = QStringLiteral("https://example.com/seq.pkg");
        s.title = QStringLiteral("macOS Sequoia");
        s.isQueued = c.queued;
        s.isDownloading = c.downloading;
        s.isPaused = c.paused;
        s.isLegacy = c.legacy;
        s.isFailed = c.failed;
        s.isFinishing = c.finishing;
        const DownloadTaskRow::Content out = DownloadTaskRow::content(s);
        EXPECT_EQ(actionsOf(out), c.actions);
        EXPECT_EQ(out.titleLine, c.titleLine);
        ASSERT_FALSE(out.buttons.isEmpty());
        // In every case the last button is the red cross, whatever the flags.
        const DownloadTaskRow::Button &cross = out.buttons.last();
        EXPECT_EQ(cross.symbol, QStringLiteral("xmark.circle.fill"));
        EXPECT_TRUE(cross.red);
        EXPECT_EQ(cross.toolTip, c.crossTip);
        // Every symbol must exist among SymbolIcon's icons, and only the cancel button is red.
        for (const DownloadTaskRow::Button &b : out.buttons) {
            EXPECT_TRUE(SymbolIcon::exists(b.symbol)) << b.symbol.toStdString();
            EXPECT_EQ(b.red, b.action == Action::cancel);
        }
    }
}

TEST(DownloadRowContent, ButtonTextsAndProgressReading)
{
    DownloadState s;
    s.title = QStringLiteral("macOS Sonoma");
    s.isQueued = true;
    s.isDownloading = true;
    s.statusMessage = QStringLiteral("Queued (position 2)");
    // Formats each button as "symbol | tooltip | accessible name", so one list comparison covers
    // all three texts and the button order.
    const auto texts = [](const DownloadState &state) {
        QStringList out;
        for (const DownloadTaskRow::Button &b : DownloadTaskRow::content(state).buttons)
            out.append(b.symbol + QStringLiteral(" | ") + b.toolTip + QStringLiteral(" | ") + b.accessibleName);
        return out;
    };
    EXPECT_EQ(texts(s), (QStringList{
                            QStringLiteral("arrow.up.circle.fill | Move to the front of the queue | Move macOS Sonoma "
                                           "to the front of the queue"),
                            QStringLiteral("play.circle.fill | Start now | Start downloading macOS Sonoma now"),
                            QStringLiteral("pause.circle.fill | Pause | Pause macOS Sonoma"),
                            QStringLiteral("xmark.circle.fill | Cancel download | Cancel downloading macOS Sonoma"),
                        }));
    // Paused and failed, no longer queued: resume and the cross remain, and the failure changes
    // the cross's tooltip and accessible name to "Remove".
    s.isQueued = false;
    s.isPaused = true;
    s.isFailed = true;
    EXPECT_EQ(texts(s), (QStringList{QStringLiteral("play.circle.fill | Resume | Resume macOS Sonoma"),
                                     QStringLiteral("xmark.circle.fill | Remove | Remove macOS Sonoma")}));

    const DownloadTaskRow::Content c = DownloadTaskRow::content(s);
    // The status line is statusMessage as it stands; the artwork name replaces the title's spaces
    // with underscores, "macOS Sonoma" giving "macOS_Sonoma".
    EXPECT_EQ(c.statusLine, s.statusMessage);
    EXPECT_EQ(c.barAccessibleName, QStringLiteral("Download progress for macOS Sonoma"));
    EXPECT_EQ(c.artworkName, QStringLiteral("macOS_Sonoma"));

    // The percentage is cut, not rounded: 45.9 reads "45 percent" and 99.999 reads "99 percent". A
    // NaN progress reads "0 percent".
    const std::pair<double, QString> readings[] = {
        {45.9, QStringLiteral("45 percent")}, {100.0, QStringLiteral("100 percent")},
        {0.0, QStringLiteral("0 percent")},   {99.999, QStringLiteral("99 percent")},
        {std::nan(""), QStringLiteral("0 percent")},
    };
    for (const auto &[progress, text] : readings) {
        s.progress = progress;
        EXPECT_EQ(DownloadTaskRow::content(s).barAccessibleValue, text) << progress;
    }
}

// The main window on the demo world with both views registered, and the
// shared download manager fed by the test's own server.
class TasksPopoverTest : public ::testing::Test
{
protected:
    // Builds the whole window on the simulated Mac for each test; a fatal failure here stops the
    // test before its body runs.
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(server.isRunning());
        // Set, like the defaults below, before AppState and the window are created.
        qputenv("MACSIM_STEP_MS", "300");
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        // One download at a time, so a second started download waits in the queue, which the first
        // two tests depend on.
        UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 1);
        // The test's server stands in for Apple's.
        AppleServers servers = AppleServers::defaults();
        // A download from any other host, such as "localhost", fails at once; the first test uses
        // this.
        servers.webDomain = QStringLiteral("127.0.0.1");
        AppleServers::setCurrent(servers);
        presenter = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(presenter);
        // The previous center is kept so TearDown can put it back.
        previousCenter = Notifications::setCurrentCenter(&notifications);
        // Types the MacWorld password and presses OK whenever the administrator dialog appears, so
        // the USB writes need no person.
        AdministratorPasswordDialog::setAutoResponder([](AdministratorPasswordDialog &dialog) {
            dialog.passwordField()->setText(QString::fromLatin1(MacWorld::kPassword));
            dialog.okButton()->click();
        });
        // The registry is cleared and refilled so ContentView builds a MainView and a
        // TasksPopoverView from these factories.
        MainWindowViews::clear();
        MainWindowViews::setFactory(MainWindowView::mainView,
                                    [](const ViewContext &c, QWidget *parent) { return new MainView(c, parent); });
        MainWindowViews::setFactory(MainWindowView::tasksPopover, [](const ViewContext &c, QWidget *parent) {
            return new TasksPopoverView(c, parent);
        });
        state = std::make_unique<AppState>();
        window.reset(ContentView::makeMainWindow(state.get()));
        content = qobject_cast<ContentView *>(window->centralWidget());
        ASSERT_NE(content, nullptr);
        window->resize(1100, 760);
        window->move(40, 40);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Waits up to 30 s until at least four installers are listed, no scan or disk load runs
        // and disks are available; the USB writes need disks to select.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->installers().size() >= 4 && !state->isScanning()
                                                 && !state->isLoadingDisks() && !state->availableDisks().isEmpty(); },
                                    30000));
        mainView = qobject_cast<MainView *>(content->currentDetailWidget());
        ASSERT_NE(mainView, nullptr);
        // Each flag change is recorded with its new value, 1 or 0, in the order it happens; the
        // tests compare these lists to see that tasks mode is entered before the popover closes.
        QObject::connect(viewState(), &ContentViewState::showingTasksChanged, viewState(), [this] {
            flagChanges.append(QStringLiteral("showingTasks=%1").arg(viewState()->showingTasks()));
        });
        QObject::connect(viewState(), &ContentViewState::showingActiveTasksChanged, viewState(), [this] {
            flagChanges.append(QStringLiteral("showingActiveTasks=%1").arg(viewState()->showingActiveTasks()));
        });
    }

    void TearDown() override
    {
        // Closes the popover, then cancels every download still listed in the shared manager,
        // which outlives the fixture.
        viewState()->setShowingTasks(false);
        for (const QString &id : manager().activeDownloads().keys())
            manager().cancel(id);
        EXPECT_TRUE(QTest::qWaitFor([&] { return manager().activeDownloads().isEmpty(); }, 10000));
        // Waits up to 120 s for any USB write and disk load to end before the window and state are
        // destroyed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB() && !state->isLoadingDisks(); }, 120000));
        QTest::qWait(50);
        // The window goes before the state it was made from.
        window.reset();
        state.reset();
        MainWindowViews::clear();
        AppleServers::setCurrent(std::nullopt);
        AdministratorPasswordDialog::setAutoResponder(nullptr);
        Notifications::setCurrentCenter(previousCenter);
        ModalAlert::setCurrent(nullptr);
        UserDefaults::standard().clear();
    }

    // The process-wide manager; its downloads carry over between tests unless TearDown removes
    // them.
    static DownloadManager &manager() { return DownloadManager::shared(); }
    ContentViewState *viewState() const { return content->viewState(); }

    // Serves a 4,000,000-byte file at path, creating it only if it is not on disk yet, and
    // describes it as a catalog installer. The build appends the path's length, so
    // "slow/ventura.pkg" (16 characters) gives "24B16".
    CatalogInstaller installer(const QString &path, const QString &title, const QString &host = QStringLiteral("127.0.0.1"))
    {
        if (!QFile::exists(server.documentRoot() + QLatin1Char('/') + path))
            server.addFile(path, 4 * 1000 * 1000);
        CatalogInstaller out;
        out.title = title;
        out.version = QStringLiteral("15.1");
        out.build = QStringLiteral("24B") + QString::number(path.size());
        out.url = server.url(path, host);
        return out;
    }

    // Returns "<gone>" for an id no longer listed, so a wait can tell removal apart from any
    // status text.
    QString status(const QString &id) const
    {
        const auto found = manager().activeDownloads().constFind(id);
        return found == manager().activeDownloads().constEnd() ? QStringLiteral("<gone>") : found->statusMessage;
    }
    // Waits up to 15 s for an exact status and, on timeout, records the status actually seen.
    bool waitForStatus(const QString &id, const QString &text)
    {
        const bool ok = QTest::qWaitFor([&] { return status(id) == text; }, 15000);
        if (!ok)
            ADD_FAILURE() << "status of " << id.toStdString() << " is " << status(id).toStdString();
        return ok;
    }

    // Sets the flag and returns the popover's view, or nullptr when ContentView made no popover
    // frame; the frame must be exposed before its rows are read.
    TasksPopoverView *openPopover()
    {
        viewState()->setShowingTasks(true);
        QFrame *popover = content->tasksPopover();
        if (!popover)
            return nullptr;
        EXPECT_TRUE(QTest::qWaitForWindowExposed(popover));
        return popover->findChild<TasksPopoverView *>();
    }

    // Finds a row by its download id, or nullptr when no row has it.
    DownloadTaskRow *rowFor(const QList<DownloadTaskRow *> &rows, const QString &id) const
    {
        for (DownloadTaskRow *row : rows)
            if (row->state().id == id)
                return row;
        return nullptr;
    }

    QStringList titlesOf(const QList<DownloadTaskRow *> &rows) const
    {
        QStringList out;
        for (DownloadTaskRow *row : rows)
            out.append(row->titleLabel()->text());
        return out;
    }

    // Writes of the demo installer to both drives, started from the action bar.
    QList<ProgressManager *> startUSBWrites()
    {
        state->setSelectedDisks({});
        state->setSelectedDisk(std::nullopt);
        for (DiskRow *r : mainView->diskSelection()->listView()->rows())
            state->toggleDiskSelection(r->disk());
        EXPECT_EQ(state->selectedDisks().size(), 2);
        QTest::mouseClick(mainView->actionBar()->usbButton(), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible(); }, 30000)) {
            ADD_FAILURE() << "no erase question";
            return {};
        }
        for (QAbstractButton *b : content->alertBox()->buttons())
            if (b->text() == QStringLiteral("Erase and Create"))
                b->click();
        if (!QTest::qWaitFor([&] { return state->activeTasks().size() == 2; }, 30000))
            return {};
        return state->activeTasks();
    }

    // The world and the server are built with the fixture, before SetUp runs, so SetUp only checks
    // them.
    MacWorld world;
    DownloadServer server;
    std::shared_ptr<ModalAlert::ScriptedPresenter> presenter;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QMainWindow> window;
    ContentView *content = nullptr;
    MainView *mainView = nullptr;
    QStringList flagChanges;
};

TEST_F(TasksPopoverTest, ListsTheWriteAndTheDownloadsAndActsFromItsRows)
{
    // Nothing runs: the title, the line and the green check mark.
    TasksPopoverView *popover = openPopover();
    ASSERT_NE(popover, nullptr);
    // The popover has a fixed width; the empty box has at least its minimum height and the list is
    // hidden.
    EXPECT_EQ(popover->width(), TasksPopoverView::kWidth);
    EXPECT_TRUE(popover->emptyBox()->isVisible());
    EXPECT_GE(popover->emptyBox()->height(), TasksPopoverView::kMinEmptyHeight);
    EXPECT_FALSE(popover->scrollArea()->isVisible());
    EXPECT_TRUE(popover->findChild<QLabel *>(QStringLiteral("noActiveTasksText"))->isVisible());
    saveScreenshot(content->tasksPopover(), QStringLiteral("tasks-popover-empty"));
    // Dismiss with nothing listed closes it.
    popover->dismiss();
    EXPECT_FALSE(viewState()->showingTasks());
    EXPECT_EQ(content->tasksPopover(), nullptr);

    // One slot: the first download is paused from its row, the second fails
    // at once (not Apple's server), the third takes the slot and the fourth
    // waits. Added in an order that is not the ids' order.
    const CatalogInstaller paused = installer(QStringLiteral("slow/ventura.pkg"), QStringLiteral("macOS Ventura"));
    const CatalogInstaller failed =
        installer(QStringLiteral("monterey.pkg"), QStringLiteral("macOS Monterey"), QStringLiteral("localhost"));
    const CatalogInstaller running = installer(QStringLiteral("slow/sonoma.pkg"), QStringLiteral("macOS Sonoma"));
    const CatalogInstaller queued = installer(QStringLiteral("slow/sequoia.pkg"), QStringLiteral("macOS Sequoia"));
    manager().startDownload(paused);
    // The popover opens only after the server has seen Ventura's first request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requestsFor(paused.url.path()).isEmpty(); }, 15000));
    popover = openPopover();
    ASSERT_NE(popover, nullptr);
    ASSERT_EQ(popover->downloadRows().size(), 1);
    QTest::qWait(300); // some bytes arrive first
    // A pause button is offered only during a transfer, so it must be there before it is clicked.
    ASSERT_NE(popover->downloadRows().first()->button(Action::pause), nullptr);
    QTest::mouseClick(popover->downloadRows().first()->button(Action::pause), Qt::LeftButton);
    ASSERT_TRUE(waitForStatus(paused.id(), QStringLiteral("Paused")));
    manager().startDownload(failed);
    // With Ventura paused, Monterey is tried and fails; its status starts with "Failed".
    ASSERT_TRUE(QTest::qWaitFor([&] { return status(failed.id()).startsWith(QStringLiteral("Failed")); }, 15000));
    manager().startDownload(running);
    // Sonoma takes the single slot and Sequoia waits behind it.
    manager().startDownload(queued);
    viewState()->setShowingTasks(false);

    const QList<ProgressManager *> writes = startUSBWrites();
    ASSERT_EQ(writes.size(), 2);
    ProgressManager *write = writes.first();
    // Cleared here so the card clicks further down can be seen to set it again.
    viewState()->setShowingActiveTasks(false);
    // Waits up to 60 s until the first write reaches 3 percent, so its row shows the running look.
    ASSERT_TRUE(QTest::qWaitFor([&] { return write->percentage() >= 3; }, 60000));
    ASSERT_FALSE(write->isCompleted()) << "the write ended before it could be looked at";
    popover = openPopover();
    ASSERT_NE(popover, nullptr);

    // The writes' rows, then the downloads in the order they were added.
    ASSERT_EQ(popover->taskRows().size(), 2);
    // Task rows follow the order of the state's active tasks.
    EXPECT_EQ(popover->taskRows().at(0)->task(), writes.at(0));
    EXPECT_EQ(popover->taskRows().at(1)->task(), writes.at(1));
    EXPECT_EQ(popover->taskRows().first()->currentContent().status, Status::cancelButton);
    EXPECT_TRUE(popover->taskRows().first()->progressBar()->isVisible());
    const QList<DownloadTaskRow *> rows = popover->downloadRows();
    // Ventura keeps "Downloading" while paused and Monterey while failed; only Sequoia reads as
    // queued.
    ASSERT_EQ(titlesOf(rows), (QStringList{QStringLiteral("Downloading macOS Ventura"),
                                           QStringLiteral("Downloading macOS Monterey"),
                                           QStringLiteral("Downloading macOS Sonoma"),
                                           QStringLiteral("Queued: macOS Sequoia")}));
    EXPECT_EQ(actionsOf(rows.at(0)->currentContent()), (QList<Action>{Action::resume, Action::cancel}));
    EXPECT_EQ(rows.at(1)->button(Action::cancel)->toolTip(), QStringLiteral("Remove"));
    EXPECT_EQ(actionsOf(rows.at(2)->currentContent()), (QList<Action>{Action::pause, Action::cancel}));
    EXPECT_EQ(actionsOf(rows.at(3)->currentContent()),
              (QList<Action>{Action::moveToFront, Action::startNow, Action::cancel}));
    // Every row draws its release image, not a glyph, at the icon frame size, with a 4-pixel bar.
    for (DownloadTaskRow *row : rows) {
        EXPECT_EQ(row->progressBar()->height(), 4);
        // These releases' own images ship with the application.
        EXPECT_FALSE(DownloadTaskRow::releaseImagePath(row->currentContent().artworkName).isEmpty());
        EXPECT_FALSE(row->iconLabel()->property("showsGlyph").toBool());
        EXPECT_FALSE(row->iconLabel()->pixmap().isNull());
        EXPECT_EQ(row->iconLabel()->size(), QSize(DownloadTaskRow::kIconFrame, DownloadTaskRow::kIconFrame));
    }
    EXPECT_TRUE(popover->scrollArea()->isVisible());
    // Two tasks and four downloads are taller than the cap: the list scrolls.
    EXPECT_EQ(popover->scrollArea()->height(), TasksPopoverView::kMaxListHeight);
    EXPECT_GT(popover->scrollArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(rows.at(1)->progressBar()->accessibleName(), QStringLiteral("Download progress for macOS Monterey"));
    QTest::qWait(200);
    saveScreenshot(content->tasksPopover(), QStringLiteral("tasks-popover-tasks-and-downloads"));

    // The task list shows the same downloads after the card, with no select
    // action: a click on a card does nothing there.
    viewState()->setShowingTasks(false);
    viewState()->setShowingActiveTasks(true);
    // The main view enters tasks mode and lists the same four downloads in the same order.
    ASSERT_EQ(mainView->mode(), MainViewRules::Mode::tasks);
    ASSERT_EQ(mainView->downloadRows().size(), 4);
    EXPECT_EQ(titlesOf(mainView->downloadRows()), titlesOf(rows));
    flagChanges.clear();
    // The click at (200, 10) lands on the card; with no select action no flag changes.
    QTest::mouseClick(mainView->downloadRows().at(1), Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_TRUE(flagChanges.isEmpty()) << flagChanges.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(viewState()->showingActiveTasks());
    QTest::qWait(200);
    saveScreenshot(window.get(), QStringLiteral("main-view-tasks-with-downloads"));

    // Resume from the task list's row: the transfer goes on where it stopped.
    const qsizetype requestsBefore = server.requestsFor(paused.url.path()).size();
    DownloadTaskRow *pausedRow = rowFor(mainView->downloadRows(), paused.id());
    ASSERT_NE(pausedRow, nullptr);
    QTest::mouseClick(pausedRow->button(Action::resume), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requestsFor(paused.url.path()).size() > requestsBefore; }, 15000));
    const std::optional<QString> range = server.requestsFor(paused.url.path()).last().range;
    ASSERT_TRUE(range.has_value());
    // A Range header that does not start at byte 0 shows the transfer goes on from the bytes
    // already received.
    EXPECT_TRUE(range->startsWith(QStringLiteral("bytes=")) && !range->startsWith(QStringLiteral("bytes=0-")))
        << range->toStdString();
    viewState()->setShowingActiveTasks(false);

    // A click on a download row's card: tasks mode first, then the popover closes.
    popover = openPopover();
    ASSERT_NE(popover, nullptr);
    flagChanges.clear();
    // Clicking the third row's card, Sonoma's, enters tasks mode and then closes the popover, in
    // that order.
    QTest::mouseClick(popover->downloadRows().at(2), Qt::LeftButton, {}, QPoint(200, 10));
    EXPECT_EQ(flagChanges, (QStringList{QStringLiteral("showingActiveTasks=1"), QStringLiteral("showingTasks=0")}));
    EXPECT_EQ(mainView->mode(), MainViewRules::Mode::tasks);
    viewState()->setShowingActiveTasks(false);

    // The same from a task row.
    popover = openPopover();
    ASSERT_NE(popover, nullptr);
    flagChanges.clear();
    QTest::mouseClick(popover->taskRows().first(), Qt::LeftButton, {}, QPoint(30, 10));
    EXPECT_EQ(flagChanges, (QStringList{QStringLiteral("showingActiveTasks=1"), QStringLiteral("showingTasks=0")}));
    viewState()->setShowingActiveTasks(false);

    // Cancel: "Continue" leaves the write running and does not select.
    popover = openPopover();
    ASSERT_NE(popover, nullptr);
    TaskRowView *taskRow = popover->taskRows().first();
    flagChanges.clear();
    // Answer 1 is "Continue"; the first button, "Stop Operation", is checked below.
    presenter->answers = {{1, false}};
    QTest::mouseClick(taskRow->cancelButton(), Qt::LeftButton);
    ASSERT_EQ(presenter->asked.size(), 1);
    EXPECT_EQ(presenter->asked.first().buttons.value(0), QStringLiteral("Stop Operation"));
    EXPECT_FALSE(write->isCancelling());
    EXPECT_FALSE(write->isCompleted());
    EXPECT_TRUE(flagChanges.isEmpty());
    EXPECT_TRUE(taskRow->cancelButton()->isVisible());

    // "Stop Operation": "Cancelling..." in red in place of the button.
    presenter->answers = {{0, false}};
    QTest::mouseClick(taskRow->cancelButton(), Qt::LeftButton);
    // The write may finish between the click and this check, so both outcomes pass and the
    // cancelling look is checked only while it still runs.
    EXPECT_TRUE(write->isCancelling() || write->isCompleted());
    if (!write->isCompleted()) {
        EXPECT_EQ(taskRow->currentContent().status, Status::cancelling);
        EXPECT_TRUE(taskRow->cancellingLabel()->isVisible());
        EXPECT_FALSE(taskRow->cancelButton()->isVisible());
        const QLabel *cancelling = taskRow->cancellingLabel();
        EXPECT_EQ(cancelling->palette().color(cancelling->foregroundRole()), ViewStyle::systemRed());
        EXPECT_EQ(taskRow->messageLabel()->text(), QStringLiteral("Cancelling..."));
        saveScreenshot(content->tasksPopover(), QStringLiteral("tasks-popover-cancelling"));
    }
    EXPECT_TRUE(flagChanges.isEmpty());
    EXPECT_TRUE(state->activeTasks().contains(write));
    // A QPointer turns null if its object is deleted, so the wait and checks below never touch a
    // freed task or row.
    QPointer<ProgressManager> stopped(write);
    QPointer<TaskRowView> stoppedRow(taskRow);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stopped || stopped->isCompleted(); }, 60000));
    ASSERT_FALSE(stopped.isNull());
    // The window's alert about the stopped write may close the popover with
    // its rows; a fresh row of the same task shows the same look.
    std::unique_ptr<TaskRowView> fresh;
    // If the popover was closed with its rows, a new row on the same task, with no callback, is
    // checked instead.
    if (!stoppedRow) {
        fresh = std::make_unique<TaskRowView>(stopped.data(), std::function<void()>());
        fresh->show();
        stoppedRow = fresh.get();
    }
    // A stopped write reads as failed, with neither bar nor time text.
    EXPECT_EQ(stoppedRow->currentContent().status, Status::failed);
    EXPECT_FALSE(stoppedRow->progressBar()->isVisible());
    EXPECT_FALSE(stoppedRow->timeLabel()->isVisible());
    fresh.reset();
    // Closes the window's alert, if one is up, with its first button.
    if (QMessageBox *box = content->alertBox())
        box->buttons().first()->click();
    QTest::qWait(20);
    // Reuses the open popover or opens it again.
    popover = content->tasksPopover() ? content->tasksPopover()->findChild<TasksPopoverView *>() : openPopover();
    ASSERT_NE(popover, nullptr);

    // Cancelling a download while others are listed keeps the popover open.
    QTest::mouseClick(rowFor(popover->downloadRows(), queued.id())->button(Action::cancel), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager().activeDownloads().contains(queued.id()); }, 5000));
    QTest::qWait(50);
    EXPECT_TRUE(viewState()->showingTasks());
    EXPECT_EQ(popover->downloadRows().size(), 3);
    // The second write is stopped through its task before the test ends; TearDown still waits for
    // USB creation to finish.
    writes.at(1)->cancel(false);
}

TEST_F(TasksPopoverTest, CancellingTheLastDownloadClosesThePopoverAndLeavesTasksMode)
{
    const CatalogInstaller first = installer(QStringLiteral("slow/a.pkg"), QStringLiteral("macOS Sequoia"));
    const CatalogInstaller second = installer(QStringLiteral("slow/b.pkg"), QStringLiteral("macOS Sonoma"));
    // With one slot, the first starts and the second waits in the queue.
    manager().startDownload(first);
    manager().startDownload(second);

    TasksPopoverView *popover = openPopover();
    ASSERT_NE(popover, nullptr);
    ASSERT_EQ(popover->downloadRows().size(), 2);
    // No USB write runs in this test, so only download rows are listed.
    EXPECT_TRUE(popover->taskRows().isEmpty());
    // Both go from the popover's rows: the second is the queued one.
    QTest::mouseClick(popover->downloadRows().at(1)->button(Action::cancel), Qt::LeftButton);
    // Waits up to 5 s for the queued row to leave; one remaining download keeps the popover open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return popover->downloadRows().size() == 1; }, 5000));
    EXPECT_TRUE(viewState()->showingTasks());
    flagChanges.clear();
    QTest::mouseClick(popover->downloadRows().at(0)->button(Action::cancel), Qt::LeftButton);
    // Still listed right after the press: the popover stays until it has gone.
    EXPECT_TRUE(viewState()->showingTasks());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewState()->showingTasks(); }, 5000));
    EXPECT_TRUE(manager().activeDownloads().isEmpty());
    // The only flag change is the popover closing; tasks mode was never entered.
    EXPECT_EQ(flagChanges, QStringList{QStringLiteral("showingTasks=0")});
    QTest::qWait(20);
    EXPECT_EQ(content->tasksPopover(), nullptr);

    // In the task list, the last row's cancel leaves tasks mode once it is gone.
    manager().startDownload(first);
    viewState()->setShowingActiveTasks(true);
    ASSERT_EQ(mainView->mode(), MainViewRules::Mode::tasks);
    ASSERT_EQ(mainView->downloadRows().size(), 1);
    QTest::mouseClick(mainView->downloadRows().first()->button(Action::cancel), Qt::LeftButton);
    // Right after the click the view is still in tasks mode; it returns to selection mode only
    // once the download is removed.
    EXPECT_TRUE(viewState()->showingActiveTasks());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewState()->showingActiveTasks(); }, 5000));
    EXPECT_TRUE(manager().activeDownloads().isEmpty());
    EXPECT_EQ(mainView->mode(), MainViewRules::Mode::selection);
}

TEST_F(TasksPopoverTest, RowsWithoutSelectAndTheirGlyphAndStatusLines)
{
    // A row outside any list: a title without a release image, a long status.
    DownloadState s;
    s.id = QStringLiteral("standalone");
    s.title = QStringLiteral("macOS Nowhere");
    s.isFailed = true;
    s.statusMessage = QStringLiteral("Failed: ") + QStringLiteral("the server closed the connection early. ").repeated(8);
    // The manager's table holds only this state, so the row's buttons act on a known id.
    manager().setActiveDownloads({{s.id, s}});
    int dismissed = 0;
    int selected = 0;
    QWidget host;
    host.resize(420, 200);
    // The row gets a dismiss callback that counts calls and an empty select action; host is its
    // parent and deletes it at the end.
    auto *plain = new DownloadTaskRow(s, &manager(), [&] { ++dismissed; }, {}, &host);
    plain->setGeometry(0, 0, 420, plain->sizeHint().height());
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // "macOS Nowhere" has no shipped image, so the icon shows a 38 by 38 glyph, still set as a
    // pixmap.
    EXPECT_EQ(DownloadTaskRow::releaseImagePath(Utilities::artworkName(s.title)), QString());
    EXPECT_TRUE(plain->iconLabel()->property("showsGlyph").toBool());
    EXPECT_EQ(plain->iconLabel()->size(), QSize(38, 38));
    EXPECT_FALSE(plain->iconLabel()->pixmap().isNull());
    // Two lines, the second one cut.
    const QStringList lines = plain->statusLabel()->text().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
    saveScreenshot(&host, QStringLiteral("download-row-failed-long-status"));

    // No select action: the card ignores the click, the Remove button works.
    QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(200, 12));
    EXPECT_EQ(dismissed, 0);
    EXPECT_TRUE(manager().activeDownloads().contains(s.id));
    // The cross removes the failed download and calls dismiss once.
    QTest::mouseClick(plain->button(Action::cancel), Qt::LeftButton);
    EXPECT_EQ(dismissed, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager().activeDownloads().contains(s.id); }, 5000));

    // With a select action the card's click runs it, a button's does not.
    s.id = QStringLiteral("selectable");
    s.isFailed = false;
    s.isQueued = true;
    manager().setActiveDownloads({{s.id, s}});
    auto *selectable = new DownloadTaskRow(s, &manager(), [&] { ++dismissed; }, [&] { ++selected; }, &host);
    selectable->setGeometry(0, 0, 420, selectable->sizeHint().height());
    selectable->show();
    // A click on the card runs the select action; a click on a button does not.
    QTest::mouseClick(selectable, Qt::LeftButton, {}, QPoint(200, 12));
    EXPECT_EQ(selected, 1);
    QTest::mouseClick(selectable->button(Action::moveToFront), Qt::LeftButton);
    EXPECT_EQ(selected, 1);
    // Emptied so later tests start without these downloads.
    manager().setActiveDownloads({});
}

TEST(DownloadManagerOrder, RowsKeepTheOrderOfAdding)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    DownloadManager &manager = DownloadManager::shared();
    QHash<QString, DownloadState> table;
    QStringList ids;
    for (int i = 0; i < 40; ++i) {
        DownloadState s;
        // Ids are added from "download-39" down to "download-00"; the two-digit zero padding makes
        // their text order match their numeric order.
        s.id = QStringLiteral("download-%1").arg(39 - i, 2, 10, QLatin1Char('0'));
        s.isFailed = true;
        table.insert(s.id, s);
    }
    // A table set at once has no order of its own: it is listed by id.
    manager.setActiveDownloads(table);
    QStringList listed;
    for (const DownloadState &s : manager.orderedDownloads())
        listed.append(s.id);
    QStringList sorted = table.keys();
    sorted.sort();
    EXPECT_EQ(listed, sorted);
    // Removing from the middle and updating keeps the others where they were.
    manager.cancel(QStringLiteral("download-10"));
    manager.updateState(QStringLiteral("download-05"), [](DownloadState &s) { s.progress = 50; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.orderedDownloads().size() == 39; }, 5000));
    sorted.removeAll(QStringLiteral("download-10"));
    listed.clear();
    for (const DownloadState &s : manager.orderedDownloads())
        listed.append(s.id);
    EXPECT_EQ(listed, sorted);
    // An empty table leaves nothing listed.
    manager.setActiveDownloads({});
    EXPECT_TRUE(manager.orderedDownloads().isEmpty());
}
