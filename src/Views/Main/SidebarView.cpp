#include "Views/Main/SidebarView.h"

#include "Operations/AppState.h"
#include "Platform/ByteCount.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"
#include "Views/Main/ElidedLabel.h"
#include "Views/Main/ViewStyle.h"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kIconSize = 38;
constexpr int kSectionRole = Qt::UserRole + 1;

// An installer's path in its macOS form, standardized.
QString macPath(const InstallerApp &installer)
{
    return SystemPaths::unmap(QDir::cleanPath(installer.path()));
}

QString withoutTrailingSlash(QString folder)
{
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

QList<InstallerApp> bySource(const QList<InstallerApp> &installers, InstallerSource source)
{
    QList<InstallerApp> out;
    for (const InstallerApp &i : installers)
        if (i.source() == source)
            out.append(i);
    return out;
}

} // namespace

// ---- InstallerRow -----------------------------------------------------------

InstallerRow::InstallerRow(const InstallerApp &installer, QWidget *parent)
    : QWidget(parent)
    , m_installer(installer)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(12);
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setPixmap(installer.icon().pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF()));
    icon->setScaledContents(true);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A name too long for the column ends in "…".
    auto *name = m_name = new ElidedLabel(installer.name(), Qt::ElideRight, this);
    name->setObjectName(QStringLiteral("name"));
    name->setFont(ViewStyle::font(13, QFont::Medium));
    auto *version = m_version = new QLabel(versionText(installer), this);
    version->setObjectName(QStringLiteral("version"));
    version->setFont(ViewStyle::font(11));
    version->setTextFormat(Qt::PlainText);
    version->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // one line, cut at the column
    texts->addWidget(name);
    texts->addWidget(version);
    row->addLayout(texts, 1);
    setAccessibleName(accessibilityLabel(installer));
    setSelected(false);
}

void InstallerRow::setSelected(bool selected)
{
    const QPalette base = palette();
    const QColor highlighted = base.color(QPalette::Active, QPalette::HighlightedText);
    QPalette name = m_name->palette();
    // Labels inside the list draw with the Text role.
    name.setColor(QPalette::WindowText, selected ? highlighted : ViewStyle::primaryText(base));
    name.setColor(QPalette::Text, selected ? highlighted : ViewStyle::primaryText(base));
    m_name->setPalette(name);
    QPalette version = m_version->palette();
    version.setColor(QPalette::WindowText, selected ? highlighted : ViewStyle::secondaryText(base));
    version.setColor(QPalette::Text, selected ? highlighted : ViewStyle::secondaryText(base));
    m_version->setPalette(version);
}

QString InstallerRow::versionText(const InstallerApp &installer)
{
    return Utilities::installerDisplayName(installer.macOSVersion());
}

QString InstallerRow::accessibilityLabel(const InstallerApp &installer)
{
    return installer.name() + QStringLiteral(", ") + versionText(installer) + QStringLiteral(", ")
        + ByteCount::gigabytes(installer.size());
}

// ---- grouping -----------------------------------------------------------------

QList<InstallerApp> SidebarView::applicationsInstallers(const QList<InstallerApp> &installers)
{
    return bySource(installers, InstallerSource::applications);
}

QList<InstallerApp> SidebarView::downloadsInstallers(const QList<InstallerApp> &installers)
{
    return bySource(installers, InstallerSource::downloads);
}

