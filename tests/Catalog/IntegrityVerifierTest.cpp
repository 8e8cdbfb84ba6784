/*
 * Tests the chunklist parser, chunk-by-chunk SHA-256 verification, SHA-1 verification, progress
 * reports to a download row, and memory use. A Python script acts as an outside oracle: it writes
 * real chunklists and prints their digests, and the parser's output and the verifier's verdict are
 * checked against it. Other helpers write and read files, run detail::verifyChunks on a raw
 * descriptor while collecting every percentage, and build chunklist headers field by field. The
 * RowProgress fixture runs verifications on a worker thread and records the statuses shown on one
 * row.
 */
#include "Catalog/DownloadManager.h"
#include "Catalog/IntegrityVerifier.h"
#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using IntegrityVerifier::Chunk;
using IntegrityVerifier::Result;

namespace IntegrityVerifier {
// Lets gtest print a Result in failure messages as its verdict and detail text.
void PrintTo(const Result &r, std::ostream *os)
{
    *os << (r.isVerified() ? "verified(\"" : "failed(\"") << r.detail.toStdString() << "\")";
}
} // namespace IntegrityVerifier

namespace {

// Makes a chunklist of a file with Python's hashlib, an outside oracle for
// both the format and the digests. Prints each chunk's digest in hex.
const char *kChunklistMaker = R"PY(
import hashlib, struct, sys
path, out, sizes = sys.argv[1], sys.argv[2], [int(x) for x in sys.argv[3].split(',') if x]
records, digests = [], []
with open(path, 'rb') as f:
    for size in sizes:
        digest = hashlib.sha256(f.read(size)).digest()
        records.append(struct.pack('<I', size) + digest)
        digests.append(digest.hex())
header = b'CNKL' + struct.pack('<IBBBB', 36, 1, 1, 2, 0)
header += struct.pack('<QQQ', len(sizes), 36, 36 + 36 * len(sizes))
with open(out, 'wb') as f:
    f.write(header + b''.join(records) + b'\x00' * 256)
print('\n'.join(digests))
)PY";

// Fills size / 4 + 1 words so there are always at least size bytes. For example, size 7 gives 2
// words, or 8 bytes, of which the first 7 are kept. The seed makes the content repeatable.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QList<quint32> words(size / 4 + 1);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// A failed open or short write is reported without aborting, and the path is still returned so the
// caller can go on.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The chunklist bytes as the script wrote them, and one 32-byte digest per chunk, in order.
struct Oracle {
    QByteArray chunklist;
    QList<QByteArray> digests;
};

