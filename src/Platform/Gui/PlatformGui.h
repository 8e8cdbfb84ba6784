#pragma once

// The widget implementations of the platform interfaces that lower layers
// reach only through the core: alerts and panels, the administrator
// password dialog and the widget style's file icons. The application
// installs them once at start, before any flow runs.
class QIcon;

namespace PlatformGui {

void install();

// The application's icon, drawn for the project; the application makes it
// its window icon, which its dialogs and the About box show.
QIcon applicationIcon();

} // namespace PlatformGui
