#pragma once

#include <QLoggingCategory>
#include <QString>

#include <functional>

Q_DECLARE_LOGGING_CATEGORY(lcFernolith)

// Small text services shared by every part: the one logger, output
// cleaning, plain-language errors and the two installer name services.
namespace Utilities {

constexpr const char *kLogSubsystem = "com.orvanta.fernolith";
constexpr const char *kLogCategory = "general";

enum class LogLevel { Info, Default, Error };

// The shared logger (subsystem "com.orvanta.fernolith", category "general").
const QLoggingCategory &logger();
void log(LogLevel level, const QString &message);
inline void logInfo(const QString &message) { log(LogLevel::Info, message); }
inline void logDefault(const QString &message) { log(LogLevel::Default, message); }
inline void logError(const QString &message) { log(LogLevel::Error, message); }

// Keeps the meaningful lines of a tool's output (no password prompts, no
// sudo complaints, no hdiutil progress lines), the last `lastLines` of them
// joined by blanks.
QString cleanOutput(const QString &output, int lastLines);

// Maps a failed tool's output to a sentence the user understands; sudo's
// password prompt is never part of it.
QString friendlyErrorMessage(const QString &output);

// The output without sudo's password prompt (on its own line, or right
// before the tool's first words); everything else as it was.
QString withoutSudoPrompt(const QString &output);

QString installerDisplayName(const QString &name);
QString artworkName(const QString &installerName);

// Records every line the shared logger writes while it lives (tests and the
// history rely on exact log texts). Lines from any thread are recorded.
class LogCapture
{
public:
    struct Line {
        LogLevel level;
        QString text;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    QStringList texts() const;
    bool contains(const QString &text) const;
    void clear();
};

} // namespace Utilities