// Writes the script, then runs python3 with the package path, an output path and the chunk sizes
// joined by commas. The script reads the sizes back in order from the start of the package. EXPECT
// is used rather than ASSERT because this function returns a value.
Oracle pythonChunklist(const QTemporaryDir &dir, const QString &package, const QList<quint32> &sizes)
{
    const QString script = writeFile(dir, "make_chunklist.py", kChunklistMaker);
    QStringList list;
    for (quint32 size : sizes)
        list << QString::number(size);
    const QString out = dir.filePath("package.chunklist");
    QProcess python;
    python.start("python3", {script, package, out, list.join(',')});
    EXPECT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    Oracle oracle;
    oracle.chunklist = readFile(out);
    // The trailing newline leaves an empty last piece, which is skipped.
    for (const QByteArray &line : python.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            oracle.digests << QByteArray::fromHex(line);
    return oracle;
}

// The percentages of a check of one chunk after the other that passes the
// first `passed` chunks of `count`.
QList<int> expectedProgress(int passed, int count)
{
    // Each whole percentage appears once, when it first changes. For 300 of 300 chunks, n * 100 /
    // 300 is 0 for n = 1 and 2, then rises to 100, giving 101 entries. For 7 chunks it gives 14,
    // 28, 42, 57, 71, 85, 100.
    QList<int> percents;
    for (int n = 1; n <= passed; ++n) {
        const int p = n * 100 / count;
        if (percents.isEmpty() || percents.last() != p)
            percents << p;
    }
    return percents;
}

struct Verification {
    Result result;
    QList<int> progress;
};

// Opens the file as a raw descriptor, because detail::verifyChunks takes one, and appends every
// progress report to the result. The size is optional, so callers can skip the size check.
Verification verifyFile(const QString &path, std::optional<quint64> size, const QList<Chunk> &chunks)
{
    Verification v;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    EXPECT_GE(fd, 0);
    v.result = IntegrityVerifier::detail::verifyChunks(fd, size, chunks, [&v](int p) { v.progress << p; });
    ::close(fd);
    return v;
}

// A chunklist header and records, built field by field.
QByteArray chunklist(quint64 count, quint64 offset, const QList<Chunk> &records, qsizetype totalSize = -1,
                     QByteArray magic = "CNKL", char method = 1)
{
    // The 36-byte header is zero except for the magic at byte 0, the method at byte 9, and the
    // little-endian count at 12 and record offset at 20.
    QByteArray data(36, '\0');
    data.replace(0, 4, magic);
    data[9] = method;
    qToLittleEndian<quint64>(count, data.data() + 12);
    qToLittleEndian<quint64>(offset, data.data() + 20);
    // Only offsets between 37 and 1 MiB are padded to. Huge offsets keep their records right after
    // the header, so the overflow cases need no huge buffer.
    if (offset > 36 && offset < quint64(1) << 20)
        data.resize(qsizetype(offset), '\0'); // records at their offset
    for (const Chunk &c : records) {
        char size[4];
        qToLittleEndian<quint32>(c.size, size);
        // Each record is a 4-byte little-endian size followed by the 32-byte digest.
        data.append(size, 4).append(c.sha256);
    }
    // A total size either pads trailing zeros or truncates the result.
    if (totalSize >= 0)
        data.resize(totalSize, '\0');
    return data;
}

// A record whose digest is 32 copies of one byte; it never matches real data.
Chunk chunk(quint32 size, char fill) { return Chunk{size, QByteArray(32, fill)}; }

TEST(IntegrityVerifier, ParsesChunklistsMadeByAnOutsideTool)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A chunk larger than one read block, a chunk of no bytes and many small
    // ones, so that several threads share the work.
    QList<quint32> sizes{9 * 1024 * 1024 + 123, 0};
    for (quint32 i = 0; i < 298; ++i)
        sizes << (i * 7919) % 65536 + 1;
    qsizetype total = 0;
    for (quint32 s : sizes)
        total += s;
    const QString package = writeFile(dir, "package.pkg", randomBytes(total, 1));
    const Oracle oracle = pythonChunklist(dir, package, sizes);

    const auto chunks = IntegrityVerifier::parseChunklist(oracle.chunklist);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), sizes.size());
    for (qsizetype i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(chunks->at(i), (Chunk{sizes[i], oracle.digests[i]})) << i;

    const Verification v = verifyFile(package, quint64(total), *chunks);
    EXPECT_EQ(v.result, Result::verified("SHA-256 chunklist"));
    EXPECT_EQ(v.progress, expectedProgress(300, 300));
    // Percentages 0 through 100, each reported exactly once.
    EXPECT_EQ(v.progress.size(), 101);

    // The file's public path gives the same verdict.
    EXPECT_EQ(IntegrityVerifier::verifyChunklist(QUrl::fromLocalFile(package), *chunks, nullptr, QString()),
              Result::verified("SHA-256 chunklist"));
}

