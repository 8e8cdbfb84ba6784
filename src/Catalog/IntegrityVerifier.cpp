/*
 * Verifies a downloaded package against published integrity data: either a chunklist of sized
 * SHA-256 chunks, or one SHA-1 digest of the whole file. The public entry points open the file
 * through OpenFile and build a progress callback that posts percentage text to the download's row
 * on the main thread. They then hand the descriptor to the hashing code, which gets its OpenSSL
 * digests through Algorithm and DigestContext. verifyChunks shares the chunks among up to eight
 * threads. These threads share an index counter, a lowest-failure marker and a mutex-guarded state
 * vector, while the calling thread reads those states in chunk order. fetchChunklist downloads the
 * list on the calling thread with its own event loop, a size cap and a deadline, and
 * parseChunklist turns the bytes into chunks.
 */
#include "Catalog/IntegrityVerifier.h"

#include "Catalog/DownloadManager.h"
#include "Platform/Dispatch.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace IntegrityVerifier {
namespace {

// The fixed header: parseChunklist reads the tag at byte 0, byte 9, the record count at byte 12
// and the records' offset at byte 20.
constexpr qsizetype kHeaderSize = 36;
// Each record is a 4-byte little-endian chunk size followed by a 32-byte SHA-256 digest, 36 bytes
// in all.
constexpr quint64 kRecordSize = 36;
constexpr qsizetype kDigestSize = 32;
// Each hashing thread reads a chunk in blocks of this size, however large
// the chunklist says the chunk is.
constexpr size_t kChunkReadBlock = 4 * 1024 * 1024;
// Whole-file SHA-1 hashing reads sequentially on one thread, so it uses larger blocks than a chunk
// worker.
constexpr size_t kSHA1ReadBlock = 8 * 1024 * 1024;
// Upper bound on hashing threads; verifyThreadCount clamps the core count to it.
constexpr int kMaxVerifyThreads = 8;

const QString &couldNotOpen()
{
    static const QString text = QStringLiteral("Couldn't open the downloaded file");
    return text;
}

// Owns one OpenSSL digest context; a worker re-initialises it for every chunk it hashes instead of
// making a new one.
struct DigestContext {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
    DigestContext() = default;
    DigestContext(const DigestContext &) = delete;
    DigestContext &operator=(const DigestContext &) = delete;
};

// An algorithm fetched once per verification: implicit fetches on every
// initialisation contend for a lock between the hashing threads.
struct Algorithm {
    EVP_MD *fetched = nullptr;
    const EVP_MD *md = nullptr;
    // Uses the explicitly fetched implementation when OpenSSL 3 gives one, and otherwise the
    // built-in fallback.
    explicit Algorithm(const char *name, const EVP_MD *fallback)
    {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
        fetched = EVP_MD_fetch(nullptr, name, nullptr);
#else
        Q_UNUSED(name);
#endif
        md = fetched ? fetched : fallback;
    }
    ~Algorithm()
    {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
        EVP_MD_free(fetched);
#endif
    }
    Algorithm(const Algorithm &) = delete;
    Algorithm &operator=(const Algorithm &) = delete;
};

class OpenFile
{
public:
    // A URL that is not a local file gives an empty path and leaves the descriptor at -1, so the
    // callers fail with couldNotOpen.
    explicit OpenFile(const QUrl &url)
    {
        const QByteArray path = QFile::encodeName(url.toLocalFile());
        if (!path.isEmpty())
            m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    }
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd); // a failure to close changes nothing
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The size from fstat, or nothing when fstat fails; verifyChunks then skips its size check,
    // and verifySHA1 reports no progress.
    std::optional<quint64> size() const
    {
        struct stat info {};
        if (::fstat(m_fd, &info) != 0)
            return std::nullopt;
        return quint64(info.st_size);
    }

private:
    int m_fd = -1;
};

// Gives an empty function for a null manager, and every caller tests it before calling. The text
// is built on the hashing thread; only the row update is posted to the main thread, behind a
// QPointer so a destroyed manager is not touched.
detail::ProgressFunction rowProgress(DownloadManager *downloadManager, const QString &downloadId)
{
    if (!downloadManager)
        return {};
    QPointer<DownloadManager> manager(downloadManager);
    return [manager, downloadId](int percent) {
        Dispatch::main([manager, downloadId, text = progressText(percent)] {
            if (DownloadManager::live(manager))
                manager->updateState(downloadId, [&text](DownloadState &state) {
                    // A row that is no longer finishing belongs to another
                    // transfer (cancelled and started again).
                    if (state.isFinishing)
                        state.statusMessage = text;
                });
        });
    };
}

