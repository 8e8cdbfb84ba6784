#pragma once

#include "Catalog/CatalogInstaller.h"
#include "Catalog/CatalogType.h"
#include "Catalog/DownloadState.h"
#include "Discovery/InstallerApp.h"
#include "Views/Main/DownloadRowList.h"
#include "Views/Sheets/DownloaderController.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class CatalogManager;
class ContentViewState;
class DownloadManager;
class DownloadTaskRow;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class UnifiedActionButton;
struct ViewContext;

// The downloader panel beside the detail column: the catalog picker, the
// downloads under way, a searchable list of the catalog's macOS versions
// (the newest of each title, or all) with their actions, the older
// releases offered as direct links, and "Refresh". Made anew at each
// opening; its state lives in its DownloaderController.
class DownloaderView : public QWidget
{
    Q_OBJECT
public:
    // One older macOS release offered as a direct link.
    struct LegacyDirectDownload {
        QUuid id;
        QString title;
        QString subtitle;
        QUrl url;
    };

    // What a version row's five action places hold.
    enum class Action { installedMark, appStore, releaseNotes, copyDownloadURL, download };
    enum class Tint { primary, green, blue };
    struct ActionItem {
        Action action = Action::download;
        QString symbol; // empty for the App Store image
        QString toolTip;
        QString accessibleName; // empty: none of its own
        Tint tint = Tint::primary;
        bool isButton = true;
        bool enabled = true;
        bool operator==(const ActionItem &) const = default;
    };
    enum class MenuAction { releaseNotes, openInAppStore, copyDownloadURL, downloadAs };
    struct MenuItem {
        MenuAction action = MenuAction::releaseNotes;
        QString title;
        bool operator==(const MenuItem &) const = default;
    };

    // What a version row shows, from the entry and the state around it.
    struct RowContext {
        CatalogType catalogType = CatalogType::publicRelease;
        // The installers on this Mac.
        QList<InstallerApp> installers;
        QHash<QString, DownloadState> downloads;
        // The running macOS version; none outside a Mac.
        std::optional<QString> macOSVersion;
    };
    struct RowContent {
        // The release image's name; without such an image the symbol
        // "applelogo" stands in.
        QString iconName;
        QString title;
        QString detailLine;
        // Empty when the entry is not known to be incompatible.
        QString incompatibilityLine;
        // Empty unless the older installer's note applies.
        QString legacyNote;
        double opacity = 1.0;
        bool active = false;
        std::optional<QUrl> appStoreURL; // when the App Store is offered
        QList<ActionItem> actions;
        QList<MenuItem> menu;
        bool operator==(const RowContent &) const = default;
    };

    // Over the window's state and the shared managers.
    explicit DownloaderView(const ViewContext &context, QWidget *parent = nullptr);
    // `isPresented` holds the parent's flag (showingDownloader), kept and
    // never used: closing the panel is the parent's business.
    DownloaderView(ContentViewState *isPresented, AppState *appState, DownloadManager *downloadManager, CatalogManager *catalog,
                   QWidget *parent = nullptr);
    ~DownloaderView() override;

    DownloaderController *controller() const { return m_controller; }

    // --- what the rows show (plain) --------------------------------------------

    static RowContent rowContent(const CatalogInstaller &entry, const RowContext &context);
    // "Version: … | Build: … | Size: …"; "Unknown" for a size of 0.
    static QString detailLine(const CatalogInstaller &entry);
    static bool isBuildInstalled(const CatalogInstaller &entry, const QList<InstallerApp> &installers);
    // A non-failed download under the entry's id.
    static bool isActive(const CatalogInstaller &entry, const QHash<QString, DownloadState> &downloads);
    // 15.6 or later.
    static bool showsLegacyNote(const std::optional<QString> &macOSVersion);
    static std::optional<QUrl> appStoreURL(const QString &title);
    static std::optional<QUrl> releaseNotesURL(const CatalogInstaller &entry);
    static const QList<LegacyDirectDownload> &legacyDirectDownloads();
    // "InstallAssistant_<version>.pkg".
    static QString proposedPackageName(const CatalogInstaller &entry);

