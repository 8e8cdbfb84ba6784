#include "Discovery/InstallerType.h"

QString label(InstallerType type)
{
    switch (type) {
    case InstallerType::bigSurAndLater:
        return QStringLiteral("Big Sur and later (11+)");
    case InstallerType::sierraToCatalina:
        return QStringLiteral("Sierra to Catalina (10.12-10.15)");
    case InstallerType::legacy:
        return QStringLiteral("Legacy (10.9-10.11)");
    case InstallerType::preMavericks:
        return QStringLiteral("Pre-Mavericks (\u226410.8)");
    }
    return QString();
}
