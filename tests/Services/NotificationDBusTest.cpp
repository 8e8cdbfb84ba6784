// The D-Bus notification centre against a notification server of the
// test's own on a private session bus.
#include "Platform/Notifications.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/NotificationPresenter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct NotifyCall {
    QString appName;
    uint replacesId;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout;
};

class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<NotifyCall> calls;
    uint nextId = 41;

public Q_SLOTS:
    uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expire_timeout)
    {
        Q_UNUSED(app_icon);
        calls.append(NotifyCall{app_name, replaces_id, summary, body, actions, hints, expire_timeout});
        return ++nextId;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    void CloseNotification(uint id) { Q_UNUSED(id); }
};

// Sees every response the centre hands over, then lets the presenter act.
class RecordingDelegate : public Notifications::Delegate
{
public:
    explicit RecordingDelegate(NotificationPresenter &presenter)
        : m_presenter(presenter)
    {
    }
    void willPresent(const Notifications::Request &request,
                     std::function<void(Notifications::PresentationOptions)> handler) override
    {
        m_presenter.willPresent(request, std::move(handler));
    }
    void didReceive(const Notifications::Response &response, std::function<void()> handler) override
    {
        responses.append(response);
        m_presenter.didReceive(response, std::move(handler));
    }
    QList<Notifications::Response> responses;

private:
    NotificationPresenter &m_presenter;
};

class NotificationDBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UserDefaults::standard().clear();
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus";
        server = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-server"));
        ASSERT_TRUE(server.isConnected());
        ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                          QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        center = std::make_unique<Notifications::DBusCenter>();
        previous = Notifications::setCurrentCenter(center.get());
        center->setDelegate(&delegate);
        presenter.setBringToFront([this] { ++fronted; });
    }
    void TearDown() override
    {
        Notifications::setCurrentCenter(previous);
        center.reset();
        server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-server"));
    }

    // Signals leave the server in the order sent and reach the centre in
    // that order, after the replies sent before them.
    void emitSignal(const QString &name, const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                          QStringLiteral("org.freedesktop.Notifications"), name);
        message.setArguments(arguments);
        ASSERT_TRUE(server.send(message));
    }

    FakeNotificationServer fake;
    QDBusConnection server{QString()};
    std::unique_ptr<Notifications::DBusCenter> center;
    Notifications::Center *previous = nullptr;
    NotificationPresenter presenter;
    RecordingDelegate delegate{presenter};
    int fronted = 0;
};

TEST_F(NotificationDBusTest, PostsThroughTheServiceAndClicksComeBack)
{
    // Off: nothing reaches the server; the posts after it prove the order.
    UserDefaults::standard().setBool(AppSettings::Keys::notifyOnCompletion, false);
    NotificationPresenter::postCompletion(QStringLiteral("Ignored"), true, QString());
    UserDefaults::standard().removeObject(AppSettings::Keys::notifyOnCompletion);
    NotificationPresenter::postCompletion(QStringLiteral("Disk Image"), false, QStringLiteral("Not enough space"));
    NotificationPresenter::postCompletion(QStringLiteral("Sync"), true, QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.calls.size() == 2; }, 10000));

    const NotifyCall &call = fake.calls.first();
    EXPECT_EQ(call.summary, QStringLiteral("Disk Image \u2014 failed"));
    EXPECT_EQ(call.body, QStringLiteral("Not enough space"));
    EXPECT_FALSE(call.appName.isEmpty());
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.expireTimeout, -1);
    ASSERT_GE(call.actions.size(), 2);
    EXPECT_EQ(call.actions.first(), QStringLiteral("default"));
    EXPECT_FALSE(call.hints.value(QStringLiteral("suppress-sound")).toBool()); // the default sound plays
    EXPECT_EQ(fake.calls.at(1).summary, QStringLiteral("Sync \u2014 done"));
    EXPECT_EQ(fake.calls.at(1).body, QString());
    const uint first = fake.nextId - 1;
    const uint second = fake.nextId;

    emitSignal(QStringLiteral("ActionInvoked"), {first, QStringLiteral("default")});
    emitSignal(QStringLiteral("ActionInvoked"), {uint(999), QStringLiteral("foreign")}); // another application's
    emitSignal(QStringLiteral("NotificationClosed"), {first, uint(2)});
    emitSignal(QStringLiteral("ActionInvoked"), {first, QStringLiteral("after-close")}); // forgotten once closed
    emitSignal(QStringLiteral("ActionInvoked"), {second, QStringLiteral("last")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fronted == 2; }, 10000));

    ASSERT_EQ(delegate.responses.size(), 2);
    EXPECT_EQ(delegate.responses.at(0).actionIdentifier, QStringLiteral("default"));
    EXPECT_EQ(delegate.responses.at(1).actionIdentifier, QStringLiteral("last"));
    for (const Notifications::Response &r : delegate.responses)
        EXPECT_TRUE(r.identifier.startsWith(QStringLiteral("task-"))) << r.identifier.toStdString();
    EXPECT_NE(delegate.responses.at(0).identifier, delegate.responses.at(1).identifier);
}

TEST_F(NotificationDBusTest, AuthorizationIsAnsweredByTheService)
{
    std::optional<bool> granted;
    center->requestAuthorization(Notifications::AuthorizationOption::Alert | Notifications::AuthorizationOption::Sound,
                                 [&](bool ok, const QString &) { granted = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return granted.has_value(); }, 10000));
    EXPECT_TRUE(*granted);

    server.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    granted.reset();
    QString error;
    center->requestAuthorization(Notifications::AuthorizationOption::Alert, [&](bool ok, const QString &e) {
        granted = ok;
        error = e;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return granted.has_value(); }, 10000));
    EXPECT_FALSE(*granted);
    EXPECT_FALSE(error.isEmpty());
}

} // namespace

#include "NotificationDBusTest.moc"
