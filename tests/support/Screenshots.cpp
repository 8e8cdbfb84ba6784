#include "support/Screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

void save(const QPixmap &shot, const QString &name)
{
    // Test programs live in <build>/tests.
    const QString folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots"));
    QDir().mkpath(folder);
    EXPECT_FALSE(shot.isNull()) << name.toStdString();
    EXPECT_TRUE(shot.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
}

} // namespace

void saveScreenshot(QWidget *widget, const QString &name)
{
    save(widget->grab(), name);
}

void saveScreenshotWithPopups(QWidget *window, const QList<QWidget *> &popups, const QString &name)
{
    QRect area = window->geometry();
    for (QWidget *popup : popups)
        area = area.united(popup->geometry());
    QPixmap shot(area.size());
    shot.fill(Qt::black);
    QPainter painter(&shot);
    painter.drawPixmap(window->geometry().topLeft() - area.topLeft(), window->grab());
    for (QWidget *popup : popups)
        painter.drawPixmap(popup->geometry().topLeft() - area.topLeft(), popup->grab());
    painter.end();
    save(shot, name);
}
