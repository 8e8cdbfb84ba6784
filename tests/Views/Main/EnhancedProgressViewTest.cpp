// The progress card on a simulated Mac: Done and Cancel against the real
// application state, the time counted from the task's start, the log popup,
// the certificate link, and a real drive write from its start to Done.
// Screenshots of the cards go to <build>/screenshots.
#include "Views/Main/EnhancedProgressView.h"

#include "Operations/AppState.h"
#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/ProgressManager.h"
#include "Views/Main/DetailRow.h"
#include "Views/Main/VerboseLogPopover.h"
#include "support/AppStateFixture.h"
#include "support/MacWorld.h"
#include "support/Processes.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

const QString kSonoma = QStringLiteral("Install macOS Sonoma");

// A presenter that runs a step while its question is open, then answers.
class SteppingPresenter : public ModalAlert::ScriptedPresenter
{
public:
    std::function<void()> whileOpen;
    ModalAlert::Response runModal(const ModalAlert::Request &request) override
    {
        if (whileOpen)
            whileOpen();
        return ScriptedPresenter::runModal(request);
    }
};

QStringList rowTitles(const EnhancedProgressView &card)
{
    QStringList out;
    for (const ProgressCard::DetailRowContent &r : card.content().detailRows)
        out.append(r.title + QStringLiteral(": ") + r.value);
    return out;
}

class EnhancedProgressViewTest : public AppStateFixture
{
protected:
    void SetUp() override
    {
        prepareWorld("10");
        presenter = std::make_shared<SteppingPresenter>();
        scripted = presenter;
        ModalAlert::setCurrent(presenter);
        answerPassword(QString::fromLatin1(MacWorld::kPassword));
        startState(true, 0);
    }
    void TearDown() override
    {
        host.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, 60000));
        QTest::qWait(50);
        state.reset();
        restorePlatform();
    }

    // A job task of the given type, started at the fake clock's time.
    ProgressManager *jobTask(const QString &type, bool listed = true)
    {
        ProgressManager *task = state->makeTask();
        task->setClock([this] { return now; });
        task->setTaskName(QStringLiteral("Creating Install macOS Sonoma on Alpha"));
        task->setInstallerName(kSonoma);
        task->setTargetName(QStringLiteral("Alpha"));
        task->setInstaller(std::make_shared<const InstallerApp>(installerNamed(kSonoma)));
        task->setOperationType(type);
        task->start(QStringLiteral("Starting"), false, type == QLatin1String("usb"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return task->isActive(); }, 5000));
        if (listed)
            state->appendTask(task);
        return task;
    }

    void complete(ProgressManager *task, bool success, const QString &message)
    {
        task->complete(success, message);
        ASSERT_TRUE(QTest::qWaitFor([&] { return task->isCompleted(); }, 5000));
    }

    // A card shown in a window of the column's width.
    EnhancedProgressView *showCard(ProgressManager *task, std::function<void()> onDismiss = {})
    {
        host = std::make_unique<QWidget>();
        host->resize(620, 200);
        auto *layout = new QVBoxLayout(host.get());
        auto *card = new EnhancedProgressView(task, state.get(), std::move(onDismiss), host.get());
        layout->addWidget(card);
        layout->addStretch(1);
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        return card;
    }

    void settle(QWidget *w)
    {
        w->adjustSize();
        QApplication::processEvents();
        // The bar's animation ends.
        QTest::qWait(350);
    }

    std::shared_ptr<SteppingPresenter> presenter;
    std::unique_ptr<QWidget> host;
    QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(10, 0, 0));
};

} // namespace

