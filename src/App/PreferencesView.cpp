#include "App/PreferencesView.h"

#include "App/PreferencesUpdater.h"
#include "Catalog/MacCompatibility.h"
#include "Imaging/VirtualDiskWriter.h"
#include "Operations/AppState.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

using namespace PreferencesRules;
namespace Keys = AppSettings::Keys;

namespace {

UserDefaults &store() { return UserDefaults::standard(); }

// One line, shortened in the middle to the width it is given.
class MiddleElidedLabel : public QLabel
{
public:
    explicit MiddleElidedLabel(QWidget *parent = nullptr) : QLabel(parent)
    {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(40);
    }
    void setFullText(const QString &text)
    {
        m_full = text;
        setToolTip(text);
        updateText();
    }
    QString fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        updateText();
    }

private:
    void updateText() { QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, qMax(0, width()))); }
    QString m_full;
};

QLabel *text(const QString &t, int px, QFont::Weight w, bool secondary, bool wrap = false)
{
    QLabel *l = ViewStyle::label(t, px, w, secondary, nullptr);
    l->setWordWrap(wrap);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

QLabel *sectionTitle(const QString &t) { return text(t, 13, QFont::DemiBold, false); }

QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, ViewStyle::secondaryText(p).lighter(150));
    line->setPalette(p);
    return line;
}

// A section's box: its own vertical stack on the secondary colour at 10 %,
// rounded by 8. Not widened boxes take the width of their widest row.
QFrame *box(QVBoxLayout **inner, int spacing, bool widened)
{
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("preferencesBox"));
    const QColor c = ViewStyle::secondaryText(frame->palette());
    frame->setStyleSheet(QStringLiteral("QFrame#preferencesBox { background-color: rgba(%1, %2, %3, 26); "
                                        "border-radius: 8px; }")
                             .arg(c.red())
                             .arg(c.green())
                             .arg(c.blue()));
    frame->setSizePolicy(widened ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(ViewStyle::defaultPadding, ViewStyle::defaultPadding, ViewStyle::defaultPadding,
                               ViewStyle::defaultPadding);
    layout->setSpacing(spacing);
    *inner = layout;
    return frame;
}

// Title and box, 12 apart.
QWidget *section(const QString &title, QFrame *boxFrame, bool widened)
{
    auto *w = new QWidget;
    auto *v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    if (!title.isEmpty())
        v->addWidget(sectionTitle(title));
    if (widened)
        v->addWidget(boxFrame);
    else
        v->addWidget(boxFrame, 0, Qt::AlignLeft);
    return w;
}

QWidget *optionLabel(const QString &title, const QString &description)
{
    auto *w = new QWidget;
    auto *v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    QLabel *t = text(title, 12, QFont::Medium, false);
    t->setObjectName(QStringLiteral("optionTitle"));
    v->addWidget(t);
    if (!description.isEmpty())
        v->addWidget(text(description, 11, QFont::Normal, true, true));
    return w;
}

// A switch with its option label beside it; a click on the label toggles too.
QCheckBox *toggle(QVBoxLayout *into, const QString &objectName, const QString &title, const QString &description)
{
    auto *row = new QWidget;
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto *check = new QCheckBox;
    check->setObjectName(objectName);
    check->setAccessibleName(title);
    h->addWidget(check, 0, Qt::AlignTop);
    QWidget *label = optionLabel(title, description);
    h->addWidget(label, 1);
    into->addWidget(row);
    return check;
}

UnifiedActionButton *secondaryButton(const QString &title, std::function<void()> action)
{
    auto *b = new UnifiedActionButton(QString(), title, std::move(action), false, UnifiedButtonStyle::secondary, 0);
    b->setAutoDefault(false);
    return b;
}

QToolButton *iconButton(const QString &symbol, const QColor &color, const QString &tip, const QString &accessible)
{
    auto *b = new QToolButton;
    b->setAutoRaise(true);
    b->setIcon(SymbolIcon::icon(symbol, QSize(16, 16), color));
    b->setIconSize(QSize(16, 16));
    b->setToolTip(tip);
    b->setAccessibleName(accessible);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QComboBox *menuPicker(const QString &objectName, int width)
{
    auto *combo = new QComboBox;
    combo->setObjectName(objectName);
    // The width is the least it takes: an entry that our fonts draw wider
    // widens it rather than being clipped.
    combo->setMinimumWidth(width);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    combo->setFont(ViewStyle::font(12));
    return combo;
}

QWidget *hbox(std::initializer_list<QWidget *> widgets, bool trailingStretch = false, int spacing = ViewStyle::defaultSpacing)
{
    auto *row = new QWidget;
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    for (QWidget *w : widgets)
        h->addWidget(w, 0, Qt::AlignVCenter);
    if (trailingStretch)
        h->addStretch(1);
    return row;
}

} // namespace