// Positioned read that retries when a signal interrupts it. An offset too large for off_t reads as
// 0 bytes, which the chunk worker treats as the file ending early.
ssize_t readAt(int fd, char *buffer, size_t length, quint64 position)
{
    if (position > quint64(std::numeric_limits<off_t>::max()))
        return 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, length, off_t(position));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Sequential read that retries on EINTR; 0 means the end of the file and a negative value means an
// error.
ssize_t readNext(int fd, char *buffer, size_t length)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, length);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// A chunk's outcome as seen by the consuming thread. It is pending until a worker finishes the
// chunk, good when the digest matched, endedEarly when a read gave no bytes, and mismatch on a
// wrong digest. It is abandoned when a lower chunk had already failed or the check was stopped.
enum class ChunkState : quint8 { pending, good, endedEarly, mismatch, abandoned };

} // namespace

QString progressText(int percent)
{
    return QStringLiteral("Verifying download integrity — %1%").arg(percent);
}

std::optional<QList<Chunk>> parseChunklist(const QByteArray &data)
{
    if (data.size() < kHeaderSize)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    // The data must start with the four-byte tag and hold 1 at byte 9; anything else is not a
    // chunklist.
    if (std::memcmp(bytes, "CNKL", 4) != 0 || bytes[9] != 1)
        return std::nullopt;

    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max());
    const quint64 count = qFromLittleEndian<quint64>(bytes + 12);
    const quint64 offset = qFromLittleEndian<quint64>(bytes + 20);
    // Both fields must fit in qint64; with the division check below, kRecordSize * count cannot
    // overflow before the records' end is compared with the data size.
    if (count > largest || offset > largest)
        return std::nullopt;
    if (count < 1 || offset < quint64(kHeaderSize))
        return std::nullopt;
    if (count > largest / kRecordSize)
        return std::nullopt;
    const quint64 span = kRecordSize * count;
    if (span > largest - offset)
        return std::nullopt;
    // Example: count 3 and offset 36 give span 108 and end 144. Data shorter than 144 bytes is
    // refused; longer data is accepted and its tail ignored.
    const quint64 end = offset + span;
    if (end > quint64(data.size()))
        return std::nullopt;

    QList<Chunk> chunks;
    chunks.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i) {
        const uchar *record = bytes + offset + kRecordSize * i;
        Chunk chunk;
        chunk.size = qFromLittleEndian<quint32>(record);
        chunk.sha256 = QByteArray(reinterpret_cast<const char *>(record + 4), kDigestSize);
        chunks.append(std::move(chunk));
    }
    return chunks;
}

std::optional<QByteArray> fetchChunklist(const QUrl &url)
{
    return detail::fetchChunklist(url, 60000, 30000, kMaxChunklistBytes);
}

Result verifyChunklist(const QUrl &fileURL, const QList<Chunk> &chunks, DownloadManager *downloadManager,
                       const QString &downloadId)
{
    const OpenFile file(fileURL);
    if (!file.isOpen())
        return Result::failed(couldNotOpen());
    return detail::verifyChunks(file.fd(), file.size(), chunks, rowProgress(downloadManager, downloadId));
}

