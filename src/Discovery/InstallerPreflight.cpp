#include "Discovery/InstallerPreflight.h"

#include "Platform/SystemPaths.h"
#include "Platform/TextDecoding.h"
#include "Platform/ChildProcess.h"
#include "Platform/ToolRunner.h"
#include "Services/ProgressManager.h"

#include <QDate>
#include <QFileInfo>
#include <QLocale>
#include <QTime>

#include <csignal>

namespace InstallerPreflight {

namespace {

constexpr qint64 kStubSizeLimit = 1'000'000'000; // below this a bundle holds only the stub installer
constexpr qint64 kRecentSeconds = 30 * 86'400;
constexpr qint64 kOneDay = 86'400;
constexpr qint64 kFallbackClockSeconds = 1'546'344'000; // 2019-01-01 12:00 UTC

} // namespace

std::optional<QString> findProblem(const InstallerApp &installer)
{
    const QString name = installer.name();
    // Shown as the Mac knows it; the files are looked at where they really are.
    const QString shownPath = SystemPaths::unmap(installer.path());
    const QString bundle = SystemPaths::map(installer.path());
    auto inside = [&](const char *relative) { return bundle + QLatin1Char('/') + QLatin1String(relative); };

    if (!QFileInfo::exists(bundle))
        return QStringLiteral("%1 is no longer at %2. Rescan to refresh the list.").arg(name, shownPath);
    if (!QFileInfo::exists(inside("Contents/Info.plist")))
        return QStringLiteral("%1 is damaged (its Info.plist is missing). Download it again.").arg(name);

    if (installer.isPreMavericks()) {
        if (installer.installESDPath())
            return std::nullopt;
        return QStringLiteral("%1 is missing InstallESD.dmg, which it needs to make bootable media.").arg(name);
    }

    const QFileInfo tool(inside("Contents/Resources/createinstallmedia"));
    if (!tool.isFile() || !tool.isExecutable())
        return QStringLiteral("%1 has no createinstallmedia tool, so it can't make bootable media.").arg(name);

    bool hasPayload = false;
    for (const char *image : {"SharedSupport.dmg", "InstallESD.dmg", "BaseSystem.dmg"})
        hasPayload = hasPayload || QFileInfo::exists(inside("Contents/SharedSupport/") + QLatin1String(image));
    // A size of 0 means the bundle could not be measured, which proves nothing.
    const qint64 size = installer.size();
    const bool stubSized = size >= 1 && size < kStubSizeLimit;
    if (hasPayload && !stubSized)
        return std::nullopt;
    return QStringLiteral("%1 is incomplete — only the small stub installer is present, not the full download. "
                          "Download the full installer from the Downloader.")
        .arg(name);
}

Report verify(const InstallerApp &installer, ProgressManager *task)
{
    if (const auto problem = findProblem(installer))
        return Report{false, *problem, false};

    ToolRunner::Options options;
    options.errorOutput = ToolRunner::ErrorOutput::Merge;
    if (task) {
        options.launched = [task](const std::shared_ptr<ChildProcess> &process) {
            task->setCurrentProcess(process);
            // A cancel that came before codesign existed found nothing to stop.
            if (task->isCancelling())
                process->signalProcessGroup(SIGTERM);
        };
    }
    const ToolRunner::Result run =
        ToolRunner::run(QStringLiteral("/usr/bin/codesign"),
                        {QStringLiteral("--verify"), QStringLiteral("--strict"), QStringLiteral("--verbose=2"),
                         SystemPaths::unmap(installer.path())},
                        options);
    if (!run.launched)
        return Report{false, QStringLiteral("The signature check couldn't run: ") + run.launchError, false};
    const bool succeeded = !run.endedBySignal && run.status == 0;
    // Output that is not valid UTF-8 counts as none.
    const QString output = TextDecoding::strictUtf8(run.output).value_or(QString());

    if (succeeded)
        return Report{true, QStringLiteral("Complete, and Apple's signature is intact"), false};
    if (isCertificateProblem(output))
        return Report{false, QStringLiteral("The installer is intact, but the Apple certificate it was signed with has expired"),
                      true};
    if (output.contains(QLatin1String("sealed resource")) || output.contains(QLatin1String("modified")))
        return Report{false, QStringLiteral("Files inside the installer are missing or modified — download it again"), false};
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString last = lines.isEmpty() ? QStringLiteral("unknown error") : lines.last();
    return Report{false, QStringLiteral("Signature check failed: ") + last, false};
}

QDateTime suggestedClockDate(const std::optional<InstallerApp> &installer)
{
    if (installer) {
        const QFileInfo info(SystemPaths::map(installer->path() + QStringLiteral("/Contents/Info.plist")));
        const QDateTime modified = info.lastModified();
        const QDateTime now = QDateTime::currentDateTime();
        if (modified.isValid() && modified < now.addSecs(-kRecentSeconds))
            return modified.addSecs(kOneDay);
    }
    const QDateTime fallback(QDate(2019, 1, 1), QTime(12, 0), Qt::LocalTime);
    if (fallback.isValid())
        return fallback;
    return QDateTime::fromSecsSinceEpoch(kFallbackClockSeconds, Qt::UTC);
}

QString clockCommand(const QDateTime &date)
{
    return QStringLiteral("sudo date ") + QLocale::c().toString(date.toLocalTime(), QStringLiteral("MMddHHmmyy"));
}

} // namespace InstallerPreflight
