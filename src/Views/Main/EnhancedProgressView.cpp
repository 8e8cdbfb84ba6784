#include "Views/Main/EnhancedProgressView.h"

#include "Operations/AppState.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/Workspace.h"
#include "Services/ProgressManager.h"
#include "Views/Main/DetailRow.h"
#include "Views/Main/VerboseLogPopover.h"
#include "Views/Main/ViewStyle.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

using ProgressCard::Tint;

namespace {

// The bar counts in tenths of a percent so its animation runs smoothly.
constexpr int kBarScale = 10;

QFont systemFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    return ViewStyle::font(pixels, weight);
}

QFont monospaced(int pixels)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixels);
    return f;
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

QString rgba(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// A block of the card: a rounded rectangle filled with a faint colour.
class RoundedPanel : public QWidget
{
public:
    RoundedPanel(qreal radius, qreal opacity, QWidget *parent)
        : QWidget(parent)
        , m_radius(radius)
        , m_opacity(opacity)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = ProgressCard::color(Tint::secondary, palette());
        fill.setAlphaF(fill.alphaF() * m_opacity);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.fillPath(path, fill);
    }

private:
    qreal m_radius;
    qreal m_opacity;
};

// Done and Cancel: a symbol and a word in white on a coloured pill.
QPushButton *pillButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(systemFont(11, QFont::Medium));
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(11, 11));
    return button;
}

void stylePill(QPushButton *button, const QColor &fill, const QString &symbol)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                         " border-radius: 5px; padding: 6px 10px; }"
                                         "QPushButton:pressed { background-color: %2; }")
                              .arg(rgba(fill), rgba(fill.darker(120))));
    button->setIcon(SymbolIcon::icon(symbol, QSize(11, 11), Qt::white));
}

QPushButton *plainButton(const QString &text, const QFont &f, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(f);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// A centred row of a symbol and a text.
QWidget *symbolRow(QWidget *parent, QLabel **icon, QLabel **text, const QFont &f)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    *icon = new QLabel(row);
    *text = new QLabel(row);
    (*text)->setFont(f);
    layout->addStretch(1);
    layout->addWidget(*icon);
    layout->addWidget(*text);
    layout->addStretch(1);
    return row;
}

} // namespace

EnhancedProgressView::EnhancedProgressView(ProgressManager *progressManager, AppState *appState,
                                           std::function<void()> onDismiss, QWidget *parent)
    : QWidget(parent)
    , m_task(progressManager)
    , m_appState(appState)
    , m_onDismiss(std::move(onDismiss))
{
    m_elapsedTimer.setInterval(1000);
    connect(&m_elapsedTimer, &QTimer::timeout, this, &EnhancedProgressView::refresh);
    buildUi();

    if (ProgressManager *task = m_task.data()) {
        // The end of the run is taken before the card redraws for it.
        connect(task, &ProgressManager::isCompletedChanged, this, &EnhancedProgressView::taskCompletedChanged);
        for (auto signal : {&ProgressManager::isActiveChanged, &ProgressManager::messageChanged,
                            &ProgressManager::terminalOutputChanged, &ProgressManager::percentageChanged,
                            &ProgressManager::phaseChanged, &ProgressManager::isIndeterminateChanged,
                            &ProgressManager::isCancellingChanged, &ProgressManager::isCompletedChanged,
                            &ProgressManager::completionSuccessChanged, &ProgressManager::operationTypeChanged,
                            &ProgressManager::estimatedTimeRemainingChanged, &ProgressManager::certificateIssueChanged,
                            &ProgressManager::completionNoteChanged})
            connect(task, signal, this, &EnhancedProgressView::refresh);
        connect(task, &ProgressManager::fullTerminalOutputChanged, this, [this] {
            refresh();
            if (m_popover && m_popover->isVisible() && m_task)
                m_popover->setLog(m_task->fullTerminalOutput());
        });
    }
    if (AppState *state = m_appState.data()) {
        for (auto signal : {&AppState::isInstallingPKGChanged, &AppState::isScanningChanged,
                            &AppState::isCreatingUSBChanged, &AppState::isCreatingISOChanged,
                            &AppState::activeTasksChanged})
            connect(state, signal, this, &EnhancedProgressView::refresh);
    }
    refresh();
}

