// The downloader panel's version rows: what each shows, its actions and
// context menu, the links it builds, and the older releases' direct links.
#include "Views/Sheets/DownloaderView.h"

#include "Catalog/DownloadManager.h"
#include "Operations/AppState.h"
#include "Platform/AppleServers.h"
#include "Platform/ByteCount.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Platform/Workspace.h"
#include "Services/Utilities.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Main/ViewStyle.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// Edge length in logical pixels of every action symbol and mark in a row, and of the older
// releases' download symbol; the App Store image is the exception and gets 16.
constexpr int kActionSymbol = 14;
// Gap between a version row's action widgets.
constexpr int kActionSpacing = 16;
// Opacity of an entry known to be incompatible, applied to the whole row through a graphics effect
// in versionRow.
constexpr double kDimmedOpacity = 0.55;

// Shared by detailLine, which shows it for a size of 0, and isBuildInstalled, which treats a build
// of this text as never installed.
const QString kUnknown = QStringLiteral("Unknown");

// The App Store's pages of the releases it still offers.
const QList<std::pair<QString, QString>> &appStorePaths()
{
    // Built once on first use; appStoreURL compares the stripped title with the first name of each
    // pair exactly and case-sensitively, so a release absent from this table gets no App Store
    // action or menu item.
    static const QList<std::pair<QString, QString>> paths = {
        {QStringLiteral("High Sierra"), QStringLiteral("/us/app/macos-high-sierra/id1246284741")},
        {QStringLiteral("Mojave"), QStringLiteral("/us/app/macos-mojave/id1398502828")},
        {QStringLiteral("Catalina"), QStringLiteral("/us/app/macos-catalina/id1466841314")},
        {QStringLiteral("Big Sur"), QStringLiteral("/us/app/macos-big-sur/id1526878132")},
        {QStringLiteral("Monterey"), QStringLiteral("/us/app/macos-monterey/id1576738294")},
        {QStringLiteral("Ventura"), QStringLiteral("/us/app/macos-ventura/id1638787999")},
        {QStringLiteral("Sonoma"), QStringLiteral("/us/app/macos-sonoma/id6450717509")},
        {QStringLiteral("Sequoia"), QStringLiteral("/us/app/macos-sequoia/id6596773750")},
    };
    return paths;
}

// Strips only spaces and tabs from both ends, unlike QString::trimmed, which also strips line
// breaks and other whitespace: "  Big Sur\t" gives "Big Sur", and an all-blank or empty text gives
// an empty string.
QString trimBlanksAndTabs(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// The icon of a release: its image fitted into the frame, or the symbol.
QPixmap releaseIcon(const QString &iconName, const QPalette &palette, qreal dpr, bool *isImage = nullptr)
{
    // Both branches yield a pixmap sized for the kIconFrame square at the given device pixel
    // ratio.
    const int frame = DownloaderView::kIconFrame;
    const QString path = DownloadTaskRow::releaseImagePath(iconName);
    // Reports to the caller whether a release image was found; iconLabel records this on the
    // label.
    if (isImage)
        *isImage = !path.isEmpty();
    if (path.isEmpty()) {
        const int glyph = DownloaderView::kGlyphPixels;
        // No image for this name: the symbol is drawn kGlyphPixels square and then placed in a
        // frame-sized transparent pixmap, so rows with and without images line up.
        QPixmap symbol = SymbolIcon::pixmap(QStringLiteral("applelogo"), QSize(glyph, glyph),
                                            ViewStyle::primaryText(palette), dpr);
        // Centred in the frame.
        QPixmap framed(QSize(frame, frame) * dpr);
        framed.setDevicePixelRatio(dpr);
        framed.fill(Qt::transparent);
        QPainter p(&framed);
        // Centring offset: (38 − 28) / 2 = 5 logical pixels on each side.
        p.drawPixmap(QPointF((frame - glyph) / 2.0, (frame - glyph) / 2.0), symbol);
        return framed;
    }
    QImageReader reader(path);
    // The image is decoded straight at the target size rather than scaled afterwards; with a 512 ×
    // 256 image at ratio 2 the frame is 76 × 76 device pixels and KeepAspectRatio gives 76 × 38.
    QSize size = reader.size();
    if (size.isValid())
        size.scale(QSize(frame, frame) * dpr, Qt::KeepAspectRatio);
    else
        size = QSize(frame, frame) * dpr;
    reader.setScaledSize(size);
    QPixmap image = QPixmap::fromImage(reader.read());
    image.setDevicePixelRatio(dpr);
    return image;
}

QLabel *iconLabel(const QString &iconName, QWidget *parent)
{
    auto *icon = new QLabel(parent);
    icon->setObjectName(QStringLiteral("releaseIcon"));
    icon->setFixedSize(DownloaderView::kIconFrame, DownloaderView::kIconFrame);
    icon->setAlignment(Qt::AlignCenter);
    bool isImage = false;
    icon->setPixmap(releaseIcon(iconName, icon->palette(), icon->devicePixelRatioF(), &isImage));
    // True when the symbol stands in, false when a release image was drawn.
    icon->setProperty("showsGlyph", !isImage);
    return icon;
}

QLabel *wrappingLabel(const QString &text, int pixels, const QColor &colour, QWidget *parent)
{
    auto *label = ViewStyle::label(text, pixels, QFont::Normal, false, parent);
    label->setWordWrap(true);
    // A wrapped label may be given more height than its lines need.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    // Both colour roles are set so the colour holds whichever role the style uses to draw label
    // text.
    p.setColor(QPalette::Text, colour);
    label->setPalette(p);
    return label;
}

QToolButton *plainButton(QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setCursor(Qt::ArrowCursor);
    // Tab focus only: a click on an action does not move keyboard focus away from the list.
    b->setFocusPolicy(Qt::TabFocus);
    b->setIconSize(QSize(kActionSymbol, kActionSymbol));
    // No frame, background or padding beyond one pixel, so only the symbol shows.
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 1px; }"));
    return b;
}

