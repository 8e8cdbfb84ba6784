#include "Views/Main/ContentView.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Views/Main/AppEvents.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/FirstLaunchKeychainView.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/NoInstallerSelectedView.h"
#include "Views/Main/ScanningProgressView.h"
#include "Views/Main/SidebarView.h"
#include "Views/Main/ToolbarButton.h"
#include "Views/Main/ViewStyle.h"
#include "Views/Main/WheelGuard.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

QFrame *verticalDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedWidth(1);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::Mid));
    line->setPalette(p);
    return line;
}

// The first local file among the drop's URLs.
std::optional<QUrl> firstLocalFile(const QMimeData *mime)
{
    if (!mime || !mime->hasUrls())
        return std::nullopt;
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            return url;
    return std::nullopt;
}

} // namespace

ContentView::ContentView(AppState *appState, QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
    , m_state(new ContentViewState(this))
{
    setObjectName(QStringLiteral("ContentView"));
    setAcceptDrops(true);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_toolbar = new MainToolbar(appState, m_state, [this] { toggleDownloader(); }, this);
    outer->addWidget(m_toolbar);

    auto *row = m_row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = new SidebarView(appState, m_state, this);
    m_sidebar->setFixedWidth(ContentViewRules::sidebarWidth);
    row->addWidget(m_sidebar);
    m_sidebarDivider = verticalDivider(this);
    row->addWidget(m_sidebarDivider);

    m_detailStack = new QStackedWidget(this);
    m_detailStack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_scanning = new ScanningProgressView(appState, m_detailStack);
    m_noInstaller = new NoInstallerSelectedView(appState, m_detailStack);
    m_detailStack->addWidget(m_scanning);
    m_detailStack->addWidget(m_noInstaller);
    row->addWidget(m_detailStack, 1);

    m_downloaderDivider = verticalDivider(this);
    row->addWidget(m_downloaderDivider);
    outer->addLayout(row, 1);

    // The detail switch reads these.
    for (auto signal : {&AppState::installersChanged, &AppState::isScanningChanged, &AppState::selectedInstallerChanged,
                        &AppState::isInstallingPKGChanged, &AppState::showProgressIndicatorChanged,
                        &AppState::activeTasksChanged})
        connect(appState, signal, this, &ContentView::updateDetail);
    connect(&DownloadManager::shared(), &DownloadManager::activeDownloadsChanged, this, &ContentView::updateDetail);
    connect(m_state, &ContentViewState::showingActiveTasksChanged, this, &ContentView::updateDetail);

    connect(appState, &AppState::activeTasksChanged, this, &ContentView::activeTasksChanged);
    connect(m_state, &ContentViewState::isSidebarVisibleChanged, this, &ContentView::updateColumns);
    connect(m_state, &ContentViewState::showingDownloaderChanged, this, &ContentView::updateColumns);
    connect(m_state, &ContentViewState::showingTasksChanged, this, &ContentView::presentTasksPopover);
    connect(m_state, &ContentViewState::showingPreferencesChanged, this, &ContentView::presentPreferences);
    connect(&AppEvents::shared(), &AppEvents::showPreferences, this, [this] { m_state->setShowingPreferences(true); });

    // Presented on a later turn of the loop, so the state's call returns first.
    connect(appState, &AppState::showAlertChanged, this, &ContentView::presentAlert, Qt::QueuedConnection);
    connect(appState, &AppState::activeSheetChanged, this, &ContentView::presentToolSheet, Qt::QueuedConnection);
    connect(appState, &AppState::showFirstLaunchKeychainChanged, this, &ContentView::presentFirstLaunchSheet,
            Qt::QueuedConnection);

    m_state->lastActiveTaskCount = 0;
    activeTasksChanged();
    updateColumns();
    updateDetail();
    // State set before the window existed is presented too.
    if (appState->isShowingAlert())
        QTimer::singleShot(0, this, &ContentView::presentAlert);
    if (appState->activeSheet())
        QTimer::singleShot(0, this, &ContentView::presentToolSheet);
    if (appState->showFirstLaunchKeychain())
        QTimer::singleShot(0, this, &ContentView::presentFirstLaunchSheet);
}

ContentView::~ContentView()
{
    if (m_appState && m_appState->dialogParent() == window())
        m_appState->setDialogParent(nullptr);
}

QMainWindow *ContentView::makeMainWindow(AppState *appState)
{
    auto *window = new QMainWindow;
    auto *content = new ContentView(appState, window);
    window->setCentralWidget(content);
    window->addToolBar(Qt::TopToolBarArea, content->toolBar());
    window->setUnifiedTitleAndToolBarOnMac(true);
    window->setWindowTitle(QStringLiteral("Fernolith"));
    window->setMinimumSize(ContentViewRules::minimumWindowWidth, 600);
    window->resize(1000, 640);
    content->watchWindow();
    return window;
}

QWidget *ContentView::currentDetailWidget() const
{
    return m_detailStack->currentWidget();
}

// ---- columns and the detail switch ------------------------------------------------

void ContentView::updateDetail()
{
    ContentViewRules::DetailInputs in;
    in.isScanning = m_appState->isScanning();
    in.hasInstallers = !m_appState->installers().isEmpty();
    in.hasSelection = m_appState->selectedInstaller().has_value();
    in.isInstallingPKG = m_appState->isInstallingPKG();
    in.showProgressIndicator = m_appState->showProgressIndicator();
    in.showingActiveTasks = m_state->showingActiveTasks();
    in.hasActiveTasks = !m_appState->activeTasks().isEmpty();
    in.hasActiveDownloads = !DownloadManager::shared().activeDownloads().isEmpty();
    m_detail = ContentViewRules::detail(in);
    switch (m_detail) {
    case ContentViewRules::Detail::scanning:
        m_detailStack->setCurrentWidget(m_scanning);
        break;
    case ContentViewRules::Detail::noInstallerSelected:
        m_detailStack->setCurrentWidget(m_noInstaller);
        break;
    case ContentViewRules::Detail::mainView:
        if (!m_mainView) {
            // Made once, on first need; an empty column until one is registered.
            if (const ViewFactory factory = MainWindowViews::factory(MainWindowView::mainView))
                m_mainView = factory(ViewContext{m_appState, m_state, [] {}, std::nullopt}, m_detailStack);
            if (!m_mainView)
                m_mainView = new QWidget(m_detailStack);
            m_mainView->setObjectName(QStringLiteral("mainView"));
            m_detailStack->addWidget(m_mainView);
        }
        m_detailStack->setCurrentWidget(m_mainView);
        break;
    }
}

void ContentView::updateColumns()
{
    const bool sidebar = m_state->isSidebarVisible();
    m_sidebar->setVisible(sidebar);
    m_sidebarDivider->setVisible(sidebar);
    const bool downloader = m_state->showingDownloader();
    if (downloader && !m_downloader) {
        if (const ViewFactory factory = MainWindowViews::factory(MainWindowView::downloaderPane))
            m_downloader = factory(ViewContext{m_appState, m_state, [] {}, std::nullopt}, this);
        if (!m_downloader)
            m_downloader = new QWidget(this);
        WheelGuard::install(m_downloader);
        m_downloader->setObjectName(QStringLiteral("downloaderPane"));
        m_downloader->setFixedWidth(ContentViewRules::downloaderPaneWidth);
        m_downloader->setAutoFillBackground(true);
        QPalette p = m_downloader->palette();
        p.setColor(QPalette::Window, ViewStyle::windowBackground(palette()));
        m_downloader->setPalette(p);
        m_row->addWidget(m_downloader);
    }
    m_downloaderDivider->setVisible(downloader);
    if (m_downloader && !downloader) {
        // Made anew at each opening: a closed pane keeps no state.
        m_row->removeWidget(m_downloader);
        m_downloader->hide();
        m_downloader->deleteLater();
        m_downloader = nullptr;
    }
    if (m_downloader)
        m_downloader->setVisible(downloader);
}

void ContentView::activeTasksChanged()
{
    const ContentViewRules::TasksMode after = ContentViewRules::afterTaskCountChange(
        {m_state->showingActiveTasks(), m_state->lastActiveTaskCount}, int(m_appState->activeTasks().size()));
    m_state->lastActiveTaskCount = after.lastActiveTaskCount;
    m_state->setShowingActiveTasks(after.showingActiveTasks);
}

// ---- the window: sidebar rule and downloader widening ------------------------------

void ContentView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    watchWindow();
    if (!m_appState->dialogParent())
        m_appState->setDialogParent(window());
}

