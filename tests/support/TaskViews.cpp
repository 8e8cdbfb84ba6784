/*
 * Builds a task's progress card or the Tasks popover as real, shown windows and lets their queued
 * layouts run, so that tests read final geometry. Each card() call makes a new window, sized to
 * the column width and then to the height its layout asks for, and waits for the card's animations
 * to stop. popover() builds one popover and reuses it, and row() searches its rows. shownTexts()
 * and showsInFull() look at the labels under a view whose whole rectangle lies inside it.
 */
#include "support/TaskViews.h"

#include "Operations/AppState.h"
#include "Services/ProgressManager.h"
#include "Views/Main/EnhancedProgressView.h"
#include "Views/Main/TaskRowView.h"
#include "Views/Main/TasksPopoverView.h"

#include <QApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The detail column's width in the main window at its usual size.
constexpr int kColumnWidth = 620;

// Waits until the window is exposed, then runs three rounds of event processing 20 ms apart so
// posted resizes and layouts take effect; a window that never shows fails the test but does not
// stop it.
void settle(QWidget *window)
{
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    // Queued refits and layouts run.
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
}

// A label only counts when the view is visible, the label would be visible with it, and the
// label's whole rectangle, mapped into the view, lies inside the view's rect; a label partly
// outside is not on screen.
bool onScreen(QLabel *label, QWidget *view)
{
    if (!view->isVisible() || !label->isVisibleTo(view))
        return false;
    const QRect at(label->mapTo(view, QPoint(0, 0)), label->size());
    return view->rect().contains(at);
}

// Why `label` does not show all of its text, or nothing.
QString cut(QLabel *label)
{
    // A wrapped label is checked by height against heightForWidth at its current width; any other
    // label by contents width against its text's single-line advance, e.g. 300 wide for text
    // needing 340 gives "300 wide, needs 340".
    const QRect room = label->contentsRect();
    if (label->wordWrap()) {
        const int needed = label->heightForWidth(label->width());
        if (label->height() < needed)
            return QStringLiteral("%1 high, needs %2").arg(label->height()).arg(needed);
        return QString();
    }
    const int needed = label->fontMetrics().horizontalAdvance(label->text());
    if (room.width() < needed)
        return QStringLiteral("%1 wide, needs %2").arg(room.width()).arg(needed);
    return QString();
}

} // namespace

TaskViews::TaskViews(AppState *state)
    : m_state(state)
{
}

TaskViews::~TaskViews() = default;

EnhancedProgressView *TaskViews::card(ProgressManager *task)
{
    // Replacing the window deletes the earlier card with it, so a card from a previous call must
    // not be used afterwards.
    m_cardWindow = std::make_unique<QWidget>();
    m_cardWindow->resize(kColumnWidth, 200);
    auto *layout = new QVBoxLayout(m_cardWindow.get());
    auto *card = new EnhancedProgressView(task, m_state, {}, m_cardWindow.get());
    layout->addWidget(card);
    layout->addStretch(1);
    settle(m_cardWindow.get());
    // As tall as the card wants at this width.
    m_cardWindow->resize(kColumnWidth, m_cardWindow->heightForWidth(kColumnWidth));
    // Settled again so the layout at the new height is in place before the animations are waited
    // on.
    settle(m_cardWindow.get());
    // The bar's animation to the last percentage ends.
    for (QPropertyAnimation *animation : card->findChildren<QPropertyAnimation *>())
        EXPECT_TRUE(QTest::qWaitFor([animation] { return animation->state() == QAbstractAnimation::Stopped; }, 5000));
    return card;
}

TasksPopoverView *TaskViews::popover()
{
    if (!m_popover) {
        // Built on the first call only; later calls and row() use this same popover.
        m_popover = std::make_unique<TasksPopoverView>(m_state, nullptr, nullptr);
        settle(m_popover.get());
    }
    return m_popover.get();
}

TaskRowView *TaskViews::row(ProgressManager *task)
{
    // Rows are matched by task pointer; the first match wins.
    for (TaskRowView *row : popover()->taskRows())
        if (row->task() == task)
            return row;
    return nullptr;
}

QStringList shownTexts(QWidget *view)
{
    QStringList texts;
    for (QLabel *label : view->findChildren<QLabel *>())
        if (onScreen(label, view) && !label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

testing::AssertionResult showsInFull(QWidget *view, const QString &text)
{
    QStringList seen;
    for (QLabel *label : view->findChildren<QLabel *>()) {
        if (!onScreen(label, view) || label->text().isEmpty())
            continue;
        seen.append(label->text());
        // The first on-screen label containing the text decides the result, and a substring match
        // is enough; later labels are not checked.
        if (!label->text().contains(text))
            continue;
        const QString why = cut(label);
        if (why.isEmpty())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "\"" << text.toStdString() << "\" is cut off: the label is "
                                           << why.toStdString();
    }
    return testing::AssertionFailure() << "\"" << text.toStdString() << "\" is not shown; shown: \""
                                       << seen.join(QStringLiteral("\" | \"")).toStdString() << "\"";
}
