#pragma once

#include "Services/OperationError.h"

#include <QNetworkReply>

// Errors of URL loading in the platform's shape: domain "NSURLErrorDomain",
// the platform's codes, and its own texts, which the user reads. The
// catalog and the downloads both report their transfer failures this way.
namespace URLError {

inline const QString kDomain = QStringLiteral("NSURLErrorDomain");

enum Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    redirectToNonExistentLocation = -1010,
    badServerResponse = -1011,
    userAuthenticationRequired = -1013,
    cannotParseResponse = -1017,
    dataLengthExceedsMaximum = -1103,
    appTransportSecurityRequiresSecureConnection = -1022,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
};

// The error with the platform's text for the code.
OperationError make(Code code);
// The platform's text for a code ("The request timed out." for timedOut).
QString description(Code code);

// An HTTP answer outside 200 to 299 from Apple's server: badServerResponse
// with "Apple's server responded with HTTP <status>.".
OperationError badServerResponseStatus(int status);

// The error of a transfer that Qt Network ended with `error`. `abortedByTimeout`
// tells a reply that our own time-out aborted (Qt reports such an abort as
// OperationCanceledError too) from one cancelled for another reason.
OperationError fromNetworkError(QNetworkReply::NetworkError error, bool abortedByTimeout = false);

} // namespace URLError
