#include "Services/HistoryStore.h"

#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "support/QStringPrinting.h"
#include "support/ScopedEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Waits, spinning the event loop, until everything queued on the store's
// queue so far has run.
bool drain(HistoryStore &store)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    store.queue().async([done] { *done = true; });
    return QTest::qWaitFor([done] { return done->load(); }, 10000);
}

HistoryEntry makeEntry(int n, HistoryEntry::Kind kind = HistoryEntry::Kind::usb)
{
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime::fromSecsSinceEpoch(1772373909 - n * 60, Qt::UTC); // 2026-03-01T14:05:09Z - n min
    entry.kind = kind;
    entry.title = QStringLiteral("Entry %1").arg(n);
    entry.detail = QStringLiteral("Detail %1").arg(n);
    entry.success = n % 2 == 0;
    return entry;
}

QByteArray document(const QList<HistoryEntry> &entries)
{
    QJsonArray array;
    for (const HistoryEntry &e : entries)
        array.append(e.toJson());
    return QJsonDocument(array).toJson();
}

QJsonArray readDocument(const QString &path)
{
    return QJsonDocument::fromJson(readAll(path)).array();
}

class HistoryStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.filePath(QStringLiteral("Fernolith/History"));
        historyFile = dir + QStringLiteral("/history.json");
        logsDir = dir + QStringLiteral("/Logs");
    }
    void TearDown() override { HistoryStore::setFileReplacerForTesting({}); }

    QTemporaryDir tmp;
    QString dir;
    QString historyFile;
    QString logsDir;
};

TEST_F(HistoryStoreTest, RecordWritesLogFileAndDocument)
{
    HistoryStore store(dir);
    EXPECT_TRUE(store.entries().isEmpty());
    ASSERT_TRUE(store.historyDirectory().has_value());
    EXPECT_EQ(store.historyDirectory()->toLocalFile(), dir + QLatin1Char('/'));
    EXPECT_EQ(store.queue().label(), QStringLiteral("com.orvanta.fernolith.history"));

    const QString log = QStringLiteral("[10:00:00] Starting\nÉcriture… 50%\n");
    const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-90);
    store.record(HistoryEntry::Kind::usb, QStringLiteral("Bootable USB"), QStringLiteral("Done"), true, started, log);
    // Later: no log, an empty log, and a start in the future.
    store.record(HistoryEntry::Kind::download, QStringLiteral("macOS Sonoma"), QString(), false, std::nullopt,
                 std::nullopt);
    store.record(HistoryEntry::Kind::image, QStringLiteral("Image"), QString(), true,
                 QDateTime::currentDateTimeUtc().addSecs(30), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == 3; }, 10000));
    ASSERT_TRUE(drain(store));

    const HistoryEntry &usb = store.entries().at(2);
    EXPECT_EQ(usb.kind, HistoryEntry::Kind::usb);
    EXPECT_EQ(usb.title, QStringLiteral("Bootable USB"));
    EXPECT_TRUE(usb.success);
    ASSERT_TRUE(usb.duration.has_value());
    EXPECT_GE(*usb.duration, 90.0);
    ASSERT_TRUE(usb.logFileName.has_value());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1-[0-9A-F]{8}\\.log$").arg(usb.date.toSecsSinceEpoch()))
                    .match(*usb.logFileName)
                    .hasMatch())
        << usb.logFileName->toStdString();
    const auto url = store.logURL(usb);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->toLocalFile(), logsDir + QLatin1Char('/') + *usb.logFileName);
    EXPECT_EQ(readAll(url->toLocalFile()), log.toUtf8());

    const HistoryEntry &future = store.entries().at(0);
    ASSERT_TRUE(future.duration.has_value());
    EXPECT_LT(*future.duration, 0.0);
    EXPECT_FALSE(future.logFileName.has_value());
    EXPECT_FALSE(store.entries().at(1).duration.has_value());
    EXPECT_EQ(QDir(logsDir).entryList(QDir::Files).size(), 1);

    const QJsonArray array = readDocument(historyFile);
    ASSERT_EQ(array.size(), 3);
    const QJsonObject first = array.at(0).toObject();
    const QJsonObject second = array.at(1).toObject();
    const QJsonObject third = array.at(2).toObject();
    EXPECT_EQ(first.value(QStringLiteral("kind")).toString(), QStringLiteral("image"));
    EXPECT_LT(first.value(QStringLiteral("duration")).toDouble(), 0.0);
    EXPECT_FALSE(first.contains(QStringLiteral("logFileName")));
    EXPECT_FALSE(second.contains(QStringLiteral("duration")));
    EXPECT_FALSE(second.contains(QStringLiteral("logFileName")));
    EXPECT_EQ(second.value(QStringLiteral("success")), QJsonValue(false));
    EXPECT_EQ(third.value(QStringLiteral("logFileName")).toString(), *usb.logFileName);
    EXPECT_EQ(third.value(QStringLiteral("id")).toString(), usb.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(third.value(QStringLiteral("date")).toString(),
              QDateTime::fromSecsSinceEpoch(usb.date.toSecsSinceEpoch(), Qt::UTC).toString(Qt::ISODate));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(third.value(QStringLiteral("date")).toString())
                    .hasMatch());
    EXPECT_EQ(third.keys().size(), 8);

    // Read back by a new store: same entries in file order, dates in whole seconds.
    HistoryStore reloaded(dir);
    ASSERT_EQ(reloaded.entries().size(), 3);
    for (int i = 0; i < 3; ++i) {
        HistoryEntry expected = store.entries().at(i);
        expected.date = QDateTime::fromSecsSinceEpoch(expected.date.toSecsSinceEpoch(), Qt::UTC);
        EXPECT_EQ(reloaded.entries().at(i), expected) << i;
    }
}

