#pragma once

#include <QList>
#include <QString>

class QWidget;

// Saves a picture of `widget` as <build>/screenshots/<name>.png, for people
// to look at; a failure to grab or save fails the test.
void saveScreenshot(QWidget *widget, const QString &name);
// The same for a window with the popups it shows, each painted where it
// stands on the screen; the picture takes in whatever hangs out of the
// window.
void saveScreenshotWithPopups(QWidget *window, const QList<QWidget *> &popups, const QString &name);
