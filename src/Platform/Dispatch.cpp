#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

namespace Dispatch {
namespace {

std::mutex afterTaskMutex;
std::shared_ptr<const std::function<void()>> afterTask;
std::atomic<bool> hasAfterTask{false};

QThreadPool &pool()
{
    static QThreadPool *p = [] {
        auto *tp = new QThreadPool();
        // Grows with demand: a blocked worker never starves the others.
        tp->setMaxThreadCount(1024);
        tp->setExpiryTimeout(30000);
        return tp;
    }();
    return *p;
}

} // namespace

void main(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void mainAfter(int milliseconds, std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [milliseconds, fn = std::move(fn)]() mutable {
            QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(fn));
        },
        Qt::QueuedConnection);
}

void global(std::function<void()> fn, QoS qos)
{
    int priority = 0;
    switch (qos) {
    case QoS::UserInitiated: priority = 2; break;
    case QoS::Default: priority = 1; break;
    case QoS::Utility: priority = 0; break;
    case QoS::Background: priority = -1; break;
    }
    pool().start(
        [fn = std::move(fn)] {
            fn();
            if (!hasAfterTask)
                return;
            std::shared_ptr<const std::function<void()>> hook;
            {
                std::lock_guard lock(afterTaskMutex);
                hook = afterTask;
            }
            if (hook)
                (*hook)();
        },
        priority);
}

void setAfterGlobalTaskForTesting(std::function<void()> hook)
{
    std::lock_guard lock(afterTaskMutex);
    afterTask = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    hasAfterTask = afterTask != nullptr;
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool waitForGlobalIdle(int timeoutMs)
{
    return pool().waitForDone(timeoutMs);
}

SerialQueue::SerialQueue(QString label)
    : m_label(std::move(label))
    , m_thread([this] { run(); })
{
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialQueue::async(std::function<void()> fn)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(fn));
    }
    m_cv.notify_one();
}

void SerialQueue::sync(const std::function<void()> &fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    async([&] {
        fn();
        done.set_value();
    });
    future.wait();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return; // stopping and drained
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

} // namespace Dispatch