TEST(IntegrityVerifier, NamesTheFirstChunkThatDiffers)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QList<quint32> sizes;
    for (int i = 0; i < 40; ++i)
        sizes << quint32(1000 + i * 37);
    qsizetype total = 0;
    QList<qsizetype> starts;
    for (quint32 s : sizes) {
        starts << total;
        total += s;
    }
    const QByteArray original = randomBytes(total, 2);
    const QString package = writeFile(dir, "package.pkg", original);
    // Forty chunks of 1000, 1037, ... bytes, with starts holding the offset of each chunk.
    const auto chunks = IntegrityVerifier::parseChunklist(pythonChunklist(dir, package, sizes).chunklist);
    ASSERT_TRUE(chunks);

    struct Case {
        QList<qsizetype> changedBytes;
        int expectedChunk;
    };
    // Byte 0 and starts[1] - 1 are the first and last bytes of chunk 1; starts[1] opens chunk 2.
    // Byte starts[20] + 500 lies inside chunk 21, which is 1740 bytes. Byte total - 1 ends chunk
    // 40. In the last case the earliest change, starts[3] + 7, is in chunk 4, so later changes
    // must not be named.
    const QList<Case> cases = {
        {{0}, 1},
        {{starts[1] - 1}, 1},
        {{starts[1]}, 2},
        {{starts[20] + 500}, 21},
        {{total - 1}, 40},
        {{starts[30], starts[3] + 7, starts[39]}, 4},
    };
    for (const Case &c : cases) {
        QByteArray changed = original;
        for (qsizetype at : c.changedBytes)
            changed[at] = char(changed[at] ^ 0x01);
        // The same path is rewritten for each case, starting from the unchanged content.
        writeFile(dir, "package.pkg", changed);
        const Verification v = verifyFile(package, quint64(total), *chunks);
        EXPECT_EQ(v.result, Result::failed(QStringLiteral("Chunk %1 of 40 doesn't match Apple's checksum").arg(c.expectedChunk)))
            << c.expectedChunk;
        // Progress stops at the last chunk that passed; the failing chunk reports nothing.
        EXPECT_EQ(v.progress, expectedProgress(c.expectedChunk - 1, 40)) << c.expectedChunk;
    }
}

TEST(IntegrityVerifier, ChecksTheFileSizeFirst)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 4096 + 4096 + 100 makes 8292 bytes.
    const QList<quint32> sizes{4096, 4096, 100};
    const QByteArray content = randomBytes(8292, 3);
    const QString package = writeFile(dir, "package.pkg", content);
    const auto chunks = IntegrityVerifier::parseChunklist(pythonChunklist(dir, package, sizes).chunklist);
    ASSERT_TRUE(chunks);
    const QUrl url = QUrl::fromLocalFile(package);

    // Dropping the last byte leaves 8291, so the size check fails before any hashing.
    writeFile(dir, "package.pkg", content.left(8291));
    EXPECT_EQ(IntegrityVerifier::verifyChunklist(url, *chunks, nullptr, {}),
              Result::failed("The file is 8291 bytes but Apple lists 8292"));
    // Without a size to compare, the short file ends early at its last chunk.
    Verification v = verifyFile(package, std::nullopt, *chunks);
    EXPECT_EQ(v.result, Result::failed("The file ended early at chunk 3 of 3"));
    // Chunks 1 and 2 pass, giving 1 * 100 / 3 = 33 and 2 * 100 / 3 = 66, and then chunk 3 lacks
    // one byte.
    EXPECT_EQ(v.progress, (QList<int>{33, 66}));

    // One extra byte makes 8293, which is also refused by size.
    writeFile(dir, "package.pkg", content + "x");
    EXPECT_EQ(IntegrityVerifier::verifyChunklist(url, *chunks, nullptr, {}),
              Result::failed("The file is 8293 bytes but Apple lists 8292"));

    // Chunks that claim 4 GiB each against a small file, size unknown.
    v = verifyFile(package, std::nullopt, {chunk(0xffffffff, 'a'), chunk(0xffffffff, 'b')});
    // The first chunk cannot be filled from 8293 bytes, so nothing passes and no progress is
    // reported.
    EXPECT_EQ(v.result, Result::failed("The file ended early at chunk 1 of 2"));
    EXPECT_TRUE(v.progress.isEmpty());

    // An empty package with an empty chunk list.
    writeFile(dir, "package.pkg", {});
    // No chunks against no bytes counts as verified.
    EXPECT_EQ(IntegrityVerifier::verifyChunklist(url, {}, nullptr, {}), Result::verified("SHA-256 chunklist"));
    EXPECT_EQ(IntegrityVerifier::verifyChunklist(url, *chunks, nullptr, {}),
              Result::failed("The file is 0 bytes but Apple lists 8292"));

    // Both a missing file and an empty URL fail to open, for the chunklist check and the SHA-1
    // check alike.
    for (const QUrl &missing : {QUrl::fromLocalFile(dir.filePath("missing.pkg")), QUrl()}) {
        EXPECT_EQ(IntegrityVerifier::verifyChunklist(missing, *chunks, nullptr, {}),
                  Result::failed("Couldn't open the downloaded file"));
        EXPECT_EQ(IntegrityVerifier::verifySHA1(missing, QString(40, 'a'), nullptr, {}),
                  Result::failed("Couldn't open the downloaded file"));
    }
}

