#include "Services/NotificationPresenter.h"

#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using Notifications::PresentationOption;

namespace {

class NotificationPresenterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UserDefaults::standard().clear();
        previous = Notifications::setCurrentCenter(&center);
        center.setDelegate(&presenter);
    }
    void TearDown() override { Notifications::setCurrentCenter(previous); }

    Notifications::RecordingCenter center;
    Notifications::Center *previous = nullptr;
    NotificationPresenter presenter;
};

TEST_F(NotificationPresenterTest, PostsTitleBodyAndIdentifier)
{
    struct Case {
        QString title;
        bool success;
        QString body;
        QString expectedTitle;
    };
    const Case cases[] = {
        {QStringLiteral("Bootable USB"), true, QStringLiteral("Install media created"),
         QStringLiteral("Bootable USB \u2014 done")},
        {QStringLiteral("Bootable USB"), false, QStringLiteral("The drive was ejected"),
         QStringLiteral("Bootable USB \u2014 failed")},
        {QStringLiteral("Disk Image"), true, QString(), QStringLiteral("Disk Image \u2014 done")},
    };
    for (const Case &c : cases)
        NotificationPresenter::postCompletion(c.title, c.success, c.body);

    const QList<Notifications::Request> requests = center.requests();
    ASSERT_EQ(requests.size(), 3);
    const QRegularExpression identifier(
        QStringLiteral("^task-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    QSet<QString> identifiers;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].title, cases[i].expectedTitle);
        EXPECT_EQ(requests[i].body, cases[i].body);
        EXPECT_TRUE(requests[i].defaultSound);
        EXPECT_TRUE(identifier.match(requests[i].identifier).hasMatch()) << requests[i].identifier.toStdString();
        identifiers.insert(requests[i].identifier);
    }
    EXPECT_EQ(identifiers.size(), 3); // the same title twice still gives two notifications
}

TEST_F(NotificationPresenterTest, TheSettingDecides)
{
    struct Case {
        std::optional<QVariant> stored;
        bool posted;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {QVariant(false), false},
        {QVariant(true), true},
        {QVariant(QStringLiteral("NO")), true}, // another type reads as absent
    };
    for (const Case &c : cases) {
        center.clear();
        if (c.stored)
            UserDefaults::standard().setValue(AppSettings::Keys::notifyOnCompletion, *c.stored);
        else
            UserDefaults::standard().removeObject(AppSettings::Keys::notifyOnCompletion);
        NotificationPresenter::postCompletion(QStringLiteral("Package"), true, QStringLiteral("Installed"));
        EXPECT_EQ(center.requests().size(), c.posted ? 1 : 0)
            << (c.stored ? c.stored->toString().toStdString() : std::string("absent"));
    }
}

TEST_F(NotificationPresenterTest, PostsFromAnyThreadAndAsksForAlertAndSound)
{
    QSignalSpy added(&center, &Notifications::RecordingCenter::requestAdded);
    Dispatch::global([] { NotificationPresenter::postCompletion(QStringLiteral("Download"), false, QStringLiteral("x")); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return added.size() == 1; }, 5000));
    EXPECT_EQ(center.requests().first().title, QStringLiteral("Download \u2014 failed"));

    NotificationPresenter::requestAuthorization();
    ASSERT_EQ(center.authorizationRequests().size(), 1);
    EXPECT_EQ(center.authorizationRequests().first(),
              Notifications::AuthorizationOption::Alert | Notifications::AuthorizationOption::Sound);
}

TEST_F(NotificationPresenterTest, InFrontShowsBannerWithSound)
{
    const auto options = center.askWillPresent(Notifications::Request{QStringLiteral("task-1"), {}, {}, true});
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(*options, PresentationOption::Banner | PresentationOption::Sound);
}

TEST_F(NotificationPresenterTest, ClickRunsTheHookLaterOnTheMainThread)
{
    int calls = 0;
    bool onMain = false;
    presenter.setBringToFront([&] {
        ++calls;
        onMain = Dispatch::isMainThread();
    });
    // Any notification of the application, any action; the handler is
    // called at once, the window work only later.
    EXPECT_TRUE(center.click(QStringLiteral("catalog-new-version"), QStringLiteral("other")));
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 1; }, 5000));
    EXPECT_TRUE(onMain);
}

TEST_F(NotificationPresenterTest, ClickRaisesTheFirstWindowThatCanBeMain)
{
    QWidget hiddenMain; // never shown: not a candidate
    hiddenMain.setWindowTitle(QStringLiteral("hidden"));
    hiddenMain.winId();
    QWidget panel(nullptr, Qt::Tool);
    panel.setWindowTitle(QStringLiteral("panel"));
    panel.resize(200, 100);
    panel.show();
    QWidget main;
    main.setWindowTitle(QStringLiteral("main"));
    main.resize(400, 300);
    main.show();
    QWidget later;
    later.setWindowTitle(QStringLiteral("later"));
    later.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&later));

    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == panel.windowHandle(); }, 5000));

    EXPECT_TRUE(center.click(QStringLiteral("task-ABC")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == main.windowHandle(); }, 5000))
        << (QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()->title().toStdString() : "none");
}

} // namespace