EnhancedProgressView::~EnhancedProgressView() = default;

void EnhancedProgressView::buildUi()
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *card = new QVBoxLayout(this);
    card->setContentsMargins(16, 16, 16, 16);
    card->setSpacing(12);

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(16);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(6);
    m_titleLabel = new QLabel(this);
    m_titleLabel->setObjectName(QStringLiteral("title"));
    m_titleLabel->setFont(systemFont(15, QFont::DemiBold));
    m_titleLabel->setWordWrap(true);
    m_titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    titles->addWidget(m_titleLabel);
    m_certificateButton = plainButton(
        QStringLiteral("This looks like an expired installer certificate \u2014 how to fix\u2026"), systemFont(11, QFont::Medium),
        this);
    m_certificateButton->setObjectName(QStringLiteral("certificateLink"));
    m_certificateButton->setIconSize(QSize(11, 11));
    connect(m_certificateButton, &QPushButton::clicked, this, &EnhancedProgressView::openCertificateHelp);
    titles->addWidget(m_certificateButton, 0, Qt::AlignLeft);
    titles->addStretch(1);
    header->addLayout(titles, 1);
    m_doneButton = pillButton(QStringLiteral("Done"), this);
    m_doneButton->setObjectName(QStringLiteral("done"));
    connect(m_doneButton, &QPushButton::clicked, this, &EnhancedProgressView::done);
    m_cancelButton = pillButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancel"));
    connect(m_cancelButton, &QPushButton::clicked, this, &EnhancedProgressView::cancel);
    header->addWidget(m_doneButton, 0, Qt::AlignTop);
    header->addWidget(m_cancelButton, 0, Qt::AlignTop);
    card->addLayout(header);

    // 2. Progress section.
    auto *progress = new QVBoxLayout;
    progress->setSpacing(8);
    auto *statusRow = new QHBoxLayout;
    m_iconLabel = new QLabel(this);
    m_iconLabel->setFixedSize(64, 64);
    m_iconLabel->setAlignment(Qt::AlignCenter);
    statusRow->addWidget(m_iconLabel);
    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("status"));
    m_statusLabel->setFont(systemFont(12, QFont::DemiBold));
    m_statusLabel->setWordWrap(true);
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Minimum);
    wrapping.setHeightForWidth(true);
    m_statusLabel->setSizePolicy(wrapping);
    // The status line, and under it what the user must still do, in full.
    auto *statusTexts = new QVBoxLayout;
    statusTexts->setSpacing(6);
    statusTexts->addWidget(m_statusLabel);
    m_noteRow = ViewStyle::noteRow(this, &m_noteIcon, &m_noteLabel, 12);
    m_noteLabel->setObjectName(QStringLiteral("completionNote"));
    statusTexts->addWidget(m_noteRow);
    statusRow->addLayout(statusTexts, 1);
    m_percentLabel = new QLabel(this);
    m_percentLabel->setObjectName(QStringLiteral("percent"));
    m_percentLabel->setFont(systemFont(12, QFont::DemiBold));
    statusRow->addWidget(m_percentLabel);
    progress->addLayout(statusRow);
    m_bar = new QProgressBar(this);
    m_bar->setTextVisible(false);
    m_bar->setRange(0, 100 * kBarScale);
    m_bar->setFixedHeight(9);
    m_barAnimation = new QPropertyAnimation(m_bar, "value", this);
    m_barAnimation->setDuration(300);
    m_barAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    progress->addWidget(m_bar);
    m_remainingLabel = new QLabel(this);
    m_remainingLabel->setObjectName(QStringLiteral("remaining"));
    m_remainingLabel->setFont(systemFont(11));
    m_remainingLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress->addWidget(m_remainingLabel);
    card->addLayout(progress);

    // 3. Output block.
    m_outputBlock = new RoundedPanel(6, 0.08, this);
    auto *output = new QVBoxLayout(m_outputBlock);
    output->setContentsMargins(0, 0, 0, 0);
    output->setSpacing(0);
    m_outputCaption = new QLabel(QStringLiteral("Current running task:"), m_outputBlock);
    m_outputCaption->setFont(systemFont(10, QFont::DemiBold));
    m_outputCaption->setContentsMargins(10, 8, 10, 4);
    output->addWidget(m_outputCaption);
    m_outputLabel = new QLabel(m_outputBlock);
    m_outputLabel->setObjectName(QStringLiteral("outputLine"));
    m_outputLabel->setFont(monospaced(10));
    m_outputLabel->setWordWrap(true);
    m_outputLabel->setTextFormat(Qt::PlainText);
    m_outputLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_outputLabel->setContentsMargins(10, 0, 10, 8);
    // At most two lines; the rest is in the full log.
    m_outputLabel->setMaximumHeight(2 * QFontMetrics(m_outputLabel->font()).lineSpacing() + 8);
    m_outputLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    output->addWidget(m_outputLabel);
    m_logButton = plainButton(QStringLiteral("Advanced Verbose Log"), systemFont(10), m_outputBlock);
    m_logButton->setObjectName(QStringLiteral("verboseLog"));
    m_logButton->setIconSize(QSize(11, 11));
    m_logButton->setContentsMargins(10, 0, 10, 8);
    connect(m_logButton, &QPushButton::clicked, this, [this] { setShowAdvancedLogViewer(!m_showAdvancedLogViewer); });
    auto *logRow = new QHBoxLayout;
    logRow->setContentsMargins(4, 0, 10, 6);
    logRow->addWidget(m_logButton);
    logRow->addStretch(1);
    output->addLayout(logRow);
    card->addWidget(m_outputBlock);

    // 4. Details block.
    m_detailsBlock = new RoundedPanel(8, 0.05, this);
    m_detailsBlock->setObjectName(QStringLiteral("details"));
    auto *details = new QVBoxLayout(m_detailsBlock);
    details->setContentsMargins(10, 10, 10, 10);
    details->setSpacing(6);
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(6);
    details->addLayout(m_rowsLayout);
    m_warningRow = new QWidget(m_detailsBlock);
    auto *warning = new QHBoxLayout(m_warningRow);
    warning->setContentsMargins(4, 0, 4, 0);
    warning->setSpacing(8);
    m_warningIcon = new QLabel(m_warningRow);
    m_warningLabel = new QLabel(QStringLiteral("All data on the target drive will be erased"), m_warningRow);
    m_warningLabel->setObjectName(QStringLiteral("eraseWarning"));
    m_warningLabel->setFont(systemFont(11));
    warning->addWidget(m_warningIcon);
    warning->addWidget(m_warningLabel);
    warning->addStretch(1);
    details->addWidget(m_warningRow);
    card->addWidget(m_detailsBlock);

    // 5 and 6. Elapsed and completed-in rows.
    m_elapsedRow = symbolRow(this, &m_elapsedIcon, &m_elapsedLabel, systemFont(11));
    m_elapsedLabel->setObjectName(QStringLiteral("elapsed"));
    card->addWidget(m_elapsedRow);
    m_completedRow = symbolRow(this, &m_completedIcon, &m_completedLabel, systemFont(11, QFont::Medium));
    m_completedLabel->setObjectName(QStringLiteral("completedIn"));
    card->addWidget(m_completedRow);

    applyColors();
}

