#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QFrame;
class QLabel;
class QWidget;

// The look shared by the main window's views: named colours, fonts in
// device pixels and the default spacing, kept in one place.
namespace ViewStyle {

// macOS system colours (light appearance).
QColor systemBlue();
QColor systemRed();
QColor systemGreen();
QColor systemOrange();

// The accent colour: the palette's highlight.
QColor accent(const QPalette &palette);
// Text in the primary and the secondary (dimmed) colour.
QColor primaryText(const QPalette &palette);
QColor secondaryText(const QPalette &palette);
// Background of the window and of its panes.
QColor windowBackground(const QPalette &palette);

// The application's font at `pixels` device pixels and `weight`.
QFont font(int pixels, QFont::Weight weight = QFont::Normal);

// A plain-text label in that font; `secondary` dims it to the secondary colour.
QLabel *label(const QString &text, int pixels, QFont::Weight weight, bool secondary, QWidget *parent);

// A 12-pixel symbol (its pixmap the caller's) beside a plain-text label in
// the font at `pixels`, medium weight, that wraps to as many lines as its
// width needs: what the user must still do after a task.
QWidget *noteRow(QWidget *parent, QLabel **symbol, QLabel **text, int pixels);

// A one-pixel horizontal line in the secondary colour at 35 %.
QFrame *divider(QWidget *parent, const QString &objectName = QStringLiteral("divider"));

constexpr int defaultPadding = 16;
constexpr int defaultSpacing = 8;

} // namespace ViewStyle
