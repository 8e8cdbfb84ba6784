// The property-list adapter against hostile documents (each must end as a
// parse error without taking the process's memory), against real documents
// (read as Python's plistlib reads them), and against the kept fuzzing
// corpus.
#include "Platform/Plist.h"

#include "support/MacWorld.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

// The links libplist walks to hand the reader a container's children: an
// item asked for by its position is reached from the array's first item
// (a binary document's arrays keep no index), a step of an iterator is one
// link. These stand in front of libplist's own functions in this program.
static std::atomic<qint64> g_plistLinksWalked{0};

template <typename Function>
static Function libplist(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

extern "C" plist_t plist_array_get_item(plist_t node, uint32_t n)
{
    static const auto real = libplist<plist_t (*)(plist_t, uint32_t)>("plist_array_get_item");
    g_plistLinksWalked += qint64(n) + 1;
    return real(node, n);
}

extern "C" void plist_array_next_item(plist_t node, plist_array_iter iter, plist_t *item)
{
    static const auto real = libplist<void (*)(plist_t, plist_array_iter, plist_t *)>("plist_array_next_item");
    ++g_plistLinksWalked;
    real(node, iter, item);
}

extern "C" void plist_dict_next_item(plist_t node, plist_dict_iter iter, char **key, plist_t *val)
{
    static const auto real = libplist<void (*)(plist_t, plist_dict_iter, char **, plist_t *)>("plist_dict_next_item");
    ++g_plistLinksWalked;
    real(node, iter, key, val);
}

namespace {

constexpr qint64 kMegabyte = 1024 * 1024;

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// The process's peak resident memory since the last reset, when the
// kernel keeps one that can be reset; else nothing.
std::optional<qint64> peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return std::nullopt;
}

bool resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Runs `work` and gives how far resident memory rose above where it was:
// to its peak where the kernel lets the peak be reset, else to where it
// ended.
qint64 memoryGrowth(const std::function<void()> &work)
{
    const bool peak = resetPeakResident();
    const qint64 before = residentBytes();
    work();
    const qint64 after = peak ? peakResidentBytes().value_or(residentBytes()) : residentBytes();
    return after - before;
}

// A binary property list made of the given objects (object i is entry i
// of the offset table); references of `refSize` bytes, offsets of 8.
struct Binary {
    QList<QByteArray> objects;
    int refSize = 1;
    quint64 top = 0;
    std::optional<quint64> objectCount;  // what the trailer claims
    std::optional<quint64> tableOffset;  // where the trailer says the table is
    std::optional<quint64> firstOffset;  // what the table says for object 0

    QByteArray bytes() const
    {
        QByteArray data("bplist00");
        QList<quint64> offsets;
        for (const QByteArray &o : objects) {
            offsets.append(static_cast<quint64>(data.size()));
            data += o;
        }
        if (firstOffset)
            offsets[0] = *firstOffset;
        const quint64 table = static_cast<quint64>(data.size());
        for (quint64 offset : offsets)
            data += bigEndian(offset, 8);
        data += QByteArray(6, '\0');
        data += char(8);
        data += char(refSize);
        data += bigEndian(objectCount.value_or(static_cast<quint64>(objects.size())), 8);
        data += bigEndian(top, 8);
        data += bigEndian(tableOffset.value_or(table), 8);
        return data;
    }

    static QByteArray bigEndian(quint64 value, int size)
    {
        QByteArray out(size, '\0');
        for (int i = size - 1; i >= 0; --i, value >>= 8)
            out[i] = char(value & 0xFF);
        return out;
    }
    // An array or dictionary marker with its count, then the references.
    static QByteArray container(unsigned type, const QList<quint64> &references, int refSize, qsizetype count = -1)
    {
        if (count < 0)
            count = references.size();
        QByteArray out;
        if (count < 15) {
            out += char(type << 4 | count);
        } else {
            out += char(type << 4 | 0xF);
            out += char(0x13);
            out += bigEndian(static_cast<quint64>(count), 8);
        }
        for (quint64 r : references)
            out += bigEndian(r, refSize);
        return out;
    }
    static QByteArray array(const QList<quint64> &references, int refSize = 1) { return container(0xA, references, refSize); }
    static QByteArray dict(const QList<quint64> &keys, const QList<quint64> &values, int refSize = 1)
    {
        return container(0xD, keys + values, refSize, keys.size());
    }
    static QByteArray ascii(const QByteArray &text)
    {
        QByteArray out;
        if (text.size() < 15) {
            out += char(0x50 | text.size());
        } else {
            out += char(0x5F);
            out += char(0x13);
            out += bigEndian(static_cast<quint64>(text.size()), 8);
        }
        return out + text;
    }
};

// Arrays nested `depth` deep, each the only element of the one above.
QByteArray deepBinary(int depth)
{
    Binary b;
    b.refSize = 4;
    for (int i = 0; i < depth - 1; ++i)
        b.objects.append(Binary::array({static_cast<quint64>(i + 1)}, 4));
    b.objects.append(Binary::array({}, 4));
    return b.bytes();
}

QByteArray deepXml(int depth)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + QByteArray("<array>").repeated(depth)
        + QByteArray("</array>").repeated(depth) + "</plist>\n";
}

