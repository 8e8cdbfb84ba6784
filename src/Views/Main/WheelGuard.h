#pragma once

class QWidget;

// Scrolling a page must never change a setting. Inside a guarded sheet or
// panel, a combo box, spin box or slider turns with the wheel only while it
// has the focus (clicked or tabbed into); otherwise it lets the wheel pass
// to what holds it, so the page around it scrolls, as on a Mac. The wheel
// no longer gives such a control the focus either.
namespace WheelGuard {

// Guards the controls inside `root`, those added later included, for as
// long as `root` lives. Installing twice is harmless.
void install(QWidget *root);

} // namespace WheelGuard
