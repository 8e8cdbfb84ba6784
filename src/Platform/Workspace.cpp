#include "Platform/Workspace.h"

#include "Platform/InstalledImplementation.h"
#include "Platform/SystemPaths.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QAbstractFileIconProvider>
#include <QFileInfo>
#include <QImageWriter>
#include <QMutex>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace Workspace {

namespace {

QMutex reporterMutex;
std::function<void(const OpenFailure &)> &failureReporter()
{
    static std::function<void(const OpenFailure &)> reporter;
    return reporter;
}

void report(const OpenFailure &failure)
{
    std::function<void(const OpenFailure &)> reporter;
    {
        QMutexLocker lock(&reporterMutex);
        reporter = failureReporter();
    }
    qWarning("%s: %s", qPrintable(failure.title), qPrintable(failure.message));
    if (reporter)
        reporter(failure);
}

QString quoted(const QString &name)
{
    return QStringLiteral("“") + name + QStringLiteral("”");
}

OpenFailure urlFailure(const QUrl &url)
{
    if (url.isLocalFile()) {
        const QFileInfo info(url.toLocalFile());
        const bool folder = info.isDir();
        return {folder ? QStringLiteral("Couldn’t Open the Folder") : QStringLiteral("Couldn’t Open the File"),
                QStringLiteral("No application on this computer could be started to open %1. You can open it by "
                               "hand; it is at:\n%2")
                    .arg(quoted(info.fileName()), QDir::toNativeSeparators(info.absoluteFilePath()))};
    }
    return {QStringLiteral("Couldn’t Open the Link"),
            QStringLiteral("No web browser could be started on this computer. To open the page by hand, copy this "
                           "address into a browser:\n%1")
                .arg(url.toString(QUrl::FullyEncoded))};
}

} // namespace

void setFailureReporter(std::function<void(const OpenFailure &)> reporter)
{
    QMutexLocker lock(&reporterMutex);
    failureReporter() = std::move(reporter);
}

bool openUrl(const QUrl &url, OnFailure onFailure)
{
    if (QDesktopServices::openUrl(url))
        return true;
    if (onFailure == OnFailure::tellTheUser)
        report(urlFailure(url));
    return false;
}

namespace {

bool startApplication(const QString &bundleIdentifier)
{
#ifdef Q_OS_MACOS
    return QProcess::startDetached(QStringLiteral("/usr/bin/open"), {QStringLiteral("-b"), bundleIdentifier});
#else
    // Only the terminal has a stand-in here; the identifier never reaches a
    // command line.
    if (bundleIdentifier != QLatin1String("com.apple.Terminal"))
        return false;
    const QString terminal = QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator"));
    if (terminal.isEmpty())
        return false;
    return QProcess::startDetached(terminal, {});
#endif
}

} // namespace

bool openApplication(const QString &bundleIdentifier)
{
    if (startApplication(bundleIdentifier))
        return true;
    if (bundleIdentifier == QLatin1String("com.apple.Terminal"))
        report({QStringLiteral("Couldn’t Open Terminal"),
                QStringLiteral("No terminal application could be started on this computer. Open a terminal by hand "
                               "and type the commands there.")});
    else
        report({QStringLiteral("Couldn’t Open the Application"),
                QStringLiteral("The application %1 could not be started. Open it by hand.").arg(quoted(bundleIdentifier))});
    return false;
}

bool revealInFileManager(const QString &path)
{
    const QFileInfo info(path);
    const QUrl fileUrl = QUrl::fromLocalFile(info.absoluteFilePath());
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{fileUrl.toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath())))
        return true;
    report({QStringLiteral("Couldn’t Show in a File Manager"),
            QStringLiteral("No file manager could be started on this computer to show %1. You can find it by hand "
                           "at:\n%2")
                .arg(quoted(info.fileName()), QDir::toNativeSeparators(info.absoluteFilePath()))});
    return false;
}

std::optional<QString> moveToTrash(const QString &path, QString *error)
{
    if (!QFileInfo::exists(path)) {
        if (error)
            *error = QStringLiteral("The file “%1” doesn’t exist.").arg(QFileInfo(path).fileName());
        return std::nullopt;
    }
    if (SystemPaths::isSimulated()) {
        const QString trash = SystemPaths::home() + QStringLiteral("/.Trash");
        QDir().mkpath(trash);
        const QFileInfo info(path);
        QString target = trash + QLatin1Char('/') + info.fileName();
        for (int n = 2; QFileInfo::exists(target); ++n)
            target = trash + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(" %1").arg(n)
                + (info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix());
        if (!QDir().rename(path, target)) {
            if (error)
                *error = QStringLiteral("“%1” couldn’t be moved to the Trash.").arg(info.fileName());
            return std::nullopt;
        }
        return target;
    }
    QString inTrash;
    if (!QFile::moveToTrash(path, &inTrash)) {
        if (error)
            *error = QStringLiteral("“%1” couldn’t be moved to the Trash.").arg(QFileInfo(path).fileName());
        return std::nullopt;
    }
    return inTrash;
}

namespace {

// Installer analyses ask from several worker threads at once; the provider
// is replaced only while none of them uses it.
QMutex fileIconMutex;

using FileIconProvider = InstalledImplementation<QAbstractFileIconProvider, QAbstractFileIconProvider>;

} // namespace

QIcon iconForFile(const QString &path)
{
    QMutexLocker lock(&fileIconMutex);
    return FileIconProvider::get().icon(QFileInfo(path));
}

void setFileIconProvider(std::shared_ptr<QAbstractFileIconProvider> provider)
{
    QMutexLocker lock(&fileIconMutex);
    FileIconProvider::set(std::move(provider));
}

bool setIcon(const QIcon &icon, const QString &volumePath)
{
    if (icon.isNull() || !QFileInfo(volumePath).isDir())
        return false;
    const QList<QSize> sizes = icon.availableSizes();
    QSize best(512, 512);
    if (!sizes.isEmpty()) {
        best = sizes.first();
        for (const QSize &s : sizes)
            if (s.width() > best.width())
                best = s;
    }
    const QImage image = icon.pixmap(best).toImage();
    if (image.isNull())
        return false;
    QSaveFile file(volumePath + QStringLiteral("/.VolumeIcon.icns"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Qt's image-format plugin writes ICNS; fall back to PNG data where it is missing.
    QImageWriter writer(&file, QImageWriter::supportedImageFormats().contains("icns") ? "icns" : "png");
    if (!writer.write(image))
        return false;
    return file.commit();
}

} // namespace Workspace
