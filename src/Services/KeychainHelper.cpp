/*
 * Keeps the administrator password in the secret store under kService and an account, with its
 * expiry written into the item's generic attribute as decimal seconds since the epoch, where 0
 * means it never expires. Whether anything is stored or read depends on the password-saving
 * setting in UserDefaults. Reads and presence checks test the expiry first and delete an expired
 * item before answering. Saving deletes the old item and adds a new one, falling back once to an
 * update, and every byte copy of the password is wiped once the store has it.
 */
#include "Services/KeychainHelper.h"

#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace KeychainHelper {
namespace {

// Expiry settings: below 1 day means the 30-day default, and 365 days or more store 0, which means
// never.
constexpr qint64 kSecondsPerDay = 86400;
constexpr qint64 kDefaultExpiryDays = 30;
constexpr qint64 kNeverExpiresFromDays = 365;

// Throws away a password copy held here, overwriting it where no one else
// shares the buffer.
void wipe(QString &text)
{
    // On a shared buffer, begin() would detach and clear only a fresh copy while the shared one
    // stays intact, so only an unshared buffer is overwritten.
    if (!text.isEmpty() && text.isDetached())
        std::fill(text.begin(), text.end(), QChar(0));
    text = QString();
}

std::optional<QByteArray> encodeUtf8(const QString &text)
{
    QStringEncoder encoder(QStringEncoder::Utf8);
    QByteArray bytes = encoder.encode(text);
    // Fails on text UTF-8 cannot hold, such as an unpaired surrogate, and wipes the partial
    // output.
    if (encoder.hasError()) {
        SecretStore::wipe(bytes);
        return std::nullopt;
    }
    return bytes;
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        wipe(text);
        return std::nullopt;
    }
    return text;
}

