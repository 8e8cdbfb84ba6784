#include "Views/Sheets/DownloaderView.h"

#include "Catalog/CatalogManager.h"
#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Services/AppSettings.h"
#include "Views/Main/BusyIndicator.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kPickerWidth = 200;

void fill(QWidget *w, const QColor &colour)
{
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
}

// The rows of the downloads strip: as tall as its first two rows, and never
// less than the first. Further rows, or a panel too short for two, scroll
// rather than squeeze the rows into one another or the version list away.
class StripScroll : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

    QSize sizeHint() const override
    {
        return QSize(QScrollArea::sizeHint().width(), rowsHeight(2) + 2 * frameWidth());
    }
    QSize minimumSizeHint() const override
    {
        return QSize(QScrollArea::minimumSizeHint().width(), rowsHeight(1) + 2 * frameWidth());
    }

private:
    // The height of the first `count` rows with the spacing between them.
    int rowsHeight(int count) const
    {
        const QWidget *rows = widget();
        const auto *layout = rows ? qobject_cast<const QBoxLayout *>(rows->layout()) : nullptr;
        if (!layout)
            return 0;
        int height = 0;
        const int shown = std::min(count, layout->count());
        for (int i = 0; i < shown; ++i)
            if (const QWidget *row = layout->itemAt(i)->widget())
                height += row->sizeHint().height() + (i > 0 ? layout->spacing() : 0);
        return height;
    }
};

// A switch-style toggle with its title beside it.
class SwitchToggle : public QCheckBox
{
public:
    using QCheckBox::QCheckBox;

    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return QSize(kTrack.width() + kGap + fm.horizontalAdvance(text()) + 2,
                     std::max(kTrack.height(), fm.height()) + 2);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(0.5, (height() - kTrack.height()) / 2.0, kTrack.width(), kTrack.height());
        QColor on = ViewStyle::accent(palette());
        QColor off = ViewStyle::secondaryText(palette());
        off.setAlphaF(0.35f);
        if (!isEnabled()) {
            on.setAlphaF(0.4f);
            off.setAlphaF(0.2f);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? on : off);
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        const double knob = track.height() - 4;
        const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
        p.setPen(ViewStyle::primaryText(palette()));
        p.setFont(font());
        const QRect textRect(kTrack.width() + kGap, 0, width() - kTrack.width() - kGap, height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

private:
    static constexpr QSize kTrack{26, 15};
    static constexpr int kGap = 6;
};

} // namespace

DownloaderView::DownloaderView(const ViewContext &context, QWidget *parent)
    : DownloaderView(context.viewState, context.appState, &DownloadManager::shared(), &CatalogManager::shared(), parent)
{
}

