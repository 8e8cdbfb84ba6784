// What the desktop cannot open is said in the window's alert: Open in Finder
// on a finished disk-image card and Help › About Fernolith, with no opener
// on PATH (no xdg-open, no browser) name the path or the address to open by
// hand; with an opener (a recording one) they open it and nothing is shown.
// Saves screenshots of both alerts into <build>/screenshots.
#include "App/FernolithApp.h"

#include "App/MainWindowViewsSetup.h"
#include "Catalog/CatalogWatcher.h"
#include "Operations/AppState.h"
#include "Platform/Gui/PlatformGui.h"
#include "Platform/InertUpdater.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "Platform/ProductPages.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/ProgressManager.h"
#include "Views/Main/EnhancedProgressView.h"
#include "Views/Main/MainWindowViews.h"
#include "support/MacWorld.h"
#include "support/OpenedUrls.h"
#include "support/QStringPrinting.h"
#include "support/ScopedEnv.h"
#include "support/Screenshots.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

class OpenFailureAlert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(emptyBin.isValid());
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        PlatformGui::install();
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
        previousCenter = Notifications::setCurrentCenter(&notifications);
        CatalogWatcher::shared().setFirstCheckDelay(INT_MAX);
        CatalogWatcher::shared().setCheckInterval(INT_MAX);
        MainWindowViews::clear();
        registerMainWindowViews();
        updater = std::make_unique<SoftwareUpdater>(std::make_unique<InertUpdater>(),
                                                    [](int, std::function<void()>) {});
        FernolithApp::Options options;
        options.softwareUpdater = updater.get();
        options.scheduler = [](int, std::function<void()>) {};
        app = std::make_unique<FernolithApp>(options);
        state = app->appState();
        window = app->mainWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                                 && !state->isLoadingDisks(); },
                                    30000));
        QTest::qWait(100);
    }
    void TearDown() override
    {
        app.reset();
        MainWindowViews::clear();
        ModalAlert::setCurrent(nullptr);
        Notifications::setCurrentCenter(previousCenter);
    }

    // A finished disk-image card whose image is on the Desktop.
    std::unique_ptr<EnhancedProgressView> imageCard(const QString &image)
    {
        ProgressManager *task = state->makeTask();
        task->setInstallerName(state->installers().first().name());
        task->setInstaller(std::make_shared<const InstallerApp>(state->installers().first()));
        task->setOperationType(QStringLiteral("iso"));
        task->setOutputFileURL(QUrl::fromLocalFile(image));
        task->start(QStringLiteral("Creating"), false);
        task->complete(true, QStringLiteral("Created"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return task->isCompleted(); }, 5000));
        state->appendTask(task);
        auto card = std::make_unique<EnhancedProgressView>(task, state);
        card->show();
        return card;
    }

    MacWorld world;
    QTemporaryDir emptyBin;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<SoftwareUpdater> updater;
    std::unique_ptr<FernolithApp> app;
    AppState *state = nullptr;
    QMainWindow *window = nullptr;
};

} // namespace

TEST_F(OpenFailureAlert, WhatCannotBeOpenedIsNamedWithItsPathOrAddress)
{
    const QString image = SystemPaths::desktop() + QStringLiteral("/Install macOS Sonoma.iso");
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const std::unique_ptr<EnhancedProgressView> card = imageCard(image);
    ASSERT_NE(card->revealButton(), nullptr);

    struct Case {
        QString name;
        std::function<void()> act;
        QString title;
        QString named;
        QString scheme;
        QUrl opened;
    };
    const Case cases[] = {
        {QStringLiteral("OpenInFinder"), [&] { QTest::mouseClick(card->revealButton(), Qt::LeftButton); },
         QStringLiteral("Couldn’t Show in a File Manager"), image, QStringLiteral("file"),
         QUrl::fromLocalFile(SystemPaths::desktop())},
        {QStringLiteral("HelpLink"),
         [&] { app->menuAction(QStringLiteral("Help"), QStringLiteral("About Fernolith"))->trigger(); },
         QStringLiteral("Couldn’t Open the Link"), ProductPages::productWebPage(), QStringLiteral("https"),
         QUrl(ProductPages::productWebPage())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        state->setShowAlert(false);
        QTest::qWait(20);
        {
            // No opener at all: no xdg-open on PATH and no browser named.
            ScopedEnv path("PATH", emptyBin.path());
            ScopedEnv browser("BROWSER", QString());
            ScopedEnv defaultBrowser("DEFAULT_BROWSER", QString());
            c.act();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 5000));
        EXPECT_EQ(state->alertTitle(), c.title);
        EXPECT_TRUE(state->alertMessage().contains(c.named)) << state->alertMessage().toStdString();
        QMessageBox *box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            box = window->findChild<QMessageBox *>();
            return box && box->isVisible();
        }, 5000));
        EXPECT_EQ(box->text(), c.title);
        saveScreenshot(box, QStringLiteral("OpenFailureAlert_") + c.name);
        state->setShowAlert(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->findChild<QMessageBox *>(); }, 5000));

        // With an opener: it opens, and nothing is said.
        OpenedUrls opened{{c.scheme}};
        c.act();
        QTest::qWait(50);
        EXPECT_EQ(opened.urls, QList<QUrl>{c.opened});
        EXPECT_FALSE(state->isShowingAlert()) << state->alertMessage().toStdString();
    }
}
