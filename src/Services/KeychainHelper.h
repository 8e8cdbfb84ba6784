#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>
#include <variant>

// The saved administrator password: one generic-password item in the
// user's keychain that carries its own expiry, plus the two settings that
// switch saving on and set the number of days. Holds no state of its own.
//
// Every operation is synchronous on the caller's thread and may wait on the
// secret service; the password is never logged.
namespace KeychainHelper {

inline const QString kService = QStringLiteral("com.orvanta.fernolith");
inline const QString kAccount = QStringLiteral("fernolith-admin-password");
inline const QString kDescription = QStringLiteral("Fernolith administrator password");

// Passwords longer than this many user-perceived characters are not saved.
constexpr int kMaxPasswordLength = 256;

class KeychainError
{
public:
    // In this order.
    enum class Kind { unknown, duplicateEntry, itemNotFound, invalidData, authenticationFailed };

    static KeychainError unknown(qint32 status) { return KeychainError(Kind::unknown, status); }
    static KeychainError duplicateEntry() { return KeychainError(Kind::duplicateEntry); }
    static KeychainError itemNotFound() { return KeychainError(Kind::itemNotFound); }
    static KeychainError invalidData() { return KeychainError(Kind::invalidData); }
    static KeychainError authenticationFailed() { return KeychainError(Kind::authenticationFailed); }

    Kind kind() const { return m_kind; }
    // The keychain status carried by `unknown`; 0 for the other cases.
    qint32 status() const { return m_status; }
    QString errorDescription() const;

    friend bool operator==(const KeychainError &, const KeychainError &) = default;

private:
    explicit KeychainError(Kind kind, qint32 status = 0)
        : m_kind(kind)
        , m_status(status)
    {
    }
    Kind m_kind;
    qint32 m_status;
};

// Success with a value, or failure with a KeychainError.
template <typename T>
class Result
{
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    Result(KeychainError error)
        : m_value(std::move(error))
    {
    }
    bool isSuccess() const { return std::holds_alternative<T>(m_value); }
    const T &value() const { return std::get<T>(m_value); }
    T &value() { return std::get<T>(m_value); }
    const KeychainError &error() const { return std::get<KeychainError>(m_value); }

private:
    std::variant<T, KeychainError> m_value;
};

template <>
class Result<void>
{
public:
    Result() = default;
    Result(KeychainError error)
        : m_error(std::move(error))
    {
    }
    bool isSuccess() const { return !m_error.has_value(); }
    const KeychainError &error() const { return *m_error; }

private:
    std::optional<KeychainError> m_error;
};

// --- Used by the rest of the application (never throw, never report errors).

// The "EnablePasswordSaving" setting; off when absent.
bool isPasswordSavingEnabled();
// The saved password, or nothing (saving off, none saved, expired, failure).
std::optional<QString> getAdminPassword();
// Saves a password that just worked, when saving is on and it is 1 to 256
// characters long; a password equal to the saved one writes nothing.
void saveAdminPassword(const QString &password);
void clearAdminPassword();
// Whether a valid password is saved; deletes an expired one.
bool hasSavedPassword(const QString &account);
bool isAdminPasswordExpired();
// Stores the number of days and re-dates a saved password from now.
void setExpiryDays(int days);

// --- Internal operations (kept visible for tests).

Result<void> save(const QString &password, const QString &account);
Result<void> update(const QString &password, const QString &account);
Result<QString> retrieve(const QString &account);
// Deletes the item; nothing to delete counts as success.
Result<void> deleteItem(const QString &account);
// found, and the expiry (nothing: never expires).
std::pair<bool, std::optional<QDateTime>> expiryDate(const QString &account);
// The generic-attribute text for an expiry counted from `from` ("0.0": never).
QByteArray expiryAttributeValue(const QDateTime &from);
void updateExpiry(const QString &account);

// The shortest decimal text that reads back as the same number, always with
// a point and a digit after it ("1700000000.0", "1700000000.25").
QByteArray shortestDecimalText(double value);

} // namespace KeychainHelper
