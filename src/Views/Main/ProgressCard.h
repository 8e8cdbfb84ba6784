#pragma once

#include "Platform/ModalAlert.h"

#include <QColor>
#include <QList>
#include <QPalette>
#include <QString>
#include <QUrl>

#include <optional>

class AppState;
class ProgressManager;

// What a progress card shows, as plain functions of a snapshot of its task
// and the application state. The card widget only copies these values onto
// its controls.
namespace ProgressCard {

// The system's named colours the card uses; the widget maps them to paint.
enum class Tint { blue, green, red, orange, primary, secondary };
// The colour of a tint; primary and secondary follow the palette's text.
QColor color(Tint tint, const QPalette &palette);

enum class State { running, succeeded, failed };
enum class Button { none, done, cancel };

// Everything the card reads, at one moment.
struct Snapshot {
    // The task.
    QString taskName;
    QString installerName;
    QString targetName;
    QString message;
    QString phase;
    QString operationType;
    QString estimatedTimeRemaining;
    QString terminalOutput;
    QString fullTerminalOutput;
    double percentage = 0;
    bool isIndeterminate = false;
    bool isCompleted = false;
    bool completionSuccess = false;
    bool certificateIssue = false;
    QString completionNote;
    std::optional<QUrl> outputFileURL;
    // The task's installer, when it has one.
    bool hasInstaller = false;
    QString installerMacOSVersion;
    QString installerBuildNumber;
    QString installerVersion;
    qint64 installerSize = 0;
    // The application state.
    bool isInstallingPKG = false;
    bool isScanning = false;
    bool isCreatingUSB = false;
    bool isCreatingISO = false;
    // The card shows the application's current task (scans, package
    // installs); other cards show job tasks and go by their own type.
    bool isCurrentTask = false;
    // The card's clock: seconds shown while running, and the count frozen
    // when the task completed.
    qint64 elapsedSeconds = 0;
    qint64 finalElapsedSeconds = 0;
};

// One fact of the details block. The location row ends in Open in Finder.
struct DetailRowContent {
    QString symbol;
    QString title;
    QString value;
    bool isLocation = false;
    bool operator==(const DetailRowContent &) const = default;
};

struct Content {
    State state = State::running;
    Tint outline = Tint::blue;
    QString title;
    bool showsCertificateLink = false;
    Button button = Button::none;
    QString statusLine;
    // What the user must still do (a drive left attached), in full under
    // the status line; empty: not shown.
    QString note;
    bool showsIcon = false;
    // "<n>%"; empty when not shown.
    QString percentText;
    bool barIndeterminate = false;
    // 0 to 100 for the bar.
    double barValue = 0;
    QString barAccessibleName;
    // "<n> percent, <phase>"; empty for an indeterminate bar.
    QString barAccessibleValue;
    // Empty: no time-remaining line.
    QString timeRemaining;
    bool showsOutput = false;
    QString outputLine;
    QList<DetailRowContent> detailRows;
    bool showsEraseWarning = false;
    // Empty: the row is absent.
    QString elapsedText;
    QString completedText;
    Tint completedTint = Tint::green;
};

Content content(const Snapshot &snapshot);

// The snapshot of a task as the card sees it now (the elapsed values are
// the card's own and left at 0).
Snapshot snapshotOf(const ProgressManager &task, const AppState &appState);

// `percentage` truncated toward zero; not a number, or beyond a 64-bit
// integer, counts as 0.
qint64 wholePercent(double percentage);

// The last line a tool printed: `terminalOutput` as it is, else the last
// non-empty line of the full log.
QString outputLine(const QString &terminalOutput, const QString &fullTerminalOutput);

// The name of the folder that holds the output file ("Desktop" without one).
QString locationName(const std::optional<QUrl> &outputFileURL);

// "<s> seconds" below a minute, "<m>m <r>s" from then on; no hours.
QString formatElapsedTime(qint64 seconds);

// The question every cancel button asks before it stops a task.
ModalAlert::Request cancelConfirmation(const QString &taskName);
// Asks it (modal) and gives true when "Stop Operation" was chosen.
bool confirmCancelOperation(const QString &taskName);

} // namespace ProgressCard