TEST_F(EnhancedProgressViewTest, DoneRemovesTheFirstListedEntryOrResetsTheCurrentTask)
{
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    ProgressManager *other = jobTask(QStringLiteral("iso"));
    state->appendTask(task);
    complete(task, true, QStringLiteral("Created"));
    QList<ProgressManager *> seenByDismiss;
    int dismissed = 0;
    EnhancedProgressView *card = showCard(task, [&] {
        ++dismissed;
        seenByDismiss = state->activeTasks();
    });
    ASSERT_TRUE(card->doneButton()->isVisible());
    EXPECT_FALSE(card->cancelButton()->isVisible());
    QTest::mouseClick(card->doneButton(), Qt::LeftButton);
    EXPECT_EQ(state->activeTasks(), (QList<ProgressManager *>{other, task}));
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(seenByDismiss, state->activeTasks()) << "dismissed after the removal";

    // The current task: it is reset, and so are the operation flags.
    ProgressManager *current = state->progressManager();
    current->start(QStringLiteral("Installing"), true);
    current->setOperationType(QStringLiteral("pkg"));
    state->setIsInstallingPKG(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isActive(); }, 5000));
    complete(current, true, QStringLiteral("Package installed successfully"));
    bool flagsDownAtDismiss = false;
    card = showCard(current, [&] { flagsDownAtDismiss = !state->isInstallingPKG() && !current->isActive(); });
    EXPECT_EQ(card->content().title, QStringLiteral("Package Installation Complete"));
    QTest::mouseClick(card->doneButton(), Qt::LeftButton);
    EXPECT_TRUE(flagsDownAtDismiss);
    EXPECT_FALSE(current->isCompleted());
    EXPECT_TRUE(current->operationType().isEmpty());
    EXPECT_EQ(state->activeTasks().size(), 2) << "the list is left alone";

    // A job task already off the list (a cancelled write) leaves the state
    // alone: another operation's flag stays up.
    ProgressManager *gone = jobTask(QStringLiteral("usb"), false);
    complete(gone, false, QStringLiteral("Operation cancelled"));
    state->setIsCreatingISO(true);
    dismissed = 0;
    card = showCard(gone, [&] { ++dismissed; });
    QTest::mouseClick(card->doneButton(), Qt::LeftButton);
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(state->isCreatingISO());
    EXPECT_TRUE(gone->isCompleted());
    state->setIsCreatingISO(false);
}

TEST_F(EnhancedProgressViewTest, CancelAsksFirstAndFreezesTheTime)
{
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    EnhancedProgressView *card = showCard(task);
    EXPECT_TRUE(card->isCounting());
    now = now.addSecs(65);
    task->update(30, std::nullopt, QStringLiteral("Copying"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->percentage() == 30; }, 5000));
    EXPECT_EQ(card->content().elapsedText, QStringLiteral("Time elapsed: 1m 5s"));
    EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("elapsed"))->text(), QStringLiteral("Time elapsed: 1m 5s"));
    // The bar follows the percentage (animated) and says it.
    auto *bar = card->findChild<QProgressBar *>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() == 30 * bar->maximum() / 100; }, 5000));
    EXPECT_EQ(bar->accessibleDescription(), QStringLiteral("30 percent, Copying"));
    EXPECT_EQ(bar->accessibleName(), QStringLiteral("Creating Install macOS Sonoma on Alpha"));

    // "Continue": nothing changes, the count goes on.
    presenter->answers = {{1, false}};
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    ASSERT_EQ(presenter->asked.size(), 1);
    EXPECT_TRUE(presenter->asked.first().informativeText.startsWith(
        QStringLiteral("\u201CCreating Install macOS Sonoma on Alpha\u201D will be stopped immediately.")));
    EXPECT_FALSE(task->isCancelling());
    EXPECT_TRUE(card->isCounting());
    now = now.addSecs(10);
    EXPECT_EQ(card->elapsedSeconds(), 75);

    // "Stop Operation": the listed task is cancelled and the count stands.
    presenter->answers = {{0, false}};
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(task->isCancelling());
    EXPECT_EQ(card->content().statusLine, QStringLiteral("Cancelling..."));
    EXPECT_FALSE(card->isCounting());
    now = now.addSecs(100);
    EXPECT_EQ(card->elapsedSeconds(), 75);
    EXPECT_EQ(state->activeTasks().size(), 1) << "the job takes its task off the list itself";
    // The job ends the task; the card keeps the frozen time.
    complete(task, false, QStringLiteral("Operation cancelled"));
    EXPECT_EQ(card->content().title, QStringLiteral("Bootable USB Disk Creation Failed"));
    EXPECT_EQ(card->content().completedText, QStringLiteral("Completed in: 1m 15s"));
    EXPECT_EQ(card->content().completedTint, ProgressCard::Tint::red);
    EXPECT_TRUE(card->content().elapsedText.isEmpty());
}

