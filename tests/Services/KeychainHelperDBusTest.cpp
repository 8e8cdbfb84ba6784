// The keychain store against a real secret service: gnome-keyring on a
// private session bus, with a fresh keyring.
#include "Platform/Dispatch.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Services/Utilities.h"

#include <QDateTime>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>

using namespace KeychainHelper;
using Utilities::LogCapture;
using Utilities::LogLevel;

namespace {

// Seconds in one day. Expected expiries are the save time plus whole days of this length, in the
// same seconds-since-epoch unit the item stores.
constexpr qint64 kDay = 86400;
// The exact error line getAdminPassword is expected to log when no item exists, including right
// after an expired item was deleted during the lookup.
const QString kNotFoundLine = QStringLiteral("Failed to retrieve password from Keychain: Password not found in Keychain");

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// Wall-clock time in fractional seconds. Tests take it just before and just after a save to
// bracket the stored expiry, with 0.001 of slack for millisecond rounding.
double nowSeconds()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// Reads the item for kService/kAccount straight from the store, so the checks see the raw secret,
// generic field and label, bypassing KeychainHelper's expiry and settings rules.
SecretStore::LookupResult item()
{
    return SecretStore::find(kService, kAccount, true);
}

// Parses the generic field as the expiry in seconds. It returns nullopt when the lookup fails or
// the field is absent. It also returns nullopt when from_chars does not consume every byte, so
// text like "12x" gives nullopt rather than 12.
std::optional<double> storedExpiry()
{
    const SecretStore::LookupResult found = item();
    if (found.status != SecretStore::kSuccess || !found.generic)
        return std::nullopt;
    double value = 0;
    const QByteArray &text = *found.generic;
    const auto [end, ec] = std::from_chars(text.constData(), text.constData() + text.size(), value);
    if (ec != std::errc() || end != text.constData() + text.size())
        return std::nullopt;
    return value;
}

// Puts an item straight into the keyring, as another program or an older
// version might have left it.
void putItem(const QByteArray &secret, const std::optional<QByteArray> &generic)
{
    // Removing first lets the add succeed even if an item is already present, since a second add
    // of the same item reports kDuplicateItem.
    SecretStore::remove(kService, kAccount);
    SecretStore::NewItem newItem;
    newItem.service = kService;
    newItem.account = kAccount;
    newItem.label = kDescription;
    newItem.secret = secret;
    newItem.generic = generic;
    // ASSERT_EQ in a void helper returns only from this helper, so the calling test carries on
    // after a failed add.
    ASSERT_EQ(SecretStore::add(newItem), SecretStore::kSuccess);
}

const QByteArray kFarFuture = "4102444800.0"; // 2100-01-01

} // namespace

// Each test starts with empty settings, saving switched on and no item for kService/kAccount.
// TearDown deletes the item again so none is left in the keyring afterwards.
class KeychainHelperDBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        defaults().clear();
        // kItemNotFound is the usual answer here because no item exists yet. Any other status
        // means the secret service itself failed, so the test stops.
        const qint32 removed = SecretStore::remove(kService, kAccount);
        ASSERT_TRUE(removed == SecretStore::kSuccess || removed == SecretStore::kItemNotFound) << removed;
        // With saving off the helper ignores the keychain entirely, so every test here starts with
        // it on.
        defaults().setBool(AppSettings::Keys::enablePasswordSaving, true);
    }
    void TearDown() override { SecretStore::remove(kService, kAccount); }
};