TEST_F(HistoryStoreTest, The501stEntryDropsTheOldestWithItsLog)
{
    QList<HistoryEntry> entries;
    for (int i = 0; i < 500; ++i)
        entries.append(makeEntry(i));
    entries[499].logFileName = QStringLiteral("100-AAAAAAAA.log");
    entries[498].logFileName = QStringLiteral("200-BBBBBBBB.log");
    writeAll(logsDir + QStringLiteral("/100-AAAAAAAA.log"), "oldest");
    writeAll(logsDir + QStringLiteral("/200-BBBBBBBB.log"), "second oldest");
    writeAll(historyFile, document(entries));

    HistoryStore store(dir);
    ASSERT_EQ(store.entries(), entries);
    store.record(HistoryEntry::Kind::restore, QStringLiteral("Newest"), QString(), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().first().title == QStringLiteral("Newest"); }, 10000));
    ASSERT_TRUE(drain(store));

    EXPECT_EQ(store.entries().size(), 500);
    EXPECT_EQ(store.entries().at(1), entries.at(0));
    EXPECT_EQ(store.entries().last(), entries.at(498));
    EXPECT_FALSE(QFileInfo::exists(logsDir + QStringLiteral("/100-AAAAAAAA.log")));
    EXPECT_TRUE(QFileInfo::exists(logsDir + QStringLiteral("/200-BBBBBBBB.log")));
    const QJsonArray array = readDocument(historyFile);
    ASSERT_EQ(array.size(), 500);
    EXPECT_EQ(array.first().toObject().value(QStringLiteral("title")).toString(), QStringLiteral("Newest"));

    // Clearing as the history sheet does: empty list, logs deleted, saved.
    const QList<HistoryEntry> old = store.entries();
    store.setEntries({});
    store.deleteLogs(old);
    store.save();
    ASSERT_TRUE(drain(store));
    EXPECT_TRUE(QDir(logsDir).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(readDocument(historyFile).isEmpty());
    EXPECT_TRUE(QJsonDocument::fromJson(readAll(historyFile)).isArray());
}

