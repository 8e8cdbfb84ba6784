#pragma once

#include "Catalog/CatalogInstaller.h"
#include "Catalog/CatalogSession.h"
#include "Catalog/CatalogType.h"
#include "Services/OperationResult.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// Fetches Apple's software-update catalogs and turns each into the list of
// macOS installers it offers, newest first, keeping each list for 600
// seconds. One instance serves the process; its operations may be called
// from any thread and complete on the main thread.
class CatalogManager
{
public:
    using Installers = QList<CatalogInstaller>;
    using DataCompletion = std::function<void(OperationResult<QByteArray>)>;
    using InstallersCompletion = std::function<void(OperationResult<Installers>)>;
    using Clock = std::function<QDateTime()>;

    // What the catalog says of one installer product, before its server
    // metadata and distribution file are read.
    struct ProductSelection {
        QString productKey;
        std::optional<QString> serverMetadataURL;
        std::optional<QVariantMap> distributions;
        QVariantMap extendedMetaInfo;
        QUrl url;
        qint64 size = 0;
        bool isLegacy = false;
        QList<CatalogPackageComponent> legacyComponents;
        std::optional<QUrl> integrityDataURL;
        std::optional<QString> digestSHA1;

        bool operator==(const ProductSelection &) const = default;
    };

    // A list is fresh while younger than this.
    static constexpr double kCacheLifetimeSeconds = 600.0;

    // Made on first use, kept for the life of the process.
    static CatalogManager &shared();

    explicit CatalogManager(CatalogSession::Configuration session = {});
    virtual ~CatalogManager();
    CatalogManager(const CatalogManager &) = delete;
    CatalogManager &operator=(const CatalogManager &) = delete;

    // A product's server metadata and distribution file are a few
    // kilobytes; larger ones are not read.
    static constexpr qint64 kMaximumProductDocumentBytes = 4 * 1024 * 1024;
    // Real catalogs are tens of megabytes; a larger body is not read.
    static constexpr qint64 kMaximumCatalogBytes = 256 * 1024 * 1024;

    // The body of one GET of `url`. An HTTP status outside 200 to 299 fails
    // with badServerResponse ("Apple's server responded with HTTP 404.");
    // transport failures with their URL errors; a body beyond `maxBytes`
    // with dataLengthExceedsMaximum.
    virtual void fetchData(const QUrl &url, DataCompletion completion, std::optional<qint64> maxBytes = std::nullopt);
    // The list of that catalog when stored less than 600 seconds ago.
    virtual std::optional<Installers> cachedInstallers(CatalogType type);
    // The cached list unless `forceRefresh` or stale; otherwise the list
    // fetched anew, stored with the time before it is handed on. A failure
    // leaves the cache as it was.
    virtual void installers(CatalogType type, bool forceRefresh, InstallersCompletion completion);
    // Fetches and parses the catalog without the cache.
    virtual void fetchInstallers(CatalogType type, InstallersCompletion completion);

    // One installer from a product's selection, with what its server
    // metadata and distribution file tell. Never fails: what cannot be read
    // leaves the defaults. Completes on the main thread.
    void buildInstaller(const ProductSelection &selection, std::function<void(CatalogInstaller)> completion);

    // The configured catalog server and the path of the type's catalog.
    static QUrl catalogURL(CatalogType type);
    // http on one of the content hosts becomes https; nothing else changes.
    static QUrl upgradeToHTTPS(const QUrl &url);
    // "macOS Sequoia" for 15 and 15.x, and so on; nothing for other versions.
    static std::optional<QString> marketingName(const QString &version);

    // The installer products of a catalog's bytes, in the catalog's order,
    // or the error of a catalog that is no property list (the reader's
    // error) or has no "Products" dictionary (cannotParseResponse).
    static OperationResult<QList<ProductSelection>> selectProducts(const QByteArray &catalog);
    // The selection of one product, or nothing when it is no installer or
    // has nothing to download.
    static std::optional<ProductSelection> selectProduct(const QString &productKey, const QVariantMap &product);
    // An installer from its selection and the bytes of its server metadata
    // and distribution file (nothing where a fetch failed).
    static CatalogInstaller makeInstaller(const ProductSelection &selection,
                                          const std::optional<QByteArray> &serverMetadata,
                                          const std::optional<QByteArray> &distribution,
                                          const MachineFacts &machine);
    // The collected installers as the catalog shows them: betas out of the
    // public release, one entry per title, version and build, newest first.
    static Installers finishList(CatalogType type, Installers collected);

    // Versions compared with digit runs as numbers and other characters by
    // code: negative, zero or positive as `a` is before, like or after `b`.
    static int compareVersions(const QString &a, const QString &b);
    // The key of the de-duplication and of the catalog watch's memory:
    // title, "|", version, "|", build.
    static QString buildKey(const CatalogInstaller &installer);

    // The error of a catalog that is no property list.
    static OperationError unreadablePropertyListError();

    // The time the cache reads (tests).
    void setClock(Clock clock);
    // The catalog's size limit (tests).
    void setMaximumCatalogBytes(qint64 bytes) { m_maximumCatalogBytes = bytes; }

private:
    struct CacheEntry {
        QDateTime fetched;
        Installers installers;
    };

    QDateTime now() const;

    CatalogSession m_session;
    mutable QMutex m_cacheLock;
    QHash<CatalogType, CacheEntry> m_cache;
    Clock m_clock;
    std::atomic<qint64> m_maximumCatalogBytes = kMaximumCatalogBytes;
    // Cleared when the manager goes: completions already on their way then
    // do nothing.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};
