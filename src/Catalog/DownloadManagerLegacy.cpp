// Older installers: the catalog offers several packages and a distribution
// file instead of one installer package. They are downloaded one at a time
// into a working folder; the Install application is then built by the
// platform's installer inside a sparse disk image and copied out.
#include "Catalog/DownloadManager.h"

#include "Catalog/CatalogManager.h"

#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/KeychainHelper.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QXmlStreamReader>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

using Command = UnifiedCommandExecutor::CommandType;

// Gives each working folder, disk image, partial copy and set-aside copy a name that no other run
// shares: an uppercase UUID without braces.
QString newUuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void removeFolder(const QUrl &folder)
{
    // A URL that is not a local file, or that has an empty path, is skipped, so an unset URL never
    // reaches QDir, where an empty path means the current directory.
    if (folder.isLocalFile() && !folder.toLocalFile().isEmpty())
        QDir(folder.toLocalFile()).removeRecursively();
}

// The path a command line gives to a tool: the Mac's own form.
QString macPath(const QString &path)
{
    // Every path put into an hdiutil, installer or ditto command goes through here; paths read
    // back from the mounted image, such as its Applications folder, go through SystemPaths::map
    // instead.
    return SystemPaths::unmap(path);
}

// A name that stays inside the folder it is put in.
bool isPlainName(const QString &name)
{
    // Empty names, the two dot names, any slash and a NUL character are refused; for example
    // "a.pkg" passes, while "../a.pkg" and "x/y.pkg" fail.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString systemError()
{
    // This reads errno, so it has to be called straight after the failing call; the rollback
    // rename below runs only after the reason has been captured.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Puts the finished copy in the place of an earlier one. The earlier copy
// steps aside first and is deleted only once the new one is in place, so a
// failure leaves it where it was.
std::optional<QString> replaceWithCopy(const QString &copy, const QString &destination)
{
    const QByteArray target = QFile::encodeName(destination);
    QString aside;
    const QFileInfo existing(destination);
    // isSymLink is asked as well because exists() follows links, so a dangling link at the
    // destination would otherwise stay in the way of the rename.
    if (existing.exists() || existing.isSymLink()) {
        // The aside name is hidden, unique and in the destination's own folder, so moving the
        // earlier copy never leaves that file system.
        aside = existing.absolutePath() + QStringLiteral("/.fernolith-") + newUuidText() + QStringLiteral(".old");
        if (std::rename(target.constData(), QFile::encodeName(aside).constData()) != 0)
            return systemError();
    }
    // If the new copy can't be moved in, the earlier copy is moved back and the first error is the
    // one returned.
    if (std::rename(QFile::encodeName(copy).constData(), target.constData()) != 0) {
        const QString why = systemError();
        if (!aside.isEmpty())
            std::rename(QFile::encodeName(aside).constData(), target.constData());
        return why;
    }
    if (!aside.isEmpty()) {
        // The earlier copy may be a bundle folder, a file or a link; a link is removed as a link,
        // so whatever it points to stays.
        if (QFileInfo(aside).isDir() && !QFileInfo(aside).isSymLink())
            QDir(aside).removeRecursively();
        else
            QFile::remove(aside);
    }
    // No value means the copy is in place; a string is the reason it isn't.
    return std::nullopt;
}

} // namespace

// ---- names and command lines --------------------------------------------------------

std::optional<QString> DownloadManager::plainPartName(const QUrl &url)
{
    // The last segment of the encoded path, decoded on its own: an encoded
    // "/" must not split it, nor become part of a path.
    const QString path = url.path(QUrl::FullyEncoded);
    // The segment is split before decoding. For example, ".../a%2Fb.pkg" gives "a%2Fb.pkg", which
    // decodes to "a/b.pkg" and is refused, while ".../Foo%20Bar.pkg" gives "Foo Bar.pkg".
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (!isPlainName(name))
        return std::nullopt;
    return name;
}

QString DownloadManager::legacyVolumeName(const QString &title)
{
    QString name = title;
    // Every occurrence is removed, not only a leading one; for example "macOS High Sierra" becomes
    // "Install High Sierra" and "OS X El Capitan" becomes "Install El Capitan".
    name.remove(QStringLiteral("macOS "));
    name.remove(QStringLiteral("OS X "));
    return QStringLiteral("Install ") + name;
}

qint64 DownloadManager::legacyImageGigabytes(qint64 installerSize)
{
    // Whole gibibytes are rounded down, then raised to at least 10, and 6 are added. A 5.8 GiB
    // installer gives 16; a 14.2 GiB one gives 14 + 6 = 20.
    const qint64 whole = installerSize / (qint64(1) << 30);
    return std::max<qint64>(whole, 10) + 6;
}

QString DownloadManager::legacyCreateImageCommand(qint64 gigabytes, const QString &volumeName, const QString &imagePath)
{
    // The size is a bare number with a "g" suffix; only the volume name and the image path come
    // from outside, and both are shell-quoted.
    return QStringLiteral("/usr/bin/hdiutil create -size ") + QString::number(gigabytes)
           + QStringLiteral("g -fs \"HFS+\" -volname ") + Shell::quote(volumeName) + QStringLiteral(" -type SPARSE ")
           + Shell::quote(imagePath);
}

QString DownloadManager::legacyAttachCommand(const QString &imagePath)
{
    // -plist makes the output readable by firstMountPoint, -mountRandom puts the mount under a
    // fresh folder in /tmp, and -nobrowse keeps it out of the Finder.
    return QStringLiteral("/usr/bin/hdiutil attach ") + Shell::quote(imagePath)
           + QStringLiteral(" -mountRandom /tmp -nobrowse -plist -owners on");
}

QString DownloadManager::legacyInstallCommand(const QString &distributionPath, const QString &mountPoint)
{
    // The installer is given the distribution file, not a package, and it installs onto the
    // mounted image rather than the startup disk.
    return QStringLiteral("/usr/sbin/installer -pkg ") + Shell::quote(distributionPath) + QStringLiteral(" -target ")
           + Shell::quote(mountPoint);
}

QString DownloadManager::legacyInstallScript(const QString &installCommand)
{
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslashes just added for the quotes. For example, a"b becomes a\"b.
    QString escaped = installCommand;
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral("do shell script \"") + escaped + QStringLiteral("\" with administrator privileges");
}

QString DownloadManager::legacyCopyCommand(const QString &application, const QString &temporaryCopy)
{
    // The app bundle is copied from the mount to the hidden partial name; the final name is set
    // later by replaceWithCopy.
    return QStringLiteral("/usr/bin/ditto ") + Shell::quote(application) + QLatin1Char(' ') + Shell::quote(temporaryCopy);
}

QString DownloadManager::legacyDetachCommand(const QString &mountPoint)
{
    // -force detaches the image even while something still uses it; every cleanup after a mount
    // relies on this.
    return QStringLiteral("/usr/bin/hdiutil detach ") + Shell::quote(mountPoint) + QStringLiteral(" -force");
}

std::optional<QString> DownloadManager::firstMountPoint(const QString &attachOutput)
{
    // The whole output is parsed first; only if that fails is a property list looked for inside
    // it.
    QByteArray data = attachOutput.toUtf8();
    auto parsed = Plist::parse(data);
    if (!parsed) {
        // Something else written around the property list.
        const qsizetype start = data.indexOf("<?xml");
        const qsizetype end = data.lastIndexOf("</plist>");
        if (start < 0 || end < start)
            return std::nullopt;
        // Adding 8, the length of "</plist>", makes the slice end just after the closing tag.
        parsed = Plist::parse(data.mid(start, end + 8 - start));
    }
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant entities = parsed->toMap().value(QStringLiteral("system-entities"));
    if (entities.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    // The first entity with a string mount-point wins; entities without one are passed over.
    for (const QVariant &entity : entities.toList()) {
        if (entity.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariant mountPoint = entity.toMap().value(QStringLiteral("mount-point"));
        if (mountPoint.typeId() == QMetaType::QString)
            return mountPoint.toString();
    }
    return std::nullopt;
}

// The result holds the text directly inside each pkg-ref element, in order of first appearance,
// with exact duplicates removed; comparisons may be null and otherwise counts equality calls.
std::optional<QStringList> DownloadManager::distributionPackageReferences(const QByteArray &distribution,
                                                                          qint64 *comparisons)
{
    // Looked up by hash: a file of the size limit names a hundred thousand
    // references or more.
    struct CountedEqual {
        qint64 *count;
        bool operator()(const QString &a, const QString &b) const
        {
            if (count)
                ++*count;
            return a == b;
        }
    };
    // Uniqueness is by exact text, so " a.pkg" and "a.pkg" both stay; referencedPartNames later
    // checks every reading of each.
    std::unordered_set<QString, std::hash<QString>, CountedEqual> seen(0, std::hash<QString>(), CountedEqual{comparisons});
    QXmlStreamReader xml(distribution);
    QStringList references;
    bool inReference = false;
    int innerDepth = 0; // elements open inside the pkg-ref element
    QString text;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            // Nested elements are counted so that their end tags don't close the reference early.
            if (inReference) {
                ++innerDepth;
            } else if (xml.name() == QLatin1String("pkg-ref")) {
                inReference = true;
                innerDepth = 0;
                text.clear();
            }
            break;
        case QXmlStreamReader::EndElement:
            if (inReference && innerDepth > 0) {
                --innerDepth;
            } else if (inReference) {
                inReference = false;
                // A pkg-ref without text only points at one that has it.
                if (!text.trimmed().isEmpty() && seen.insert(text).second)
                    references.append(text);
            }
            break;
        case QXmlStreamReader::Characters:
            // Text inside nested elements is left out, and so is text between pkg-ref elements.
            if (inReference && innerDepth == 0)
                text += xml.text();
            break;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            // Entities of a document type: what the installer makes of them
            // is unknown. Apple's files declare none.
            return std::nullopt;
        default:
            break;
        }
    }
    // Malformed XML gives no result at all, even if some references were already gathered.
    if (xml.hasError())
        return std::nullopt;
    return references;
}

// The first reading (trimmed, without a leading '#', then percent-decoded) decides whether the
// reference is refused. After it come every other reading, with or without the mark and decoded or
// raw, and non-plain readings are dropped. For example, "#Foo%20Bar.pkg" gives "Foo Bar.pkg",
// "Foo%20Bar.pkg", "#Foo Bar.pkg" and "#Foo%20Bar.pkg".
std::optional<QStringList> DownloadManager::referencedPartNames(const QString &reference)
{
    QStringList readings;
    const auto add = [&readings](const QString &name) {
        if (!readings.contains(name))
            readings.append(name);
    };
    const auto withoutMark = [](const QString &text) {
        return text.startsWith(QLatin1Char('#')) ? text.mid(1) : text;
    };
    const auto decoded = [](const QString &text) { return QUrl::fromPercentEncoding(text.toUtf8()); };
    const QString trimmed = reference.trimmed();
    add(decoded(withoutMark(trimmed)));
    // For example, "../x.pkg" or "a%2Fb.pkg" makes the whole reference fail, not just one reading.
    if (!isPlainName(readings.first()))
        return std::nullopt;
    for (const QString &text : {trimmed, reference}) {
        for (const QString &name : {withoutMark(text), text}) {
            add(decoded(name));
            add(name);
        }
    }
    readings.removeIf([](const QString &name) { return !isPlainName(name); });
    return readings;
}

// ---- start and parts ----------------------------------------------------------------

void DownloadManager::startLegacyAssembly(const CatalogInstaller &installer, const std::optional<QUrl> &customPath)
{
    const QString id = installer.id();
    // The failure is reported before any folder is made, so nothing is left to clean up.
    if (installer.legacyComponents.isEmpty()) {
        fail(id, QStringLiteral("Apple's catalog doesn't list any files for this installer."));
        return;
    }
    // The launch cleanup removes leftover folders with this prefix, so the prefix and that pattern
    // have to match.
    const QString folder = SystemPaths::temporaryDirectory() + QStringLiteral("/FernolithLegacyInstall-") + newUuidText();
    if (!QDir().mkpath(folder)) {
        const QString description = systemError();
        fail(id, QStringLiteral("Could not create a working folder: ") + description,
             OperationError{QStringLiteral("NSCocoaErrorDomain"), 512, description});
        return;
    }
    LegacyAssemblyJob job;
    job.installer = installer;
    job.tempDir = QUrl::fromLocalFile(folder);
    // The distribution file comes last; the catalog gives no size for it.
    job.pendingComponents = installer.legacyComponents;
    // A size of 0 skips the early-end check in fileLegacyPart and adds nothing to completedBytes.
    job.pendingComponents.append(CatalogPackageComponent{installer.url, 0});
    job.customPath = customPath;
    job.totalComponentCount = int(job.pendingComponents.size());
    {
        QMutexLocker locker(&m_lock);
        // A cancel mark left from an earlier run under the same id would stop this run at its
        // first checkpoint.
        m_cancelledLegacyJobs.remove(id);
        m_legacyJobs.insert(id, job);
    }
    advanceLegacyJob(id);
}

// The caller holds m_lock. The result is none when the job is gone, assemble when nothing is
// pending, and otherwise download of the next part, which becomes currentComponent.
DownloadManager::LegacyNextStep DownloadManager::nextLegacyStep(const QString &id)
{
    LegacyNextStep step;
    const auto found = m_legacyJobs.find(id);
    if (found == m_legacyJobs.end())
        return step;
    if (found->pendingComponents.isEmpty()) {
        found->isAssembling = true;
        step.kind = LegacyNextStep::Kind::assemble;
        // The job is copied into the step, so the assembly reads it without holding the lock.
        step.job = *found;
        return step;
    }
    found->currentComponent = found->pendingComponents.takeFirst();
    step.kind = LegacyNextStep::Kind::download;
    step.component = *found->currentComponent;
    step.partCount = found->totalComponentCount;
    // With two components plus the distribution, the total is 3; the first take leaves 2 pending,
    // which makes it part 1, and the last take makes it part 3.
    step.partNumber = found->totalComponentCount - int(found->pendingComponents.size());
    return step;
}

void DownloadManager::advanceLegacyJob(const QString &id)
{
    LegacyNextStep step;
    {
        QMutexLocker locker(&m_lock);
        step = nextLegacyStep(id);
    }
    switch (step.kind) {
    case LegacyNextStep::Kind::none:
        return;
    case LegacyNextStep::Kind::assemble:
        beginLegacyAssembly(id, step.job);
        return;
    case LegacyNextStep::Kind::download:
        break;
    }
    const QString text = QStringLiteral("Downloading installer part %1 of %2...").arg(step.partNumber).arg(step.partCount);
    updateStateOnMain(id, [text](DownloadState &state) { state.statusMessage = text; });
    // The task is made outside the lock and is registered only after the job is checked again
    // under it.
    DownloadTaskPointer task = urlSession().downloadTask(step.component.url);
    task->setTaskDescription(id);
    {
        QMutexLocker locker(&m_lock);
        // A cancel since the step was chosen: nothing is to start.
        if (!m_legacyJobs.contains(id))
            return;
        registerTask(task, id);
    }
    // The task is resumed after the lock is released.
    task->resume();
}

// The caller holds m_lock. It returns false when the job has gone, so no next step is chosen for a
// cancelled job.
bool DownloadManager::markLegacyPartDone(const QString &id, const CatalogPackageComponent &component)
{
    const auto found = m_legacyJobs.find(id);
    if (found == m_legacyJobs.end())
        return false;
    found->completedBytes += component.size;
    found->currentComponent.reset();
    return true;
}

void DownloadManager::fileLegacyPart(const QString &id, const QUrl &location)
{
    std::optional<CatalogPackageComponent> component;
    QUrl folder;
    QUrl distribution;
    bool last = false;
    {
        QMutexLocker locker(&m_lock);
        const auto job = m_legacyJobs.constFind(id);
        if (job == m_legacyJobs.constEnd())
            return;
        component = job->currentComponent;
        folder = job->tempDir;
        distribution = job->installer.url;
        // Only the distribution is appended after the components, so an empty pending list means
        // this is the last part.
        last = job->pendingComponents.isEmpty();
    }
    // Without a current part there is nothing to file, for example when the part has already been
    // filed.
    if (!component)
        return;
    // A cancel while the part was being filed has removed the working folder
    // and reported the end already.
    const auto stillOurs = [&] {
        QMutexLocker locker(&m_lock);
        const auto job = m_legacyJobs.constFind(id);
        return job != m_legacyJobs.constEnd() && job->tempDir == folder;
    };
    const auto size = fileSize(location);
    // The check runs only when the catalog gave a size and the file's size could be read. For
    // example, 900 bytes against 1000 expected fails; a larger file passes.
    if (component->size > 0 && size && *size < component->size) {
        fail(id, QStringLiteral("An installer part ended early (%1 of %2 bytes). Try again.").arg(*size).arg(component->size));
        return;
    }
    // The distribution file goes under the name the assembly looks for.
    const bool isDistribution = last && component->url == distribution;
    const QString name = plainPartName(component->url)
                             .value_or(isDistribution ? QStringLiteral("Distribution.dist")
                                                      : QStringLiteral("component-") + newUuidText());
    const QString destination = folder.toLocalFile() + QLatin1Char('/') + name;
    QFile file(location.toLocalFile());
    QString description;
    // QFile::rename doesn't overwrite an existing file, so an existing file is removed first.
    if (QFileInfo::exists(destination) && !QFile::remove(destination))
        description = QStringLiteral("“%1” couldn’t be replaced.").arg(name);
    else if (!file.rename(destination))
        description = file.errorString();
    if (!description.isEmpty()) {
        // The failure is reported only while this run still owns the job; otherwise the cancel or
        // the new run has already dealt with it.
        if (stillOurs())
            fail(id, description, OperationError{QStringLiteral("NSCocoaErrorDomain"), 512, description});
        return;
    }
    bool advance = false;
    {
        QMutexLocker locker(&m_lock);
        // The lock is released before advancing, because advanceLegacyJob takes it again.
        advance = markLegacyPartDone(id, *component);
    }
    if (advance)
        advanceLegacyJob(id);
}

// ---- the assembly -------------------------------------------------------------------

void DownloadManager::beginLegacyAssembly(const QString &id, const LegacyAssemblyJob &job)
{
    updateStateOnMain(id, [](DownloadState &state) {
        // The progress stops at 99 while the installer is built; completion comes from complete()
        // at the end of the assembly.
        state.progress = 99;
        state.bytesPerSecond = 0;
        state.estimatedTimeRemaining.reset();
        state.statusMessage = QStringLiteral("Assembling installer — this can take a few minutes...");
    });
    {
        QMutexLocker locker(&m_lock);
        // m_finishing counts assemblies still running in the background; the last one to finish
        // wakes whoever is waiting on m_finishingEnded.
        ++m_finishing;
    }
    // The manager outlives this work: its destructor waits for it.
    Dispatch::global(
        [this, id, job] {
            assembleLegacyInstaller(id, job);
            QMutexLocker locker(&m_lock);
            if (--m_finishing == 0)
                m_finishingEnded.wakeAll();
        },
        Dispatch::QoS::UserInitiated);
}

// It returns false to go on only when the job is still this run's (same working folder) and not
// cancelled. On a cancel it drops the records; when another run owns the id it leaves them alone.
// Either way it detaches the image if one is mounted and removes this run's folder.
bool DownloadManager::legacyCancelCheckpoint(const QString &id, const QUrl &workingFolder, const QString &mountPoint)
{
    {
        QMutexLocker locker(&m_lock);
        const auto job = m_legacyJobs.constFind(id);
        const bool ours = job != m_legacyJobs.constEnd() && job->tempDir == workingFolder;
        if (ours && !m_cancelledLegacyJobs.contains(id))
            return false;
        if (ours) {
            m_legacyJobs.remove(id);
            m_cancelledLegacyJobs.remove(id);
        }
    }
    if (!mountPoint.isEmpty())
        detachAndRemoveWorkingFolder(mountPoint, workingFolder);
    else
        removeFolder(workingFolder);
    return true;
}

void DownloadManager::detachAndRemoveWorkingFolder(const QString &mountPoint, const QUrl &workingFolder)
{
    // The image lies inside the working folder, so it is detached before the folder is removed.
    UnifiedCommandExecutor::executeAndWait(legacyDetachCommand(mountPoint), Command::shell());
    removeFolder(workingFolder);
}

void DownloadManager::failLegacyAssembly(const QString &id, const QUrl &workingFolder, const QString &message)
{
    // The folder is removed in every case; the failure is reported only when this run still owns
    // the job and no cancel has already been reported.
    removeFolder(workingFolder);
    bool report = false;
    {
        QMutexLocker locker(&m_lock);
        const auto job = m_legacyJobs.constFind(id);
        if (job != m_legacyJobs.constEnd() && job->tempDir == workingFolder) {
            // A cancel that came while a command ran was reported by the cancel.
            report = !m_cancelledLegacyJobs.contains(id);
            m_legacyJobs.remove(id);
            m_cancelledLegacyJobs.remove(id);
        }
    }
    if (report)
        fail(id, message);
}

void DownloadManager::assembleLegacyInstaller(const QString &id, const LegacyAssemblyJob &job)
{
    const QUrl workingFolder = job.tempDir;
    const QString folder = workingFolder.toLocalFile();
    // This is the same name that fileLegacyPart gave the distribution file.
    const QString distribution =
        folder + QLatin1Char('/') + plainPartName(job.installer.url).value_or(QStringLiteral("Distribution.dist"));
    // The parts carry no digest or chunklist; the installer runs them with
    // administrator rights only when Apple signed them: every part the
    // distribution names, whatever its name, and every other package. This
    // belongs to the download, so it comes before the first checkpoint.
    QStringList packages;
    {
        QFile file(distribution);
        if (!file.open(QIODevice::ReadOnly)) {
            failLegacyAssembly(id, workingFolder, QStringLiteral("Downloaded installer files were incomplete."));
            return;
        }
        // Real distribution files are tens of kilobytes.
        const auto references = file.size() <= CatalogManager::kMaximumProductDocumentBytes
                                    ? distributionPackageReferences(file.readAll())
                                    : std::nullopt;
        if (!references) {
            failLegacyAssembly(id, workingFolder,
                               QStringLiteral("The installer's distribution file couldn't be read, so nothing was installed."));
            return;
        }
        for (const QString &reference : *references) {
            const auto names = referencedPartNames(reference);
            // A single refused reference stops the whole assembly, because what the installer
            // would do with it can't be checked.
            if (!names) {
                failLegacyAssembly(id, workingFolder,
                                   QStringLiteral("The installer part %1 isn't one of the downloaded files, so it wasn't "
                                                  "installed.")
                                       .arg(reference.trimmed()));
                return;
            }
            // A part that is not there the installer cannot install either.
            for (const QString &name : *names)
                if (QFileInfo(folder + QLatin1Char('/') + name).isFile() && !packages.contains(name))
                    packages.append(name);
        }
    }
    // Every .pkg in the folder is checked as well, in name order after the referenced parts, so
    // nothing unchecked can run.
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.pkg")}, QDir::Files, QDir::Name))
        if (!packages.contains(name))
            packages.append(name);
    for (const QString &name : std::as_const(packages)) {
        // Any part that fails the check stops the assembly before anything runs with administrator
        // rights.
        const auto [status, output] = checkPackageSignature(QUrl::fromLocalFile(folder + QLatin1Char('/') + name));
        if (!isSignedByApple(output, status)) {
            failLegacyAssembly(id, workingFolder,
                               QStringLiteral("The installer part %1 isn't signed by Apple, so it wasn't installed.").arg(name));
            return;
        }
    }
    if (legacyCancelCheckpoint(id, workingFolder))
        return;

    if (!QFileInfo::exists(distribution)) {
        failLegacyAssembly(id, workingFolder, QStringLiteral("Downloaded installer files were incomplete."));
        return;
    }

    const QString volumeName = legacyVolumeName(job.installer.title);
    // The image is named inside the working folder, so removing that folder removes the image too.
    const QString image = folder + QLatin1Char('/') + newUuidText() + QStringLiteral(".sparseimage");
    const auto created = UnifiedCommandExecutor::executeAndWait(
        legacyCreateImageCommand(legacyImageGigabytes(job.installer.size), volumeName, macPath(image)), Command::shell());
    // Both the exit status and the file on disk have to confirm that the image was made; the
    // tool's output goes into the message.
    if (created.status != 0 || !QFileInfo::exists(image)) {
        failLegacyAssembly(id, workingFolder,
                           QStringLiteral("Could not create a disk image to build the installer on.\n") + created.output);
        return;
    }
    if (legacyCancelCheckpoint(id, workingFolder))
        return;

    const auto attached = UnifiedCommandExecutor::executeAndWait(legacyAttachCommand(macPath(image)), Command::shell());
    // Output is parsed only after a zero exit status; otherwise the attach counts as failed.
    const auto mounted = attached.status == 0 ? firstMountPoint(attached.output) : std::nullopt;
    if (!mounted) {
        failLegacyAssembly(id, workingFolder,
                           QStringLiteral("Could not prepare the disk image to build the installer on.\n") + attached.output);
        return;
    }
    const QString mountPoint = *mounted;
    // From here on every exit has to detach the image, so the checkpoints get the mount point.
    if (legacyCancelCheckpoint(id, workingFolder, mountPoint))
        return;

    const QString install = legacyInstallCommand(macPath(distribution), mountPoint);
    bool installed = false;
    // A stored administrator password is tried first through sudo, and it is saved back only after
    // the install succeeded with it.
    if (const auto password = KeychainHelper::getAdminPassword()) {
        if (UnifiedCommandExecutor::executeAndWait(install, Command::sudo(*password)).status == 0) {
            KeychainHelper::saveAdminPassword(*password);
            installed = true;
        }
    }
    if (!installed) {
        // Checking before the prompt means a cancelled job never shows a password dialog.
        if (legacyCancelCheckpoint(id, workingFolder, mountPoint))
            return;
        const auto prompted = UnifiedCommandExecutor::executeAndWait(legacyInstallScript(install), Command::appleScript());
        if (prompted.status != 0) {
            // The image is detached here because failLegacyAssembly only removes the folder.
            detachAndRemoveWorkingFolder(mountPoint, workingFolder);
            failLegacyAssembly(id, workingFolder, Utilities::friendlyErrorMessage(prompted.output));
            return;
        }
    }
    if (legacyCancelCheckpoint(id, workingFolder, mountPoint))
        return;

    const QString applications = mountPoint + QStringLiteral("/Applications");
    const QStringList entries = QDir(SystemPaths::map(applications))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                               QDir::Name);
    // The first name ending in ".app", in name order, is taken as the finished installer.
    const auto app = std::find_if(entries.cbegin(), entries.cend(),
                                  [](const QString &name) { return name.endsWith(QLatin1String(".app")); });
    if (app == entries.cend()) {
        detachAndRemoveWorkingFolder(mountPoint, workingFolder);
        failLegacyAssembly(id, workingFolder, QStringLiteral("The installer ran, but no Install macOS app was found afterward."));
        return;
    }

    const QString destinationFolder = downloadFolder(job.customPath).toLocalFile();
    QDir().mkpath(destinationFolder);
    const QString destination = destinationFolder + QLatin1Char('/') + *app;
    // The copy gets a name of its own first: an earlier copy at the
    // destination is replaced only by a complete one.
    const QString copy = destinationFolder + QStringLiteral("/.fernolith-") + newUuidText() + QStringLiteral(".partial");
    const auto copied = UnifiedCommandExecutor::executeAndWait(
        legacyCopyCommand(applications + QLatin1Char('/') + *app, macPath(copy)), Command::shell());
    // The image is detached as soon as ditto returns, whatever the outcome; the working folder
    // goes with it.
    detachAndRemoveWorkingFolder(mountPoint, workingFolder);

    // The reason starts as ditto's output and is replaced by the rename error if moving the copy
    // into place fails.
    QString problem = copied.output;
    bool placed = false;
    if (copied.status == 0 && QFileInfo(copy).exists()) {
        if (const auto why = replaceWithCopy(copy, destination))
            problem = *why;
        else
            placed = QFileInfo::exists(destination);
    }
    if (!placed) {
        // Only the partial copy is removed; an earlier copy at the destination was either never
        // moved or has been put back by replaceWithCopy.
        if (QFileInfo(copy).isDir())
            QDir(copy).removeRecursively();
        else
            QFile::remove(copy);
        failLegacyAssembly(id, workingFolder,
                           QStringLiteral("Could not copy the finished installer to its destination.\n") + problem);
        return;
    }
    bool report = false;
    {
        QMutexLocker locker(&m_lock);
        const auto found = m_legacyJobs.constFind(id);
        // The finished copy is reported only if this run still owns the job and wasn't cancelled;
        // the records are dropped either way.
        if (found != m_legacyJobs.constEnd() && found->tempDir == workingFolder) {
            // A cancel during the copy has been reported: the copy stays,
            // and nothing more is said.
            report = !m_cancelledLegacyJobs.contains(id);
            m_legacyJobs.remove(id);
            m_cancelledLegacyJobs.remove(id);
        }
    }
    if (report)
        complete(id, QUrl::fromLocalFile(destination));
}
