/*
 * Converts between property-list bytes and Qt values through libplist. parse sniffs the format,
 * runs the PlistStructure checks on the raw bytes, lets libplist build a tree and then walks that
 * tree into nested QVariantMap and QVariantList values; serialize goes the other way through
 * fromVariant. readFile and writeFile wrap these with QFile and QSaveFile, and
 * removeStaleSaveFiles deletes temporary files that a killed save leaves behind. Each libplist
 * tree made here is held by a NodePtr, so it is freed on every return path.
 */
#include "Platform/Plist.h"

#include "Platform/PlistStructure.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QTimeZone>
#include <plist/plist.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace Plist {
namespace {

// plist_free releases a node together with all its children, so only a root is held this way.
struct NodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

// Prefixes each structural refusal, so callers see the same wording whichever check failed.
QString malformed(const QString &reason)
{
    return QStringLiteral("Malformed property list: ") + reason;
}

// A value without children. Strings are read with their length: libplist
// asserts when a string's length and strlen differ, which ends the process.
std::optional<QVariant> scalarValue(plist_t node, QString *error)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return QVariant(v);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char *s = plist_get_string_ptr(node, &length);
        // The length comes from libplist, so a NUL inside the string is found even where strlen
        // would stop at it; such a string is refused rather than silently cut short.
        if (s && std::memchr(s, 0, static_cast<size_t>(length))) {
            *error = malformed(QStringLiteral("a string holds a NUL character"));
            return std::nullopt;
        }
        // Read by length; a null pointer gives an empty string.
        return QVariant(QString::fromUtf8(s, s ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_KEY: {
        // Only where a document puts a key outside a dictionary; the checks
        // before parsing leave no NUL character for it to hold.
        char *s = nullptr;
        plist_get_key_val(node, &s);
        QString out = QString::fromUtf8(s ? s : "");
        // plist_get_key_val hands back a copy that the caller must free.
        free(s);
        return QVariant(out);
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *d = plist_get_data_ptr(node, &length);
        // Data may hold any bytes, NUL included, so it is copied by length.
        return QVariant(QByteArray(d, d ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Worked example: sec 0 and usec 0 give ms 978307200000, midnight on 2001-01-01 UTC;
        // microseconds are truncated to whole milliseconds, so usec 1999 adds only 1 ms.
        const qint64 ms = (static_cast<qint64>(sec) + kAppleEpochOffset) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    // Null and unknown node types become an invalid QVariant.
    default:
        return QVariant();
    }
}

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// One container being converted, with its iterator. Children are taken
// in turn: libplist finds an array item by its position by walking the
// array from its start (binary documents keep no index), so that would
// cost the square of the array's length.
struct Frame {
    plist_t node = nullptr;
    bool isDict = false;
    // Holds either a plist_dict_iter or a plist_array_iter; both are released with free().
    std::unique_ptr<void, FreeDeleter> iterator;
    QVariantList list;
    QVariantMap map;
    QString key; // where the container goes in its parent dictionary

    Frame(plist_t container, QString keyInParent)
        : node(container)
        , isDict(plist_get_node_type(container) == PLIST_DICT)
        , key(std::move(keyInParent))
    {
        if (isDict) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            iterator.reset(it);
        } else {
            plist_array_iter it = nullptr;
            plist_array_new_iter(node, &it);
            iterator.reset(it);
            list.reserve(plist_array_get_size(node));
        }
    }

    // Dictionaries store the child under its key; arrays ignore the key and keep the order in
    // which the iterator yields children.
    void add(const QString &childKey, QVariant value)
    {
        if (isDict)
            map.insert(childKey, std::move(value));
        else
            list.append(std::move(value));
    }
};

bool isContainer(plist_t node)
{
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// The tree as Qt values, walked with a stack of its own: a deep document
// must not overflow the thread's stack.
std::optional<QVariant> toVariant(plist_t root, QString *error)
{
    // A scalar root needs no stack.
    if (!isContainer(root))
        return scalarValue(root, error);
    std::vector<Frame> stack;
    stack.emplace_back(root, QString());
    for (;;) {
        // Each pass advances the innermost container's iterator by one child.
        Frame &frame = stack.back();
        plist_t child = nullptr;
        QString key;
        if (frame.isDict) {
            char *name = nullptr;
            plist_dict_next_item(frame.node, frame.iterator.get(), &name, &child);
            // The name is read only when an item came back; freeing a null name does nothing.
            if (child)
                key = QString::fromUtf8(name ? name : "");
            free(name);
        } else {
            plist_array_next_item(frame.node, frame.iterator.get(), &child);
        }
        // The iterator is exhausted: the finished container moves into its parent under the key
        // saved when it was pushed, or it is returned when it was the root.
        if (!child) {
            QVariant value = frame.isDict ? QVariant(std::move(frame.map)) : QVariant(std::move(frame.list));
            // Taken out before pop_back destroys the frame that holds it.
            const QString ownKey = std::move(frame.key);
            stack.pop_back();
            if (stack.empty())
                return value;
            stack.back().add(ownKey, std::move(value));
            continue;
        }
        if (isContainer(child)) {
            // The check runs before pushing, and the root counts as one frame, so at most
            // kMaximumDepth containers are ever open at once.
            if (stack.size() >= static_cast<size_t>(PlistStructure::kMaximumDepth)) {
                *error = malformed(QStringLiteral("containers nest more than %1 deep").arg(PlistStructure::kMaximumDepth));
                return std::nullopt;
            }
            stack.emplace_back(child, std::move(key));
            continue;
        }
        // A refused scalar (a string holding a NUL) ends the whole conversion, with the error
        // already set.
        auto value = scalarValue(child, error);
        if (!value)
            return std::nullopt;
        frame.add(key, std::move(*value));
    }
}

// Builds a new tree that the caller owns. Containers recurse, so the input's nesting depth bounds
// the depth of the call stack.
plist_t fromVariant(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        // Every integer width becomes a plist integer through toLongLong.
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray b = value.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = value.toDateTime().toMSecsSinceEpoch() - kAppleEpochOffset * 1000;
        // Seconds are rounded toward minus infinity so that the microseconds stay non-negative: ms
        // -1500 gives sec -2 and usec 500000, while ms 1500 gives sec 1 and usec 500000.
        const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        const qint64 usec = (ms - sec * 1000) * 1000;
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
    }
    case QMetaType::QStringList: {
        plist_t arr = plist_new_array();
        for (const QString &s : value.toStringList())
            plist_array_append_item(arr, plist_new_string(s.toUtf8().constData()));
        return arr;
    }
    case QMetaType::QVariantList: {
        plist_t arr = plist_new_array();
        for (const QVariant &v : value.toList())
            plist_array_append_item(arr, fromVariant(v));
        return arr;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        const QVariantHash map = value.toHash();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    default:
        // Any other type, QString included, is stored as its toString text; a type with no string
        // form gives an empty string.
        return plist_new_string(value.toString().toUtf8().constData());
    }
}

} // namespace

std::optional<QVariant> parse(const QByteArray &data, QString *error)
{
    // error may be null; problem then refers to a local, so the rest of the function can always
    // write to it, and on success the caller's error is left empty.
    QString ignored;
    QString &problem = error ? *error : ignored;
    problem.clear();
    if (data.isEmpty()) {
        problem = QStringLiteral("Not a property list: the document is empty");
        return std::nullopt;
    }
    // A binary document is known by its magic; anything else must at least look like XML somewhere
    // in its bytes.
    const bool isBinary = data.startsWith("bplist00");
    const bool looksXml = !isBinary && (data.contains("<plist") || data.trimmed().startsWith("<?xml"));
    if (!isBinary && !looksXml) {
        problem = QStringLiteral("Not a property list: neither XML nor binary");
        return std::nullopt;
    }
    // libplist takes the length as uint32_t, so a larger document could not be passed whole.
    if (static_cast<quint64>(data.size()) > std::numeric_limits<uint32_t>::max()) {
        problem = malformed(QStringLiteral("the document is larger than 4 GB"));
        return std::nullopt;
    }
    // The structural checks run on the raw bytes first, so libplist never builds a tree from a
    // document they refuse.
    if (auto reason = isBinary ? PlistStructure::checkBinary(data) : PlistStructure::checkXml(data)) {
        problem = malformed(*reason);
        return std::nullopt;
    }
    plist_t root = nullptr;
    if (isBinary)
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
    else
        plist_from_xml(data.constData(), static_cast<uint32_t>(data.size()), &root);
    if (!root) {
        problem = malformed(isBinary ? QStringLiteral("libplist could not read the binary document")
                                     : QStringLiteral("the XML document is not well formed"));
        return std::nullopt;
    }
    // guard frees the libplist tree once toVariant has copied it into Qt values.
    NodePtr guard(root);
    return toVariant(root, &problem);
}

QByteArray serialize(const QVariant &value, Format format)
{
    // root owns the tree that fromVariant built; the output buffer belongs to libplist and goes
    // back through its matching free function after it is copied.
    NodePtr root(fromVariant(value));
    char *out = nullptr;
    uint32_t len = 0;
    if (format == Format::Binary) {
        plist_to_bin(root.get(), &out, &len);
        QByteArray result(out, static_cast<qsizetype>(len));
        plist_to_bin_free(out);
        return result;
    }
    plist_to_xml(root.get(), &out, &len);
    QByteArray result(out, static_cast<qsizetype>(len));
    plist_to_xml_free(out);
    return result;
}

std::optional<QVariant> readFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Could not open ") + path + QStringLiteral(": ") + f.errorString();
        return std::nullopt;
    }
    // Checked before readAll, so an oversized file is never read into memory; parse repeats the
    // check for data that comes from elsewhere.
    if (static_cast<quint64>(f.size()) > std::numeric_limits<uint32_t>::max()) {
        if (error)
            *error = malformed(QStringLiteral("the document is larger than 4 GB"));
        return std::nullopt;
    }
    return parse(f.readAll(), error);
}

