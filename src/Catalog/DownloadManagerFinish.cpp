// Finishing a whole installer package: the integrity check, the signature
// check, its name and its place in the download folder.
#include "Catalog/DownloadManager.h"

#include "Catalog/IntegrityVerifier.h"
#include "Platform/Dispatch.h"
#include "Platform/TextDecoding.h"
#include "Platform/ToolRunner.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

OperationError fileError(const QString &description)
{
    return OperationError{QStringLiteral("NSCocoaErrorDomain"), 512, description};
}

} // namespace

QString DownloadManager::savedPackageName(const QString &title, const QString &version, const QString &build)
{
    QString plain = title;
    if (plain.startsWith(QLatin1String("Install ")))
        plain = plain.mid(8);
    QString name = QStringLiteral("Install ") + plain + QLatin1Char(' ') + version + QStringLiteral(" (") + build
                   + QStringLiteral(").pkg");
    for (const QChar c : {QLatin1Char('/'), QLatin1Char(':'), QLatin1Char('\\')})
        name.replace(c, QLatin1Char('-'));
    return name;
}

bool DownloadManager::isSignedByApple(const QString &output, int status)
{
    if (status == 0 && output.contains(QLatin1String("Status: signed Apple Software")))
        return true;
    const QString lower = output.toLower();
    return lower.contains(QLatin1String("expired")) && !lower.contains(QLatin1String("no signature"))
           && !lower.contains(QLatin1String("invalid"))
           && output.contains(QLatin1String("Apple Software Update Certification Authority"))
           && output.contains(QLatin1String("Apple Root CA"));
}

std::pair<int, QString> DownloadManager::checkPackageSignature(const QUrl &file)
{
    ToolRunner::Options options;
    options.errorOutput = ToolRunner::ErrorOutput::Merge;
    const ToolRunner::Result result =
        ToolRunner::run(QStringLiteral("/usr/sbin/pkgutil"), {QStringLiteral("--check-signature"), file.toLocalFile()},
                        options);
    if (!result.launched)
        return {-1, result.launchError};
    return {result.status, TextDecoding::strictUtf8(result.output).value_or(QString())};
}

// The staged file takes a temporary name beside the target first (a copy
// when the folder is on another volume), and only then the target's name,
// so a failure on the way leaves an older file at the target as it was. The
// last step is taken under the lock while `owner` is still the id's
// transfer: a cancel comes either before it (nothing is saved) or after it.
std::optional<OperationError> DownloadManager::saveStagedFile(const DownloadTaskPointer &owner, const QString &id,
                                                              const QString &staged, const QString &target,
                                                              bool *cancelled)
{
    *cancelled = false;
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        return fileError(QStringLiteral("The folder “%1” couldn’t be created.").arg(QFileInfo(folder).fileName()));
    const QString temporary = folder + QStringLiteral("/.") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                              + QStringLiteral(".pkg.part");
    QFile source(staged);
    if (!source.rename(temporary)) {
        // Another volume: a rename cannot cross it.
        QFile::remove(temporary);
        if (!source.copy(temporary)) {
            const QString description = source.errorString();
            QFile::remove(temporary);
            return fileError(description);
        }
        QFile::remove(staged);
    }
    QMutexLocker locker(&m_lock);
    if (m_downloadTasks.value(id) != owner) {
        locker.unlock();
        *cancelled = true;
        QFile::remove(temporary);
        return std::nullopt;
    }
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        const QString description = QString::fromLocal8Bit(std::strerror(errno));
        locker.unlock();
        QFile::remove(temporary);
        return fileError(description);
    }
    return std::nullopt;
}

// Whether the change belongs to the id's transfer is decided here, not when
// the main thread gets to it: by then the completion may have taken the
// transfer away, and the change must still come before it. Posting under
// the lock puts a cancel either before the test or after the change.
void DownloadManager::updateFinishingRow(const DownloadTaskPointer &owner, const QString &id, Mutation mutation)
{
    QMutexLocker locker(&m_lock);
    if (m_downloadTasks.value(id) != owner)
        return;
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak, id, mutation = std::move(mutation)] {
        if (live(weak))
            weak->updateState(id, mutation);
    });
}

