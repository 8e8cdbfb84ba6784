// Installer scan and selection.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPointer>
#include <QSet>

#include <algorithm>

namespace {

// Folders are compared and stored in their standardized form: absolute,
// without "." and ".." parts and without a trailing slash.
QString standardized(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

QString downloadsFolder()
{
    return SystemPaths::downloads();
}

} // namespace

QList<AppState::ScanFolder> AppState::scanFolders()
{
    QList<ScanFolder> folders;
    folders.append({QStringLiteral("/Applications"), InstallerSource::applications, 1});
    const QString downloads = downloadsFolder();
    if (!downloads.isEmpty())
        folders.append({SystemPaths::unmap(downloads), InstallerSource::downloads, 1});
    const QString downloadPath = UserDefaults::standard().string(AppSettings::Keys::downloadPath).value_or(QString());
    if (!downloadPath.isEmpty()) {
        const QString path = standardized(downloadPath);
        if (path != QLatin1String("/Applications") && SystemPaths::map(path) != standardized(downloads)
            && path != standardized(SystemPaths::unmap(downloads)))
            folders.append({path, InstallerSource::other, 1});
    }
    const QStringList custom = UserDefaults::standard().stringArray(AppSettings::Keys::customInstallerFolders).value_or(QStringList());
    for (const QString &folder : custom)
        folders.append({folder, InstallerSource::other, 2});
    return folders;
}

void AppState::sortNewestFirst(QList<InstallerApp> &installers)
{
    std::stable_sort(installers.begin(), installers.end(), InstallerApp::newestFirst);
}

void AppState::scanForInstallers(bool silent)
{
    setIsScanning(true);
    if (silent)
        setScanResults(QString());
    else
        m_progressManager->start(QStringLiteral("Scanning for macOS installers..."), true, false);
    // The weak pointer is made here, on the main thread: the object may be
    // destroyed while the collection runs, and a pointer to it must never be
    // made or followed on the worker.
    QPointer<AppState> weak(this);
    Dispatch::global([weak, silent] {
        const QList<InstallerApp> found = collectInstallers();
        Dispatch::main([weak, found, silent] {
            if (AppState *self = weak.data())
                self->applyScanResults(found, silent);
        });
    });
}

QList<InstallerApp> AppState::collectInstallers()
{
    QList<InstallerApp> found;
    for (const ScanFolder &folder : scanFolders()) {
        if (const auto list = scanFolder(folder.path, folder.source, folder.depth))
            found.append(*list);
    }
    QSet<QString> seen;
    QList<InstallerApp> unique;
    for (const InstallerApp &installer : std::as_const(found)) {
        QString key = QFileInfo(installer.path()).canonicalFilePath();
        if (key.isEmpty())
            key = installer.path();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.append(installer);
    }
    sortNewestFirst(unique);
    return unique;
}

std::optional<QList<InstallerApp>> AppState::scanFolder(const QString &folder, InstallerSource source, int depth)
{
    const QString real = SystemPaths::map(folder);
    QDir dir(real);
    if (!QFileInfo(real).isDir() || !dir.isReadable())
        return std::nullopt;
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    if (entries.isEmpty() && !QDir(real).exists())
        return std::nullopt;
    QList<InstallerApp> installers;
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue; // hidden files are skipped
        const QString macPath = folder.endsWith(QLatin1Char('/')) ? folder + entry.fileName()
                                                                  : folder + QLatin1Char('/') + entry.fileName();
        if (entry.suffix().toLower() == QLatin1String("app")) {
            for (const QString &pattern : installerPatterns()) {
                if (entry.fileName().contains(pattern, Qt::CaseSensitive)) {
                    if (auto installer = InstallerApp::init(QUrl::fromLocalFile(entry.absoluteFilePath()), source))
                        installers.append(*installer);
                    break;
                }
            }
        } else if (depth >= 2 && entry.isDir()) {
            if (const auto sub = scanFolder(macPath, source, depth - 1))
                installers.append(*sub);
        }
    }
    return installers;
}

void AppState::applyScanResults(const QList<InstallerApp> &installers, bool silent)
{
    const std::optional<QString> previousPath =
        m_selectedInstaller ? std::optional<QString>(m_selectedInstaller->url().path()) : std::nullopt;
    setInstallers(installers);
    if (silent) {
        const qsizetype n = installers.size();
        setScanResults(QStringLiteral("Found %1 installer%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s")));
        setIsScanning(false);
        QPointer<AppState> weak(this);
        Dispatch::mainAfter(3000, [weak] {
            if (AppState *self = weak.data())
                self->setScanResults(QString());
        });
    } else {
        setIsScanning(false);
        m_progressManager->reset();
    }
    restoreSelection(installers, previousPath);
}

