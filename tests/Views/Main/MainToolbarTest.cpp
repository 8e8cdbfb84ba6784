// The main window's toolbar: its states as a table, and the widget on a
// simulated Mac (shortcuts, blinking, the sidebar toggle, Support).
#include "Views/Main/MainToolbar.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/ToolbarButton.h"
#include "Views/Main/ViewStyle.h"
#include "support/MacWorld.h"

#include <QMainWindow>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

DownloadState download(const QString &id, bool failed)
{
    DownloadState d;
    d.id = id;
    d.isFailed = failed;
    d.isQueued = !failed;
    return d;
}

// Counts the calls the toolbar makes instead of scanning or listing drives.
class CountingState : public AppState
{
public:
    int scans = 0;
    int refreshes = 0;
    int chooses = 0;
    void scanForInstallers(bool silent) override
    {
        if (!silent)
            ++scans;
    }
    void refreshDisks() override { ++refreshes; }
    void chooseInstaller() override { ++chooses; }
};

} // namespace

TEST(ToolbarModel, ButtonStates)
{
    ToolbarModel::Inputs idle;
    const QList<ToolbarModel::Item> items = ToolbarModel::items(idle);
    QStringList labels;
    for (const auto &i : items)
        labels.append(i.label);
    EXPECT_EQ(labels, QStringList({"Scan", "Refresh", "Download", "Tasks", "Add", "Settings", "Support"}));

    struct Expect {
        const char *label;
        const char *symbol;
        std::optional<QChar> shortcut;
        const char *help;
        ToolbarModel::Color color;
    };
    const Expect expected[] = {
        // Control-S and Control-R are the menu bar's (FernolithAppMenusTest).
        {"Scan", "arrow.triangle.2.circlepath", std::nullopt, "Scan for macOS installers on disks", ToolbarModel::Color::primary},
        {"Refresh", "arrow.clockwise", std::nullopt, "Refresh the connected disks list", ToolbarModel::Color::primary},
        {"Download", "square.and.arrow.down", QChar('d'), "Download macOS installers from Apple servers", ToolbarModel::Color::primary},
        {"Tasks", "list.bullet.rectangle", std::nullopt, "View currently running tasks", ToolbarModel::Color::primary},
        {"Add", "plus.circle", std::nullopt, "Add a macOS installer from Finder manually", ToolbarModel::Color::primary},
        {"Settings", "gear", std::nullopt, "Open Fernolith settings", ToolbarModel::Color::primary},
        {"Support", "heart.fill", std::nullopt, "Support the developer", ToolbarModel::Color::red},
    };
    for (qsizetype i = 0; i < items.size(); ++i) {
        const auto &e = expected[i];
        EXPECT_EQ(items[i].systemImage, QString::fromUtf8(e.symbol)) << e.label;
        EXPECT_EQ(items[i].shortcut, e.shortcut) << e.label;
        EXPECT_EQ(items[i].help(), QString::fromUtf8(e.help)) << e.label;
        EXPECT_EQ(items[i].accessibilityHint(), QString::fromUtf8(e.help)) << e.label;
        EXPECT_EQ(items[i].color, e.color) << e.label;
        EXPECT_FALSE(items[i].disabled) << e.label;
        EXPECT_FALSE(items[i].isBlinking) << e.label;
    }
    EXPECT_FALSE(items.last().visible) << "Support without its action";

    // Disabled states, one input at a time: (input, the one disabled button).
    ToolbarModel::Inputs scanning;
    scanning.isScanning = true;
    ToolbarModel::Inputs loading;
    loading.isLoadingDisks = true;
    const std::pair<ToolbarModel::Inputs, QString> disabled[] = {{scanning, "Scan"}, {loading, "Refresh"}};
    for (const auto &[in, which] : disabled)
        for (const auto &item : ToolbarModel::items(in))
            EXPECT_EQ(item.disabled, item.label == which) << item.label.toStdString() << " with " << which.toStdString();

    ToolbarModel::Inputs support;
    support.supportAvailable = true;
    EXPECT_TRUE(ToolbarModel::items(support).last().visible);
}

