#include "Discovery/InstallerCacheManager.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

const QString &key()
{
    return AppSettings::Keys::installerCache;
}

class InstallerCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        UserDefaults::standard().removeObject(key());
        InstallerCacheManager::discardMemoryCache();
    }
    void TearDown() override
    {
        UserDefaults::standard().removeObject(key());
        InstallerCacheManager::discardMemoryCache();
    }

    // A bundle folder that exists, so that loading keeps its entry.
    QString bundle(const QString &name)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }

    static InstallerCacheEntry entry(const QString &path, const QDateTime &date, std::optional<qint64> size = 1234)
    {
        return InstallerCacheEntry{path, date, "Install macOS Sonoma", "19.7.03", "23H222", "14.7.1", size};
    }

    static QJsonObject stored()
    {
        const auto data = UserDefaults::standard().data(key());
        if (!data)
            return {};
        return QJsonDocument::fromJson(*data).object();
    }

    // What a new process would see.
    static void restart() { InstallerCacheManager::discardMemoryCache(); }

    QTemporaryDir dir;
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1718000000123), Qt::UTC);
};

} // namespace

TEST_F(InstallerCache, FirstStoreWritesOneMemberInTheDocumentedForm)
{
    const QString path = bundle("Install macOS Sonoma.app");
    EXPECT_FALSE(InstallerCacheManager::cachedEntry(path, date).has_value());
    InstallerCacheManager::store(entry(path, date));

    const auto data = UserDefaults::standard().data(key());
    ASSERT_TRUE(data.has_value()) << "stored as a data value";
    EXPECT_FALSE(data->contains('\n'));
    const QJsonObject object = QJsonDocument::fromJson(*data).object();
    ASSERT_EQ(object.keys(), QStringList{path});
    const QJsonObject member = object.value(path).toObject();
    EXPECT_EQ(member.value("path").toString(), path);
    EXPECT_DOUBLE_EQ(member.value("modDate").toDouble(), 1718000000.123 - 978307200.0);
    EXPECT_EQ(member.value("name").toString(), "Install macOS Sonoma");
    EXPECT_EQ(member.value("version").toString(), "19.7.03");
    EXPECT_EQ(member.value("buildNumber").toString(), "23H222");
    EXPECT_EQ(member.value("macOSVersion").toString(), "14.7.1");
    EXPECT_EQ(member.value("size").toInteger(), 1234);

    EXPECT_EQ(InstallerCacheManager::cachedEntry(path, date), entry(path, date));
}

TEST_F(InstallerCache, DatesReadBackExactlyAndOnlyAnExactDateHits)
{
    const QString path = bundle("A.app");
    const QDateTime dates[] = {date, InstallerCacheEntry::distantPast(),
                               QDateTime::fromMSecsSinceEpoch(Q_INT64_C(978307200000), Qt::UTC),
                               QDateTime::fromMSecsSinceEpoch(Q_INT64_C(-1), Qt::UTC),
                               QDateTime(QDate(2024, 3, 9), QTime(17, 4, 5, 999), QTimeZone(3600))};
    for (const QDateTime &d : dates) {
        InstallerCacheManager::store(entry(path, d));
        restart();
        const auto found = InstallerCacheManager::cachedEntry(path, d);
        ASSERT_TRUE(found.has_value()) << d.toString(Qt::ISODateWithMs).toStdString();
        EXPECT_EQ(found->modDate, d);
        EXPECT_FALSE(InstallerCacheManager::cachedEntry(path, d.addMSecs(1)).has_value());
        EXPECT_FALSE(InstallerCacheManager::cachedEntry(path + "/", d).has_value());
    }
    EXPECT_EQ(InstallerCacheEntry::secondsSinceReferenceDate(InstallerCacheEntry::distantPast()), -63113904000.0);
}

TEST_F(InstallerCache, UndecodableValuesStartEmptyAndAreReplacedByTheNextStore)
{
    const QString kept = bundle("Kept.app");
    const QString fresh = bundle("Fresh.app");
    QJsonObject good = entry(kept, date).toJson();
    QJsonObject noBuild = good;
    noBuild.remove("buildNumber");
    QJsonObject badSize = good;
    badSize.insert("size", 1.5);
    QJsonObject badDate = good;
    badDate.insert("modDate", "yesterday");
    auto document = [&](const QJsonObject &bad) {
        return QJsonDocument(QJsonObject{{kept, good}, {fresh, bad}}).toJson(QJsonDocument::Compact);
    };
    const QVariant values[] = {
        QByteArray("{not json"),
        QByteArray("[]"),
        document(noBuild),
        document(badSize),
        document(badDate),
        QJsonDocument(QJsonObject{{kept, 5}}).toJson(),
        // The same text, but not a data value.
        QString::fromUtf8(QJsonDocument(QJsonObject{{kept, good}}).toJson()),
    };
    for (const QVariant &value : values) {
        UserDefaults::standard().setValue(key(), value);
        restart();
        EXPECT_FALSE(InstallerCacheManager::cachedEntry(kept, date).has_value()) << value.toString().toStdString();
        InstallerCacheManager::store(entry(fresh, date));
        EXPECT_EQ(stored().keys(), QStringList{fresh});
    }
}

