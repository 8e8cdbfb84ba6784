#pragma once

#include <QIcon>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QAbstractFileIconProvider;

// What the application asks of the desktop: opening URLs and files,
// revealing a file, the Trash, file icons and a volume's icon.
namespace Workspace {

// What the user is told when the desktop could not open something: what it
// was, and how to open it by hand (the address or the path).
struct OpenFailure {
    QString title;
    QString message;
};

// Where the failures of openUrl, openApplication and revealInFileManager
// go, called on the thread that asked. The application shows them in its
// alert; with none installed they are only logged. Null removes it.
void setFailureReporter(std::function<void(const OpenFailure &)> reporter);

enum class OnFailure { tellTheUser, stayQuiet };

// Opens a web address in the browser, or a file or folder ("file:" URL)
// in the application the desktop gives it. False when nothing opened it.
bool openUrl(const QUrl &url, OnFailure onFailure = OnFailure::tellTheUser);
// Opens an application by its bundle identifier ("com.apple.Terminal"):
// "open -b" on a Mac; elsewhere only the desktop's terminal
// (x-terminal-emulator, when it is on PATH), started without arguments.
// False when nothing was started.
bool openApplication(const QString &bundleIdentifier);
// Opens a file-manager window showing the file (a path on this system).
bool revealInFileManager(const QString &path);

// Moves the file to the user's Trash (the simulated Mac's when one is set).
// Returns the path in the Trash, or nothing with the reason in *error.
std::optional<QString> moveToTrash(const QString &path, QString *error = nullptr);

// The icon the desktop shows for a file or bundle.
QIcon iconForFile(const QString &path);
// Where iconForFile finds its icons: the icon theme's, unless the
// application installs the widget style's provider, which falls back to
// the style's own icons. Null restores the theme's.
void setFileIconProvider(std::shared_ptr<QAbstractFileIconProvider> provider);

// Sets a custom icon on a volume or folder: the image is stored as
// ".VolumeIcon.icns" at its top, as a Mac does.
bool setIcon(const QIcon &icon, const QString &volumePath);

} // namespace Workspace
