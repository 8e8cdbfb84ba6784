#include "Platform/Notifications.h"

#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace Notifications {

namespace {

QMutex centerMutex;
Center *installedCenter = nullptr;

void moveToMainThread(QObject *object)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app && object->thread() != app->thread())
        object->moveToThread(app->thread());
}

Center &defaultCenter()
{
    // Lives as long as the process: clicks may arrive until the very end.
    static DBusCenter *center = [] {
        auto *c = new DBusCenter();
        moveToMainThread(c);
        return c;
    }();
    return *center;
}

bool applicationIsInFront()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

} // namespace

void Center::setDelegate(Delegate *delegate)
{
    QMutexLocker lock(&m_delegateMutex);
    m_delegate = delegate;
}

Delegate *Center::delegate() const
{
    QMutexLocker lock(&m_delegateMutex);
    return m_delegate;
}

Center &currentCenter()
{
    {
        QMutexLocker lock(&centerMutex);
        if (installedCenter)
            return *installedCenter;
    }
    return defaultCenter();
}

Center *setCurrentCenter(Center *center)
{
    QMutexLocker lock(&centerMutex);
    Center *previous = installedCenter;
    installedCenter = center;
    return previous;
}

// --- D-Bus ---------------------------------------------------------------

DBusCenter::DBusCenter(QObject *parent)
    : Center(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint,QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint,uint)));
}

void DBusCenter::requestAuthorization(AuthorizationOptions options,
                                      std::function<void(bool, const QString &)> completion)
{
    Q_UNUSED(options); // the service has no permissions: asking is reaching it
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (completion)
            completion(false, QStringLiteral("No session bus"));
        return;
    }
    const QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
        QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message));
    moveToMainThread(watcher);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [completion = std::move(completion)](QDBusPendingCallWatcher *w) {
                         const QDBusPendingReply<QStringList> reply = *w;
                         if (completion)
                             completion(!reply.isError(), reply.isError() ? reply.error().message() : QString());
                         w->deleteLater();
                     });
}

void DBusCenter::add(const Request &request)
{
    if (!Dispatch::isMainThread()) {
        QPointer<DBusCenter> self(this);
        Dispatch::main([self, request] {
            if (self)
                self->add(request);
        });
        return;
    }
    Delegate *d = delegate();
    if (!d || !applicationIsInFront()) {
        deliver(request, PresentationOption::Banner | PresentationOption::Sound | PresentationOption::List);
        return;
    }
    QPointer<DBusCenter> self(this);
    d->willPresent(request, [self, request](PresentationOptions options) {
        Dispatch::main([self, request, options] {
            if (self)
                self->deliver(request, options);
        });
    });
}

void DBusCenter::deliver(const Request &request, PresentationOptions options)
{
    if (!(options & (PresentationOption::Banner | PresentationOption::List)))
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;

    QVariantMap hints;
    if (!request.defaultSound || !(options & PresentationOption::Sound))
        hints.insert(QStringLiteral("suppress-sound"), true);
    QString appName = QCoreApplication::applicationName();
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        appName = gui->applicationDisplayName();

    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
        QStringLiteral("Notify"));
    message << appName << uint(0) << QString() << request.title << request.body
            << QStringList{kDefaultActionIdentifier, QString()} << hints << int(-1);

    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    const QString identifier = request.identifier;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<uint> reply = *w;
        if (!reply.isError())
            m_identifiers.insert(reply.value(), identifier);
        w->deleteLater();
    });
}

void DBusCenter::onActionInvoked(uint id, const QString &actionKey)
{
    const auto it = m_identifiers.constFind(id);
    if (it == m_identifiers.constEnd())
        return; // another application's notification
    if (Delegate *d = delegate())
        d->didReceive(Response{it.value(), actionKey}, [] {});
}

void DBusCenter::onNotificationClosed(uint id, uint reason)
{
    Q_UNUSED(reason);
    m_identifiers.remove(id);
}

// --- Recording double ----------------------------------------------------

void RecordingCenter::requestAuthorization(AuthorizationOptions options,
                                           std::function<void(bool, const QString &)> completion)
{
    {
        QMutexLocker lock(&m_mutex);
        m_authorizations.append(options);
    }
    if (completion)
        completion(true, QString());
}

void RecordingCenter::add(const Request &request)
{
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
    }
    Q_EMIT requestAdded(request.identifier);
}

QList<Request> RecordingCenter::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<AuthorizationOptions> RecordingCenter::authorizationRequests() const
{
    QMutexLocker lock(&m_mutex);
    return m_authorizations;
}

void RecordingCenter::clear()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
    m_authorizations.clear();
}

std::optional<PresentationOptions> RecordingCenter::askWillPresent(const Request &request)
{
    Delegate *d = delegate();
    if (!d)
        return std::nullopt;
    auto answer = std::make_shared<std::optional<PresentationOptions>>();
    d->willPresent(request, [answer](PresentationOptions options) { *answer = options; });
    return *answer;
}

bool RecordingCenter::click(const QString &identifier, const QString &actionIdentifier)
{
    Delegate *d = delegate();
    if (!d)
        return false;
    auto completed = std::make_shared<bool>(false);
    d->didReceive(Response{identifier, actionIdentifier}, [completed] { *completed = true; });
    return *completed;
}

} // namespace Notifications
