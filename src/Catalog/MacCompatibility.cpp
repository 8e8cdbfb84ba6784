#include "Catalog/MacCompatibility.h"

#include <QRegularExpression>
#include <QStringList>
#include <QStringView>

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

// Finds the declarations "(var|let|const)\s+(\w+)\s*=\s*\[(.*?)\]" (the
// dot matching line ends too, \w and \s in their Unicode sense) and the
// quoted values "['"]([^'"]+)['"]" of a body, as a regular-expression
// search through the whole text would, in one pass. A declaration whose
// bracket is never closed would send such a search to the end of the text
// once for every declaration; here nothing is looked at past the last
// closing bracket, and every character only a few times.
class DistributionScanner
{
public:
    struct Declaration {
        QStringView name;
        QStringView body;
    };

    explicit DistributionScanner(const QString &text) : m_text(text)
    {
        // No body can end past the last closing bracket.
        const qsizetype last = text.lastIndexOf(QLatin1Char(']'));
        m_end = last < 0 ? 0 : last;
        m_work += text.size() - m_end;
    }

    // The next declaration whose body is closed, in text order.
    std::optional<Declaration> next()
    {
        while (m_at < m_end) {
            if (const auto found = declarationAt(m_at))
                return found;
            ++m_at;
        }
        return std::nullopt;
    }

    // The quoted strings of a body, quotes removed, in order.
    QStringList quotedValues(QStringView body)
    {
        QStringList values;
        const qsizetype size = body.size();
        qsizetype k = 0;
        while (k < size) {
            ++m_work;
            if (!isQuote(body[k])) {
                ++k;
                continue;
            }
            qsizetype m = k + 1;
            while (m < size && !isQuote(body[m])) {
                ++m_work;
                ++m;
            }
            if (m == size)
                break; // no closing quote, so no other value either
            if (m > k + 1) {
                values.append(body.sliced(k + 1, m - k - 1).toString());
                k = m + 1;
            } else {
                k = m; // an empty pair: the second quote may open a value
            }
        }
        return values;
    }

    // Characters looked at so far.
    qsizetype work() const { return m_work; }

private:
    static bool isQuote(QChar c) { return c == QLatin1Char('\'') || c == QLatin1Char('"'); }

    // The code point at `i` (a surrogate pair read as one) and its length.
    char32_t codePointAt(qsizetype i, int *length) const
    {
        const QChar c = m_text[i];
        if (c.isHighSurrogate() && i + 1 < m_end && m_text[i + 1].isLowSurrogate()) {
            *length = 2;
            return QChar::surrogateToUcs4(c, m_text[i + 1]);
        }
        *length = 1;
        return c.unicode();
    }

    static bool isWordCharacter(char32_t c) { return c == U'_' || QChar::isLetterOrNumber(c); }

    static bool isSpace(char32_t c)
    {
        if ((c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x180E)
            return true;
        const QChar::Category category = QChar::category(c);
        return category == QChar::Separator_Space || category == QChar::Separator_Line
               || category == QChar::Separator_Paragraph;
    }

    // Moves `i` past a run of characters of the class; gives how many.
    template<typename Test>
    qsizetype skip(qsizetype &i, Test test)
    {
        qsizetype count = 0;
        while (i < m_end) {
            ++m_work;
            int length = 1;
            if (!test(codePointAt(i, &length)))
                break;
            i += length;
            ++count;
        }
        return count;
    }

    bool literal(qsizetype i, QLatin1StringView word)
    {
        for (qsizetype k = 0; k < word.size(); ++k) {
            ++m_work;
            if (i + k >= m_end || m_text[i + k] != QLatin1Char(word[k]))
                return false;
        }
        return true;
    }

    // A declaration starting at `start`, its body closed; the scan then
    // goes on after the closing bracket.
    std::optional<Declaration> declarationAt(qsizetype start)
    {
        qsizetype i = start;
        if (literal(i, QLatin1StringView("var")) || literal(i, QLatin1StringView("let")))
            i += 3;
        else if (literal(i, QLatin1StringView("const")))
            i += 5;
        else
            return std::nullopt;
        if (skip(i, isSpace) == 0)
            return std::nullopt;
        const qsizetype nameStart = i;
        if (skip(i, isWordCharacter) == 0)
            return std::nullopt;
        const qsizetype nameEnd = i;
        skip(i, isSpace);
        if (!literal(i, QLatin1StringView("=")))
            return std::nullopt;
        ++i;
        skip(i, isSpace);
        if (!literal(i, QLatin1StringView("[")))
            return std::nullopt;
        ++i;
        // The bracket lies before the last closing one, so the body ends.
        qsizetype close = i;
        for (; m_text[close] != QLatin1Char(']'); ++close)
            ++m_work;
        ++m_work;
        m_at = close + 1;
        const QStringView text(m_text);
        return Declaration{text.sliced(nameStart, nameEnd - nameStart), text.sliced(i, close - i)};
    }

    const QString &m_text;
    qsizetype m_end = 0; // the last closing bracket, or 0
    qsizetype m_at = 0;
    qsizetype m_work = 0;
};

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

MacCompatibility::DistributionLists MacCompatibility::parseDistribution(const QString &text, qsizetype *work)
{
    DistributionLists lists;
    DistributionScanner scanner(text);
    while (const auto declaration = scanner.next()) {
        const QString name = declaration->name.toString().toLower();
        const QStringList values = scanner.quotedValues(declaration->body);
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
    if (work)
        *work = scanner.work();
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
