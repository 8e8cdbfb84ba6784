// Multi-installer drives, the front half: the request from the sheet, the
// plan made off the main thread and the modal alerts that confirm it.
#include "Operations/AppState.h"

#include "Discovery/InstallerPreflight.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"

#include <QLocale>
#include <QPointer>

#include <cmath>

namespace {

// A count below zero (a capacity the drive's figures cannot give) is
// written as zero.
QString formattedBytes(qint64 bytes)
{
    return ByteCount::fileSize(std::max<qint64>(0, bytes));
}

} // namespace

void AppState::createMultiInstallerUSB(const QList<InstallerApp> &installers, const DiskInfo &disk)
{
    // A multi-installer drive needs two or more installers; with fewer, the user is told and no
    // drive is claimed.
    if (installers.size() < 2) {
        showAlert(QStringLiteral("Choose More Installers"),
                  QStringLiteral("Select at least two installers for a multi-installer drive."));
        return;
    }
    // Every installer passes the preflight check before the drive is claimed, and the first
    // problem found is shown and stops the request.
    for (const InstallerApp &installer : installers) {
        if (const auto problem = InstallerPreflight::findProblem(installer)) {
            showAlert(QStringLiteral("Installer Problem"), *problem);
            return;
        }
    }
    // When no claim comes back, nothing further happens here and no planning is started.
    const DriveClaimPtr claim = claimDrives({disk});
    if (!claim)
        return;
    // The weak pointer makes the queued block do nothing if this AppState is gone by the time it
    // runs.
    QPointer<AppState> weak(this);
    // Planning runs on a background queue at user-initiated priority, and the captured claim keeps
    // the drive held while it runs.
    Dispatch::global(
        [weak, disk, installers, claim] {
            if (AppState *self = weak.data())
                self->planMultiInstallerJob(disk, installers, claim);
        },
        Dispatch::QoS::UserInitiated);
}

// Runs on the background queue: it gathers the target, the capacity and the layouts into one plan,
// then hands the plan to the main thread for confirmation.
void AppState::planMultiInstallerJob(const DiskInfo &disk, const QList<InstallerApp> &installers,
                                     const DriveClaimPtr &claim)
{
    MultiInstallerPlan plan;
    plan.claim = claim;
    plan.installers = installers;
    plan.disk = disk;
    plan.target = DiskUtility::multiInstallerTarget(disk.deviceIdentifier);
    // With no multi-installer target, the whole-disk identifier is derived from the device
    // identifier and the capacity is the selected disk's own size.
    if (!plan.target) {
        plan.wholeDisk = wholeDiskIdentifier(disk.deviceIdentifier);
        plan.capacity = disk.size;
    } else {
        plan.wholeDisk = plan.target->wholeDisk;
        // A whole-disk size of zero or less falls back to the disk's size, so the layout never
        // sizes against a missing figure.
        plan.capacity = plan.target->wholeDiskSize > 0 ? plan.target->wholeDiskSize : disk.size;
    }
    plan.driveLayout = MultiInstallerSizing::layout(installers, plan.capacity, true);
    // Replacing only the selected volume is offered when the drive has
    // other partitions worth keeping.
    if (plan.target && plan.target->partition && !plan.target->otherPartitions.isEmpty())
        plan.volumeLayout = MultiInstallerSizing::layout(installers, plan.target->partitionSize, false);

    QPointer<AppState> weak(this);
    // The plan is captured by value, and the confirmation alerts it leads to run on the main
    // thread.
    Dispatch::main([weak, plan] {
        if (AppState *self = weak.data())
            self->confirmMultiInstallerPlan(plan);
    });
}