DownloaderView::DownloaderView(ContentViewState *isPresented, AppState *appState, DownloadManager *downloadManager,
                               CatalogManager *catalog, QWidget *parent)
    : QWidget(parent)
    , m_isPresented(isPresented)
    , m_appState(appState)
    , m_downloads(downloadManager)
    , m_controller(new DownloaderController(catalog, this))
{
    setObjectName(QStringLiteral("downloaderView"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    stack->addWidget(ViewStyle::divider(this));
    stack->addWidget(makeStrip());
    m_stripDivider = ViewStyle::divider(this);
    stack->addWidget(m_stripDivider);

    // The version area takes the remaining height.
    auto *area = new QWidget(this);
    area->setObjectName(QStringLiteral("versionArea"));
    auto *areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setSpacing(0);
    areaLayout->addWidget(makeSearchBar());

    m_area = new QStackedWidget(area);
    m_area->setObjectName(QStringLiteral("versionStates"));
    // Loading.
    auto *loading = new QWidget(m_area);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch(1);
    auto *spinner = new BusyIndicator(20, loading);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    m_loadingLabel = ViewStyle::label(QStringLiteral("Fetching available versions..."), 12, QFont::Normal, true, loading);
    m_loadingLabel->setObjectName(QStringLiteral("loadingLabel"));
    loadingLayout->addWidget(m_loadingLabel, 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    m_area->addWidget(loading);
    // Empty or failed.
    auto *empty = new QWidget(m_area);
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(ViewStyle::defaultSpacing);
    emptyLayout->addStretch(1);
    m_emptyMessage = ViewStyle::label(QString(), 13, QFont::Normal, true, empty);
    m_emptyMessage->setObjectName(QStringLiteral("emptyMessage"));
    m_emptyMessage->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(m_emptyMessage);
    m_errorText = ViewStyle::label(QString(), 11, QFont::Normal, true, empty);
    m_errorText->setObjectName(QStringLiteral("errorText"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    m_errorText->setContentsMargins(ViewStyle::defaultPadding, 0, ViewStyle::defaultPadding, 0);
    emptyLayout->addWidget(m_errorText);
    auto *retry = new QPushButton(QStringLiteral("Retry"), empty);
    retry->setObjectName(QStringLiteral("retryButton"));
    m_retry = retry;
    connect(retry, &QPushButton::clicked, this, [this] { m_controller->loadVersions(true); });
    emptyLayout->addWidget(retry, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    m_area->addWidget(empty);
    // The list.
    m_listScroll = new QScrollArea(m_area);
    m_listScroll->setObjectName(QStringLiteral("versionList"));
    m_listScroll->setFrameShape(QFrame::NoFrame);
    // The list takes focus on a click and moves its selection with the
    // arrow keys.
    m_listScroll->setFocusPolicy(Qt::StrongFocus);
    m_listScroll->installEventFilter(this);
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->setWidgetResizable(true);
    auto *rows = new QWidget;
    rows->setObjectName(QStringLiteral("versionRows"));
    m_listRows = new QVBoxLayout(rows);
    // Inset: the rows sit away from the edges.
    m_listRows->setContentsMargins(10, 2, 10, 6);
    m_listRows->setSpacing(2);
    m_listRows->addStretch(1);
    m_listScroll->setWidget(rows);
    m_area->addWidget(m_listScroll);
    areaLayout->addWidget(m_area, 1);

    areaLayout->addWidget(makeOlderGroup());
    stack->addWidget(area, 1);

    stack->addWidget(ViewStyle::divider(this));
    auto *footer = new QWidget(this);
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(ViewStyle::defaultPadding, 8, ViewStyle::defaultPadding, 8);
    footerLayout->addStretch(1);
    m_refresh = new UnifiedActionButton(
        QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"), [this] { m_controller->loadVersions(true); },
        false, UnifiedButtonStyle::secondary, 100, footer);
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    footerLayout->addWidget(m_refresh);
    footerLayout->addStretch(1);
    stack->addWidget(footer);

    connect(m_controller, &DownloaderController::versionsChanged, this, [this] {
        syncArea();
        syncRows();
    });
    connect(m_controller, &DownloaderController::searchTextChanged, this, [this] {
        if (m_search->text() != m_controller->searchText())
            m_search->setText(m_controller->searchText());
        m_clearSearch->setVisible(!m_controller->searchText().isEmpty());
        syncRows();
    });
    connect(m_controller, &DownloaderController::showAllVersionsChanged, this, [this] {
        m_showAll->setChecked(m_controller->showAllVersions());
        syncRows();
    });
    connect(m_controller, &DownloaderController::selectedVersionIdChanged, this, &DownloaderView::syncSelection);
    connect(m_controller, &DownloaderController::selectedCatalogTypeChanged, this, [this] {
        m_picker->setCurrentIndex(int(m_controller->selectedCatalogType()));
        refreshRows();
    });
    connect(m_controller, &DownloaderController::showOlderMacOSVersionsChanged, this, &DownloaderView::syncOlder);
    if (m_downloads)
        connect(m_downloads, &DownloadManager::activeDownloadsChanged, this, [this] {
            syncStrip();
            refreshRows();
        });
    if (m_appState)
        connect(m_appState, &AppState::installersChanged, this, &DownloaderView::refreshRows);

    syncStrip();
    syncArea();
    syncRows();
    syncOlder();
}

DownloaderView::~DownloaderView() = default;

bool DownloaderView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_listScroll && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Up || key == Qt::Key_Down) && !m_rowIds.isEmpty()) {
            const std::optional<QString> selected = m_controller->selectedVersionId();
            qsizetype at = selected ? m_rowIds.indexOf(*selected) : -1;
            if (at < 0)
                at = key == Qt::Key_Down ? 0 : m_rowIds.size() - 1;
            else
                at = std::clamp<qsizetype>(at + (key == Qt::Key_Down ? 1 : -1), 0, m_rowIds.size() - 1);
            m_controller->setSelectedVersionId(m_rowIds.at(at));
            m_listScroll->ensureWidgetVisible(m_rows.at(at), 0, 0);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DownloaderView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first load starts when the panel appears; its list was empty.
    if (!event->spontaneous() && m_controller->availableVersions().isEmpty() && !m_appeared) {
        m_appeared = true;
        m_controller->loadVersions(false);
    }
}

QWidget *DownloaderView::makeHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("downloaderHeader"));
    fill(header, ViewStyle::windowBackground(palette()));
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(ViewStyle::defaultPadding, ViewStyle::defaultPadding, ViewStyle::defaultPadding,
                               ViewStyle::defaultPadding);
    layout->setSpacing(ViewStyle::defaultSpacing);
    auto *logo = new QLabel(header);
    logo->setObjectName(QStringLiteral("downloaderSymbol"));
    logo->setPixmap(SymbolIcon::pixmap(QStringLiteral("applelogo"), QSize(24, 24), ViewStyle::primaryText(palette()),
                                       devicePixelRatioF()));
    layout->addWidget(logo);
    auto *title = ViewStyle::label(QStringLiteral("macOS Downloader"), 13, QFont::DemiBold, false, header);
    title->setObjectName(QStringLiteral("downloaderTitle"));
    layout->addWidget(title);
    layout->addStretch(1);

    // The label and its pop-up menu share the picker's 200.
    auto *picker = new QWidget(header);
    picker->setFixedWidth(kPickerWidth);
    auto *pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(6);
    auto *label = ViewStyle::label(QStringLiteral("Catalog:"), 13, QFont::Normal, false, picker);
    pickerLayout->addWidget(label);
    m_picker = new QComboBox(picker);
    m_picker->setObjectName(QStringLiteral("catalogPicker"));
    for (CatalogType type : AppSettings::allCases<CatalogType>())
        m_picker->addItem(rawValue(type));
    m_picker->setCurrentIndex(int(m_controller->selectedCatalogType()));
    label->setBuddy(m_picker);
    m_picker->setAccessibleName(QStringLiteral("Catalog:"));
    pickerLayout->addWidget(m_picker, 1);
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        const QList<CatalogType> all = AppSettings::allCases<CatalogType>();
        if (index >= 0 && index < all.size())
            m_controller->setSelectedCatalogType(all.at(index));
    });
    layout->addWidget(picker);
    return header;
}

