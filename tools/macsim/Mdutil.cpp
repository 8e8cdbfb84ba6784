// mdutil -i on|off: switches Spotlight indexing of a volume. The simulated
// Mac indexes nothing; the stand-in checks what the real tool checks and
// answers as it does.
#include "DiskutilWrite.h"
#include "Diskutil.h"
#include "Tools.h"
#include "World.h"

namespace macsim {

int mdutilMain(const World &world, const QStringList &arguments)
{
    if (arguments.size() < 3 || arguments[0] != QLatin1String("-i")
        || (arguments[1] != QLatin1String("on") && arguments[1] != QLatin1String("off"))) {
        err(QStringLiteral("Usage: mdutil -i (on|off) volumepath ...\n"));
        return 1;
    }
    const bool on = arguments[1] == QLatin1String("on");
    const State state = world.read();
    int status = 0;
    for (const QString &path : arguments.mid(2)) {
        out(path + QStringLiteral(":\n"));
        if (!resolveDevice(world, state, path)) {
            out(QStringLiteral("\tError: invalid operation.\n"));
            status = 1;
        } else if (!runsAsAdministrator()) {
            out(QStringLiteral("\tError: unable to perform operation.  (-400)\n"));
            status = 1;
        } else {
            out(on ? QStringLiteral("\tIndexing enabled.\n") : QStringLiteral("\tIndexing disabled.\n"));
        }
    }
    return status;
}

} // namespace macsim
