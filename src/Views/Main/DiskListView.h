#pragma once

#include "Discovery/DiskInfo.h"

#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QString>

#include <optional>

class AppState;
class DiskRow;
class ProgressManager;
class QVBoxLayout;

// The scrolling list of drive rows. Per drive it works out whether the
// drive is selected, too small for the selected installer and in use (by
// the rule that refuses a flow's press on it), hands the flags to the
// drive's row, and answers a tap on a row: an alert for a drive that cannot
// be used, else a selection toggle on a later turn of the main loop.
class DiskListView : public QScrollArea
{
    Q_OBJECT
public:
    // The room a drive needs beyond the installer's size (1 GiB).
    static constexpr qint64 headroomBytes = 1073741824;

    // No installer: never too small. Otherwise whether the drive is below
    // the installer's size plus the head-room, exact for every pair of sizes.
    static bool isTooSmall(qint64 diskSize, std::optional<qint64> installerSize);
    // The whole disk of an identifier ("disk4s2" gives "disk4"), or the
    // identifier itself when it names none.
    static QString wholeDiskIdentifier(const QString &identifier);

    // The in-use rule of one task, the one AppState::isDriveBusy() applies
    // (AppState::taskUsesDisk).
    static bool taskUsesDisk(const ProgressManager &task, const DiskInfo &disk);

    // What a tap on a row does: an alert (title and message), or a toggle.
    struct TapOutcome {
        bool toggles = false;
        QString alertTitle;
        QString alertMessage;
        bool operator==(const TapOutcome &) const = default;
    };
    static TapOutcome tapOutcome(bool isDiskInUse, const DiskInfo &disk, bool isTooSmall);

    explicit DiskListView(AppState *appState, QWidget *parent = nullptr);

    // Acts on a tap with the flags the row was drawn with.
    void handleTap(bool isDiskInUse, const DiskInfo &disk, bool isTooSmall);

    QList<DiskRow *> rows() const { return m_rows; }
    DiskRow *rowFor(const QString &deviceIdentifier) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void refreshFlags();
    void watchTasks();
    bool diskInUse(const DiskInfo &disk) const;
    bool tooSmall(const DiskInfo &disk) const;

    QPointer<AppState> m_appState;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QList<DiskRow *> m_rows;
    QList<QPointer<ProgressManager>> m_watchedTasks;
    // The row a mouse press landed on; a release on the same row is a tap.
    QPointer<DiskRow> m_pressedRow;
};
