#include "Platform/SystemPaths.h"
#include "Platform/Workspace.h"
#include "support/OpenedUrls.h"
#include "support/ScopedEnv.h"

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

// With nothing on PATH that opens things, each request is reported once with
// what could not be opened and where to find it; one asked to stay quiet,
// or one that an opener takes, is not.
TEST(Workspace, WhatCannotBeOpenedIsReportedWithItsPathOrAddress)
{
    QTemporaryDir dir;
    QTemporaryDir emptyBin;
    ASSERT_TRUE(dir.isValid() && emptyBin.isValid());
    const QString log = dir.filePath(QStringLiteral("build.log"));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QList<Workspace::OpenFailure> reported;
    Workspace::setFailureReporter([&](const Workspace::OpenFailure &f) { reported.append(f); });

    struct Case {
        const char *name;
        std::function<bool()> open;
        QString title;
        QString named; // empty: nothing is reported
    };
    const QUrl page(QStringLiteral("https://fernolith.example/help?a=1"));
    const Case cases[] = {
        {"web page", [&] { return Workspace::openUrl(page); }, QStringLiteral("Couldn’t Open the Link"),
         page.toString()},
        {"file", [&] { return Workspace::openUrl(QUrl::fromLocalFile(log)); }, QStringLiteral("Couldn’t Open the File"),
         log},
        {"folder", [&] { return Workspace::openUrl(QUrl::fromLocalFile(dir.path())); },
         QStringLiteral("Couldn’t Open the Folder"), dir.path()},
        {"reveal", [&] { return Workspace::revealInFileManager(log); },
         QStringLiteral("Couldn’t Show in a File Manager"), log},
        {"terminal", [] { return Workspace::openApplication(QStringLiteral("com.apple.Terminal")); },
         QStringLiteral("Couldn’t Open Terminal"), QStringLiteral("Open a terminal by hand")},
        {"quiet", [&] { return Workspace::openUrl(page, Workspace::OnFailure::stayQuiet); }, QString(), QString()},
    };
    {
        ScopedEnv path("PATH", emptyBin.path());
        ScopedEnv browser("BROWSER", QString());
        ScopedEnv defaultBrowser("DEFAULT_BROWSER", QString());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            reported.clear();
            EXPECT_FALSE(c.open());
            if (c.named.isEmpty()) {
                EXPECT_TRUE(reported.isEmpty());
                continue;
            }
            ASSERT_EQ(reported.size(), 1);
            EXPECT_EQ(reported.first().title, c.title);
            EXPECT_TRUE(reported.first().message.contains(c.named)) << reported.first().message.toStdString();
        }
    }

    // An opener takes them: nothing is reported.
    reported.clear();
    OpenedUrls opened{{QStringLiteral("https"), QStringLiteral("file")}};
    EXPECT_TRUE(Workspace::openUrl(page));
    EXPECT_TRUE(Workspace::openUrl(QUrl::fromLocalFile(log)));
    EXPECT_TRUE(Workspace::revealInFileManager(log));
    EXPECT_EQ(opened.urls, (QList<QUrl>{page, QUrl::fromLocalFile(log), QUrl::fromLocalFile(dir.path())}));
    EXPECT_TRUE(reported.isEmpty());
    Workspace::setFailureReporter(nullptr);
}