// `levels` arrays, each holding the next one twice: 2^levels nodes once
// every reference is copied.
QByteArray doublingBinary(int levels)
{
    Binary b;
    for (int i = 0; i < levels; ++i)
        b.objects.append(Binary::array({quint64(i + 1), quint64(i + 1)}));
    b.objects.append(Binary::array({}));
    return b.bytes();
}

TEST(PlistHostile, EachEndsAsAParseErrorWithinMemory)
{
    const QByteArray nulString("<plist><string>a\0b</string></plist>", 35);
    const QByteArray validPair = Binary{{Binary::array({1}), Binary::ascii("x")}}.bytes();
    const auto sharedString = [](qsizetype times) {
        return Binary{{Binary::array(QList<quint64>(times, 1)), Binary::ascii(QByteArray(4096, 'x'))}}.bytes();
    };

    struct Case {
        const char *name;
        QByteArray document;
        const char *reason; // what the parse error says
    };
    const Case cases[] = {
        {"NUL in an XML string", nulString, "NUL character"},
        {"NUL in an XML key", QByteArray("<plist><dict><key>a\0b</key><true/></dict></plist>", 49), "NUL character"},
        {"NUL in a binary string", Binary{{Binary::ascii(QByteArray("a\0b", 3))}}.bytes(), "a string holds a NUL character"},
        {"NUL in a binary UTF-16 key",
         Binary{{Binary::dict({1}, {2}), QByteArray("\x62\0a\0\0", 5), QByteArray("\x09")}}.bytes(),
         "a string holds a NUL character"},
        {"XML nested 100,000 deep", deepXml(100000), "nest more than"},
        {"binary nested 100,000 deep", deepBinary(100000), "containers nest more than 512 deep"},
        {"binary nested 513 deep", deepBinary(513), "containers nest more than 512 deep"},
        {"40 arrays each holding the next twice", doublingBinary(40), "expand to more than"},
        {"21 arrays each holding the next twice", doublingBinary(21), "expand to more than"},
        {"a 4 KB string shared 60,000 times", sharedString(60000), "expand to more than"},
        {"a reference cycle", Binary{{Binary::array({1}), Binary::array({0})}}.bytes(), "cycle"},
        {"an array holding itself", Binary{{Binary::array({0})}}.bytes(), "cycle"},
        {"a truncated trailer", validPair.left(validPair.size() - 5), "Malformed property list: "},
        {"a trailer and nothing else", QByteArray("bplist00") + validPair.right(30), "truncated"},
        {"an offset table outside the data", [] { Binary b{{Binary::array({1}), Binary::ascii("x")}}; b.tableOffset = 1'000'000; return b.bytes(); }(),
         "lies outside the data"},
        {"an object offset outside the data", [] { Binary b{{Binary::array({1}), Binary::ascii("x")}}; b.firstOffset = 1'000'000; return b.bytes(); }(),
         "points outside the objects"},
        {"an object count of 2^62", [] { Binary b{{Binary::array({1}), Binary::ascii("x")}}; b.objectCount = quint64(1) << 62; return b.bytes(); }(),
         "does not fit in the data"},
        {"a reference beyond the objects", Binary{{Binary::array({7}), Binary::ascii("x")}}.bytes(), "points beyond"},
        {"a key that is a number", Binary{{Binary::dict({1}, {1}), QByteArray("\x10\x01", 2)}}.bytes(),
         "key is not a string"},
        {"an array claiming 2^60 elements", Binary{{Binary::container(0xA, {}, 1, qsizetype(1) << 60)}}.bytes(),
         "runs past the objects"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QVariant> value;
        QString error;
        const qint64 growth = memoryGrowth([&] { value = Plist::parse(c.document, &error); });
        EXPECT_FALSE(value.has_value());
        EXPECT_TRUE(error.startsWith(QStringLiteral("Malformed property list: "))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        EXPECT_LT(growth, 64 * kMegabyte);
    }

    // Files go through the same checks.
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("Info.plist"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(doublingBinary(40));
    file.close();
    QString error;
    EXPECT_FALSE(Plist::readFile(path, &error).has_value());
    EXPECT_TRUE(error.contains(QLatin1String("expand to more than"))) << error.toStdString();

    // Just inside the limits the same shapes are documents like any other.
    const auto deep = Plist::parse(deepBinary(512), &error);
    ASSERT_TRUE(deep.has_value()) << error.toStdString();
    int depth = 0;
    for (QVariant v = *deep; v.typeId() == QMetaType::QVariantList; v = v.toList().value(0))
        ++depth;
    EXPECT_EQ(depth, 512);
    const auto xml = Plist::parse(deepXml(512), &error);
    ASSERT_TRUE(xml.has_value()) << error.toStdString();
    const auto doubled = Plist::parse(doublingBinary(3), &error);
    ASSERT_TRUE(doubled.has_value()) << error.toStdString();
    const QVariantList leaf{QVariant(QVariantList{}), QVariant(QVariantList{})};
    const QVariantList two{QVariant(leaf), QVariant(leaf)};
    EXPECT_EQ(doubled->toList(), (QVariantList{QVariant(two), QVariant(two)}));
    const auto shared = Plist::parse(sharedString(1000), &error);
    ASSERT_TRUE(shared.has_value()) << error.toStdString();
    ASSERT_EQ(shared->toList().size(), 1000);
    EXPECT_EQ(shared->toList().last().toString(), QString(4096, QLatin1Char('x')));
}

// One line per value, as the Python side below writes it: keys in order of
// their UTF-8 bytes, texts and data in hex, dates in milliseconds.
QString describe(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QStringLiteral("b:%1").arg(value.toBool() ? 1 : 0);
    case QMetaType::LongLong:
        return QStringLiteral("i:%1").arg(value.toLongLong());
    case QMetaType::Double:
        return QStringLiteral("r:") + QString::number(value.toDouble(), 'g', 17);
    case QMetaType::QString:
        return QStringLiteral("s:") + QString::fromLatin1(value.toString().toUtf8().toHex());
    case QMetaType::QByteArray:
        return QStringLiteral("d:") + QString::fromLatin1(value.toByteArray().toHex());
    case QMetaType::QDateTime:
        return QStringLiteral("t:%1").arg(value.toDateTime().toMSecsSinceEpoch());
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant &v : value.toList())
            parts.append(describe(v));
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        QList<QByteArray> keys;
        for (const QString &k : map.keys())
            keys.append(k.toUtf8());
        std::sort(keys.begin(), keys.end());
        QStringList parts;
        for (const QByteArray &k : keys)
            parts.append(QString::fromLatin1(k.toHex()) + QLatin1Char('=') + describe(map.value(QString::fromUtf8(k))));
        return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    default:
        return QStringLiteral("?") + QString::fromLatin1(value.typeName());
    }
}

const char *kDescribe = R"(
import datetime, plistlib, sys
def d(v):
    if isinstance(v, bool): return 'b:%d' % v
    if isinstance(v, plistlib.UID): return 'i:%d' % v.data
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, float): return 'r:%.17g' % v
    if isinstance(v, str): return 's:' + v.encode().hex()
    if isinstance(v, (bytes, bytearray)): return 'd:' + bytes(v).hex()
    if isinstance(v, datetime.datetime):
        return 't:%d' % round((v - datetime.datetime(1970, 1, 1)).total_seconds() * 1000)
    if isinstance(v, list): return '[' + ','.join(d(x) for x in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode())
        return '{' + ','.join(k.encode().hex() + '=' + d(v[k]) for k in keys) + '}'
    raise TypeError(type(v))
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        print(d(plistlib.load(f)))
)";

