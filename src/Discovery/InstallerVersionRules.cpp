#include "Discovery/InstallerVersionRules.h"

#include "Discovery/InstallerApp.h"
#include "Services/Utilities.h"

#include <limits>

namespace InstallerVersionRules {

std::optional<qint64> decimalInteger(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated towards the negative side, which holds one more value.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

QStringList nonEmptyComponents(const QString &version)
{
    return version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
}

std::optional<qint64> minorNumber(const QString &version)
{
    const QStringList parts = nonEmptyComponents(version);
    if (parts.size() < 2)
        return std::nullopt;
    return decimalInteger(parts.at(1));
}

} // namespace InstallerVersionRules

namespace {

using InstallerVersionRules::decimalInteger;

struct NameWord {
    const char *word;
    InstallerType type;
};

// Whole table after whole table, each in row order: the first word the name
// contains decides.
const NameWord kNameWords[] = {
    {"golden gate", InstallerType::bigSurAndLater},
    {"goldengate", InstallerType::bigSurAndLater},
    {"tahoe", InstallerType::bigSurAndLater},
    {"sequoia", InstallerType::bigSurAndLater},
    {"sonoma", InstallerType::bigSurAndLater},
    {"ventura", InstallerType::bigSurAndLater},
    {"monterey", InstallerType::bigSurAndLater},
    {"big sur", InstallerType::bigSurAndLater},
    {"bigsur", InstallerType::bigSurAndLater},
    {"sierra", InstallerType::sierraToCatalina},
    {"high sierra", InstallerType::sierraToCatalina},
    {"mojave", InstallerType::sierraToCatalina},
    {"catalina", InstallerType::sierraToCatalina},
    {"mountain lion", InstallerType::preMavericks},
    {"lion", InstallerType::preMavericks},
    {"snow leopard", InstallerType::preMavericks},
    {"leopard", InstallerType::preMavericks},
    {"tiger", InstallerType::preMavericks},
};

struct ReleaseWord {
    const char *word;
    qint64 major;
    qint64 minor;
};

// Whole words of an installer's name and the release they stand for. For a
// two-word release name the first word is enough.
const ReleaseWord kReleaseWords[] = {
    {"goldengate", 27, 0}, {"golden", 27, 0},   {"tahoe", 26, 0},     {"sequoia", 15, 0},
    {"sonoma", 14, 0},     {"ventura", 13, 0},  {"monterey", 12, 0},  {"bigsur", 11, 0},
    {"big", 11, 0},        {"catalina", 10, 15}, {"mojave", 10, 14},  {"highsierra", 10, 13},
    {"high", 10, 13},      {"sierra", 10, 12},  {"elcapitan", 10, 11}, {"el", 10, 11},
    {"yosemite", 10, 10},  {"mavericks", 10, 9}, {"mountain", 10, 8}, {"lion", 10, 7},
    {"snow", 10, 6},       {"leopard", 10, 5},  {"tiger", 10, 4},
};

QString typeShortLabel(InstallerType type)
{
    switch (type) {
    case InstallerType::bigSurAndLater:
        return QStringLiteral("Big Sur to Tahoe");
    case InstallerType::sierraToCatalina:
        return QStringLiteral("Sierra to Catalina");
    case InstallerType::legacy:
        return QStringLiteral("Legacy");
    case InstallerType::preMavericks:
        return QStringLiteral("Pre-Mavericks");
    }
    return QString();
}

} // namespace

InstallerType InstallerApp::determineInstallerType(const QVariantMap &infoPlist, const QString &name)
{
    const QVariant platformVersion = infoPlist.value(QStringLiteral("DTPlatformVersion"));
    const QString version = platformVersion.typeId() == QMetaType::QString ? platformVersion.toString()
                                                                           : QStringLiteral("Unknown");
    const QString lowerName = name.toLower();

    Utilities::logInfo(QStringLiteral("Determining installer type..."));
    Utilities::logInfo(QStringLiteral("   Version string: ") + version);
    Utilities::logInfo(QStringLiteral("   App name: ") + name);

    auto decided = [](InstallerType type) {
        Utilities::logInfo(QStringLiteral("   \u2713 Type: ") + typeShortLabel(type));
        return type;
    };

    if (version.startsWith(QLatin1String("10."))) {
        if (const auto minor = InstallerVersionRules::minorNumber(version)) {
            Utilities::logInfo(QStringLiteral("   Detected 10.x version: 10.") + QString::number(*minor));
            if (*minor >= 12 && *minor <= 15)
                return decided(InstallerType::sierraToCatalina);
            if (*minor >= 9 && *minor <= 11)
                return decided(InstallerType::legacy);
            if (*minor <= 8)
                return decided(InstallerType::preMavericks);
            // 10.16 and later name macOS 11 and later: the major number
            // below does not decide either, so the name will.
        }
    }

    if (const auto major = majorVersion(version)) {
        Utilities::logInfo(QStringLiteral("   Detected major version: ") + QString::number(*major));
        if (*major >= 11)
            return decided(InstallerType::bigSurAndLater);
    }

    for (const NameWord &row : kNameWords) {
        const QString word = QString::fromUtf8(row.word);
        if (lowerName.contains(word)) {
            Utilities::logInfo(QStringLiteral("   Name match '") + word + QStringLiteral("' \u2192 Type: ")
                               + typeShortLabel(row.type));
            return row.type;
        }
    }
    Utilities::logError(QStringLiteral("   No match found, defaulting to Legacy"));
    return InstallerType::legacy;
}

std::optional<qint64> InstallerApp::majorVersion(const QString &version)
{
    const QStringList parts = InstallerVersionRules::nonEmptyComponents(version);
    if (parts.isEmpty())
        return std::nullopt;
    return decimalInteger(parts.first());
}

std::optional<InstallerApp::SortableVersion> InstallerApp::sortableVersionFromVersion(const QString &version)
{
    if (!version.contains(QLatin1Char('.')))
        return std::nullopt;
    SortableVersion result{0, 0, 0, 0};
    // Empty components keep their place, so 10..5 is 10.0.5.
    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (qsizetype i = 0; i < parts.size() && i < 4; ++i) {
        if (const auto value = decimalInteger(parts.at(i)))
            result[i] = *value;
    }
    return result;
}

InstallerApp::SortableVersion InstallerApp::sortableVersionFromName(const QString &name)
{
    QStringList words;
    QString current;
    for (const QChar c : name.toLower()) {
        if (c.isSpace()) {
            if (!current.isEmpty())
                words.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        words.append(current);

    for (const QString &word : words) {
        if (const auto value = decimalInteger(word); value && *value >= 10)
            return {*value, 0, 0, 0};
    }
    for (const QString &word : words) {
        for (const ReleaseWord &row : kReleaseWords) {
            if (word == QLatin1String(row.word))
                return {row.major, row.minor, 0, 0};
        }
    }
    return {0, 0, 0, 0};
}

int InstallerApp::compareVersions(const SortableVersion &left, const SortableVersion &right)
{
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 l = i < left.size() ? left.at(i) : 0;
        const qint64 r = i < right.size() ? right.at(i) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}
