// Create Disk Image, the finish: the working image converted into the
// output format, checked, and the summary of the result.
#include "Imaging/VirtualDiskWriter.h"
#include "Operations/AppState.h"
#include "Operations/MediaVerifier.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/UnifiedCommandExecutor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Bundles a code and a description into an error of the "AppState" domain. Code 40 is used below
// for an image or disk that fails its quick check.
OperationError appStateError(int code, const QString &description)
{
    return OperationError{QStringLiteral("AppState"), code, description};
}

// Only ISO, CDR and DMG are written by hdiutil alone. Every other format is first converted to a
// raw CDR disk, which the virtual disk writer then turns into the output.
bool isDirectRoute(AppSettings::ImageFormat format)
{
    using F = AppSettings::ImageFormat;
    return format == F::iso || format == F::cdr || format == F::dmg;
}

} // namespace

// Spreads progress over start..end and returns the summary shown after the save message. Any
// failure or cancellation is thrown as an OperationError for runDiskImageJob to report.
std::optional<QString> AppState::finishDiskImage(const QString &workingImage, const InstallerApp &installer,
                                                 const QUrl &output, AppSettings::ImageFormat format,
                                                 ProgressManager *task, double start, double end)
{
    using F = AppSettings::ImageFormat;
    const QString outputPath = output.toLocalFile();
    const QString folder = QFileInfo(outputPath).path();

    // Direct route: one hdiutil conversion goes straight to the output name, then the result is
    // checked in the 95–99 range.
    if (isDirectRoute(format)) {
        // Converted under a name of the build's own, so that a file of the
        // user's beside the output is never overwritten or removed.
        convertWorkingImage(workingImage, outputPath, format, task, start, end,
                            conversionBase(output, format)
                                + (format == F::dmg ? QStringLiteral(".dmg") : QString()));
        task->update(95, QStringLiteral("Finalizing"), QStringLiteral("Cleaning up temporary files..."));
        // The working image is removed only after a successful conversion. A conversion that
        // throws never reaches this line, so the working image stays behind.
        QFile::remove(SystemPaths::map(workingImage));
        return verifyOutputImage(output, task, 95, 99);
    }

    const QString shortName = AppSettings::shortName(format);
    // The intermediate raw disk is written next to the output, in the same folder.
    const QString rawDisk = folder + QLatin1Char('/') + fileNameComponent(installer.name()) + QStringLiteral(" (raw disk).cdr");
    // The conversion and the write each get half of the range. For example, start 40 and end 90
    // give mid 65: hdiutil reports 40–65 and the writer reports 66–90.
    const double mid = start + (end - start) * 0.5;
    task->log(QStringLiteral("Converting the working image to a raw GPT disk"));
    convertWorkingImage(workingImage, rawDisk, F::cdr, task, start, mid);
    QFile::remove(SystemPaths::map(workingImage));

    std::optional<QString> verification;
    const AppSettings::VerifyLevel level = AppSettings::verifyLevel();
    // The raw disk is checked before anything is written, so a bad build fails here and never
    // reaches the virtual disk writer.
    if (level != AppSettings::VerifyLevel::off) {
        task->update(mid, QStringLiteral("Verifying"), QStringLiteral("Verifying the bootable disk..."));
        const MediaVerifier::Result check = MediaVerifier::quickCheckImage(QUrl::fromLocalFile(rawDisk));
        if (!check.passed)
            throw appStateError(40, QStringLiteral("The disk failed verification (") + check.summary
                                        + QStringLiteral(") and was removed."));
        verification = QStringLiteral("verified");
    }
    if (task->wasCancelled())
        throw operationCancelledError();

    // The write phase starts one point past mid, which keeps it visibly apart from the conversion.
    task->update(mid + 1, QStringLiteral("Writing"), QStringLiteral("Writing the %1 virtual disk...").arg(shortName));
    QString line = QStringLiteral("Writing ") + shortName + QStringLiteral(" at ") + outputPath;
    // The qemu-img path is appended only when one is found. Formats the writer handles itself are
    // written without it.
    if (const auto qemuImg = VirtualDiskWriter::findQemuImg())
        line += QStringLiteral(" (qemu-img: ") + *qemuImg + QLatin1Char(')');
    task->log(line);

    QList<QUrl> written;
    const double writeStart = mid + 1;
    try {
        // The writer's 0–100 percent is mapped onto writeStart..end by reportVirtualDiskProgress.
        // The returned list names every file written.
        written = VirtualDiskWriter::convert(QUrl::fromLocalFile(rawDisk), output, format, task,
                                             [task, format, writeStart, end](double percent) {
                                                 reportVirtualDiskProgress(percent, task, format, writeStart, end);
                                             });
    } catch (const VirtualDiskWriter::Failure &failure) {
        // A cancelled write can surface as a writer failure, so cancellation is checked first and
        // wins.
        if (task->wasCancelled())
            throw operationCancelledError();
        throw OperationError{QStringLiteral("VirtualDiskWriter"), 1, failure.text()};
    } catch (const std::filesystem::filesystem_error &failure) {
        if (task->wasCancelled())
            throw operationCancelledError();
        // Filesystem failures keep their system error code in the POSIX domain rather than being
        // collapsed to code 1.
        throw OperationError{QStringLiteral("NSPOSIXErrorDomain"), failure.code().value(),
                             QString::fromLocal8Bit(failure.what())};
    }
    QStringList names;
    for (const QUrl &file : written)
        names.append(QFileInfo(file.toLocalFile()).fileName());
    task->log(QStringLiteral("Wrote: ") + names.join(QStringLiteral(", ")));

    // The full level adds a SHA-256 of the last written file. The text is "verified, <summary>" on
    // success and "verified (<summary>)" when the checksum step does not pass.
    if (level == AppSettings::VerifyLevel::full && !written.isEmpty()) {
        task->update(96, QStringLiteral("Checksum"), QStringLiteral("Computing the disk's SHA-256..."));
        const MediaVerifier::Result checksum = MediaVerifier::checksumDisk(written.last(), task);
        if (task->wasCancelled())
            throw operationCancelledError();
        verification = checksum.passed ? QStringLiteral("verified, ") + checksum.summary
                                       : QStringLiteral("verified (") + checksum.summary + QLatin1Char(')');
    }

    QStringList parts;
    if (verification)
        parts.append(*verification);
    // When the writer produced several files, the summary tells the user to keep them together.
    // For example, files a and b give "keep a and b together".
    if (names.size() >= 2)
        parts.append(QStringLiteral("keep ") + names.join(QStringLiteral(" and ")) + QStringLiteral(" together"));
    if (const auto hint = virtualDiskHint(format))
        parts.append(*hint);
    // Parts are joined with an em dash. When nothing applies, an empty string is returned rather
    // than nullopt.
    return parts.join(QStringLiteral(" — "));
}