// One version row: the icon, the texts and notes, the actions; clicks
// anywhere on it select it, and its context menu is the view's.
class VersionRow : public QFrame
{
public:
    // onSelect runs on every mouse press; versionRow passes a callback that sets the controller's
    // selected id, and syncSelection later marks the row.
    VersionRow(const CatalogInstaller &entry, std::function<void()> onSelect, QWidget *parent)
        : QFrame(parent)
        , m_entry(entry)
        , m_onSelect(std::move(onSelect))
    {
        setObjectName(QStringLiteral("versionRow"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Custom policy makes a right-click emit customContextMenuRequested, which versionRow
        // connects to build the view's menu.
        setContextMenuPolicy(Qt::CustomContextMenu);
    }

    const CatalogInstaller &entry() const { return m_entry; }
    const DownloaderView::RowContent &content() const { return m_content; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool on)
    {
        // Skipping an unchanged state avoids a redundant property change and repaint.
        if (m_selected == on)
            return;
        m_selected = on;
        // Mirrors the flag into a dynamic property as well as the member read by paintEvent.
        setProperty("selected", on);
        update();
    }

    // Public so DownloaderView can fill it: versionRow sets the whole content once, refreshRows
    // later updates only the action-related fields.
    DownloaderView::RowContent m_content;
    // Filled by refreshRows; empty until the first refresh, which refreshRows uses to tell a row
    // that has never had its actions built.
    QHBoxLayout *m_actions = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The selection highlight is the accent colour at 16% opacity in a rounded rectangle of
        // radius 6; the half-pixel inset keeps the antialiased edge inside the widget.
        if (m_selected) {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QColor fill = ViewStyle::accent(palette());
            fill.setAlphaF(0.16f);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            p.fillPath(path, fill);
        }
        // The frame is drawn over the highlight.
        QFrame::paintEvent(event);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // The list takes the keyboard from here on.
        for (QWidget *w = parentWidget(); w; w = w->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(w)) {
                // Focus goes to the nearest enclosing scroll area, so the arrow keys act on the
                // list after a click on any row.
                scroll->setFocus(Qt::MouseFocusReason);
                break;
            }
        // Selection happens on press, before any release, so a right-click also selects before its
        // menu opens.
        if (m_onSelect)
            m_onSelect();
        QFrame::mousePressEvent(event);
    }

private:
    CatalogInstaller m_entry;
    std::function<void()> m_onSelect;
    bool m_selected = false;
};

// The object names let widgets be found by name, as versionRowFor and tests may do; refreshRows
// clears them on widgets it discards.
QString objectNameOf(DownloaderView::Action action)
{
    switch (action) {
    case DownloaderView::Action::installedMark: return QStringLiteral("installedMark");
    case DownloaderView::Action::appStore: return QStringLiteral("appStoreButton");
    case DownloaderView::Action::releaseNotes: return QStringLiteral("releaseNotesButton");
    case DownloaderView::Action::copyDownloadURL: return QStringLiteral("copyDownloadURLButton");
    case DownloaderView::Action::download: return QStringLiteral("downloadButton");
    }
    // Reached only with a value outside the enumeration.
    return QString();
}

// Green and blue are fixed system colours; primary follows the palette's text colour, so it adapts
// to light or dark palettes.
QColor tintColour(DownloaderView::Tint tint, const QPalette &palette)
{
    switch (tint) {
    case DownloaderView::Tint::green: return ViewStyle::systemGreen();
    case DownloaderView::Tint::blue: return ViewStyle::systemBlue();
    case DownloaderView::Tint::primary: break;
    }
    return ViewStyle::primaryText(palette);
}

} // namespace