// Uses the raw store without KeychainHelper to pin the statuses the helper's logic depends on.
// find, update and remove report not-found for a missing item, and a second add reports a
// duplicate.
TEST_F(KeychainHelperDBusTest, SecretStoreTellsStatusesApart)
{
    SecretStore::NewItem newItem{kService, kAccount, kDescription, QByteArray("one"), QByteArray("1.0")};
    EXPECT_EQ(SecretStore::find(kService, kAccount, true).status, SecretStore::kItemNotFound);
    EXPECT_EQ(SecretStore::update(kService, kAccount, {QByteArray("x"), std::nullopt}), SecretStore::kItemNotFound);
    EXPECT_EQ(SecretStore::remove(kService, kAccount), SecretStore::kItemNotFound);
    EXPECT_EQ(SecretStore::add(newItem), SecretStore::kSuccess);
    EXPECT_EQ(SecretStore::add(newItem), SecretStore::kDuplicateItem);
    // The secret is nullopt and the generic field is new, so only the generic field changes; the
    // find below still returns the secret "one".
    EXPECT_EQ(SecretStore::update(kService, kAccount, {std::nullopt, QByteArray("2.5")}), SecretStore::kSuccess);

    const SecretStore::LookupResult found = item();
    EXPECT_EQ(found.status, SecretStore::kSuccess);
    EXPECT_EQ(found.secret, QByteArray("one"));
    EXPECT_EQ(found.generic, QByteArray("2.5"));
    EXPECT_EQ(found.label, QStringLiteral("Fernolith administrator password"));
    // Another account of the same service is a separate item.
    EXPECT_EQ(SecretStore::find(kService, QStringLiteral("someone-else"), false).status, SecretStore::kItemNotFound);
    EXPECT_EQ(SecretStore::remove(kService, kAccount), SecretStore::kSuccess);
    EXPECT_EQ(SecretStore::find(kService, kAccount, false).status, SecretStore::kItemNotFound);
}

TEST_F(KeychainHelperDBusTest, SaveReadUpdateAndClear)
{
    // Leading and trailing spaces must survive the round trip unchanged. The second password mixes
    // accented text with a character outside the BMP to exercise UTF-8 encoding.
    const QString first = QStringLiteral("  first secret  ");
    const QString second = QStringLiteral("s\u00e9cond \U0001F511");
    // A leftover legacy expiry key, which a successful save is expected to remove.
    defaults().setString(AppSettings::Keys::legacyPasswordExpiry, QStringLiteral("left over"));

    LogCapture capture;
    const double before = nowSeconds();
    saveAdminPassword(first);
    const double after = nowSeconds();
    EXPECT_EQ(getAdminPassword(), first);
    EXPECT_TRUE(hasSavedPassword(kAccount));
    EXPECT_FALSE(isAdminPasswordExpired());
    EXPECT_FALSE(defaults().contains(AppSettings::Keys::legacyPasswordExpiry));

    const SecretStore::LookupResult saved = item();
    EXPECT_EQ(saved.label, kDescription);
    EXPECT_EQ(saved.secret, first.toUtf8());
    const std::optional<double> expiry = storedExpiry();
    ASSERT_TRUE(expiry.has_value());
    // With the days setting absent, the expiry lands 30 days after the save. Bracketing by the
    // before and after times absorbs however long the save took.
    EXPECT_GE(*expiry, before + 30 * kDay - 0.001);
    EXPECT_LE(*expiry, after + 30 * kDay + 0.001);

    // A different password replaces the first and renews the expiry.
    ASSERT_EQ(SecretStore::update(kService, kAccount, {std::nullopt, kFarFuture}), SecretStore::kSuccess);
    // The expiry was pushed out to kFarFuture just before this call. A stored value below that
    // afterwards shows that saving a different password wrote a fresh expiry.
    saveAdminPassword(second);
    EXPECT_EQ(getAdminPassword(), second);
    ASSERT_TRUE(storedExpiry().has_value());
    EXPECT_LT(*storedExpiry(), 4102444800.0);

    // After clearing, getAdminPassword finds no item and logs kNotFoundLine, which is the fourth
    // expected line.
    clearAdminPassword();
    EXPECT_FALSE(getAdminPassword().has_value());
    EXPECT_FALSE(hasSavedPassword(kAccount));
    EXPECT_EQ(item().status, SecretStore::kItemNotFound);

    const QList<LogCapture::Line> lines = capture.lines();
    // Two save lines, one clear line and the not-found error from the read after clearing.
    // hasSavedPassword contributes no line.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0].level, LogLevel::Default);
    EXPECT_EQ(lines[0].text, QStringLiteral("Password saved to Keychain"));
    EXPECT_EQ(lines[1].text, QStringLiteral("Password saved to Keychain"));
    EXPECT_EQ(lines[2].level, LogLevel::Info);
    EXPECT_EQ(lines[2].text, QStringLiteral("Password cleared from Keychain"));
    EXPECT_EQ(lines[3].level, LogLevel::Error);
    EXPECT_EQ(lines[3].text, kNotFoundLine);
    // Checks a fragment of each password, "cond" coming from the second, so even a partial leak
    // into any log text fails the test.
    for (const QString &text : capture.texts()) {
        EXPECT_FALSE(text.contains(QStringLiteral("first secret")));
        EXPECT_FALSE(text.contains(QStringLiteral("cond")));
    }
}

