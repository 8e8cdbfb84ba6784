#include "Services/DockProgressManager.h"

#include "Platform/Dispatch.h"
#include "Platform/LauncherEntry.h"

#include <QGuiApplication>
#include <QIcon>

#include <cmath>

DockProgressManager::Tile DockProgressManager::tileFor(const QHash<QString, double> &map, bool hasIcon)
{
    Tile tile;
    if (map.isEmpty())
        return tile;
    double sum = 0.0;
    int counted = 0;
    for (double value : map) {
        if (!std::isfinite(value))
            continue;
        sum += std::clamp(value, 0.0, 100.0);
        ++counted;
    }
    const double average = counted > 0 ? sum / counted : 0.0;
    tile.showingProgress = true;
    tile.hasBar = hasIcon;
    tile.barValue = average;
    tile.badge = QString::number(static_cast<int>(std::trunc(average))) + QLatin1Char('%');
    return tile;
}

DockProgressManager &DockProgressManager::shared()
{
    static DockProgressManager *instance = new DockProgressManager();
    return *instance;
}

DockProgressManager::DockProgressManager()
{
    setupTileView();
    display = [](const Tile &tile) {
        LauncherEntry::State state;
        state.progressVisible = tile.showingProgress && tile.hasBar;
        state.progress = tile.barValue / 100.0;
        state.countVisible = tile.showingProgress;
        state.count = tile.showingProgress ? static_cast<qint64>(std::trunc(tile.barValue)) : 0;
        LauncherEntry::update(state);
    };
}

void DockProgressManager::setupTileView()
{
    // Without an application icon the tile only ever gets the badge.
    m_hasIcon = !QGuiApplication::windowIcon().isNull();
}

void DockProgressManager::setProgress(const QString &taskID, double value)
{
    Dispatch::main([this, taskID, value] {
        m_taskProgressMap.insert(taskID, value);
        refresh();
    });
}

void DockProgressManager::removeTask(const QString &taskID)
{
    Dispatch::main([this, taskID] {
        m_taskProgressMap.remove(taskID);
        refresh();
    });
}

void DockProgressManager::refresh()
{
    m_tile = tileFor(m_taskProgressMap, m_hasIcon);
    if (display)
        display(m_tile);
}