// ---- what a row shows ---------------------------------------------------------

QString DownloaderView::detailLine(const CatalogInstaller &entry)
{
    // A size of 0 reads "Unknown": version "14.5", build "23F79" and size 0 give "Version: 14.5 |
    // Build: 23F79 | Size: Unknown". versionRow later splits this text on " | ".
    const QString size = entry.size == 0 ? kUnknown : ByteCount::fileSize(entry.size);
    return QStringLiteral("Version: ") + entry.version + QStringLiteral(" | Build: ") + entry.build
           + QStringLiteral(" | Size: ") + size;
}

// True only when some installer on this Mac has exactly the entry's build string; an empty build
// or "Unknown" never matches, even if an installer reports the same text.
bool DownloaderView::isBuildInstalled(const CatalogInstaller &entry, const QList<InstallerApp> &installers)
{
    if (entry.build.isEmpty() || entry.build == kUnknown)
        return false;
    for (const InstallerApp &installer : installers)
        if (installer.buildNumber() == entry.build)
            return true;
    return false;
}

bool DownloaderView::isActive(const CatalogInstaller &entry, const QHash<QString, DownloadState> &downloads)
{
    // Keyed by the entry's id; a failed download does not count, so after a failure the row offers
    // an enabled Download button again.
    const auto it = downloads.constFind(entry.id());
    return it != downloads.constEnd() && !it->isFailed;
}

bool DownloaderView::showsLegacyNote(const std::optional<QString> &macOSVersion)
{
    // No known version, as outside a Mac, means no note.
    if (!macOSVersion)
        return false;
    const QStringList parts = macOSVersion->split(QLatin1Char('.'));
    bool ok = false;
    // An unparsable major part means no note; a missing or unparsable minor part counts as 0:
    // "15.6" and "16" show the note, "15" and "15.5.1" do not.
    const int major = parts.value(0).toInt(&ok);
    if (!ok)
        return false;
    const int minor = parts.size() > 1 ? parts.at(1).toInt() : 0;
    return major > 15 || (major == 15 && minor >= 6);
}

std::optional<QUrl> DownloaderView::appStoreURL(const QString &title)
{
    QString name = title;
    // Every occurrence of each prefix is removed before trimming: "macOS Sonoma" becomes "Sonoma"
    // and matches, "OS X El Capitan" becomes "El Capitan" and finds no page.
    name.remove(QStringLiteral("macOS "), Qt::CaseSensitive);
    name.remove(QStringLiteral("OS X "), Qt::CaseSensitive);
    name = trimBlanksAndTabs(name);
    for (const auto &[release, path] : appStorePaths()) {
        if (name == release) {
            QUrl url;
            url.setScheme(QStringLiteral("https"));
            // The host comes from AppleServers; only the path varies per release.
            url.setHost(AppleServers::appStoreHost());
            url.setPath(path);
            return url;
        }
    }
    return std::nullopt;
}