// A catalog as Apple's software-update server shapes one, every value type
// in it, written by plistlib in both formats.
const char *kWriteCatalog = R"(
import datetime, plistlib, sys
products = {}
for i in range(40):
    products['052-%05d' % i] = {
        'PostDate': datetime.datetime(2023, 1 + i % 12, 1 + i % 28, 12, 30, 15),
        'Packages': [{'URL': 'https://swcdn.example.invalid/%d/InstallAssistant.pkg' % i,
                      'Size': 12000000000 + i, 'IntegrityDataSize': 42, 'Digest': bytes(range(i % 7 + 1))}
                     for _ in range(3)],
        'ExtendedMetaInfo': {'InstallAssistantPackageIdentifiers': {'OSInstall': 'com.apple.mpkg.OSInstall'}},
        'ServerMetadataURL': 'https://swcdn.example.invalid/%d.smd' % i,
        'Title': 'macOS Caf\u00e9 \u2014 \U0001F34F %d' % i,
        'Ratio': i / 7.0, 'Offset': -i, 'Deferred': i % 2 == 0, 'Empty': {}, 'None': [],
    }
catalog = {'CatalogVersion': 2, 'ApplePostURL': 'http://example.invalid/', 'Products': products,
           'IndexDate': datetime.datetime(2024, 2, 29, 23, 59, 59)}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(catalog, f, fmt=plistlib.FMT_XML)
