/*
 * Turns transfer failures into OperationError values in the URL-loading domain. description maps
 * each code to its fixed user-facing text, and make pairs that text with kDomain and the code.
 * fromNetworkError folds Qt Network's reply errors onto the few codes the catalog and downloads
 * report. badServerResponseStatus keeps the badServerResponse code but puts the HTTP status number
 * into the text.
 */
#include "Catalog/URLError.h"

namespace URLError {

// Every enumerator has its own case, so the trailing return is reached only for an int cast to
// Code that matches none, e.g. Code(-1006), which then reads like unknown.
QString description(Code code)
{
    switch (code) {
    case unknown: return QStringLiteral("unknown error");
    case cancelled: return QStringLiteral("cancelled");
    case badURL: return QStringLiteral("bad URL");
    case timedOut: return QStringLiteral("The request timed out.");
    case unsupportedURL: return QStringLiteral("unsupported URL");
    case cannotFindHost: return QStringLiteral("A server with the specified hostname could not be found.");
    case cannotConnectToHost: return QStringLiteral("Could not connect to the server.");
    case networkConnectionLost: return QStringLiteral("The network connection was lost.");
    case httpTooManyRedirects: return QStringLiteral("too many HTTP redirects");
    case resourceUnavailable: return QStringLiteral("resource unavailable");
    case notConnectedToInternet: return QStringLiteral("The Internet connection appears to be offline.");
    case redirectToNonExistentLocation: return QStringLiteral("redirected to nowhere");
    case badServerResponse: return QStringLiteral("bad server response");
    case userAuthenticationRequired: return QStringLiteral("user authentication required");
    case cannotParseResponse: return QStringLiteral("cannot parse response");
    case dataLengthExceedsMaximum: return QStringLiteral("resource exceeds maximum size");
    case appTransportSecurityRequiresSecureConnection:
        return QStringLiteral("The resource could not be loaded because the App Transport Security policy requires "
                              "the use of a secure connection.");
    case secureConnectionFailed:
        return QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
    case serverCertificateUntrusted: return QStringLiteral("The certificate for this server is invalid.");
    }
    return QStringLiteral("unknown error");
}

OperationError make(Code code)
{
    // The int cast keeps the negative platform code as it is, so make(timedOut) carries -1001
    // together with "The request timed out.".
    return OperationError{kDomain, int(code), description(code)};
}

OperationError badServerResponseStatus(int status)
{
    // Only the text differs from make(badServerResponse): a status of 503 gives code -1011 with
    // 503 inserted by arg.
    return OperationError{kDomain, int(badServerResponse),
                          QStringLiteral("Apple's server responded with HTTP %1.").arg(status)};
}

OperationError fromNetworkError(QNetworkReply::NetworkError error, bool abortedByTimeout)
{
    // Checked before the switch, because an abort triggered by our own timer arrives as
    // OperationCanceledError and would otherwise map to cancelled (-999).
    if (abortedByTimeout)
        return make(timedOut);
    // Each proxy error shares the code of its direct counterpart, since Code has no separate proxy
    // codes.
    switch (error) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return make(cannotConnectToHost);
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return make(networkConnectionLost);
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return make(cannotFindHost);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return make(timedOut);
    case QNetworkReply::OperationCanceledError:
        return make(cancelled);
    case QNetworkReply::SslHandshakeFailedError:
        return make(secureConnectionFailed);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return make(notConnectedToInternet);
    case QNetworkReply::TooManyRedirectsError:
        return make(httpTooManyRedirects);
    case QNetworkReply::InsecureRedirectError:
        return make(appTransportSecurityRequiresSecureConnection);
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::AuthenticationRequiredError:
        return make(userAuthenticationRequired);
    case QNetworkReply::ProtocolUnknownError:
        return make(unsupportedURL);
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
        return make(unknown);
    default:
        // Errors of the HTTP layer (content, protocol, server): the answer
        // was not one the client could use.
        return make(badServerResponse);
    }
    // Reached only from NoError, whose break leaves the switch; every other case returns inside
    // it.
    return make(unknown);
}

} // namespace URLError