std::optional<QUrl> DownloaderView::releaseNotesURL(const CatalogInstaller &entry)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(AppleServers::supportHost());
    url.setPath(QStringLiteral("/kb/index"));
    QUrlQuery query;
    // Builds a support search for the title, version and "release notes", fixed to the en_US
    // locale.
    query.addQueryItem(QStringLiteral("page"), QStringLiteral("search"));
    query.addQueryItem(QStringLiteral("locale"), QStringLiteral("en_US"));
    // The query encodes the value: a blank becomes %20, a query separator
    // inside it is escaped.
    query.addQueryItem(QStringLiteral("q"), entry.title + QLatin1Char(' ') + entry.version + QStringLiteral(" release notes"));
    url.setQuery(query);
    // A URL that fails validation yields no link, and openReleaseNotes then does nothing.
    if (!url.isValid())
        return std::nullopt;
    return url;
}

const QList<DownloaderView::LegacyDirectDownload> &DownloaderView::legacyDirectDownloads()
{
    // Built once per process on first call, so the ids made by createUuid stay the same for every
    // view opened later.
    static const QList<LegacyDirectDownload> list = [] {
        // The flag picks both scheme and host: https uses the secure download host, http the
        // separate plain-HTTP host.
        const auto link = [](bool https, const char *path) {
            QUrl url;
            url.setScheme(https ? QStringLiteral("https") : QStringLiteral("http"));
            url.setHost(https ? AppleServers::softwareDownloadHost() : AppleServers::softwareDownloadHTTPHost());
            url.setPath(QLatin1String(path));
            return url;
        };
        return QList<LegacyDirectDownload>{
            {QUuid::createUuid(), QStringLiteral("OS X Lion"), QStringLiteral("10.7"),
             link(true, "/2021/macos/041-7683-20210614-E610947E-C7CE-46EB-8860-D26D71F0D3EA/InstallMacOSX.dmg")},
            {QUuid::createUuid(), QStringLiteral("OS X Mountain Lion"), QStringLiteral("10.8"),
             link(true, "/2021/macos/031-0627-20210614-90D11F33-1A65-42DD-BBEA-E1D9F43A6B3F/InstallMacOSX.dmg")},
            {QUuid::createUuid(), QStringLiteral("OS X Yosemite"), QStringLiteral("10.10"),
             link(false, "/2019/cert/061-41343-20191023-02465f92-3ab5-4c92-bfe2-b725447a070d/InstallMacOSX.dmg")},
            {QUuid::createUuid(), QStringLiteral("OS X El Capitan"), QStringLiteral("10.11"),
             link(false, "/2019/cert/061-41424-20191024-218af9ec-cf50-4516-9011-228c78eda3d2/InstallMacOSX.dmg")},
            {QUuid::createUuid(), QStringLiteral("macOS Sierra"), QStringLiteral("10.12"),
             link(false, "/2019/cert/061-39476-20191023-48f365f4-0015-4c41-9f44-39d3d2aca067/InstallOS.dmg")},
        };
    }();
    return list;
}

QString DownloaderView::proposedPackageName(const CatalogInstaller &entry)
{
    // Version "14.5" gives "InstallAssistant_14.5.pkg"; an empty version gives
    // "InstallAssistant_.pkg". Only the save panel's suggestion uses it.
    return QStringLiteral("InstallAssistant_") + entry.version + QStringLiteral(".pkg");
}