// Every step asks whether `task` is still the id's transfer, not merely
// whether the id has one: a cancel followed by a new download of the same
// installer gives the id a transfer of its own that this one must not end.
void DownloadManager::finishCatalogDownload(const QString &id, const DownloadTaskPointer &task, const QUrl &stagedFile)
{
    const QString staged = stagedFile.toLocalFile();
    const auto meta = transferMeta(id);
    if (!meta || !isCurrentTask(task, id)) {
        QFile::remove(staged);
        return;
    }
    updateFinishingRow(task, id, [](DownloadState &state) {
        state.progress = 100;
        state.bytesPerSecond = 0;
        state.estimatedTimeRemaining.reset();
        state.isFinishing = true;
        state.statusMessage = QStringLiteral("Verifying Apple's signature...");
    });

    std::optional<IntegrityVerifier::Result> check;
    if (meta->integrityDataURL && isAppleHost(*meta->integrityDataURL)) {
        if (const auto data = IntegrityVerifier::fetchChunklist(*meta->integrityDataURL)) {
            if (const auto chunks = IntegrityVerifier::parseChunklist(*data))
                check = IntegrityVerifier::verifyChunklist(stagedFile, *chunks, this, id);
        }
    }
    // A chunklist that cannot be had leaves the catalog's SHA-1 to check
    // the package, where it gives one.
    const bool hasSHA1 = meta->digestSHA1 && meta->digestSHA1->size() == 40;
    if (!check && hasSHA1)
        check = IntegrityVerifier::verifySHA1(stagedFile, *meta->digestSHA1, this, id);
    if (!check) {
        const QString name = meta->title + QLatin1Char(' ') + meta->version + QStringLiteral(" (") + meta->build
                             + QLatin1Char(')');
        Utilities::logError(meta->integrityDataURL
                                ? QStringLiteral("No integrity check of %1: its chunklist %2 could not be had, and the "
                                                 "catalog gives no SHA-1 digest.")
                                      .arg(name, meta->integrityDataURL->toString())
                                : QStringLiteral("No integrity check of %1: the catalog gives neither a chunklist nor "
                                                 "a SHA-1 digest.")
                                      .arg(name));
    }
    if (check && !check->isVerified()) {
        QFile::remove(staged);
        failTransfer(task, id, QStringLiteral("The download is damaged (") + check->detail
                                   + QStringLiteral(") and was deleted. Please download it again."));
        return;
    }

    if (!isCurrentTask(task, id)) {
        QFile::remove(staged);
        return;
    }
    updateFinishingRow(task, id, [](DownloadState &state) {
        state.statusMessage = QStringLiteral("Verifying Apple's signature...");
    });
    const auto [status, output] = checkPackageSignature(stagedFile);
    const bool signedByApple = isSignedByApple(output, status);

    // Cancelled while pkgutil ran: the package is not saved, so a file of
    // the same name stays as the user left it.
    if (!isCurrentTask(task, id)) {
        QFile::remove(staged);
        return;
    }
    const QString folder = downloadFolder(meta->customPath).toLocalFile();
    const QString target = QDir(folder).filePath(savedPackageName(meta->title, meta->version, meta->build));
    bool cancelled = false;
    const auto error = saveStagedFile(task, id, staged, target, &cancelled);
    if (error || cancelled)
        QFile::remove(staged);
    if (cancelled)
        return;
    if (error) {
        failTransfer(task, id, QStringLiteral("Could not save the installer: ") + error->description, *error);
        return;
    }
    if (signedByApple) {
        completeTransfer(task, id, QUrl::fromLocalFile(target));
        return;
    }
    failTransfer(task, id, QStringLiteral("Saved to ") + target
                               + QStringLiteral(", but the package isn't signed by Apple, so it won't be installed "
                                                "automatically."));
}