TEST(ToolbarModel, TasksBlinkRule)
{
    struct Case {
        const char *what;
        int tasks;
        QList<DownloadState> downloads;
        bool blinks;
    };
    const Case cases[] = {
        {"nothing", 0, {}, false},
        {"a task", 1, {}, true},
        {"a task and a failed download", 1, {download("a", true)}, true},
        {"only failed downloads", 0, {download("a", true), download("b", true)}, false},
        {"a queued download", 0, {download("a", false)}, true},
        {"failed and queued downloads", 0, {download("a", true), download("b", false)}, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ToolbarModel::tasksBlinking(c.tasks, c.downloads), c.blinks) << c.what;
        ToolbarModel::Inputs in;
        in.activeTaskCount = c.tasks;
        in.downloads = c.downloads;
        for (const auto &item : ToolbarModel::items(in))
            EXPECT_EQ(item.isBlinking, c.blinks && item.label == QLatin1String("Tasks")) << c.what;
    }
}

TEST(ToolbarModel, LeadingItems)
{
    EXPECT_EQ(ToolbarModel::leadingSpacerWidth(true), 200);
    EXPECT_EQ(ToolbarModel::leadingSpacerWidth(false), 0);
    EXPECT_EQ(ToolbarModel::sidebarToggleAccessibilityLabel(true), QStringLiteral("Hide installer list"));
    EXPECT_EQ(ToolbarModel::sidebarToggleAccessibilityLabel(false), QStringLiteral("Show installer list"));
}

TEST(ToolbarButton, WithoutTooltipTheLabelIsTheHelp)
{
    ToolbarButton plain(QStringLiteral("gear"), QStringLiteral("Settings"), {}, std::nullopt, std::nullopt, false,
                        Qt::black, false);
    EXPECT_EQ(plain.toolTip(), QStringLiteral("Settings"));
    EXPECT_EQ(plain.accessibleName(), QStringLiteral("Settings"));
    EXPECT_TRUE(plain.accessibleDescription().isEmpty());
    EXPECT_EQ(plain.shortcut(), nullptr);
    ToolbarButton withTip(QStringLiteral("gear"), QStringLiteral("Settings"), {}, QStringLiteral("Open it"), QChar('s'),
                          false, Qt::black, false);
    EXPECT_EQ(withTip.toolTip(), QStringLiteral("Open it"));
    EXPECT_EQ(withTip.accessibleDescription(), QStringLiteral("Open it"));
    ASSERT_NE(withTip.shortcut(), nullptr);
    EXPECT_EQ(withTip.shortcut()->key(), QKeySequence(QStringLiteral("Ctrl+S")));
}

class MainToolbarWidget : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        MainWindowViews::clear();
        state = std::make_unique<CountingState>();
        // Past the drive refresh that the start-up asks for a moment after.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->refreshes > 0; }, 30000));
        state->refreshes = 0;
        flags = std::make_unique<ContentViewState>();
        window = std::make_unique<QMainWindow>();
        toolbar = new MainToolbar(state.get(), flags.get(), [this] { ++toggles; }, window.get());
        window->addToolBar(toolbar);
        window->setCentralWidget(new QWidget);
        window->resize(1000, 200);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        DownloadManager::shared().setActiveDownloads({});
        MainWindowViews::clear();
    }

    MacWorld world;
    std::unique_ptr<CountingState> state;
    std::unique_ptr<ContentViewState> flags;
    std::unique_ptr<QMainWindow> window;
    MainToolbar *toolbar = nullptr;
    int toggles = 0;
};