// Re-saving an unchanged password writes nothing: no log line, and the kFarFuture expiry survives
// instead of being renewed.
TEST_F(KeychainHelperDBusTest, SavingTheSamePasswordWritesNothing)
{
    saveAdminPassword(QStringLiteral("same"));
    ASSERT_EQ(SecretStore::update(kService, kAccount, {std::nullopt, kFarFuture}), SecretStore::kSuccess);
    LogCapture capture;
    saveAdminPassword(QStringLiteral("same"));
    EXPECT_TRUE(capture.lines().isEmpty());
    EXPECT_EQ(item().generic, kFarFuture);
}

TEST_F(KeychainHelperDBusTest, ExpiryDaysSettingDecidesTheStoredExpiry)
{
    struct Case {
        std::optional<int> days;
        // An expectedDays of 0 means the item is expected to store "0.0", which reads as never
        // expiring.
        qint64 expectedDays; // 0: never
    };
    // Absent, zero and negative settings fall back to 30 days, and 1 to 364 are used as given. 365
    // and above mean no expiry, so for example 5000 stores "0.0".
    const Case cases[] = {
        {std::nullopt, 30}, {0, 30}, {-4, 30}, {1, 1}, {364, 364}, {365, 0}, {5000, 0},
    };
    for (const Case &c : cases) {
        // -999 labels the absent-setting case in failure output.
        SCOPED_TRACE(c.days ? *c.days : -999);
        defaults().removeObject(AppSettings::Keys::passwordExpiryDays);
        if (c.days)
            defaults().setInteger(AppSettings::Keys::passwordExpiryDays, *c.days);
        // Each case starts without an item, so an earlier case's identical password cannot make
        // the save skip its write.
        SecretStore::remove(kService, kAccount);
        const double before = nowSeconds();
        saveAdminPassword(QStringLiteral("pw"));
        const double after = nowSeconds();
        if (c.expectedDays == 0) {
            EXPECT_EQ(item().generic, QByteArray("0.0"));
            EXPECT_FALSE(isAdminPasswordExpired());
            // For a never-expiring item, expiryDate is expected to return true together with an
            // empty date.
            EXPECT_EQ(expiryDate(kAccount), std::make_pair(true, std::optional<QDateTime>()));
        } else {
            const std::optional<double> expiry = storedExpiry();
            ASSERT_TRUE(expiry.has_value());
            EXPECT_GE(*expiry, before + c.expectedDays * kDay - 0.001);
            EXPECT_LE(*expiry, after + c.expectedDays * kDay + 0.001);
        }
        EXPECT_EQ(getAdminPassword(), QStringLiteral("pw"));
    }
}

// Expired, missing and damaged expiries all count as expired: the item is
// deleted on the next lookup and reads as none.
TEST_F(KeychainHelperDBusTest, ExpiredOrDamagedItemIsDeletedAndReadsAsNone)
{
    // Past times, a missing field and text that is not exactly a number are all expected to count
    // as expired. The leading-space far-future value shows that the parse does not skip
    // whitespace.
    const std::optional<QByteArray> expiries[] = {
        QByteArray("1.0"), QByteArray("1700000000.5"), std::nullopt, QByteArray("soon"),
        QByteArray(""), QByteArray(" 4102444800.0"), QByteArray("nan"),
    };
    // Each expiry is tried through getAdminPassword and through hasSavedPassword, since both
    // lookups must delete the stale item. Only getAdminPassword logs the not-found line.
    for (bool viaHasSaved : {false, true}) {
        for (const std::optional<QByteArray> &expiry : expiries) {
            SCOPED_TRACE(expiry ? expiry->toStdString() : "missing");
            putItem("old password", expiry);
            // Set again each round, so the check below shows that deleting an expired item also
            // drops the legacy key.
            defaults().setString(AppSettings::Keys::legacyPasswordExpiry, QStringLiteral("x"));
            // Called before the capture starts, so anything it logs is not counted below.
            EXPECT_TRUE(isAdminPasswordExpired());
            LogCapture capture;
            if (viaHasSaved) {
                EXPECT_FALSE(hasSavedPassword(kAccount));
                EXPECT_TRUE(capture.lines().isEmpty());
            } else {
                EXPECT_FALSE(getAdminPassword().has_value());
                EXPECT_EQ(capture.texts(), QStringList{kNotFoundLine});
            }
            EXPECT_EQ(item().status, SecretStore::kItemNotFound);
            EXPECT_FALSE(defaults().contains(AppSettings::Keys::legacyPasswordExpiry));
        }
    }
}

