#include "Catalog/MacCompatibility.h"

#include <QRegularExpression>

#include <mutex>

namespace {

std::mutex g_machineMutex;
std::optional<MachineFacts> g_machine;

// A decimal integer with an optional sign and nothing else.
std::optional<qint64> decimalInteger(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<qint64> majorVersion(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    return decimalInteger(parts.first());
}

const QString &notInSupportedList()
{
    static const QString text = QStringLiteral("This Mac isn't in Apple's supported list for this version");
    return text;
}

} // namespace

size_t qHash(const MacCompatibility &value, size_t seed) noexcept
{
    return qHashMulti(seed, int(value.kind()), value.reason());
}

MachineFacts MacCompatibility::currentMachine()
{
    // The lock makes the first caller read the facts while the others wait.
    std::lock_guard lock(g_machineMutex);
    if (!g_machine)
        g_machine = readMachine();
    return *g_machine;
}

void MacCompatibility::setCurrentMachine(const std::optional<MachineFacts> &facts)
{
    std::lock_guard lock(g_machineMutex);
    g_machine = facts;
}

MachineFacts MacCompatibility::readMachine()
{
    return MachineFacts::read();
}

MacCompatibility::DistributionLists MacCompatibility::parseDistribution(const QString &text)
{
    DistributionLists lists;
    // Unicode word characters, as the scripts' own regular-expression engine
    // counts them.
    const QRegularExpression declaration(
        QStringLiteral("(?:var|let|const)\\s+(\\w+)\\s*=\\s*\\[(.*?)\\]"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpression value(QStringLiteral("['\"]([^'\"]+)['\"]"));
    if (!declaration.isValid() || !value.isValid())
        return lists;

    auto declarations = declaration.globalMatch(text);
    while (declarations.hasNext()) {
        const QRegularExpressionMatch match = declarations.next();
        const QString name = match.captured(1).toLower();
        const QString body = match.captured(2);
        QStringList values;
        auto quoted = value.globalMatch(body);
        while (quoted.hasNext())
            values.append(quoted.next().captured(1));

        if (name.contains(QLatin1String("nonsupportedmodel")) || name.contains(QLatin1String("unsupportedmodel"))) {
            for (const QString &v : values)
                lists.unsupportedModels.insert(v);
        } else if (name.contains(QLatin1String("deviceid"))) {
            for (const QString &v : values)
                lists.deviceIDs.insert(v.toUpper());
        } else if (name.contains(QLatin1String("boardid")) || name.contains(QLatin1String("platformsupportvalues"))) {
            for (const QString &v : values)
                lists.boardIDs.insert(v);
        }
    }
    return lists;
}

MacCompatibility MacCompatibility::evaluate(const QString &version, const std::optional<QString> &distribution,
                                            const MachineFacts &machine)
{
    if (machine.isVirtualMachine)
        return unknown();

    if (const auto major = majorVersion(version)) {
        if (machine.isAppleSilicon && *major >= 1 && *major <= 10)
            return incompatible(QStringLiteral("Apple silicon Macs need macOS Big Sur 11 or later"));
        if (!machine.isAppleSilicon && *major >= 27)
            return incompatible(QStringLiteral("macOS 27 and later run only on Apple silicon Macs"));
    }

    if (!distribution)
        return unknown();

    const DistributionLists lists = parseDistribution(*distribution);

    if (machine.model && lists.unsupportedModels.contains(*machine.model))
        return incompatible(*machine.model + QStringLiteral(" isn't supported by this version"));

    if (!machine.isAppleSilicon) {
        if (machine.boardID && !lists.boardIDs.isEmpty())
            return lists.boardIDs.contains(*machine.boardID) ? compatible() : incompatible(notInSupportedList());
    } else if (machine.target && !lists.deviceIDs.isEmpty()) {
        const QString target = machine.target->toUpper();
        if (lists.deviceIDs.contains(target) || lists.deviceIDs.contains(target + QStringLiteral("AP")))
            return compatible();
        return incompatible(notInSupportedList());
    }
    return unknown();
}