TEST_F(HistoryStoreTest, UnreadableDocumentIsMovedAsideAndStartsAfresh)
{
    HistoryEntry good = makeEntry(1);
    QJsonObject goodObject = good.toJson();
    auto with = [&](const QString &key, const QJsonValue &value) {
        QJsonObject o = goodObject;
        if (value.isUndefined())
            o.remove(key);
        else
            o.insert(key, value);
        return QJsonDocument(QJsonArray{goodObject, o}).toJson();
    };
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"kind outside the raw values", with(QStringLiteral("kind"), QStringLiteral("burn"))},
        {"date with fractions", with(QStringLiteral("date"), QStringLiteral("2026-03-01T14:05:09.250Z"))},
        {"date with an offset", with(QStringLiteral("date"), QStringLiteral("2026-03-01T14:05:09+01:00"))},
        {"title missing", with(QStringLiteral("title"), QJsonValue::Undefined)},
        {"success as text", with(QStringLiteral("success"), QStringLiteral("true"))},
        {"id not a UUID", with(QStringLiteral("id"), QStringLiteral("not-a-uuid"))},
        {"duration as text", with(QStringLiteral("duration"), QStringLiteral("12"))},
        {"not an array", QJsonDocument(goodObject).toJson()},
        {"not JSON", QByteArray("[{\"id\": ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir).removeRecursively();
        writeAll(historyFile, c.bytes);
        {
            HistoryStore store(dir);
            EXPECT_TRUE(store.entries().isEmpty());
            store.record(HistoryEntry::Kind::package, QStringLiteral("After"), QString(), true, std::nullopt,
                         std::nullopt);
            ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == 1; }, 10000));
            ASSERT_TRUE(drain(store));
        }
        const QStringList aside = QDir(dir).entryList({QStringLiteral("history-unreadable-*.json")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readAll(dir + QLatin1Char('/') + aside.first()), c.bytes);
        const QJsonArray array = readDocument(historyFile);
        ASSERT_EQ(array.size(), 1);
        EXPECT_EQ(array.first().toObject().value(QStringLiteral("title")).toString(), QStringLiteral("After"));
    }

    // Optionals may be absent or null; members in any order are fine.
    QDir(dir).removeRecursively();
    QJsonObject withNulls = goodObject;
    withNulls.insert(QStringLiteral("duration"), QJsonValue::Null);
    withNulls.insert(QStringLiteral("logFileName"), QJsonValue::Null);
    writeAll(historyFile, QJsonDocument(QJsonArray{goodObject, withNulls}).toJson(QJsonDocument::Compact));
    HistoryStore store(dir);
    ASSERT_EQ(store.entries().size(), 2);
    EXPECT_EQ(store.entries().at(0), good);
    EXPECT_FALSE(store.entries().at(1).duration.has_value());
    ASSERT_TRUE(drain(store));
    EXPECT_TRUE(QDir(dir).entryList({QStringLiteral("history-unreadable-*")}, QDir::Files).isEmpty());
}

TEST_F(HistoryStoreTest, InterruptedSaveLeavesTheOldDocumentWhole)
{
    const QList<HistoryEntry> entries{makeEntry(1), makeEntry(2)};
    const QByteArray before = document(entries);
    writeAll(historyFile, before);

    std::atomic<int> attempts{0};
    HistoryStore::setFileReplacerForTesting([&attempts](const QString &, const QString &) {
        ++attempts;
        return false; // as if the process died before the rename
    });
    HistoryStore store(dir);
    store.record(HistoryEntry::Kind::usb, QStringLiteral("Lost"), QString(), false, std::nullopt,
                 QStringLiteral("some output"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == 3; }, 10000));
    ASSERT_TRUE(drain(store));

    EXPECT_EQ(attempts.load(), 2); // the log, then the document
    EXPECT_FALSE(store.entries().first().logFileName.has_value());
    EXPECT_EQ(readAll(historyFile), before);
    EXPECT_EQ(HistoryStore(dir).entries(), entries);
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("history.json")});
    EXPECT_TRUE(QDir(logsDir).entryList(QDir::Files).isEmpty());
}

