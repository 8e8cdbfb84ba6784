// What a progress card shows, from snapshots: titles, status lines,
// percentages, buttons, detail rows, the erase warning and the time rows.
#include "Views/Main/ProgressCard.h"

#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace ProgressCard;

namespace {

const QString kName = QStringLiteral("Install macOS Sonoma");

// A running job task of the given type with a phase and a percentage.
Snapshot running(const QString &type)
{
    Snapshot s;
    s.taskName = QStringLiteral("Creating Install macOS Sonoma on Alpha");
    s.installerName = kName;
    s.targetName = QStringLiteral("Alpha");
    s.operationType = type;
    s.phase = QStringLiteral("Copying installer files");
    s.percentage = 42.7;
    s.elapsedSeconds = 75;
    return s;
}

// The "Untitled" volume of a multi-installer job: a task without an installer.
Snapshot untitledVolume()
{
    Snapshot s = running(QStringLiteral("usb"));
    s.taskName = QStringLiteral("Creating \u201CUntitled\u201D on Alpha");
    s.installerName.clear();
    s.phase = QStringLiteral("Turning the remaining space into a volume named Untitled...");
    return s;
}

Snapshot withInstaller(Snapshot s)
{
    s.hasInstaller = true;
    s.installerMacOSVersion = QStringLiteral("14.4");
    s.installerBuildNumber = QStringLiteral("23E214");
    s.installerVersion = QStringLiteral("19.4.01");
    s.installerSize = 13'357'000'000;
    return s;
}

Snapshot completed(const QString &type, bool success)
{
    Snapshot s = withInstaller(running(type));
    s.isCompleted = true;
    s.completionSuccess = success;
    s.message = QStringLiteral("Failed: the tool stopped");
    s.phase = success ? QStringLiteral("Completed") : QStringLiteral("Failed");
    s.percentage = 100;
    s.finalElapsedSeconds = 125;
    return s;
}

QStringList rowTexts(const Content &c)
{
    QStringList out;
    for (const DetailRowContent &r : c.detailRows)
        out.append(r.symbol + QLatin1Char('|') + r.title + QLatin1Char('|') + r.value
                   + (r.isLocation ? QStringLiteral("|location") : QString()));
    return out;
}

} // namespace

TEST(ProgressCard, ElapsedTimeTexts)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 seconds"}, {1, "1 seconds"}, {59, "59 seconds"}, {60, "1m 0s"},
        {125, "2m 5s"},   {3600, "60m 0s"}, {3725, "62m 5s"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(formatElapsedTime(seconds), QString::fromLatin1(text)) << seconds;
}

TEST(ProgressCard, WholePercentTruncatesAndRefusesWhatDoesNotFit)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, qint64> cases[] = {
        {0, 0},
        {42.99, 42},
        {99.999, 99},
        {100, 100},
        {-3.7, -3},
        {std::nan(""), 0},
        {inf, 0},
        {-inf, 0},
        {9.2e18, 9'200'000'000'000'000'000},
        {9.3e18, 0},  // beyond 64 bits
        {-9.3e18, 0},
    };
    for (const auto &[value, expected] : cases)
        EXPECT_EQ(wholePercent(value), expected) << value;

    // The texts carry the same number.
    Snapshot s = running(QStringLiteral("usb"));
    s.percentage = std::nan("");
    Content c = content(s);
    EXPECT_EQ(c.percentText, QStringLiteral("0%"));
    EXPECT_EQ(c.barAccessibleValue, QStringLiteral("0 percent, Copying installer files"));
    EXPECT_EQ(c.barValue, 0.0);
    s.percentage = 57.8;
    s.phase.clear();
    c = content(s);
    EXPECT_EQ(c.percentText, QStringLiteral("57%"));
    EXPECT_EQ(c.barAccessibleValue, QStringLiteral("57 percent, "));
    s.percentage = 250;
    EXPECT_EQ(content(s).barValue, 100.0);
}

