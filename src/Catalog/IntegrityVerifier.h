#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class DownloadManager;

// Checks a downloaded installer package against Apple's integrity data: a
// chunklist (consecutive chunks, each with its length and SHA-256 digest)
// or, for older entries, a SHA-1 digest of the whole package.
namespace IntegrityVerifier {

struct Chunk {
    quint32 size = 0;
    QByteArray sha256; // 32 bytes
    bool operator==(const Chunk &) const = default;
};

struct Result {
    enum class Status { verified, failed };
    Status status = Status::failed;
    // On success the method ("SHA-256 chunklist" or "SHA-1"), on failure
    // what failed.
    QString detail;

    static Result verified(const QString &detail) { return {Status::verified, detail}; }
    static Result failed(const QString &detail) { return {Status::failed, detail}; }
    bool isVerified() const { return status == Status::verified; }
    bool operator==(const Result &) const = default;
};

// A fetched chunklist larger than this is refused: a package of many
// gigabytes needs well under a megabyte of records.
constexpr qint64 kMaxChunklistBytes = 16 * 1024 * 1024;

// The chunks in file order, or nothing when the data is not a chunklist.
std::optional<QList<Chunk>> parseChunklist(const QByteArray &data);

// The bytes of the chunklist at url, or nothing (HTTP status outside 200 to
// 299, transport error, more than kMaxChunklistBytes, no answer within 60
// seconds). Blocks the calling thread; never call it on the main thread.
std::optional<QByteArray> fetchChunklist(const QUrl &url);

// Verifies the package chunk by chunk. The manager and id only receive the
// progress ("Verifying download integrity — <p>%" as the row's status, on
// the main thread); a null manager shows nothing. Blocks while it reads.
Result verifyChunklist(const QUrl &fileURL, const QList<Chunk> &chunks, DownloadManager *downloadManager,
                       const QString &downloadId);

// Verifies the whole package against a SHA-1 digest given as hexadecimal
// text in either letter case. Progress as above. Blocks while it reads.
Result verifySHA1(const QUrl &fileURL, const QString &expectedSHA1, DownloadManager *downloadManager,
                  const QString &downloadId);

// The row's status text for a whole percentage.
QString progressText(int percent);

// The working parts, open to tests and benchmarks.
namespace detail {

// Receives each whole percentage, in order, on the verifying thread.
using ProgressFunction = std::function<void(int percent)>;

// Verifies the chunks against the open file descriptor `fd`. `fileSize` is
// the file's size attribute, or nothing when it could not be read. Chunks
// are hashed on several threads in bounded reads; the verdict and the
// progress are those of a check of one chunk after the other.
Result verifyChunks(int fd, std::optional<quint64> fileSize, const QList<Chunk> &chunks,
                    const ProgressFunction &progress);

// How many threads verifyChunks uses at most.
int verifyThreadCount();

std::optional<QByteArray> fetchChunklist(const QUrl &url, int waitMilliseconds, int requestTimeoutMilliseconds,
                                         qint64 maxBytes);

} // namespace detail

} // namespace IntegrityVerifier
