// hdiutil verify: reads a disk image back and checks it. The simulated
// image format has no checksum of its own, so the stand-in checks what can
// break: the image is recognised, no part is cut off, and every file of its
// volume reads back. With -puppetstrings its progress is "PERCENT:" lines.
#include "DiskutilWrite.h"
#include "Tools.h"
#include "World.h"

#include <QFileInfo>
#include <QTemporaryDir>

namespace macsim {

int hdiutilVerify(const World &world, const QStringList &arguments)
{
    bool puppetStrings = false;
    bool quiet = false;
    QString image;
    for (const QString &a : arguments) {
        if (a == QLatin1String("-puppetstrings"))
            puppetStrings = true;
        else if (a == QLatin1String("-quiet"))
            quiet = true;
        else if (a.startsWith(QLatin1Char('-')) || !image.isEmpty()) {
            err(QStringLiteral("Usage: hdiutil verify [-puppetstrings] [-quiet] <image>\n"));
            return 1;
        } else
            image = a;
    }
    if (image.isEmpty()) {
        err(QStringLiteral("Usage: hdiutil verify [-puppetstrings] [-quiet] <image>\n"));
        return 1;
    }
    const QString file = world.hostPath(image);
    if (!QFileInfo::exists(file)) {
        err(QStringLiteral("hdiutil: verify failed - No such file or directory\n"));
        return 1;
    }
    auto percent = [&](double value) {
        if (puppetStrings)
            out(QStringLiteral("PERCENT:%1\n").arg(value, 0, 'f', 6));
    };
    percent(-1);
    if (!quiet && !puppetStrings)
        out(QStringLiteral("Checksumming %1…\n").arg(QFileInfo(file).fileName()));
    QTemporaryDir scratch;
    QString why;
    bool ok = scratch.isValid();
    for (int tenth = 0; ok && tenth <= 10; ++tenth) {
        if (tenth == 5)
            ok = Image::extract(file, scratch.path(), &why);
        percent(tenth * 10.0);
        if (tenth < 10)
            pause();
    }
    if (!ok) {
        err(QStringLiteral("hdiutil: verify failed - %1\n")
                .arg(why == QLatin1String("image not recognized") ? why : QStringLiteral("corrupt image")));
        return 1;
    }
    if (!quiet)
        out(QStringLiteral("hdiutil: verify: checksum of \"%1\" is VALID\n").arg(image));
    return 0;
}

} // namespace macsim
