// The detail column in the main window on a simulated Mac: the selected
// installer, the drive panel and the action bar; taps on drives, the
// too-small and in-use refusals, eject; a write to two drives followed in
// tasks mode, the way back, and the ends of tasks mode. Saves screenshots
// into <build>/screenshots.
#include "Views/Main/MainView.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ActionButtonsSection.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/DetailRow.h"
#include "Views/Main/DiskListView.h"
#include "Views/Main/DiskRow.h"
#include "Views/Main/DiskSelectionView.h"
#include "Views/Main/EnhancedProgressView.h"
#include "Views/Main/InstallerDetailView.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "support/MacWorld.h"
#include "support/Screenshots.h"

#include <QAccessible>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

// Readable values in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using MainViewRules::Mode;

class MainViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        qputenv("MACSIM_STEP_MS", "60");
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        presenter = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(presenter);
        previousCenter = Notifications::setCurrentCenter(&notifications);
        AdministratorPasswordDialog::setAutoResponder([](AdministratorPasswordDialog &dialog) {
            dialog.passwordField()->setText(QString::fromLatin1(MacWorld::kPassword));
            dialog.okButton()->click();
        });
        MainWindowViews::clear();
        MainWindowViews::setFactory(MainWindowView::mainView,
                                    [](const ViewContext &c, QWidget *parent) { return new MainView(c, parent); });
        state = std::make_unique<AppState>();
        window.reset(ContentView::makeMainWindow(state.get()));
        content = qobject_cast<ContentView *>(window->centralWidget());
        ASSERT_NE(content, nullptr);
        window->move(60, 60);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->installers().size() >= 4 && !state->isScanning()
                                                 && !state->isLoadingDisks() && !state->availableDisks().isEmpty(); },
                                    30000));
        view = qobject_cast<MainView *>(content->currentDetailWidget());
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB() && !state->isLoadingDisks(); }, 120000));
        QTest::qWait(50);
        window.reset();
        state.reset();
        MainWindowViews::clear();
        AdministratorPasswordDialog::setAutoResponder(nullptr);
        Notifications::setCurrentCenter(previousCenter);
        ModalAlert::setCurrent(nullptr);
        UserDefaults::standard().clear();
    }

    DiskListView *list() const { return view->diskSelection()->listView(); }

    DiskRow *row(const QString &volume) const
    {
        for (DiskRow *r : list()->rows())
            if (r->disk().volumeName == volume)
                return r;
        return nullptr;
    }

    QStringList rowNames() const
    {
        QStringList out;
        for (DiskRow *r : list()->rows())
            out.append(r->disk().volumeName);
        return out;
    }

    void clickRow(DiskRow *r)
    {
        ASSERT_NE(r, nullptr);
        view->scrollArea()->ensureWidgetVisible(r);
        QApplication::processEvents();
        // On the name, away from the mark and the eject button.
        QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(70, DiskRow::rowHeight / 2));
    }

    // The main window's alert once it has opened; closed again with OK.
    QString takeAlert()
    {
        if (!QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible(); }, 5000))
            return QString();
        QMessageBox *box = content->alertBox();
        const QString text = box->text() + QStringLiteral(" | ") + box->informativeText();
        box->buttons().first()->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !content->alertBox(); }, 2000));
        return text;
    }

    // Presses Tab on the focused widget until `reached` holds for the widget
    // with the focus; the widgets passed on the way go to `passed`.
    QWidget *tabUntil(const std::function<bool(QWidget *)> &reached, QList<QWidget *> *passed = nullptr)
    {
        for (int presses = 0; presses < 100; ++presses) {
            // A window that closed hands the focus back on a later turn.
            if (!QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 5000))
                return nullptr;
            QWidget *focus = QApplication::focusWidget();
            if (reached(focus))
                return focus;
            if (passed)
                passed->append(focus);
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        return nullptr;
    }
    QWidget *tabToRow(const QString &volume)
    {
        return tabUntil([&](QWidget *w) {
            auto *r = qobject_cast<DiskRow *>(w);
            return r && r->disk().volumeName == volume;
        });
    }
    // The alert's button titled `title`, reached with Tab once the alert has
    // the focus.
    QWidget *tabToAlertButton(const QString &title)
    {
        if (!QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible(); }, 30000))
            return nullptr;
        if (!QTest::qWaitFor([&] { return content->alertBox()->isAncestorOf(QApplication::focusWidget()); }, 5000))
            return nullptr;
        return tabUntil([&](QWidget *w) {
            auto *b = qobject_cast<QPushButton *>(w);
            return b && b->text() == title && content->alertBox()->isAncestorOf(b);
        });
    }

    void refreshAndWait()
    {
        state->refreshDisks();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));
        QApplication::processEvents();
    }

    void selectOnly(const QStringList &volumes)
    {
        state->setSelectedDisks({});
        state->setSelectedDisk(std::nullopt);
        for (const QString &v : volumes)
            state->toggleDiskSelection(row(v)->disk());
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> presenter;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QMainWindow> window;
    ContentView *content = nullptr;
    MainView *view = nullptr;
};

} // namespace

