#include "Discovery/InstallerCacheManager.h"

#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

namespace InstallerCacheManager {
namespace {

using Cache = QHash<QString, InstallerCacheEntry>;

// Guards the in-memory cache. Held only for the dictionary work (and the
// first read of the stored value), never while encoding or writing.
QMutex &cacheLock()
{
    static QMutex lock;
    return lock;
}

// Serialises the persisting of snapshots: a store takes this before it
// copies the cache and keeps it until its copy is written, so an older
// snapshot can never land after a newer one. Always taken before the cache
// lock, never inside it.
QMutex &writeLock()
{
    static QMutex lock;
    return lock;
}

std::optional<Cache> memoryCache; // guarded by cacheLock()

Cache decodeStored()
{
    const auto data = UserDefaults::standard().data(AppSettings::Keys::installerCache);
    if (!data)
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject object = document.object();
    Cache decoded;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isObject())
            return {};
        auto entry = InstallerCacheEntry::fromJson(it.value().toObject());
        if (!entry)
            return {}; // one bad entry spoils the whole value
        decoded.insert(it.key(), *entry);
    }
    Cache kept;
    for (auto it = decoded.constBegin(); it != decoded.constEnd(); ++it) {
        if (QFileInfo::exists(SystemPaths::map(it.key())))
            kept.insert(it.key(), it.value());
    }
    return kept;
}

// The caller holds cacheLock().
Cache &loadCache()
{
    if (!memoryCache)
        memoryCache = decodeStored();
    return *memoryCache;
}

} // namespace

std::optional<InstallerCacheEntry> cachedEntry(const QString &path, const QDateTime &modDate)
{
    QMutexLocker lock(&cacheLock());
    const Cache &cache = loadCache();
    const auto it = cache.constFind(path);
    if (it == cache.constEnd() || it->modDate != modDate)
        return std::nullopt;
    return *it;
}

void store(const InstallerCacheEntry &entry)
{
    QMutexLocker writing(&writeLock());
    Cache snapshot;
    {
        QMutexLocker lock(&cacheLock());
        Cache &cache = loadCache();
        cache.insert(entry.path, entry);
        snapshot = cache;
    }
    QJsonObject object;
    for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it)
        object.insert(it.key(), it.value().toJson());
    UserDefaults::standard().setData(AppSettings::Keys::installerCache,
                                     QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void discardMemoryCache()
{
    QMutexLocker writing(&writeLock());
    QMutexLocker lock(&cacheLock());
    memoryCache.reset();
}

} // namespace InstallerCacheManager
