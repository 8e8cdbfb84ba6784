// asr restore: copies a disk image's volume onto a mounted volume, which
// takes the image's volume name, with the progress lines of the real tool:
// "Restoring" for a file-by-file copy, two passes of "Replicating" for an
// APFS image, and then the name of the restored device (the container's
// physical store when the target was an APFS volume). asr imagescan: reads
// the whole image and prints its block-checksum dots.
#include "DiskutilWrite.h"
#include "Diskutil.h"
#include "Tools.h"
#include "World.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace macsim {

namespace {

int usage()
{
    err(QStringLiteral("Usage: asr restore --source <image> --target <volume> [--erase] [--noprompt] [--noverify]\n"
                       "       asr imagescan --source <image>\n"));
    return 1;
}

void dottedProgress(const QString &label)
{
    out(label == QLatin1String("Replicating") ? QStringLiteral("Replicating ") : QStringLiteral("\t%1  ").arg(label));
    for (int tenth = 1; tenth <= 10; ++tenth) {
        pause();
        out(QStringLiteral("....%1").arg(tenth * 10));
    }
    out(QStringLiteral("\n"));
}

// Reads every byte of the image, as the real scan checksums every block.
int imagescan(const World &world, const QStringList &arguments)
{
    QString source;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if ((a == QLatin1String("--source") || a == QLatin1String("-source")) && i + 1 < arguments.size())
            source = arguments[++i];
        else
            return usage();
    }
    if (source.isEmpty())
        return usage();
    const QString imageFile = world.hostPath(source);
    auto fail = [&](const QString &why) {
        err(QStringLiteral("asr: Couldn't scan the image \"%1\": %2\n").arg(source, why));
        return 1;
    };
    QFile file(imageFile);
    if (!QFileInfo(imageFile).isFile())
        return fail(QStringLiteral("No such file or directory"));
    if (!Image::readHeader(imageFile))
        return fail(QStringLiteral("image not recognized"));
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const qint64 size = file.size();
    out(QStringLiteral("\tBlock checksum: "));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 done = 0;
    for (int tenth = 1; tenth <= 10; ++tenth) {
        const qint64 until = size * tenth / 10;
        while (done < until) {
            const qint64 n = file.read(buffer.data(), std::min<qint64>(buffer.size(), until - done));
            if (n <= 0) {
                out(QStringLiteral("\n"));
                return fail(QStringLiteral("Input/output error"));
            }
            done += n;
        }
        pause();
        out(QStringLiteral("....%1").arg(tenth * 10));
    }
    out(QStringLiteral("\nasr: Successfully scanned image \"%1\"\n").arg(source));
    return 0;
}

} // namespace

int asrMain(const World &world, const QStringList &arguments)
{
    if (!arguments.isEmpty() && arguments.first() == QLatin1String("imagescan"))
        return imagescan(world, arguments);
    if (arguments.isEmpty() || arguments.first() != QLatin1String("restore"))
        return usage();
    QString source;
    QString target;
    bool erase = false;
    bool verify = true;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if ((a == QLatin1String("--source") || a == QLatin1String("-source")) && i + 1 < arguments.size())
            source = arguments[++i];
        else if ((a == QLatin1String("--target") || a == QLatin1String("-target")) && i + 1 < arguments.size())
            target = arguments[++i];
        else if (a == QLatin1String("--erase") || a == QLatin1String("-erase"))
            erase = true;
        else if (a == QLatin1String("--noverify") || a == QLatin1String("-noverify"))
            verify = false;
        else if (a == QLatin1String("--noprompt") || a == QLatin1String("-noprompt"))
            continue;
        else
            return usage();
    }
    if (source.isEmpty() || target.isEmpty())
        return usage();
    if (!runsAsAdministrator()) {
        err(QStringLiteral("asr: restore must be run as root\n"));
        return 1;
    }

    const State state = world.read();
    const auto id = resolveDevice(world, state, target);
    const State::Found found = id ? state.find(*id) : State::Found{};
    if (!found.volume || found.volume->mountPoint.isEmpty()) {
        err(QStringLiteral("\tValidating target...\nasr: Couldn't find a volume at %1\n").arg(target));
        return 1;
    }
    out(QStringLiteral("\tValidating target...done\n"));
    const QString imageFile = world.hostPath(source);
    const auto header = Image::readHeader(imageFile);
    if (!header) {
        err(QStringLiteral("\tValidating source...\nasr: Couldn't open the source image %1: %2\n")
                .arg(source, QFileInfo::exists(imageFile) ? QStringLiteral("image not recognized")
                                                          : QStringLiteral("No such file or directory")));
        return 1;
    }
    out(QStringLiteral("\tValidating source...done\n"));
    pause();
    out(QStringLiteral("\tRetrieving scan information...done\n"));
    const qint64 capacity = found.partition ? found.partition->size : found.disk->size;
    if (capacity < QFileInfo(imageFile).size()) {
        err(QStringLiteral("\tValidating sizes...\nasr: The target volume is too small for the source image\n"));
        return 1;
    }
    out(QStringLiteral("\tValidating sizes...done\n"));
    if (!erase) {
        err(QStringLiteral("asr: A file-copy restore needs --erase on this Mac\n"));
        return 1;
    }

    QString why;
    const auto erased = eraseVolume(world, *id, header->volumeName, QStringLiteral("hfs"), &why);
    if (!erased) {
        err(QStringLiteral("asr: Couldn't erase the target: %1\n").arg(why));
        return 1;
    }
    const bool replicates = header->filesystem == QLatin1String("APFS");
    if (replicates) {
        dottedProgress(QStringLiteral("Replicating"));
        dottedProgress(QStringLiteral("Replicating"));
    } else {
        dottedProgress(QStringLiteral("Restoring"));
    }
    if (!Image::extract(imageFile, world.hostPath(erased->mountPoint), &why)) {
        err(QStringLiteral("asr: Restore failed: %1\n").arg(why));
        return 1;
    }
    if (verify)
        dottedProgress(QStringLiteral("Verifying"));
    out(QStringLiteral("Restored target device is /dev/%1.\n").arg(erased->id));
    out(QStringLiteral("\tRemounting target volume...done\n"));
    out(QStringLiteral("Restore completed successfully.\n"));
    return 0;
}

} // namespace macsim