DownloaderView::RowContent DownloaderView::rowContent(const CatalogInstaller &entry, const RowContext &context)
{
    RowContent c;
    // The artwork name comes from the title alone; releaseIcon falls back to the symbol when no
    // image exists for it.
    c.iconName = Utilities::artworkName(entry.title);
    c.title = entry.title;
    c.detailLine = detailLine(entry);
    // Incompatibility both adds the reason line and dims the row to kDimmedOpacity.
    if (entry.compatibility.isIncompatible()) {
        c.incompatibilityLine = QStringLiteral("Not compatible with this Mac — ") + entry.compatibility.reason();
        c.opacity = kDimmedOpacity;
    }
    // The note needs both a legacy entry and a running macOS of 15.6 or later.
    if (entry.isLegacy && showsLegacyNote(context.macOSVersion))
        c.legacyNote = QStringLiteral("Built locally from several downloaded pieces — this can fail on macOS 15.6 and "
                                      "later due to an Apple installer change. Use the App Store link if it does.");
    c.active = isActive(entry, context.downloads);
    // App Store links are offered only for the public release catalog; in any other catalog
    // appStoreURL stays empty and the App Store action and menu item are left out.
    if (context.catalogType == CatalogType::publicRelease)
        c.appStoreURL = appStoreURL(entry.title);

    // Used in the accessible names, e.g. "Release notes for macOS Sonoma 14.5".
    const QString name = entry.title + QLatin1Char(' ') + entry.version;
    // Actions are appended in display order: the installed mark, the App Store, release notes,
    // copy link, download; the first two are conditional, so a row shows three to five.
    if (isBuildInstalled(entry, context.installers))
        c.actions.append({Action::installedMark, QStringLiteral("checkmark.circle.fill"),
                          QStringLiteral("This build is already on your Mac — see the installer list"), QString(),
                          Tint::green, false, true});
    // Legacy entries get a tooltip pointing to the App Store as the fallback, matching the legacy
    // note.
    if (c.appStoreURL)
        c.actions.append({Action::appStore, QString(),
                          entry.isLegacy ? QStringLiteral("Open in the App Store — the reliable fallback for this version")
                                         : QStringLiteral("Open in the App Store"),
                          QString(), Tint::primary, true, true});
    c.actions.append({Action::releaseNotes, QStringLiteral("doc.text"), QStringLiteral("Release notes on Apple Support"),
                      QStringLiteral("Release notes for ") + name, Tint::primary, true, true});
    c.actions.append({Action::copyDownloadURL, QStringLiteral("doc.on.doc"), QStringLiteral("Copy Download URL"),
                      QStringLiteral("Copy download link for ") + name, Tint::primary, true, true});
    // While a download is active the Download slot shows a filled, blue, disabled button;
    // refreshRows compares the action lists, so this switch rebuilds the row's buttons.
    if (c.active)
        c.actions.append({Action::download, QStringLiteral("arrow.down.circle.fill"),
                          QStringLiteral("Downloading — see progress above"), QString(), Tint::blue, true, false});
    else
        c.actions.append({Action::download, QStringLiteral("arrow.down.circle"), QStringLiteral("Download"), QString(),
                          Tint::primary, true, true});

    // The menu holds three or four items; "Open in App Store" appears only when an App Store link
    // was found.
    c.menu.append({MenuAction::releaseNotes, QStringLiteral("Release Notes")});
    if (c.appStoreURL)
        c.menu.append({MenuAction::openInAppStore, QStringLiteral("Open in App Store")});
    c.menu.append({MenuAction::copyDownloadURL, QStringLiteral("Copy Download URL")});
    c.menu.append({MenuAction::downloadAs, QStringLiteral("Download As...")});
    return c;
}

DownloaderView::RowContext DownloaderView::rowContext() const
{
    RowContext context;
    // Snapshot of the state rowContent depends on; a manager that is gone leaves its list or table
    // empty.
    context.catalogType = m_controller->selectedCatalogType();
    if (m_appState)
        context.installers = m_appState->installers();
    if (m_downloads)
        context.downloads = m_downloads->activeDownloads();
    // Taken from the current machine's compatibility data, so showsLegacyNote sees the running
    // macOS version.
    context.macOSVersion = MacCompatibility::currentMachine().macOSVersion;
    return context;
}

// ---- actions ----------------------------------------------------------------------

void DownloaderView::openReleaseNotes(const CatalogInstaller &entry)
{
    // Nothing opens when no valid link could be built.
    if (const auto url = releaseNotesURL(entry))
        Workspace::openUrl(*url);
}

void DownloaderView::openAppStore(const CatalogInstaller &entry)
{
    // Checked again at click time, since the selected catalog can change after the row or menu was
    // built.
    if (m_controller->selectedCatalogType() != CatalogType::publicRelease)
        return;
    if (const auto url = appStoreURL(entry.title))
        Workspace::openUrl(*url);
}

