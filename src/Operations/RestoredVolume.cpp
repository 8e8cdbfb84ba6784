#include "Operations/RestoredVolume.h"

#include "Discovery/DiskUtility.h"
#include "Operations/MediaVerifier.h"

#include <QRegularExpression>
#include <QUrl>
#include <QVariantList>

namespace RestoredVolume {

std::optional<QString> deviceFromAsrOutput(const QString &output)
{
    static const QRegularExpression line(
        QStringLiteral("Restored target device is /dev/r?(disk[0-9]+(?:s[0-9]+)*)"));
    const QRegularExpressionMatch match = line.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> volumeNamedOnDisk(const QString &volumeName, const QString &wholeDisk)
{
    const auto list = DiskUtility::runDiskutilPlist({QStringLiteral("list"), QStringLiteral("-plist")});
    if (!list)
        return std::nullopt;
    for (const QVariant &disk : list->value(QStringLiteral("AllDisksAndPartitions")).toList()) {
        const auto volumes = DiskUtility::volumeEntries(disk.toMap());
        if (!volumes)
            continue;
        for (const QVariantMap &volume : *volumes) {
            const QString identifier = volume.value(QStringLiteral("DeviceIdentifier")).toString();
            if (identifier.isEmpty() || volume.value(QStringLiteral("VolumeName")).toString() != volumeName
                || volume.value(QStringLiteral("MountPoint")).toString().isEmpty())
                continue;
            // Another drive may hold a volume of the same name.
            const auto whole = DiskUtility::wholeDisk(identifier);
            if (whole && whole->first == wholeDisk)
                return identifier;
        }
    }
    return std::nullopt;
}

std::optional<QString> identify(const QString &asrOutput, const QString &image,
                                const std::optional<QString> &wholeDisk)
{
    if (const auto device = deviceFromAsrOutput(asrOutput))
        return device;
    if (!wholeDisk)
        return std::nullopt;
    const std::optional<QString> name = MediaVerifier::imageVolumeName(QUrl::fromLocalFile(image));
    if (!name)
        return std::nullopt;
    return volumeNamedOnDisk(*name, *wholeDisk);
}

} // namespace RestoredVolume