TEST_F(MainViewTest, DemoWorldSelectionMode)
{
    EXPECT_EQ(view->mode(), Mode::selection);
    EXPECT_TRUE(view->actionBar()->isVisible());
    EXPECT_FALSE(view->backButton()->isVisible());

    // The newest sample's details.
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(view->installerDetail()->nameLabel()->text(), QStringLiteral("Install macOS Sonoma"));
    QStringList facts;
    for (DetailRow *r : view->installerDetail()->rows())
        facts.append(r->title() + QStringLiteral(": ") + r->value());
    ASSERT_EQ(facts.size(), 4);
    EXPECT_TRUE(facts.at(0).startsWith(QStringLiteral("macOS Version: macOS 14"))) << facts.at(0).toStdString();
    EXPECT_TRUE(facts.at(2).endsWith(QStringLiteral(" GB"))) << facts.at(2).toStdString();
    EXPECT_EQ(facts.at(3), QStringLiteral("Source: Applications Folder"));

    // The drive panel lists the two USB drives with their capacities.
    EXPECT_EQ(view->diskSelection()->contentArea()->currentContent(), DiskContentArea::Content::list);
    QStringList names = rowNames();
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("Backup"), QStringLiteral("USB Stick")}));
    for (DiskRow *r : list()->rows()) {
        EXPECT_TRUE(r->currentAppearance().capacity.endsWith(QStringLiteral(" GB")));
        EXPECT_TRUE(r->currentAppearance().freeSpace.endsWith(QStringLiteral(" GB free")));
        EXPECT_FALSE(r->isTooSmall());
        EXPECT_FALSE(r->isDiskInUse());
    }
    EXPECT_EQ(row(QStringLiteral("USB Stick"))->currentAppearance().capacity, QStringLiteral("31.81 GB"));

    EXPECT_EQ(view->actionBar()->imageButton()->text(), QStringLiteral("Create ISO"));
    EXPECT_EQ(view->actionBar()->usbButton()->text(), QStringLiteral("Create Bootable USB"));
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("img"));
    EXPECT_EQ(view->actionBar()->imageButton()->text(), QStringLiteral("Create Raw Disk"));
    EXPECT_EQ(view->actionBar()->imageButton()->accessibleDescription(),
              QStringLiteral("Creates a bootable Raw Disk disk image from the selected installer"));
    UserDefaults::standard().setString(AppSettings::Keys::imageFormat, QStringLiteral("iso"));

    selectOnly({QStringLiteral("USB Stick")});
    EXPECT_TRUE(row(QStringLiteral("USB Stick"))->isSelected());
    EXPECT_FALSE(row(QStringLiteral("Backup"))->isSelected());
    EXPECT_TRUE(view->actionBar()->usbButton()->isEnabled());
    QTest::qWait(260); // the selection's fade
    saveScreenshot(window.get(), QStringLiteral("main-view-selection"));

    // Nothing selected: the details go and the panel moves up.
    state->setSelectedInstaller(std::nullopt);
    EXPECT_FALSE(view->installerDetail()->isVisible());
}

