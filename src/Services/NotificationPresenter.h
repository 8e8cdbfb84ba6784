#pragma once

#include "Platform/Notifications.h"

#include <QObject>
#include <QString>

#include <functional>

// Posts the completion notifications of finished operations and answers
// the notification centre as its delegate: banners with sound while the
// application is in front, and a click brings the application forward.
class NotificationPresenter : public QObject, public Notifications::Delegate
{
    Q_OBJECT
public:
    // The one instance, made on first use from any thread.
    static NotificationPresenter &shared();

    explicit NotificationPresenter(QObject *parent = nullptr);

    // Any thread. Nothing is posted when "notifyOnCompletion" is off. The
    // title gets " — done" or " — failed"; the identifier is "task-<UUID>".
    static void postCompletion(const QString &title, bool success, const QString &body);

    // One request to the current centre for alerts and sounds; the answer
    // is not looked at.
    static void requestAuthorization();

    // Delegate: banner and sound, at once.
    void willPresent(const Notifications::Request &request,
                     std::function<void(Notifications::PresentationOptions)> completionHandler) override;
    // Delegate: schedules bringing the application forward on the main
    // thread and calls the completion handler without waiting for it.
    void didReceive(const Notifications::Response &response, std::function<void()> completionHandler) override;

    // Replaces the way a click brings the application forward (the shell
    // sets it to show its main window, hidden or not). Main thread.
    void setBringToFront(std::function<void()> handler);

    // Activates the first visible top-level window that can be a main
    // window (a normal window, not a dialog, tool panel or popup).
    static void bringApplicationToFront();

private:
    std::function<void()> m_bringToFront;
};
