#pragma once

#include <QHash>
#include <QString>

#include <functional>

// The Dock tile's download progress: the average percentage of every
// tracked download as a bar and a badge.
class DockProgressManager
{
public:
    // What the tile shows for a map of tracked percentages.
    struct Tile {
        bool showingProgress = false; // false: the plain icon, no badge
        bool hasBar = false;
        double barValue = 0.0;        // 0 to 100
        QString badge;                // "37%"; empty when plain
    };
    // Non-finite values are skipped and the others clamped to 0–100, so the
    // average always has a whole-number form.
    static Tile tileFor(const QHash<QString, double> &taskProgressMap, bool hasIcon);

    static DockProgressManager &shared();

    // Callable from any thread; the change happens on the main thread.
    void setProgress(const QString &taskID, double value);
    void removeTask(const QString &taskID);
    // Main thread only.
    void refresh();

    const QHash<QString, double> &taskProgressMap() const { return m_taskProgressMap; }
    const Tile &currentTile() const { return m_tile; }
    // Where a redrawn tile goes: the desktop's launcher entry by default.
    std::function<void(const Tile &)> display;

private:
    DockProgressManager();
    void setupTileView();

    QHash<QString, double> m_taskProgressMap;
    bool m_hasIcon = false;
    Tile m_tile;
};