void AppState::restoreSelection(const QList<InstallerApp> &installers, const std::optional<QString> &previousPath)
{
    if (!pendingInstallerSelection && !pendingInstallerBuild) {
        if (!previousPath) {
            if (!m_selectedInstaller && !installers.isEmpty())
                setSelectedInstaller(installers.first());
            return;
        }
        if (installers.isEmpty())
            return;
        for (const InstallerApp &installer : installers) {
            if (installer.url().path() == *previousPath) {
                setSelectedInstaller(installer);
                return;
            }
        }
        setSelectedInstaller(installers.first());
        return;
    }
    std::optional<InstallerApp> byBuild;
    std::optional<InstallerApp> byName;
    if (pendingInstallerBuild) {
        for (const InstallerApp &installer : installers)
            if (installer.buildNumber() == *pendingInstallerBuild) {
                byBuild = installer;
                break;
            }
    }
    if (pendingInstallerSelection) {
        const QString wanted = *pendingInstallerSelection;
        for (const InstallerApp &installer : installers) {
            // The wanted text may be a real path inside the simulated Mac or
            // the macOS form of it.
            const QString path = installer.url().path();
            if (path.contains(wanted) || SystemPaths::unmap(path).contains(wanted)
                || path.contains(SystemPaths::map(wanted)) || installer.name().contains(wanted)) {
                byName = installer;
                break;
            }
        }
    }
    if (byBuild)
        setSelectedInstaller(byBuild);
    else if (byName)
        setSelectedInstaller(byName);
    pendingInstallerSelection.reset();
    pendingInstallerBuild.reset();
}

void AppState::addInstallerFolders()
{
    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::OpenFolders;
    panel.title = QStringLiteral("Add Installer Folders");
    panel.message = QStringLiteral(
        "Choose folders that contain macOS installers — on this Mac or on another drive. Fernolith searches them, "
        "and their immediate sub-folders, every time it scans.");
    panel.prompt = QStringLiteral("Add");
    panel.directory = SystemPaths::unmap(SystemPaths::home());
    panel.allowsMultipleSelection = true;
    const QStringList chosen = ModalAlert::runPanel(panel);
    if (chosen.isEmpty())
        return;
    UserDefaults &defaults = UserDefaults::standard();
    QStringList folders = defaults.stringArray(AppSettings::Keys::customInstallerFolders).value_or(QStringList());
    for (const QString &path : chosen) {
        const QString stored = SystemPaths::unmap(standardized(path));
        if (!folders.contains(stored))
            folders.append(stored);
    }
    defaults.setStringArray(AppSettings::Keys::customInstallerFolders, folders);
    Q_EMIT installerFoldersChanged();
    scanForInstallers(true);
}

void AppState::removeInstallerFolder(const QString &path)
{
    UserDefaults &defaults = UserDefaults::standard();
    QStringList folders = defaults.stringArray(AppSettings::Keys::customInstallerFolders).value_or(QStringList());
    folders.removeAll(path);
    defaults.setStringArray(AppSettings::Keys::customInstallerFolders, folders);
    Q_EMIT installerFoldersChanged();
    scanForInstallers(true);
}

void AppState::chooseInstaller()
{
    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::OpenFiles;
    panel.title = QStringLiteral("Select macOS Installer");
    panel.message = QStringLiteral("Please select a macOS Installer application or package");
    panel.directory = QStringLiteral("/Applications");
    panel.allowedExtensions = {QStringLiteral("app"), QStringLiteral("pkg")};
    const QStringList chosen = ModalAlert::runPanel(panel);
    if (chosen.isEmpty())
        return;
    // Installers are known by their real path, as the scan finds them.
    addInstaller(QUrl::fromLocalFile(SystemPaths::map(chosen.first())));
}

void AppState::addInstaller(const QUrl &url)
{
    if (QFileInfo(url.path()).suffix().toLower() == QLatin1String("pkg")) {
        confirmPackageInstall(url);
        return;
    }
    const auto installer = InstallerApp::init(url, installerSource(url));
    if (!installer) {
        showAlert(QStringLiteral("Invalid Installer"),
                  QStringLiteral("The selected application doesn't appear to be a valid macOS installer."));
        return;
    }
    const bool listed = std::any_of(m_installers.cbegin(), m_installers.cend(), [&](const InstallerApp &i) {
        return i.url().path() == installer->url().path();
    });
    if (!listed) {
        QList<InstallerApp> list = m_installers;
        list.append(*installer);
        sortNewestFirst(list);
        setInstallers(list);
    }
    setSelectedInstaller(installer);
}

InstallerSource AppState::installerSource(const QUrl &url)
{
    // Paths are compared in their macOS form.
    const QString path = SystemPaths::unmap(url.path());
    if (path.startsWith(QLatin1String("/Applications")))
        return InstallerSource::applications;
    const QString downloads = SystemPaths::unmap(downloadsFolder());
    if (!downloads.isEmpty() && path.startsWith(downloads))
        return InstallerSource::downloads;
    return InstallerSource::other;
}