PreferencesView::PreferencesView(AppState *appState, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("PreferencesView"));
    setMinimumSize(620, 580);
    loadCurrentSettings();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    QLabel *title = text(QStringLiteral("Settings"), 15, QFont::DemiBold, false);
    title->setAlignment(Qt::AlignHCenter);
    title->setContentsMargins(0, 16, 0, 0);
    outer->addWidget(title);

    // Three checkable segments in one exclusive group.
    auto *segmentsRow = new QWidget;
    auto *segmentsLayout = new QHBoxLayout(segmentsRow);
    segmentsLayout->setContentsMargins(100, 16, 100, 16);
    segmentsLayout->setSpacing(0);
    m_segments = new QButtonGroup(this);
    m_segments->setExclusive(true);
    const QList<PreferencesTab> tabs = allTabs();
    for (int i = 0; i < tabs.size(); ++i) {
        // "&" is a mnemonic marker in button texts.
        auto *b = new QPushButton(QString(rawValue(tabs[i])).replace(QLatin1Char('&'), QStringLiteral("&&")));
        b->setObjectName(QStringLiteral("tab_") + rawValue(tabs[i]));
        b->setCheckable(true);
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::TabFocus);
        b->setFont(ViewStyle::font(12));
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_segments->addButton(b, i);
        segmentsLayout->addWidget(b);
    }
    m_segments->button(0)->setChecked(true);
    connect(m_segments, &QButtonGroup::idClicked, this,
            [this](int id) { selectTab(allTabs().value(id, PreferencesTab::general)); });
    outer->addWidget(segmentsRow);
    outer->addWidget(divider());

    auto *holder = new QWidget;
    m_tabHolder = new QVBoxLayout(holder);
    m_tabHolder->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(holder, 1);

    outer->addWidget(divider());
    auto *footer = new QWidget;
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(ViewStyle::defaultPadding, ViewStyle::defaultPadding, ViewStyle::defaultPadding,
                                     ViewStyle::defaultPadding);
    footerLayout->addStretch(1);
    m_close = new UnifiedActionButton(QString(), QStringLiteral("Close"), [this] {
        if (m_dismiss)
            m_dismiss();
    }, false, UnifiedButtonStyle::primary, 0);
    m_close->setObjectName(QStringLiteral("closeButton"));
    m_close->setDefault(true);
    footerLayout->addWidget(m_close);
    outer->addWidget(footer);

    buildTab();

    // Bound controls follow the store, also when another thread wrote it.
    connect(&store(), &UserDefaults::valueChanged, this, [this](const QString &) { refresh(); }, Qt::QueuedConnection);
    if (m_appState) {
        connect(m_appState, &AppState::installerFoldersChanged, this, [this] {
            loadInstallerFolders();
            refresh();
        });
        connect(m_appState, &AppState::availableDisksChanged, this, &PreferencesView::refresh);
    }
    connect(&PreferencesUpdater::shared(), &PreferencesUpdater::lastCheckChanged, this, &PreferencesView::refresh);
}

QAbstractButton *PreferencesView::tabButton(PreferencesTab tab) const
{
    return m_segments->button(int(allTabs().indexOf(tab)));
}

void PreferencesView::loadCurrentSettings()
{
    m_passwordSavingEnabled = KeychainHelper::isPasswordSavingEnabled();
    m_expiryDays = expiryDaysShown(store().integerValue(Keys::passwordExpiryDays));
    m_automaticUpdatesEnabled = store().boolValue(PreferencesUpdater::automaticChecksKey()).value_or(false);
    m_updateCheckInterval = intervalIndex(PreferencesUpdater::shared().checkIntervalHours());
    m_showInternalDisks = store().boolForKey(Keys::showInternalDisks);
}

void PreferencesView::loadInstallerFolders()
{
    m_installerFolders = store().stringArray(Keys::customInstallerFolders).value_or(QStringList());
}

void PreferencesView::refresh()
{
    const auto refreshers = m_refreshers;
    for (const auto &r : refreshers)
        r();
}

void PreferencesView::selectTab(PreferencesTab tab)
{
    if (QAbstractButton *b = tabButton(tab))
        b->setChecked(true);
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    buildTab();
}

void PreferencesView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    loadCurrentSettings();
    if (QWidget *w = window(); w != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = w;
        w->installEventFilter(this);
    }
    refresh();
}

bool PreferencesView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::WindowActivate)
        refresh();
    return QWidget::eventFilter(watched, event);
}

void PreferencesView::buildTab()
{
    m_refreshers.clear();
    // Only the segments outside it switch tabs, so it can go at once.
    delete m_scroll;
    // A new scroll area each time: the scroll position is not kept.
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("tabScrollArea"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("tabContent"));
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(20, 20, 20, 20);
    v->setSpacing(16);
    QWidget *tab = nullptr;
    switch (m_selectedTab) {
    case PreferencesTab::general: tab = buildGeneralTab(); break;
    case PreferencesTab::disks: tab = buildDisksTab(); break;
    case PreferencesTab::downloads: tab = buildDownloadsTab(); break;
    }
    v->addWidget(tab);
    v->addStretch(1);
    m_scroll->setWidget(content);
    m_tabHolder->addWidget(m_scroll);
    m_scroll->show();
    refresh();
}