// Runs hdiutil convert with UDZO for DMG and UDTO for every other format. The -puppetstrings
// output is fed to reportConversionProgress to move the bar between start and end.
void AppState::convertWorkingImage(const QString &workingImage, const QString &target,
                                   AppSettings::ImageFormat format, ProgressManager *task, double start, double end,
                                   const std::optional<QString> &hdiutilTarget)
{
    using F = AppSettings::ImageFormat;
    const QString extension = QLatin1Char('.') + AppSettings::rawValue(format);
    // Without an explicit hdiutil name, UDTO output is given the target minus its format
    // extension, because hdiutil appends ".cdr" itself. If the extension is ".iso", then
    // "/a/X.iso" becomes "/a/X", hdiutil writes "/a/X.cdr", and the rename below moves it to
    // "/a/X.iso".
    const QString base = target.endsWith(extension) ? target.chopped(extension.size()) : target;
    const QString given = hdiutilTarget.value_or(format == F::dmg ? target : base);
    const auto result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("hdiutil convert %1 -format %2 -puppetstrings -o %3")
            .arg(Shell::quote(workingImage), format == F::dmg ? QStringLiteral("UDZO") : QStringLiteral("UDTO"),
                 Shell::quote(given)),
        UnifiedCommandExecutor::CommandType::shell(), task, [task, format, start, end](const QString &chunk) {
            reportConversionProgress(chunk, task, format, start, end);
        });
    // Cancellation is checked before the exit status, so a cancelled run reports as cancelled
    // rather than as a conversion failure.
    if (task->wasCancelled())
        throw operationCancelledError();
    if (result.status != 0)
        throw appStateError(result.status, QStringLiteral("Failed to convert DMG to ISO: ") + result.output);
    // hdiutil adds ".cdr" to a UDTO name; a DMG name is kept as given.
    const QString produced = format == F::dmg ? given : (given.endsWith(QLatin1String(".cdr")) ? given : given + QStringLiteral(".cdr"));
    // Renaming happens only when hdiutil's file name differs from the target and that file exists.
    // POSIX rename replaces an existing file at the target path.
    if (produced != target && QFileInfo::exists(SystemPaths::map(produced))) {
        const QByteArray from = QFile::encodeName(SystemPaths::map(produced));
        const QByteArray to = QFile::encodeName(SystemPaths::map(target));
        if (::rename(from.constData(), to.constData()) != 0) {
            // errno is read at once, before any further call can overwrite it.
            const int code = errno;
            throw OperationError{QStringLiteral("NSPOSIXErrorDomain"), code,
                                 QStringLiteral("“%1” couldn't be moved to “%2”: %3")
                                     .arg(QFileInfo(produced).fileName(), QFileInfo(target).fileName(),
                                          QString::fromLocal8Bit(strerror(code)))};
        }
    }
}