TEST(IntegrityVerifier, RejectsMalformedChunklists)
{
    const QList<Chunk> one{chunk(7, 'x')};
    const QList<Chunk> two{chunk(7, 'x'), chunk(9, 'y')};
    // half is 2^63 and largest is 2^63 - 1, the largest signed 64-bit value.
    const quint64 half = quint64(1) << 63;
    const quint64 largest = half - 1;
    struct Case {
        const char *name;
        QByteArray data;
        std::optional<QList<Chunk>> expected;
    };
    // The product case makes count * 36 exceed largest. In the sum case, an offset of largest - 35
    // plus one 36-byte record gives 2^63. In the huge-end case, count * 36 + 36 fits but lies far
    // past the data. Offset 100 with a total of 400 places the records after a gap and leaves
    // trailing bytes. A count of 1 over two records yields only the first.
    const QList<Case> cases = {
        {"35 bytes", chunklist(1, 36, {}).left(35), std::nullopt},
        {"header only", chunklist(1, 36, {}), std::nullopt},
        {"wrong magic", chunklist(1, 36, one, -1, "CNKM"), std::nullopt},
        {"method 0", chunklist(1, 36, one, -1, "CNKL", 0), std::nullopt},
        {"method 2", chunklist(1, 36, one, -1, "CNKL", 2), std::nullopt},
        {"count 0", chunklist(0, 36, one), std::nullopt},
        {"offset 35", chunklist(1, 35, one), std::nullopt},
        {"count 2^63", chunklist(half, 36, one), std::nullopt},
        {"count 2^64-1", chunklist(~quint64(0), 36, one), std::nullopt},
        {"offset 2^63", chunklist(1, half, one), std::nullopt},
        {"product overflows", chunklist(largest / 36 + 1, 36, one), std::nullopt},
        {"sum overflows", chunklist(1, largest - 35, one), std::nullopt},
        {"huge end beyond the data", chunklist((largest - 36) / 36, 36, one), std::nullopt},
        {"one byte short", chunklist(2, 36, two).chopped(1), std::nullopt},
        {"smallest valid", chunklist(1, 36, one), one},
        {"ends exactly at the data's end", chunklist(2, 36, two), two},
        {"records after a gap, trailing bytes", chunklist(2, 100, two, 400), two},
        {"fewer records than the data holds", chunklist(1, 36, two), one},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IntegrityVerifier::parseChunklist(c.data), c.expected) << c.name;
    }
    // One 36-byte header plus one 36-byte record.
    EXPECT_EQ(chunklist(1, 36, one).size(), 72);
}