Result verifySHA1(const QUrl &fileURL, const QString &expectedSHA1, DownloadManager *downloadManager,
                  const QString &downloadId)
{
    const OpenFile file(fileURL);
    if (!file.isOpen())
        return Result::failed(couldNotOpen());
    const detail::ProgressFunction progress = rowProgress(downloadManager, downloadId);
    // An unknown size counts as 0, which turns progress off instead of dividing by zero.
    const double size = double(file.size().value_or(0));

    const Algorithm sha1("SHA1", EVP_sha1());
    DigestContext hash;
    EVP_DigestInit_ex(hash.context, sha1.md, nullptr);
    // One block, reused for every read.
    const std::unique_ptr<char[]> block(new char[kSHA1ReadBlock]);
    quint64 bytesRead = 0;
    // Empty until the first report, so 0% is reported too; after that a percentage goes out only
    // when it changes. For example, a 200-byte file read as 100 and then 100 bytes reports 50 and
    // then 100.
    std::optional<int> lastReported;
    for (;;) {
        const ssize_t n = readNext(file.fd(), block.get(), kSHA1ReadBlock);
        if (n <= 0)
            break; // the end, or a read error: the digest then cannot match
        EVP_DigestUpdate(hash.context, block.get(), size_t(n));
        bytesRead += quint64(n);
        if (size > 0) {
            const int percent = int(double(bytesRead) / size * 100);
            if (percent != lastReported) {
                lastReported = percent;
                if (progress)
                    progress(percent);
            }
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(hash.context, digest, &digestLength);
    const QString hex = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), int(digestLength)).toHex());
    // toHex gives lower-case digits, so lowering the expected text makes the comparison ignore
    // letter case.
    if (hex == expectedSHA1.toLower())
        return Result::verified(QStringLiteral("SHA-1"));
    return Result::failed(QStringLiteral("The file's SHA-1 doesn't match Apple's"));
}

namespace detail {

int verifyThreadCount()
{
    // hardware_concurrency may return 0 when the count is unknown, and the clamp raises that to 1.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(int(cores), 1, kMaxVerifyThreads);
}

Result verifyChunks(int fd, std::optional<quint64> fileSize, const QList<Chunk> &chunks,
                    const ProgressFunction &progress)
{
    const size_t count = size_t(chunks.size());
    // offsets[i] is where chunk i starts, and offsets[count] is the sum of all sizes. For example,
    // sizes 10, 20 and 5 give 0, 10, 30 and 35, and a total of 35.
    std::vector<quint64> offsets(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
        offsets[i + 1] = offsets[i] + chunks[qsizetype(i)].size;
    const quint64 total = offsets[count];

    // The size check comes first, so a short or long file fails at once.
    if (fileSize && *fileSize != total)
        return Result::failed(QStringLiteral("The file is %1 bytes but Apple lists %2").arg(*fileSize).arg(total));
    if (count == 0)
        return Result::verified(QStringLiteral("SHA-256 chunklist"));

    // Chunks are independent: threads take them in order and hash each in
    // bounded reads; this thread reads their states in chunk order, so the
    // verdict and the progress are those of one chunk after the other.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChunkState> states(count, ChunkState::pending);
    std::atomic<size_t> next{0};
    // The lowest chunk known to fail; later chunks need no hashing.
    std::atomic<size_t> firstFailure{count};
    std::atomic<bool> stop{false};

    const Algorithm sha256("SHA256", EVP_sha256());

    const auto worker = [&] {
        const std::unique_ptr<char[]> block(new char[kChunkReadBlock]);
        DigestContext hash;
        for (;;) {
            // Indices are handed out in increasing order, so every chunk below a taken one has
            // been taken as well. The consumer can therefore wait on each chunk in turn up to the
            // lowest failure. A chunk above the known failure is never started and stays pending,
            // but the consumer stops before reaching it.
            const size_t index = next.fetch_add(1);
            if (index >= count || index > firstFailure.load() || stop.load())
                return;
            const Chunk &chunk = chunks[qsizetype(index)];
            ChunkState state = ChunkState::good;
            EVP_DigestInit_ex(hash.context, sha256.md, nullptr);
            quint64 position = offsets[index];
            quint64 remaining = chunk.size;
            while (remaining > 0) {
                // Checked before each block, so a long chunk stops early once a lower chunk fails
                // or the consumer has finished.
                if (stop.load() || firstFailure.load() < index) {
                    state = ChunkState::abandoned;
                    break;
                }
                const size_t want = size_t(std::min<quint64>(remaining, kChunkReadBlock));
                const ssize_t n = readAt(fd, block.get(), want, position);
                if (n <= 0) {
                    state = ChunkState::endedEarly;
                    break;
                }
                EVP_DigestUpdate(hash.context, block.get(), size_t(n));
                position += quint64(n);
                remaining -= quint64(n);
            }
            if (state == ChunkState::good) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_DigestFinal_ex(hash.context, digest, &length);
                if (QByteArray::fromRawData(reinterpret_cast<const char *>(digest), int(length)) != chunk.sha256)
                    state = ChunkState::mismatch;
            }
            if (state == ChunkState::endedEarly || state == ChunkState::mismatch) {
                size_t known = firstFailure.load();
                // Lowers firstFailure to this index unless another thread has already stored a
                // lower one; a failed exchange reloads the current value and tests again.
                while (index < known && !firstFailure.compare_exchange_weak(known, index)) {
                }
            }
            {
                std::lock_guard lock(mutex);
                states[index] = state;
            }
            // Notified outside the lock; the consumer checks its predicate again under the mutex,
            // so no update is lost.
            changed.notify_all();
        }
    };

    // Never more threads than chunks. If creating a thread throws, the threads already started
    // carry all the work.
    const int threadCount = int(std::min<size_t>(size_t(verifyThreadCount()), count));
    std::vector<std::thread> threads;
    threads.reserve(size_t(threadCount));
    for (int i = 0; i < threadCount; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error &) {
            break;
        }
    }
    // With no thread at all, the worker runs to the end here, so every state is set before the
    // loop below waits on it.
    if (threads.empty())
        worker(); // no thread to be had: hash every chunk here