TEST_F(InstallerCache, EntriesWithoutSizeAndWithNullSizeDecode)
{
    const QString a = bundle("A.app");
    const QString b = bundle("B.app");
    QJsonObject withoutSize = entry(a, date).toJson();
    withoutSize.remove("size");
    QJsonObject nullSize = entry(b, date).toJson();
    nullSize.insert("size", QJsonValue::Null);
    nullSize.insert("somethingElse", true);
    UserDefaults::standard().setData(key(), QJsonDocument(QJsonObject{{a, withoutSize}, {b, nullSize}}).toJson());
    restart();
    const auto foundA = InstallerCacheManager::cachedEntry(a, date);
    ASSERT_TRUE(foundA.has_value());
    EXPECT_FALSE(foundA->size.has_value());
    EXPECT_EQ(foundA->name, "Install macOS Sonoma");
    ASSERT_TRUE(InstallerCacheManager::cachedEntry(b, date).has_value());

    // Entries without a size are written without the member.
    InstallerCacheManager::store(entry(a, date, std::nullopt));
    EXPECT_FALSE(stored().value(a).toObject().contains("size"));
    EXPECT_TRUE(stored().contains(b));
}

TEST_F(InstallerCache, VanishedBundlesAreDroppedAtLoadOnly)
{
    const QString gone = bundle("Gone.app");
    const QString stays = bundle("Stays.app");
    const QString other = bundle("Other.app");
    InstallerCacheManager::store(entry(gone, date));
    InstallerCacheManager::store(entry(stays, date));

    // Deleted while the process runs: still found in memory.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    EXPECT_TRUE(InstallerCacheManager::cachedEntry(gone, date).has_value());

    // Deleted before the launch: dropped when loading, and from the stored
    // value by the next store.
    restart();
    EXPECT_FALSE(InstallerCacheManager::cachedEntry(gone, date).has_value());
    EXPECT_TRUE(stored().contains(gone));
    InstallerCacheManager::store(entry(other, date));
    QStringList keys = stored().keys();
    keys.sort();
    QStringList expected{stays, other};
    expected.sort();
    EXPECT_EQ(keys, expected);
}

TEST_F(InstallerCache, AChangedDateMissesAndTheNextStoreReplaces)
{
    const QString path = bundle("A.app");
    InstallerCacheManager::store(entry(path, date));
    const QDateTime later = date.addSecs(60);
    EXPECT_FALSE(InstallerCacheManager::cachedEntry(path, later).has_value());
    InstallerCacheEntry changed = entry(path, later, 99);
    changed.macOSVersion = "14.7.2";
    InstallerCacheManager::store(changed);
    EXPECT_FALSE(InstallerCacheManager::cachedEntry(path, date).has_value());
    EXPECT_EQ(InstallerCacheManager::cachedEntry(path, later), changed);
    restart();
    EXPECT_EQ(InstallerCacheManager::cachedEntry(path, later), changed);
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(InstallerCache, ConcurrentStoresNeverLoseEntries)
{
    // Each store persists a snapshot of the whole cache. If an older snapshot
    // could be written after a newer one, the last rounds' entries would be
    // missing from the stored value.
    constexpr int rounds = 4;
    constexpr int threads = 8;
    constexpr int perThread = 10;
    QStringList paths;
    for (int round = 0; round < rounds; ++round) {
        const int first = paths.size();
        for (int i = 0; i < threads * perThread; ++i)
            paths.append(bundle(QStringLiteral("B%1.app").arg(first + i)));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t, first] {
                for (int i = 0; i < perThread; ++i) {
                    const int n = first + t * perThread + i;
                    InstallerCacheManager::store(entry(paths.at(n), date, n));
                    InstallerCacheManager::cachedEntry(paths.at(n), date);
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        ASSERT_EQ(stored().size(), paths.size()) << "round " << round;
    }

    restart();
    for (int i = 0; i < paths.size(); ++i) {
        const auto found = InstallerCacheManager::cachedEntry(paths.at(i), date);
        ASSERT_TRUE(found.has_value()) << i;
        EXPECT_EQ(found->size, i);
    }
}