    // --- the actions -----------------------------------------------------------------

    void openReleaseNotes(const CatalogInstaller &entry);
    void copyDownloadURL(const CatalogInstaller &entry);
    void download(const CatalogInstaller &entry);
    void downloadAs(const CatalogInstaller &entry);
    void openAppStore(const CatalogInstaller &entry);

    // --- parts, for tests ---------------------------------------------------------------

    RowContext rowContext() const;
    QComboBox *catalogPicker() const { return m_picker; }
    QWidget *downloadsStrip() const { return m_strip; }
    QList<DownloadTaskRow *> downloadRows() const;
    QLineEdit *searchField() const { return m_search; }
    QToolButton *clearSearchButton() const { return m_clearSearch; }
    QAbstractButton *showAllToggle() const { return m_showAll; }
    QStackedWidget *versionArea() const { return m_area; }
    QLabel *emptyMessage() const { return m_emptyMessage; }
    QLabel *errorText() const { return m_errorText; }
    QAbstractButton *retryButton() const { return m_retry; }
    QLabel *loadingLabel() const { return m_loadingLabel; }
    QScrollArea *versionList() const { return m_listScroll; }
    // The shown version rows, in order.
    QList<QWidget *> versionRows() const;
    QWidget *versionRowFor(const QString &id) const;
    QWidget *olderVersionsGroup() const { return m_olderGroup; }
    QAbstractButton *olderVersionsDisclosure() const { return m_olderDisclosure; }
    QWidget *olderVersionsContent() const { return m_olderContent; }
    UnifiedActionButton *refreshButton() const { return m_refresh; }
    // The row's context menu as the view builds it (the caller owns it).
    QMenu *rowContextMenu(const CatalogInstaller &entry, QWidget *parent = nullptr);

    static constexpr int kIconFrame = 38;
    static constexpr int kGlyphPixels = 28;

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeStrip();
    QWidget *makeSearchBar();
    QWidget *makeOlderGroup();
    QWidget *versionRow(const CatalogInstaller &entry);
    QWidget *olderVersionsSection();
    QWidget *olderVersionRow(const LegacyDirectDownload &entry);

    void syncStrip();
    void syncArea();
    void syncRows();
    void refreshRows();
    void syncSelection();
    void syncOlder();
    void runMenu(MenuAction action, const CatalogInstaller &entry);

    QPointer<ContentViewState> m_isPresented;
    QPointer<AppState> m_appState;
    QPointer<DownloadManager> m_downloads;
    DownloaderController *m_controller = nullptr;
    bool m_appeared = false;

    QComboBox *m_picker = nullptr;
    QWidget *m_strip = nullptr;
    QWidget *m_stripDivider = nullptr;
    QScrollArea *m_stripScroll = nullptr;
    QVBoxLayout *m_stripRows = nullptr;
    std::unique_ptr<DownloadRowList> m_stripList;
    QLineEdit *m_search = nullptr;
    QToolButton *m_clearSearch = nullptr;
    QAbstractButton *m_showAll = nullptr;
    QStackedWidget *m_area = nullptr;
    QLabel *m_loadingLabel = nullptr;
    QLabel *m_emptyMessage = nullptr;
    QLabel *m_errorText = nullptr;
    QAbstractButton *m_retry = nullptr;
    QScrollArea *m_listScroll = nullptr;
    QVBoxLayout *m_listRows = nullptr;
    QList<QWidget *> m_rows;
    QStringList m_rowIds;
    QList<CatalogInstaller> m_rowEntries;
    QWidget *m_olderGroup = nullptr;
    QAbstractButton *m_olderDisclosure = nullptr;
    QWidget *m_olderContent = nullptr;
    UnifiedActionButton *m_refresh = nullptr;
};