// General ------------------------------------------------------------------

QWidget *PreferencesView::buildGeneralTab()
{
    auto *tab = new QWidget;
    auto *v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(16);
    const QPalette pal = palette();

    // Installer Folders: reloaded each time the section is shown.
    loadInstallerFolders();
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 10, true);
        b->addWidget(text(QStringLiteral("Fernolith always looks in Applications and Downloads. Add any other folders "
                                         "— including ones on other drives — and they're searched (with their "
                                         "immediate sub-folders) every time it scans. Each folder gets its own "
                                         "section in the sidebar."),
                          11, QFont::Normal, true, true));
        auto *list = new QWidget;
        list->setObjectName(QStringLiteral("installerFolderList"));
        auto *listLayout = new QVBoxLayout(list);
        listLayout->setContentsMargins(0, 0, 0, 0);
        listLayout->setSpacing(10);
        b->addWidget(list);
        UnifiedActionButton *add = secondaryButton(QStringLiteral("Add Folder..."), [this] {
            if (m_appState)
                m_appState->addInstallerFolders();
            loadInstallerFolders();
            refresh();
        });
        add->setObjectName(QStringLiteral("addFolderButton"));
        b->addWidget(add, 0, Qt::AlignLeft);
        QPointer<QWidget> guard(list);
        addRefresher([this, guard, listLayout, pal] {
            if (!guard)
                return;
            while (QLayoutItem *item = listLayout->takeAt(0)) {
                if (QWidget *w = item->widget()) {
                    w->hide();
                    w->setParent(nullptr);
                    w->deleteLater();
                }
                delete item;
            }
            if (m_installerFolders.isEmpty()) {
                QLabel *none = text(QStringLiteral("No extra folders added."), 12, QFont::Normal, true);
                none->setObjectName(QStringLiteral("noFoldersLabel"));
                listLayout->addWidget(none);
                none->show();
                return;
            }
            for (const QString &path : m_installerFolders) {
                const FolderRow row = folderRow(path, isFolderAvailable(path));
                auto *w = new QWidget;
                w->setObjectName(QStringLiteral("folderRow"));
                w->setProperty("path", path);
                w->setProperty("symbol", row.symbol);
                auto *h = new QHBoxLayout(w);
                h->setContentsMargins(0, 0, 0, 0);
                h->setSpacing(8);
                auto *icon = new QLabel;
                icon->setPixmap(SymbolIcon::pixmap(row.symbol, QSize(18, 18),
                                                   row.symbolInAccent ? ViewStyle::accent(pal)
                                                                      : ViewStyle::secondaryText(pal),
                                                   devicePixelRatioF()));
                h->addWidget(icon);
                auto *texts = new QVBoxLayout;
                texts->setSpacing(1);
                texts->addWidget(text(row.name, 12, QFont::Medium, false));
                auto *pathLabel = new MiddleElidedLabel;
                pathLabel->setObjectName(QStringLiteral("folderPath"));
                pathLabel->setFont(ViewStyle::font(10));
                QPalette lp = pathLabel->palette();
                lp.setColor(QPalette::WindowText, ViewStyle::secondaryText(lp));
                pathLabel->setPalette(lp);
                pathLabel->setFullText(row.pathLine);
                texts->addWidget(pathLabel);
                h->addLayout(texts, 1);
                QToolButton *show = iconButton(QStringLiteral("magnifyingglass"), ViewStyle::primaryText(pal),
                                               QStringLiteral("Show in Finder"), row.showInFinderAccessibility);
                show->setObjectName(QStringLiteral("showInFinderButton"));
                show->setEnabled(row.showInFinderEnabled);
                connect(show, &QToolButton::clicked, this, [this, path] { showInFinder(path); });
                h->addWidget(show);
                QToolButton *remove = iconButton(QStringLiteral("minus.circle.fill"), ViewStyle::systemRed(),
                                                 QStringLiteral("Stop searching this folder"), row.removeAccessibility);
                remove->setObjectName(QStringLiteral("removeFolderButton"));
                connect(remove, &QToolButton::clicked, this, [this, path] {
                    if (m_appState)
                        m_appState->removeInstallerFolder(path);
                    loadInstallerFolders();
                    // Later: the row that was clicked is among those rebuilt.
                    QMetaObject::invokeMethod(this, &PreferencesView::refresh, Qt::QueuedConnection);
                });
                h->addWidget(remove);
                listLayout->addWidget(w);
                w->show();
            }
        });
        v->addWidget(section(QStringLiteral("Installer Folders"), frame, true));
    }

    // Notifications.
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        QCheckBox *notify = toggle(b, QStringLiteral("notifyOnCompletion"), QStringLiteral("Notify me when a task finishes"),
                                   QStringLiteral("Bootable USB drives, multi-installer drives, disk images, image "
                                                  "writes, package installs and downloads — including when they fail. "
                                                  "Shown even while Fernolith is in front."));
        connect(notify, &QCheckBox::toggled, this, [](bool on) { store().setBool(Keys::notifyOnCompletion, on); });
        addRefresher([notify] {
            QSignalBlocker block(notify);
            notify->setChecked(store().boolValue(Keys::notifyOnCompletion).value_or(true));
        });
        UnifiedActionButton *open = secondaryButton(QStringLiteral("Open Notification Settings…"),
                                                    [this] { openNotificationSettings(); });
        b->addWidget(open, 0, Qt::AlignLeft);
        v->addWidget(section(QStringLiteral("Notifications"), frame, true));
    }

    // Keychain Settings.
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, false);
        auto *saving = new QCheckBox(QStringLiteral("Save administrator passwords in Keychain"));
        saving->setObjectName(QStringLiteral("passwordSavingToggle"));
        saving->setFont(ViewStyle::font(12, QFont::Medium));
        b->addWidget(saving);
        auto *details = new QWidget;
        auto *d = new QVBoxLayout(details);
        d->setContentsMargins(20, 0, 0, 0);
        d->setSpacing(6);
        auto *expiry = menuPicker(QStringLiteral("expiryPicker"), 120);
        for (const ExpiryChoice &c : expiryChoices())
            expiry->addItem(c.label, c.days);
        d->addWidget(hbox({text(QStringLiteral("Password expires after:"), 12, QFont::Medium, false), expiry}, true));
        auto *savedRow = new QWidget;
        savedRow->setObjectName(QStringLiteral("savedPasswordRow"));
        auto *sr = new QHBoxLayout(savedRow);
        sr->setContentsMargins(0, 0, 0, 0);
        auto *srTexts = new QVBoxLayout;
        srTexts->setSpacing(2);
        srTexts->addWidget(text(QStringLiteral("Saved password"), 12, QFont::Medium, true));
        srTexts->addWidget(
            text(QStringLiteral("The administrator password is currently saved in your Keychain"), 11, QFont::Normal, true));
        sr->addLayout(srTexts);
        sr->addStretch(1);
        UnifiedActionButton *remove = secondaryButton(QStringLiteral("Remove"), [this] { confirmRemoveSavedPassword(); });
        remove->setObjectName(QStringLiteral("removePasswordButton"));
        sr->addWidget(remove);
        d->addWidget(savedRow);
        QLabel *noPassword = text(QStringLiteral("No password currently saved"), 11, QFont::Normal, true);
        noPassword->setObjectName(QStringLiteral("noPasswordLabel"));
        d->addWidget(noPassword);
        b->addWidget(details);

        connect(saving, &QCheckBox::toggled, this, [this](bool on) {
            m_passwordSavingEnabled = on;
            store().setBool(Keys::enablePasswordSaving, on);
            if (!on)
                KeychainHelper::clearAdminPassword();
            refresh();
        });
        connect(expiry, &QComboBox::activated, this, [this, expiry](int index) {
            const int days = expiry->itemData(index).toInt();
            m_expiryDays = days;
            KeychainHelper::setExpiryDays(days);
            refresh();
        });
        addRefresher([this, saving, details, expiry, savedRow, noPassword, frame] {
            QSignalBlocker block(saving);
            saving->setChecked(m_passwordSavingEnabled);
            details->setVisible(m_passwordSavingEnabled);
            if (!m_passwordSavingEnabled)
                return;
            {
                QSignalBlocker blockExpiry(expiry);
                expiry->setCurrentIndex(expiryChoiceIndex(m_expiryDays));
            }
            // Asked each time: the keychain also drops an expired password here.
            const bool saved = KeychainHelper::hasSavedPassword(KeychainHelper::kAccount);
            savedRow->setVisible(saved);
            noPassword->setVisible(!saved);
            // The box spans the tab only while the saved-password row shows.
            frame->setSizePolicy(saved ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Maximum);
            if (QWidget *sectionWidget = frame->parentWidget())
                if (auto *l = qobject_cast<QVBoxLayout *>(sectionWidget->layout()))
                    l->setAlignment(frame, saved ? Qt::Alignment() : Qt::AlignLeft);
        });
        v->addWidget(section(QStringLiteral("Keychain Settings"), frame, false));
    }

    // Update Settings: the interval row's spacer widens the box to the tab.
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        auto *automatic = new QCheckBox(QStringLiteral("Automatically check for updates"));
        automatic->setObjectName(QStringLiteral("automaticUpdatesToggle"));
        automatic->setFont(ViewStyle::font(12, QFont::Medium));
        b->addWidget(automatic);
        auto *interval = menuPicker(QStringLiteral("intervalPicker"), 120);
        interval->addItems(intervalLabels());
        QWidget *intervalRow = hbox({text(QStringLiteral("Check for updates:"), 12, QFont::Medium, false), interval}, true);
        intervalRow->layout()->setContentsMargins(20, 0, 0, 0);
        b->addWidget(intervalRow);
        auto *lastRow = new QWidget;
        auto *lr = new QHBoxLayout(lastRow);
        lr->setContentsMargins(0, 0, 0, 0);
        auto *lastTexts = new QVBoxLayout;
        lastTexts->setSpacing(2);
        lastTexts->addWidget(text(QStringLiteral("Last check"), 12, QFont::Medium, true));
        QLabel *lastText = text(QString(), 11, QFont::Normal, true);
        lastText->setObjectName(QStringLiteral("lastCheckLabel"));
        lastTexts->addWidget(lastText);
        lr->addLayout(lastTexts);
        lr->addStretch(1);
        UnifiedActionButton *checkNow =
            secondaryButton(QStringLiteral("Check Now"), [] { PreferencesUpdater::shared().checkForUpdates(); });
        checkNow->setObjectName(QStringLiteral("checkNowButton"));
        lr->addWidget(checkNow);
        b->addWidget(lastRow);

        connect(automatic, &QCheckBox::toggled, this, [this](bool on) {
            m_automaticUpdatesEnabled = on;
            PreferencesUpdater::shared().setAutomaticallyChecksForUpdates(on);
            refresh();
        });
        connect(interval, &QComboBox::activated, this, [this](int index) {
            m_updateCheckInterval = index;
            const double seconds = intervalSeconds(index);
            store().setDouble(PreferencesUpdater::checkIntervalKey(), seconds);
            PreferencesUpdater::shared().setUpdateCheckInterval(seconds);
        });
        addRefresher([this, automatic, interval, intervalRow, lastText] {
            QSignalBlocker blockAutomatic(automatic);
            QSignalBlocker blockInterval(interval);
            automatic->setChecked(m_automaticUpdatesEnabled);
            intervalRow->setVisible(m_automaticUpdatesEnabled);
            interval->setCurrentIndex(m_updateCheckInterval);
            lastText->setText(PreferencesUpdater::shared().lastCheckText());
        });
        v->addWidget(section(QStringLiteral("Update Settings"), frame, true));
    }

    // Menu Bar.
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        QCheckBox *menuBar =
            toggle(b, QStringLiteral("showMenuBarProgress"), QStringLiteral("Show progress in the menu bar"),
                   QStringLiteral("While downloads or USB/image jobs are running, so you can follow them with the "
                                  "window hidden."));
        connect(menuBar, &QCheckBox::toggled, this, [](bool on) { store().setBool(Keys::showMenuBarProgress, on); });
        addRefresher([menuBar] {
            QSignalBlocker block(menuBar);
            menuBar->setChecked(store().boolValue(Keys::showMenuBarProgress).value_or(true));
        });
        v->addWidget(section(QStringLiteral("Menu Bar"), frame, true));
    }
    return tab;
}