TEST_F(MainViewTest, TapsToggleOnTheNextTurnAndRefuseUnusableDrives)
{
    selectOnly({});
    DiskRow *stick = row(QStringLiteral("USB Stick"));
    clickRow(stick);
    // Not within the tap itself.
    EXPECT_FALSE(state->isDiskSelected(stick->disk()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isDiskSelected(row(QStringLiteral("USB Stick"))->disk()); }, 2000));
    EXPECT_TRUE(row(QStringLiteral("USB Stick"))->isSelected());
    clickRow(row(QStringLiteral("USB Stick")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedDisks().isEmpty(); }, 2000));
    EXPECT_FALSE(row(QStringLiteral("USB Stick"))->isSelected());

    // Two quick taps: two toggles, each on its own turn, so the drive ends
    // where it began and was selected in between.
    int selectionChanges = 0;
    const QMetaObject::Connection counting =
        QObject::connect(state.get(), &AppState::selectedDisksChanged, [&] { ++selectionChanges; });
    clickRow(row(QStringLiteral("USB Stick")));
    QTest::mouseClick(row(QStringLiteral("USB Stick")), Qt::LeftButton, {}, QPoint(70, DiskRow::rowHeight / 2));
    EXPECT_EQ(selectionChanges, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return selectionChanges == 2; }, 2000));
    QObject::disconnect(counting);
    EXPECT_TRUE(state->selectedDisks().isEmpty());

    // A 512 MB drive cannot hold the installer.
    ASSERT_FALSE(world.addDisk({QStringLiteral("--size"), QStringLiteral("512M"), QStringLiteral("--volume"),
                                QStringLiteral("Tiny")})
                     .isEmpty());
    refreshAndWait();
    DiskRow *tiny = row(QStringLiteral("Tiny"));
    ASSERT_NE(tiny, nullptr) << rowNames().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(tiny->isTooSmall());
    EXPECT_EQ(tiny->badgeLabel()->text(), QStringLiteral("(Too Small)"));
    state->toggleDiskSelection(row(QStringLiteral("Backup"))->disk());
    QTest::qWait(260);
    view->scrollArea()->ensureWidgetVisible(tiny);
    saveScreenshot(window.get(), QStringLiteral("main-view-too-small-drive"));
    clickRow(tiny);
    EXPECT_EQ(takeAlert(), QStringLiteral("Disk Too Small | This disk is too small for the selected installer. "
                                          "Please choose a larger USB drive."));
    QTest::qWait(20);
    EXPECT_EQ(state->selectedDisks().size(), 1);
    EXPECT_FALSE(state->isDiskSelected(tiny->disk()));

    // No installer: nothing is too small.
    state->setSelectedInstaller(std::nullopt);
    EXPECT_FALSE(row(QStringLiteral("Tiny"))->isTooSmall());

    // Eject of an idle drive: gone after the refresh; so is its selection.
    state->setSelectedInstaller(state->installers().first());
    DiskRow *backup = row(QStringLiteral("Backup"));
    QTest::mouseClick(backup->ejectButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowNames().contains(QStringLiteral("Backup")) && !state->isLoadingDisks(); },
                                30000));
    EXPECT_TRUE(state->selectedDisks().isEmpty());
    EXPECT_TRUE(rowNames().contains(QStringLiteral("USB Stick")));
}