TEST_F(EnhancedProgressViewTest, CancelOfTheCurrentTaskStopsTheOperation)
{
    ProgressManager *current = state->progressManager();
    current->start(QStringLiteral("Installing"), true);
    current->setOperationType(QStringLiteral("pkg"));
    state->setIsInstallingPKG(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isActive(); }, 5000));
    EnhancedProgressView *card = showCard(current);
    EXPECT_EQ(card->content().title, QStringLiteral("Installing macOS Installer Package"));
    presenter->answers = {{0, false}};
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(current->isCancelling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isInstallingPKG() && !current->isActive(); }, 5000));

    // A job task off the list is stopped itself, not the current task.
    current->start(QStringLiteral("Installing"), true);
    state->setIsInstallingPKG(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isActive(); }, 5000));
    ProgressManager *unlisted = jobTask(QStringLiteral("usb"), false);
    card = showCard(unlisted);
    presenter->answers = {{0, false}};
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(unlisted->isCancelling());
    EXPECT_FALSE(current->isCancelling());
    EXPECT_TRUE(state->isInstallingPKG());
    state->setIsInstallingPKG(false);
}

TEST_F(EnhancedProgressViewTest, TheQuestionMayOutliveTheCardOrTheRun)
{
    // The card goes while the question is open: the answer still stops the task.
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    QPointer<EnhancedProgressView> card = showCard(task);
    presenter->whileOpen = [&] { delete card.data(); };
    presenter->answers = {{0, false}};
    card->cancel();
    EXPECT_TRUE(card.isNull());
    EXPECT_TRUE(task->isCancelling());

    // The task ends while the question is open: there is nothing to stop,
    // and a finished task is not turned into a cancelling one.
    ProgressManager *quick = jobTask(QStringLiteral("usb"));
    card = showCard(quick);
    presenter->whileOpen = [&] {
        quick->complete(true, QStringLiteral("Created"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return quick->isCompleted(); }, 5000));
    };
    presenter->answers = {{0, false}};
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(quick->isCancelling());
    EXPECT_EQ(quick->phase(), QStringLiteral("Completed"));
    EXPECT_TRUE(card->doneButton()->isVisible());
}

TEST_F(EnhancedProgressViewTest, TimeComesFromTheTaskStart)
{
    // A card built late (after "Back to Selection") shows the whole run.
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    now = now.addSecs(1800);
    EnhancedProgressView *card = showCard(task);
    EXPECT_EQ(card->content().elapsedText, QStringLiteral("Time elapsed: 30m 0s"));
    complete(task, true, QStringLiteral("Created"));
    EXPECT_EQ(card->content().completedText, QStringLiteral("Completed in: 30m 0s"));
    EXPECT_FALSE(card->isCounting());

    // A card that comes for a finished task shows neither time row.
    card = showCard(task);
    EXPECT_TRUE(card->content().elapsedText.isEmpty());
    EXPECT_TRUE(card->content().completedText.isEmpty());

    // The current task's card does not count during a scan; a job's does.
    ProgressManager *current = state->progressManager();
    current->setClock([this] { return now; });
    current->start(QStringLiteral("Scanning"), true);
    state->setIsScanning(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isActive(); }, 5000));
    card = showCard(current);
    EXPECT_FALSE(card->isCounting());
    EXPECT_TRUE(card->content().elapsedText.isEmpty());
    EXPECT_FALSE(card->cancelButton()->isVisible());
    ProgressManager *job = jobTask(QStringLiteral("usb"));
    card = showCard(job);
    EXPECT_TRUE(card->isCounting());
    EXPECT_TRUE(card->cancelButton()->isVisible());
    EXPECT_EQ(card->content().elapsedText, QStringLiteral("Time elapsed: 0 seconds"));
    state->setIsScanning(false);
}

