#include "Services/NotificationPresenter.h"

#include "Platform/Dispatch.h"
#include "Services/AppSettings.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QUuid>
#include <QWindow>

NotificationPresenter &NotificationPresenter::shared()
{
    static NotificationPresenter *instance = [] {
        auto *presenter = new NotificationPresenter();
        if (QCoreApplication *app = QCoreApplication::instance(); app && presenter->thread() != app->thread())
            presenter->moveToThread(app->thread());
        return presenter;
    }();
    return *instance;
}

NotificationPresenter::NotificationPresenter(QObject *parent)
    : QObject(parent)
{
}

void NotificationPresenter::postCompletion(const QString &title, bool success, const QString &body)
{
    if (!AppSettings::notifyOnCompletion())
        return;
    Notifications::Request request;
    request.title = title + (success ? QStringLiteral(" \u2014 done") : QStringLiteral(" \u2014 failed"));
    request.body = body;
    request.defaultSound = true;
    request.identifier = QStringLiteral("task-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    Notifications::currentCenter().add(request);
}

void NotificationPresenter::requestAuthorization()
{
    Notifications::currentCenter().requestAuthorization(Notifications::AuthorizationOption::Alert
                                                        | Notifications::AuthorizationOption::Sound);
}

void NotificationPresenter::willPresent(const Notifications::Request &request,
                                        std::function<void(Notifications::PresentationOptions)> completionHandler)
{
    Q_UNUSED(request);
    if (completionHandler)
        completionHandler(Notifications::PresentationOption::Banner | Notifications::PresentationOption::Sound);
}

void NotificationPresenter::didReceive(const Notifications::Response &response,
                                       std::function<void()> completionHandler)
{
    Q_UNUSED(response); // any notification of the application, any action
    QPointer<NotificationPresenter> self(this);
    Dispatch::main([self] {
        if (!self)
            return;
        if (self->m_bringToFront)
            self->m_bringToFront();
        else
            bringApplicationToFront();
    });
    if (completionHandler)
        completionHandler();
}

void NotificationPresenter::setBringToFront(std::function<void()> handler)
{
    m_bringToFront = std::move(handler);
}

void NotificationPresenter::bringApplicationToFront()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        const Qt::WindowType type = window->type();
        if (type != Qt::Window || !window->isVisible())
            continue;
        if (window->windowStates() & Qt::WindowMinimized)
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->raise();
        window->requestActivate();
        return;
    }
}
