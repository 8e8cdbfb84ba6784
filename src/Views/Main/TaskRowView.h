#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>

#include <functional>

class ProgressManager;
class QLabel;
class QProgressBar;
class QToolButton;

// The compact row of one job task in the tasks popover: the whole row is
// one button that selects the task list; a cancel button nested in it asks
// before it stops the task.
class TaskRowView : public QAbstractButton
{
    Q_OBJECT
public:
    // What the row reads of its task.
    struct Snapshot {
        QString taskName;
        QString message;
        double percentage = 0;
        bool isCompleted = false;
        bool completionSuccess = false;
        bool isCancelling = false;
        QString estimatedTimeRemaining;
        QString completionNote;
    };

    // The item at the right of the name.
    enum class Status { cancelButton, cancelling, succeeded, failed };

    struct Content {
        QString title;
        Status status = Status::cancelButton;
        bool showsBar = true;
        double barValue = 0;
        QString message;
        // Empty: no time text.
        QString timeText;
        // What the user must still do (a drive left attached), wrapped
        // under the message; empty: not shown.
        QString note;
        bool operator==(const Content &) const = default;
    };

    static Content content(const Snapshot &snapshot);
    static Snapshot snapshotOf(const ProgressManager &task);

    TaskRowView(ProgressManager *task, std::function<void()> onSelect, QWidget *parent = nullptr);

    ProgressManager *task() const { return m_task.data(); }
    const Content &currentContent() const { return m_content; }

    QLabel *titleLabel() const { return m_title; }
    QToolButton *cancelButton() const { return m_cancel; }
    QLabel *statusIcon() const { return m_statusIcon; }
    QLabel *cancellingLabel() const { return m_cancelling; }
    QProgressBar *progressBar() const { return m_bar; }
    QLabel *messageLabel() const { return m_message; }
    QLabel *timeLabel() const { return m_time; }
    QLabel *noteLabel() const { return m_note; }

public Q_SLOTS:
    // Asks, then stops the task on "Stop Operation".
    void cancelTask();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void applyMessage();

    QPointer<ProgressManager> m_task;
    std::function<void()> m_onSelect;
    Content m_content;

    QLabel *m_title = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_cancelling = nullptr;
    QToolButton *m_cancel = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_message = nullptr;
    QLabel *m_time = nullptr;
    QWidget *m_noteRow = nullptr;
    QLabel *m_note = nullptr;
};