TEST_F(EnhancedProgressViewTest, LogPopupShowsTheLogAndFollowsItByAppending)
{
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    EnhancedProgressView *card = showCard(task);
    EXPECT_FALSE(card->findChild<QLabel *>(QStringLiteral("outputLine"))->isVisible()) << "no log, no output block";
    QString log;
    for (int i = 1; i <= 60; ++i)
        log += QStringLiteral("[10:00:%1] Copying part %2 of the installer\n").arg(i % 60, 2, 10, QLatin1Char('0')).arg(i);
    task->appendFullOutput(log);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !task->fullTerminalOutput().isEmpty(); }, 5000));
    EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("outputLine"))->text(),
              QStringLiteral("[10:00:00] Copying part 60 of the installer"));

    QTest::mouseClick(card->logButton(), Qt::LeftButton);
    ASSERT_TRUE(card->showAdvancedLogViewer());
    VerboseLogPopover *popup = card->logPopover();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    EXPECT_EQ(popup->size(), QSize(500, 400));
    EXPECT_EQ(popup->shownText(), log);
    EXPECT_EQ(popup->textView()->verticalScrollBar()->value(), 0);
    EXPECT_GT(popup->textView()->verticalScrollBar()->maximum(), 0) << "it scrolls";

    // New output is appended: what was shown stays as it was.
    popup->textView()->document()->firstBlock().setUserState(7);
    task->appendFullOutput(QStringLiteral("Install media now available\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->shownText().endsWith(QStringLiteral("now available\n")); }, 5000));
    EXPECT_EQ(popup->textView()->document()->firstBlock().userState(), 7);
    EXPECT_EQ(popup->shownText(), task->fullTerminalOutput());
    EXPECT_EQ(popup->textView()->verticalScrollBar()->value(), 0) << "no jump to the end";
    saveScreenshot(popup, QStringLiteral("progress-card-log"));

    // Closing it (a click outside) clears the flag; the button opens it again.
    popup->close();
    EXPECT_FALSE(card->showAdvancedLogViewer());
    QTest::mouseClick(card->logButton(), Qt::LeftButton);
    EXPECT_TRUE(card->showAdvancedLogViewer());
    EXPECT_TRUE(popup->isVisible());

    // A restarted task empties its log: the popup closes with the output
    // block, and the next log replaces the old one.
    task->start(QStringLiteral("Again"), false, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->showAdvancedLogViewer(); }, 5000));
    EXPECT_FALSE(popup->isVisible());
    task->appendFullOutput(QStringLiteral("second run\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->logButton()->isVisible(); }, 5000));
    QTest::mouseClick(card->logButton(), Qt::LeftButton);
    EXPECT_EQ(popup->shownText(), QStringLiteral("second run\n"));
    card->setShowAdvancedLogViewer(false);
    EXPECT_FALSE(popup->isVisible());
}

// Global rectangles on a 1920 × 1200 screen; the popup is 500 × 400 and
// hangs 4 from its anchor.
TEST(VerboseLogPopoverPlacement, InsideTheWindowNearItsAnchor)
{
    const QSize popup(500, 400);
    const QRect screen(0, 0, 1920, 1200);
    const QRect window(460, 280, 1000, 640); // its bottom edge at 920
    struct Case {
        const char *what;
        QRect anchor;
        QRect window;
        QRect screen;
        QPoint expected;
    };
    const Case cases[] = {
        {"room below in the window", QRect(800, 330, 120, 16), window, screen, QPoint(800, 350)},
        {"low in the window: above", QRect(800, 860, 120, 16), window, screen, QPoint(800, 456)},
        {"room on neither side: in the window, on the roomier side", QRect(793, 587, 120, 13), window, screen,
         QPoint(793, 520)},
        {"near the window's right edge: moved left", QRect(1300, 330, 120, 16), window, screen, QPoint(960, 350)},
        {"window past the screen's bottom: in its visible part", QRect(800, 1000, 120, 16),
         QRect(460, 700, 1000, 640), screen, QPoint(800, 700)},
        {"window lower than the popup: below, out of it", QRect(120, 250, 120, 16), QRect(100, 100, 620, 200),
         screen, QPoint(120, 270)},
        {"window lower than the popup, at the screen's bottom: above", QRect(120, 1150, 120, 16),
         QRect(100, 1000, 620, 200), screen, QPoint(120, 746)},
        {"screen lower than the popup: at its top", QRect(700, 200, 120, 16), QRect(0, 0, 800, 300),
         QRect(0, 0, 800, 300), QPoint(300, 0)},
        {"window partly left of the screen", QRect(10, 200, 120, 16), QRect(-200, 100, 1000, 640), screen,
         QPoint(10, 220)},
    };
    for (const Case &c : cases) {
        const QPoint at = VerboseLogPopover::placement(c.anchor, popup, c.window, c.screen);
        EXPECT_EQ(at, c.expected) << c.what;
        const QRect placed(at, popup);
        if (c.screen.height() >= popup.height()) {
            EXPECT_TRUE(c.screen.contains(placed)) << c.what;
        }
        if (c.window.intersected(c.screen).height() >= popup.height()) {
            EXPECT_TRUE(c.window.contains(placed)) << c.what;
        }
    }
}

TEST_F(EnhancedProgressViewTest, LogPopupLowInTheWindowOpensAboveItsButton)
{
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    QString log;
    for (int i = 1; i <= 40; ++i)
        log += QStringLiteral("Copying part %1 of the installer\n").arg(i);
    task->appendFullOutput(log);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !task->fullTerminalOutput().isEmpty(); }, 5000));

    // The main window's size and place on a 1920 × 1200 desktop, the card at
    // the bottom of its column.
    host = std::make_unique<QWidget>();
    host->setGeometry(460, 280, 1000, 640);
    auto *layout = new QVBoxLayout(host.get());
    layout->addStretch(1);
    auto *card = new EnhancedProgressView(task, state.get(), {}, host.get());
    layout->addWidget(card);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->logButton()->isVisible(); }, 5000));
    const QRect button(card->logButton()->mapToGlobal(QPoint(0, 0)), card->logButton()->size());
    ASSERT_GT(button.bottom() + 4 + 400, host->geometry().bottom()) << "no room below the button";

    QTest::mouseClick(card->logButton(), Qt::LeftButton);
    VerboseLogPopover *popup = card->logPopover();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    // Where it was put: a platform that frames even a popup (the offscreen
    // one does) puts its frame there.
    const QMargins frame = popup->windowHandle()->frameMargins();
    const QRect placed(popup->geometry().topLeft() - QPoint(frame.left(), frame.top()), popup->size());
    EXPECT_TRUE(host->geometry().contains(placed))
        << placed.y() << " + 400 past the window's bottom " << host->geometry().bottom();
    EXPECT_EQ(placed.bottom() + 1 + 4, button.top()) << "it hangs above its button";
    EXPECT_EQ(placed.left(), button.left());
    saveScreenshotWithPopups(host.get(), {popup}, QStringLiteral("progress-card-log-low-in-window"));
    card->setShowAdvancedLogViewer(false);
}