bool SidebarView::liesUnder(const QString &path, const QString &folder)
{
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

QList<InstallerApp> SidebarView::installers(const QString &folder, const QList<InstallerApp> &installers,
                                            const QStringList &customFolders)
{
    QList<InstallerApp> out;
    for (const InstallerApp &i : installers) {
        if (i.source() != InstallerSource::other)
            continue;
        const QString path = macPath(i);
        if (!liesUnder(path, folder))
            continue;
        const bool longerTakesIt = std::any_of(customFolders.cbegin(), customFolders.cend(), [&](const QString &g) {
            return g.size() > folder.size() && liesUnder(path, g);
        });
        if (!longerTakesIt)
            out.append(i);
    }
    return out;
}

QList<InstallerApp> SidebarView::otherLocationsInstallers(const QList<InstallerApp> &installers,
                                                          const QStringList &customFolders)
{
    QList<InstallerApp> out;
    for (const InstallerApp &i : installers) {
        if (i.source() != InstallerSource::other)
            continue;
        const QString path = macPath(i);
        if (std::none_of(customFolders.cbegin(), customFolders.cend(),
                         [&](const QString &f) { return liesUnder(path, f); }))
            out.append(i);
    }
    return out;
}

QString SidebarView::folderTitle(const QString &folder)
{
    const QString trimmed = withoutTrailingSlash(folder);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    const QString last = slash < 0 ? trimmed : trimmed.mid(slash + 1);
    return last.isEmpty() ? trimmed : last;
}

QList<SidebarView::Section> SidebarView::sections(const QList<InstallerApp> &installers,
                                                  const QStringList &customFolders)
{
    QList<Section> out;
    const auto add = [&out](const QString &title, const QList<InstallerApp> &list) {
        if (!list.isEmpty())
            out.append({title, list});
    };
    add(QStringLiteral("Applications"), applicationsInstallers(installers));
    add(QStringLiteral("Downloads"), downloadsInstallers(installers));
    for (const QString &folder : customFolders)
        add(folderTitle(folder), SidebarView::installers(folder, installers, customFolders));
    add(QStringLiteral("Other Locations"), otherLocationsInstallers(installers, customFolders));
    return out;
}

// ---- SidebarView ----------------------------------------------------------------

SidebarView::SidebarView(AppState *appState, ContentViewState *viewState, QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
    , m_viewState(viewState)
{
    setMinimumWidth(280);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("installerList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSpacing(0);
    column->addWidget(m_list, 1);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 8);
    bar->setSpacing(ViewStyle::defaultSpacing);
    m_addFolder = new QPushButton(QStringLiteral("Add Folder…"), this);
    m_addFolder->setFlat(true);
    m_addFolder->setCursor(Qt::PointingHandCursor);
    m_addFolder->setFont(ViewStyle::font(12, QFont::Medium));
    m_addFolder->setIcon(
        SymbolIcon::icon(QStringLiteral("folder.badge.plus"), QSize(16, 16), ViewStyle::accent(palette())));
    m_addFolder->setToolTip(QStringLiteral("Add a folder (on this Mac or another drive) to search for installers"));
    m_addFolder->setAccessibleDescription(
        QStringLiteral("Adds a folder to search for macOS installers. Folders are remembered."));
    connect(m_addFolder, &QPushButton::clicked, this, [this] { m_appState->addInstallerFolders(); });
    bar->addWidget(m_addFolder);
    bar->addStretch(1);
    column->addLayout(bar);

    // By the selection, not the current row: the focus entering the list
    // makes a row current without choosing it.
    connect(m_list, &QListWidget::itemSelectionChanged, this,
            [this] { rowActivated(m_list->selectedItems().value(0)); });
    connect(appState, &AppState::installersChanged, this, &SidebarView::reload);
    connect(appState, &AppState::installerFoldersChanged, this, &SidebarView::reload);
    connect(appState, &AppState::selectedInstallerChanged, this, &SidebarView::selectCurrent);
    reload();
}

void SidebarView::reload()
{
    m_reloading = true;
    m_list->clear();
    const QStringList folders =
        UserDefaults::standard().stringArray(AppSettings::Keys::customInstallerFolders).value_or(QStringList());
    const QList<Section> all = sections(m_appState->installers(), folders);
    for (const Section &section : all) {
        auto *header = new QListWidgetItem(section.title, m_list);
        header->setFlags(Qt::NoItemFlags);
        header->setData(kSectionRole, true);
        // The title drawn by a label, in line with the rows' icons.
        header->setForeground(Qt::transparent);
        QLabel *title = ViewStyle::label(section.title, 12, QFont::DemiBold, true, m_list);
        title->setContentsMargins(8, 10, 8, 4);
        header->setSizeHint(QSize(0, title->sizeHint().height()));
        m_list->setItemWidget(header, title);
        for (const InstallerApp &installer : section.installers) {
            auto *item = new QListWidgetItem(m_list);
            item->setData(Qt::UserRole, QVariant::fromValue(installer));
            item->setData(Qt::AccessibleTextRole, InstallerRow::accessibilityLabel(installer));
            auto *row = new InstallerRow(installer, m_list);
            item->setSizeHint(QSize(0, row->sizeHint().height()));
            m_list->setItemWidget(item, row);
        }
    }
    m_reloading = false;
    selectCurrent();
}

void SidebarView::selectCurrent()
{
    const std::optional<InstallerApp> &selected = m_appState->selectedInstaller();
    m_reloading = true;
    QListWidgetItem *match = nullptr;
    for (int i = 0; selected && i < m_list->count(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        const QVariant value = item->data(Qt::UserRole);
        if (value.isValid() && value.value<InstallerApp>() == *selected) {
            match = item;
            break;
        }
    }
    if (match) {
        m_list->setCurrentItem(match);
        m_list->scrollToItem(match);
    } else {
        m_list->setCurrentItem(nullptr);
        m_list->clearSelection();
    }
    for (int i = 0; i < m_list->count(); ++i)
        if (auto *row = qobject_cast<InstallerRow *>(m_list->itemWidget(m_list->item(i))))
            row->setSelected(m_list->item(i) == match);
    m_reloading = false;
}

void SidebarView::rowActivated(QListWidgetItem *item)
{
    if (m_reloading || !item)
        return;
    const QVariant value = item->data(Qt::UserRole);
    if (!value.isValid())
        return;
    m_appState->setSelectedInstaller(value.value<InstallerApp>());
}