    Result result = Result::verified(QStringLiteral("SHA-256 chunklist"));
    std::optional<quint64> lastReported;
    for (size_t index = 0; index < count; ++index) {
        ChunkState state;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return states[index] != ChunkState::pending; });
            state = states[index];
        }
        const quint64 n = index + 1;
        if (state == ChunkState::endedEarly) {
            result = Result::failed(QStringLiteral("The file ended early at chunk %1 of %2").arg(n).arg(count));
            break;
        }
        if (state != ChunkState::good) {
            // A chunk is abandoned only after an earlier one failed, which
            // this loop meets first; a mismatch ends it here.
            result = Result::failed(QStringLiteral("Chunk %1 of %2 doesn't match Apple's checksum").arg(n).arg(count));
            break;
        }
        // Example: with 3 chunks the reports are 33, 66 and 100.
        const quint64 percent = n * 100 / count;
        if (percent != lastReported) {
            lastReported = percent;
            if (progress)
                progress(int(percent));
        }
    }
    // Tells workers still hashing later chunks to abandon them, then joins every thread before the
    // shared state on this stack goes away.
    stop.store(true);
    for (std::thread &thread : threads)
        thread.join();
    return result;
}

std::optional<QByteArray> fetchChunklist(const QUrl &url, int waitMilliseconds, int requestTimeoutMilliseconds,
                                         qint64 maxBytes)
{
    // A session of its own, with nothing kept after it (no cache, cookies
    // only in memory), living on the calling thread.
    QEventLoop loop;
    QNetworkAccessManager session;
    QNetworkRequest request(url);
    // The transfer timeout ends a stalled transfer; the deadline timer separately bounds the whole
    // wait.
    request.setTransferTimeout(requestTimeoutMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 alone, as the transfers and the catalog ask for.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QNetworkReply *reply = session.get(request);
    QByteArray body;
    bool tooLarge = false;
    // Aborting makes the reply finish, which quits the loop; tooLarge keeps the partial body from
    // being returned.
    const auto refuse = [&] {
        tooLarge = true;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Refuses the transfer on its declared length, before any of the body arrives.
        if (length.isValid() && length.toLongLong() > maxBytes)
            refuse();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        body += reply->readAll();
        if (body.size() > maxBytes)
            refuse();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(waitMilliseconds);

    // Runs the loop only while the reply is unfinished; the loop ends on finished or at the
    // deadline, whichever comes first.
    if (!reply->isFinished())
        loop.exec();

    std::optional<QByteArray> result;
    if (reply->isFinished() && !tooLarge && reply->error() == QNetworkReply::NoError) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() >= 200 && status.toInt() <= 299) {
            // Takes bytes still buffered after the last readyRead, then applies the limit once
            // more.
            body += reply->readAll();
            if (body.size() <= maxBytes)
                result = body;
        }
    }
    // The deadline passed before the reply finished.
    if (!reply->isFinished()) {
        // Whatever arrives after the wait has ended changes nothing.
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
    }
    // The reply is deleted before the session that made it, which is destroyed when the function
    // returns.
    delete reply;
    return result;
}

} // namespace detail

} // namespace IntegrityVerifier