TEST_F(EnhancedProgressViewTest, FailedCardWithCertificateLink)
{
    ProgressManager *task = jobTask(QStringLiteral("usb"));
    task->appendFullOutput(QStringLiteral("Launching createinstallmedia\nThe installer's certificate has expired.\n"));
    task->setCertificateIssue(true);
    now = now.addSecs(42);
    EnhancedProgressView *card = showCard(task);
    complete(task, false,
             QStringLiteral("Failed to create Bootable USB on Alpha: the installer's certificate has expired"));
    EXPECT_EQ(card->content().outline, ProgressCard::Tint::red);
    EXPECT_EQ(card->content().statusLine, task->message());
    ASSERT_TRUE(card->certificateButton()->isVisible());
    settle(host.get());
    saveScreenshot(card, QStringLiteral("progress-card-usb-failed"));
    QTest::mouseClick(card->certificateButton(), Qt::LeftButton);
    ASSERT_TRUE(state->activeSheet().has_value());
    EXPECT_EQ(state->activeSheet()->kind, AppSheet::Kind::certificateHelp);
    ASSERT_TRUE(state->activeSheet()->installer.has_value());
    EXPECT_EQ(state->activeSheet()->installer->url(), installerNamed(kSonoma).url());
}

// A drive written through the application from start to Done, with a disk
// image task beside it and a rescan while it runs.
TEST_F(EnhancedProgressViewTest, RealWriteFromStartToDone)
{
    qputenv("MACSIM_STEP_MS", "60");
    const QString disk = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--volume"),
                                        QStringLiteral("Alpha")});
    ASSERT_FALSE(disk.isEmpty());
    state->refreshDisks();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const DiskInfo &d : state->availableDisks())
            if (d.volumeName == QLatin1String("Alpha"))
                return true;
        return false;
    }, 30000));
    for (const DiskInfo &d : state->availableDisks())
        if (d.volumeName == QLatin1String("Alpha"))
            state->setSelectedDisk(d);
    state->setSelectedInstaller(installerNamed(kSonoma));
    presenter->answers = {{0, false}}; // erase the volume
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() == 1; }, 30000));
    ProgressManager *task = state->activeTasks().first();
    int dismissed = 0;
    EnhancedProgressView *card = showCard(task, [&] { ++dismissed; });

    // Running: blue, its own title, Cancel, a climbing percentage, the facts.
    QList<qint64> percents;
    QObject::connect(task, &ProgressManager::percentageChanged, card,
                     [&] { percents.append(ProgressCard::wholePercent(task->percentage())); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->percentage() > 20 && !task->fullTerminalOutput().isEmpty(); }, 60000));
    ASSERT_FALSE(task->isCompleted()) << "the write ended before it could be looked at";
    const ProgressCard::Content running = card->content();
    EXPECT_EQ(running.outline, ProgressCard::Tint::blue);
    EXPECT_EQ(running.title, QStringLiteral("Creating Bootable USB for Install macOS Sonoma"));
    EXPECT_TRUE(card->cancelButton()->isVisible());
    EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("percent"))->text(),
              QString::number(ProgressCard::wholePercent(task->percentage())) + QLatin1Char('%'));
    EXPECT_EQ(rowTitles(*card), (QStringList{QStringLiteral("Source: Install macOS Sonoma"), QStringLiteral("Target: Alpha")}));
    EXPECT_TRUE(card->findChild<QLabel *>(QStringLiteral("eraseWarning"))->isVisible());
    EXPECT_FALSE(running.outputLine.isEmpty());
    EXPECT_TRUE(running.elapsedText.startsWith(QStringLiteral("Time elapsed: ")));
    settle(host.get());
    saveScreenshot(card, QStringLiteral("progress-card-usb-running"));

    // A disk-image task beside it names its own kind; finished, it shows
    // where the image went.
    ProgressManager *image = state->makeTask();
    image->setTaskName(QStringLiteral("Creating ISO for Install macOS Sonoma"));
    image->setInstallerName(kSonoma);
    image->setInstaller(std::make_shared<const InstallerApp>(installerNamed(kSonoma)));
    image->setOperationType(QStringLiteral("iso"));
    image->start(QStringLiteral("Creating"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return image->isActive(); }, 5000));
    state->appendTask(image);
    auto imageHost = std::make_unique<QWidget>();
    imageHost->resize(620, 200);
    auto *imageLayout = new QVBoxLayout(imageHost.get());
    auto *imageCard = new EnhancedProgressView(image, state.get(), {}, imageHost.get());
    imageLayout->addWidget(imageCard);
    imageHost->show();
    EXPECT_EQ(imageCard->content().title, QStringLiteral("Creating Bootable ISO for Install macOS Sonoma"));
    EXPECT_EQ(rowTitles(*imageCard),
              (QStringList{QStringLiteral("Source: Install macOS Sonoma"), QStringLiteral("Destination: Desktop")}));
    EXPECT_FALSE(imageCard->content().showsEraseWarning);
    EXPECT_EQ(card->content().title, running.title);

    // A rescan leaves the drive write's card alone.
    state->scanForInstallers(false);
    EXPECT_TRUE(state->isScanning());
    EXPECT_EQ(card->content().title, running.title);
    EXPECT_TRUE(card->cancelButton()->isVisible());
    EXPECT_FALSE(card->content().elapsedText.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));

    const QString imagePath = SystemPaths::desktop() + QStringLiteral("/Install macOS Sonoma.iso");
    image->setOutputFileURL(QUrl::fromLocalFile(imagePath));
    image->appendFullOutput(QStringLiteral("Converting image\nDone\n"));
    complete(image, true, QStringLiteral("Created"));
    EXPECT_EQ(imageCard->content().title, QStringLiteral("Bootable ISO Creation Complete"));
    EXPECT_EQ(imageCard->content().detailRows.value(3).value, QStringLiteral("Desktop"));
    EXPECT_TRUE(imageCard->content().detailRows.value(3).isLocation);
    EXPECT_NE(imageCard->revealButton(), nullptr);
    imageCard->adjustSize();
    settle(imageHost.get());
    saveScreenshot(imageCard, QStringLiteral("progress-card-iso-done"));

    // Succeeded: green, the icon, the target disk, the time, Done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->isCompleted() && !state->isCreatingUSB(); }, 120000));
    ASSERT_TRUE(task->completionSuccess()) << task->message().toStdString();
    const ProgressCard::Content done = card->content();
    EXPECT_EQ(done.outline, ProgressCard::Tint::green);
    EXPECT_EQ(done.title, QStringLiteral("Bootable USB Disk Creation Complete"));
    EXPECT_TRUE(done.showsIcon);
    EXPECT_EQ(done.detailRows.value(3).title, QStringLiteral("Target Disk"));
    EXPECT_TRUE(done.completedText.startsWith(QStringLiteral("Completed in: "))) << done.completedText.toStdString();
    EXPECT_TRUE(card->doneButton()->isVisible());
    EXPECT_FALSE(card->findChild<QLabel *>(QStringLiteral("percent"))->isVisible());
    EXPECT_GT(percents.size(), 3);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "the percentage only climbs";
    settle(host.get());
    saveScreenshot(card, QStringLiteral("progress-card-usb-done"));

    QTest::mouseClick(card->doneButton(), Qt::LeftButton);
    EXPECT_EQ(state->activeTasks(), QList<ProgressManager *>{image});
    EXPECT_EQ(dismissed, 1);
}

