#include "Views/Main/MainView.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Views/Main/ActionButtonsSection.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/DiskSelectionView.h"
#include "Views/Main/DownloadRowList.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Main/EnhancedProgressView.h"
#include "Views/Main/InstallerDetailView.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/ViewStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kSide = 12;

std::optional<QUuid> selectedInstallerID(const AppState &state)
{
    const std::optional<InstallerApp> &installer = state.selectedInstaller();
    return installer ? std::optional<QUuid>(installer->id()) : std::nullopt;
}

QPushButton *makeBackButton(QWidget *parent)
{
    auto *button = new QPushButton(QStringLiteral("Back to Selection"), parent);
    button->setObjectName(QStringLiteral("backToSelection"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(ViewStyle::font(11, QFont::Medium));
    button->setIcon(SymbolIcon::icon(QStringLiteral("chevron.left"), QSize(10, 10), ViewStyle::systemBlue()));
    button->setIconSize(QSize(10, 10));
    const QString blue = ViewStyle::systemBlue().name();
    // Plain: no bezel, no background, the standard blue.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; color: %1; }")
                              .arg(blue));
    return button;
}

} // namespace

MainView::MainView(const ViewContext &context, QWidget *parent)
    : MainView(context.appState, context.viewState, parent)
{
}

MainView::MainView(AppState *appState, ContentViewState *viewState, QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
    , m_viewState(viewState)
{
    setObjectName(QStringLiteral("mainView"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("detailScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown when the column holds more than it shows, so that what lies
    // below the action bar is known to be there.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(true);
    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(4);

    // Tasks mode: the way back, the cards, then the download rows.
    m_tasksPart = new QWidget(content);
    auto *tasks = new QVBoxLayout(m_tasksPart);
    tasks->setContentsMargins(0, 0, 0, 0);
    tasks->setSpacing(4);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(kSide, 0, kSide, 8);
    m_backButton = makeBackButton(m_tasksPart);
    connect(m_backButton, &QPushButton::clicked, this, [this] {
        if (m_viewState)
            m_viewState->setShowingActiveTasks(false);
    });
    header->addWidget(m_backButton);
    header->addStretch(1);
    tasks->addLayout(header);
    m_cards = new QVBoxLayout;
    m_cards->setContentsMargins(kSide, 0, kSide, 0);
    m_cards->setSpacing(4 + 12);
    tasks->addLayout(m_cards);
    m_downloadRows = new QVBoxLayout;
    m_downloadRows->setObjectName(QStringLiteral("downloadRows"));
    m_downloadRows->setContentsMargins(kSide, 0, kSide, 0);
    m_downloadRows->setSpacing(4 + 12);
    tasks->addLayout(m_downloadRows);
    QPointer<MainView> self(this);
    m_downloadList = std::make_unique<DownloadRowList>(m_downloadRows, [self, this](const DownloadState &state) {
        DownloadManager *manager = &DownloadManager::shared();
        const QString id = state.id;
        // No select action here; the dismiss waits for the entry to go.
        return new DownloadTaskRow(state, manager, [self, manager, id] {
            if (self)
                DownloadTaskRow::whenGone(manager, self, id, [self] {
                    if (self)
                        self->listDismiss();
                });
        }, {}, m_tasksPart);
    });
    stack->addWidget(m_tasksPart);

    // Single-task mode.
    m_singlePart = new QWidget(content);
    auto *single = new QVBoxLayout(m_singlePart);
    single->setContentsMargins(kSide, 0, kSide, kSide);
    stack->addWidget(m_singlePart);

    // Selection mode.
    m_selectionPart = new QWidget(content);
    auto *selection = new QVBoxLayout(m_selectionPart);
    selection->setContentsMargins(kSide, 0, kSide, 0);
    selection->setSpacing(4);
    m_detail = new InstallerDetailView(appState, m_selectionPart);
    selection->addWidget(m_detail);
    QFrame *divider = ViewStyle::divider(m_selectionPart, QStringLiteral("detailDivider"));
    selection->addSpacing(2);
    selection->addWidget(divider);
    selection->addSpacing(2);
    m_disks = new DiskSelectionView(appState, m_selectionPart);
    selection->addWidget(m_disks);
    stack->addWidget(m_selectionPart);
    stack->addStretch(1);
    m_scroll->setWidget(content);
    column->addWidget(m_scroll, 1);

    // The action bar stays below the scrolling part, in selection mode only.
    m_actionBarHolder = new QWidget(this);
    auto *bar = new QVBoxLayout(m_actionBarHolder);
    bar->setContentsMargins(kSide, 0, kSide, kSide);
    m_actionBar = new ActionButtonsSection(appState, viewState, m_actionBarHolder);
    bar->addWidget(m_actionBar);
    column->addWidget(m_actionBarHolder);

    m_lastInstallerID = selectedInstallerID(*appState);
    connect(appState, &AppState::activeTasksChanged, this, &MainView::update);
    connect(appState, &AppState::isInstallingPKGChanged, this, &MainView::update);
    connect(appState, &AppState::showProgressIndicatorChanged, this, &MainView::update);
    connect(appState, &AppState::selectedInstallerChanged, this, &MainView::installerChanged);
    connect(&DownloadManager::shared(), &DownloadManager::activeDownloadsChanged, this, &MainView::update);
    if (viewState)
        connect(viewState, &ContentViewState::showingActiveTasksChanged, this, &MainView::update);
    update();
}

QList<EnhancedProgressView *> MainView::taskCards() const
{
    QList<EnhancedProgressView *> out;
    for (const QUuid &id : m_cardOrder)
        if (EnhancedProgressView *card = m_cardByTask.value(id))
            out.append(card);
    return out;
}

void MainView::update()
{
    if (!m_appState)
        return;
    MainViewRules::ModeInputs in;
    in.showingActiveTasks = m_viewState && m_viewState->showingActiveTasks();
    in.hasActiveTasks = !m_appState->activeTasks().isEmpty();
    in.hasActiveDownloads = !DownloadManager::shared().activeDownloads().isEmpty();
    in.isInstallingPKG = m_appState->isInstallingPKG();
    in.showProgressIndicator = m_appState->showProgressIndicator();
    m_mode = MainViewRules::mode(in);

    syncTaskCards();
    syncDownloadRows();
    syncSingleCard();
    m_tasksPart->setVisible(m_mode == MainViewRules::Mode::tasks);
    m_singlePart->setVisible(m_mode == MainViewRules::Mode::singleTask);
    m_selectionPart->setVisible(m_mode == MainViewRules::Mode::selection);
    m_actionBarHolder->setVisible(MainViewRules::showsActionBar(m_mode));
}

void MainView::syncTaskCards()
{
    QList<QUuid> wanted;
    if (m_mode == MainViewRules::Mode::tasks)
        for (ProgressManager *task : m_appState->activeTasks())
            if (task && !wanted.contains(task->id()))
                wanted.append(task->id());

    // Cards of tasks that left go later: the card that asked may still be
    // running its own Done handler.
    for (auto it = m_cardByTask.begin(); it != m_cardByTask.end();) {
        if (!wanted.contains(it.key())) {
            if (EnhancedProgressView *card = it.value()) {
                m_cards->removeWidget(card);
                card->hide();
                card->deleteLater();
            }
            it = m_cardByTask.erase(it);
        } else {
            ++it;
        }
    }
    for (ProgressManager *task : m_appState->activeTasks()) {
        if (!task || !wanted.contains(task->id()) || m_cardByTask.value(task->id()))
            continue;
        QPointer<MainView> self(this);
        auto *card = new EnhancedProgressView(task, m_appState, [self] {
            if (self)
                self->listDismiss();
        }, m_tasksPart);
        m_cardByTask.insert(task->id(), card);
    }
    // In the order of the active tasks.
    m_cardOrder = wanted;
    for (int i = 0; i < wanted.size(); ++i) {
        EnhancedProgressView *card = m_cardByTask.value(wanted.at(i));
        m_cards->removeWidget(card);
        m_cards->insertWidget(i, card);
        card->show();
    }
}

QList<DownloadTaskRow *> MainView::downloadRows() const
{
    return m_downloadList->rows();
}

void MainView::syncDownloadRows()
{
    m_downloadList->sync(m_mode == MainViewRules::Mode::tasks ? DownloadManager::shared().orderedDownloads()
                                                              : QList<DownloadState>());
}

void MainView::syncSingleCard()
{
    ProgressManager *current = m_appState->progressManager();
    const bool wanted = m_mode == MainViewRules::Mode::singleTask && current;
    if (wanted && m_singleCard && m_singleCard->progressManager() == current)
        return;
    if (m_singleCard) {
        m_singlePart->layout()->removeWidget(m_singleCard);
        m_singleCard->hide();
        m_singleCard->deleteLater();
        m_singleCard = nullptr;
    }
    if (!wanted)
        return;
    QPointer<MainView> self(this);
    m_singleCard = new EnhancedProgressView(current, m_appState, [self] {
        if (self)
            self->singleTaskDismiss();
    }, m_singlePart);
    m_singlePart->layout()->addWidget(m_singleCard);
}

void MainView::listDismiss()
{
    if (!m_appState || !m_viewState)
        return;
    if (MainViewRules::listDismissLeavesTasksMode(!m_appState->activeTasks().isEmpty(),
                                                  !DownloadManager::shared().activeDownloads().isEmpty()))
        m_viewState->setShowingActiveTasks(false);
}

void MainView::singleTaskDismiss()
{
    if (!m_appState)
        return;
    ProgressManager *current = m_appState->progressManager();
    if (current && MainViewRules::singleTaskDismissResets(current->isCompleted()))
        current->reset();
}

void MainView::installerChanged()
{
    if (!m_appState)
        return;
    const std::optional<QUuid> now = selectedInstallerID(*m_appState);
    ProgressManager *current = m_appState->progressManager();
    const MainViewRules::InstallerChange change =
        MainViewRules::installerChange(m_lastInstallerID, now, current && current->isCompleted());
    m_lastInstallerID = now;
    if (change.leavesTasksMode && m_viewState)
        m_viewState->setShowingActiveTasks(false);
    if (change.resetsCurrentTask && current)
        current->reset();
}
