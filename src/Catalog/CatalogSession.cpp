#include "Catalog/CatalogSession.h"

#include "Catalog/URLError.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace {

// Takes no cookie: nothing a server sets outlives its answer.
class NoCookies : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
};

// How far Qt reads ahead of what the session has taken from a reply.
constexpr qint64 kReadAheadBytes = 1024 * 1024;

bool isHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

class CatalogSession::Worker : public QObject
{
public:
    explicit Worker(Configuration configuration) : m_configuration(configuration) {}

    void get(const QUrl &url, const Completion &completion, std::optional<qint64> maxBytes)
    {
        if (!m_network) {
            m_network = new QNetworkAccessManager(this);
            m_network->setCookieJar(new NoCookies(m_network));
            m_network->setCache(nullptr);
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // The time-outs are our own timers, so that their abort is told
        // apart from any other.
        request.setTransferTimeout(0);
        // The read-ahead below bounds a body only over HTTP/1.1: Qt's HTTP/2
        // takes in all the server sends, a body past its limit too.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

        QNetworkReply *reply = m_network->get(request);
        // The body is taken out of the reply as it comes, a bounded piece
        // at a time: Qt then reads no further ahead of it, so a fast endless
        // body is stopped at its limit and cannot crowd out the other
        // replies on this thread. Qt's network thread learns the bound by a
        // message sent from here and reads without one until then, so it is
        // sent at once, with nothing before it that could hold this thread.
        reply->setReadBufferSize(kReadAheadBytes);
        auto timedOut = std::make_shared<bool>(false);
        const auto expire = [reply, timedOut] {
            *timedOut = true;
            reply->abort();
        };
        auto *idle = new QTimer(reply);
        idle->setSingleShot(true);
        idle->setInterval(m_configuration.idleTimeoutMs);
        connect(idle, &QTimer::timeout, reply, expire);
        auto *total = new QTimer(reply);
        total->setSingleShot(true);
        connect(total, &QTimer::timeout, reply, expire);
        const auto activity = [idle] { idle->start(); };
        connect(reply, &QNetworkReply::metaDataChanged, idle, activity);
        connect(reply, &QNetworkReply::downloadProgress, idle, activity);
        connect(reply, &QNetworkReply::uploadProgress, idle, activity);
        connect(reply, &QNetworkReply::redirected, idle, activity);

        auto body = std::make_shared<QByteArray>();
        auto tooLarge = std::make_shared<bool>(false);
        const auto refuse = [reply, tooLarge] {
            *tooLarge = true;
            reply->abort();
        };
        // Whether the body has passed the limit, after taking what has come
        // (after any decompression, so an answer without a length is cut off
        // too).
        const auto take = [reply, body, maxBytes] {
            const QByteArray piece = reply->readAll();
            if (maxBytes && body->size() + piece.size() > *maxBytes)
                return false;
            body->append(piece);
            return true;
        };
        if (maxBytes) {
            connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse, limit = *maxBytes] {
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                if (length.isValid() && length.toLongLong() > limit)
                    refuse();
            });
        }
        connect(reply, &QNetworkReply::readyRead, reply, [take, refuse] {
            if (!take())
                refuse();
        });

        connect(reply, &QNetworkReply::finished, this, [reply, timedOut, tooLarge, take, body, completion] {
            reply->deleteLater();
            if (!*tooLarge && reply->isReadable() && !take())
                *tooLarge = true;
            if (*tooLarge) {
                completion(URLError::make(URLError::dataLengthExceedsMaximum));
                return;
            }
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // A status of its own decides, whatever Qt made of it; a reply
            // aborted after the status line fails as the abort.
            if (!*timedOut && status.isValid()) {
                const int code = status.toInt();
                if (code < 200 || code > 299) {
                    completion(URLError::badServerResponseStatus(code));
                    return;
                }
            }
            if (reply->error() != QNetworkReply::NoError) {
                completion(URLError::fromNetworkError(reply->error(), *timedOut));
                return;
            }
            completion(std::move(*body));
        });
        idle->start();
        total->start(m_configuration.resourceTimeoutMs);
    }

private:
    Configuration m_configuration;
    QNetworkAccessManager *m_network = nullptr;
};

CatalogSession::CatalogSession() : CatalogSession(Configuration()) {}

CatalogSession::CatalogSession(Configuration configuration)
    : m_configuration(configuration), m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("com.orvanta.fernolith.catalog"));
    m_worker = new Worker(configuration);
    m_worker->moveToThread(m_thread.get());
    // The worker and its replies are deleted on their own thread as it ends;
    // a deleted reply reports nothing.
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

CatalogSession::~CatalogSession()
{
    m_thread->quit();
    m_thread->wait();
}

void CatalogSession::get(const QUrl &url, Completion completion, std::optional<qint64> maxBytes)
{
    if (!isHttp(url) || url.host().isEmpty()) {
        QMetaObject::invokeMethod(m_worker, [completion = std::move(completion)] {
            completion(URLError::make(URLError::unsupportedURL));
        }, Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, url, completion = std::move(completion), maxBytes] {
        worker->get(url, completion, maxBytes);
    }, Qt::QueuedConnection);
}