TEST_F(EnhancedProgressViewTest, StopOperationOnARealWrite)
{
    qputenv("MACSIM_STEP_MS", "400");
    const QString disk = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--volume"),
                                        QStringLiteral("Alpha")});
    ASSERT_FALSE(disk.isEmpty());
    state->refreshDisks();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const DiskInfo &d : state->availableDisks())
            if (d.volumeName == QLatin1String("Alpha")) {
                state->setSelectedDisk(d);
                return true;
            }
        return false;
    }, 30000));
    state->setSelectedInstaller(installerNamed(kSonoma));
    presenter->answers = {{0, false}};
    state->createBootableUSB();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() == 1; }, 30000));
    QPointer<ProgressManager> task = state->activeTasks().first();
    EnhancedProgressView *card = showCard(task);
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->fullTerminalOutput().contains(QStringLiteral("Erasing disk")); }, 60000));
    const QString tool = QStringLiteral("--volume /Volumes/Alpha");
    EXPECT_TRUE(processMentions(tool));

    presenter->answers = {{0, false}};
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("status"))->text(), QStringLiteral("Cancelling..."));
    EXPECT_FALSE(task->isCompleted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->isCompleted(); }, 30000));
    EXPECT_EQ(task->message(), QStringLiteral("Operation cancelled"));
    EXPECT_EQ(card->content().state, ProgressCard::State::failed);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processMentions(tool); }, 10000)) << "a stand-in was left running";
}

