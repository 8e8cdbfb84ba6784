#include "Platform/SystemPaths.h"

#include "Platform/Shell.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace SystemPaths {

std::optional<QString> root()
{
    const QByteArray value = qgetenv(kRootVariable);
    if (value.isEmpty())
        return std::nullopt;
    QString path = QDir::cleanPath(QString::fromLocal8Bit(value));
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool isSimulated()
{
    return root().has_value();
}

QString map(const QString &macPath)
{
    const auto r = root();
    if (!r || !macPath.startsWith(QLatin1Char('/')))
        return macPath;
    if (macPath == *r || macPath.startsWith(*r + QLatin1Char('/')))
        return macPath; // already inside the simulated Mac
    return *r + macPath;
}

QString unmap(const QString &path)
{
    const auto r = root();
    if (!r)
        return path;
    if (path == *r)
        return QStringLiteral("/");
    if (path.startsWith(*r + QLatin1Char('/')))
        return path.mid(r->size());
    return path;
}

bool isOnThisMac(const QString &path)
{
    const auto r = root();
    if (!r || *r == QLatin1String("/"))
        return true;
    const QString clean = QDir::cleanPath(path);
    return clean == *r || clean.startsWith(*r + QLatin1Char('/'));
}

QString resolved(const QString &path)
{
    const auto r = root();
    // The simulated Mac's own folder may be reached through a link too.
    const QString realRoot = r ? QFileInfo(*r).canonicalFilePath() : QString();
    const auto inside = [](const QString &p, const QString &folder) {
        return !folder.isEmpty() && (p == folder || p.startsWith(folder + QLatin1Char('/')));
    };
    const QString real = r && (inside(path, *r) || inside(path, realRoot)) ? path : map(path);
    if (!real.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(path);

    // The longest beginning that exists is resolved by the system (a ".."
    // after a link goes to the link target's parent); the rest holds no link.
    const QStringList parts = real.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    qsizetype existing = parts.size();
    QString head;
    while (existing > 0) {
        head = QLatin1Char('/') + parts.mid(0, existing).join(QLatin1Char('/'));
        if (QFileInfo::exists(head))
            break;
        --existing;
    }
    QString result = existing > 0 ? QFileInfo(head).canonicalFilePath() : QStringLiteral("/");
    if (result.isEmpty())
        result = QDir::cleanPath(head);
    if (existing < parts.size())
        result = QDir::cleanPath(result + QLatin1Char('/') + parts.mid(existing).join(QLatin1Char('/')));

    if (r && realRoot.size() > 1 && realRoot != *r && inside(result, realRoot))
        return result == realRoot ? QStringLiteral("/") : result.mid(realRoot.size());
    return unmap(result);
}

QString userName()
{
    for (const char *name : {"USER", "LOGNAME"}) {
        const QByteArray v = qgetenv(name);
        if (!v.isEmpty())
            return QString::fromLocal8Bit(v);
    }
    return QStringLiteral("admin");
}

QString home()
{
    if (const auto r = root())
        return *r + QStringLiteral("/Users/") + userName();
    return QDir::homePath();
}

QString applications()
{
    return map(QStringLiteral("/Applications"));
}

QString volumes()
{
    return map(QStringLiteral("/Volumes"));
}

QString downloads()
{
    if (isSimulated())
        return home() + QStringLiteral("/Downloads");
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return dir.isEmpty() ? home() + QStringLiteral("/Downloads") : dir;
}

QString desktop()
{
    if (isSimulated())
        return home() + QStringLiteral("/Desktop");
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return dir.isEmpty() ? home() + QStringLiteral("/Desktop") : dir;
}

QString applicationSupport()
{
    if (isSimulated())
        return home() + QStringLiteral("/Library/Application Support");
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return dir.isEmpty() ? home() + QStringLiteral("/.local/share") : dir;
}

QString temporaryDirectory()
{
    const auto r = root();
    if (!r)
        return QDir::tempPath();
    const QString folder = *r + QStringLiteral("/private/var/folders/") + userName() + QStringLiteral("/T");
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

namespace {

// A folder (not a link to one) of this user's that no one else can enter.
bool isPrivateFolder(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

} // namespace

QString privateRuntimeDirectory()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime;
    // A name in a shared folder can be taken by another user first: then it
    // is not ours, and is not used.
    const QString own = QDir::tempPath() + QStringLiteral("/fernolith-") + QString::number(::geteuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return isPrivateFolder(own) ? own : QString();
}

QProcessEnvironment processEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (const auto r = root()) {
        QString path = *r + QStringLiteral("/usr/sbin:") + *r + QStringLiteral("/usr/bin");
        const QString old = env.value(QStringLiteral("PATH"));
        if (!old.isEmpty())
            path += QLatin1Char(':') + old;
        env.insert(QStringLiteral("PATH"), path);
    }
    return env;
}

bool isMacOSTool(const QString &name)
{
    static const QStringList names = {
        QStringLiteral("diskutil"), QStringLiteral("hdiutil"), QStringLiteral("asr"),
        QStringLiteral("createinstallmedia"), QStringLiteral("codesign"), QStringLiteral("pkgutil"),
        QStringLiteral("installer"), QStringLiteral("osascript"), QStringLiteral("mdutil"),
        QStringLiteral("ditto"), QStringLiteral("sudo"), QStringLiteral("bless"),
        QStringLiteral("softwareupdate"), QStringLiteral("sntp"), QStringLiteral("systemsetup"),
    };
    return names.contains(name);
}

QString toolPath(const QString &macPath)
{
    if (!isSimulated() || !macPath.startsWith(QLatin1Char('/')))
        return macPath;
    const QString simulated = map(macPath);
    if (QFileInfo::exists(simulated) || isMacOSTool(QFileInfo(macPath).fileName()))
        return simulated;
    return macPath;
}

QString shellPrelude()
{
    const auto r = root();
    if (!r)
        return QString();
    QString prelude;
    // The system's folders, then those where users install tools such as
    // qemu-img.
    for (const char *folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/opt/homebrew/bin",
                               "/opt/local/bin"}) {
        const QDir dir(*r + QLatin1String(folder));
        const QStringList names = dir.entryList(QDir::Files | QDir::Executable | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names) {
            // Only plain tool names: they become bash function names.
            static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+$"));
            if (!plain.match(name).hasMatch())
                continue;
            const QString macPath = QLatin1String(folder) + QLatin1Char('/') + name;
            prelude += QStringLiteral("function %1 { %2 \"$@\"; }; ").arg(macPath, Shell::quote(*r + macPath));
        }
    }
    return prelude;
}

} // namespace SystemPaths
