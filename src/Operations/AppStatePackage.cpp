// Installing an installer package: the confirmation, the start and the hints
// for the installer to select afterwards.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

namespace {

// Blanks, tabs and the other space separators; line breaks stay.
bool isWhiteSpace(QChar c)
{
    // Tab is tested on its own because its category is a control character rather than a space
    // separator.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Trims from both ends; text made only of such characters gives an empty string, because start
// meets end.
QString trimmedWhiteSpace(const QString &text)
{
    qsizetype start = 0, end = text.size();
    while (start < end && isWhiteSpace(text.at(start)))
        ++start;
    while (end > start && isWhiteSpace(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

} // namespace

void AppState::confirmPackageInstall(const QUrl &packageURL)
{
    QPointer<AppState> weak(this);
    // The install starts only from the Install Now button, and only while this AppState still
    // exists.
    showAlert(QStringLiteral("Install Package"),
              QStringLiteral("This will automatically install the macOS installer package to your system."),
              AlertButton::defaultButton(QStringLiteral("Install Now"),
                                         [weak, packageURL] {
                                             if (AppState *self = weak.data())
                                                 self->installPackage(packageURL);
                                         }),
              AlertButton::cancelButton());
}

void AppState::installPackage(const QUrl &packageURL)
{
    // One install at a time: the install reports on the one current task,
    // which a second run would take over halfway.
    if (m_isInstallingPKG) {
        showAlert(QStringLiteral("Package Installation in Progress"),
                  QStringLiteral("Another installer package is being installed. Wait until it has finished, then try again."));
        return;
    }
    setIsInstallingPKG(true);
    m_progressManager->start(QStringLiteral("Installing macOS installer package..."), true, false);
    m_progressManager->setOperationType(QStringLiteral("pkg"));

    // A URL that is not a local file falls back to its path part.
    const QString path = packageURL.isLocalFile() ? packageURL.toLocalFile() : packageURL.path();
    const PackageHints hints = packageHints(QFileInfo(path).completeBaseName());
    // The build hint always replaces the pending build, clearing it when the name has none, while
    // an existing selection is replaced only by a new one.
    pendingInstallerBuild = hints.build;
    if (hints.selection)
        pendingInstallerSelection = hints.selection;

    QPointer<AppState> weak(this);
    Dispatch::global([weak, packageURL] {
        if (AppState *self = weak.data())
            self->runPackageInstaller(packageURL);
    });
}

// For example, "InstallAssistant 14.2 (ABC)" gives build "ABC"; the trailing " 14.2 (ABC)" is
// removed and "InstallAssistant" becomes "macOS", so the selection hint is "macOS".
AppState::PackageHints AppState::packageHints(const QString &name)
{
    PackageHints hints;
    const qsizetype open = name.indexOf(QLatin1Char('('));
    const qsizetype close = name.indexOf(QLatin1Char(')'));
    // The first '(' and the first ')' are used, and a ')' that comes before the '(' gives no
    // build.
    if (open >= 0 && close > open) {
        const QString build = trimmedWhiteSpace(name.mid(open + 1, close - open - 1));
        if (!build.isEmpty())
            hints.build = build;
    }
    // The selection hint is made only when the name contains "install" in any letter case.
    if (name.toLower().contains(QLatin1String("install"))) {
        // A trailing version and an optional build in parentheses.
        static const QRegularExpression trailingVersion(QStringLiteral("\\s+[0-9][0-9.]*\\s*(\\([^)]*\\))?$"),
                                                        QRegularExpression::UseUnicodePropertiesOption);
        QString selection = name;
        selection.remove(trailingVersion);
        selection.replace(QStringLiteral("InstallAssistant"), QStringLiteral("macOS"));
        hints.selection = selection;
    }
    return hints;
}