QWidget *DownloaderView::makeStrip()
{
    m_strip = new QWidget(this);
    m_strip->setObjectName(QStringLiteral("downloadsStrip"));
    QColor back = palette().color(QPalette::Base);
    back.setAlphaF(0.5f);
    // Over the window's own background, so the half-opaque fill blends.
    const QColor window = ViewStyle::windowBackground(palette());
    fill(m_strip, QColor::fromRgbF(window.redF() * 0.5f + back.redF() * 0.5f, window.greenF() * 0.5f + back.greenF() * 0.5f,
                                   window.blueF() * 0.5f + back.blueF() * 0.5f));
    auto *layout = new QVBoxLayout(m_strip);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(8);
    auto *caption = ViewStyle::label(QStringLiteral("Downloading"), 11, QFont::DemiBold, true, m_strip);
    caption->setObjectName(QStringLiteral("downloadingCaption"));
    caption->setContentsMargins(ViewStyle::defaultPadding, 0, ViewStyle::defaultPadding, 0);
    layout->addWidget(caption);
    m_stripScroll = new StripScroll(m_strip);
    m_stripScroll->setObjectName(QStringLiteral("downloadsStripRows"));
    m_stripScroll->setFrameShape(QFrame::NoFrame);
    m_stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_stripScroll->setWidgetResizable(true);
    m_stripScroll->viewport()->setAutoFillBackground(false);
    auto *rows = new QWidget;
    rows->setAutoFillBackground(false);
    m_stripRows = new QVBoxLayout(rows);
    m_stripRows->setContentsMargins(ViewStyle::defaultPadding, 0, ViewStyle::defaultPadding, 0);
    m_stripRows->setSpacing(8);
    m_stripScroll->setWidget(rows);
    layout->addWidget(m_stripScroll);
    m_stripList = std::make_unique<DownloadRowList>(m_stripRows, [rows, this](const DownloadState &state) {
        return new DownloadTaskRow(state, m_downloads, [] {}, {}, rows);
    });
    return m_strip;
}