void DownloaderView::copyDownloadURL(const CatalogInstaller &entry)
{
    // Clearing first, then handing over fresh MIME data; the clipboard takes ownership of the
    // QMimeData object.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto *data = new QMimeData;
    // Fully encoded form, so the copied text has no raw spaces or non-ASCII characters.
    data->setText(entry.url.toString(QUrl::FullyEncoded));
    clipboard->setMimeData(data);
}

void DownloaderView::download(const CatalogInstaller &entry)
{
    // No folder is passed; where the file goes is left to the download manager.
    if (m_downloads)
        m_downloads->startDownload(entry, std::nullopt);
}

void DownloaderView::downloadAs(const CatalogInstaller &entry)
{
    ModalAlert::PanelRequest request;
    request.kind = ModalAlert::PanelRequest::Kind::Save;
    request.title = QStringLiteral("Save macOS Installer");
    request.prompt = QStringLiteral("Download Here");
    request.suggestedName = proposedPackageName(entry);
    request.directory = SystemPaths::unmap(SystemPaths::downloads());
    // Guard taken before the modal panel runs, because the event loop runs while it is open.
    QPointer<DownloaderView> self(this);
    const QStringList chosen = ModalAlert::runPanel(request);
    // The panel ran modally: the view may be gone now.
    if (!self || chosen.isEmpty() || chosen.first().isEmpty())
        return;
    // Only the folder counts; the download manager names the package.
    const QString folder = QFileInfo(SystemPaths::map(chosen.first())).absolutePath();
    // Passed as a file URL of the folder, in the same slot download leaves empty.
    if (m_downloads)
        m_downloads->startDownload(entry, QUrl::fromLocalFile(folder));
}

void DownloaderView::runMenu(MenuAction action, const CatalogInstaller &entry)
{
    // Each menu item maps to the same handler as the matching row button; downloadAs has no
    // button.
    switch (action) {
    case MenuAction::releaseNotes: openReleaseNotes(entry); break;
    case MenuAction::openInAppStore: openAppStore(entry); break;
    case MenuAction::copyDownloadURL: copyDownloadURL(entry); break;
    case MenuAction::downloadAs: downloadAs(entry); break;
    }
}

QMenu *DownloaderView::rowContextMenu(const CatalogInstaller &entry, QWidget *parent)
{
    // Ownership passes to parent when one is given; otherwise the caller must delete the menu.
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("versionRowMenu"));
    // Computed at call time, so the items reflect the current catalog, installers and downloads
    // rather than the row's stored content.
    const RowContent content = rowContent(entry, rowContext());
    QPointer<DownloaderView> self(this);
    for (const MenuItem &item : content.menu) {
        const MenuAction action = item.action;
        // The action and the entry are captured by value and the view through a guard, so a menu
        // outliving the view triggers nothing; the menu is the context object, so the connection
        // goes with it.
        menu->addAction(item.title, menu, [self, action, entry] {
            if (self)
                self->runMenu(action, entry);
        });
    }
    return menu;
}

// ---- the row widgets ----------------------------------------------------------

