#include "Platform/SystemPaths.h"
#include "Platform/Workspace.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(Workspace, MoveToTrashInsideTheSimulatedMacKeepsBothOfTwoSameNames)
{
    QTemporaryDir root;
    qputenv(SystemPaths::kRootVariable, root.path().toLocal8Bit());
    QDir().mkpath(SystemPaths::downloads());
    const QString pkg = SystemPaths::downloads() + QStringLiteral("/InstallAssistant.pkg");
    for (int i = 0; i < 2; ++i) {
        QFile f(pkg);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::number(i));
        f.close();
        QString error;
        const auto moved = Workspace::moveToTrash(pkg, &error);
        ASSERT_TRUE(moved.has_value()) << error.toStdString();
        EXPECT_TRUE(moved->startsWith(SystemPaths::home() + QStringLiteral("/.Trash/")));
        EXPECT_FALSE(QFile::exists(pkg));
        QFile back(*moved);
        ASSERT_TRUE(back.open(QIODevice::ReadOnly));
        EXPECT_EQ(back.readAll(), QByteArray::number(i));
    }
    QString error;
    EXPECT_FALSE(Workspace::moveToTrash(pkg, &error).has_value());
    EXPECT_FALSE(error.isEmpty());
    qunsetenv(SystemPaths::kRootVariable);
}

TEST(Workspace, SetIconWritesAReadableVolumeIcon)
{
    QTemporaryDir volume;
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::red);
    ASSERT_TRUE(Workspace::setIcon(QIcon(pixmap), volume.path()));
    QImageReader reader(volume.filePath(QStringLiteral(".VolumeIcon.icns")));
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    EXPECT_EQ(image.pixelColor(10, 10), QColor(Qt::red));
    EXPECT_FALSE(Workspace::setIcon(QIcon(), volume.path()));
    EXPECT_FALSE(Workspace::setIcon(QIcon(pixmap), volume.filePath(QStringLiteral("missing"))));
}