TEST_F(MainViewTest, TwoDrivesFollowedInTasksMode)
{
    // Paced so that the writes still run while the selection is looked at.
    qputenv("MACSIM_STEP_MS", "150");
    selectOnly({QStringLiteral("USB Stick"), QStringLiteral("Backup")});
    const DiskInfo stick = row(QStringLiteral("USB Stick"))->disk();
    UnifiedActionButton *usb = view->actionBar()->usbButton();
    EXPECT_EQ(usb->text(), QStringLiteral("Create on 2 Drives"));
    QTest::mouseClick(usb, Qt::LeftButton);

    // The erase warning in the window's alert; the password comes from the
    // dialog's responder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible(); }, 30000));
    QAbstractButton *erase = nullptr;
    for (QAbstractButton *b : content->alertBox()->buttons())
        if (b->text() == QStringLiteral("Erase and Create"))
            erase = b;
    ASSERT_NE(erase, nullptr);
    erase->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() == 2; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->mode() == Mode::tasks; }, 5000));

    // Two cards in the tasks' order, the way back, no action bar.
    const QList<EnhancedProgressView *> cards = view->taskCards();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards.at(0)->progressManager(), state->activeTasks().at(0));
    EXPECT_EQ(cards.at(1)->progressManager(), state->activeTasks().at(1));
    EXPECT_TRUE(view->backButton()->isVisible());
    EXPECT_FALSE(view->actionBar()->isVisible());
    EXPECT_EQ(view->downloadRowsLayout()->count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (ProgressManager *t : state->activeTasks())
            if (t->percentage() < 5)
                return false;
        return true;
    }, 60000));
    ASSERT_FALSE(state->activeTasks().first()->isCompleted()) << "the writes ended before they could be looked at";
    QTest::qWait(350);
    saveScreenshot(window.get(), QStringLiteral("main-view-tasks-two-cards"));

    // Back to the selection while they run: the bar, and both drives in use.
    QTest::mouseClick(view->backButton(), Qt::LeftButton);
    EXPECT_FALSE(content->viewState()->showingActiveTasks());
    EXPECT_EQ(view->mode(), Mode::selection);
    EXPECT_TRUE(view->actionBar()->isVisible());
    EXPECT_TRUE(view->taskCards().isEmpty());
    DiskRow *busy = nullptr;
    for (DiskRow *r : list()->rows())
        if (DiskListView::wholeDiskIdentifier(r->disk().deviceIdentifier)
            == DiskListView::wholeDiskIdentifier(stick.deviceIdentifier))
            busy = r;
    ASSERT_NE(busy, nullptr);
    for (ProgressManager *t : state->activeTasks())
        ASSERT_FALSE(t->isCompleted()) << "the writes ended before they could be looked at";
    EXPECT_TRUE(busy->isDiskInUse());
    EXPECT_EQ(busy->badgeLabel()->text(), QStringLiteral("(In Use)"));
    const QList<DiskInfo> selectedBefore = state->selectedDisks();
    QTest::qWait(50);
    saveScreenshot(window.get(), QStringLiteral("main-view-drive-in-use"));
    clickRow(busy);
    EXPECT_EQ(takeAlert(), QStringLiteral("Disk In Use | ") + busy->disk().volumeName
                               + QStringLiteral(" is being written to by another task. Wait for it to finish or "
                                                "cancel it first."));
    QTest::qWait(20);
    EXPECT_EQ(state->selectedDisks(), selectedBefore);

    // Back in tasks mode, another installer leaves it.
    content->viewState()->setShowingActiveTasks(true);
    EXPECT_EQ(view->mode(), Mode::tasks);
    EXPECT_EQ(view->taskCards().size(), 2);
    state->setSelectedInstaller(state->installers().at(1));
    EXPECT_FALSE(content->viewState()->showingActiveTasks());
    EXPECT_EQ(view->mode(), Mode::selection);

    // Both finish; Done on each card, and the last one leaves tasks mode.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (ProgressManager *t : state->activeTasks())
            if (!t->isCompleted())
                return false;
        return !state->isCreatingUSB();
    }, 120000));
    for (ProgressManager *t : state->activeTasks())
        EXPECT_TRUE(t->completionSuccess()) << t->message().toStdString();
    content->viewState()->setShowingActiveTasks(true);
    ASSERT_EQ(view->taskCards().size(), 2);
    QTest::mouseClick(view->taskCards().first()->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->taskCards().size() == 1; }, 2000));
    EXPECT_TRUE(content->viewState()->showingActiveTasks());
    EXPECT_EQ(view->mode(), Mode::tasks);
    QTest::mouseClick(view->taskCards().first()->doneButton(), Qt::LeftButton);
    EXPECT_TRUE(state->activeTasks().isEmpty());
    EXPECT_FALSE(content->viewState()->showingActiveTasks());
    EXPECT_EQ(view->mode(), Mode::selection);
    EXPECT_TRUE(view->actionBar()->isVisible());
}

