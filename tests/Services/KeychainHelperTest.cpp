// The keychain store's pure rules, and its behaviour when no secret service
// can be reached at all.
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Services/Utilities.h"

#include <QFile>
#include <gtest/gtest.h>

#include <charconv>

using namespace KeychainHelper;
using Utilities::LogCapture;
using Utilities::LogLevel;

namespace {

// No bus answers at this address, so the secret service fails at once
// instead of being started or waited for. Set before anything talks to it.
const bool kNoSessionBus = [] {
    // Runs during static initialization of this file, ahead of any test body.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fernolith-test-no-bus");
    return true;
}();

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// The error text expected for an unreachable secret service. retrieve at the end of these tests
// reports the same status number.
const QString kUnavailable = QStringLiteral("Keychain error: -25291");

} // namespace

class KeychainHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Reading kNoSessionBus confirms the bus address override ran before the test.
        ASSERT_TRUE(kNoSessionBus);
        defaults().clear();
    }
};

// Unknown statuses print "Keychain error: " followed by the signed number. The minimum int is
// written as -2147483647 - 1 because 2147483648 does not fit an int literal. Equality compares
// both kind and status.
TEST_F(KeychainHelperTest, ErrorDescriptions)
{
    const std::pair<KeychainError, QString> cases[] = {
        {KeychainError::unknown(-25291), QStringLiteral("Keychain error: -25291")},
        {KeychainError::unknown(-128), QStringLiteral("Keychain error: -128")},
        {KeychainError::unknown(7), QStringLiteral("Keychain error: 7")},
        {KeychainError::unknown(-2147483647 - 1), QStringLiteral("Keychain error: -2147483648")},
        {KeychainError::duplicateEntry(), QStringLiteral("Password already exists in Keychain")},
        {KeychainError::itemNotFound(), QStringLiteral("Password not found in Keychain")},
        {KeychainError::invalidData(), QStringLiteral("Invalid password data")},
        {KeychainError::authenticationFailed(), QStringLiteral("Authentication failed")},
    };
    for (const auto &[error, text] : cases)
        EXPECT_EQ(error.errorDescription(), text);
    EXPECT_EQ(KeychainError::unknown(-128).status(), -128);
    EXPECT_EQ(KeychainError::unknown(1), KeychainError::unknown(1));
    EXPECT_FALSE(KeychainError::unknown(1) == KeychainError::unknown(2));
    EXPECT_LT(int(KeychainError::Kind::unknown), int(KeychainError::Kind::authenticationFailed));
}