void AppState::confirmMultiInstallerPlan(const MultiInstallerPlan &plan)
{
    // The step wraps the claim; handOn is reached only once the password request is about to
    // start, and every earlier return leaves the step without it.
    DriveClaimStep step(plan.claim);
    const QString volume = plan.disk.volumeName;
    std::optional<MultiInstallerScope> scope;
    // The whole-drive layout stays chosen unless the user picks the single-volume option below.
    MultiInstallerSizing::Layout chosen = plan.driveLayout;

    // The single-volume question is asked only when planning produced a volume layout.
    if (plan.volumeLayout && plan.target) {
        const MultiInstallerSizing::Layout &layout = *plan.volumeLayout;
        const qsizetype others = plan.target->otherPartitions.size();
        // The plural follows the count: one partition gives "1 other volume" and three give "3
        // other volumes".
        QString text = QStringLiteral("This drive has ") + QString::number(others) + QStringLiteral(" other volume")
            + (others == 1 ? QString() : QStringLiteral("s"))
            + QStringLiteral(" (for example installers made earlier). Fernolith can replace just ") + volume
            + QStringLiteral(" (") + formattedBytes(plan.target->partitionSize) + QStringLiteral(") and keep the others.");
        // When the volume's container holds two or more volumes, the others are named as being
        // erased too, and the selected volume is left out of that list by name.
        if (plan.target->containerVolumes.size() >= 2) {
            QStringList sharing;
            for (const QString &name : plan.target->containerVolumes)
                if (name != volume)
                    sharing.append(name);
            text += QStringLiteral("\n\n") + volume + QStringLiteral(" shares its space with ")
                + sharing.join(QStringLiteral(", ")) + QStringLiteral(", which would be erased too.");
        }
        // A remainder of exactly zero still counts as fitting.
        const bool fits = layout.remainingBytes >= 0;
        if (!fits) {
            text += QStringLiteral("\n\nThese installers need ") + formattedBytes(layout.usedBytes)
                + QStringLiteral(", more than ") + volume
                + QStringLiteral(" has. Choose fewer installers, or erase the entire drive.");
        } else {
            text += QStringLiteral("\n\n") + volume + QStringLiteral(" would become:\n")
                + multiInstallerPlanText(plan.installers, layout.partitionBytes, layout.remainingBytes);
        }

        ModalAlert::Request request;
        request.style = ModalAlert::Style::Warning;
        request.messageText = QStringLiteral("Add the installers to ") + volume + QStringLiteral(" only?");
        request.informativeText = text;
        // The button indexes shift with the fit: when it fits, 0 is Erase Only, 1 is Erase Entire
        // Drive and 2 is Cancel; when it does not, 0 is Erase Entire Drive and 1 is Cancel.
        if (fits)
            request.buttons.append(QStringLiteral("Erase Only ") + volume);
        request.buttons.append(QStringLiteral("Erase Entire Drive\u2026"));
        request.buttons.append(QStringLiteral("Cancel"));
        const int answer = ModalAlert::run(request).button;
        // entireDrive holds the index of Erase Entire Drive under whichever button set was shown.
        const int entireDrive = fits ? 1 : 0;
        if (fits && answer == 0) {
            scope = MultiInstallerScope::partition(*plan.target->partition);
            chosen = layout;
        } else if (answer != entireDrive) {
            return;
        }
    }

    // The scope is still empty when no volume layout was offered or the user chose the entire
    // drive, and that path gets its own size check and a second, critical confirmation.
    if (!scope) {
        // A negative remainder means the installers need more than the whole drive holds.
        if (plan.driveLayout.remainingBytes < 0) {
            showAlert(QStringLiteral("Drive Too Small"),
                      QStringLiteral("These installers need ") + formattedBytes(plan.driveLayout.usedBytes)
                          + QStringLiteral("; the drive holding ") + volume + QStringLiteral(" has ")
                          + formattedBytes(plan.capacity)
                          + QStringLiteral(". Choose fewer installers or a larger drive."));
            return;
        }
        ModalAlert::Request request;
        request.style = ModalAlert::Style::Critical;
        request.messageText = QStringLiteral("Erase the entire drive and create a multi-installer drive?");
        request.informativeText = QStringLiteral("The whole drive (") + plan.wholeDisk + QStringLiteral(", ")
            + formattedBytes(plan.capacity) + QStringLiteral(") will be split into these volumes:\n")
            + multiInstallerPlanText(plan.installers, plan.driveLayout.partitionBytes,
                                     plan.driveLayout.remainingBytes)
            + QStringLiteral("\n\nEvery volume on the drive will be erased, not just ") + volume + QLatin1Char('.');
        request.buttons = {QStringLiteral("Erase Entire Drive"), QStringLiteral("Cancel")};
        // Any button but the first, Erase Entire Drive, cancels.
        if (ModalAlert::run(request).button != 0)
            return;
        scope = MultiInstallerScope::wholeDrive();
        chosen = plan.driveLayout;
    }

    // The saved password first; the dialog only when none is saved. A
    // dismissed dialog starts nothing.
    QPointer<AppState> weak(this);
    // The scope is copied out of the optional so the callback can capture a plain value.
    const MultiInstallerScope confirmedScope = *scope;
    step.handOn();
    obtainAdministratorPassword(
        [weak, plan, chosen, confirmedScope](const QString &password) {
            if (AppState *self = weak.data())
                self->startMultiInstallerJob(plan.installers, chosen.partitionBytes, chosen.usedBytes,
                                             chosen.remainingBytes, plan.disk, plan.wholeDisk, confirmedScope,
                                             password, plan.target);
        },
        plan.claim);
}

// Builds one bullet per installer, plus an Untitled line only when the remainder reaches the
// threshold; a smaller remainder is not listed.
QString AppState::multiInstallerPlanText(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                         qint64 remainingBytes)
{
    QStringList lines = installerSizeSummaryLines(installers, partitionBytes);
    if (remainingBytes >= MultiInstallerSizing::kUntitledThreshold)
        lines.append(QStringLiteral("\u2022 Untitled \u2014 the remaining ") + formattedBytes(remainingBytes)
                     + QStringLiteral(", created at the end"));
    return lines.join(QLatin1Char('\n'));
}

QStringList AppState::installerSizeSummaryLines(const QList<InstallerApp> &installers,
                                                const QList<qint64> &partitionBytes)
{
    QStringList lines;
    // Only matched pairs are listed: three installers with two sizes give two lines.
    const qsizetype pairs = std::min(installers.size(), partitionBytes.size());
    for (qsizetype i = 0; i < pairs; ++i)
        lines.append(QStringLiteral("\u2022 ") + installers.at(i).name() + QStringLiteral(" \u2014 ")
                     + formattedBytes(partitionBytes.at(i)));
    return lines;
}
