#pragma once

#include "Services/OperationResult.h"

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QThread;

// The one network session of the catalog traffic: Qt Network on a thread of
// its own, so it can be used from any thread. Nothing is kept after a
// request: no disk cache, no cookies; every request goes to the network.
// A request fails after `idleTimeout` without data and after
// `resourceTimeout` in all, with the platform's time-out error.
class CatalogSession
{
public:
    struct Configuration {
        int idleTimeoutMs = 30'000;
        int resourceTimeoutMs = 120'000;
    };
    // Called on the session's thread: keep it short.
    using Completion = std::function<void(OperationResult<QByteArray>)>;

    CatalogSession();
    explicit CatalogSession(Configuration configuration);
    // Ends the requests in flight without calling their completions.
    ~CatalogSession();
    CatalogSession(const CatalogSession &) = delete;
    CatalogSession &operator=(const CatalogSession &) = delete;

    // One GET of `url`. The body of an HTTP answer from 200 to 299; an
    // answer outside that range fails with the bad-server-response error
    // naming the status; a transport failure with its URL error. Only http
    // and https are fetched: any other scheme fails as an unsupported URL
    // at once. With `maxBytes`, a body that announces or brings more fails
    // with dataLengthExceedsMaximum as soon as that shows, and nothing more
    // of it is read.
    void get(const QUrl &url, Completion completion, std::optional<qint64> maxBytes = std::nullopt);

    const Configuration &configuration() const { return m_configuration; }

private:
    class Worker;
    Configuration m_configuration;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
};
