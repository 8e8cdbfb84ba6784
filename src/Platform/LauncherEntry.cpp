#include "Platform/LauncherEntry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace LauncherEntry {

QString applicationUri()
{
    return QStringLiteral("application://fernolith.desktop");
}

bool update(const State &state)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/orvanta/fernolith"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), state.progress);
    properties.insert(QStringLiteral("progress-visible"), state.progressVisible);
    properties.insert(QStringLiteral("count"), state.count);
    properties.insert(QStringLiteral("count-visible"), state.countVisible);
    signal << applicationUri() << properties;
    return bus.send(signal);
}

} // namespace LauncherEntry