TEST_F(EnhancedProgressViewTest, ATaskWithoutAnInstallerIsNamedByItsTaskName)
{
    // The "Untitled" volume of a multi-installer job, made as the job makes
    // it; its update comes at the start's very moment, so its estimate is
    // "Finishing up...".
    ProgressManager *task = state->makeTask();
    task->setClock([this] { return now; });
    task->setTaskName(QStringLiteral("Creating \u201CUntitled\u201D on Alpha"));
    task->setTargetName(QStringLiteral("Alpha"));
    task->setTargetDeviceIdentifier(QStringLiteral("disk5"));
    task->setOperationType(QStringLiteral("usb"));
    task->setSuppressNotification(true);
    task->start(QStringLiteral("Creating volume..."), false, false);
    task->update(30, QStringLiteral("Creating"),
                 QStringLiteral("Turning the remaining space into a volume named Untitled..."));
    state->appendTask(task);
    state->setIsCreatingUSB(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->percentage() == 30; }, 5000));
    ASSERT_EQ(task->estimatedTimeRemaining(), QStringLiteral("Finishing up..."));

    EnhancedProgressView *card = showCard(task);
    auto label = [&](const char *name) { return card->findChild<QLabel *>(QString::fromLatin1(name)); };
    EXPECT_EQ(label("title")->text(), QStringLiteral("Creating \u201CUntitled\u201D on Alpha"));
    EXPECT_EQ(label("status")->text(), QStringLiteral("Turning the remaining space into a volume named Untitled..."));
    EXPECT_TRUE(label("remaining")->isVisible());
    EXPECT_EQ(rowTitles(*card), QStringList{QStringLiteral("Target: Alpha")}) << "no empty source";
    settle(host.get());
    saveScreenshot(card, QStringLiteral("progress-card-untitled-running"));

    complete(task, true, QStringLiteral("Created the Untitled volume with the remaining space"));
    state->setIsCreatingUSB(false);
    EXPECT_EQ(label("title")->text(), QStringLiteral("Bootable USB Disk Creation Complete"));
    EXPECT_EQ(label("status")->text(),
              QStringLiteral("The operation \u201CCreating \u201CUntitled\u201D on Alpha\u201D is completed"));
    EXPECT_FALSE(label("remaining")->isVisible());
    EXPECT_TRUE(card->content().timeRemaining.isEmpty());
    EXPECT_FALSE(card->findChild<QWidget *>(QStringLiteral("details"))->isVisible()) << "no empty box";
    settle(host.get());
    saveScreenshot(card, QStringLiteral("progress-card-untitled-done"));
}
