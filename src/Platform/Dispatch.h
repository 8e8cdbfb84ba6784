#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The application's queues: the main thread's event loop, a global pool of
// worker threads that grows with demand (drive writes block a thread for
// an hour, and their waiters block others), and serial queues of one
// worker each.
namespace Dispatch {

enum class QoS { Default, UserInitiated, Utility, Background };

// Runs fn on the main thread's event loop, later; never synchronously.
void main(std::function<void()> fn);
// Runs fn on the main thread after the delay.
void mainAfter(int milliseconds, std::function<void()> fn);
// Runs fn on a worker thread of the global pool.
void global(std::function<void()> fn, QoS qos = QoS::Default);

bool isMainThread();

// Waits until every task handed to global() so far has ended (tests).
bool waitForGlobalIdle(int timeoutMs = 30000);
// Tests: runs on the worker after each global() task has returned, before
// the task and what it captured are destroyed; none to stop.
void setAfterGlobalTaskForTesting(std::function<void()> hook);

// One worker thread that runs its tasks in order.
class SerialQueue
{
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    const QString &label() const { return m_label; }
    void async(std::function<void()> fn);
    // Runs fn on the queue and waits for it. Never call from the queue itself.
    void sync(const std::function<void()> &fn);
    bool isCurrent() const;

private:
    void run();

    QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace Dispatch
