// Runs on a private session bus: the launcher-entry signal as a dock sees it.
#include "Services/DockProgressManager.h"
#include "Platform/LauncherEntry.h"

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

namespace {
class Listener : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> received;
public Q_SLOTS:
    void onUpdate(const QDBusMessage &message) { received.append(message.arguments()); }
};
} // namespace

TEST(LauncherEntry, DockReportsReachTheSessionBus)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    Listener listener;
    ASSERT_TRUE(bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                            QStringLiteral("Update"), &listener, SLOT(onUpdate(QDBusMessage))));
    DockProgressManager &dock = DockProgressManager::shared();
    dock.setProgress(QStringLiteral("https://example.invalid/a.pkg"), 37.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.received.isEmpty(); }, 5000));
    QVariantList args = listener.received.last();
    ASSERT_EQ(args.size(), 2);
    EXPECT_EQ(args.at(0).toString(), LauncherEntry::applicationUri());
    QVariantMap props = qdbus_cast<QVariantMap>(args.at(1));
    EXPECT_TRUE(props.value(QStringLiteral("count-visible")).toBool());
    EXPECT_EQ(props.value(QStringLiteral("count")).toLongLong(), 37);

    dock.removeTask(QStringLiteral("https://example.invalid/a.pkg"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.received.size() >= 2; }, 5000));
    props = qdbus_cast<QVariantMap>(listener.received.last().at(1));
    EXPECT_FALSE(props.value(QStringLiteral("count-visible")).toBool());
    EXPECT_FALSE(props.value(QStringLiteral("progress-visible")).toBool());
}

TEST(LauncherEntry, BarShownWithAnIcon)
{
    LauncherEntry::State state;
    state.progress = 0.25;
    state.progressVisible = true;
    Listener listener;
    QDBusConnection::sessionBus().connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                          QStringLiteral("Update"), &listener, SLOT(onUpdate(QDBusMessage)));
    ASSERT_TRUE(LauncherEntry::update(state));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.received.isEmpty(); }, 5000));
    const QVariantMap props = qdbus_cast<QVariantMap>(listener.received.last().at(1));
    EXPECT_DOUBLE_EQ(props.value(QStringLiteral("progress")).toDouble(), 0.25);
    EXPECT_TRUE(props.value(QStringLiteral("progress-visible")).toBool());
}

#include "LauncherEntryDBusTest.moc"