TEST_F(HistoryStoreTest, TemporariesOfAKilledSaveAreRemovedAtLoad)
{
    const QList<HistoryEntry> entries{makeEntry(1)};
    writeAll(historyFile, document(entries));
    // What a kill between writing and renaming leaves, and names that only
    // look like it.
    const QStringList leftovers{QStringLiteral("history.json.Ab12Cd.tmp"), QStringLiteral("history.json.qWeRtY.tmp")};
    const QStringList others{QStringLiteral("history.json.old.tmp"), QStringLiteral("history.json.Ab12Cd.tmp.keep"),
                             QStringLiteral("history.json.Ab12Cd"), QStringLiteral("notes.json.Ab12Cd.tmp")};
    for (const QString &name : leftovers + others)
        writeAll(dir + QLatin1Char('/') + name, "[{\"cut");

    HistoryStore store(dir);
    ASSERT_TRUE(drain(store));
    EXPECT_EQ(store.entries(), entries);
    QStringList expected = others + QStringList{QStringLiteral("history.json")};
    expected.sort();
    EXPECT_EQ(QDir(dir).entryList(QDir::Files, QDir::Name).join(QLatin1Char(' ')), expected.join(QLatin1Char(' ')));
}

TEST_F(HistoryStoreTest, LogsThatNoEntryNamesAreRemovedAtLoad)
{
    // A process that ends after writing a log but before saving its entry.
    HistoryStore::setFileReplacerForTesting([](const QString &from, const QString &to) {
        if (to.endsWith(QLatin1String("/history.json")))
            return false;
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    });
    {
        HistoryStore store(dir);
        store.record(HistoryEntry::Kind::usb, QStringLiteral("Cut short"), QString(), true, std::nullopt,
                     QStringLiteral("output"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == 1; }, 10000));
        ASSERT_TRUE(drain(store));
    }
    HistoryStore::setFileReplacerForTesting({});
    ASSERT_EQ(QDir(logsDir).entryList(QDir::Files).size(), 1);
    {
        HistoryStore store(dir);
        ASSERT_TRUE(drain(store));
        EXPECT_TRUE(store.entries().isEmpty());
    }
    EXPECT_TRUE(QDir(logsDir).entryList(QDir::Files).isEmpty());

    // What stays and what goes, with a readable and an unreadable document.
    HistoryEntry named = makeEntry(1);
    named.logFileName = QStringLiteral("100-AAAAAAAA.log");
    HistoryEntry asideNamed = makeEntry(2);
    asideNamed.logFileName = QStringLiteral("200-BBBBBBBB.log");
    const QStringList files{QStringLiteral("100-AAAAAAAA.log"), QStringLiteral("200-BBBBBBBB.log"),
                            QStringLiteral("300-CCCCCCCC.log"), QStringLiteral("400-DDDDDDDD.log.Ab12Cd.tmp"),
                            QStringLiteral("notes.txt"), QStringLiteral("sub/500-EEEEEEEE.log")};
    struct Case {
        const char *name;
        QByteArray history; // empty: no history file
        QStringList kept;
    };
    const Case cases[] = {
        {"readable", document({named}),
         {QStringLiteral("100-AAAAAAAA.log"), QStringLiteral("200-BBBBBBBB.log"), QStringLiteral("notes.txt"),
          QStringLiteral("sub/500-EEEEEEEE.log")}},
        {"none", QByteArray(), {QStringLiteral("200-BBBBBBBB.log"), QStringLiteral("notes.txt"), QStringLiteral("sub/500-EEEEEEEE.log")}},
        {"unreadable", QByteArray("[{"), files},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir).removeRecursively();
        for (const QString &name : files)
            writeAll(logsDir + QLatin1Char('/') + name, "log");
        // A document moved aside earlier still names its log.
        writeAll(dir + QStringLiteral("/history-unreadable-20260301T140509Z.json"), document({asideNamed}) + "]]");
        if (!c.history.isEmpty())
            writeAll(historyFile, c.history);
        {
            HistoryStore store(dir);
            ASSERT_TRUE(drain(store));
        }
        QStringList left;
        for (const QString &name : files)
            if (QFile::exists(logsDir + QLatin1Char('/') + name))
                left.append(name);
        EXPECT_EQ(left, c.kept);
    }
}