// User-perceived characters, not UTF-16 code units.
int characterCount(const QString &text)
{
    // Each boundary found after the start closes one character, so "e" plus a combining accent
    // counts as 1 where length() gives 2.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

std::optional<double> parseNumber(const QByteArray &text)
{
    const char *first = text.constData();
    const char *last = first + text.size();
    // from_chars rejects a leading '+', so one is skipped here; "+" alone then fails the empty
    // check.
    if (first != last && *first == '+')
        ++first;
    double value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be consumed, so "12abc" fails; "inf" or "nan" can still parse, which
    // expiryDate filters out.
    if (ec != std::errc() || end != last || first == last)
        return std::nullopt;
    return value;
}

QDateTime distantPast()
{
    // Earlier than any current time, so an expiry set to it makes the item expired at once.
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

void removeLegacyExpiry()
{
    // The store writes itself to disk on every change.
    UserDefaults::standard().removeObject(AppSettings::Keys::legacyPasswordExpiry);
}

Result<void> saveItem(const QString &password, const QString &account, bool mayFallBack);

// An update that finds no item falls back to one fresh save; that save may
// not fall back to an update again, so another process that keeps creating
// and removing the item cannot make the two alternate forever.
Result<void> updateItem(const QString &password, const QString &account, bool mayFallBack)
{
    std::optional<QByteArray> bytes = encodeUtf8(password);
    if (!bytes)
        return KeychainError::invalidData();
    SecretStore::Changes changes;
    changes.secret = *bytes;
    // Every update also restarts the expiry from now.
    changes.generic = expiryAttributeValue(QDateTime::currentDateTimeUtc());
    // The secret now lives in changes, so the encoded copy can go.
    SecretStore::wipe(*bytes);
    const qint32 status = SecretStore::update(kService, account, changes);
    SecretStore::wipe(*changes.secret);

    // The item vanished between lookup and update; one plain save is tried instead.
    if (status == SecretStore::kItemNotFound && mayFallBack)
        return saveItem(password, account, false);
    if (status != SecretStore::kSuccess)
        return KeychainError::unknown(status);
    return {};
}

Result<void> saveItem(const QString &password, const QString &account, bool mayFallBack)
{
    // Checked before anything is deleted, so a password that cannot be
    // stored never costs the saved one.
    std::optional<QByteArray> bytes = encodeUtf8(password);
    if (!bytes)
        return KeychainError::invalidData();

    // Its result is not checked, since add reports a leftover item as a duplicate anyway.
    deleteItem(account);

    SecretStore::NewItem item;
    item.service = kService;
    item.account = account;
    item.label = kDescription;
    item.secret = *bytes;
    item.generic = expiryAttributeValue(QDateTime::currentDateTimeUtc());
    SecretStore::wipe(*bytes);
    const qint32 status = SecretStore::add(item);
    SecretStore::wipe(item.secret);

    // Another writer added the item between the delete and the add.
    if (status == SecretStore::kDuplicateItem && mayFallBack)
        return updateItem(password, account, false);
    if (status != SecretStore::kSuccess)
        return KeychainError::unknown(status);
    // An old expiry kept in UserDefaults is dropped only once the item holding its own expiry
    // exists.
    removeLegacyExpiry();
    return {};
}

} // namespace

QString KeychainError::errorDescription() const
{
    switch (m_kind) {
    case Kind::unknown: return QStringLiteral("Keychain error: ") + QString::number(m_status);
    case Kind::duplicateEntry: return QStringLiteral("Password already exists in Keychain");
    case Kind::itemNotFound: return QStringLiteral("Password not found in Keychain");
    case Kind::invalidData: return QStringLiteral("Invalid password data");
    case Kind::authenticationFailed: return QStringLiteral("Authentication failed");
    }
    return QString();
}

bool isPasswordSavingEnabled()
{
    const UserDefaults &defaults = UserDefaults::standard();
    // An absent key reads as disabled, so saving is off until the user turns it on.
    if (!defaults.object(AppSettings::Keys::enablePasswordSaving))
        return false;
    return defaults.boolForKey(AppSettings::Keys::enablePasswordSaving);
}

std::optional<QString> getAdminPassword()
{
    if (!isPasswordSavingEnabled())
        return std::nullopt;
    Result<QString> result = retrieve(kAccount);
    if (!result.isSuccess()) {
        Utilities::logError(QStringLiteral("Failed to retrieve password from Keychain: ")
                            + result.error().errorDescription());
        return std::nullopt;
    }
    return std::move(result.value());
}

void saveAdminPassword(const QString &password)
{
    // The limit counts user-perceived characters, not UTF-16 units.
    if (!isPasswordSavingEnabled() || password.isEmpty()
        || characterCount(password) > kMaxPasswordLength)
        return;

    // A failed retrieval, including an expired or missing item, simply goes on to save.
    Result<QString> saved = retrieve(kAccount);
    if (saved.isSuccess()) {
        const bool same = saved.value() == password;
        wipe(saved.value());
        // An identical password is not written again, so its expiry is not extended.
        if (same)
            return;
    }

    const Result<void> result = save(password, kAccount);
    if (!result.isSuccess()) {
        Utilities::logError(QStringLiteral("Failed to save password to Keychain: ")
                            + result.error().errorDescription());
        return;
    }
    Utilities::logDefault(QStringLiteral("Password saved to Keychain"));
}

void clearAdminPassword()
{
    const Result<void> result = deleteItem(kAccount);
    if (result.isSuccess())
        Utilities::logInfo(QStringLiteral("Password cleared from Keychain"));
    else
        Utilities::logError(QStringLiteral("Failed to clear password from Keychain: ")
                            + result.error().errorDescription());
}

bool hasSavedPassword(const QString &account)
{
    if (!isPasswordSavingEnabled())
        return false;
    // The expiry is checked first so that an expired password is deleted rather than reported as
    // present.
    if (isAdminPasswordExpired()) {
        deleteItem(account);
        return false;
    }
    return SecretStore::find(kService, account, false).status == SecretStore::kSuccess;
}

bool isAdminPasswordExpired()
{
    const auto [found, expiry] = expiryDate(kAccount);
    // A missing item is not expired, and an item whose expiry reads as none (stored 0) never
    // expires.
    return found && expiry && QDateTime::currentDateTimeUtc() > *expiry;
}

void setExpiryDays(int days)
{
    UserDefaults::standard().setInteger(AppSettings::Keys::passwordExpiryDays, days);
    // A new setting takes effect on the stored item at once, counted from now rather than from the
    // first save.
    if (hasSavedPassword(kAccount))
        updateExpiry(kAccount);
}

Result<void> save(const QString &password, const QString &account)
{
    return saveItem(password, account, true);
}

Result<void> update(const QString &password, const QString &account)
{
    return updateItem(password, account, true);
}

Result<QString> retrieve(const QString &account)
{
    // The same expiry rule as hasSavedPassword: an expired item is removed and reported as
    // missing.
    if (isAdminPasswordExpired()) {
        deleteItem(account);
        return KeychainError::itemNotFound();
    }
    SecretStore::LookupResult found = SecretStore::find(kService, account, true);
    switch (found.status) {
    case SecretStore::kSuccess: break;
    // A canceled authorization prompt reads as failed authentication, not as an unknown status.
    case SecretStore::kUserCanceled: return KeychainError::authenticationFailed();
    case SecretStore::kItemNotFound: return KeychainError::itemNotFound();
    default: return KeychainError::unknown(found.status);
    }
    if (!found.secret)
        return KeychainError::invalidData();
    std::optional<QString> password = decodeUtf8(*found.secret);
    SecretStore::wipe(*found.secret);
    if (!password)
        return KeychainError::invalidData();
    return std::move(*password);
}

Result<void> deleteItem(const QString &account)
{
    const qint32 status = SecretStore::remove(kService, account);
    // Deleting an item that is not there counts as success, so callers may delete without checking
    // first.
    if (status == SecretStore::kItemNotFound)
        return {};
    if (status != SecretStore::kSuccess)
        return KeychainError::unknown(status);
    removeLegacyExpiry();
    return {};
}

std::pair<bool, std::optional<QDateTime>> expiryDate(const QString &account)
{
    const SecretStore::LookupResult found = SecretStore::find(kService, account, false);
    if (found.status != SecretStore::kSuccess)
        return {false, std::nullopt};
    // A missing or damaged expiry makes the item count as expired.
    if (!found.generic)
        return {true, distantPast()};
    const std::optional<double> seconds = parseNumber(*found.generic);
    if (!seconds || !std::isfinite(*seconds))
        return {true, distantPast()};
    // 0 is the stored value for never, shown as a found item without an expiry.
    if (*seconds == 0)
        return {true, std::nullopt};
    // Beyond a few hundred thousand years the exact moment no longer matters.
    const double ms = std::clamp(*seconds * 1000.0, -9.0e15, 9.0e15);
    return {true, QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(ms)), Qt::UTC)};
}