void PreferencesView::showInFinder(const QString &path) { Workspace::revealInFileManager(SystemPaths::map(path)); }

void PreferencesView::openNotificationSettings()
{
    // Opens nothing where the system has no such settings pane; its
    // address would tell the user nothing.
    Workspace::openUrl(QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.notifications")),
                       Workspace::OnFailure::stayQuiet);
}

void PreferencesView::confirmRemoveSavedPassword()
{
    ModalAlert::Request request;
    request.messageText = QStringLiteral("Remove Saved Password");
    request.informativeText = QStringLiteral("Are you sure you want to remove the saved password from your Keychain?");
    request.buttons = {QStringLiteral("Remove"), QStringLiteral("Cancel")};
    request.style = ModalAlert::Style::Warning;
    request.destructiveButton = 0;
    QPointer<PreferencesView> self(this);
    const ModalAlert::Response response = ModalAlert::run(request);
    // Password saving stays on either way.
    if (response.button == 0)
        KeychainHelper::clearAdminPassword();
    if (self)
        self->refresh();
}

// Disks & Images -------------------------------------------------------------

namespace {

// A switch bound to a Bool key: writes at once, shows the store.
QCheckBox *boundToggle(QObject *context, QList<std::function<void()>> &refreshers, QVBoxLayout *into,
                       const QString &key, bool defaultValue, const QString &title, const QString &description)
{
    QCheckBox *check = toggle(into, key, title, description);
    QObject::connect(check, &QCheckBox::toggled, context, [key](bool on) { store().setBool(key, on); });
    refreshers.append([check, key, defaultValue] {
        QSignalBlocker block(check);
        check->setChecked(store().boolValue(key).value_or(defaultValue));
    });
    return check;
}

// A menu bound to a text key; a stored text that names no entry selects none.
void bindPicker(QObject *context, QList<std::function<void()>> &refreshers, QComboBox *combo, const QString &key,
                const QString &defaultValue)
{
    QObject::connect(combo, &QComboBox::activated, context, [combo, key](int index) {
        const QVariant value = combo->itemData(index);
        if (value.isValid())
            store().setString(key, value.toString());
    });
    refreshers.append([combo, key, defaultValue] {
        QSignalBlocker block(combo);
        combo->setCurrentIndex(combo->findData(store().string(key).value_or(defaultValue)));
    });
}

QWidget *folderChoiceRow(const QString &label, int labelWeight, MiddleElidedLabel **folder, UnifiedActionButton *change,
                         UnifiedActionButton *reset)
{
    auto *row = new QWidget;
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(text(label, 12, QFont::Weight(labelWeight), false));
    auto *f = new MiddleElidedLabel;
    f->setObjectName(QStringLiteral("folderText"));
    f->setFont(ViewStyle::font(11));
    QPalette p = f->palette();
    p.setColor(QPalette::WindowText, ViewStyle::secondaryText(p));
    f->setPalette(p);
    h->addWidget(f, 1);
    h->addWidget(change);
    h->addWidget(reset);
    *folder = f;
    return row;
}

// The panel opens at the folder in use (a macOS path), or at `fallback`
// (a real one) while none is set.
QString chooseFolder(const QString &title, const QString &prompt, const QString &current, const QString &fallback)
{
    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::OpenFolders;
    panel.title = title;
    panel.prompt = prompt;
    panel.directory = current.isEmpty() ? SystemPaths::unmap(fallback) : current;
    const QStringList chosen = ModalAlert::runPanel(panel);
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return {};
    // Stored in the macOS form, so a folder inside a simulated Mac is used inside it.
    return SystemPaths::unmap(chosen.first());
}

} // namespace

