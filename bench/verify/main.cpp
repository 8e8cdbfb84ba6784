// Chunklist verification against the standard tools, side by side in one
// run: makes a package of the given size and its chunklist, verifies it
// with the application's code, then hashes the same file with
// `openssl dgst -sha256` and `sha256sum`.
//
// usage: bench_verify [size MiB = 2048] [chunk MiB = 10] [folder = temp] [runs = 3]

#include "Catalog/IntegrityVerifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

struct Made {
    QByteArray chunklist;
    qint64 size = 0;
};

// Writes `size` pseudo-random bytes and the chunklist of chunkSize chunks.
Made makePackage(const QString &path, qint64 size, qint64 chunkSize)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QByteArray records;
    quint64 state = 0x9e3779b97f4a7c15ull;
    QByteArray block(8 * kMiB, Qt::Uninitialized);
    EVP_MD_CTX *hash = EVP_MD_CTX_new();
    qint64 written = 0;
    qint64 inChunk = 0;
    quint64 count = 0;
    const auto finishChunk = [&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(hash, digest, &length);
        char sizeField[4];
        qToLittleEndian<quint32>(quint32(inChunk), sizeField);
        records.append(sizeField, 4).append(reinterpret_cast<const char *>(digest), int(length));
        ++count;
        inChunk = 0;
    };
    EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
    while (written < size) {
        const qint64 n = std::min<qint64>(block.size(), size - written);
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qint64 i = 0; i < n / 8 + 1 && i < block.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        if (file.write(block.constData(), n) != n)
            return {};
        qint64 at = 0;
        while (at < n) {
            const qint64 take = std::min(n - at, chunkSize - inChunk);
            EVP_DigestUpdate(hash, block.constData() + at, size_t(take));
            at += take;
            inChunk += take;
            if (inChunk == chunkSize) {
                finishChunk();
                EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
            }
        }
        written += n;
    }
    if (inChunk > 0)
        finishChunk();
    EVP_MD_CTX_free(hash);
    file.close();

    QByteArray header(36, '\0');
    header.replace(0, 4, "CNKL");
    header[4] = 36;
    header[8] = 1;
    header[9] = 1; // SHA-256 records
    qToLittleEndian<quint64>(count, header.data() + 12);
    qToLittleEndian<quint64>(36, header.data() + 20);
    qToLittleEndian<quint64>(36 + 36 * count, header.data() + 28);
    return {header + records, size};
}

double runTool(const QString &program, const QStringList &arguments, bool *ok)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    *ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const qint64 sizeMiB = args.value(0, "2048").toLongLong();
    const qint64 chunkMiB = args.value(1, "10").toLongLong();
    const QString folder = args.value(2, QDir::tempPath());
    const int runs = std::max(1, args.value(3, "3").toInt());
    if (sizeMiB <= 0 || chunkMiB <= 0 || chunkMiB >= 4096) {
        std::fprintf(stderr, "usage: bench_verify [size MiB] [chunk MiB < 4096] [folder] [runs]\n");
        return 2;
    }

    const QString path = QDir(folder).filePath(QStringLiteral("bench-chunklist-%1.pkg").arg(QCoreApplication::applicationPid()));
    std::printf("making %lld MiB in %lld MiB chunks at %s\n", sizeMiB, chunkMiB, qPrintable(path));
    const Made made = makePackage(path, sizeMiB * kMiB, chunkMiB * kMiB);
    if (made.size == 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    const auto chunks = IntegrityVerifier::parseChunklist(made.chunklist);
    if (!chunks) {
        std::fprintf(stderr, "the chunklist does not parse\n");
        QFile::remove(path);
        return 1;
    }
    std::printf("%lld chunks, %d hashing threads at most\n", qlonglong(chunks->size()),
                IntegrityVerifier::detail::verifyThreadCount());

    std::vector<double> verify, openssl, sha256sum;
    bool allOk = true;
    for (int run = 1; run <= runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto result = IntegrityVerifier::verifyChunklist(QUrl::fromLocalFile(path), *chunks, nullptr, {});
        verify.push_back(double(timer.nsecsElapsed()) / 1e9);
        if (!result.isVerified()) {
            std::fprintf(stderr, "verification failed: %s\n", qPrintable(result.detail));
            allOk = false;
        }
        bool ok = false;
        openssl.push_back(runTool("openssl", {"dgst", "-sha256", path}, &ok));
        allOk = allOk && ok;
        sha256sum.push_back(runTool("sha256sum", {path}, &ok));
        allOk = allOk && ok;
        std::printf("run %d: verify %.3f s   openssl dgst -sha256 %.3f s   sha256sum %.3f s\n", run, verify.back(),
                    openssl.back(), sha256sum.back());
    }
    QFile::remove(path);

    const double mib = double(sizeMiB);
    const double v = *std::min_element(verify.begin(), verify.end());
    const double o = *std::min_element(openssl.begin(), openssl.end());
    const double s = *std::min_element(sha256sum.begin(), sha256sum.end());
    std::printf("\nbest of %d runs over %lld MiB:\n", runs, sizeMiB);
    std::printf("  verify (chunklist)     %8.3f s  %8.0f MiB/s\n", v, mib / v);
    std::printf("  openssl dgst -sha256   %8.3f s  %8.0f MiB/s  verify is %.2fx as fast\n", o, mib / o, o / v);
    std::printf("  sha256sum              %8.3f s  %8.0f MiB/s  verify is %.2fx as fast\n", s, mib / s, s / v);
    if (!allOk) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    return 0;
}