TEST_F(KeychainHelperDBusTest, UnexpiredItemWithoutUtf8DataIsInvalid)
{
    // The secret is not valid UTF-8. Its far-future expiry keeps the item from being deleted as
    // expired, so the read gets as far as decoding and fails there.
    putItem(QByteArray("\xff\xfe\x80pw", 5), kFarFuture);
    LogCapture capture;
    EXPECT_FALSE(getAdminPassword().has_value());
    EXPECT_EQ(capture.texts(), QStringList{QStringLiteral("Failed to retrieve password from Keychain: Invalid password data")});
    // retrieve exposes the typed error that getAdminPassword reduces to a log line and nullopt.
    const Result<QString> retrieved = retrieve(kAccount);
    ASSERT_FALSE(retrieved.isSuccess());
    EXPECT_EQ(retrieved.error(), KeychainError::invalidData());
}

TEST_F(KeychainHelperDBusTest, SavingSwitchedOffIgnoresTheKeychain)
{
    // Both an absent setting and an explicit false must read as saving switched off.
    for (const std::optional<bool> setting : {std::optional<bool>(), std::optional<bool>(false)}) {
        // A valid, unexpired item is placed each round. A read that returns nothing therefore
        // shows the setting, not expiry, blocked it.
        putItem("kept", kFarFuture);
        defaults().removeObject(AppSettings::Keys::enablePasswordSaving);
        if (setting)
            defaults().setBool(AppSettings::Keys::enablePasswordSaving, *setting);
        LogCapture capture;
        EXPECT_FALSE(isPasswordSavingEnabled());
        EXPECT_FALSE(getAdminPassword().has_value());
        EXPECT_FALSE(hasSavedPassword(kAccount));
        // With saving off, a save changes nothing and logs nothing, and the reads above leave the
        // item in place.
        saveAdminPassword(QStringLiteral("new"));
        EXPECT_TRUE(capture.lines().isEmpty());
        // Switching saving off alone neither changes nor deletes the item.
        EXPECT_EQ(item().secret, QByteArray("kept"));
        EXPECT_EQ(item().generic, kFarFuture);
    }
}

TEST_F(KeychainHelperDBusTest, LengthLimitCountsCharacters)
{
    const QString combiningE = QStringLiteral("e\u0301");
    struct Case {
        QString password;
        bool saved;
    };
    // Empty and 257 characters are refused. 256 combining sequences, 512 UTF-16 units, still save,
    // so the limit is not QString::size. Whitespace-only passwords are accepted.
    const Case cases[] = {
        {QString(), false},
        {QString(257, QLatin1Char('x')), false},
        {QString(256, QLatin1Char('x')), true},
        {combiningE.repeated(256), true},
        {QStringLiteral("   "), true},
    };
    for (const Case &c : cases) {
        SecretStore::remove(kService, kAccount);
        LogCapture capture;
        saveAdminPassword(c.password);
        // A successful save logs exactly one line and a refused password logs none.
        EXPECT_EQ(capture.lines().size(), c.saved ? 1 : 0) << c.password.size();
        if (c.saved)
            EXPECT_EQ(getAdminPassword(), c.password) << c.password.size();
        else
            EXPECT_EQ(item().status, SecretStore::kItemNotFound) << c.password.size();
    }
}