QWidget *PreferencesView::buildDisksTab()
{
    auto *tab = new QWidget;
    auto *v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(16);
    const QPalette pal = palette();

    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        QCheckBox *internal = toggle(b, Keys::showInternalDisks, QStringLiteral("Show internal disks as install targets"),
                                     QStringLiteral("When enabled, internal disks without macOS installed (such as "
                                                    "secondary partitions or blank drives) will be listed alongside "
                                                    "external USB drives."));
        connect(internal, &QCheckBox::toggled, this, [this](bool on) {
            m_showInternalDisks = on;
            store().setBool(Keys::showInternalDisks, on);
            if (m_appState)
                m_appState->refreshDisks();
        });
        addRefresher([this, internal] {
            QSignalBlocker block(internal);
            internal->setChecked(m_showInternalDisks);
        });
        b->addWidget(divider());
        boundToggle(this, m_refreshers, b, Keys::autoFormatUSB, false,
                    QStringLiteral("Automatically format USB drives before writing"),
                    QStringLiteral("Ensures drives are formatted to Mac OS Extended with a GUID Partition Map, which is "
                                   "required by createinstallmedia."));
        b->addWidget(divider());
        boundToggle(this, m_refreshers, b, Keys::autoEjectUSB, false,
                    QStringLiteral("Automatically safely eject USB upon completion"),
                    QStringLiteral("Unmounts the USB drive once the installation media creation and verification steps "
                                   "are fully finished."));
        v->addWidget(section(QStringLiteral("Disk Settings"), frame, true));
    }

    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        QComboBox *format = menuPicker(QStringLiteral("formatPicker"), 420);
        for (const FormatEntry &e : formatEntries()) {
            if (e.dividerBefore)
                format->insertSeparator(format->count());
            format->addItem(e.label, AppSettings::rawValue(e.format));
        }
        b->addWidget(hbox({text(QStringLiteral("Format:"), 12, QFont::Medium, false), format}, true));
        bindPicker(this, m_refreshers, format, Keys::imageFormat, QStringLiteral("iso"));

        auto *hints = new QWidget;
        hints->setObjectName(QStringLiteral("hintBlock"));
        auto *hl = new QVBoxLayout(hints);
        hl->setContentsMargins(0, 0, 0, 0);
        hl->setSpacing(6);
        b->addWidget(hints);
        addRefresher([this, hl, pal] {
            while (QLayoutItem *item = hl->takeAt(0)) {
                if (QWidget *w = item->widget()) {
                    w->hide();
                    w->setParent(nullptr);
                    w->deleteLater();
                }
                delete item;
            }
            // Looked up each time: qemu-img may have come or gone.
            const QList<HintLine> lines =
                imageFormatHints(store().string(Keys::imageFormat).value_or(QStringLiteral("iso")),
                                 VirtualDiskWriter::findQemuImg(), MacCompatibility::currentMachine().isAppleSilicon);
            for (const HintLine &line : lines) {
                const bool warning = line.kind == HintLine::Kind::warning;
                QLabel *l = text(line.text, 11, QFont::Normal, !warning, true);
                l->setObjectName(warning ? QStringLiteral("hintWarning") : QStringLiteral("hintLine"));
                if (warning) {
                    QPalette lp = l->palette();
                    lp.setColor(QPalette::WindowText, ViewStyle::systemOrange());
                    l->setPalette(lp);
                }
                if (line.kind == HintLine::Kind::plain) {
                    hl->addWidget(l);
                    l->show();
                    continue;
                }
                auto *icon = new QLabel;
                icon->setPixmap(SymbolIcon::pixmap(
                    warning ? QStringLiteral("exclamationmark.triangle") : QStringLiteral("info.circle"), QSize(13, 13),
                    warning ? ViewStyle::systemOrange() : ViewStyle::secondaryText(pal), devicePixelRatioF()));
                auto *row = new QWidget;
                auto *rh = new QHBoxLayout(row);
                rh->setContentsMargins(0, 0, 0, 0);
                rh->setSpacing(6);
                rh->addWidget(icon, 0, Qt::AlignTop);
                rh->addWidget(l, 1);
                hl->addWidget(row);
                row->show();
            }
        });

        MiddleElidedLabel *folder = nullptr;
        UnifiedActionButton *change = secondaryButton(QStringLiteral("Change..."), [this] { chooseImageOutputFolder(); });
        change->setObjectName(QStringLiteral("imageFolderChange"));
        UnifiedActionButton *reset =
            secondaryButton(QStringLiteral("Reset"), [] { store().setString(Keys::imageOutputFolder, QString()); });
        reset->setObjectName(QStringLiteral("imageFolderReset"));
        QWidget *row = folderChoiceRow(QStringLiteral("Save to:"), QFont::Medium, &folder, change, reset);
        row->setObjectName(QStringLiteral("imageFolderRow"));
        b->addWidget(row);
        addRefresher([folder, reset] {
            const FolderChoice choice = imageFolderChoice(store().string(Keys::imageOutputFolder).value_or(QString()));
            folder->setFullText(choice.text);
            reset->setVisible(choice.resetVisible);
        });
        auto *ask = new QCheckBox(QStringLiteral("Ask where to save each image"));
        ask->setObjectName(Keys::askImageLocation);
        ask->setFont(ViewStyle::font(12, QFont::Medium));
        b->addWidget(ask);
        connect(ask, &QCheckBox::toggled, this, [](bool on) { store().setBool(Keys::askImageLocation, on); });
        addRefresher([ask] {
            QSignalBlocker block(ask);
            ask->setChecked(store().boolValue(Keys::askImageLocation).value_or(false));
        });
        v->addWidget(section(QStringLiteral("Disk Images"), frame, true));
    }

    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 8, true);
        QComboBox *verify = menuPicker(QStringLiteral("verifyPicker"), 360);
        for (const VerifyEntry &e : verifyEntries())
            verify->addItem(e.label, AppSettings::rawValue(e.level));
        b->addWidget(hbox({text(QStringLiteral("After writing:"), 12, QFont::Medium, false), verify}, true));
        bindPicker(this, m_refreshers, verify, Keys::verifyLevel, QStringLiteral("quick"));
        b->addWidget(text(QStringLiteral("Full verification reads the whole installer back from the drive (or checksums "
                                         "the image file), which adds several minutes on slower USB drives."),
                          11, QFont::Normal, true, true));
        v->addWidget(section(QStringLiteral("Verification"), frame, true));
    }
    return tab;
}

