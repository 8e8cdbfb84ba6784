/*
 * Checks raw property-list bytes before libplist sees them. checkBinary reads the binary trailer
 * and offset table, then walks the object graph from the top object with an explicit stack, using
 * describe for each object and recording in Visit what each finished object expands to. A shared
 * object is counted again for every reference to it, so a small document whose references fan out
 * into a huge tree is refused by the node and byte limits, and a reference back to a container
 * still open is refused as a cycle. checkXml only scans tags, to refuse NUL bytes and bound
 * element nesting. Both return a reason on refusal and nothing when the document may be parsed.
 */
#include "Platform/PlistStructure.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace PlistStructure {
namespace {

using u64 = std::uint64_t;

constexpr u64 kHeaderSize = 8;  // "bplist00"
constexpr u64 kTrailerSize = 32;

// Reads size bytes, most significant first; size is 1 to 8, so the value fits in 64 bits. For
// example, bytes 01 02 give 258.
u64 readBigEndian(const unsigned char *p, unsigned size)
{
    u64 value = 0;
    for (unsigned i = 0; i < size; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Clamps at UINT64_MAX, so a total that would overflow still exceeds every limit.
u64 saturatingAdd(u64 a, u64 b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

enum class Kind : std::uint8_t { Scalar, String, Array, Dict };

// What one object is and where its references are.
struct Object {
    Kind kind = Kind::Scalar;
    u64 content = 0;   // bytes of text or data it becomes (an upper bound)
    u64 references = 0; // where its object references begin
    u64 children = 0;   // how many references (a dictionary's keys and values)
};

// Reads the object at `offset`; everything it spans lies before `end`, the
// start of the offset table.
std::optional<QString> describe(const unsigned char *d, u64 offset, u64 end, unsigned refSize, Object &out)
{
    // Offsets come from the table and are not checked yet; everything below is measured against
    // end, which must lie after offset.
    if (offset < kHeaderSize || offset >= end)
        return QStringLiteral("an object offset (%1) points outside the objects").arg(offset);
    // The marker's high nibble is the type, and the low nibble is either a size exponent or a
    // count, with 0xF meaning that the count follows as an integer object.
    const unsigned marker = d[offset];
    const unsigned type = marker >> 4;
    const unsigned low = marker & 0x0F;
    u64 pos = offset + 1;
    const auto unsupported = [&] {
        return QStringLiteral("unsupported object type 0x%1 at offset %2")
            .arg(QString::number(marker, 16).rightJustified(2, QLatin1Char('0')))
            .arg(offset);
    };
    const auto truncated = [&] { return QStringLiteral("the object at offset %1 runs past the objects").arg(offset); };
    // pos never passes end here, so end - pos cannot underflow, and bytes is compared without
    // being added to pos.
    const auto fits = [&](u64 bytes) { return bytes <= end - pos; };

    switch (type) {
    case 0x0:
        // Only markers 0x08 and 0x09, the booleans, are accepted for type 0.
        if (low != 0x8 && low != 0x9)
            return unsupported();
        out = Object{};
        return std::nullopt;
    case 0x1: // integer of 2^low bytes
    case 0x2: // real of 2^low bytes
    case 0x3: // date: an 8-byte real
        // Accepts integers of 1 to 16 bytes, reals of 4 or 8 bytes, and 8-byte dates; for example,
        // marker 0x13 is an 8-byte integer.
        if ((type == 0x1 && low > 4) || (type == 0x2 && low != 2 && low != 3) || (type == 0x3 && low != 3))
            return unsupported();
        if (!fits(u64(1) << low))
            return truncated();
        out = Object{};
        return std::nullopt;
    case 0x8: // uid of low + 1 bytes
        // Only uids of 1, 2, 4 or 8 bytes are accepted.
        if (low != 0 && low != 1 && low != 3 && low != 7)
            return unsupported();
        if (!fits(low + 1))
            return truncated();
        out = Object{};
        return std::nullopt;
    case 0x4: // data
    case 0x5: // ASCII string
    case 0x6: // UTF-16 string
    case 0xA: // array
    case 0xD: { // dictionary
        u64 count = low;
        // Example: the bytes 0x5F 0x10 0x14 are an ASCII string whose count, read as the one byte
        // after int marker 0x10, is 20.
        if (low == 0xF) {
            if (!fits(1))
                return truncated();
            const unsigned intMarker = d[pos];
            // The length must be an integer of 1, 2, 4 or 8 bytes.
            if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3)
                return QStringLiteral("the object at offset %1 has a malformed length").arg(offset);
            const unsigned size = 1u << (intMarker & 0x0F);
            ++pos;
            if (!fits(size))
                return truncated();
            count = readBigEndian(d + pos, size);
            pos += size;
        }
        out = Object{};
        if (type == 0x4 || type == 0x5) {
            // Data and ASCII strings take count bytes, all of which must lie before end.
            if (!fits(count))
                return truncated();
            if (type == 0x5) {
                // A NUL in an ASCII string is refused here, before libplist could read the string
                // and assert on it.
                if (std::memchr(d + pos, 0, static_cast<size_t>(count)))
                    return QStringLiteral("a string holds a NUL character");
                out.kind = Kind::String;
            }
            out.content = count;
        } else if (type == 0x6) {
            // UTF-16 takes two bytes per unit; dividing avoids overflowing count * 2.
            if (count > (end - pos) / 2)
                return truncated();
            for (u64 i = 0; i < count; ++i) {
                // A unit is NUL only when both of its bytes are zero.
                if (d[pos + 2 * i] == 0 && d[pos + 2 * i + 1] == 0)
                    return QStringLiteral("a string holds a NUL character");
            }
            out.kind = Kind::String;
            out.content = count * 3; // UTF-8 takes at most three bytes per unit
        } else {
            const u64 perEntry = type == 0xD ? 2 : 1;
            // A dictionary holds count key references followed by count value references; dividing
            // keeps a huge count from overflowing the product.
            if (count > (end - pos) / refSize / perEntry)
                return truncated();
            out.kind = type == 0xD ? Kind::Dict : Kind::Array;
            out.references = pos;
            out.children = count * perEntry;
        }
        return std::nullopt;
    }
    default:
        return unsupported();
    }
}

// Per object, filled in as the walk reaches it.
struct Visit {
    // Open marks an object on the current stack, so meeting it again means a cycle; Done keeps the
    // object's totals for every later reference.
    enum State : std::uint8_t { Unseen, Open, Done };
    State state = Unseen;
    Kind kind = Kind::Scalar;
    std::uint16_t depth = 0; // containers on the deepest path below, itself included
    std::uint32_t nodes = 0; // saturates beyond the node limit
    u64 content = 0;
};

// A container whose references are being walked.
struct Frame {
    u64 object;
    Object shape;
    u64 next = 0;
    // nodes and content start from the container itself and grow as each reference finishes; a
    // depth of 1 counts just this container.
    u64 nodes = 1;
    u64 content = 0;
    unsigned depth = 1;
};

} // namespace

std::optional<QString> checkBinary(const QByteArray &data)
{
    const auto *d = reinterpret_cast<const unsigned char *>(data.constData());
    const u64 size = static_cast<u64>(data.size());
    // The header, at least one object byte and the 32-byte trailer are required: 41 bytes in all.
    if (size < kHeaderSize + 1 + kTrailerSize || std::memcmp(d, "bplist00", kHeaderSize) != 0)
        return QStringLiteral("the binary header or trailer is truncated");

    const unsigned char *trailer = d + size - kTrailerSize;
    // Trailer layout: byte 6 is the offset size and byte 7 the reference size, followed by the
    // big-endian object count, the top object's index and the offset table's position.
    const unsigned offsetSize = trailer[6];
    const unsigned refSize = trailer[7];
    const u64 objectCount = readBigEndian(trailer + 8, 8);
    const u64 top = readBigEndian(trailer + 16, 8);
    const u64 tableOffset = readBigEndian(trailer + 24, 8);
    const u64 trailerStart = size - kTrailerSize;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
        return QStringLiteral("the trailer names an integer size outside 1 to 8 bytes");
    // The table must start after the header, leaving room for at least one object byte, and must
    // end by the trailer.
    if (tableOffset <= kHeaderSize || tableOffset > trailerStart)
        return QStringLiteral("the offset table (at %1) lies outside the data").arg(tableOffset);
    // Divided, so objectCount * offsetSize cannot overflow.
    if (objectCount == 0 || objectCount > (trailerStart - tableOffset) / offsetSize)
        return QStringLiteral("the offset table of %1 objects does not fit in the data").arg(objectCount);
    if (top >= objectCount)
        return QStringLiteral("the top object (%1) is not in the offset table").arg(top);

    // The limits grow with the document's size, so a large document without sharing passes, while
    // a small one whose shared references multiply is refused.
    const u64 nodeLimit = std::min<u64>(kMaximumNodes, size + kSharedNodeAllowance);
    const u64 contentLimit = size + kSharedContentAllowance;
    const auto offsetOf = [&](u64 index) { return readBigEndian(d + tableOffset + index * offsetSize, offsetSize); };
    const auto tooMany = [&] {
        return QStringLiteral("shared objects expand to more than %1 nodes or %2 bytes").arg(nodeLimit).arg(contentLimit);
    };
    const auto tooDeep = [] { return QStringLiteral("containers nest more than %1 deep").arg(kMaximumDepth); };

    // One entry per object, indexed like the offset table.
    std::vector<Visit> visits(static_cast<size_t>(objectCount));
    std::vector<Frame> stack;

    // Looks at an object for the first time: scalars and strings are done at
    // once; a container is opened on the stack.
    const auto enter = [&](u64 index) -> std::optional<QString> {
        Object shape;
        if (auto problem = describe(d, offsetOf(index), tableOffset, refSize, shape))
            return problem;
        Visit &v = visits[index];
        v.kind = shape.kind;
        if (shape.kind == Kind::Scalar || shape.kind == Kind::String) {
            v.state = Visit::Done;
            v.nodes = 1;
            v.content = shape.content;
            if (v.content > contentLimit)
                return tooMany();
            return std::nullopt;
        }
        // The same bound as the conversion in Plist.cpp: at most kMaximumDepth containers are open
        // at once.
        if (stack.size() >= static_cast<size_t>(kMaximumDepth))
            return tooDeep();
        v.state = Visit::Open;
        stack.push_back(Frame{index, shape});
        return std::nullopt;
    };

    if (auto problem = enter(top))
        return problem;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        // All references are walked: store the totals, then fold them into the parent, just as a
        // finished child is folded in below.
        if (frame.next == frame.shape.children) {
            Visit &v = visits[frame.object];
            v.state = Visit::Done;
            v.depth = static_cast<std::uint16_t>(frame.depth);
            v.nodes = static_cast<std::uint32_t>(frame.nodes);
            v.content = frame.content;
            stack.pop_back();
            if (!stack.empty()) {
                Frame &parent = stack.back();
                parent.nodes = saturatingAdd(parent.nodes, v.nodes);
                parent.content = saturatingAdd(parent.content, v.content);
                // A parent is one level deeper than its deepest child; a child of depth 2 makes
                // the parent at least 3.
                parent.depth = std::max(parent.depth, 1u + v.depth);
                if (parent.nodes > nodeLimit || parent.content > contentLimit)
                    return tooMany();
                if (parent.depth > static_cast<unsigned>(kMaximumDepth))
                    return tooDeep();
            }
            continue;
        }
        const u64 slot = frame.next++;
        // The first half of a dictionary's references are its keys.
        const bool isKey = frame.shape.kind == Kind::Dict && slot < frame.shape.children / 2;
        const u64 child = readBigEndian(d + frame.shape.references + slot * refSize, refSize);
        if (child >= objectCount)
            return QStringLiteral("a reference (%1) points beyond the %2 objects of the offset table")
                .arg(child)
                .arg(objectCount);
        Visit &v = visits[child];
        // An Open object is an ancestor on the stack, so this reference closes a loop.
        if (v.state == Visit::Open)
            return QStringLiteral("objects refer to each other in a cycle");
        if (v.state == Visit::Unseen) {
            // A dictionary key must be a string before anything is opened.
            if (isKey) {
                Object shape;
                if (auto problem = describe(d, offsetOf(child), tableOffset, refSize, shape))
                    return problem;
                if (shape.kind != Kind::String)
                    return QStringLiteral("a dictionary key is not a string");
            }
            // enter either finishes a scalar or string at once or pushes a frame; a change in the
            // stack's size tells which happened.
            const u64 parentIndex = stack.size() - 1;
            if (auto problem = enter(child))
                return problem;
            if (stack.size() - 1 != parentIndex)
                continue; // a container: its references come first
        } else if (isKey && v.kind != Kind::String) {
            return QStringLiteral("a dictionary key is not a string");
        }
        // A finished object: add what it expands to.
        Frame &parent = stack.back();
        // A shared object adds its full totals for every reference to it; an array that refers ten
        // times to a 1000-node array counts 1 + 10 × 1000 = 10001 nodes.
        parent.nodes = saturatingAdd(parent.nodes, v.nodes);
        parent.content = saturatingAdd(parent.content, v.content);
        parent.depth = std::max(parent.depth, 1u + v.depth);
        if (parent.nodes > nodeLimit || parent.content > contentLimit)
            return tooMany();
        if (parent.depth > static_cast<unsigned>(kMaximumDepth))
            return tooDeep();
    }
    return std::nullopt;
}

std::optional<QString> checkXml(const QByteArray &data)
{
    // A NUL anywhere in the text is refused outright.
    if (data.contains('\0'))
        return QStringLiteral("the document holds a NUL character");
    // The document element and a leaf around the deepest container.
    const int elementLimit = kMaximumDepth + 2;
    const qsizetype size = data.size();
    int depth = 0;
    qsizetype i = 0;
    // Returns the index just past the terminator, or size when the terminator is missing, which
    // ends the scan.
    const auto skipPast = [&](const char *terminator, qsizetype from) {
        const qsizetype at = data.indexOf(terminator, from);
        return at < 0 ? size : at + static_cast<qsizetype>(std::strlen(terminator));
    };
    while (i < size) {
        i = data.indexOf('<', i);
        if (i < 0)
            break;
        const QByteArrayView rest = QByteArrayView(data).sliced(i);
        // Comments, CDATA sections, processing instructions and declarations never change the
        // depth.
        if (rest.startsWith("<!--"))
            i = skipPast("-->", i + 4);
        else if (rest.startsWith("<![CDATA["))
            i = skipPast("]]>", i + 9);
        else if (rest.startsWith("<?"))
            i = skipPast("?>", i + 2);
        else if (rest.startsWith("<!"))
            i = skipPast(">", i + 2);
        else if (rest.startsWith("</")) {
            // A closing tag lowers the depth, never below zero; tag names are not matched against
            // their opening tags.
            depth = std::max(0, depth - 1);
            i = skipPast(">", i + 2);
        } else {
            // An opening tag: its end is the first '>' outside quotes.
            char quote = 0;
            qsizetype j = i + 1;
            // A '>' inside a quoted attribute value does not end the tag.
            for (; j < size; ++j) {
                const char c = data[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= size)
                break; // unterminated: the parser refuses it
            // A self-closing tag such as <true/> adds no depth; <plist><dict><array> reaches a
            // depth of 3.
            if (data[j - 1] != '/' && ++depth > elementLimit)
                return QStringLiteral("elements nest more than %1 deep").arg(elementLimit);
            i = j + 1;
        }
    }
    return std::nullopt;
}

} // namespace PlistStructure
