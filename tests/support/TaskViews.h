#pragma once

#include "Views/Main/EnhancedProgressView.h"
#include "Views/Main/TaskRowView.h"
#include "Views/Main/TasksPopoverView.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

class AppState;
class ProgressManager;
class QWidget;

// A task's progress card and the Tasks popover, built as the main window
// builds them, shown and laid out at the window's widths, so that a test
// reads what the user sees.
class TaskViews
{
public:
    explicit TaskViews(AppState *state);
    ~TaskViews();

    // The card of `task` in a window as wide as the detail column.
    EnhancedProgressView *card(ProgressManager *task);
    QWidget *cardWindow() const { return m_cardWindow.get(); }
    // The Tasks popover of the state, its row for `task` (null when none).
    TasksPopoverView *popover();
    TaskRowView *row(ProgressManager *task);

private:
    AppState *m_state;
    std::unique_ptr<QWidget> m_cardWindow;
    std::unique_ptr<TasksPopoverView> m_popover;
};

// The texts of the labels under `view` that are on screen.
QStringList shownTexts(QWidget *view);
// One label under `view` shows `text` whole: on screen, not cut at its end,
// and no wider or taller than the room it has.
testing::AssertionResult showsInFull(QWidget *view, const QString &text);