QWidget *DownloaderView::versionRow(const CatalogInstaller &entry)
{
    // The id is copied for the callback, which must not depend on the entry object after this
    // call.
    const QString id = entry.id();
    QPointer<DownloaderView> self(this);
    // Made without a parent; the caller places it in the list, which then owns it.
    auto *row = new VersionRow(entry, [self, id] {
        if (self)
            self->m_controller->setSelectedVersionId(id);
    }, nullptr);
    // The full content is stored on the row, but its actions are not built here: m_actions starts
    // empty and refreshRows fills it.
    const RowContent content = rowContent(entry, rowContext());
    row->m_content = content;

    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(12);
    layout->addWidget(iconLabel(content.iconName, row), 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    // Centred in the row's height, as the icon is.
    texts->addStretch(1);
    auto *title = ViewStyle::label(content.title, 13, QFont::DemiBold, false, row);
    title->setObjectName(QStringLiteral("versionTitle"));
    title->setWordWrap(true);
    texts->addWidget(title);
    // A narrow row wraps the line between its parts, not inside one.
    QStringList parts = content.detailLine.split(QStringLiteral(" | "));
    // Non-breaking spaces inside each part keep "Size: 12.1 GB" on one line; only the blanks
    // around the " | " separators can break.
    for (QString &part : parts)
        part.replace(QLatin1Char(' '), QChar(0x00A0));
    auto *detail = wrappingLabel(parts.join(QStringLiteral(" | ")), 11, ViewStyle::secondaryText(row->palette()), row);
    detail->setObjectName(QStringLiteral("versionDetail"));
    texts->addWidget(detail);
    if (!content.incompatibilityLine.isEmpty()) {
        auto *line = new QHBoxLayout;
        line->setSpacing(4);
        auto *symbol = new QLabel(row);
        symbol->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle"), QSize(11, 11),
                                             ViewStyle::secondaryText(row->palette()), row->devicePixelRatioF()));
        line->addWidget(symbol, 0, Qt::AlignTop);
        auto *reason = wrappingLabel(content.incompatibilityLine, 10, ViewStyle::secondaryText(row->palette()), row);
        reason->setObjectName(QStringLiteral("incompatibilityLine"));
        line->addWidget(reason, 1);
        texts->addLayout(line);
    }
    if (!content.legacyNote.isEmpty()) {
        auto *note = wrappingLabel(content.legacyNote, 10, ViewStyle::systemOrange(), row);
        note->setObjectName(QStringLiteral("legacyNote"));
        texts->addWidget(note);
    }
    // Matching bottom stretch for the centring.
    texts->addStretch(1);
    layout->addLayout(texts, 1);

    row->m_actions = new QHBoxLayout;
    row->m_actions->setSpacing(kActionSpacing);
    // Left empty here; its zero count marks the row for its first fill in refreshRows.
    layout->addLayout(row->m_actions);

    // Only dimmed rows get an opacity effect; a fully opaque row has none.
    if (content.opacity < 1.0) {
        auto *effect = new QGraphicsOpacityEffect(row);
        effect->setOpacity(content.opacity);
        row->setGraphicsEffect(effect);
    }
    connect(row, &QWidget::customContextMenuRequested, this, [self, row](const QPoint &at) {
        if (!self)
            return;
        // A right-click selects the row before the menu opens, as a left-click does.
        self->m_controller->setSelectedVersionId(row->entry().id());
        // Parented to the row and deleted when closed, so each right-click builds a fresh menu and
        // none pile up.
        QMenu *menu = self->rowContextMenu(row->entry(), row);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(row->mapToGlobal(at));
    });
    return row;
}