TEST(IntegrityVerifier, SHA1AgreesWithSha1sum)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two full 8 MiB blocks and a partial one.
    const QString package = writeFile(dir, "package.pkg", randomBytes(20 * 1024 * 1024 + 5, 4));
    QProcess sha1sum;
    sha1sum.start("sha1sum", {package});
    ASSERT_TRUE(sha1sum.waitForFinished());
    // sha1sum prints the hex digest before the first space.
    const QString digest = QString::fromLatin1(sha1sum.readAllStandardOutput()).section(' ', 0, 0);
    ASSERT_EQ(digest.size(), 40);
    const QUrl url = QUrl::fromLocalFile(package);

    EXPECT_EQ(IntegrityVerifier::verifySHA1(url, digest, nullptr, {}), Result::verified("SHA-1"));
    // The comparison ignores case.
    EXPECT_EQ(IntegrityVerifier::verifySHA1(url, digest.toUpper(), nullptr, {}), Result::verified("SHA-1"));
    QString other = digest;
    // Changes only the last hex digit. An empty digest and a 39-digit prefix must fail as well.
    other[39] = other[39] == '0' ? '1' : '0';
    for (const QString &wrong : {other, QString(), digest.left(39)})
        EXPECT_EQ(IntegrityVerifier::verifySHA1(url, wrong, nullptr, {}), Result::failed("The file's SHA-1 doesn't match Apple's"));

    const QString empty = writeFile(dir, "empty.pkg", {});
    // The digest of an empty file, given in upper case.
    EXPECT_EQ(IntegrityVerifier::verifySHA1(QUrl::fromLocalFile(empty), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", nullptr, {}),
              Result::verified("SHA-1"));
}

// Runs a verification on a worker thread, as the finishing step does, and
// records the statuses its download row shows.
class RowProgress : public ::testing::Test
{
protected:
    // Registers a single finishing row under kId. m_context is the receiver, so the connection
    // ends with the fixture. Each change records the current status of that row, if it still
    // exists.
    void SetUp() override
    {
        DownloadState row;
        row.id = kId;
        row.statusMessage = "Verifying Apple's signature...";
        row.isFinishing = true;
        DownloadManager::shared().setActiveDownloads({{kId, row}});
        QObject::connect(&DownloadManager::shared(), &DownloadManager::activeDownloadsChanged, &m_context, [this] {
            const auto &rows = DownloadManager::shared().activeDownloads();
            if (rows.contains(kId))
                statuses << rows.value(kId).statusMessage;
        });
    }
    // Clears the shared rows so later tests start empty.
    void TearDown() override { DownloadManager::shared().setActiveDownloads({}); }

    // Runs the verification through Dispatch::global and hands the result back through
    // Dispatch::main. The wait runs the event loop for up to 120 s. sendPostedEvents then delivers
    // status updates still queued, so the recorded list is complete before it is compared.
    Result runOffMain(const std::function<Result()> &verification)
    {
        std::optional<Result> result;
        Dispatch::global([&] {
            const Result r = verification();
            Dispatch::main([&result, r] { result = r; });
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 120000));
        QCoreApplication::sendPostedEvents();
        return result.value_or(Result::failed("no result"));
    }

    // Maps percentages to the row texts that progressText gives for them.
    static QStringList texts(const QList<int> &percents)
    {
        QStringList list;
        for (int p : percents)
            list << IntegrityVerifier::progressText(p);
        return list;
    }

    // The row id that verifications report to; any other id matches no row.
    const QString kId = "https://swcdn.apple.com/content/downloads/InstallAssistant.pkg";
    QObject m_context;
    QStringList statuses;
};