// Only the keyboard, following the focus: Tab through the drive rows in
// list order, Space and Return toggle a row as a tap does (and refuse a
// drive that is too small), and the write to the two drives starts from the
// action bar and the erase question.
// Five drives at the window's default size: a scroll bar tells that more
// follows, and every row can be scrolled into view whole.
TEST_F(MainViewTest, FiveDrivesShowAScrollBarAndEachScrollsIntoViewWhole)
{
    for (const QString &name : {QStringLiteral("Archive"), QStringLiteral("Camera Card"), QStringLiteral("Spare")})
        ASSERT_FALSE(world.addDisk({QStringLiteral("--size"), QStringLiteral("64G"), QStringLiteral("--volume"), name})
                         .isEmpty());
    refreshAndWait();
    ASSERT_EQ(list()->rows().size(), 5) << rowNames().join(QLatin1Char(',')).toStdString();
    QApplication::processEvents();
    saveScreenshot(window.get(), QStringLiteral("main-view-five-drives"));

    QScrollArea *column = view->scrollArea();
    const QList<QScrollArea *> areas{column, list()};
    // The column holds more than it shows at this size.
    EXPECT_GT(column->verticalScrollBar()->maximum(), 0);
    for (QScrollArea *area : areas) {
        SCOPED_TRACE(area->objectName().toStdString());
        EXPECT_EQ(area->verticalScrollBar()->isVisible(), area->verticalScrollBar()->maximum() > 0);
    }
    for (DiskRow *r : list()->rows()) {
        SCOPED_TRACE(r->disk().volumeName.toStdString());
        list()->ensureWidgetVisible(r, 0, 0);
        column->ensureWidgetVisible(r, 0, 0);
        for (QScrollArea *area : areas) {
            const QRect shown(r->mapTo(area->viewport(), QPoint(0, 0)), r->size());
            EXPECT_TRUE(area->viewport()->rect().contains(shown)) << area->objectName().toStdString();
        }
    }
}