void DownloaderView::refreshRows()
{
    // One context for all rows so every row is judged against the same snapshot.
    const RowContext context = rowContext();
    for (QWidget *w : std::as_const(m_rows)) {
        auto *row = static_cast<VersionRow *>(w);
        const RowContent content = rowContent(row->entry(), context);
        // A row whose actions were never built is always rebuilt; otherwise it is skipped when its
        // action list equals the stored one.
        const bool first = row->m_actions->count() == 0;
        if (!first && content.actions == row->m_content.actions)
            continue;
        // Only the action-related fields change here; title, detail, notes and opacity keep the
        // values set in versionRow.
        row->m_content.actions = content.actions;
        row->m_content.active = content.active;
        row->m_content.appStoreURL = content.appStoreURL;
        row->m_content.menu = content.menu;
        // The items change with the installers and the downloads; a button
        // being pressed right now goes later.
        while (QLayoutItem *item = row->m_actions->takeAt(0)) {
            if (QWidget *old = item->widget()) {
                // Clearing the name means a lookup by object name cannot find a discarded widget
                // while it waits for deletion.
                old->setObjectName(QString());
                old->hide();
                // Deferred deletion, since the widget being replaced may be the button whose click
                // led to this refresh.
                old->deleteLater();
            }
            delete item;
        }
        // Copied so each button's callback holds its own entry independent of the row.
        const CatalogInstaller entry = row->entry();
        QPointer<DownloaderView> self(this);
        for (const ActionItem &item : content.actions) {
            const QColor colour = tintColour(item.tint, row->palette());
            // The installed mark is a plain label with a tooltip, never clickable.
            if (!item.isButton) {
                auto *mark = new QLabel(row);
                mark->setPixmap(SymbolIcon::pixmap(item.symbol, QSize(kActionSymbol, kActionSymbol), colour,
                                                   row->devicePixelRatioF()));
                mark->setToolTip(item.toolTip);
                mark->setObjectName(objectNameOf(item.action));
                row->m_actions->addWidget(mark, 0, Qt::AlignVCenter);
                continue;
            }
            QToolButton *b = plainButton(row);
            b->setObjectName(objectNameOf(item.action));
            // An empty symbol marks the App Store action, which uses the bundled App Store image
            // instead of a symbol.
            if (item.symbol.isEmpty()) {
                // The App Store's image, fitted into 16 × 16.
                const QString path = DownloadTaskRow::releaseImagePath(QStringLiteral("AppStore"));
                b->setIconSize(QSize(16, 16));
                b->setIcon(QIcon(path));
            } else {
                b->setIcon(SymbolIcon::icon(item.symbol, QSize(kActionSymbol, kActionSymbol), colour));
            }
            b->setToolTip(item.toolTip);
            if (!item.accessibleName.isEmpty())
                b->setAccessibleName(item.accessibleName);
            // Disabled only for the download slot while its download is active.
            b->setEnabled(item.enabled);
            const Action action = item.action;
            connect(b, &QToolButton::clicked, this, [self, action, entry] {
                if (!self)
                    return;
                switch (action) {
                case Action::appStore: self->openAppStore(entry); break;
                case Action::releaseNotes: self->openReleaseNotes(entry); break;
                case Action::copyDownloadURL: self->copyDownloadURL(entry); break;
                case Action::download: self->download(entry); break;
                // The mark is never a button, so this case does nothing.
                case Action::installedMark: break;
                }
            });
            row->m_actions->addWidget(b, 0, Qt::AlignVCenter);
        }
    }
}

void DownloaderView::syncSelection()
{
    // No selected id deselects every row; otherwise rows whose entry id equals it are selected.
    const std::optional<QString> selected = m_controller->selectedVersionId();
    for (QWidget *w : std::as_const(m_rows)) {
        auto *row = static_cast<VersionRow *>(w);
        row->setSelected(selected && *selected == row->entry().id());
    }
}

QWidget *DownloaderView::olderVersionRow(const LegacyDirectDownload &entry)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("olderVersionRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ViewStyle::defaultSpacing);
    // Same icon rule as the version rows: the artwork for the title, or the symbol.
    layout->addWidget(iconLabel(Utilities::artworkName(entry.title), row), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *title = ViewStyle::label(entry.title, 12, QFont::Medium, false, row);
    title->setObjectName(QStringLiteral("olderVersionTitle"));
    texts->addWidget(title);
    // The subtitle is the release's version number, shown in the secondary style.
    auto *subtitle = ViewStyle::label(entry.subtitle, 10, QFont::Normal, true, row);
    subtitle->setObjectName(QStringLiteral("olderVersionSubtitle"));
    texts->addWidget(subtitle);
    layout->addLayout(texts);
    layout->addStretch(1);
    QToolButton *b = plainButton(row);
    b->setObjectName(QStringLiteral("olderVersionDownload"));
    b->setIcon(SymbolIcon::icon(QStringLiteral("arrow.down.circle"), QSize(kActionSymbol, kActionSymbol),
                                ViewStyle::primaryText(row->palette())));
    b->setToolTip(QStringLiteral("Download ") + entry.title + QStringLiteral(" directly from Apple"));
    // Copied so the callback does not depend on the entry after this call.
    const QUrl url = entry.url;
    // The browser downloads the disk image; nothing here tracks it.
    connect(b, &QToolButton::clicked, row, [url] { Workspace::openUrl(url); });
    layout->addWidget(b, 0, Qt::AlignVCenter);
    return row;
}

QWidget *DownloaderView::olderVersionsSection()
{
    auto *section = new QWidget;
    section->setObjectName(QStringLiteral("olderVersionsSection"));
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(8);
    // One row per direct link, in the order of legacyDirectDownloads.
    for (const LegacyDirectDownload &entry : legacyDirectDownloads())
        layout->addWidget(olderVersionRow(entry));
    return section;
}
