#pragma once

#include "Operations/AppState.h"
#include "Services/ProgressManager.h"
#include "Views/Main/ProgressCard.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class DetailRow;
class QLabel;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;
class VerboseLogPopover;

// The progress card of one task: title, progress, last output line and full
// log, the facts of the operation, the time taken, and Cancel or Done. It
// owns no operation state: it redraws from its task and the application
// state whenever they change, and its controls call them.
class EnhancedProgressView : public QWidget
{
    Q_OBJECT
public:
    EnhancedProgressView(ProgressManager *progressManager, AppState *appState,
                         std::function<void()> onDismiss = {}, QWidget *parent = nullptr);
    ~EnhancedProgressView() override;

    ProgressManager *progressManager() const { return m_task.data(); }
    // What the card shows now.
    const ProgressCard::Content &content() const { return m_content; }
    bool showAdvancedLogViewer() const { return m_showAdvancedLogViewer; }
    void setShowAdvancedLogViewer(bool show);
    VerboseLogPopover *logPopover() const { return m_popover; }

    // Seconds the task has run as the card counts them (frozen once a
    // cancel is confirmed), and the count kept when it completed.
    qint64 elapsedSeconds() const;
    qint64 finalElapsedSeconds() const { return m_finalElapsedSeconds; }
    bool isCounting() const { return m_elapsedTimer.isActive(); }

    // The controls, for the window's keyboard handling and for tests.
    QPushButton *doneButton() const { return m_doneButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QPushButton *certificateButton() const { return m_certificateButton; }
    QPushButton *logButton() const { return m_logButton; }
    QPushButton *revealButton() const { return m_revealButton; }

    QSize sizeHint() const override;

public Q_SLOTS:
    void done();
    void cancel();
    void openCertificateHelp();
    void revealOutput();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildUi();
    void refresh();
    void applyDetailRows(const QList<ProgressCard::DetailRowContent> &rows);
    void applyBar(const ProgressCard::Content &c);
    void applyColors();
    void cameOnScreen();
    void leftScreen();
    void taskCompletedChanged();
    void freezeForCancel();
    qint64 liveElapsedSeconds() const;
    QColor tint(ProgressCard::Tint t) const;

    QPointer<ProgressManager> m_task;
    QPointer<AppState> m_appState;
    std::function<void()> m_onDismiss;

    // Redraws the elapsed time once a second; the time itself comes from the
    // task's start, so a card built again later still shows the whole run.
    QTimer m_elapsedTimer;
    bool m_hasCounted = false;
    std::optional<qint64> m_frozenElapsed;
    qint64 m_finalElapsedSeconds = 0;
    bool m_showAdvancedLogViewer = false;
    ProgressCard::Content m_content;
    bool m_hasContent = false;

    QLabel *m_titleLabel = nullptr;
    QPushButton *m_certificateButton = nullptr;
    QPushButton *m_doneButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QLabel *m_iconLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QWidget *m_noteRow = nullptr;
    QLabel *m_noteIcon = nullptr;
    QLabel *m_noteLabel = nullptr;
    QLabel *m_percentLabel = nullptr;
    QProgressBar *m_bar = nullptr;
    QPropertyAnimation *m_barAnimation = nullptr;
    QLabel *m_remainingLabel = nullptr;
    QWidget *m_outputBlock = nullptr;
    QLabel *m_outputCaption = nullptr;
    QLabel *m_outputLabel = nullptr;
    QPushButton *m_logButton = nullptr;
    VerboseLogPopover *m_popover = nullptr;
    QWidget *m_detailsBlock = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QList<DetailRow *> m_rows;
    QPushButton *m_revealButton = nullptr;
    QWidget *m_warningRow = nullptr;
    QLabel *m_warningIcon = nullptr;
    QLabel *m_warningLabel = nullptr;
    QWidget *m_elapsedRow = nullptr;
    QLabel *m_elapsedIcon = nullptr;
    QLabel *m_elapsedLabel = nullptr;
    QWidget *m_completedRow = nullptr;
    QLabel *m_completedIcon = nullptr;
    QLabel *m_completedLabel = nullptr;
};
