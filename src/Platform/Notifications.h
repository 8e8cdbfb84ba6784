#pragma once

#include <QFlags>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Local notifications of the application. The current centre is the
// desktop's notification service (org.freedesktop.Notifications on the
// session bus); tests install a RecordingCenter in its place.
namespace Notifications {

enum class AuthorizationOption { Badge = 0x1, Sound = 0x2, Alert = 0x4 };
Q_DECLARE_FLAGS(AuthorizationOptions, AuthorizationOption)

enum class PresentationOption { Badge = 0x1, Sound = 0x2, List = 0x4, Banner = 0x8 };
Q_DECLARE_FLAGS(PresentationOptions, PresentationOption)

// The action of a plain click on the notification itself.
inline const QString kDefaultActionIdentifier = QStringLiteral("default");

// A notification to deliver at once.
struct Request {
    QString identifier;
    QString title;
    QString body;
    bool defaultSound = false;
};

// What the user did with a delivered notification.
struct Response {
    QString identifier;
    QString actionIdentifier;
};

// Told how to present a notification that arrives while the application is
// in front, and of the user's clicks. Handlers may be called on any thread.
class Delegate
{
public:
    virtual ~Delegate() = default;
    virtual void willPresent(const Request &request,
                             std::function<void(PresentationOptions)> completionHandler) = 0;
    virtual void didReceive(const Response &response, std::function<void()> completionHandler) = 0;
};

class Center : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks to post alerts and sounds; the answer may come on any thread.
    virtual void requestAuthorization(AuthorizationOptions options,
                                      std::function<void(bool granted, const QString &error)> completion = {}) = 0;
    // Delivers the request; callable from any thread. The outcome is not reported.
    virtual void add(const Request &request) = 0;

    // Not owned; the delegate must outlive its use by the centre.
    void setDelegate(Delegate *delegate);
    Delegate *delegate() const;

private:
    mutable QMutex m_delegateMutex;
    Delegate *m_delegate = nullptr;
};

// The centre notifications go to. Made on first use: the D-Bus centre.
Center &currentCenter();
// Puts another centre in place (tests); nullptr returns to the D-Bus centre.
// Not owned. Returns the centre that was in place before.
Center *setCurrentCenter(Center *center);

// The desktop's notification service over the session bus. Clicks come
// back as ActionInvoked signals and go to the delegate.
class DBusCenter : public Center
{
    Q_OBJECT
public:
    static constexpr const char *kService = "org.freedesktop.Notifications";
    static constexpr const char *kPath = "/org/freedesktop/Notifications";
    static constexpr const char *kInterface = "org.freedesktop.Notifications";

    explicit DBusCenter(QObject *parent = nullptr);

    void requestAuthorization(AuthorizationOptions options,
                              std::function<void(bool granted, const QString &error)> completion = {}) override;
    void add(const Request &request) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void deliver(const Request &request, PresentationOptions options);

    QHash<uint, QString> m_identifiers; // server id -> request identifier (main thread)
};

// Records what would be shown, and plays the user's part (tests).
class RecordingCenter : public Center
{
    Q_OBJECT
public:
    using Center::Center;

    void requestAuthorization(AuthorizationOptions options,
                              std::function<void(bool granted, const QString &error)> completion = {}) override;
    void add(const Request &request) override;

    QList<Request> requests() const;
    QList<AuthorizationOptions> authorizationRequests() const;
    void clear();

    // Asks the delegate how it would present the request while in front;
    // nothing when there is no delegate.
    std::optional<PresentationOptions> askWillPresent(const Request &request);
    // A click on a delivered notification. True when the delegate called
    // its completion handler before returning.
    bool click(const QString &identifier, const QString &actionIdentifier = kDefaultActionIdentifier);

Q_SIGNALS:
    void requestAdded(const QString &identifier);

private:
    mutable QMutex m_mutex;
    QList<Request> m_requests;
    QList<AuthorizationOptions> m_authorizations;
};

} // namespace Notifications

Q_DECLARE_OPERATORS_FOR_FLAGS(Notifications::AuthorizationOptions)
Q_DECLARE_OPERATORS_FOR_FLAGS(Notifications::PresentationOptions)
