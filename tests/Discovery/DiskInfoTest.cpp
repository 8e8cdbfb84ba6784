/*
 * Checks that DiskInfo equality, qHash and std::hash depend only on the device identifier, while
 * each constructed or default value gets its own id, which copies keep. A local helper builds
 * values with a fresh uuid. The cases then use those values as keys in QSet and
 * std::unordered_set, as list elements, as optionals and inside a QVariant.
 */
#include "Discovery/DiskInfo.h"

#include <QList>
#include <QSet>
#include <QVariant>
#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

namespace {

// The other fields come from the arguments: size 16'000'000'000 gives free space 8'000'000'000,
// the name STICK gives mount point /Volumes/STICK, and removable true sets isInternal to false.
DiskInfo make(const QString &device, const QString &name, qint64 size, bool removable = true)
{
    return DiskInfo(QUuid::createUuid(), device, name, QStringLiteral("/Volumes/") + name, size, size / 2, removable,
                    !removable, false);
}

} // namespace

TEST(DiskInfo, IdentityIsTheDeviceIdentifierAlone)
{
    struct Case {
        DiskInfo a, b;
        bool same;
    };
    // The first pair differs in name, size and removable flag yet is equal. The third pair differs
    // only in letter case and the fourth only in digit grouping, so identifiers compare as exact
    // strings.
    const QList<Case> cases = {
        {make("disk4s2", "STICK", 16'000'000'000), make("disk4s2", "Renamed", 8'000'000'000, false), true},
        {make("disk4s2", "STICK", 16'000'000'000), make("disk4s3", "STICK", 16'000'000'000), false},
        {make("disk4s2", "STICK", 1), make("disk4S2", "STICK", 1), false}, // identifiers compare exactly
        {make("disk10s1", "A", 1), make("disk1s10", "A", 1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.a.deviceIdentifier + QStringLiteral(" vs ") + c.b.deviceIdentifier).toStdString());
        EXPECT_EQ(c.a == c.b, c.same);
        EXPECT_EQ(c.a != c.b, !c.same);
        if (c.same) {
            EXPECT_EQ(qHash(c.a), qHash(c.b));
            EXPECT_EQ(qHash(c.a, 42), qHash(c.b, 42));
            EXPECT_EQ(std::hash<DiskInfo>{}(c.a), std::hash<DiskInfo>{}(c.b));
        }
        // A seeded hash must equal the identifier's own qHash with the same seed, whether or not
        // the pair is equal.
        EXPECT_EQ(qHash(c.a, 7), qHash(c.a.deviceIdentifier, 7));
        // Each make call draws a new uuid, so even equal values have different ids.
        EXPECT_NE(c.a.id, c.b.id);
    }
}

TEST(DiskInfo, EveryMadeValueGetsANewIdAndCopiesKeepTheirs)
{
    const DiskInfo first(QUuid::createUuid(), "disk4s2", "STICK", "/Volumes/STICK", 10, 5, true, false, true);
    EXPECT_FALSE(first.id.isNull());
    EXPECT_EQ(first.deviceIdentifier, QStringLiteral("disk4s2"));
    EXPECT_EQ(first.volumeName, QStringLiteral("STICK"));
    EXPECT_EQ(first.mountPoint, QStringLiteral("/Volumes/STICK"));
    EXPECT_EQ(first.size, 10);
    EXPECT_EQ(first.freeSpace, 5);
    EXPECT_TRUE(first.isRemovable);
    EXPECT_FALSE(first.isInternal);
    EXPECT_TRUE(first.hasMacOSInstalled);

    const DiskInfo copy = first;
    EXPECT_EQ(copy.id, first.id);
    // Default construction also draws a non-null id, and two defaults differ.
    DiskInfo a, b;
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.id, b.id);
}

TEST(DiskInfo, WorksAsAKeyInContainersAndAsAnOptional)
{
    // A later scan finds the same volume with a new id and new figures.
    const DiskInfo earlier = make("disk4s2", "STICK", 16'000'000'000);
    const DiskInfo later = make("disk4s2", "STICK", 15'000'000'000);
    const DiskInfo other = make("disk5s1", "OTHER", 8'000'000'000);

    // earlier and later share disk4s2, so each set keeps two of the three values.
    QSet<DiskInfo> set{earlier, later, other};
    EXPECT_EQ(set.size(), 2);
    std::unordered_set<DiskInfo> stdSet{earlier, later, other};
    EXPECT_EQ(stdSet.size(), 2u);

    const QList<DiskInfo> list{other, later};
    EXPECT_TRUE(list.contains(earlier));
    EXPECT_EQ(list.indexOf(earlier), 1);

    std::optional<DiskInfo> selected = earlier;
    EXPECT_TRUE(selected == later);
    EXPECT_FALSE(selected == other);

    QVariant boxed = QVariant::fromValue(later);
    EXPECT_EQ(boxed.value<DiskInfo>().size, 15'000'000'000);
}