QWidget *DownloaderView::makeSearchBar()
{
    auto *outer = new QWidget(this);
    auto *outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(ViewStyle::defaultPadding, 8, ViewStyle::defaultPadding, 8);
    auto *bar = new QFrame(outer);
    bar->setObjectName(QStringLiteral("searchBar"));
    const QColor base = palette().color(QPalette::Base);
    bar->setStyleSheet(QStringLiteral("QFrame#searchBar { background: rgb(%1, %2, %3); border-radius: 8px; }")
                           .arg(base.red())
                           .arg(base.green())
                           .arg(base.blue()));
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(ViewStyle::defaultSpacing);
    auto *glass = new QLabel(bar);
    glass->setPixmap(SymbolIcon::pixmap(QStringLiteral("magnifyingglass"), QSize(14, 14),
                                        ViewStyle::secondaryText(palette()), devicePixelRatioF()));
    layout->addWidget(glass);
    m_search = new QLineEdit(bar);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setFrame(false);
    m_search->setPlaceholderText(QStringLiteral("Search macOS versions..."));
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_controller->setSearchText(text); });
    layout->addWidget(m_search, 1);
    m_clearSearch = new QToolButton(bar);
    m_clearSearch->setObjectName(QStringLiteral("clearSearchButton"));
    m_clearSearch->setAutoRaise(true);
    m_clearSearch->setCursor(Qt::ArrowCursor);
    m_clearSearch->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    m_clearSearch->setIconSize(QSize(14, 14));
    m_clearSearch->setIcon(SymbolIcon::icon(QStringLiteral("xmark.circle.fill"), QSize(14, 14),
                                            ViewStyle::secondaryText(palette())));
    m_clearSearch->setAccessibleName(QStringLiteral("Clear search"));
    m_clearSearch->setVisible(false);
    connect(m_clearSearch, &QToolButton::clicked, this, [this] { m_controller->setSearchText(QString()); });
    layout->addWidget(m_clearSearch);
    auto *showAll = new SwitchToggle(QStringLiteral("Show All Versions"), bar);
    showAll->setObjectName(QStringLiteral("showAllVersions"));
    showAll->setFont(ViewStyle::font(11));
    showAll->setChecked(m_controller->showAllVersions());
    connect(showAll, &QCheckBox::toggled, this, [this](bool on) { m_controller->setShowAllVersions(on); });
    m_showAll = showAll;
    layout->addWidget(showAll);
    outerLayout->addWidget(bar);
    return outer;
}