// The menu bar's File items hold Control-S and Control-R and stay enabled
// while a scan or a drive listing runs (FernolithAppMenusTest); the
// toolbar's buttons are inert meanwhile.
TEST_F(MainToolbarWidget, ScanAndRefreshAreInertWhileBusy)
{
    state->setIsScanning(true);
    ToolbarButton *scan = toolbar->button(QStringLiteral("Scan"));
    ASSERT_NE(scan, nullptr);
    EXPECT_FALSE(scan->isEnabled());
    QTest::mouseClick(scan, Qt::LeftButton);
    EXPECT_EQ(state->scans, 0);
    // Without the menu bar, Control-S does nothing here.
    QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(state->scans, 0);

    state->setIsScanning(false);
    EXPECT_TRUE(scan->isEnabled());
    QTest::mouseClick(scan, Qt::LeftButton);
    EXPECT_EQ(state->scans, 1);

    ToolbarButton *refresh = toolbar->button(QStringLiteral("Refresh"));
    ASSERT_NE(refresh, nullptr);
    state->setIsLoadingDisks(true);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(state->refreshes, 0);
    state->setIsLoadingDisks(false);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(state->refreshes, 1);
    // Download keeps its shortcut and toggles the pane.
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(toggles, 1);
    QTest::mouseClick(toolbar->button(QStringLiteral("Add")), Qt::LeftButton);
    EXPECT_EQ(state->chooses, 1);
}

TEST_F(MainToolbarWidget, TasksBlinksForTasksNotForFailedDownloads)
{
    ToolbarButton *tasks = toolbar->button(QStringLiteral("Tasks"));
    ASSERT_NE(tasks, nullptr);
    EXPECT_FALSE(tasks->isBlinking());
    ProgressManager *task = state->makeTask();
    state->appendTask(task);
    EXPECT_TRUE(tasks->isBlinking());
    EXPECT_TRUE(tasks->isPulsing());
    EXPECT_EQ(tasks->symbolColor(), ViewStyle::systemBlue());
    // The pulse fades the symbol.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tasks->symbolOpacity() < 0.9; }, 3000));
    state->removeTask(task->id());
    EXPECT_FALSE(tasks->isBlinking());
    EXPECT_FALSE(tasks->isPulsing());
    EXPECT_EQ(tasks->symbolOpacity(), 1.0);
    EXPECT_NE(tasks->symbolColor(), ViewStyle::systemBlue());

    DownloadManager::shared().setActiveDownloads({{"a", download("a", true)}});
    EXPECT_FALSE(tasks->isBlinking());
    DownloadManager::shared().setActiveDownloads({{"a", download("a", true)}, {"b", download("b", false)}});
    EXPECT_TRUE(tasks->isBlinking());

    // The button toggles the popover flag.
    QTest::mouseClick(tasks, Qt::LeftButton);
    EXPECT_TRUE(flags->showingTasks());
}

TEST_F(MainToolbarWidget, SidebarToggleAndSupport)
{
    EXPECT_EQ(toolbar->leadingSpacer()->maximumWidth(), 200);
    QTest::mouseClick(toolbar->sidebarToggle(), Qt::LeftButton);
    EXPECT_FALSE(flags->isSidebarVisible());
    EXPECT_EQ(toolbar->leadingSpacer()->maximumWidth(), 0);
    EXPECT_EQ(toolbar->sidebarToggle()->accessibleName(), QStringLiteral("Show installer list"));
    QTest::mouseClick(toolbar->sidebarToggle(), Qt::LeftButton);
    EXPECT_TRUE(flags->isSidebarVisible());
    EXPECT_EQ(toolbar->sidebarToggle()->accessibleName(), QStringLiteral("Hide installer list"));

    QTest::mouseClick(toolbar->button(QStringLiteral("Settings")), Qt::LeftButton);
    EXPECT_TRUE(flags->showingPreferences());

    EXPECT_FALSE(toolbar->button(QStringLiteral("Support"))->isVisible());
    int supported = 0;
    MainWindowViews::setSupportAction([&](AppState &s) {
        EXPECT_EQ(&s, state.get());
        ++supported;
    });
    toolbar->refresh();
    ToolbarButton *support = toolbar->button(QStringLiteral("Support"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return support->isVisible(); }, 2000));
    EXPECT_EQ(support->foregroundColor(), ViewStyle::systemRed());
    QTest::mouseClick(support, Qt::LeftButton);
    EXPECT_EQ(supported, 1);
}
