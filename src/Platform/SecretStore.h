#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

// The user's keychain of generic-password items, kept by the desktop's
// secret service (libsecret). An item is named by its service and account;
// it carries a label, the secret bytes and one free "generic" attribute
// (text). Results are the keychain's own status numbers, so callers can
// tell a duplicate, a missing item and a cancelled unlock apart.
//
// Every call is synchronous and may wait on D-Bus, or on the user when the
// keyring has to be unlocked: keep it off the GUI thread where that
// matters. Calls from several threads are serialised here.
namespace SecretStore {

constexpr qint32 kSuccess = 0;
constexpr qint32 kParam = -50;                  // bad argument (e.g. an attribute that is not UTF-8)
constexpr qint32 kUserCanceled = -128;          // the unlock prompt was dismissed
constexpr qint32 kInternalComponent = -2070;    // the secret service answered with an error
constexpr qint32 kNotAvailable = -25291;        // no session bus or no secret service
constexpr qint32 kDuplicateItem = -25299;
constexpr qint32 kItemNotFound = -25300;
constexpr qint32 kInteractionNotAllowed = -25308; // the keyring stayed locked

struct NewItem {
    QString service;
    QString account;
    QString label;
    QByteArray secret;
    // Absent: the item has no generic attribute at all.
    std::optional<QByteArray> generic;
};

// What to change on an existing item; absent fields stay as they are.
struct Changes {
    std::optional<QByteArray> secret;
    std::optional<QByteArray> generic;
};

struct LookupResult {
    qint32 status = kItemNotFound;
    // Filled only when the secret was asked for and the lookup succeeded.
    std::optional<QByteArray> secret;
    std::optional<QByteArray> generic;
    QString label;
};

// Adds one item to the default keyring. kDuplicateItem when an item with
// the same service and account exists already.
qint32 add(const NewItem &item);

// Changes every item with this service and account; kItemNotFound when
// there is none.
qint32 update(const QString &service, const QString &account, const Changes &changes);

// Looks up one item with this service and account; the secret is read only
// when returnSecret is set.
LookupResult find(const QString &service, const QString &account, bool returnSecret);

// Deletes every item with this service and account; kItemNotFound when
// there was none.
qint32 remove(const QString &service, const QString &account);

// Overwrites the bytes of a buffer that held a secret before it is freed.
void wipe(QByteArray &bytes);

} // namespace SecretStore
