#include "support/Wheel.h"

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

#include <cstdlib>

void turnWheel(QWidget *widget, int notches, const QPoint &at)
{
    const QPoint click(0, notches < 0 ? -QWheelEvent::DefaultDeltasPerStep : QWheelEvent::DefaultDeltasPerStep);
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent wheel(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), click, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As QTest sends its mouse events: sendEvent() would clear the mark.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(widget, &wheel);
    }
}

void turnWheel(QWidget *widget, int notches)
{
    turnWheel(widget, notches, widget->rect().center());
}