QColor EnhancedProgressView::tint(Tint t) const
{
    return ProgressCard::color(t, palette());
}

void EnhancedProgressView::applyColors()
{
    const QColor blue = tint(Tint::blue);
    const QColor secondary = tint(Tint::secondary);
    const QColor orange = tint(Tint::orange);
    stylePill(m_doneButton, blue, QStringLiteral("checkmark.circle.fill"));
    stylePill(m_cancelButton, tint(Tint::red), QStringLiteral("xmark.circle.fill"));
    setTextColor(m_certificateButton, blue);
    m_certificateButton->setIcon(SymbolIcon::icon(QStringLiteral("questionmark.circle"), QSize(11, 11), blue));
    m_certificateButton->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 0; text-align: left; }").arg(rgba(blue)));
    setTextColor(m_percentLabel, blue);
    setTextColor(m_remainingLabel, secondary);
    setTextColor(m_outputCaption, secondary);
    m_logButton->setIcon(SymbolIcon::icon(QStringLiteral("list.bullet.rectangle"), QSize(11, 11), blue));
    m_logButton->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 6px; text-align: left; }").arg(rgba(blue)));
    m_warningIcon->setPixmap(
        SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), QSize(12, 12), orange, devicePixelRatioF()));
    m_noteIcon->setPixmap(
        SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), QSize(12, 12), orange, devicePixelRatioF()));
    setTextColor(m_warningLabel, orange);
    m_elapsedIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("clock"), QSize(12, 12), secondary, devicePixelRatioF()));
    setTextColor(m_elapsedLabel, secondary);
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 4px; }"
                                        "QProgressBar::chunk { background-color: %2; border-radius: 4px; }")
                             .arg(rgba(QColor(secondary.red(), secondary.green(), secondary.blue(), 40)), rgba(blue)));
}

