#include "Services/DriveNames.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

bool shareAny(const QStringList &a, const QStringList &b)
{
    return std::any_of(a.cbegin(), a.cend(), [&](const QString &name) { return b.contains(name); });
}

} // namespace

bool DriveNames::isSameDrive(const DriveNames &other) const
{
    // A name one of them had may since have passed to another drive.
    if (!physicalDisks.isEmpty() && !other.physicalDisks.isEmpty())
        return shareAny(physicalDisks, other.physicalDisks);
    return shareAny(wholeDisks, other.wholeDisks);
}

QString DriveNames::wholeDiskOf(const QString &deviceIdentifier)
{
    static const QRegularExpression pattern(QStringLiteral("^disk[0-9]+"));
    const QRegularExpressionMatch match = pattern.match(deviceIdentifier);
    return match.hasMatch() ? match.captured(0) : deviceIdentifier;
}

DriveNames DriveNames::ofDevice(const QString &deviceIdentifier)
{
    return {{wholeDiskOf(deviceIdentifier)}, {}};
}
