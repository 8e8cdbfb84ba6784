#include "Views/Main/TaskRowView.h"

#include "Platform/Gui/SymbolIcon.h"
#include "Services/ProgressManager.h"
#include "Views/Main/ProgressCard.h"
#include "Views/Main/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kBarScale = 10;
constexpr int kStatusSymbol = 16;

QString rgba(const QColor &c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

void setTextColor(QLabel *label, const QColor &color)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

} // namespace

TaskRowView::Content TaskRowView::content(const Snapshot &s)
{
    Content c;
    c.title = s.taskName;
    if (s.isCompleted)
        c.status = s.completionSuccess ? Status::succeeded : Status::failed;
    else if (s.isCancelling)
        c.status = Status::cancelling;
    else
        c.status = Status::cancelButton;
    c.showsBar = !s.isCompleted;
    c.barValue = std::isfinite(s.percentage) ? std::clamp(s.percentage, 0.0, 100.0) : 0.0;
    c.message = s.message;
    if (!s.isCompleted)
        c.timeText = s.estimatedTimeRemaining;
    if (s.isCompleted && !s.completionNote.isEmpty()) {
        // The one-line message would cut the note off: it gets lines of its own.
        c.note = s.completionNote;
        if (c.message.endsWith(c.note))
            c.message = c.message.chopped(c.note.size()).trimmed();
    }
    return c;
}

TaskRowView::Snapshot TaskRowView::snapshotOf(const ProgressManager &task)
{
    Snapshot s;
    s.taskName = task.taskName();
    s.message = task.message();
    s.percentage = task.percentage();
    s.isCompleted = task.isCompleted();
    s.completionSuccess = task.completionSuccess();
    s.isCancelling = task.isCancelling();
    s.estimatedTimeRemaining = task.estimatedTimeRemaining();
    s.completionNote = task.completionNote();
    return s;
}

TaskRowView::TaskRowView(ProgressManager *task, std::function<void()> onSelect, QWidget *parent)
    : QAbstractButton(parent)
    , m_task(task)
    , m_onSelect(std::move(onSelect))
{
    setObjectName(QStringLiteral("taskRow"));
    // Preferred, not fixed: a wrapped note makes the row as tall as the
    // popover's width needs, not as its label would guess alone.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(ViewStyle::defaultPadding, ViewStyle::defaultPadding, ViewStyle::defaultPadding,
                              ViewStyle::defaultPadding);
    stack->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(ViewStyle::defaultSpacing);
    m_title = ViewStyle::label(QString(), 13, QFont::DemiBold, false, this);
    m_title->setObjectName(QStringLiteral("taskName"));
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(m_title, 1, Qt::AlignVCenter);
    m_statusIcon = new QLabel(this);
    m_statusIcon->setObjectName(QStringLiteral("taskStatusIcon"));
    m_statusIcon->setFixedSize(kStatusSymbol, kStatusSymbol);
    top->addWidget(m_statusIcon, 0, Qt::AlignVCenter);
    m_cancelling = ViewStyle::label(QStringLiteral("Cancelling..."), 11, QFont::Normal, false, this);
    m_cancelling->setObjectName(QStringLiteral("taskCancelling"));
    setTextColor(m_cancelling, ViewStyle::systemRed());
    top->addWidget(m_cancelling, 0, Qt::AlignVCenter);
    m_cancel = new QToolButton(this);
    m_cancel->setObjectName(QStringLiteral("taskCancel"));
    m_cancel->setAutoRaise(true);
    m_cancel->setCursor(Qt::ArrowCursor);
    m_cancel->setIconSize(QSize(kStatusSymbol, kStatusSymbol));
    m_cancel->setToolTip(QStringLiteral("Cancel"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_cancel->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    m_cancel->setIcon(SymbolIcon::icon(QStringLiteral("xmark.circle.fill"), QSize(kStatusSymbol, kStatusSymbol),
                                       ViewStyle::secondaryText(palette())));
    connect(m_cancel, &QToolButton::clicked, this, &TaskRowView::cancelTask);
    top->addWidget(m_cancel, 0, Qt::AlignVCenter);
    stack->addLayout(top);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("taskProgress"));
    m_bar->setTextVisible(false);
    m_bar->setRange(0, 100 * kBarScale);
    m_bar->setFixedHeight(6);
    const QColor secondary = ViewStyle::secondaryText(palette());
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 3px; }"
                                        "QProgressBar::chunk { background-color: %2; border-radius: 3px; }")
                             .arg(rgba(QColor(secondary.red(), secondary.green(), secondary.blue(), 50)),
                                  rgba(ViewStyle::systemBlue())));
    stack->addWidget(m_bar);

    auto *bottom = new QHBoxLayout;
    bottom->setSpacing(ViewStyle::defaultSpacing);
    m_message = ViewStyle::label(QString(), 11, QFont::Normal, true, this);
    m_message->setObjectName(QStringLiteral("taskMessage"));
    m_message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_message->setWordWrap(false);
    bottom->addWidget(m_message, 1);
    m_time = ViewStyle::label(QString(), 10, QFont::Normal, true, this);
    m_time->setObjectName(QStringLiteral("taskTimeRemaining"));
    bottom->addWidget(m_time, 0, Qt::AlignVCenter);
    stack->addLayout(bottom);
    QLabel *noteIcon = nullptr;
    m_noteRow = ViewStyle::noteRow(this, &noteIcon, &m_note, 11);
    noteIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), QSize(12, 12),
                                           ViewStyle::systemOrange(), devicePixelRatioF()));
    m_note->setObjectName(QStringLiteral("taskNote"));
    stack->addWidget(m_noteRow);
    // Inside a button, labels would draw in the button's text colour.
    for (QLabel *label : findChildren<QLabel *>())
        label->setForegroundRole(QPalette::WindowText);

    // The nested cancel button takes its own clicks; the rest of the row
    // selects.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onSelect) {
            const std::function<void()> select = m_onSelect;
            select();
        }
    });
    if (task) {
        for (auto signal : {&ProgressManager::messageChanged, &ProgressManager::percentageChanged,
                            &ProgressManager::isCompletedChanged, &ProgressManager::completionSuccessChanged,
                            &ProgressManager::isCancellingChanged, &ProgressManager::estimatedTimeRemainingChanged,
                            &ProgressManager::completionNoteChanged})
            connect(task, signal, this, &TaskRowView::refresh);
    }
    refresh();
}