TEST_F(MainViewTest, KeyboardSelectsTwoDrivesAndStartsTheWrite)
{
    qputenv("MACSIM_STEP_MS", "150");
    selectOnly({});
    ASSERT_FALSE(world.addDisk({QStringLiteral("--size"), QStringLiteral("512M"), QStringLiteral("--volume"),
                                QStringLiteral("Tiny")})
                     .isEmpty());
    refreshAndWait();
    ASSERT_EQ(list()->rows().size(), 3) << rowNames().join(QLatin1Char(',')).toStdString();
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // Tab stops on each row, and on its eject button, in the list's order.
    auto *first = qobject_cast<DiskRow *>(tabUntil([&](QWidget *w) { return w == list()->rows().first(); }));
    ASSERT_NE(first, nullptr) << "Tab never reaches the first drive row";
    QList<QWidget *> stops;
    QWidget *after = tabUntil([&](QWidget *w) { return !list()->isAncestorOf(w); }, &stops);
    QList<QWidget *> expected;
    for (DiskRow *r : list()->rows())
        expected << r << r->ejectButton();
    EXPECT_EQ(stops, expected);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(view->actionBar()->isAncestorOf(after))
        << "the action bar follows the list, not " << after->metaObject()->className() << " "
        << after->objectName().toStdString();

    // Space on a drive: a tap, toggled on a later turn; the focus is drawn.
    QWidget *stick = tabToRow(QStringLiteral("USB Stick"));
    ASSERT_NE(stick, nullptr);
    QTest::keyClick(stick, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(QStringLiteral("USB Stick"))->isSelected(); }, 2000));
    QTest::qWait(260); // the selection's fade
    saveScreenshot(view->diskSelection(), QStringLiteral("main-view-drive-row-keyboard-focus"));

    // The too-small drive refuses as a tap does; Return answers the alert.
    QWidget *tiny = tabToRow(QStringLiteral("Tiny"));
    ASSERT_NE(tiny, nullptr);
    QTest::keyClick(tiny, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->alertBox() && content->alertBox()->isVisible(); }, 5000));
    EXPECT_EQ(content->alertBox()->text(), QStringLiteral("Disk Too Small"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->alertBox()->isAncestorOf(QApplication::focusWidget()); }, 5000));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->alertBox(); }, 2000));
    EXPECT_FALSE(state->isDiskSelected(row(QStringLiteral("Tiny"))->disk()));

    // Return on the second drive.
    QWidget *backup = tabToRow(QStringLiteral("Backup"));
    ASSERT_NE(backup, nullptr);
    QTest::keyClick(backup, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedDisks().size() == 2; }, 2000));
    EXPECT_TRUE(row(QStringLiteral("Backup"))->isSelected());

    // On to the action bar; Space presses its button, Return the alert's.
    QWidget *usb = tabUntil([&](QWidget *w) { return w == view->actionBar()->usbButton(); });
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(view->actionBar()->usbButton()->text(), QStringLiteral("Create on 2 Drives"));
    saveScreenshot(view->actionBar(), QStringLiteral("main-view-usb-button-keyboard-focus"));
    QTest::keyClick(usb, Qt::Key_Space);
    QWidget *erase = tabToAlertButton(QStringLiteral("Erase and Create"));
    ASSERT_NE(erase, nullptr);
    QTest::keyClick(erase, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() == 2; }, 30000));
    QStringList targets;
    for (ProgressManager *t : state->activeTasks())
        targets.append(t->targetName());
    targets.sort();
    EXPECT_EQ(targets, QStringList({QStringLiteral("Backup"), QStringLiteral("USB Stick")}));
}

// The row's accessible press action is a tap: it toggles the drive, and a
// drive that cannot be used answers with the same alert.
TEST_F(MainViewTest, AccessiblePressActionTogglesTheDrive)
{
    selectOnly({});
    DiskRow *stick = row(QStringLiteral("USB Stick"));
    ASSERT_NE(stick, nullptr);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(stick);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    EXPECT_TRUE(iface->state().focusable);
    EXPECT_FALSE(iface->state().selected);
    QAccessibleActionInterface *actions = iface->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames().value(0), QAccessibleActionInterface::pressAction());

    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_FALSE(state->isDiskSelected(stick->disk())) << "not within the action itself";
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isDiskSelected(stick->disk()); }, 2000));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(stick)->state().selected);
    actions->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isDiskSelected(stick->disk()); }, 2000));
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(stick)->state().selected);

    // Its focus action gives it the keyboard focus.
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::setFocusAction()));
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    actions->doAction(QAccessibleActionInterface::setFocusAction());
    EXPECT_TRUE(stick->hasFocus());

    ASSERT_FALSE(world.addDisk({QStringLiteral("--size"), QStringLiteral("512M"), QStringLiteral("--volume"),
                                QStringLiteral("Tiny")})
                     .isEmpty());
    refreshAndWait();
    EXPECT_EQ(QApplication::focusWidget(), row(QStringLiteral("USB Stick"))) << "the focus stays on its drive";
    DiskRow *tiny = row(QStringLiteral("Tiny"));
    ASSERT_NE(tiny, nullptr);
    QAccessible::queryAccessibleInterface(tiny)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(takeAlert(), QStringLiteral("Disk Too Small | This disk is too small for the selected installer. "
                                          "Please choose a larger USB drive."));
    QTest::qWait(20);
    EXPECT_FALSE(state->isDiskSelected(tiny->disk()));
}