TEST_F(HistoryStoreTest, LogNamesOnlyReachFilesInsideLogs)
{
    const QString outside = tmp.filePath(QStringLiteral("Fernolith/keep.txt"));
    writeAll(outside, "keep");
    writeAll(logsDir + QStringLiteral("/1-ABCDEF01.log"), "log");
    QList<HistoryEntry> entries;
    for (const QString &name : {QStringLiteral("../../keep.txt"), outside, QStringLiteral(".."),
                                QStringLiteral("sub/../../../keep.txt"), QStringLiteral("1-ABCDEF01.log"),
                                QStringLiteral("9-DEADBEEF.log")}) {
        HistoryEntry e = makeEntry(entries.size());
        e.logFileName = name;
        entries.append(e);
    }
    writeAll(historyFile, document(entries));
    HistoryStore store(dir);
    ASSERT_EQ(store.entries().size(), entries.size());
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(store.logURL(store.entries().at(i)).has_value()) << i;
    EXPECT_TRUE(store.logURL(store.entries().at(4)).has_value());
    EXPECT_FALSE(store.logURL(store.entries().at(5)).has_value()); // removed by hand
    store.deleteLogs(store.entries());
    ASSERT_TRUE(drain(store));
    EXPECT_EQ(readAll(outside), QByteArray("keep"));
    EXPECT_FALSE(QFileInfo::exists(logsDir + QStringLiteral("/1-ABCDEF01.log")));
    EXPECT_FALSE(store.logURL(store.entries().at(4)).has_value());
}

TEST_F(HistoryStoreTest, RecordsFromSeveralThreadsAllArrive)
{
    HistoryStore store(dir);
    for (int i = 0; i < 8; ++i) {
        Dispatch::global([&store, i] {
            store.record(HistoryEntry::Kind::download, QStringLiteral("T%1").arg(i), QString(), true, std::nullopt,
                         QStringLiteral("log %1").arg(i));
        });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == 8; }, 10000));
    ASSERT_TRUE(drain(store));
    QStringList titles;
    for (const HistoryEntry &e : store.entries())
        titles << e.title;
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7"}));
    const QJsonArray array = readDocument(historyFile);
    ASSERT_EQ(array.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(array.at(i).toObject().value(QStringLiteral("id")).toString(),
                  store.entries().at(i).id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(QDir(logsDir).entryList(QDir::Files).size(), 8);
}

TEST_F(HistoryStoreTest, WithoutAFolderRecordsStayInMemory)
{
    HistoryStore store(std::nullopt);
    EXPECT_FALSE(store.historyDirectory().has_value());
    store.record(HistoryEntry::Kind::usb, QStringLiteral("Only here"), QString(), true, std::nullopt,
                 QStringLiteral("output"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == 1; }, 10000));
    ASSERT_TRUE(drain(store));
    EXPECT_FALSE(store.entries().first().logFileName.has_value());
    EXPECT_FALSE(store.logURL(store.entries().first()).has_value());
}

// The shared history follows the simulated Mac: a second one, after the
// first has gone, keeps its own history, and the first is not made again.
TEST(HistorySharedTest, FollowsTheSimulatedMac)
{
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    const auto recordOne = [](const QString &title) {
        HistoryStore &store = HistoryStore::shared();
        const qsizetype before = store.entries().size();
        store.record(HistoryEntry::Kind::usb, title, QString(), true, std::nullopt, QStringLiteral("output"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return store.entries().size() == before + 1; }, 10000));
        EXPECT_TRUE(drain(store));
    };
    const auto historyOf = [](const QTemporaryDir &mac) {
        return mac.path() + QStringLiteral("/Users/") + SystemPaths::userName()
            + QStringLiteral("/Library/Application Support/Fernolith/History");
    };
    {
        ScopedEnv root(SystemPaths::kRootVariable, first.path());
        recordOne(QStringLiteral("On the first"));
    }
    EXPECT_EQ(readDocument(historyOf(first) + QStringLiteral("/history.json")).size(), 1);
    const QString firstPath = first.path();
    ASSERT_TRUE(first.remove());

    ScopedEnv root(SystemPaths::kRootVariable, second.path());
    EXPECT_TRUE(HistoryStore::shared().entries().isEmpty());
    recordOne(QStringLiteral("On the second"));
    const auto folder = HistoryStore::shared().historyDirectory();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->toLocalFile(), historyOf(second) + QLatin1Char('/'));
    const QJsonArray array = readDocument(historyOf(second) + QStringLiteral("/history.json"));
    ASSERT_EQ(array.size(), 1);
    EXPECT_EQ(array.at(0).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("On the second"));
    EXPECT_EQ(QDir(historyOf(second) + QStringLiteral("/Logs")).entryList(QDir::Files).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(firstPath));
}

class HistoryExportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        oldTz = qgetenv("TZ");
        qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override
    {
        if (oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldTz);
        QLocale::setDefault(QLocale::system());
    }
    QByteArray oldTz;
};

TEST_F(HistoryExportTest, TextOfASmallHistory)
{
    HistoryStore store(std::nullopt);
    EXPECT_EQ(store.exportText(), QString());

    HistoryEntry usb = makeEntry(0, HistoryEntry::Kind::usb); // 2026-03-01T14:05:09Z
    usb.title = QStringLiteral("Install macOS Sonoma");
    usb.detail = QStringLiteral("Bootable USB created");
    usb.success = true;
    usb.duration = 3600.0;
    HistoryEntry download = makeEntry(0, HistoryEntry::Kind::download);
    download.date = QDateTime(QDate(2026, 7, 14), QTime(21, 30, 0), Qt::UTC); // summer time
    download.title = QString();
    download.detail = QString();
    download.success = false;
    HistoryEntry multi = makeEntry(0, HistoryEntry::Kind::multiInstaller);
    multi.date = QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59), Qt::UTC);
    multi.title = QStringLiteral("2 installers");
    multi.detail = QStringLiteral("Partitioning failed");
    multi.success = false;
    multi.duration = 3599.5;
    store.setEntries({download, usb, multi});

    const QString dash = QStringLiteral(" \u2014 ");
    const QString expected = QStringLiteral("Jul 14, 2026, 11:30:00 PM") + dash + QStringLiteral("Download") + dash
        + QStringLiteral("Failed\n  \n\n")
        + QStringLiteral("Mar 1, 2026, 3:05:09 PM") + dash + QStringLiteral("Bootable USB") + dash
        + QStringLiteral("Succeeded\n  Install macOS Sonoma\n  Bootable USB created\n  Duration: 1h\n\n")
        + QStringLiteral("Jan 1, 2026, 12:59:59 AM") + dash + QStringLiteral("Multi-Installer USB") + dash
        + QStringLiteral("Failed\n  2 installers\n  Partitioning failed\n  Duration: 59m 59s");
    EXPECT_EQ(store.exportText(), expected);
}

TEST_F(HistoryExportTest, DurationTexts)
{
    const std::pair<double, const char *> cases[] = {
        {0.0, "0s"},     {5.9, "5s"},        {60.0, "1m"},        {65.0, "1m 5s"},  {3599.5, "59m 59s"},
        {3600.0, "1h"},  {3660.0, "1h 1m"},  {7199.0, "1h 59m"},  {90000.0, "25h"}, {-5.0, "-5s"},
        {-3725.0, "-1h 2m"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(HistoryStore::formatDuration(seconds), QString::fromLatin1(text)) << seconds;
}

TEST(HistoryEntryTest, KindsAndEquality)
{
    const QStringList raws{"download", "usb", "image", "package", "restore", "multiInstaller"};
    const QStringList labels{"Download", "Bootable USB", "Disk Image", "Package Install", "Image to USB",
                             "Multi-Installer USB"};
    const QList<HistoryEntry::Kind> kinds = allCases<HistoryEntry::Kind>();
    ASSERT_EQ(kinds.size(), 6);
    for (int i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(rawValue(kinds[i]), raws[i]);
        EXPECT_EQ(exportLabel(kinds[i]), labels[i]);
        EXPECT_EQ(fromRawValue<HistoryEntry::Kind>(raws[i]), kinds[i]);
    }
    EXPECT_FALSE(fromRawValue<HistoryEntry::Kind>(QStringLiteral("USB")).has_value());
    EXPECT_FALSE(fromRawValue<HistoryEntry::Kind>(QStringLiteral("burn")).has_value());

    const HistoryEntry a = makeEntry(3);
    HistoryEntry b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.duration = 0.0;
    EXPECT_NE(a, b);
    b = a;
    b.logFileName = QString();
    EXPECT_NE(a, b);
    b = a;
    b.id = QUuid::createUuid();
    EXPECT_NE(a, b);
}

} // namespace
