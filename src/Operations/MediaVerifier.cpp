#include "Operations/MediaVerifier.h"

#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/ProgressManager.h"
#include "Services/UnifiedCommandExecutor.h"

#include <QDir>
#include <QFileInfo>

namespace MediaVerifier {

namespace {

const QString kBootLoader = QStringLiteral("System/Library/CoreServices/boot.efi");

bool existsOnVolume(const QString &mountPoint, const QString &relative)
{
    return QFileInfo::exists(SystemPaths::map(mountPoint + QLatin1Char('/') + relative));
}

// The installer applications at the top of the volume, in listing order; a
// folder that cannot be listed holds none.
QStringList installerApplications(const QString &mountPoint)
{
    const QDir volume(SystemPaths::map(mountPoint));
    const QStringList entries = volume.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::Name);
    QStringList apps;
    for (const QString &name : entries)
        if (name.startsWith(QLatin1String("Install")) && name.endsWith(QLatin1String(".app")))
            apps.append(name);
    return apps;
}

} // namespace

Result checkDrive(const QString &mountPoint)
{
    if (!QFileInfo::exists(SystemPaths::map(mountPoint)))
        return {false, QStringLiteral("The volume isn't mounted at ") + mountPoint};

    const QStringList apps = installerApplications(mountPoint);
    const bool hasBootLoader = existsOnVolume(mountPoint, kBootLoader);
    if (apps.isEmpty()) {
        if (hasBootLoader)
            return {true, QStringLiteral("Boot files present")};
        return {false, QStringLiteral("No macOS installer or boot files were found on the drive")};
    }

    const QString app = apps.first();
    if (!existsOnVolume(mountPoint, app + QStringLiteral("/Contents/Info.plist")))
        return {false, app + QStringLiteral(" on the drive is incomplete (no Info.plist)")};

    bool hasPayload = existsOnVolume(mountPoint, QStringLiteral("BaseSystem.dmg"));
    for (const char *image : {"SharedSupport.dmg", "InstallESD.dmg", "BaseSystem.dmg"})
        hasPayload = hasPayload
            || existsOnVolume(mountPoint, app + QStringLiteral("/Contents/SharedSupport/") + QLatin1String(image));
    if (!hasPayload)
        return {false, app + QStringLiteral(" on the drive is missing its installer payload")};

    if (hasBootLoader)
        return {true, QStringLiteral("Installer and boot files present")};
    return {false, QStringLiteral("The drive has the installer but no boot files (boot.efi)")};
}

std::optional<QString> payloadImage(const QString &mountPoint)
{
    for (const QString &app : installerApplications(mountPoint)) {
        for (const char *image : {"SharedSupport.dmg", "InstallESD.dmg"}) {
            const QString path = mountPoint + QLatin1Char('/') + app + QStringLiteral("/Contents/SharedSupport/")
                + QLatin1String(image);
            if (QFileInfo::exists(SystemPaths::map(path)))
                return path;
        }
    }
    return std::nullopt;
}

Result readBack(const QString &mountPoint, ProgressManager *task, std::function<void(const QString &)> progress)
{
    const std::optional<QString> image = payloadImage(mountPoint);
    if (!image)
        return {true, QStringLiteral("No checksummed installer image to read back (older installer)")};

    const auto result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("hdiutil verify -puppetstrings ") + Shell::quote(*image),
        UnifiedCommandExecutor::CommandType::shell(), task, std::move(progress));
    if (result.status == 0)
        return {true, QStringLiteral("Installer image read back and checksum verified")};
    return {false, QStringLiteral("The installer image on the drive failed its checksum — the drive may be faulty")};
}

bool detach(const QString &mountPoint)
{
    return UnifiedCommandExecutor::executeAndWait(
               QStringLiteral("hdiutil detach ") + Shell::quote(mountPoint) + QStringLiteral(" -force"),
               UnifiedCommandExecutor::CommandType::shell(), nullptr, [](const QString &) {})
               .status
        == 0;
}

QString sha256Hex(const QByteArray &digest)
{
    QString text;
    text.reserve(digest.size() * 2);
    for (const char byte : digest)
        text += QStringLiteral("%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0'));
    return text;
}

} // namespace MediaVerifier