void ContentView::watchWindow()
{
    QWidget *w = window();
    if (w == m_watchedWindow)
        return;
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = w;
    w->installEventFilter(this);
}

bool ContentView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::Resize && !m_state->isResizingForDownloader)
        QTimer::singleShot(0, this, &ContentView::updateSidebarVisibility);
    if (watched == m_tasksPopover && event->type() == QEvent::Hide) {
        QPointer<QFrame> popover(m_tasksPopover);
        m_tasksPopover = nullptr;
        if (popover)
            popover->deleteLater();
        m_state->setShowingTasks(false);
    }
    return QWidget::eventFilter(watched, event);
}

void ContentView::updateSidebarVisibility()
{
    if (QWidget *w = window())
        m_state->setIsSidebarVisible(ContentViewRules::sidebarVisible(w->width()));
}

void ContentView::toggleDownloader()
{
    // A press while the window still moves turns that move around, so every
    // press flips what the last one asked for.
    const bool open = m_windowMove ? !m_windowMove->opening : !m_state->showingDownloader();
    if (open) {
        resizeWindowForDownloader(true, [this] { m_state->setShowingDownloader(true); });
    } else {
        m_state->setShowingDownloader(false);
        resizeWindowForDownloader(false, nullptr);
    }
}

QVariantAnimation *ContentView::downloaderResizeAnimation() const
{
    return m_resizeAnimation;
}