QSize EnhancedProgressView::sizeHint() const
{
    return QSize(560, QWidget::sizeHint().height());
}

qint64 EnhancedProgressView::liveElapsedSeconds() const
{
    if (!m_task)
        return 0;
    const std::optional<QDateTime> start = m_task->startTime();
    if (!start || !start->isValid())
        return 0;
    return qMax<qint64>(0, start->secsTo(m_task->now()));
}

qint64 EnhancedProgressView::elapsedSeconds() const
{
    if (m_frozenElapsed)
        return *m_frozenElapsed;
    return m_hasCounted ? liveElapsedSeconds() : 0;
}

void EnhancedProgressView::refresh()
{
    if (!m_task || !m_appState)
        return;
    ProgressCard::Snapshot snapshot = ProgressCard::snapshotOf(*m_task, *m_appState);
    snapshot.elapsedSeconds = elapsedSeconds();
    snapshot.finalElapsedSeconds = m_finalElapsedSeconds;
    const ProgressCard::Content c = ProgressCard::content(snapshot);
    const bool outlineChanged = !m_hasContent || c.outline != m_content.outline;

    m_titleLabel->setText(c.title);
    m_certificateButton->setVisible(c.showsCertificateLink);
    m_doneButton->setVisible(c.button == ProgressCard::Button::done);
    m_cancelButton->setVisible(c.button == ProgressCard::Button::cancel);

    if (c.showsIcon) {
        const auto installer = m_task->installer();
        const QIcon icon = installer ? installer->icon() : QIcon();
        m_iconLabel->setPixmap(icon.pixmap(QSize(64, 64), devicePixelRatioF()));
    }
    m_iconLabel->setVisible(c.showsIcon);
    m_statusLabel->setText(c.statusLine);
    m_noteLabel->setText(c.note);
    m_noteRow->setVisible(!c.note.isEmpty());
    m_percentLabel->setText(c.percentText);
    m_percentLabel->setVisible(!c.percentText.isEmpty());
    applyBar(c);
    m_remainingLabel->setText(c.timeRemaining);
    m_remainingLabel->setVisible(!c.timeRemaining.isEmpty());

    m_outputBlock->setVisible(c.showsOutput);
    m_outputLabel->setText(c.outputLine);
    if (!c.showsOutput && m_showAdvancedLogViewer)
        setShowAdvancedLogViewer(false);

    applyDetailRows(c.detailRows);
    m_warningRow->setVisible(c.showsEraseWarning);
    // No facts to show (a finished task without an installer): no empty box.
    m_detailsBlock->setVisible(!c.detailRows.isEmpty() || c.showsEraseWarning);

    m_elapsedRow->setVisible(!c.elapsedText.isEmpty());
    m_elapsedLabel->setText(c.elapsedText);
    m_completedRow->setVisible(!c.completedText.isEmpty());
    m_completedLabel->setText(c.completedText);
    if (!c.completedText.isEmpty()) {
        const QColor color = tint(c.completedTint);
        setTextColor(m_completedLabel, color);
        m_completedIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("clock.fill"), QSize(12, 12), color, devicePixelRatioF()));
    }

    m_content = c;
    m_hasContent = true;
    if (outlineChanged)
        update();
}