TEST_F(RowProgress, ShowsEachWholePercentageOnTheRow)
{
    EXPECT_EQ(IntegrityVerifier::progressText(42), QStringLiteral("Verifying download integrity — 42%"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 7002 bytes in 7 chunks, giving the percentages 14, 28, 42, 57, 71, 85 and 100.
    const QList<quint32> sizes{1000, 2000, 3000, 500, 500, 1, 1};
    const QString package = writeFile(dir, "package.pkg", randomBytes(7002, 5));
    const auto chunks = IntegrityVerifier::parseChunklist(pythonChunklist(dir, package, sizes).chunklist);
    ASSERT_TRUE(chunks);
    const QUrl url = QUrl::fromLocalFile(package);

    const Result chunked = runOffMain([&] { return IntegrityVerifier::verifyChunklist(url, *chunks, &DownloadManager::shared(), kId); });
    EXPECT_EQ(chunked, Result::verified("SHA-256 chunklist"));
    EXPECT_EQ(statuses, texts({14, 28, 42, 57, 71, 85, 100}));

    statuses.clear();
    // 8 MiB and 16 MiB of 20 MiB + 5 bytes give 39 and 79 once truncated. The wrong all-zero
    // digest fails the check, yet every block still reports progress.
    const QString big = writeFile(dir, "big.pkg", randomBytes(20 * 1024 * 1024 + 5, 6));
    const Result sha1 = runOffMain([&] {
        return IntegrityVerifier::verifySHA1(QUrl::fromLocalFile(big), QString(40, '0'), &DownloadManager::shared(), kId);
    });
    EXPECT_EQ(sha1, Result::failed("The file's SHA-1 doesn't match Apple's"));
    // 8 MiB, 16 MiB and all of 20 MiB + 5 bytes.
    EXPECT_EQ(statuses, texts({39, 79, 100}));

    // An empty file is hashed without a report.
    statuses.clear();
    const QString empty = writeFile(dir, "empty.pkg", {});
    EXPECT_EQ(runOffMain([&] {
                  return IntegrityVerifier::verifySHA1(QUrl::fromLocalFile(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                                                       &DownloadManager::shared(), kId);
              }),
              Result::verified("SHA-1"));
    // No status change means the row still shows the 100% text left by the SHA-1 run above.
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_EQ(DownloadManager::shared().activeDownloads().value(kId).statusMessage, texts({100}).first());
}

TEST_F(RowProgress, AGoneRowShowsNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString package = writeFile(dir, "package.pkg", randomBytes(3000, 7));
    const auto chunks = IntegrityVerifier::parseChunklist(pythonChunklist(dir, package, {1000, 1000, 1000}).chunklist);
    ASSERT_TRUE(chunks);
    int changes = 0;
    QObject::connect(&DownloadManager::shared(), &DownloadManager::activeDownloadsChanged, &m_context, [&] { ++changes; });
    const Result r = runOffMain([&] {
        return IntegrityVerifier::verifyChunklist(QUrl::fromLocalFile(package), *chunks, &DownloadManager::shared(), "another id");
    });
    EXPECT_EQ(r, Result::verified("SHA-256 chunklist"));
    // Reports for an id with no row emit no change and leave the kId row at its original message.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(DownloadManager::shared().activeDownloads().value(kId).statusMessage, "Verifying Apple's signature...");
}

// The peak resident size of the process, which on Linux is in KiB; it never goes down.
long maxResidentKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(IntegrityVerifier, MemoryStaysBoundedWhateverTheChunkSizes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Chunks that claim 4 GiB - 1 bytes each, against a sparse file of
    // 640 MiB whose size is not known: reading a chunk whole into memory
    // would hold all 640 MiB at once.
    const QString package = dir.filePath("sparse.pkg");
    {
        QFile file(package);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Resizing gives a sparse 640 MiB file without writing its data.
        ASSERT_TRUE(file.resize(qint64(640) * 1024 * 1024));
    }
    const long before = maxResidentKiB();
    const Verification v = verifyFile(package, std::nullopt, {chunk(0xffffffff, 'a'), chunk(0xffffffff, 'b')});
    EXPECT_EQ(v.result, Result::failed("The file ended early at chunk 1 of 2"));
    // The peak may grow by less than 128 MiB, far below the 640 MiB that reading a chunk whole
    // would take.
    EXPECT_LT(maxResidentKiB() - before, 128 * 1024);
}

} // namespace
