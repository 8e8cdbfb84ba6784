#include "Views/Main/DiskListView.h"

#include "Operations/AppState.h"
#include "Services/ProgressManager.h"
#include "Views/Main/DiskRow.h"

#include <QEvent>
#include <QPointer>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

bool DiskListView::isTooSmall(qint64 diskSize, std::optional<qint64> installerSize)
{
    if (!installerSize)
        return false;
    // A sum past the top of the range is larger than any drive; below it the
    // sum is exact.
    if (*installerSize > std::numeric_limits<qint64>::max() - headroomBytes)
        return true;
    return diskSize < *installerSize + headroomBytes;
}

QString DiskListView::wholeDiskIdentifier(const QString &identifier)
{
    return DriveNames::wholeDiskOf(identifier);
}

bool DiskListView::taskUsesDisk(const ProgressManager &task, const DiskInfo &disk)
{
    return AppState::taskUsesDisk(AppState::taskTarget(task), disk);
}

DiskListView::TapOutcome DiskListView::tapOutcome(bool isDiskInUse, const DiskInfo &disk, bool isTooSmall)
{
    if (isDiskInUse)
        return {false, QStringLiteral("Disk In Use"),
                disk.volumeName
                    + QStringLiteral(" is being written to by another task. Wait for it to finish or cancel it first.")};
    if (isTooSmall)
        return {false, QStringLiteral("Disk Too Small"),
                QStringLiteral("This disk is too small for the selected installer. Please choose a larger USB drive.")};
    return {true, QString(), QString()};
}

DiskListView::DiskListView(AppState *appState, QWidget *parent)
    : QScrollArea(parent)
    , m_appState(appState)
{
    setObjectName(QStringLiteral("diskList"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown when more drives are listed than fit, so none goes unnoticed.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Its rows take the focus, not the list.
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    m_layout = new QVBoxLayout(m_content);
    m_layout->setContentsMargins(0, 4, 0, 4);
    m_layout->setSpacing(2);
    m_layout->addStretch(1);
    setWidget(m_content);

    connect(appState, &AppState::availableDisksChanged, this, &DiskListView::rebuild);
    connect(appState, &AppState::selectedInstallerChanged, this, &DiskListView::refreshFlags);
    connect(appState, &AppState::selectedDisksChanged, this, &DiskListView::refreshFlags);
    connect(appState, &AppState::selectedDiskChanged, this, &DiskListView::refreshFlags);
    connect(appState, &AppState::drivesInUseChanged, this, &DiskListView::refreshFlags);
    connect(appState, &AppState::activeTasksChanged, this, [this] {
        watchTasks();
        refreshFlags();
    });
    watchTasks();
    rebuild();
}

DiskRow *DiskListView::rowFor(const QString &deviceIdentifier) const
{
    for (DiskRow *row : m_rows)
        if (row->disk().deviceIdentifier == deviceIdentifier)
            return row;
    return nullptr;
}

bool DiskListView::tooSmall(const DiskInfo &disk) const
{
    const std::optional<InstallerApp> &installer = m_appState->selectedInstaller();
    return isTooSmall(disk.size, installer ? std::optional<qint64>(installer->size()) : std::nullopt);
}

bool DiskListView::diskInUse(const DiskInfo &disk) const
{
    // The mark says what a press would answer.
    return m_appState->isDriveBusy(disk);
}

void DiskListView::rebuild()
{
    if (!m_appState)
        return;
    // A focused row keeps the focus across the new list, on the same drive
    // when it is still there.
    std::optional<QString> focusedDrive;
    for (DiskRow *row : std::as_const(m_rows))
        if (row->hasFocus())
            focusedDrive = row->disk().deviceIdentifier;
    for (DiskRow *row : std::as_const(m_rows)) {
        m_layout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    m_rows.clear();
    m_pressedRow = nullptr;
    int index = 0;
    for (const DiskInfo &disk : m_appState->availableDisks()) {
        QPointer<AppState> weak = m_appState;
        auto *row = new DiskRow(disk, m_appState->isDiskSelected(disk), tooSmall(disk), diskInUse(disk),
                                [weak, disk] {
                                    if (weak)
                                        weak->ejectDisk(disk);
                                },
                                m_content);
        row->installEventFilter(this);
        QPointer<DiskRow> weakRow = row;
        connect(row, &DiskRow::activated, this, [this, weakRow] {
            if (weakRow)
                handleTap(weakRow->isDiskInUse(), weakRow->disk(), weakRow->isTooSmall());
        });
        m_layout->insertWidget(index++, row);
        m_rows.append(row);
    }
    // New widgets join the window's focus chain at its end: Tab goes through
    // the rows in list order, each row before its eject button, right after
    // the list. setTabOrder() takes only widgets that accept the focus.
    setFocusPolicy(Qt::TabFocus);
    QWidget *previous = this;
    for (DiskRow *row : std::as_const(m_rows)) {
        QWidget::setTabOrder(previous, row);
        QWidget::setTabOrder(row, row->ejectButton());
        previous = row->ejectButton();
    }
    setFocusPolicy(Qt::NoFocus);
    if (focusedDrive)
        if (DiskRow *row = rowFor(*focusedDrive))
            row->setFocus(Qt::OtherFocusReason);
}

void DiskListView::refreshFlags()
{
    if (!m_appState)
        return;
    for (DiskRow *row : std::as_const(m_rows))
        row->setFlags(m_appState->isDiskSelected(row->disk()), tooSmall(row->disk()), diskInUse(row->disk()));
}

void DiskListView::watchTasks()
{
    for (const QPointer<ProgressManager> &task : std::as_const(m_watchedTasks))
        if (task)
            disconnect(task, nullptr, this, nullptr);
    m_watchedTasks.clear();
    if (!m_appState)
        return;
    for (ProgressManager *task : m_appState->activeTasks()) {
        if (!task)
            continue;
        connect(task, &ProgressManager::isCompletedChanged, this, &DiskListView::refreshFlags);
        m_watchedTasks.append(task);
    }
}

void DiskListView::handleTap(bool isDiskInUse, const DiskInfo &disk, bool isTooSmall)
{
    if (!m_appState)
        return;
    const TapOutcome outcome = tapOutcome(isDiskInUse, disk, isTooSmall);
    if (!outcome.toggles) {
        m_appState->showAlert(outcome.alertTitle, outcome.alertMessage);
        return;
    }
    QPointer<AppState> weak = m_appState;
    QMetaObject::invokeMethod(
        m_appState.data(),
        [weak, disk] {
            if (weak)
                weak->toggleDiskSelection(disk);
        },
        Qt::QueuedConnection);
}

bool DiskListView::eventFilter(QObject *watched, QEvent *event)
{
    auto *row = qobject_cast<DiskRow *>(watched);
    if (row && m_rows.contains(row)) {
        if (event->type() == QEvent::FocusIn) {
            // Reached by Tab: scrolled into view, here and in any scrolling
            // column around the list.
            for (QWidget *w = row->parentWidget(); w; w = w->parentWidget())
                if (auto *area = qobject_cast<QScrollArea *>(w))
                    area->ensureWidgetVisible(row, 0, 0);
        }
        // A quick second click arrives as a double click: a tap all the same.
        if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            m_pressedRow = row;
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            const bool inside = row->rect().contains(static_cast<QMouseEvent *>(event)->position().toPoint());
            const bool tapped = m_pressedRow == row && inside;
            m_pressedRow = nullptr;
            if (tapped)
                handleTap(row->isDiskInUse(), row->disk(), row->isTooSmall());
            return true;
        }
    }
    return QScrollArea::eventFilter(watched, event);
}