// Changing the days setting redates an existing item's expiry from now and keeps its secret.
TEST_F(KeychainHelperDBusTest, ChangingTheDaysRedatesASavedPassword)
{
    saveAdminPassword(QStringLiteral("pw"));
    // Pushing the expiry far out first shows that setExpiryDays replaced it, rather than leaving
    // the 30-day value from the save.
    ASSERT_EQ(SecretStore::update(kService, kAccount, {std::nullopt, kFarFuture}), SecretStore::kSuccess);
    const double before = nowSeconds();
    setExpiryDays(2);
    const double after = nowSeconds();
    EXPECT_EQ(defaults().integerValue(AppSettings::Keys::passwordExpiryDays), 2);
    const std::optional<double> expiry = storedExpiry();
    ASSERT_TRUE(expiry.has_value());
    EXPECT_GE(*expiry, before + 2 * kDay - 0.001);
    EXPECT_LE(*expiry, after + 2 * kDay + 0.001);
    EXPECT_EQ(getAdminPassword(), QStringLiteral("pw"));

    // 400 is at or above 365, so the item is redated to "0.0" and never expires.
    setExpiryDays(400);
    EXPECT_EQ(item().generic, QByteArray("0.0"));

    // Nothing saved: only the setting changes.
    SecretStore::remove(kService, kAccount);
    // With no item, only the setting is stored and no item is created.
    setExpiryDays(9);
    EXPECT_EQ(defaults().integerValue(AppSettings::Keys::passwordExpiryDays), 9);
    EXPECT_EQ(item().status, SecretStore::kItemNotFound);
}

// Clearing with nothing saved still logs success, yet the legacy key is kept. deleteItem also
// reports success for a missing item.
TEST_F(KeychainHelperDBusTest, ClearingWhenNothingIsSavedKeepsTheLegacyKey)
{
    defaults().setString(AppSettings::Keys::legacyPasswordExpiry, QStringLiteral("x"));
    LogCapture capture;
    clearAdminPassword();
    EXPECT_EQ(capture.texts(), QStringList{QStringLiteral("Password cleared from Keychain")});
    EXPECT_TRUE(defaults().contains(AppSettings::Keys::legacyPasswordExpiry));
    EXPECT_TRUE(deleteItem(kAccount).isSuccess());
}

TEST_F(KeychainHelperDBusTest, UpdateAndSaveFallBackToEachOther)
{
    // No item: the update falls back to a fresh save.
    ASSERT_TRUE(update(QStringLiteral("via update"), kAccount).isSuccess());
    EXPECT_EQ(getAdminPassword(), QStringLiteral("via update"));
    // The fallback writes the same label as a normal save, so it is a full add.
    EXPECT_EQ(item().label, kDescription);
    // An item: the update changes it in place.
    ASSERT_TRUE(update(QStringLiteral("changed"), kAccount).isSuccess());
    EXPECT_EQ(getAdminPassword(), QStringLiteral("changed"));
    // save on an existing item succeeds and replaces the secret rather than reporting a duplicate.
    ASSERT_TRUE(save(QStringLiteral("saved"), kAccount).isSuccess());
    EXPECT_EQ(getAdminPassword(), QStringLiteral("saved"));

    // The comma operator removes the item first, then retrieve runs against the empty store.
    const Result<QString> none = (SecretStore::remove(kService, kAccount), retrieve(kAccount));
    ASSERT_FALSE(none.isSuccess());
    EXPECT_EQ(none.error(), KeychainError::itemNotFound());
}

// The store is used from background queues as well as the main thread.
TEST_F(KeychainHelperDBusTest, WorksFromBackgroundThreads)
{
    saveAdminPassword(QStringLiteral("shared"));
    // Atomics, because the workers run on other threads and increment these concurrently.
    std::atomic<int> matches{0};
    std::atomic<int> done{0};
    constexpr int kWorkers = 6;
    for (int i = 0; i < kWorkers; ++i) {
        // The lambdas capture these locals by reference, so they rely on the wait below holding
        // this frame until each worker has finished.
        Dispatch::global([&] {
            if (getAdminPassword() == QStringLiteral("shared") && hasSavedPassword(kAccount))
                ++matches;
            ++done;
        });
    }
    // Waits up to 60 seconds while processing events. A timeout fails this expectation instead of
    // hanging the test.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load() == kWorkers; }, 60000));
    EXPECT_EQ(matches.load(), kWorkers);
}
