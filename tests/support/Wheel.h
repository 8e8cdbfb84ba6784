#pragma once

class QPoint;
class QWidget;

// Turns the mouse wheel over `widget` at `at` (its own coordinates) by
// `notches` clicks: negative ones scroll down, as a wheel rolled toward the
// user. Each click is delivered the way the window system delivers it
// (spontaneous), so Qt gives wheel focus and hands a wheel that a widget
// leaves on to its parents, as it does for a real mouse.
void turnWheel(QWidget *widget, int notches, const QPoint &at);
// The same at the widget's centre.
void turnWheel(QWidget *widget, int notches);