void ContentView::resizeWindowForDownloader(bool opening, std::function<void()> completion)
{
    QWidget *w = window();
    if (m_windowMove && m_windowMove->opening == opening) {
        // Already on its way there: this completion runs at its end too.
        std::function<void()> earlier = std::move(m_windowMove->completion);
        m_windowMove->completion = [earlier = std::move(earlier), completion = std::move(completion)] {
            if (earlier)
                earlier();
            if (completion)
                completion();
        };
        return;
    }
    WindowMove move;
    move.opening = opening;
    move.completion = std::move(completion);
    if (m_windowMove) {
        // Turned around mid-way: back to where that move began, without its
        // completion (the pane it was to show stays hidden).
        move.origin = m_windowMove->target;
        move.target = m_windowMove->origin;
    } else {
        move.origin = w->geometry();
        move.target = QRect(move.origin.x(), move.origin.y(),
                            ContentViewRules::downloaderWindowWidth(move.origin.width(), opening),
                            move.origin.height());
        if (QScreen *screen = w->screen())
            move.target = ContentViewRules::constrainToScreen(move.target, screen->availableGeometry());
    }
    if (m_resizeAnimation) {
        m_resizeAnimation->disconnect(this);
        m_resizeAnimation->stop();
    }
    move.serial = ++m_windowMoveSerial;
    m_state->isResizingForDownloader = true;
    auto *animation = new QVariantAnimation(this);
    m_resizeAnimation = animation;
    animation->setDuration(ContentViewRules::downloaderAnimationMilliseconds);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(w->geometry());
    animation->setEndValue(move.target);
    QPointer<QWidget> windowGuard(w);
    connect(animation, &QVariantAnimation::valueChanged, this, [windowGuard](const QVariant &value) {
        if (windowGuard)
            windowGuard->setGeometry(value.toRect());
    });
    connect(animation, &QVariantAnimation::finished, this, [this, serial = move.serial] {
        // The window's own resize events of the last step arrive first. A
        // press in between turns this move around, and the newer one ends it.
        QTimer::singleShot(0, this, [this, serial] {
            if (!m_windowMove || m_windowMove->serial != serial)
                return;
            std::function<void()> completion = std::move(m_windowMove->completion);
            m_windowMove.reset();
            m_state->isResizingForDownloader = false;
            if (completion)
                completion();
        });
    });
    m_windowMove = std::move(move);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- drops -------------------------------------------------------------------------

bool ContentView::handleDrop(const QMimeData *mime)
{
    const std::optional<QUrl> url = firstLocalFile(mime);
    if (!url)
        return false;
    QPointer<AppState> state(m_appState);
    QTimer::singleShot(0, this, [state, url = *url] {
        if (state)
            state->addInstaller(url);
    });
    return true;
}

void ContentView::dragEnterEvent(QDragEnterEvent *event)
{
    if (firstLocalFile(event->mimeData()))
        event->acceptProposedAction();
}

void ContentView::dragMoveEvent(QDragMoveEvent *event)
{
    if (firstLocalFile(event->mimeData()))
        event->acceptProposedAction();
}

void ContentView::dropEvent(QDropEvent *event)
{
    if (handleDrop(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

// ---- what the window presents ---------------------------------------------------------

void ContentView::presentAlert()
{
    if (!m_appState->isShowingAlert()) {
        if (m_alertBox) {
            QMessageBox *old = m_alertBox;
            m_alertBox = nullptr;
            old->disconnect(this);
            old->close();
            old->deleteLater();
        }
        return;
    }
    if (m_alertBox) {
        // A newer alert replaces the one shown; the old one's buttons do nothing.
        QMessageBox *old = m_alertBox;
        m_alertBox = nullptr;
        old->disconnect(this);
        old->close();
        old->deleteLater();
    }
    auto *box = new QMessageBox(window());
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(m_appState->alertTitle());
    box->setText(m_appState->alertTitle());
    box->setInformativeText(m_appState->alertMessage());
    box->setTextFormat(Qt::PlainText);

    const auto roleOf = [](const AlertButton &b) {
        switch (b.style) {
        case AlertButton::Style::cancel:
            return QMessageBox::RejectRole;
        case AlertButton::Style::destructive:
            return QMessageBox::DestructiveRole;
        case AlertButton::Style::defaultAction:
        case AlertButton::Style::plain:
            break;
        }
        return QMessageBox::AcceptRole;
    };
    const AlertButton primary = m_appState->alertPrimaryButton();
    const std::optional<AlertButton> secondary = m_appState->alertSecondaryButton();
    QPushButton *primaryButton = box->addButton(primary.title, roleOf(primary));
    QPushButton *secondaryButton = secondary ? box->addButton(secondary->title, roleOf(*secondary)) : nullptr;
    box->setDefaultButton(primaryButton);
    // Escape answers with the cancel button, else the secondary one, else the only one.
    QPushButton *escape = secondaryButton ? secondaryButton : primaryButton;
    if (primary.style == AlertButton::Style::cancel && !(secondary && secondary->style == AlertButton::Style::cancel))
        escape = primaryButton;
    box->setEscapeButton(escape);

    ModalAlertDialogPresenter::fitWidth(*box);

    m_alertBox = box;
    connect(box, &QMessageBox::finished, this,
            [this, box, primaryButton, secondaryButton, primaryAction = primary.action,
             secondaryAction = secondary ? secondary->action : std::function<void()>()] {
                QAbstractButton *clicked = box->clickedButton();
                if (m_alertBox == box)
                    m_alertBox = nullptr;
                box->deleteLater();
                takeFocusBack();
                m_appState->setShowAlert(false);
                if (clicked == primaryButton && primaryAction)
                    primaryAction();
                else if (secondaryButton && clicked == secondaryButton && secondaryAction)
                    secondaryAction();
            });
    box->open();
}

QDialog *ContentView::makeSheet(const QString &title)
{
    auto *dialog = new QDialog(window());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(title);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    return dialog;
}

void ContentView::reportNotAvailable(const QString &name)
{
    m_appState->showAlert(QStringLiteral("Not Available Yet"),
                          name + QStringLiteral(" is not available yet in this version of Fernolith."));
}

namespace {

// Closes a sheet the state no longer asks for, without its finished handler
// writing the state back.
template <typename Sheet>
void takeDown(QPointer<Sheet> &slot, QObject *owner)
{
    if (!slot)
        return;
    Sheet *old = slot;
    slot = nullptr;
    old->disconnect(owner);
    old->close();
    old->deleteLater();
}

} // namespace

void ContentView::takeFocusBack()
{
    // Without a window manager to hand it on (a bare X server) the focus
    // leaves with the closed dialog, and the keyboard could reach nothing.
    QWidget *active = QApplication::activeWindow();
    if (window()->isVisible() && (!active || !active->isVisible()))
        window()->activateWindow();
}

template <typename Sheet>
void ContentView::openSheet(Sheet *dialog, QPointer<Sheet> &slot, const std::function<void()> &closedByUser)
{
    slot = dialog;
    WheelGuard::install(dialog);
    connect(dialog, &QDialog::finished, this, [this, dialog, &slot, closedByUser] {
        dialog->deleteLater();
        takeFocusBack();
        if (slot != dialog)
            return;
        slot = nullptr;
        closedByUser();
    });
    dialog->open();
}

bool ContentView::openViewSheet(MainWindowView view, const std::optional<AppSheet> &sheet, QPointer<QDialog> &slot,
                                const std::function<void()> &closedByUser)
{
    const ViewFactory factory = MainWindowViews::factory(view);
    if (!factory) {
        closedByUser();
        reportNotAvailable(MainWindowViews::displayName(view));
        return false;
    }
    QDialog *dialog = makeSheet(MainWindowViews::displayName(view));
    QPointer<QDialog> guard(dialog);
    QWidget *content = factory(ViewContext{m_appState, m_state, [guard] { if (guard) guard->accept(); }, sheet}, dialog);
    if (content)
        dialog->layout()->addWidget(content);
    openSheet(dialog, slot, closedByUser);
    return true;
}

void ContentView::presentToolSheet()
{
    const std::optional<AppSheet> sheet = m_appState->activeSheet();
    if (m_toolSheet && (!sheet || sheet->id() != m_toolSheetID))
        takeDown(m_toolSheet, this);
    if (!sheet || m_toolSheet)
        return;
    if (openViewSheet(MainWindowViews::forSheet(sheet->kind), sheet, m_toolSheet,
                      [this] { m_appState->setActiveSheet(std::nullopt); }))
        m_toolSheetID = sheet->id();
}

void ContentView::presentPreferences()
{
    if (!m_state->showingPreferences()) {
        takeDown(m_preferencesSheet, this);
        return;
    }
    if (!m_preferencesSheet)
        openViewSheet(MainWindowView::preferencesSheet, std::nullopt, m_preferencesSheet,
                      [this] { m_state->setShowingPreferences(false); });
}

void ContentView::presentFirstLaunchSheet()
{
    if (!m_appState->showFirstLaunchKeychain()) {
        takeDown(m_firstLaunchSheet, this);
        return;
    }
    if (m_firstLaunchSheet)
        return;
    auto *sheet = new FirstLaunchKeychainView(true, window());
    sheet->setWindowModality(Qt::WindowModal);
    openSheet(sheet, m_firstLaunchSheet, [this] { m_appState->setShowFirstLaunchKeychain(false); });
}

void ContentView::presentTasksPopover()
{
    if (!m_state->showingTasks()) {
        if (m_tasksPopover) {
            QFrame *old = m_tasksPopover;
            m_tasksPopover = nullptr;
            old->hide();
            old->deleteLater();
        }
        return;
    }
    if (m_tasksPopover)
        return;
    auto *popover = new QFrame(window(), Qt::Popup);
    popover->setObjectName(QStringLiteral("tasksPopover"));
    popover->setFrameShape(QFrame::StyledPanel);
    // A click on the Tasks button that closes the popover does not reopen it.
    popover->setAttribute(Qt::WA_NoMouseReplay);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget *content = nullptr;
    if (const ViewFactory factory = MainWindowViews::factory(MainWindowView::tasksPopover))
        content = factory(ViewContext{m_appState, m_state, [this] { m_state->setShowingTasks(false); }, std::nullopt},
                          popover);
    if (content)
        layout->addWidget(content);
    else
        popover->setMinimumHeight(80); // an empty pane until the tasks list exists
    popover->setFixedWidth(440);
    popover->adjustSize();
    m_tasksPopover = popover;

    // Below the Tasks button, centred on it, kept on the screen.
    ToolbarButton *anchor = m_toolbar->button(QStringLiteral("Tasks"));
    QPoint topLeft = anchor ? anchor->mapToGlobal(QPoint(anchor->width() / 2 - popover->width() / 2, anchor->height()))
                            : mapToGlobal(QPoint(width() - popover->width(), 0));
    if (QScreen *screen = anchor ? anchor->screen() : this->screen()) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - popover->width())));
    }
    popover->move(topLeft);
    // Hiding the popover (a click outside, Escape) clears the flag.
    popover->installEventFilter(this);
    popover->show();
}
