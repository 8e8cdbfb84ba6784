#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Checks of a property-list document made before libplist sees it, so that
// no document can abort the process, overflow the stack or make the library
// build more nodes than memory holds. Each check gives the reason a document
// is refused, or nothing when it may be parsed.
namespace PlistStructure {

// Containers inside containers: far beyond any real document.
constexpr int kMaximumDepth = 512;
// Nodes the parsed tree may hold.
constexpr std::uint64_t kMaximumNodes = 10'000'000;
// Nodes the parsed tree may hold beyond the document's own size. Without
// sharing the tree never has more nodes than the document has bytes; a
// binary document may share one object, a container too, from many places,
// and libplist copies it for each. Writers do share containers, but real
// documents stay far below this, while a few bytes that double at each
// level stop here, before libplist builds anything.
constexpr std::uint64_t kSharedNodeAllowance = 1'000'000;
// Bytes of string and data contents the parsed tree may hold beyond the
// document's own size, for strings that a binary document shares.
constexpr std::uint64_t kSharedContentAllowance = 16ull * 1024 * 1024;

// A binary document ("bplist00"): the trailer, the offset table, every
// object reachable from the top one (its type, its extent, its references),
// no reference cycle, no string holding a NUL character, and the depth,
// node count and content size of the tree that libplist would build.
// Linear in the document: each object is looked at once.
std::optional<QString> checkBinary(const QByteArray &data);

// An XML document: no NUL character anywhere (XML allows none), and no
// element nested deeper than the depth limit allows (the document element
// and a leaf element around kMaximumDepth containers).
std::optional<QString> checkXml(const QByteArray &data);

} // namespace PlistStructure