void PreferencesView::chooseImageOutputFolder()
{
    const QString chosen =
        chooseFolder(QStringLiteral("Choose Where Disk Images Are Saved"), QStringLiteral("Select Folder"),
                     store().string(Keys::imageOutputFolder).value_or(QString()), SystemPaths::desktop());
    if (!chosen.isEmpty())
        store().setString(Keys::imageOutputFolder, chosen);
}

// Downloads ------------------------------------------------------------------

QWidget *PreferencesView::buildDownloadsTab()
{
    auto *tab = new QWidget;
    auto *v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);

    v->addWidget(sectionTitle(QStringLiteral("Download Locations")));
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, false);
        MiddleElidedLabel *folder = nullptr;
        UnifiedActionButton *change = secondaryButton(QStringLiteral("Change..."), [this] { chooseDownloadFolder(); });
        change->setObjectName(QStringLiteral("downloadFolderChange"));
        UnifiedActionButton *reset =
            secondaryButton(QStringLiteral("Reset"), [] { store().setString(Keys::downloadPath, QString()); });
        reset->setObjectName(QStringLiteral("downloadFolderReset"));
        QWidget *row = folderChoiceRow(QStringLiteral("Default Download Path:"), QFont::Medium, &folder, change, reset);
        row->setObjectName(QStringLiteral("downloadFolderRow"));
        b->addWidget(row);
        // The folder text takes the width the buttons leave.
        frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
        addRefresher([folder, reset] {
            const FolderChoice choice = downloadFolderChoice(store().string(Keys::downloadPath).value_or(QString()));
            folder->setFullText(choice.text);
            reset->setVisible(choice.resetVisible);
        });
        v->addWidget(frame);
    }
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        auto *stepperRow = new QWidget;
        auto *sh = new QHBoxLayout(stepperRow);
        sh->setContentsMargins(0, 0, 0, 0);
        QWidget *label = optionLabel(QString(), QStringLiteral("Further downloads wait in a queue and start automatically."));
        auto *title = label->findChild<QLabel *>(QStringLiteral("optionTitle"));
        title->setObjectName(QStringLiteral("simultaneousDownloadsLabel"));
        sh->addWidget(label, 1);
        auto *minus = new QToolButton;
        minus->setObjectName(QStringLiteral("downloadsMinus"));
        minus->setText(QStringLiteral("−"));
        minus->setAccessibleName(QStringLiteral("Fewer simultaneous downloads"));
        auto *plus = new QToolButton;
        plus->setObjectName(QStringLiteral("downloadsPlus"));
        plus->setText(QStringLiteral("+"));
        plus->setAccessibleName(QStringLiteral("More simultaneous downloads"));
        sh->addWidget(minus);
        sh->addWidget(plus);
        b->addWidget(stepperRow);
        auto current = [] { return store().integerValue(Keys::maxConcurrentDownloads).value_or(2); };
        for (auto [button, step] : {std::pair{minus, -1}, std::pair{plus, 1}})
            connect(button, &QToolButton::clicked, this, [current, step] {
                if (canStepDownloads(current(), step))
                    store().setInteger(Keys::maxConcurrentDownloads, stepDownloads(current(), step));
            });
        addRefresher([title, minus, plus, current] {
            const qint64 value = current();
            title->setText(simultaneousDownloadsTitle(value));
            minus->setEnabled(canStepDownloads(value, -1));
            plus->setEnabled(canStepDownloads(value, 1));
        });
        b->addWidget(divider());
        b->addWidget(text(QStringLiteral("Downloads use your Mac's network and proxy settings (System Settings › "
                                         "Network). No separate proxy setup is needed here."),
                          11, QFont::Normal, true, true));
        v->addWidget(frame);
    }

    QLabel *installation = sectionTitle(QStringLiteral("Installation"));
    installation->setContentsMargins(0, 4, 0, 0);
    v->addWidget(installation);
    {
        QVBoxLayout *b = nullptr;
        // Its wrapped descriptions are wider than the tab, so the box spans it.
        QFrame *frame = box(&b, 12, true);
        boundToggle(this, m_refreshers, b, Keys::autoInstallAfterDownload, true,
                    QStringLiteral("Automatically install macOS when download finishes"),
                    QStringLiteral("Once a downloaded macOS installer package finishes, install it right away instead "
                                   "of waiting for you to add it manually."));
        b->addWidget(divider());
        QComboBox *after = menuPicker(QStringLiteral("afterInstallPicker"), 200);
        for (const AfterInstallEntry &e : afterInstallEntries())
            after->addItem(e.label, AppSettings::rawValue(e.choice));
        b->addWidget(hbox({text(QStringLiteral("After installing a package:"), 12, QFont::Medium, false), after}, true));
        bindPicker(this, m_refreshers, after, Keys::afterInstallPackage, QStringLiteral("ask"));
        v->addWidget(frame);
    }

    QLabel *catalog = sectionTitle(QStringLiteral("Catalog"));
    catalog->setContentsMargins(0, 4, 0, 0);
    v->addWidget(catalog);
    {
        QVBoxLayout *b = nullptr;
        QFrame *frame = box(&b, 12, true);
        boundToggle(this, m_refreshers, b, Keys::showOlderMacOSVersions, false, QStringLiteral("Show older macOS versions"),
                    QStringLiteral("Lists OS X Lion, Mountain Lion, Yosemite, El Capitan, and Sierra in the Downloader "
                                   "with direct links to Apple's official installers for each."));
        b->addWidget(divider());
        boundToggle(this, m_refreshers, b, Keys::notifyNewVersions, true,
                    QStringLiteral("Notify me when a new macOS version appears"),
                    QStringLiteral("Checks the catalog chosen in the Downloader about once a day while Fernolith is open."));
        v->addWidget(frame);
    }
    return tab;
}

void PreferencesView::chooseDownloadFolder()
{
    const QString chosen =
        chooseFolder(QStringLiteral("Choose Default Download Location"), QStringLiteral("Select Download Folder"),
                     store().string(Keys::downloadPath).value_or(QString()), SystemPaths::downloads());
    if (!chosen.isEmpty())
        store().setString(Keys::downloadPath, chosen);
}