bool writeFile(const QString &path, const QVariant &value, Format format)
{
    // QSaveFile writes to a temporary file beside path, and path is replaced only when commit
    // succeeds; on an early return the old file stays as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray data = serialize(value, format);
    // A short write counts as a failure.
    if (f.write(data) != data.size())
        return false;
    return f.commit();
}

void removeStaleSaveFiles(const QString &path)
{
    const QFileInfo info(path);
    const QDir folder = info.absoluteDir();
    // A missing folder has nothing to clean.
    if (!folder.exists())
        return;
    // QSaveFile names its temporary file after the target (QTemporaryFile's
    // template "<name>.XXXXXX").
    const QRegularExpression leftover(QStringLiteral("^") + QRegularExpression::escape(info.fileName())
                                      + QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    // The name filter narrows the listing, and the pattern then keeps only entries with exactly
    // six letters or digits after the dot, so settings.plist.a1B2c3 is removed while
    // settings.plist.bak stays. Hidden and System include entries that a plain listing would skip.
    for (const QFileInfo &entry : folder.entryInfoList({info.fileName() + QStringLiteral(".*")},
                                                       QDir::Files | QDir::Hidden | QDir::System)) {
        // Symbolic links are never removed, even when their name matches.
        if (!entry.isSymLink() && leftover.match(entry.fileName()).hasMatch())
            QFile::remove(entry.absoluteFilePath());
    }
}

} // namespace Plist
