#pragma once

#include "Discovery/InstallerSource.h"
#include "Discovery/InstallerType.h"

#include <QHashFunctions>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <optional>
#include <utility>

// One macOS installer application found on disk ("Install macOS ….app"),
// as one analysis of its bundle saw it. A value: set once, never changed,
// cheap to copy (every field is implicitly shared or small). Two records
// are equal, and hash alike, when their bundle URLs are equal; they sort
// by the macOS version they install (oldest first), then by name.
class InstallerApp
{
public:
    // Always four numbers from the producers below: major, minor, patch,
    // fourth. The comparison takes lists of any length.
    using SortableVersion = QList<qint64>;
    // Build number and macOS version.
    using BuildAndVersion = std::pair<QString, QString>;

    // An empty record (containers and QVariant need one); not the result of
    // any analysis.
    InstallerApp() = default;
    // Every field, in order, as an analysis would set them.
    InstallerApp(QUuid id, QUrl url, QString name, QString version, QString buildNumber,
                 QString macOSVersion, SortableVersion sortableVersion, qint64 size, QIcon icon,
                 InstallerSource source);

    // Analyses the bundle at `url`. Synchronous on the caller's thread: on a
    // cache miss for an installer of macOS 11 or later it attaches the
    // bundle's Shared Support image with hdiutil and waits, so callers that
    // must stay responsive call it off the main thread. Nothing when the
    // bundle is not a readable application (no Info.plist, no name, no
    // version). Safe to run on several threads at once.
    static std::optional<InstallerApp> init(const QUrl &url, InstallerSource source);

    // A new random UUID for every analysis.
    QUuid id() const { return m_id; }
    // The bundle.
    QUrl url() const { return m_url; }
    // The bundle's path as given by its URL.
    QString path() const { return m_url.toLocalFile(); }
    // "CFBundleDisplayName", else "CFBundleName".
    QString name() const { return m_name; }
    // The installer application's own version ("CFBundleShortVersionString").
    QString version() const { return m_version; }
    // Build number of the macOS it installs, or "Unknown".
    QString buildNumber() const { return m_buildNumber; }
    // Dotted version of the macOS it installs, or "Unknown".
    QString macOSVersion() const { return m_macOSVersion; }
    SortableVersion sortableVersion() const { return m_sortableVersion; }
    // Bytes of all files inside the bundle; 0 when it cannot be listed.
    qint64 size() const { return m_size; }
    QIcon icon() const { return m_icon; }
    InstallerSource source() const { return m_source; }

    // Installs OS X 10.8 or older: such installers are restored from
    // InstallESD.dmg with asr instead of createinstallmedia.
    bool isPreMavericks() const;
    // ".../Contents/SharedSupport/InstallESD.dmg" of the bundle (in the
    // form of `path()`) when that file exists.
    std::optional<QString> installESDPath() const;
    // Installs macOS 10.12 or older: createinstallmedia then needs
    // "--applicationpath".
    bool isSierraOrEarlier() const;
    // The same record at the bundle's real path (links and ".." resolved),
    // so that its tool and files are read where they lie even once a link
    // on the way is gone (erased with the drive that held it). Unchanged
    // when the bundle isn't found there.
    InstallerApp atRealPath() const;

    // Names in their order: the Unicode scalar values of the NFC forms, one
    // by one (case-sensitive, not localised: "Z" before "a"). Negative when
    // left comes first, 0 when equal, positive otherwise.
    static int compareNames(const QString &left, const QString &right);
    // The order in which installers are listed: a before b when a installs a
    // higher version, or the same version under a greater name (the reverse
    // of operator<). False both ways for equal version and name, so a stable
    // sort keeps copies of one installer in their order. The one definition:
    // every list of installers sorted newest first uses it.
    static bool newestFirst(const InstallerApp &a, const InstallerApp &b);

    bool operator==(const InstallerApp &other) const { return m_url == other.m_url; }
    bool operator!=(const InstallerApp &other) const { return !(*this == other); }
    bool operator<(const InstallerApp &other) const;
    bool operator>(const InstallerApp &other) const { return other < *this; }
    bool operator<=(const InstallerApp &other) const { return !(other < *this); }
    bool operator>=(const InstallerApp &other) const { return !(*this < other); }

    // --- Generation and version rules (pure; any thread) ---

    // The generation from the Info.plist's "DTPlatformVersion" and the name;
    // leaves a trail of log lines.
    static InstallerType determineInstallerType(const QVariantMap &infoPlist, const QString &name);
    // The first "."-separated component (empty ones dropped) when it is a
    // decimal integer.
    static std::optional<qint64> majorVersion(const QString &version);
    // Nothing when the text holds no ".".
    static std::optional<SortableVersion> sortableVersionFromVersion(const QString &version);
    // From a number of 10 or more, else a release name, among the name's
    // words; all zeros when neither is there.
    static SortableVersion sortableVersionFromName(const QString &name);
    // Negative when left is lower, 0 when equal, positive when higher;
    // missing positions count as 0.
    static int compareVersions(const SortableVersion &left, const SortableVersion &right);

    // --- Routines of the analysis ---

    // The product icon named by "ProductPageIconFile", else the icon the
    // desktop shows for the bundle.
    static QIcon loadIcon(const QUrl &url, const QVariantMap &infoPlist);
    // Logical bytes of every non-folder item below the bundle; 0 when it
    // cannot be listed.
    static qint64 bundleSize(const QUrl &url);

    // --- Build and version sources other than the Info.plist ---

    // Attaches "Contents/SharedSupport/SharedSupport.dmg" read-only, reads
    // its MobileAsset XML and detaches it again, whatever happens between.
    static std::optional<BuildAndVersion> readSharedSupportVersion(const QUrl &url);
    // "System Image Info" / "version" of "Contents/SharedSupport/InstallInfo.plist".
    static std::optional<QString> installInfoVersion(const QUrl &url);
    // Runs "hdiutil attach -plist -nobrowse -noverify -readonly -mountrandom
    // <temporary folder> <image>"; the mount point (a macOS path) it reports.
    static std::optional<QString> mountDiskImage(const QString &imagePath);
    // Runs "hdiutil detach <mount point> -force"; failures are logged only.
    static void unmountDiskImage(const QString &mountPoint);
    // The "Build" and "OSVersion" strings of a MobileAsset XML file; the
    // version is "Unknown" when only the build is there.
    static std::optional<BuildAndVersion> parseMobileAssetXML(const QString &path);

private:
    QUuid m_id;
    QUrl m_url;
    QString m_name;
    QString m_version;
    QString m_buildNumber;
    QString m_macOSVersion;
    SortableVersion m_sortableVersion;
    qint64 m_size = 0;
    QIcon m_icon;
    InstallerSource m_source = InstallerSource::other;
};

size_t qHash(const InstallerApp &installer, size_t seed = 0) noexcept;

Q_DECLARE_METATYPE(InstallerApp)
