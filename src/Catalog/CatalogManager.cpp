#include "Catalog/CatalogManager.h"

#include "Catalog/URLError.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "Platform/TextDecoding.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

const QString kUnknownVersion = QStringLiteral("Unknown");
const QString kDefaultTitle = QStringLiteral("macOS");
const QString kModernPackage = QStringLiteral("InstallAssistant.pkg");

// A text that forms a URL, as the catalog's strings must to be used.
std::optional<QUrl> formedURL(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::optional<QUrl> formedURL(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return formedURL(value.toString());
}

std::optional<QString> stringValue(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<QVariantMap> mapValue(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

qint64 sizeValue(const QVariant &value)
{
    return value.typeId() == QMetaType::LongLong ? value.toLongLong() : 0;
}

// "English", else "en", when a string.
std::optional<QString> distributionURLString(const std::optional<QVariantMap> &distributions)
{
    if (!distributions)
        return std::nullopt;
    if (const auto english = stringValue(distributions->value(QStringLiteral("English"))))
        return english;
    return stringValue(distributions->value(QStringLiteral("en")));
}

// Capture 1 of the first match, trimmed; nothing without a match.
std::optional<QString> firstCapture(const QString &pattern, const QString &text)
{
    const QRegularExpression expression(pattern, QRegularExpression::DotMatchesEverythingOption);
    if (!expression.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = expression.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).trimmed();
}

// The localised title of server metadata: "localization" / language / "title".
std::optional<QString> metadataTitle(const QVariantMap &metadata, const QString &language)
{
    const auto localization = mapValue(metadata.value(QStringLiteral("localization")));
    if (!localization)
        return std::nullopt;
    const auto entry = mapValue(localization->value(language));
    if (!entry)
        return std::nullopt;
    return stringValue(entry->value(QStringLiteral("title")));
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

CatalogManager &CatalogManager::shared()
{
    static CatalogManager *instance = new CatalogManager();
    return *instance;
}

CatalogManager::CatalogManager(CatalogSession::Configuration session) : m_session(session) {}

CatalogManager::~CatalogManager()
{
    m_alive->store(false);
}

void CatalogManager::setClock(Clock clock)
{
    QMutexLocker lock(&m_cacheLock);
    m_clock = std::move(clock);
}

QDateTime CatalogManager::now() const
{
    QMutexLocker lock(&m_cacheLock);
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

void CatalogManager::fetchData(const QUrl &url, DataCompletion completion, std::optional<qint64> maxBytes)
{
    m_session.get(
        url,
        [alive = m_alive, completion = std::move(completion)](OperationResult<QByteArray> result) {
            Dispatch::main([alive, completion, result = std::move(result)] {
                if (*alive)
                    completion(result);
            });
        },
        maxBytes);
}

std::optional<CatalogManager::Installers> CatalogManager::cachedInstallers(CatalogType type)
{
    QMutexLocker lock(&m_cacheLock);
    const auto entry = m_cache.constFind(type);
    if (entry == m_cache.constEnd())
        return std::nullopt;
    const QDateTime current = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    const double age = double(entry->fetched.msecsTo(current)) / 1000.0;
    if (age < kCacheLifetimeSeconds)
        return entry->installers;
    return std::nullopt; // stale, but kept
}

void CatalogManager::installers(CatalogType type, bool forceRefresh, InstallersCompletion completion)
{
    if (!forceRefresh) {
        if (auto cached = cachedInstallers(type)) {
            Dispatch::main([alive = m_alive, completion = std::move(completion), list = std::move(*cached)] {
                if (*alive)
                    completion(list);
            });
            return;
        }
    }
    fetchInstallers(type, [this, type, completion = std::move(completion)](OperationResult<Installers> result) {
        if (result) {
            const QDateTime fetched = now();
            QMutexLocker lock(&m_cacheLock);
            m_cache.insert(type, CacheEntry{fetched, result.value()});
        }
        completion(result);
    });
}

void CatalogManager::fetchInstallers(CatalogType type, InstallersCompletion completion)
{
    const auto alive = m_alive;
    const QUrl url = catalogURL(type);
    if (!url.isValid() || url.isEmpty()) {
        Dispatch::main([alive, completion = std::move(completion)] {
            if (*alive)
                completion(URLError::make(URLError::badURL));
        });
        return;
    }
    fetchData(url, [this, alive, type, completion = std::move(completion)](OperationResult<QByteArray> data) {
        if (!data) {
            completion(data.error());
            return;
        }
        // A catalog is tens of megabytes: read it off the main thread.
        Dispatch::global(
            [this, alive, type, completion, bytes = data.value()] {
                auto selections = selectProducts(bytes);
                Dispatch::main([this, alive, type, completion, selections = std::move(selections)] {
                    if (!*alive)
                        return;
                    if (!selections) {
                        completion(selections.error());
                        return;
                    }
                    if (selections->isEmpty()) {
                        completion(Installers());
                        return;
                    }
                    // Every product at once; the list is whole when the last
                    // one is in.
                    struct Collection {
                        Installers installers;
                        qsizetype remaining = 0;
                    };
                    auto collection = std::make_shared<Collection>();
                    collection->remaining = selections->size();
                    for (const ProductSelection &selection : *selections) {
                        buildInstaller(selection, [collection, type, completion](CatalogInstaller installer) {
                            collection->installers.append(std::move(installer));
                            if (--collection->remaining == 0)
                                completion(finishList(type, std::move(collection->installers)));
                        });
                    }
                });
            },
            Dispatch::QoS::UserInitiated);
    }, m_maximumCatalogBytes.load());
}

void CatalogManager::buildInstaller(const ProductSelection &selection, std::function<void(CatalogInstaller)> completion)
{
    std::optional<QUrl> metadataURL;
    if (selection.serverMetadataURL)
        if (const auto url = formedURL(*selection.serverMetadataURL))
            metadataURL = upgradeToHTTPS(*url);
    std::optional<QUrl> distributionURL;
    if (const auto text = distributionURLString(selection.distributions))
        if (const auto url = formedURL(*text))
            distributionURL = upgradeToHTTPS(*url);

    const auto finish = [alive = m_alive, selection, completion](std::optional<QByteArray> metadata,
                                                                  std::optional<QByteArray> distribution) {
        Dispatch::global([alive, selection, completion, metadata, distribution] {
            CatalogInstaller installer =
                makeInstaller(selection, metadata, distribution, MacCompatibility::currentMachine());
            Dispatch::main([alive, completion, installer = std::move(installer)] {
                if (*alive)
                    completion(installer);
            });
        });
    };
    // Server metadata first, then the distribution file.
    const auto readDistribution = [this, distributionURL, finish](std::optional<QByteArray> metadata) {
        if (!distributionURL) {
            finish(metadata, std::nullopt);
            return;
        }
        fetchData(
            *distributionURL,
            [metadata, finish](OperationResult<QByteArray> result) {
                finish(metadata, result ? std::optional<QByteArray>(result.value()) : std::nullopt);
            },
            kMaximumProductDocumentBytes);
    };
    if (!metadataURL) {
        readDistribution(std::nullopt);
        return;
    }
    fetchData(
        *metadataURL,
        [readDistribution](OperationResult<QByteArray> result) {
            readDistribution(result ? std::optional<QByteArray>(result.value()) : std::nullopt);
        },
        kMaximumProductDocumentBytes);
}

QUrl CatalogManager::catalogURL(CatalogType type)
{
    QUrl url = AppleServers::current().catalogServer;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + QStringLiteral("/content/catalogs/others/index-") + catalogList(type)
                + QStringLiteral(".merged-1.sucatalog"));
    return url;
}

QUrl CatalogManager::upgradeToHTTPS(const QUrl &url)
{
    if (url.scheme().toLower() != QLatin1String("http"))
        return url;
    if (url.host().isEmpty() || !AppleServers::current().isContentHost(url.host()))
        return url;
    QUrl upgraded = url;
    upgraded.setScheme(QStringLiteral("https"));
    return upgraded.isValid() ? upgraded : url;
}

std::optional<QString> CatalogManager::marketingName(const QString &version)
{
    struct Row {
        const char *prefix;
        const char *title;
    };
    static constexpr Row kRows[] = {
        {"27", "macOS Golden Gate"},  {"26", "macOS Tahoe"},      {"15", "macOS Sequoia"},
        {"14", "macOS Sonoma"},       {"13", "macOS Ventura"},    {"12", "macOS Monterey"},
        {"11", "macOS Big Sur"},      {"10.15", "macOS Catalina"}, {"10.14", "macOS Mojave"},
        {"10.13", "macOS High Sierra"}, {"10.12", "macOS Sierra"}, {"10.11", "OS X El Capitan"},
    };
    for (const Row &row : kRows) {
        const QLatin1String prefix(row.prefix);
        if (version == prefix || version.startsWith(prefix + QLatin1Char('.')))
            return QString::fromLatin1(row.title);
    }
    return std::nullopt;
}

OperationError CatalogManager::unreadablePropertyListError()
{
    return OperationError{QStringLiteral("NSCocoaErrorDomain"), 3840,
                          QStringLiteral("The data couldn’t be read because it isn’t in the correct format.")};
}

OperationResult<QList<CatalogManager::ProductSelection>> CatalogManager::selectProducts(const QByteArray &catalog)
{
    const auto root = Plist::parse(catalog);
    if (!root)
        return unreadablePropertyListError();
    const auto rootMap = mapValue(*root);
    if (!rootMap)
        return URLError::make(URLError::cannotParseResponse);
    const auto products = mapValue(rootMap->value(QStringLiteral("Products")));
    if (!products)
        return URLError::make(URLError::cannotParseResponse);

    QList<ProductSelection> selections;
    for (auto it = products->constBegin(); it != products->constEnd(); ++it) {
        if (const auto product = mapValue(it.value()))
            if (auto selection = selectProduct(it.key(), *product))
                selections.append(std::move(*selection));
    }
    return selections;
}

std::optional<CatalogManager::ProductSelection> CatalogManager::selectProduct(const QString &productKey,
                                                                              const QVariantMap &product)
{
    const auto extended = mapValue(product.value(QStringLiteral("ExtendedMetaInfo")));
    if (!extended || !mapValue(extended->value(QStringLiteral("InstallAssistantPackageIdentifiers"))))
        return std::nullopt;
    const QVariant packagesValue = product.value(QStringLiteral("Packages"));
    if (packagesValue.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<QVariantMap> packages;
    for (const QVariant &package : packagesValue.toList()) {
        const auto map = mapValue(package);
        if (!map)
            return std::nullopt; // not an array of dictionaries
        packages.append(*map);
    }

    ProductSelection selection;
    selection.productKey = productKey;
    selection.extendedMetaInfo = *extended;
    selection.distributions = mapValue(product.value(QStringLiteral("Distributions")));
    selection.serverMetadataURL = stringValue(product.value(QStringLiteral("ServerMetadataURL")));

    const auto modern = std::find_if(packages.cbegin(), packages.cend(), [](const QVariantMap &package) {
        const auto url = stringValue(package.value(QStringLiteral("URL")));
        return url && url->endsWith(kModernPackage);
    });
    if (modern != packages.cend()) {
        if (const auto url = formedURL(modern->value(QStringLiteral("URL")))) {
            selection.url = upgradeToHTTPS(*url);
            selection.size = sizeValue(modern->value(QStringLiteral("Size")));
            if (const auto integrity = formedURL(modern->value(QStringLiteral("IntegrityDataURL"))))
                selection.integrityDataURL = upgradeToHTTPS(*integrity);
            if (const auto digest = stringValue(modern->value(QStringLiteral("Digest"))))
                selection.digestSHA1 = digest->toLower();
            selection.isLegacy = false;
            return selection;
        }
    }

    // An older product: its packages together, described by its
    // distribution file.
    const auto distributionText = distributionURLString(selection.distributions);
    const auto distribution = distributionText ? formedURL(*distributionText) : std::nullopt;
    if (!distribution)
        return std::nullopt;
    for (const QVariantMap &package : packages) {
        if (const auto url = formedURL(package.value(QStringLiteral("URL"))))
            selection.legacyComponents.append(
                CatalogPackageComponent{upgradeToHTTPS(*url), sizeValue(package.value(QStringLiteral("Size")))});
    }
    if (selection.legacyComponents.isEmpty())
        return std::nullopt;
    selection.url = upgradeToHTTPS(*distribution);
    selection.size = 0;
    for (const CatalogPackageComponent &component : selection.legacyComponents)
        selection.size += component.size;
    selection.isLegacy = true;
    return selection;
}

CatalogInstaller CatalogManager::makeInstaller(const ProductSelection &selection,
                                               const std::optional<QByteArray> &serverMetadata,
                                               const std::optional<QByteArray> &distribution,
                                               const MachineFacts &machine)
{
    QString version = kUnknownVersion;
    QString title = kDefaultTitle;
    QString build = selection.productKey;
    std::optional<QString> distributionText;

    if (serverMetadata) {
        const auto parsed = Plist::parse(*serverMetadata);
        if (const auto metadata = parsed ? mapValue(*parsed) : std::nullopt) {
            const QVariant shortVersion = metadata->value(QStringLiteral("CFBundleShortVersionString"));
            if (shortVersion.typeId() == QMetaType::QString)
                version = shortVersion.toString();
            else if (shortVersion.typeId() == QMetaType::LongLong)
                version = QString::number(shortVersion.toLongLong());
            else if (shortVersion.typeId() == QMetaType::Double)
                version = QString::number(shortVersion.toDouble(), 'g', QLocale::FloatingPointShortest);
            else
                version = kUnknownVersion;
            title = metadataTitle(*metadata, QStringLiteral("English"))
                        .value_or(metadataTitle(*metadata, QStringLiteral("en")).value_or(kDefaultTitle));
        }
    }

    if (distribution) {
        if (const auto text = TextDecoding::strictUtf8(*distribution)) {
            distributionText = *text;
            if (title == kDefaultTitle)
                if (const auto found = firstCapture(QStringLiteral("<title>(.*?)</title>"), *text))
                    title = *found;
            // A title that names one of the file's localised strings.
            if (title.startsWith(QLatin1String("SU_"))) {
                const QString pattern = QLatin1Char('"') + QRegularExpression::escape(title)
                                        + QStringLiteral("\"\\s*=\\s*\"(.*?)\";");
                if (const auto found = firstCapture(pattern, *text))
                    title = *found;
            }
            if (version == kUnknownVersion) {
                if (const auto found = firstCapture(QStringLiteral("<key>VERSION</key>\\s*<string>(.*?)</string>"), *text))
                    version = *found;
                else if (const auto attribute = firstCapture(QStringLiteral("versStr=\"(.*?)\""), *text))
                    version = *attribute;
            }
            if (const auto found = firstCapture(QStringLiteral("<key>BUILD</key>\\s*<string>(.*?)</string>"), *text))
                build = *found;
        }
    }

    if (version == kUnknownVersion) {
        if (const auto productVersion = stringValue(selection.extendedMetaInfo.value(QStringLiteral("ProductVersion")))) {
            version = *productVersion;
            if (const auto name = marketingName(version))
                title = *name;
        }
    }
    if (title == kDefaultTitle || title.startsWith(QLatin1String("SU_"))) {
        if (const auto name = marketingName(version))
            title = *name;
    }

    CatalogInstaller installer;
    installer.version = version;
    installer.build = build;
    installer.title = title;
    installer.url = selection.url;
    installer.size = selection.size;
    installer.isLegacy = selection.isLegacy;
    installer.legacyComponents = selection.legacyComponents;
    installer.integrityDataURL = selection.integrityDataURL;
    installer.digestSHA1 = selection.digestSHA1;
    installer.compatibility = MacCompatibility::evaluate(version, distributionText, machine);
    return installer;
}

CatalogManager::Installers CatalogManager::finishList(CatalogType type, Installers collected)
{
    if (type == CatalogType::publicRelease) {
        collected.removeIf([](const CatalogInstaller &installer) {
            return installer.title.contains(QLatin1String("beta"), Qt::CaseInsensitive);
        });
    }
    QSet<QString> seen;
    Installers unique;
    unique.reserve(collected.size());
    for (CatalogInstaller &installer : collected) {
        const QString key = buildKey(installer);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.append(std::move(installer));
    }
    std::stable_sort(unique.begin(), unique.end(), [](const CatalogInstaller &a, const CatalogInstaller &b) {
        return compareVersions(a.version, b.version) > 0;
    });
    return unique;
}

int CatalogManager::compareVersions(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a.at(i)) && isDigit(b.at(j))) {
            // Whole digit runs, as numbers: leading zeros dropped, then the
            // longer run is the larger, else the first differing digit.
            qsizetype runA = i;
            while (i < a.size() && isDigit(a.at(i)))
                ++i;
            qsizetype runB = j;
            while (j < b.size() && isDigit(b.at(j)))
                ++j;
            while (runA < i - 1 && a.at(runA) == QLatin1Char('0'))
                ++runA;
            while (runB < j - 1 && b.at(runB) == QLatin1Char('0'))
                ++runB;
            const qsizetype lengthA = i - runA;
            const qsizetype lengthB = j - runB;
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            const int digits = QStringView(a).mid(runA, lengthA).compare(QStringView(b).mid(runB, lengthB));
            if (digits != 0)
                return digits < 0 ? -1 : 1;
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i).unicode() < b.at(j).unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

QString CatalogManager::buildKey(const CatalogInstaller &installer)
{
    return installer.title + QLatin1Char('|') + installer.version + QLatin1Char('|') + installer.build;
}
