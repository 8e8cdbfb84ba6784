#include "Services/Utilities.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

Q_LOGGING_CATEGORY(lcFernolith, "com.orvanta.fernolith.general")

namespace Utilities {
namespace {

QMutex captureMutex;
QList<LogCapture::Line> *captured = nullptr;
int captureDepth = 0;

struct ErrorRow {
    const char *pattern;
    const char *message;
};

const char *kAuthFailed = "Administrator privileges required but authentication failed. Please check your password.";
const char *kNoSpace = "Insufficient disk space for this installer";
const char *kBusy = "Target disk is busy. Please eject and reconnect the drive.";

// Ordered: the first pattern found wins.
const ErrorRow kErrorTable[] = {
    {"authorization denied", kAuthFailed},
    {"incorrect password", kAuthFailed},
    {"unrecognized option", "This macOS installer version does not support one of the installation command line options used."},
    {"this installer cannot be used from the version of macos you are running",
     "This installer cannot be used from the version of macOS you are currently running. You cannot install an older macOS version over a newer running system."},
    {"no space", kNoSpace},
    {"not enough space", kNoSpace},
    {"resource busy", kBusy},
    {"device busy", kBusy},
    {"not found", "Required installer component not found. Please verify the installer is valid."},
    {"permission denied", "Permission denied. Check disk permissions and try again."},
    {"can't be verified", "Installer verification failed. For older macOS versions, check system date or re-download installer."},
    {"invalid volume mount point", "Invalid disk selection. Please select a different USB drive."},
};

bool isHorizontalSpace(QChar c)
{
    return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r')
        && c != QChar(0x2028) && c != QChar(0x2029) && c != QChar(0x0B) && c != QChar(0x0C)
        && c != QChar(0x85);
}

QString trimBlanks(const QString &s)
{
    qsizetype start = 0, end = s.size();
    while (start < end && isHorizontalSpace(s.at(start)))
        ++start;
    while (end > start && isHorizontalSpace(s.at(end - 1)))
        --end;
    return s.mid(start, end - start);
}

} // namespace

const QLoggingCategory &logger()
{
    return lcFernolith();
}

void log(LogLevel level, const QString &message)
{
    {
        QMutexLocker lock(&captureMutex);
        if (captured)
            captured->append({level, message});
    }
    switch (level) {
    case LogLevel::Info:
        qCDebug(lcFernolith).noquote() << message;
        break;
    case LogLevel::Default:
        qCInfo(lcFernolith).noquote() << message;
        break;
    case LogLevel::Error:
        qCCritical(lcFernolith).noquote() << message;
        break;
    }
}

QString cleanOutput(const QString &output, int lastLines)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    QStringList kept;
    for (const QString &raw : output.split(lineBreaks, Qt::SkipEmptyParts)) {
        const QString line = trimBlanks(raw);
        if (line.isEmpty())
            continue;
        const QString lower = line.toLower();
        if (lower.startsWith(QLatin1String("password:")) || line.startsWith(QLatin1String("PERCENT:"))
            || lower.startsWith(QLatin1String("sudo:")))
            continue;
        kept.append(line);
    }
    if (lastLines <= 0)
        return QString();
    if (kept.size() > lastLines)
        kept = kept.mid(kept.size() - lastLines);
    return kept.join(QLatin1Char(' '));
}

QString withoutSudoPrompt(const QString &output)
{
    // A command run through "sudo -S" has sudo's prompt in its output, on a
    // line of its own or (read from a pipe) right before the first text.
    static const QRegularExpression sudoPrompt(QStringLiteral("^[ \\t]*password:[ \\t]*(?:\\r\\n|\\n|\\r)?"),
                                               QRegularExpression::CaseInsensitiveOption
                                                   | QRegularExpression::MultilineOption);
    return QString(output).remove(sudoPrompt);
}

QString friendlyErrorMessage(const QString &rawOutput)
{
    const QString output = withoutSudoPrompt(rawOutput);
    if (output.trimmed().isEmpty())
        return QStringLiteral("Operation failed with an unknown error. Please check your system logs or terminal output for details.");
    const QString lower = output.toLower();
    for (const ErrorRow &row : kErrorTable) {
        if (lower.contains(QLatin1String(row.pattern)))
            return QString::fromUtf8(row.message);
    }
    return QStringLiteral("Operation failed: ") + output;
}

QString installerDisplayName(const QString &name)
{
    const QString lower = name.toLower();
    if (lower.contains(QLatin1String("macos")) || lower.contains(QLatin1String("os x")))
        return name;
    if (!name.isEmpty() && name.at(0).isDigit())
        return QStringLiteral("macOS ") + name;
    return name;
}

QString artworkName(const QString &installerName)
{
    QString s = installerName;
    for (const char *part : {"Install macOS ", "Install OS X ", "macOS ", "OS X ", " Beta"})
        s.remove(QLatin1String(part), Qt::CaseSensitive);
    static const QRegularExpression leadingNumber(QStringLiteral("^\\d+\\s+"));
    const auto match = leadingNumber.match(s);
    if (match.hasMatch())
        s.remove(0, match.capturedLength());
    s.remove(QLatin1Char(' '));
    return QStringLiteral("macOS_") + s;
}

LogCapture::LogCapture()
{
    QMutexLocker lock(&captureMutex);
    if (captureDepth++ == 0)
        captured = new QList<Line>();
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&captureMutex);
    if (--captureDepth == 0) {
        delete captured;
        captured = nullptr;
    }
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&captureMutex);
    return captured ? *captured : QList<Line>();
}

QStringList LogCapture::texts() const
{
    QStringList out;
    for (const Line &l : lines())
        out.append(l.text);
    return out;
}

bool LogCapture::contains(const QString &text) const
{
    return texts().contains(text);
}

void LogCapture::clear()
{
    QMutexLocker lock(&captureMutex);
    if (captured)
        captured->clear();
}

} // namespace Utilities