TEST(ProgressCard, OutputLineIsTheLastNonEmptyLine)
{
    const struct {
        const char *name;
        QString terminal;
        QString full;
        QString expected;
    } cases[] = {
        {"both empty", {}, {}, {}},
        {"terminal line as it is", QStringLiteral("  Copying 42%\n"), QStringLiteral("older\n"), QStringLiteral("  Copying 42%\n")},
        {"trailing blank lines", {}, QStringLiteral("first\nsecond\n\n\n"), QStringLiteral("second")},
        {"CRLF counted once", {}, QStringLiteral("a\r\nb\r\n\r\n"), QStringLiteral("b")},
        {"bare CR", {}, QStringLiteral("10%\r20%\r"), QStringLiteral("20%")},
        {"vertical tab and form feed", {}, QStringLiteral("a\vb\f"), QStringLiteral("b")},
        {"next line", {}, QStringLiteral("a") + QChar(0x0085) + QStringLiteral("b") + QChar(0x0085), QStringLiteral("b")},
        {"line and paragraph separators", {}, QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b") + QChar(0x2029),
         QStringLiteral("b")},
        {"no final break", {}, QStringLiteral("a\nlast words"), QStringLiteral("last words")},
        {"only breaks", {}, QStringLiteral("\n\r\n\v"), QString()},
        {"blanks are not breaks", {}, QStringLiteral("a\n   \n"), QStringLiteral("   ")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outputLine(c.terminal, c.full), c.expected) << c.name;

    Snapshot s = running(QStringLiteral("usb"));
    EXPECT_FALSE(content(s).showsOutput);
    s.fullTerminalOutput = QStringLiteral("[12:00:01] Launching\n");
    EXPECT_TRUE(content(s).showsOutput);
    EXPECT_EQ(content(s).outputLine, QStringLiteral("[12:00:01] Launching"));
    // Also after completion.
    s.isCompleted = true;
    EXPECT_TRUE(content(s).showsOutput);
}

TEST(ProgressCard, TitlesStatesAndButtons)
{
    const QString usbTitle = QStringLiteral("Creating Bootable USB for ") + kName;
    const QString isoTitle = QStringLiteral("Creating Bootable ISO for ") + kName;
    struct Case {
        const char *name;
        Snapshot snapshot;
        QString title;
        State state;
        Tint outline;
        Button button;
    };
    auto current = [](Snapshot s, auto &&change) {
        s.isCurrentTask = true;
        change(s);
        return s;
    };
    auto job = [](Snapshot s, auto &&change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        // Job tasks go by their own type, whatever flags are up.
        {"usb job", running(QStringLiteral("usb")), usbTitle, State::running, Tint::blue, Button::cancel},
        {"iso job while a USB job runs", job(running(QStringLiteral("iso")), [](Snapshot &s) { s.isCreatingUSB = true; }),
         isoTitle, State::running, Tint::blue, Button::cancel},
        {"usb job during a scan keeps Cancel",
         job(running(QStringLiteral("usb")), [](Snapshot &s) { s.isScanning = s.isCreatingUSB = true; }), usbTitle,
         State::running, Tint::blue, Button::cancel},
        {"other job", running(QStringLiteral("")), QStringLiteral("Processing..."), State::running, Tint::blue,
         Button::cancel},
        // Without an installer the task's own name says what runs.
        {"usb job without an installer", untitledVolume(), QStringLiteral("Creating \u201CUntitled\u201D on Alpha"),
         State::running, Tint::blue, Button::cancel},
        {"iso job without an installer", job(untitledVolume(), [](Snapshot &s) { s.operationType = QStringLiteral("iso"); }),
         QStringLiteral("Creating \u201CUntitled\u201D on Alpha"), State::running, Tint::blue, Button::cancel},
        {"current: USB flag, no names",
         current(untitledVolume(), [](Snapshot &s) { s.taskName.clear(); s.isCreatingUSB = true; }),
         QStringLiteral("Creating Bootable USB"), State::running, Tint::blue, Button::cancel},
        // The current task follows the application-wide flags in order.
        {"current: package install first",
         current(running(QStringLiteral("pkg")), [](Snapshot &s) { s.isInstallingPKG = s.isScanning = s.isCreatingUSB = true; }),
         QStringLiteral("Installing macOS Installer Package"), State::running, Tint::blue, Button::none},
        {"current: scan hides Cancel", current(running(QString()), [](Snapshot &s) { s.isScanning = s.isCreatingUSB = true; }),
         QStringLiteral("Scanning for macOS Installers"), State::running, Tint::blue, Button::none},
        {"current: USB flag", current(running(QString()), [](Snapshot &s) { s.isCreatingUSB = s.isCreatingISO = true; }),
         usbTitle, State::running, Tint::blue, Button::cancel},
        {"current: ISO flag", current(running(QString()), [](Snapshot &s) { s.isCreatingISO = true; }), isoTitle,
         State::running, Tint::blue, Button::cancel},
        {"current: no flag", current(running(QStringLiteral("usb")), [](Snapshot &) {}), QStringLiteral("Processing..."),
         State::running, Tint::blue, Button::cancel},
        // Completed cards, by type and outcome, whichever card they are on.
        {"usb done", completed(QStringLiteral("usb"), true), QStringLiteral("Bootable USB Disk Creation Complete"),
         State::succeeded, Tint::green, Button::done},
        {"usb failed", completed(QStringLiteral("usb"), false), QStringLiteral("Bootable USB Disk Creation Failed"),
         State::failed, Tint::red, Button::done},
        {"iso done", completed(QStringLiteral("iso"), true), QStringLiteral("Bootable ISO Creation Complete"),
         State::succeeded, Tint::green, Button::done},
        {"iso failed", completed(QStringLiteral("iso"), false), QStringLiteral("Bootable ISO Creation Failed"),
         State::failed, Tint::red, Button::done},
        {"pkg done during a scan",
         current(completed(QStringLiteral("pkg"), true), [](Snapshot &s) { s.isScanning = true; }),
         QStringLiteral("Package Installation Complete"), State::succeeded, Tint::green, Button::done},
        {"pkg failed", completed(QStringLiteral("pkg"), false), QStringLiteral("Package Installation Failed"),
         State::failed, Tint::red, Button::done},
        {"other done", completed(QStringLiteral("scan"), true), QStringLiteral("Operation Complete"), State::succeeded,
         Tint::green, Button::done},
        {"other failed", completed(QString(), false), QStringLiteral("Operation Failed"), State::failed, Tint::red,
         Button::done},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Content content = ProgressCard::content(c.snapshot);
        EXPECT_EQ(content.title, c.title);
        EXPECT_EQ(content.state, c.state);
        EXPECT_EQ(content.outline, c.outline);
        EXPECT_EQ(content.button, c.button);
    }
}

TEST(ProgressCard, StatusPercentIconAndRemainingTime)
{
    struct Case {
        const char *name;
        Snapshot snapshot;
        QString status;
        QString percent;
        bool icon;
    };
    Snapshot preparing = running(QStringLiteral("usb"));
    preparing.phase.clear();
    Snapshot indeterminate = running(QStringLiteral("usb"));
    indeterminate.isIndeterminate = true;
    Snapshot noInstaller = completed(QStringLiteral("iso"), true);
    noInstaller.hasInstaller = false;
    Snapshot untitledDone = untitledVolume();
    untitledDone.isCompleted = untitledDone.completionSuccess = true;
    Snapshot unnamedDone = untitledDone;
    unnamedDone.taskName.clear();
    const Case cases[] = {
        {"running shows the phase", running(QStringLiteral("usb")), QStringLiteral("Copying installer files"),
         QStringLiteral("42%"), false},
        {"empty phase", preparing, QStringLiteral("Preparing the operation, please wait..."), QStringLiteral("42%"), false},
        {"indeterminate: no percentage", indeterminate, QStringLiteral("Copying installer files"), QString(), false},
        {"usb done", completed(QStringLiteral("usb"), true),
         QStringLiteral("The operation for creating Install macOS Sonoma Bootable USB Disk is completed"), QString(), true},
        {"iso done", completed(QStringLiteral("iso"), true),
         QStringLiteral("The operation for creating Install macOS Sonoma Bootable ISO Image is completed"), QString(), true},
        {"iso done without installer", noInstaller,
         QStringLiteral("The operation for creating Install macOS Sonoma Bootable ISO Image is completed"), QString(), false},
        {"pkg done", completed(QStringLiteral("pkg"), true), QStringLiteral("The package installation is completed"),
         QString(), true},
        {"usb done without an installer name", untitledDone,
         QStringLiteral("The operation \u201CCreating \u201CUntitled\u201D on Alpha\u201D is completed"),
         QString(), false},
        {"usb done without any name", unnamedDone, QStringLiteral("The operation is completed"), QString(), false},
        {"other done", completed(QStringLiteral("x"), true), QStringLiteral("The operation is completed"), QString(), true},
        {"failed shows the message", completed(QStringLiteral("usb"), false), QStringLiteral("Failed: the tool stopped"),
         QString(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Content content = ProgressCard::content(c.snapshot);
        EXPECT_EQ(content.statusLine, c.status);
        EXPECT_EQ(content.percentText, c.percent);
        EXPECT_EQ(content.showsIcon, c.icon);
    }
    // An indeterminate bar has no spoken value; its name falls back.
    indeterminate.taskName.clear();
    const Content c = content(indeterminate);
    EXPECT_TRUE(c.barIndeterminate);
    EXPECT_TRUE(c.barAccessibleValue.isEmpty());
    EXPECT_EQ(c.barAccessibleName, QStringLiteral("Progress"));
    EXPECT_EQ(content(running(QStringLiteral("usb"))).barAccessibleName,
              QStringLiteral("Creating Install macOS Sonoma on Alpha"));
    // The time left shows while the task runs and has one; an ended task
    // has nothing left to estimate, whatever its last estimate said.
    Snapshot remaining = running(QStringLiteral("usb"));
    remaining.estimatedTimeRemaining = QStringLiteral("About 3 minutes remaining");
    EXPECT_EQ(content(remaining).timeRemaining, remaining.estimatedTimeRemaining);
    EXPECT_TRUE(content(running(QStringLiteral("usb"))).timeRemaining.isEmpty());
    for (bool success : {false, true}) {
        Snapshot ended = completed(QStringLiteral("usb"), success);
        ended.estimatedTimeRemaining = QStringLiteral("Finishing up...");
        EXPECT_TRUE(content(ended).timeRemaining.isEmpty()) << success;
    }
    // The certificate link only on a completed task that flagged one.
    Snapshot certificate = completed(QStringLiteral("usb"), false);
    certificate.certificateIssue = true;
    EXPECT_TRUE(content(certificate).showsCertificateLink);
    certificate.isCompleted = false;
    EXPECT_FALSE(content(certificate).showsCertificateLink);
}

TEST(ProgressCard, DetailRowsAndEraseWarning)
{
    const QString imagePath = QStringLiteral("/Users/ann/Desktop/Install macOS Sonoma.iso");
    const QStringList installerRows{
        QStringLiteral("info.circle.fill|macOS Version|macOS 14.4 (23E214)"),
        QStringLiteral("number.circle.fill|Installer Version|19.4.01"),
        QStringLiteral("externaldrive.fill|Installer Size|13.36 GB"),
    };
    const QString source = QStringLiteral("folder.circle.fill|Source|Install macOS Sonoma");
    const QString target = QStringLiteral("externaldrive|Target|Alpha");
    struct Case {
        const char *name;
        Snapshot snapshot;
        QStringList rows;
        bool warning;
    };
    auto with = [](Snapshot s, auto &&change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"usb job", running(QStringLiteral("usb")), {source, target}, true},
        {"iso job without a file yet", running(QStringLiteral("iso")),
         {source, QStringLiteral("opticaldisc|Destination|Desktop")}, false},
        {"iso job beside a USB job",
         with(running(QStringLiteral("iso")), [&](Snapshot &s) {
             s.isCreatingUSB = true;
             s.outputFileURL = QUrl::fromLocalFile(imagePath);
         }),
         {source, QStringLiteral("opticaldisc|Destination|") + imagePath}, false},
        {"other job", running(QStringLiteral("")), {source}, false},
        {"current: package install",
         with(running(QStringLiteral("pkg")), [](Snapshot &s) { s.isCurrentTask = s.isInstallingPKG = s.isScanning = true; }),
         {QStringLiteral("doc.badge.gearshape|Operation|Installing Package"), QStringLiteral("folder|Destination|/Applications")},
         false},
        {"current: scan",
         with(running(QString()), [](Snapshot &s) { s.isCurrentTask = s.isScanning = true; }),
         {QStringLiteral("magnifyingglass|Operation|Scanning for Installers"),
          QStringLiteral("folder|Locations|Applications, Downloads")},
         false},
        {"current: USB flag tested before ISO",
         with(running(QString()), [](Snapshot &s) { s.isCurrentTask = s.isCreatingUSB = s.isCreatingISO = true; }),
         {source, target}, true},
        {"current: ISO flag",
         with(running(QString()), [&](Snapshot &s) {
             s.isCurrentTask = s.isCreatingISO = true;
             s.outputFileURL = QUrl::fromLocalFile(imagePath);
         }),
         {source, QStringLiteral("opticaldisc|Destination|") + imagePath}, false},
        {"current: no flag", with(running(QString()), [](Snapshot &s) { s.isCurrentTask = true; }), {source}, false},
        {"usb done", completed(QStringLiteral("usb"), true),
         installerRows + QStringList{QStringLiteral("externaldrive|Target Disk|Alpha")}, false},
        {"iso done",
         with(completed(QStringLiteral("iso"), true), [&](Snapshot &s) { s.outputFileURL = QUrl::fromLocalFile(imagePath); }),
         installerRows + QStringList{QStringLiteral("opticaldisc|Location|Desktop|location")}, false},
        {"iso done without a file", completed(QStringLiteral("iso"), true),
         installerRows + QStringList{QStringLiteral("opticaldisc|Location|Desktop|location")}, false},
        {"pkg done", completed(QStringLiteral("pkg"), true), installerRows, false},
        {"done without installer", with(completed(QStringLiteral("usb"), true), [](Snapshot &s) { s.hasInstaller = false; }),
         {}, false},
        {"usb failed while the flag is still up",
         with(completed(QStringLiteral("usb"), false), [](Snapshot &s) { s.isCreatingUSB = true; }),
         installerRows + QStringList{QStringLiteral("externaldrive|Target Disk|Alpha")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Content content = ProgressCard::content(c.snapshot);
        EXPECT_EQ(rowTexts(content), c.rows);
        EXPECT_EQ(content.showsEraseWarning, c.warning);
    }
    EXPECT_EQ(locationName(QUrl::fromLocalFile(QStringLiteral("/tmp/world/Users/ann/Images/x.cdr"))),
              QStringLiteral("Images"));
    EXPECT_EQ(locationName(std::nullopt), QStringLiteral("Desktop"));
}

TEST(ProgressCard, TimeRows)
{
    struct Case {
        const char *name;
        Snapshot snapshot;
        QString elapsed;
        QString completedIn;
        Tint completedTint;
    };
    auto with = [](Snapshot s, auto &&change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"running", running(QStringLiteral("usb")), QStringLiteral("Time elapsed: 1m 15s"), QString(), Tint::green},
        {"job during a scan keeps its time", with(running(QStringLiteral("usb")), [](Snapshot &s) { s.isScanning = true; }),
         QStringLiteral("Time elapsed: 1m 15s"), QString(), Tint::green},
        {"current task during a scan",
         with(running(QString()), [](Snapshot &s) { s.isCurrentTask = s.isScanning = true; }), QString(), QString(),
         Tint::green},
        {"succeeded", completed(QStringLiteral("usb"), true), QString(), QStringLiteral("Completed in: 2m 5s"),
         Tint::green},
        {"failed", completed(QStringLiteral("usb"), false), QString(), QStringLiteral("Completed in: 2m 5s"), Tint::red},
        {"nothing counted", with(completed(QStringLiteral("usb"), true), [](Snapshot &s) { s.finalElapsedSeconds = 0; }),
         QString(), QString(), Tint::green},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Content content = ProgressCard::content(c.snapshot);
        EXPECT_EQ(content.elapsedText, c.elapsed);
        EXPECT_EQ(content.completedText, c.completedIn);
        if (!c.completedIn.isEmpty()) {
            EXPECT_EQ(content.completedTint, c.completedTint);
        }
    }
}

TEST(ProgressCard, CancelConfirmation)
{
    const QString sentence = QStringLiteral(" will be stopped immediately. A USB drive that was being written will be left "
                                            "unusable until you erase it or run the operation again.");
    const std::pair<QString, QString> cases[] = {
        {QString(), QStringLiteral("The running operation") + sentence},
        {QStringLiteral("Creating Install macOS Sonoma on Alpha"),
         QStringLiteral("\u201CCreating Install macOS Sonoma on Alpha\u201D") + sentence},
    };
    for (const auto &[name, informative] : cases) {
        const ModalAlert::Request r = cancelConfirmation(name);
        EXPECT_EQ(r.messageText, QStringLiteral("Cancel this operation?"));
        EXPECT_EQ(r.informativeText, informative);
        EXPECT_EQ(r.buttons, (QStringList{QStringLiteral("Stop Operation"), QStringLiteral("Continue")}));
        EXPECT_EQ(r.destructiveButton, 0);
        EXPECT_EQ(r.style, ModalAlert::Style::Warning);
    }

    // Only "Stop Operation" says yes; "Continue" and any other close say no.
    auto scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
    scripted->answers = {{0, false}, {1, false}, {-1, false}};
    ModalAlert::setCurrent(scripted);
    EXPECT_TRUE(confirmCancelOperation(QStringLiteral("a")));
    EXPECT_FALSE(confirmCancelOperation(QStringLiteral("a")));
    EXPECT_FALSE(confirmCancelOperation(QStringLiteral("a")));
    EXPECT_EQ(scripted->asked.size(), 3);
    ModalAlert::setCurrent(nullptr);
}

TEST(ProgressCard, EverySymbolItNamesIsShipped)
{
    // The rows' symbols over every kind of card, and the card's own.
    QSet<QString> names{"checkmark.circle.fill", "xmark.circle.fill", "questionmark.circle", "clock", "clock.fill",
                        "list.bullet.rectangle", "exclamationmark.triangle.fill", "folder"};
    QList<Snapshot> snapshots;
    for (const QString &type : {QStringLiteral("usb"), QStringLiteral("iso"), QStringLiteral("pkg"), QString()}) {
        snapshots << running(type) << completed(type, true);
        Snapshot current = running(type);
        current.isCurrentTask = true;
        for (int flag = 0; flag < 4; ++flag) {
            Snapshot s = current;
            s.isInstallingPKG = flag == 0;
            s.isScanning = flag == 1;
            s.isCreatingUSB = flag == 2;
            s.isCreatingISO = flag == 3;
            snapshots << s;
        }
    }
    for (const Snapshot &s : snapshots)
        for (const DetailRowContent &row : content(s).detailRows)
            names.insert(row.symbol);
    EXPECT_GE(names.size(), 16);
    for (const QString &name : names)
        EXPECT_TRUE(SymbolIcon::exists(name)) << name.toStdString();
}
