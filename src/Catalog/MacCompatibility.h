#pragma once

#include "Platform/MachineFacts.h"

#include <QHashFunctions>
#include <QSet>
#include <QString>

#include <optional>

// Whether a macOS version can run on this Mac: compatible, incompatible
// with a reason the user reads unchanged, or unknown. The type also carries
// the operations that read this Mac's facts and decide a verdict from a
// version and its distribution file.
class MacCompatibility
{
public:
    enum class Kind { compatible, incompatible, unknown };

    // The three lists a distribution file's scripts carry.
    struct DistributionLists {
        QSet<QString> boardIDs;
        QSet<QString> deviceIDs; // upper case
        QSet<QString> unsupportedModels;
        bool operator==(const DistributionLists &) const = default;
    };

    MacCompatibility() = default; // unknown

    static MacCompatibility compatible() { return MacCompatibility(Kind::compatible, {}); }
    static MacCompatibility incompatible(const QString &reason) { return MacCompatibility(Kind::incompatible, reason); }
    static MacCompatibility unknown() { return MacCompatibility(Kind::unknown, {}); }

    Kind kind() const { return m_kind; }
    // The reason of an incompatible verdict; empty for the other cases.
    const QString &reason() const { return m_reason; }
    bool isCompatible() const { return m_kind == Kind::compatible; }
    bool isIncompatible() const { return m_kind == Kind::incompatible; }
    bool isUnknown() const { return m_kind == Kind::unknown; }

    bool operator==(const MacCompatibility &) const = default;

    // This Mac's facts, read on first use (one reader, the other callers
    // wait) and kept for the life of the process.
    static MachineFacts currentMachine();
    // Fresh facts of this Mac.
    static MachineFacts readMachine();
    // Replaces the facts currentMachine() gives (tests); with none, the next
    // use reads this Mac's facts again.
    static void setCurrentMachine(const std::optional<MachineFacts> &facts);

    // The lists of a distribution file's text, in one pass over it. `work`,
    // when given, receives how many characters were looked at.
    static DistributionLists parseDistribution(const QString &text, qsizetype *work = nullptr);
    static MacCompatibility evaluate(const QString &version, const std::optional<QString> &distribution,
                                     const MachineFacts &machine);

private:
    MacCompatibility(Kind kind, QString reason) : m_kind(kind), m_reason(std::move(reason)) {}

    Kind m_kind = Kind::unknown;
    QString m_reason;
};

size_t qHash(const MacCompatibility &value, size_t seed = 0) noexcept;
