// The simulated Mac's tools: one program that acts as diskutil, hdiutil,
// sudo and the others according to the name it is called by, plus the
// `macsim` verbs that make and change simulated Macs for tests and the demo.
#include "DiskutilWrite.h"
#include "QemuImg.h"
#include "Tools.h"
#include "World.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace macsim {

namespace {

// Add a tool here (and its source file) to have it dispatched and installed.
constexpr std::array kTools = {
    Tool{"diskutil", "/usr/sbin", diskutilMain},
    Tool{"hdiutil", "/usr/bin", hdiutilMain},
    Tool{"sudo", "/usr/bin", sudoMain},
    Tool{"installer", "/usr/sbin", installerMain},
    Tool{"pkgutil", "/usr/sbin", pkgutilMain},
    Tool{"osascript", "/usr/bin", osascriptMain},
    Tool{"codesign", "/usr/bin", codesignMain},
    Tool{"asr", "/usr/sbin", asrMain},
    Tool{"mdutil", "/usr/bin", mdutilMain},
    Tool{"ditto", "/usr/bin", dittoMain},
    // Inside each installer application only (no installedIn).
    Tool{"createinstallmedia", nullptr, createinstallmediaMain},
    // Where the user installed it (init and `macsim qemu-img install`).
    Tool{"qemu-img", nullptr, qemuImgMain},
};

QString g_programPath;

} // namespace

std::span<const Tool> tools()
{
    return kTools;
}

const Tool *findTool(const QString &name)
{
    for (const Tool &tool : kTools)
        if (name == QLatin1String(tool.name))
            return &tool;
    return nullptr;
}

QString programPath()
{
    return g_programPath;
}

namespace {

// What the tool was given on a pipe and left unread (at most 64 KB). It
// waits for the writer to close the pipe, as the application does at once
// after writing, so that the record does not depend on whether the tool or
// the writer got there first; a writer that keeps its end open is given up
// on after a while.
QByteArray unreadInput()
{
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode))
        return {};
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0)
        return {};
    constexpr qint64 kWriterMs = 10000;
    QElapsedTimer waited;
    waited.start();
    QByteArray unread;
    char buffer[4096];
    while (unread.size() < 65536) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            unread.append(buffer, n);
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
        if (errno == EAGAIN) {
            const qint64 left = kWriterMs - waited.elapsed();
            if (left <= 0)
                break;
            pollfd in{STDIN_FILENO, POLLIN, 0};
            ::poll(&in, 1, static_cast<int>(left));
        }
    }
    ::fcntl(STDIN_FILENO, F_SETFL, flags);
    return unread;
}

// `recorded` runs are the application's: they are written to the call
// record and injected failures apply. `macsim TOOL ...` is a test's own look
// at the world and is neither.
int runTool(const Tool &tool, const QString &argv0, const QStringList &arguments, bool recorded)
{
    const auto world = World::locate(argv0);
    if (!world || !QFileInfo::exists(world->stateDirectory() + QStringLiteral("/state.plist"))) {
        err(QStringLiteral("%1: no simulated Mac here (set FERNOLITH_SYSTEM_ROOT)\n").arg(QLatin1String(tool.name)));
        return 1;
    }
    const QString name = QLatin1String(tool.name);
    if (!recorded)
        return tool.run(*world, arguments);
    world->recordCall(name, arguments);
    waitWhileHeld(*world, name, arguments);
    int status = 0;
    const auto failure = world->failureFor(name, arguments);
    if (failure && failure->replacesOutput) {
        const int saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0)
            ::dup2(null, STDOUT_FILENO);
        status = tool.run(*world, arguments);
        fflush(stdout);
        if (saved >= 0 && null >= 0)
            ::dup2(saved, STDOUT_FILENO);
        for (const int fd : {saved, null})
            if (fd >= 0)
                ::close(fd);
        out(failure->output);
    } else if (failure) {
        if (!failure->message.isEmpty())
            err(failure->message.endsWith(QLatin1Char('\n')) ? failure->message : failure->message + QLatin1Char('\n'));
        status = failure->status;
    } else {
        status = tool.run(*world, arguments);
    }
    waitWhileHeld(*world, name, arguments, true);
    // sudo hands its input on to the command, which records its own.
    if (name != QLatin1String("sudo"))
        world->recordUnreadInput(name, unreadInput());
    return status;
}

} // namespace

} // namespace macsim

int main(int argc, char **argv)
{
    using namespace macsim;
    {
        char buffer[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        g_programPath = n > 0 ? QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n))
                              : QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    }
    const QString argv0 = QString::fromLocal8Bit(argv[0]);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    const QString name = QFileInfo(argv0).fileName();
    if (name != QLatin1String("macsim")) {
        if (const Tool *tool = findTool(name))
            return runTool(*tool, argv0, arguments, true);
        err(QStringLiteral("%1: this tool is not simulated on this Mac\n").arg(name));
        return 1;
    }

    if (arguments.size() >= 2 && arguments.first() == QLatin1String("--root")) {
        qputenv("FERNOLITH_SYSTEM_ROOT", QFile::encodeName(QFileInfo(arguments[1]).absoluteFilePath()));
        arguments = arguments.mid(2);
    }
    if (arguments.isEmpty() || arguments.first() == QLatin1String("help") || arguments.first() == QLatin1String("--help")) {
        printUsage();
        return arguments.isEmpty() ? 1 : 0;
    }
    const QString verb = arguments.takeFirst();
    // qemu-img has no verb of these names: they put its stand-in in place.
    if (verb == QLatin1String("qemu-img") && !arguments.isEmpty()
        && (arguments.first() == QLatin1String("install") || arguments.first() == QLatin1String("remove")))
        return controlMain(verb, arguments);
    // `macsim diskutil list` runs a tool without a link of its name.
    if (const Tool *tool = findTool(verb))
        return runTool(*tool, argv0, arguments, false);
    if (verb == QLatin1String("init"))
        return initMain(arguments);
    return controlMain(verb, arguments);
}