TEST_F(MainViewTest, CurrentTaskCardAndItsDismiss)
{
    // A package install shows the current task's card, without the bar.
    ProgressManager *current = state->progressManager();
    state->setIsInstallingPKG(true);
    EXPECT_EQ(view->mode(), Mode::singleTask);
    ASSERT_NE(view->singleTaskCard(), nullptr);
    EXPECT_EQ(view->singleTaskCard()->progressManager(), current);
    EXPECT_FALSE(view->actionBar()->isVisible());

    // Dismissed while it runs: nothing happens.
    current->start(QStringLiteral("Installing"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isActive(); }, 5000));
    view->singleTaskDismiss();
    EXPECT_TRUE(current->isActive());
    current->complete(true, QStringLiteral("Installed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isCompleted(); }, 5000));
    state->setIsInstallingPKG(false);
    // The finished task stays on screen through its indicator until its
    // card is dismissed; then it is reset and the selection returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->showProgressIndicator(); }, 2000));
    EXPECT_EQ(view->mode(), Mode::singleTask);
    view->singleTaskDismiss();
    EXPECT_FALSE(current->isCompleted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->mode() == Mode::selection; }, 2000));
    EXPECT_EQ(view->singleTaskCard(), nullptr);
    EXPECT_TRUE(view->actionBar()->isVisible());

    // Another installer while the completed current task shows: it is reset.
    current->start(QStringLiteral("Again"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isActive(); }, 5000));
    current->complete(true, QStringLiteral("Done"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return current->isCompleted(); }, 5000));
    state->setSelectedInstaller(state->installers().at(2));
    EXPECT_FALSE(current->isCompleted());
}

TEST_F(MainViewTest, DownloadsKeepTheListAndTheDrivePanelSwitchesItsContent)
{
    // A download alone fills tasks mode: the way back and no card.
    DownloadState download;
    download.id = QStringLiteral("sonoma-download");
    DownloadManager::shared().setActiveDownloads({{download.id, download}});
    content->viewState()->setShowingActiveTasks(true);
    EXPECT_EQ(view->mode(), Mode::tasks);
    EXPECT_TRUE(view->backButton()->isVisible());
    EXPECT_TRUE(view->taskCards().isEmpty());
    EXPECT_FALSE(view->actionBar()->isVisible());
    // Dismissing a card while a download is listed keeps the list.
    view->listDismiss();
    EXPECT_TRUE(content->viewState()->showingActiveTasks());
    DownloadManager::shared().setActiveDownloads({});
    EXPECT_EQ(view->mode(), Mode::selection);
    view->listDismiss();
    EXPECT_FALSE(content->viewState()->showingActiveTasks());

    // The drive panel: the loading view even with drives known, the empty
    // view with Refresh, then the list again.
    DiskContentArea *area = view->diskSelection()->contentArea();
    using C = DiskContentArea::Content;
    EXPECT_EQ(DiskContentArea::content(true, true), C::loading);
    EXPECT_EQ(DiskContentArea::content(true, false), C::loading);
    EXPECT_EQ(DiskContentArea::content(false, false), C::noDisks);
    EXPECT_EQ(DiskContentArea::content(false, true), C::list);
    state->setIsLoadingDisks(true);
    EXPECT_EQ(area->currentContent(), C::loading);
    EXPECT_EQ(area->currentWidget(), area->loadingView());
    QTest::qWait(50);
    saveScreenshot(view, QStringLiteral("main-view-loading-disks"));
    state->setIsLoadingDisks(false);
    const QList<DiskInfo> drives = state->availableDisks();
    state->setAvailableDisks({});
    EXPECT_EQ(area->currentWidget(), area->noDisksView());
    EXPECT_TRUE(list()->rows().isEmpty());
    saveScreenshot(view, QStringLiteral("main-view-no-disks"));
    QTest::mouseClick(area->noDisksView()->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->availableDisks().isEmpty() && !state->isLoadingDisks(); }, 30000));
    EXPECT_EQ(area->currentWidget(), area->listView());
    QStringList names = rowNames();
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("Backup"), QStringLiteral("USB Stick")}));
}