TEST_F(KeychainHelperTest, ExpiryTextIsShortestDecimalWithPoint)
{
    // The text is the shortest decimal that parses back to the same double, written without an
    // exponent and always with a fractional part. For example, 0 gives "0.0" and 1e16 gives
    // "10000000000000000.0".
    const std::pair<double, QByteArray> cases[] = {
        {0.0, "0.0"},
        {1706659200.0, "1706659200.0"},
        {1706659200.5, "1706659200.5"},
        {1706659200.123, "1706659200.123"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {1e16, "10000000000000000.0"},
    };
    for (const auto &[value, text] : cases) {
        const QByteArray written = shortestDecimalText(value);
        EXPECT_EQ(written, text) << value;
        double back = -1;
        // Parsing the text back and comparing it with the input shows the short form loses no
        // precision.
        std::from_chars(written.constData(), written.constData() + written.size(), back);
        EXPECT_EQ(back, value) << written.constData();
    }
}

TEST_F(KeychainHelperTest, ExpiryAttributeFollowsTheDaysSetting)
{
    // 2024-01-01 00:00:00.250 UTC
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(1704067200250LL, Qt::UTC);
    struct Case {
        std::optional<QVariant> days;
        QByteArray expected;
    };
    // from is 1704067200.25 seconds. Thirty days add 2592000 to give 1706659200.25, and the text
    // "7" adds 604800 for 1704672000.25. Absent, zero and negative settings fall back to 30 days,
    // and 365 and up store "0.0".
    const Case cases[] = {
        {std::nullopt, "1706659200.25"},          // absent: 30 days
        {QVariant(0), "1706659200.25"},
        {QVariant(-5), "1706659200.25"},
        {QVariant(QStringLiteral("7")), "1704672000.25"}, // text converts as the platform does
        {QVariant(1), "1704153600.25"},
        {QVariant(30), "1706659200.25"},
        {QVariant(364), "1735516800.25"},
        {QVariant(365), "0.0"},
        {QVariant(100000), "0.0"},
    };
    for (const Case &c : cases) {
        // Clearing every case keeps a previous case's value from carrying over.
        defaults().clear();
        if (c.days)
            defaults().setValue(AppSettings::Keys::passwordExpiryDays, *c.days);
        EXPECT_EQ(expiryAttributeValue(from), c.expected) << (c.days ? c.days->toString().toStdString() : "absent");
    }
}

TEST_F(KeychainHelperTest, SavingSettingReadsAsBoolean)
{
    struct Case {
        std::optional<QVariant> value;
        bool expected;
    };
    // An absent setting reads false. Integers and the text "YES" are converted to a boolean by the
    // settings store.
    const Case cases[] = {
        {std::nullopt, false},
        {QVariant(true), true},
        {QVariant(false), false},
        {QVariant(1), true},
        {QVariant(0), false},
        {QVariant(QStringLiteral("YES")), true},
    };
    for (const Case &c : cases) {
        defaults().clear();
        if (c.value)
            defaults().setValue(AppSettings::Keys::enablePasswordSaving, *c.value);
        EXPECT_EQ(isPasswordSavingEnabled(), c.expected);
    }
}

TEST_F(KeychainHelperTest, UnencodablePasswordFailsBeforeTheKeychainIsTouched)
{
    // A lone high surrogate cannot be encoded as UTF-8. Getting invalidData, rather than the
    // unknown status an unreachable service gives, shows that save and update fail before reaching
    // the store.
    const QString loneSurrogate = QString(QChar(0xD800)) + QStringLiteral("abc");
    const Result<void> saved = save(loneSurrogate, kAccount);
    ASSERT_FALSE(saved.isSuccess());
    EXPECT_EQ(saved.error(), KeychainError::invalidData());
    const Result<void> updated = update(loneSurrogate, kAccount);
    ASSERT_FALSE(updated.isSuccess());
    EXPECT_EQ(updated.error(), KeychainError::invalidData());
}

// Without a secret service nothing is kept anywhere: no item, no copy in
// the settings file, and every public operation returns its neutral result.
TEST_F(KeychainHelperTest, NoSecretServiceSavesNothingAndAnswersNeutrally)
{
    const QString password = QStringLiteral("correct horse battery");
    defaults().setBool(AppSettings::Keys::enablePasswordSaving, true);
    defaults().setString(AppSettings::Keys::legacyPasswordExpiry, QStringLiteral("old"));

    LogCapture capture;
    // Three error lines are expected, one each from save, from the read in getAdminPassword and
    // from clear. hasSavedPassword, isAdminPasswordExpired and setExpiryDays add none.
    saveAdminPassword(password);
    EXPECT_FALSE(getAdminPassword().has_value());
    EXPECT_FALSE(hasSavedPassword(kAccount));
    EXPECT_FALSE(isAdminPasswordExpired());
    clearAdminPassword();
    // The days setting is still stored even though no item can be redated.
    setExpiryDays(12);

    const QList<LogCapture::Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].text, QStringLiteral("Failed to save password to Keychain: ") + kUnavailable);
    EXPECT_EQ(lines[1].level, LogLevel::Error);
    EXPECT_EQ(lines[1].text, QStringLiteral("Failed to retrieve password from Keychain: ") + kUnavailable);
    EXPECT_EQ(lines[2].level, LogLevel::Error);
    EXPECT_EQ(lines[2].text, QStringLiteral("Failed to clear password from Keychain: ") + kUnavailable);

    EXPECT_EQ(defaults().integerForKey(AppSettings::Keys::passwordExpiryDays), 12);
    // Nothing was removed: neither an add nor a delete succeeded.
    EXPECT_EQ(defaults().string(AppSettings::Keys::legacyPasswordExpiry), QStringLiteral("old"));

    // Reads the raw settings file to confirm the password was not written there instead.
    QFile file(defaults().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_FALSE(stored.contains(password.toUtf8()));

    const Result<QString> retrieved = retrieve(kAccount);
    ASSERT_FALSE(retrieved.isSuccess());
    // The typed error carries the same status that the log text shows.
    EXPECT_EQ(retrieved.error(), KeychainError::unknown(-25291));
}

// The length rule decides before the keychain is asked: only an attempt
// to save leaves a log line here.
TEST_F(KeychainHelperTest, OnlyOneTo256CharactersAreOffered)
{
    // Saving must be on, or no case would attempt a save at all.
    defaults().setBool(AppSettings::Keys::enablePasswordSaving, true);
    const QString combiningE = QStringLiteral("e\u0301");
    struct Case {
        QString password;
        bool attempted;
    };
    // A refused password is checked before the keychain is asked and logs nothing. An accepted one
    // reaches the store and logs only the save failure.
    const Case cases[] = {
        {QString(), false},
        {QString(257, QLatin1Char('a')), false},
        {combiningE.repeated(257), false},
        {QString(256, QLatin1Char('a')), true},
        {combiningE.repeated(256), true}, // 512 code units, 256 characters
        {QStringLiteral(" "), true},
    };
    for (const Case &c : cases) {
        LogCapture capture;
        saveAdminPassword(c.password);
        EXPECT_EQ(capture.contains(QStringLiteral("Failed to save password to Keychain: ") + kUnavailable), c.attempted)
            << c.password.size();
        EXPECT_EQ(capture.lines().size(), c.attempted ? 1 : 0);
    }

    // Removing the setting switches saving off, so neither the save nor the read attempts anything
    // or logs a line.
    defaults().removeObject(AppSettings::Keys::enablePasswordSaving);
    LogCapture capture;
    saveAdminPassword(QStringLiteral("pw"));
    EXPECT_FALSE(getAdminPassword().has_value());
    EXPECT_TRUE(capture.lines().isEmpty());
}
