#pragma once

#include "Discovery/InstallerCacheEntry.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The process-wide cache of installer analyses, kept in memory and in the
// user-defaults store under "FernolithInstallerCacheV2" (one JSON object:
// bundle path -> entry). The stored value is read once, on first use, with
// entries of vanished bundles dropped; it is rewritten whole after every
// store and never cleared. Every operation is synchronous and safe from any
// thread.
namespace InstallerCacheManager {

// The entry for `path` when its modification date is exactly `modDate`.
std::optional<InstallerCacheEntry> cachedEntry(const QString &path, const QDateTime &modDate);

// Files the entry under its path, replacing any other, and persists the
// whole cache. Stores never overtake each other: the value persisted last
// is the newest state of the cache.
void store(const InstallerCacheEntry &entry);

// Forgets the in-memory cache so that the next use reads the stored value
// again, as a new process would (tests).
void discardMemoryCache();

} // namespace InstallerCacheManager