void TaskRowView::refresh()
{
    if (!m_task)
        return;
    m_content = content(snapshotOf(*m_task));
    setAccessibleName(m_content.title);
    const bool done = m_content.status == Status::succeeded || m_content.status == Status::failed;
    m_statusIcon->setVisible(done);
    if (done) {
        const bool ok = m_content.status == Status::succeeded;
        m_statusIcon->setPixmap(SymbolIcon::pixmap(ok ? QStringLiteral("checkmark.circle.fill")
                                                      : QStringLiteral("xmark.circle.fill"),
                                                   QSize(kStatusSymbol, kStatusSymbol),
                                                   ok ? ViewStyle::systemGreen() : ViewStyle::systemRed(),
                                                   devicePixelRatioF()));
    }
    m_cancelling->setVisible(m_content.status == Status::cancelling);
    m_cancel->setVisible(m_content.status == Status::cancelButton);
    m_bar->setVisible(m_content.showsBar);
    m_bar->setValue(int(std::lround(m_content.barValue * kBarScale)));
    m_bar->setAccessibleName(m_content.title);
    m_bar->setAccessibleDescription(
        QStringLiteral("%1 percent").arg(ProgressCard::wholePercent(m_content.barValue)));
    applyMessage();
    m_time->setText(m_content.timeText);
    m_time->setVisible(!m_content.timeText.isEmpty());
    m_note->setText(m_content.note);
    m_noteRow->setVisible(!m_content.note.isEmpty());
}

void TaskRowView::applyMessage()
{
    // The name gives way to the status item, cut at the end.
    const int titleWidth = m_title->width();
    m_title->setText(titleWidth > 0 ? m_title->fontMetrics().elidedText(m_content.title, Qt::ElideRight, titleWidth)
                                    : m_content.title);
    m_title->setToolTip(m_content.title);
    // One line, cut at the end.
    const int width = m_message->width();
    const QString line = QString(m_content.message).replace(QLatin1Char('\n'), QLatin1Char(' '));
    m_message->setText(width > 0 ? m_message->fontMetrics().elidedText(line, Qt::ElideRight, width) : line);
    m_message->setToolTip(m_content.message);
}

void TaskRowView::cancelTask()
{
    if (!m_task)
        return;
    QPointer<TaskRowView> self(this);
    QPointer<ProgressManager> task = m_task;
    const bool stop = ProgressCard::confirmCancelOperation(task->taskName());
    // The row, or its task, may be gone once the question is answered; a
    // task that ended meanwhile keeps its result.
    if (!stop || !task || task->isCompleted())
        return;
    task->cancel(false);
    if (self)
        self->refresh();
}

void TaskRowView::paintEvent(QPaintEvent *event)
{
    // Plain: no bezel, no background; the children draw themselves.
    Q_UNUSED(event);
}

void TaskRowView::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    applyMessage();
}
