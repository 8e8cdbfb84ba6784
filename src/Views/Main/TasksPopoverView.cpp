#include "Views/Main/TasksPopoverView.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Services/ProgressManager.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/TaskRowView.h"
#include "Views/Main/ViewStyle.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

template<typename Row>
Row *rowOf(QWidget *item)
{
    return item ? item->findChild<Row *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

} // namespace

TasksPopoverView::TasksPopoverView(const ViewContext &context, QWidget *parent)
    : TasksPopoverView(context.appState, context.viewState, &DownloadManager::shared(), parent)
{
}

TasksPopoverView::TasksPopoverView(AppState *appState, ContentViewState *viewState, DownloadManager *downloadManager,
                                   QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
    , m_viewState(viewState)
    , m_downloads(downloadManager)
{
    setObjectName(QStringLiteral("tasksPopoverView"));
    setFixedWidth(kWidth);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(ViewStyle::defaultPadding, ViewStyle::defaultPadding, ViewStyle::defaultPadding,
                                     ViewStyle::defaultPadding);
    auto *title = ViewStyle::label(QStringLiteral("Active Tasks"), 13, QFont::DemiBold, false, header);
    title->setObjectName(QStringLiteral("tasksTitle"));
    headerLayout->addWidget(title);
    stack->addWidget(header);
    stack->addWidget(ViewStyle::divider(this));

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("noActiveTasks"));
    m_empty->setMinimumHeight(kMinEmptyHeight);
    auto *empty = new QVBoxLayout(m_empty);
    empty->setSpacing(8);
    empty->addStretch(1);
    auto *check = new QLabel(m_empty);
    check->setObjectName(QStringLiteral("noActiveTasksSymbol"));
    check->setAlignment(Qt::AlignCenter);
    check->setPixmap(SymbolIcon::pixmap(QStringLiteral("checkmark.circle.fill"), QSize(26, 26),
                                        ViewStyle::systemGreen(), devicePixelRatioF()));
    empty->addWidget(check);
    auto *none = ViewStyle::label(QStringLiteral("No active tasks"), 13, QFont::Normal, true, m_empty);
    none->setObjectName(QStringLiteral("noActiveTasksText"));
    none->setAlignment(Qt::AlignCenter);
    empty->addWidget(none);
    empty->addStretch(1);
    stack->addWidget(m_empty);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("tasksScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(true);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("tasksList"));
    m_list = new QVBoxLayout(content);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    m_list->addStretch(1);
    m_scroll->setWidget(content);
    stack->addWidget(m_scroll);

    if (appState)
        connect(appState, &AppState::activeTasksChanged, this, &TasksPopoverView::update);
    if (downloadManager)
        connect(downloadManager, &DownloadManager::activeDownloadsChanged, this, &TasksPopoverView::update);
    update();
}

QList<TaskRowView *> TasksPopoverView::taskRows() const
{
    QList<TaskRowView *> out;
    for (const QUuid &id : m_taskOrder)
        if (auto *row = rowOf<TaskRowView>(m_taskItems.value(id)))
            out.append(row);
    return out;
}

QList<DownloadTaskRow *> TasksPopoverView::downloadRows() const
{
    QList<DownloadTaskRow *> out;
    for (const QString &id : m_downloadOrder)
        if (auto *row = rowOf<DownloadTaskRow>(m_downloadItems.value(id)))
            out.append(row);
    return out;
}

void TasksPopoverView::select()
{
    if (!m_viewState)
        return;
    // Tasks mode first, then the popover closes.
    m_viewState->setShowingActiveTasks(true);
    m_viewState->setShowingTasks(false);
}

void TasksPopoverView::dismiss()
{
    if (!m_viewState)
        return;
    const bool tasksLeft = m_appState && !m_appState->activeTasks().isEmpty();
    const bool downloadsLeft = m_downloads && !m_downloads->activeDownloads().isEmpty();
    if (!tasksLeft && !downloadsLeft)
        m_viewState->setShowingTasks(false);
}

QWidget *TasksPopoverView::item(QWidget *row)
{
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    row->setParent(holder);
    layout->addWidget(row);
    layout->addWidget(ViewStyle::divider(holder));
    return holder;
}

void TasksPopoverView::update()
{
    syncTaskRows();
    syncDownloadRows();
    // Tasks first, then downloads, each in its own order; the stretch last.
    int at = 0;
    for (const QUuid &id : std::as_const(m_taskOrder)) {
        QWidget *w = m_taskItems.value(id);
        m_list->removeWidget(w);
        m_list->insertWidget(at++, w);
    }
    for (const QString &id : std::as_const(m_downloadOrder)) {
        QWidget *w = m_downloadItems.value(id);
        m_list->removeWidget(w);
        m_list->insertWidget(at++, w);
    }
    const bool empty = m_taskOrder.isEmpty() && m_downloadOrder.isEmpty();
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
    fitHeight();
}

void TasksPopoverView::syncTaskRows()
{
    QList<QUuid> wanted;
    if (m_appState)
        for (ProgressManager *task : m_appState->activeTasks())
            if (task && !wanted.contains(task->id()))
                wanted.append(task->id());
    // Rows of tasks that left go later: a row may be answering its click.
    for (auto it = m_taskItems.begin(); it != m_taskItems.end();) {
        if (!wanted.contains(it.key())) {
            if (QWidget *w = it.value()) {
                m_list->removeWidget(w);
                w->hide();
                w->deleteLater();
            }
            it = m_taskItems.erase(it);
        } else {
            ++it;
        }
    }
    if (m_appState) {
        for (ProgressManager *task : m_appState->activeTasks()) {
            if (!task || m_taskItems.value(task->id()))
                continue;
            QPointer<TasksPopoverView> self(this);
            auto *row = new TaskRowView(task, [self] {
                if (self)
                    self->select();
            });
            // A note arriving at the end makes the row taller.
            connect(task, &ProgressManager::completionNoteChanged, this, &TasksPopoverView::fitHeight,
                    Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
            m_taskItems.insert(task->id(), item(row));
        }
    }
    m_taskOrder = wanted;
}

void TasksPopoverView::syncDownloadRows()
{
    const QList<DownloadState> downloads = m_downloads ? m_downloads->orderedDownloads() : QList<DownloadState>();
    QStringList wanted;
    for (const DownloadState &state : downloads)
        wanted.append(state.id);
    for (auto it = m_downloadItems.begin(); it != m_downloadItems.end();) {
        if (!wanted.contains(it.key())) {
            if (QWidget *w = it.value()) {
                m_list->removeWidget(w);
                w->hide();
                w->deleteLater();
            }
            it = m_downloadItems.erase(it);
        } else {
            ++it;
        }
    }
    for (const DownloadState &state : downloads) {
        if (DownloadTaskRow *row = rowOf<DownloadTaskRow>(m_downloadItems.value(state.id))) {
            row->setState(state);
            continue;
        }
        QPointer<TasksPopoverView> self(this);
        const QString id = state.id;
        auto *row = new DownloadTaskRow(
            state, m_downloads,
            [self, id] {
                // The entry leaves the table a turn later; the popover waits.
                if (self)
                    DownloadTaskRow::whenGone(self->m_downloads, self, id, [self] {
                        if (self)
                            self->dismiss();
                    });
            },
            [self] {
                if (self)
                    self->select();
            });
        m_downloadItems.insert(state.id, item(row));
    }
    m_downloadOrder = wanted;
}

void TasksPopoverView::fitHeight()
{
    if (!m_scroll->isHidden()) {
        QWidget *content = m_scroll->widget();
        content->adjustSize();
        // Rows with wrapped text are as tall as the popover's width makes them.
        const int wanted = content->hasHeightForWidth() ? content->heightForWidth(kWidth) : content->sizeHint().height();
        m_scroll->setFixedHeight(std::min(wanted, kMaxListHeight));
    }
    // The popover window follows its content's height.
    if (QWidget *w = window(); w != this && w->windowType() == Qt::Popup) {
        layout()->activate();
        w->adjustSize();
    } else {
        adjustSize();
    }
}