with open(sys.argv[2], 'wb') as f:
    plistlib.dump(catalog, f, fmt=plistlib.FMT_BINARY)
)";

QStringList python(const char *script, const QStringList &arguments)
{
    QProcess py;
    py.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), QString::fromUtf8(script)} + arguments);
    if (!py.waitForFinished(60000) || py.exitCode() != 0) {
        ADD_FAILURE() << "python3: " << py.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(py.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(PlistReal, DocumentsReadAsPlistlibReadsThem)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QStringList files;
    const auto keep = [&](const QString &name, const QByteArray &data) {
        const QString path = tmp.filePath(name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        files.append(path);
    };

    // The simulated Mac's tool outputs, with an image attached.
    ASSERT_EQ(world.macsim({"make-image", world.path("/private/tmp/t.dmg"), "--volume", "Image", "--size", "50m"}).exitCode, 0);
    const auto attached = world.run("/usr/bin/hdiutil", {"attach", "-plist", "-nobrowse", "/private/tmp/t.dmg"});
    ASSERT_EQ(attached.exitCode, 0);
    keep("hdiutil-attach.plist", attached.out);
    const QList<QStringList> runs = {
        {"/usr/sbin/diskutil", "list", "-plist"},
        {"/usr/sbin/diskutil", "info", "-plist", "disk0"},
        {"/usr/sbin/diskutil", "info", "-plist", "disk2s2"},
        {"/usr/sbin/diskutil", "info", "-plist", "disk4"},
        {"/usr/sbin/diskutil", "info", "-plist", "/"},
        {"/usr/bin/hdiutil", "info", "-plist"},
    };
    for (const QStringList &run : runs) {
        const auto r = world.run(run.first(), run.mid(1));
        ASSERT_EQ(r.exitCode, 0) << run.join(' ').toStdString();
        keep(run.mid(1).join('-').remove('/') + ".plist", r.out);
    }
    // The sample installers' own property lists.
    for (const QString &app : QDir(world.path("/Applications")).entryList({"*.app"})) {
        const QString contents = world.path("/Applications/" + app + "/Contents");
        for (const QString &name : QDir(contents).entryList({"*.plist"}, QDir::Files))
            files.append(contents + '/' + name);
        for (const QString &name : QDir(contents + "/SharedSupport").entryList({"*.plist"}, QDir::Files))
            files.append(contents + "/SharedSupport/" + name);
    }
    // A catalog in both formats.
    const QString xmlCatalog = tmp.filePath("catalog.plist");
    const QString binaryCatalog = tmp.filePath("catalog.bplist");
    python(kWriteCatalog, {xmlCatalog, binaryCatalog});
    files << xmlCatalog << binaryCatalog;
    // One list of 12 versions that plistlib wrote once and refers to from
    // 100 keys (1,246 bytes, 1,401 nodes once read):
    //   shared = ['10.%d' % i for i in range(12)]
    //   plistlib.dump({'Mac%03d' % i: shared for i in range(100)}, f, fmt=plistlib.FMT_BINARY)
    files << QStringLiteral(FERNOLITH_TESTS_DIR "/Platform/fixtures/shared-list.bplist");
    ASSERT_GE(files.size(), 13);

    const QStringList expected = python(kDescribe, files);
    ASSERT_EQ(expected.size(), files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].toStdString());
        QString error;
        const auto value = Plist::readFile(files[i], &error);
        ASSERT_TRUE(value.has_value()) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(describe(*value).toStdString(), expected[i].toStdString());
    }
}

