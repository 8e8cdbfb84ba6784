// Volume sizes of multi-installer drives, and installers measured on disk
// (allocated blocks as `find -printf %b` reports them, the oracle here).
#include "Operations/MultiInstallerSizing.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

InstallerApp installer(const QString &path, qint64 recordedSize, const QString &name = QStringLiteral("Install macOS Test"))
{
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(path), name, QStringLiteral("1.0"),
                        QStringLiteral("Unknown"), QStringLiteral("Unknown"), {14, 0, 0, 0}, recordedSize, QIcon(),
                        InstallerSource::other);
}

// A path that is never enumerable: the recorded size alone counts.
InstallerApp recordedOnly(qint64 recordedSize)
{
    return installer(QStringLiteral("/nonexistent/") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                         + QStringLiteral(".app"),
                     recordedSize);
}

bool writeFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QByteArray(bytes, 'x')) == bytes;
}

// Allocated bytes of the regular files below `folder`, by find(1).
qint64 allocatedByFind(const QString &folder)
{
    QProcess find;
    find.start(QStringLiteral("find"), {folder, QStringLiteral("-type"), QStringLiteral("f"),
                                        QStringLiteral("-printf"), QStringLiteral("%b\n")});
    EXPECT_TRUE(find.waitForFinished(30000));
    qint64 total = 0;
    for (const QByteArray &line : find.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            total += line.toLongLong() * 512;
    return total;
}

} // namespace

TEST(MultiInstallerSizingTest, VolumeSizeRule)
{
    struct Case {
        qint64 diskBytes;
        qint64 volume;
    };
    const Case cases[] = {
        {0, 2'500'000'000},
        {1, 2'510'000'000},                   // raised to the next multiple
        {12'345'678'901, 15'100'000'000},
        {13'000'000'000, 15'760'000'000},     // already a multiple
        {13'000'000'001, 15'770'000'000},
        {9'803'921'568, 12'500'000'000},      // 9,803,921,568 + 196,078,431 + 2.5e9 = 12,499,999,999
        {50, 2'510'000'000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MultiInstallerSizing::volumeSize(c.diskBytes), c.volume) << c.diskBytes;
}

TEST(MultiInstallerSizingTest, LayoutsForDriveAndVolume)
{
    const QList<InstallerApp> two = {recordedOnly(12'345'678'901), recordedOnly(13'000'000'000)};
    struct Case {
        QList<InstallerApp> installers;
        qint64 capacity;
        bool wholeDrive;
        QList<qint64> volumes;
        qint64 used;
        qint64 remaining;
    };
    const Case cases[] = {
        // The worked example on a 64 GB drive.
        {two, 64'000'000'000, true, {15'100'000'000, 15'760'000'000}, 31'338'150'656, 32'661'849'344},
        // One volume replaced: no EFI partition, still 128 MiB per volume.
        {two, 40'000'000'000, false, {15'100'000'000, 15'760'000'000}, 31'128'435'456, 8'871'564'544},
        // Too small: negative, not a failure.
        {two, 31'338'150'655, true, {15'100'000'000, 15'760'000'000}, 31'338'150'656, -1},
        {{}, 16'000'000'000, true, {}, 209'715'200, 15'790'284'800},
        {{}, 16'000'000'000, false, {}, 0, 16'000'000'000},
        // Nothing on disk and nothing recorded: the bare 2.5 GB.
        {{recordedOnly(0)}, 8'000'000'000, true, {2'500'000'000}, 2'843'932'928, 5'156'067'072},
    };
    for (const Case &c : cases) {
        const auto layout = MultiInstallerSizing::layout(c.installers, c.capacity, c.wholeDrive);
        EXPECT_EQ(layout.partitionBytes, c.volumes);
        EXPECT_EQ(layout.usedBytes, c.used);
        EXPECT_EQ(layout.remainingBytes, c.remaining);
        EXPECT_EQ(MultiInstallerSizing::usedBytes(c.volumes, c.wholeDrive), c.used);
    }
}

TEST(MultiInstallerSizingTest, MeasuresAllocatedBlocksOfRegularFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bundle = dir.path() + QStringLiteral("/Install macOS Test.app");
    ASSERT_TRUE(writeFile(bundle + QStringLiteral("/Contents/Info.plist"), 1'234));
    ASSERT_TRUE(writeFile(bundle + QStringLiteral("/Contents/SharedSupport/SharedSupport.dmg"), 3'000'001));
    ASSERT_TRUE(writeFile(bundle + QStringLiteral("/Contents/.hidden"), 70'000));
    // A link to a large file outside the bundle adds nothing.
    ASSERT_TRUE(writeFile(dir.path() + QStringLiteral("/outside.bin"), 5'000'000));
    ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/outside.bin"), bundle + QStringLiteral("/Contents/link.bin")));
    // A sparse file counts by its blocks, not its length.
    {
        QFile sparse(bundle + QStringLiteral("/Contents/sparse.img"));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(400'000'000));
    }
    const qint64 allocated = allocatedByFind(bundle);
    ASSERT_GT(allocated, 3'000'000);
    ASSERT_LT(allocated, 5'000'000);

    // Measured: the blocks.
    EXPECT_EQ(MultiInstallerSizing::diskSize(installer(bundle, 0)), allocated);

    // A larger recorded size wins; measured once per path for the process,
    // so the bundle is not walked again when it grows.
    const QString second = dir.path() + QStringLiteral("/Install macOS Second.app");
    ASSERT_TRUE(writeFile(second + QStringLiteral("/Contents/Info.plist"), 10'000));
    const qint64 recorded = 900'000'000;
    EXPECT_EQ(MultiInstallerSizing::diskSize(installer(second, recorded)), recorded);
    ASSERT_TRUE(writeFile(second + QStringLiteral("/Contents/big.bin"), 2'000'000));
    ASSERT_TRUE(writeFile(bundle + QStringLiteral("/Contents/big.bin"), 2'000'000));
    EXPECT_EQ(MultiInstallerSizing::diskSize(installer(second, 0)), recorded);
    EXPECT_EQ(MultiInstallerSizing::diskSize(installer(bundle, 0)), allocated);
    EXPECT_GT(allocatedByFind(bundle), allocated);

    // Many threads at once agree.
    const QString third = dir.path() + QStringLiteral("/Install macOS Third.app");
    ASSERT_TRUE(writeFile(third + QStringLiteral("/Contents/payload.bin"), 1'000'000));
    const qint64 expected = allocatedByFind(third);
    std::atomic<int> agreed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (MultiInstallerSizing::diskSize(installer(third, 0)) == expected)
                ++agreed;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(agreed.load(), 8);
}

TEST(MultiInstallerSizingTest, UnreadableBundleCountsItsRecordedSize)
{
    EXPECT_EQ(MultiInstallerSizing::diskSize(recordedOnly(7'777'777)), 7'777'777);
    EXPECT_EQ(MultiInstallerSizing::diskSize(recordedOnly(0)), 0);
    const auto layout = MultiInstallerSizing::layout({recordedOnly(0)}, 2'500'000'000, false);
    EXPECT_EQ(layout.partitionBytes, QList<qint64>{2'500'000'000});
    EXPECT_EQ(layout.remainingBytes, -134'217'728);
}