void EnhancedProgressView::applyBar(const ProgressCard::Content &c)
{
    m_bar->setAccessibleName(c.barAccessibleName);
    // The bar's spoken value: the percentage and the phase.
    m_bar->setAccessibleDescription(c.barAccessibleValue);
    if (c.barIndeterminate) {
        m_barAnimation->stop();
        m_bar->setRange(0, 0);
        return;
    }
    if (m_bar->maximum() == 0) {
        m_bar->setRange(0, 100 * kBarScale);
        m_bar->setValue(0);
    }
    const int target = qRound(c.barValue * kBarScale);
    if (m_barAnimation->state() == QAbstractAnimation::Running) {
        // Updates that come faster than the animation retarget it rather
        // than restart it, so the bar never falls behind by more than one run.
        if (m_barAnimation->endValue().toInt() != target)
            m_barAnimation->setEndValue(target);
        return;
    }
    if (target == m_bar->value())
        return;
    m_barAnimation->setStartValue(m_bar->value());
    m_barAnimation->setEndValue(target);
    m_barAnimation->start();
}

void EnhancedProgressView::applyDetailRows(const QList<ProgressCard::DetailRowContent> &rows)
{
    if (m_hasContent && rows == m_content.detailRows && m_rows.size() == rows.size())
        return;
    // Same facts, new values: update in place; other facts: build anew.
    bool sameShape = m_rows.size() == rows.size();
    for (qsizetype i = 0; sameShape && i < rows.size(); ++i)
        sameShape = m_rows.at(i)->title() == rows.at(i).title && m_rows.at(i)->icon() == rows.at(i).symbol
            && (m_content.detailRows.value(i).isLocation == rows.at(i).isLocation);
    if (sameShape) {
        for (qsizetype i = 0; i < rows.size(); ++i)
            m_rows.at(i)->setValue(rows.at(i).value);
        return;
    }
    for (DetailRow *row : std::as_const(m_rows))
        delete row;
    m_rows.clear();
    m_revealButton = nullptr;
    for (const ProgressCard::DetailRowContent &content : rows) {
        auto *row = new DetailRow(content.symbol, content.title, content.value, m_detailsBlock);
        row->setObjectName(QStringLiteral("row:") + content.title);
        if (content.isLocation) {
            const QColor blue = tint(Tint::blue);
            m_revealButton = plainButton(QStringLiteral("Open in Finder"), systemFont(11, QFont::Medium), row);
            m_revealButton->setObjectName(QStringLiteral("openInFinder"));
            m_revealButton->setIconSize(QSize(10, 10));
            m_revealButton->setIcon(SymbolIcon::icon(QStringLiteral("folder"), QSize(10, 10), blue));
            QColor fill = blue;
            fill.setAlphaF(0.1f);
            m_revealButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; background-color: %2; border: none;"
                                                         " border-radius: 4px; padding: 4px 8px; }")
                                              .arg(rgba(blue), rgba(fill)));
            connect(m_revealButton, &QPushButton::clicked, this, &EnhancedProgressView::revealOutput);
            row->addTrailingWidget(m_revealButton);
        }
        m_rowsLayout->addWidget(row);
        m_rows.append(row);
    }
}

