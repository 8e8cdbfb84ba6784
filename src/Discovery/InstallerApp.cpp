/*
 * Builds an installer record from an app bundle's URL and answers questions about it. `init` reads
 * the bundle's Info.plist and passes the bundle's path and modification date to the metadata
 * cache. On a miss it takes the name and version from the plist, picks a build and system-version
 * source by installer type, measures the bundle and stores the result. Files are always reached
 * through `SystemPaths::map` of the URL's path, while the cache and the logs use the URL's own
 * path. Records sort oldest first with `operator<` and newest first with `newestFirst`; both break
 * ties by name.
 */
#include "Discovery/InstallerApp.h"

#include "Discovery/InstallerCacheManager.h"
#include "Discovery/InstallerVersionRules.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/Workspace.h"
#include "Services/Utilities.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QPixmap>

#include <sys/stat.h>

#include <algorithm>

namespace {

// A missing key and a value of another type (a number, say) both give an empty string, so callers
// that must tell absence from an empty value ask `hasInfoString` first.
QString infoString(const QVariantMap &plist, const char *key)
{
    const QVariant value = plist.value(QString::fromLatin1(key));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

bool hasInfoString(const QVariantMap &plist, const char *key)
{
    return plist.value(QString::fromLatin1(key)).typeId() == QMetaType::QString;
}

// The first present string of the keys, else "Unknown".
QString infoStringOrUnknown(const QVariantMap &plist, std::initializer_list<const char *> keys)
{
    // Keys are tried in the given order, and the first one holding a string wins even when that
    // string is empty.
    for (const char *key : keys) {
        if (hasInfoString(plist, key))
            return infoString(plist, key);
    }
    return QStringLiteral("Unknown");
}

// The bundle directory's own modification date (the link's, for a link),
// to the millisecond; the distant past when it cannot be read.
QDateTime bundleModificationDate(const QString &path)
{
    // `lstat` rather than `stat`, so a linked bundle is dated by the link itself; this date is
    // what the cache entry is matched against.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return InstallerCacheEntry::distantPast();
#ifdef __APPLE__
    const auto &stamp = info.st_mtimespec;
#else
    const auto &stamp = info.st_mtim;
#endif
    // Nanoseconds are cut, not rounded, to milliseconds: 1 s and 999999999 ns gives 1999 ms.
    const qint64 msecs = static_cast<qint64>(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// Gigabytes only, decimal units, at most two fraction digits.
QString gigabytes(qint64 bytes)
{
    // 5000000000 bytes gives "5.00", trimmed to "5 GB". 12345678901 gives "12.35 GB". The US
    // English locale adds group separators, so 1234 GB reads "1,234 GB".
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    QString number = locale.toString(static_cast<double>(bytes) / 1e9, 'f', 2);
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    // A small negative count such as -1 formats as "-0.00" and trims to "-0", which is shown as
    // "0".
    if (number == QLatin1String("-0"))
        number = QStringLiteral("0");
    return number + QStringLiteral(" GB");
}

QString formatSortable(const InstallerApp::SortableVersion &version)
{
    QStringList parts;
    for (qint64 value : version)
        parts.append(QString::number(value));
    // A version of 10, 15, 7 is written "[10, 15, 7]".
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

InstallerApp::InstallerApp(QUuid id, QUrl url, QString name, QString version, QString buildNumber,
                           QString macOSVersion, SortableVersion sortableVersion, qint64 size, QIcon icon,
                           InstallerSource source)
    : m_id(id)
    , m_url(std::move(url))
    , m_name(std::move(name))
    , m_version(std::move(version))
    , m_buildNumber(std::move(buildNumber))
    , m_macOSVersion(std::move(macOSVersion))
    , m_sortableVersion(std::move(sortableVersion))
    , m_size(size)
    , m_icon(std::move(icon))
    , m_source(source)
{
}

std::optional<InstallerApp> InstallerApp::init(const QUrl &url, InstallerSource source)
{
    // Each call makes a fresh id, so analysing the same bundle twice gives records with different
    // ids.
    const QUuid id = QUuid::createUuid();
    const QString path = url.toLocalFile();
    const QString filePath = SystemPaths::map(path);
    Utilities::logInfo(QStringLiteral("Analyzing installer at: ") + SystemPaths::unmap(path));

    const QDateTime modDate = bundleModificationDate(filePath);

    std::optional<QVariantMap> infoPlist;
    const QString infoPath = filePath + QStringLiteral("/Contents/Info.plist");
    QString infoError;
    // The plist is read even when the cache will answer, because `loadIcon` needs its icon key.
    if (const auto value = Plist::readFile(infoPath, &infoError); value && value->typeId() == QMetaType::QVariantMap)
        infoPlist = value->toMap();

    QString name, version, buildNumber, macOSVersion;
    std::optional<qint64> cachedSize;
    // On a cache hit the name, version, build, system version and size all come from the entry and
    // the plist is not consulted for them.
    if (const auto cached = InstallerCacheManager::cachedEntry(path, modDate)) {
        Utilities::logDefault(QStringLiteral("Loaded metadata from cache for: ") + cached->name);
        name = cached->name;
        version = cached->version;
        buildNumber = cached->buildNumber;
        macOSVersion = cached->macOSVersion;
        cachedSize = cached->size;
    } else {
        if (!infoPlist) {
            Utilities::logError(QStringLiteral("Failed to load Info.plist"));
            // The second message appears only when the file exists and the reader gave a reason,
            // so a missing plist and an unreadable one are logged differently.
            if (!infoError.isEmpty() && QFileInfo::exists(infoPath))
                Utilities::logError(QStringLiteral("Info.plist is unreadable: ") + infoError);
            return std::nullopt;
        }
        const QVariantMap &info = *infoPlist;
        if (hasInfoString(info, "CFBundleDisplayName"))
            name = infoString(info, "CFBundleDisplayName");
        else if (hasInfoString(info, "CFBundleName"))
            name = infoString(info, "CFBundleName");
        else {
            Utilities::logError(QStringLiteral("Failed to extract name from Info.plist"));
            return std::nullopt;
        }
        if (!hasInfoString(info, "CFBundleShortVersionString")) {
            Utilities::logError(QStringLiteral("Failed to extract version from Info.plist"));
            return std::nullopt;
        }
        version = infoString(info, "CFBundleShortVersionString");
        Utilities::logInfo(QStringLiteral("Installer Name: ") + name);
        Utilities::logInfo(QStringLiteral("Installer Version: ") + version);

        // The type decides where the build and system version come from. Every branch ends with a
        // value, falling back to Info.plist keys or "Unknown" when its preferred source fails.
        const InstallerType type = determineInstallerType(info, name);
        Utilities::logInfo(QStringLiteral("Installer Type: ") + label(type));

        switch (type) {
        case InstallerType::legacy:
        case InstallerType::preMavericks:
            Utilities::logInfo(QStringLiteral("Using legacy Info.plist extraction method"));
            buildNumber = infoStringOrUnknown(info, {"DTPlatformBuild"});
            macOSVersion = infoStringOrUnknown(info, {"DTPlatformVersion"});
            Utilities::logInfo(QStringLiteral("Build: %1, Version: %2").arg(buildNumber, macOSVersion));
            break;
        case InstallerType::sierraToCatalina:
            Utilities::logInfo(QStringLiteral("Using DTSDKBuild and InstallInfo.plist extraction method"));
            buildNumber = infoStringOrUnknown(info, {"DTSDKBuild", "DTPlatformBuild"});
            if (const auto fromInstallInfo = installInfoVersion(url)) {
                macOSVersion = *fromInstallInfo;
                Utilities::logDefault(QStringLiteral("Version from InstallInfo.plist: ") + macOSVersion);
            } else {
                macOSVersion = infoStringOrUnknown(info, {"DTPlatformVersion"});
                Utilities::logError(QStringLiteral("InstallInfo.plist extraction failed, using Info.plist: ")
                                    + macOSVersion);
            }
            Utilities::logInfo(QStringLiteral("Build Number: ") + buildNumber);
            break;
        case InstallerType::bigSurAndLater:
            Utilities::logInfo(QStringLiteral("Using SharedSupport.dmg XML extraction method"));
            if (const auto fromImage = readSharedSupportVersion(url)) {
                buildNumber = fromImage->first;
                macOSVersion = fromImage->second;
                Utilities::logDefault(
                    QStringLiteral("Extracted from XML - Build: %1, Version: %2").arg(buildNumber, macOSVersion));
            } else {
                Utilities::logError(QStringLiteral("XML extraction failed, falling back to Info.plist"));
                buildNumber = infoStringOrUnknown(info, {"DTPlatformBuild"});
                macOSVersion = infoStringOrUnknown(info, {"DTPlatformVersion"});
                Utilities::logInfo(
                    QStringLiteral("From Info.plist - Build: %1, Version: %2").arg(buildNumber, macOSVersion));
            }
            break;
        }
    }

    SortableVersion sortable;
    // The sortable version is not cached. It is derived again on every call, from the system
    // version when that parses and otherwise from the name.
    if (const auto fromVersion = sortableVersionFromVersion(macOSVersion))
        sortable = *fromVersion;
    else
        sortable = sortableVersionFromName(name);
    Utilities::logInfo(QStringLiteral("Sortable Version: ") + formatSortable(sortable));

    // When the plist could not be read (possible on a cache hit), an empty map sends `loadIcon`
    // straight to the workspace icon.
    const QIcon icon = loadIcon(url, infoPlist.value_or(QVariantMap()));

    qint64 size = 0;
    // The bundle is measured and the cache written only on a miss, after the whole analysis has
    // succeeded.
    if (cachedSize) {
        size = *cachedSize;
    } else {
        size = bundleSize(url);
        InstallerCacheManager::store(
            InstallerCacheEntry{path, modDate, name, version, buildNumber, macOSVersion, size});
    }

    Utilities::logInfo(QStringLiteral("Installer Size: ") + gigabytes(size));
    Utilities::logDefault(QStringLiteral("Successfully initialized installer: ") + name);
    Utilities::logInfo(QStringLiteral("---"));
    return InstallerApp(id, url, name, version, buildNumber, macOSVersion, sortable, size, icon, source);
}

QIcon InstallerApp::loadIcon(const QUrl &url, const QVariantMap &infoPlist)
{
    const QString filePath = SystemPaths::map(url.toLocalFile());
    if (hasInfoString(infoPlist, "ProductPageIconFile")) {
        QString iconFile = infoString(infoPlist, "ProductPageIconFile");
        // A name given without its extension, such as "ProductPageIcon", becomes
        // "ProductPageIcon.icns".
        if (!iconFile.endsWith(QLatin1String(".icns")))
            iconFile += QStringLiteral(".icns");
        // An .icns holds the same picture at several sizes: keep them all.
        QImageReader reader(filePath + QStringLiteral("/Contents/Resources/") + iconFile);
        QIcon icon;
        // A reader that cannot count its images reports 0, so at least one read is always tried.
        const int count = std::max(reader.imageCount(), 1);
        for (int i = 0; i < count; ++i) {
            // Stops at the first entry the reader cannot reach; the sizes already collected are
            // kept.
            if (i > 0 && !reader.jumpToImage(i))
                break;
            // An entry Qt cannot decode (JPEG 2000, say) leaves the others.
            const QImage image = reader.read();
            if (!image.isNull())
                icon.addPixmap(QPixmap::fromImage(image));
        }
        // When no entry decoded, the workspace's icon for the bundle is used instead.
        if (!icon.isNull())
            return icon;
    }
    return Workspace::iconForFile(filePath);
}

qint64 InstallerApp::bundleSize(const QUrl &url)
{
    qint64 total = 0;
    // Hidden and system entries are included. Links are not followed, so a link counts with its
    // own size.
    QDirIterator it(SystemPaths::map(url.toLocalFile()),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray item = QFile::encodeName(it.next());
        struct stat info {};
        // Directories are skipped and entries that cannot be examined are ignored, so the sum
        // covers the logical sizes of files and links only.
        if (::lstat(item.constData(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        total += static_cast<qint64>(info.st_size);
    }
    return total;
}

bool InstallerApp::isPreMavericks() const
{
    // For 10.x versions the minor number decides: "10.8.5" gives minor 8 and so true. Other
    // majors, or an unparsable minor, fall through to the name words.
    if (majorVersion(m_macOSVersion) == 10) {
        if (const auto minor = InstallerVersionRules::minorNumber(m_macOSVersion))
            return *minor < 9;
    }
    const QString lowerName = m_name.toLower();
    for (const char *word : {"mountain lion", "lion", "snow leopard", "leopard", "tiger"}) {
        if (lowerName.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

std::optional<QString> InstallerApp::installESDPath() const
{
    // Existence is checked on the mapped path, but the returned path is in the record's own form.
    const QString esd = path() + QStringLiteral("/Contents/SharedSupport/InstallESD.dmg");
    if (QFileInfo::exists(SystemPaths::map(esd)))
        return esd;
    return std::nullopt;
}

InstallerApp InstallerApp::atRealPath() const
{
    // A copy is made only when the resolved, mapped path differs and is a directory. Its id, name
    // and every other field stay as they were.
    const QString real = SystemPaths::map(SystemPaths::resolved(path()));
    if (real == path() || !QFileInfo(real).isDir())
        return *this;
    InstallerApp copy = *this;
    copy.m_url = QUrl::fromLocalFile(real);
    return copy;
}

bool InstallerApp::isSierraOrEarlier() const
{
    // "10.12.6" gives minor 12 and so true, while "10.13" gives false. The word checks below run
    // only when that test cannot decide.
    if (m_macOSVersion.startsWith(QLatin1String("10."))) {
        if (const auto minor = InstallerVersionRules::minorNumber(m_macOSVersion))
            return *minor < 13;
    }
    const QString lowerName = m_name.toLower();
    const QString lowerVersion = m_version.toLower();
    auto mentions = [&](const char *word) {
        return lowerName.contains(QLatin1String(word)) || lowerVersion.contains(QLatin1String(word));
    };
    // "sierra" alone, not as part of "high sierra" (10.13).
    if (!lowerName.contains(QLatin1String("high sierra")) && mentions("sierra"))
        return true;
    // These words are matched in both the name and the version, as plain substrings.
    for (const char *word : {"el capitan", "yosemite", "mavericks", "10.9", "10.10", "10.11", "10.12"}) {
        if (mentions(word))
            return true;
    }
    return false;
}

bool InstallerApp::operator<(const InstallerApp &other) const
{
    // Ascending by sortable version, then by name, so a sorted list ends with the newest.
    const int order = compareVersions(m_sortableVersion, other.m_sortableVersion);
    if (order != 0)
        return order < 0;
    return compareNames(m_name, other.m_name) < 0;
}

// Names are compared in NFC, so composed and decomposed spellings of the same accent compare
// equal.
int InstallerApp::compareNames(const QString &left, const QString &right)
{
    // UTF-16 units would put U+E000…U+FFFF after the surrogate pairs of
    // higher scalars; decoded scalars keep the order of their values.
    const QList<uint> a = left.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> b = right.normalized(QString::NormalizationForm_C).toUcs4();
    const auto [ia, ib] = std::mismatch(a.cbegin(), a.cend(), b.cbegin(), b.cend());
    if (ia != a.cend() && ib != b.cend())
        return *ia < *ib ? -1 : 1;
    if (ia == a.cend() && ib == b.cend())
        return 0;
    // When one name is a prefix of the other, the shorter sorts first: "Install macOS" comes
    // before "Install macOS X".
    return ia == a.cend() ? -1 : 1;
}

bool InstallerApp::newestFirst(const InstallerApp &a, const InstallerApp &b)
{
    // Exactly the reverse of `operator<`, names included, so equal versions list names in
    // descending order.
    const int version = compareVersions(a.m_sortableVersion, b.m_sortableVersion);
    if (version != 0)
        return version > 0;
    return compareNames(a.m_name, b.m_name) > 0;
}

size_t qHash(const InstallerApp &installer, size_t seed) noexcept
{
    // Only the URL is hashed, so two records for the same URL hash alike whatever their ids.
    return qHash(installer.url(), seed);
}