QWidget *DownloaderView::makeOlderGroup()
{
    m_olderGroup = new QWidget(this);
    m_olderGroup->setObjectName(QStringLiteral("olderVersionsGroup"));
    auto *layout = new QVBoxLayout(m_olderGroup);
    layout->setContentsMargins(ViewStyle::defaultPadding, 8, ViewStyle::defaultPadding, 8);
    layout->setSpacing(0);
    auto *disclosure = new QToolButton(m_olderGroup);
    disclosure->setObjectName(QStringLiteral("olderVersionsDisclosure"));
    disclosure->setText(QStringLiteral("Older macOS Versions (Direct from Apple)"));
    disclosure->setFont(ViewStyle::font(12, QFont::Medium));
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setArrowType(Qt::RightArrow);
    disclosure->setCheckable(true);
    disclosure->setChecked(false);
    disclosure->setAutoRaise(true);
    disclosure->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    m_olderDisclosure = disclosure;
    layout->addWidget(disclosure, 0, Qt::AlignLeft);
    m_olderContent = olderVersionsSection();
    m_olderContent->setParent(m_olderGroup);
    m_olderContent->setVisible(false);
    layout->addWidget(m_olderContent);
    connect(disclosure, &QToolButton::toggled, this, [this, disclosure](bool open) {
        disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_olderContent->setVisible(open);
    });
    return m_olderGroup;
}

void DownloaderView::syncOlder()
{
    m_olderGroup->setVisible(m_controller->showOlderMacOSVersions());
}

QList<DownloadTaskRow *> DownloaderView::downloadRows() const
{
    return m_stripList->rows();
}

void DownloaderView::syncStrip()
{
    m_stripList->sync(m_downloads ? m_downloads->orderedDownloads() : QList<DownloadState>());
    const bool shown = !m_stripList->isEmpty();
    m_stripScroll->updateGeometry();
    m_strip->setVisible(shown);
    m_stripDivider->setVisible(shown);
}

void DownloaderView::syncArea()
{
    const DownloaderController::Area area = m_controller->area();
    switch (area) {
    case DownloaderController::Area::loading: m_area->setCurrentIndex(0); break;
    case DownloaderController::Area::empty:
    case DownloaderController::Area::failed: {
        const bool failed = area == DownloaderController::Area::failed;
        m_emptyMessage->setText(failed ? QStringLiteral("Couldn't load the catalog.")
                                       : QStringLiteral("No versions available in this catalog."));
        m_errorText->setText(failed ? m_controller->fetchError().value_or(QString()) : QString());
        m_errorText->setVisible(failed);
        m_area->setCurrentIndex(1);
        break;
    }
    case DownloaderController::Area::list: m_area->setCurrentIndex(2); break;
    }
    m_refresh->setEnabled(!m_controller->isLoadingVersions());
}

QList<QWidget *> DownloaderView::versionRows() const
{
    return m_rows;
}

QWidget *DownloaderView::versionRowFor(const QString &id) const
{
    const qsizetype at = m_rowIds.indexOf(id);
    return at >= 0 ? m_rows.at(at) : nullptr;
}

void DownloaderView::syncRows()
{
    const QList<CatalogInstaller> visible = m_controller->visibleVersions();
    QStringList ids;
    for (const CatalogInstaller &entry : visible)
        ids.append(entry.id());
    // Rebuilt only when the entries shown change; a new load of the same
    // list keeps the rows.
    const bool same = visible == m_rowEntries;
    if (!same) {
        for (QWidget *row : std::as_const(m_rows)) {
            m_listRows->removeWidget(row);
            row->hide();
            row->deleteLater();
        }
        m_rows.clear();
        int at = 0;
        for (const CatalogInstaller &entry : visible) {
            QWidget *row = versionRow(entry);
            row->setParent(m_listScroll->widget());
            m_listRows->insertWidget(at++, row);
            m_rows.append(row);
        }
        m_rowIds = ids;
        m_rowEntries = visible;
    }
    refreshRows();
    syncSelection();
}