void EnhancedProgressView::setShowAdvancedLogViewer(bool show)
{
    if (show == m_showAdvancedLogViewer)
        return;
    m_showAdvancedLogViewer = show;
    if (show) {
        if (!m_popover) {
            m_popover = new VerboseLogPopover(this);
            connect(m_popover, &VerboseLogPopover::closed, this, [this] { m_showAdvancedLogViewer = false; });
        }
        m_popover->setLog(m_task ? m_task->fullTerminalOutput() : QString());
        m_popover->showFrom(m_logButton);
    } else if (m_popover && m_popover->isVisible()) {
        m_popover->close();
    }
}

void EnhancedProgressView::done()
{
    // Taking the task off the list may destroy this card: copy what the
    // steps need first.
    QPointer<ProgressManager> task = m_task;
    QPointer<AppState> appState = m_appState;
    const std::function<void()> onDismiss = m_onDismiss;
    if (task && appState) {
        bool listed = false;
        for (ProgressManager *t : appState->activeTasks())
            listed = listed || t->id() == task->id();
        if (listed) {
            appState->removeFirstTask(task->id());
        } else if (appState->progressManager() == task) {
            task->reset();
            appState->resetAfterCancel();
        }
        // A job task already off the list has nothing left to reset; the
        // state's reset would stop the flags of operations still running.
    }
    if (onDismiss)
        onDismiss();
}

void EnhancedProgressView::cancel()
{
    if (!m_task)
        return;
    QPointer<EnhancedProgressView> self(this);
    QPointer<ProgressManager> task = m_task;
    QPointer<AppState> appState = m_appState;
    const bool stop = ProgressCard::confirmCancelOperation(task->taskName());
    // The question was modal: the card, the task or the state may be gone.
    if (!stop)
        return;
    if (self)
        self->freezeForCancel();
    if (!task || task->isCompleted())
        return; // it ended while the question was open: nothing left to stop
    if (!appState)
        return;
    bool listed = false;
    for (ProgressManager *t : appState->activeTasks())
        listed = listed || t->id() == task->id();
    // The state's cancel stops its current task: a job task off the list is
    // stopped itself.
    if (listed || appState->progressManager() != task)
        task->cancel(false);
    else
        appState->cancelCurrentOperation();
}

void EnhancedProgressView::freezeForCancel()
{
    if (m_task && m_task->isCompleted())
        return;
    if (!m_frozenElapsed)
        m_frozenElapsed = elapsedSeconds();
    m_elapsedTimer.stop();
    refresh();
}

void EnhancedProgressView::openCertificateHelp()
{
    if (m_appState && m_task) {
        const auto installer = m_task->installer();
        m_appState->setActiveSheet(AppSheet::certificateHelp(installer ? std::optional<InstallerApp>(*installer) : std::nullopt));
    }
}

void EnhancedProgressView::revealOutput()
{
    if (!m_task)
        return;
    const std::optional<QUrl> url = m_task->outputFileURL();
    if (!url)
        return;
    Workspace::revealInFileManager(url->isLocalFile() ? url->toLocalFile() : url->path());
}

void EnhancedProgressView::taskCompletedChanged()
{
    if (!m_task || !m_task->isCompleted())
        return;
    m_finalElapsedSeconds = elapsedSeconds();
    m_elapsedTimer.stop();
}

void EnhancedProgressView::cameOnScreen()
{
    m_finalElapsedSeconds = 0;
    const bool scanHides = m_appState && m_task && m_appState->progressManager() == m_task && m_appState->isScanning();
    if (!scanHides && m_task && !m_task->isCompleted()) {
        m_hasCounted = true;
        m_elapsedTimer.start();
    }
    refresh();
}

void EnhancedProgressView::leftScreen()
{
    m_elapsedTimer.stop();
    if (m_popover && m_popover->isVisible())
        m_popover->close();
}

void EnhancedProgressView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        cameOnScreen();
}

void EnhancedProgressView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        leftScreen();
}

void EnhancedProgressView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

void EnhancedProgressView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    QColor fill = tint(Tint::secondary);
    fill.setAlphaF(fill.alphaF() * 0.1f);
    painter.fillPath(path, fill);
    QColor stroke = tint(m_content.outline);
    stroke.setAlphaF(0.3f);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(path);
}