// The result depends on the verify level: off returns nullopt, quick returns "verified", and full
// also runs a checksum. A failed quick check throws code 40.
std::optional<QString> AppState::verifyOutputImage(const QUrl &output, ProgressManager *task, double start,
                                                   double end)
{
    const AppSettings::VerifyLevel level = AppSettings::verifyLevel();
    if (level == AppSettings::VerifyLevel::off)
        return std::nullopt;
    if (task->wasCancelled())
        throw operationCancelledError();
    task->update(start, QStringLiteral("Verifying"), QStringLiteral("Verifying the disk image..."));
    const MediaVerifier::Result check = MediaVerifier::quickCheckImage(output);
    if (!check.passed)
        throw appStateError(40, QStringLiteral("The image failed verification (") + check.summary
                                    + QStringLiteral(") and was removed."));
    if (level == AppSettings::VerifyLevel::quick)
        return QStringLiteral("verified");
    if (task->wasCancelled())
        throw operationCancelledError();
    // The checksum gets the last 80% of the range. For example, start 95 and end 99 give p = 95.8.
    const double p = start + (end - start) * 0.2;
    task->update(p, QStringLiteral("Checksum"), QStringLiteral("Computing the image's SHA-256..."));
    const MediaVerifier::Result checksum = MediaVerifier::checksumImage(output, task, p, end);
    if (task->wasCancelled())
        throw operationCancelledError();
    return checksum.passed ? QStringLiteral("verified, ") + checksum.summary
                           : QStringLiteral("verified (") + checksum.summary + QLatin1Char(')');
}

void AppState::reportConversionProgress(const QString &chunk, ProgressManager *task, AppSettings::ImageFormat format,
                                        double start, double end)
{
    // A null task is tolerated. The label names the target format for each progress chunk.
    if (task)
        task->handlePuppetStringsOutput(chunk, QStringLiteral("Converting to ") + AppSettings::shortName(format), start,
                                        end);
}

void AppState::reportVirtualDiskProgress(double percent, ProgressManager *task, AppSettings::ImageFormat format,
                                         double start, double end)
{
    if (!task)
        return;
    // The percent is mapped linearly onto start..end. For example, 50% with start 66 and end 90
    // gives 78.
    const double value = start + percent / 100.0 * (end - start);
    task->update(value);
    task->setTerminalOutput(QStringLiteral("Writing ") + AppSettings::shortName(format) + QStringLiteral(": ")
                            + QString::number(static_cast<int>(percent)) + QLatin1Char('%'));
}
