#include "Services/DockProgressManager.h"

#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

TEST(DockProgress, TileForTrackedPercentages)
{
    struct Case {
        QHash<QString, double> map;
        bool hasIcon;
        bool showing;
        double bar;
        QString badge;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{}, true, false, 0.0, QString()},
        {{{QStringLiteral("a"), 37.5}}, true, true, 37.5, QStringLiteral("37%")},
        {{{QStringLiteral("a"), 20.0}, {QStringLiteral("b"), 51.0}}, true, true, 35.5, QStringLiteral("35%")},
        {{{QStringLiteral("a"), 100.0}}, true, true, 100.0, QStringLiteral("100%")},
        {{{QStringLiteral("a"), 12.0}}, false, true, 12.0, QStringLiteral("12%")},
        // Not a number is skipped; values out of range are clamped.
        {{{QStringLiteral("a"), nan}, {QStringLiteral("b"), 40.0}}, true, true, 40.0, QStringLiteral("40%")},
        {{{QStringLiteral("a"), inf}}, true, true, 0.0, QStringLiteral("0%")},
        {{{QStringLiteral("a"), 150.0}, {QStringLiteral("b"), -50.0}}, true, true, 50.0, QStringLiteral("50%")},
    };
    for (const Case &c : cases) {
        const auto tile = DockProgressManager::tileFor(c.map, c.hasIcon);
        EXPECT_EQ(tile.showingProgress, c.showing);
        EXPECT_EQ(tile.hasBar, c.showing && c.hasIcon);
        EXPECT_DOUBLE_EQ(tile.barValue, c.bar);
        EXPECT_EQ(tile.badge, c.badge);
    }
}

TEST(DockProgress, ReportsFromAnyThreadApplyInOrderOnTheMainThread)
{
    DockProgressManager &dock = DockProgressManager::shared();
    QList<DockProgressManager::Tile> shown;
    dock.display = [&shown](const DockProgressManager::Tile &t) { shown.append(t); };
    std::thread worker([&dock] {
        dock.setProgress(QStringLiteral("d1"), 10.0);
        dock.setProgress(QStringLiteral("d1"), 30.0); // replaces, doesn't add
        dock.setProgress(QStringLiteral("d2"), 50.0);
        dock.removeTask(QStringLiteral("unknown"));
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 4; }, 5000));
    EXPECT_EQ(dock.taskProgressMap().size(), 2);
    EXPECT_EQ(shown.at(2).badge, QStringLiteral("40%"));
    EXPECT_EQ(shown.at(3).badge, QStringLiteral("40%")); // redrawn unchanged
    dock.removeTask(QStringLiteral("d1"));
    dock.removeTask(QStringLiteral("d2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 6; }, 5000));
    EXPECT_FALSE(shown.last().showingProgress);
    EXPECT_TRUE(shown.last().badge.isEmpty());
}