QByteArray expiryAttributeValue(const QDateTime &from)
{
    // Takes from as 1700000000000 ms with 30 days: adding 30 × 86400 × 1000 gives 1702592000000
    // ms, written as "1702592000.0".
    qint64 days = UserDefaults::standard().integerForKey(AppSettings::Keys::passwordExpiryDays);
    if (days < 1)
        days = kDefaultExpiryDays;
    if (days >= kNeverExpiresFromDays)
        return shortestDecimalText(0);
    // Whole milliseconds first, so that the text has no rounding noise.
    const qint64 ms = from.toMSecsSinceEpoch() + days * kSecondsPerDay * 1000;
    return shortestDecimalText(static_cast<double>(ms) / 1000.0);
}

void updateExpiry(const QString &account)
{
    SecretStore::Changes changes;
    changes.generic = expiryAttributeValue(QDateTime::currentDateTimeUtc());
    SecretStore::update(kService, account, changes);
}

QByteArray shortestDecimalText(double value)
{
    // Fixed notation of the largest double needs about 310 digits, so 512 bytes always fit it.
    char buffer[512];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc())
        return QByteArray();
    QByteArray text(buffer, end - buffer);
    // Whole values get ".0", so 0 is written as "0.0" and 1702592000 as "1702592000.0".
    if (std::isfinite(value) && !text.contains('.'))
        text += ".0";
    return text;
}

} // namespace KeychainHelper