// Every kept input (the documents that found faults and what the fuzzer
// found since) ends as a value that writes and reads back, or as a parse
// error that says why, without the process's memory running away.
TEST(PlistCorpus, EveryKeptInputEndsAsAValueOrANamedError)
{
    const QDir corpus(QStringLiteral(FERNOLITH_TESTS_DIR "/Platform/fixtures/plist-corpus"));
    const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(names.isEmpty());
    int refused = 0;
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        QFile f(corpus.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        std::optional<QVariant> value;
        QString error;
        const qint64 growth = memoryGrowth([&] { value = Plist::parse(data, &error); });
        EXPECT_LT(growth, 64 * kMegabyte);
        if (!value) {
            ++refused;
            EXPECT_TRUE(error.startsWith(QStringLiteral("Malformed property list: "))
                        || error.startsWith(QStringLiteral("Not a property list: ")))
                << error.toStdString();
            continue;
        }
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        for (const Plist::Format format : {Plist::Format::Xml, Plist::Format::Binary}) {
            QString again;
            EXPECT_TRUE(Plist::parse(Plist::serialize(*value, format), &again).has_value()) << again.toStdString();
        }
    }
    EXPECT_GT(refused, 0) << "the kept inputs hold the documents that once ended the process";
}

// Reading walks each container's children once: the work grows with the
// document, not with its square.
TEST(PlistWork, ABinaryDocumentIsWalkedOnce)
{
    constexpr int kCount = 20000;
    QVariantList numbers;
    QVariantMap named;
    for (int i = 0; i < kCount; ++i) {
        numbers.append(qint64(i));
        named.insert(QStringLiteral("key%1").arg(i), QVariantList{qint64(i)});
    }
    const QVariantMap document{{QStringLiteral("numbers"), numbers}, {QStringLiteral("named"), named}};
    const qint64 children = 2 + 2 * kCount + kCount; // the named lists hold one each
    const QByteArray binary = Plist::serialize(document, Plist::Format::Binary);

    g_plistLinksWalked = 0;
    const auto value = Plist::parse(binary);
    const qint64 walked = g_plistLinksWalked;
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, QVariant(document));
    EXPECT_GT(walked, 0) << "the counting stands in front of libplist";
    EXPECT_LE(walked, 2 * children);
}

} // namespace
