// `macsim init DIR`: a fresh simulated Mac with sample installers of every
// generation, an internal system disk and two USB drives.
#include "QemuImg.h"
#include "Tools.h"
#include "World.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

namespace macsim {

namespace {

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    if (permissions)
        f.setPermissions(permissions);
    return true;
}

const QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

QByteArray systemVersion(const QString &version, const QString &build, const QString &product = QStringLiteral("macOS"))
{
    return Plist::serialize(QVariantMap{{QStringLiteral("ProductName"), product},
                                        {QStringLiteral("ProductVersion"), version},
                                        {QStringLiteral("ProductUserVisibleVersion"), version},
                                        {QStringLiteral("ProductBuildVersion"), build},
                                        {QStringLiteral("ProductCopyright"), QStringLiteral("1983-2024 Apple Inc.")}});
}

// An icon file holding the sample's 128-pixel PNG picture ("ic07"). The
// pictures ship with the tool, so that it needs no graphics library.
QByteArray icns(const QString &kind)
{
    QFile picture(QStringLiteral(":/macsim/icons/%1.png").arg(kind));
    const QByteArray png = picture.open(QIODevice::ReadOnly) ? picture.readAll() : QByteArray();
    auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
        return b;
    };
    const QByteArray entry = QByteArray("ic07") + be32(static_cast<quint32>(8 + png.size())) + png;
    return QByteArray("icns") + be32(static_cast<quint32>(8 + entry.size())) + entry;
}

QByteArray mobileAssetXml(const QString &build, const QString &osVersion)
{
    const QVariantMap asset{{QStringLiteral("Build"), build},
                            {QStringLiteral("OSVersion"), osVersion},
                            {QStringLiteral("ProductVersion"), osVersion},
                            {QStringLiteral("SUDocumentationID"), QStringLiteral("PreRelease")},
                            {QStringLiteral("_CompressionAlgorithm"), QStringLiteral("zlib")},
                            {QStringLiteral("_DownloadSize"), qint64(12480000000)},
                            {QStringLiteral("_IsZipStreamable"), true},
                            {QStringLiteral("__BaseURL"), QStringLiteral("https://updates.cdn-apple.example/")},
                            {QStringLiteral("__RelativePath"), QStringLiteral("payload.zip")}};
    return Plist::serialize(QVariantMap{{QStringLiteral("Assets"), QVariantList{asset}},
                                        {QStringLiteral("AssetType"), QStringLiteral("com.apple.MobileAsset.MacSoftwareUpdate")},
                                        {QStringLiteral("FormatVersion"), qint64(1)}});
}

// Makes an image of the files that `fill` writes into a scratch folder.
bool makeImage(const QString &imageFile, const QString &volumeName, qint64 fileSize,
               const std::function<void(const QString &)> &fill, QString *error)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        if (error)
            *error = QStringLiteral("no scratch folder");
        return false;
    }
    fill(scratch.path());
    Image::Header header;
    header.format = QStringLiteral("UDZO");
    header.volumeName = volumeName;
    header.filesystem = QStringLiteral("HFS+");
    header.capacity = fileSize;
    QDir().mkpath(QFileInfo(imageFile).path());
    return Image::create(imageFile, header, scratch.path(), fileSize, error);
}

struct Sample {
    QString kind;
    QString name;
    QString identifier;
    QString appVersion;
    QString platformVersion;
    QString platformBuild;
    QString sdkBuild;
    QString osVersion; // the version the installer installs
    QString osBuild;
    bool createinstallmedia;
};

const QList<Sample> &samples()
{
    static const QList<Sample> list = {
        {QStringLiteral("sonoma"), QStringLiteral("Install macOS Sonoma"),
         QStringLiteral("com.apple.InstallAssistant.macOSSonoma"), QStringLiteral("19.7.03"), QStringLiteral("14.2"),
         QStringLiteral("23C53"), QStringLiteral("23C53"), QStringLiteral("14.7.1"), QStringLiteral("23H222"), true},
        {QStringLiteral("catalina"), QStringLiteral("Install macOS Catalina"),
         QStringLiteral("com.apple.InstallAssistant.Catalina"), QStringLiteral("15.7.03"), QStringLiteral("10.15"),
         QStringLiteral("19A547"), QStringLiteral("19H15"), QStringLiteral("10.15.7"), QStringLiteral("19H15"), true},
        {QStringLiteral("elcapitan"), QStringLiteral("Install OS X El Capitan"),
         QStringLiteral("com.apple.InstallAssistant.ElCapitan"), QStringLiteral("1.6.43"), QStringLiteral("10.11.6"),
         QStringLiteral("15G31"), QStringLiteral("15G31"), QStringLiteral("10.11.6"), QStringLiteral("15G31"), true},
        {QStringLiteral("mountainlion"), QStringLiteral("Install OS X Mountain Lion"),
         QStringLiteral("com.apple.InstallAssistant.MountainLion"), QStringLiteral("1.0.37"), QStringLiteral("10.8.5"),
         QStringLiteral("12F45"), QStringLiteral("12F45"), QStringLiteral("10.8.5"), QStringLiteral("12F45"), false},
    };
    return list;
}

} // namespace

QStringList installerKinds()
{
    QStringList kinds;
    for (const Sample &s : samples())
        kinds.append(s.kind);
    return kinds;
}

QString makeInstaller(const QString &kind, const QString &folder, QString *error, const QString &displayName)
{
    const Sample *sample = nullptr;
    for (const Sample &s : samples())
        if (s.kind == kind)
            sample = &s;
    if (!sample) {
        if (error)
            *error = QStringLiteral("no sample installer \"%1\" (one of %2)").arg(kind, installerKinds().join(QStringLiteral(", ")));
        return {};
    }
    const QString bundle = folder + QLatin1Char('/') + sample->name + QStringLiteral(".app");
    const QString contents = bundle + QStringLiteral("/Contents");
    const QString shared = contents + QStringLiteral("/SharedSupport");
    if (QFileInfo::exists(bundle)) {
        if (error)
            *error = QStringLiteral("%1 exists already").arg(bundle);
        return {};
    }
    QVariantMap info{{QStringLiteral("CFBundleDisplayName"), displayName.isEmpty() ? sample->name : displayName},
                     {QStringLiteral("CFBundleName"), sample->name},
                     {QStringLiteral("CFBundleIdentifier"), sample->identifier},
                     {QStringLiteral("CFBundleShortVersionString"), sample->appVersion},
                     {QStringLiteral("CFBundleVersion"), QString(sample->appVersion).remove(QLatin1Char('.'))},
                     {QStringLiteral("CFBundleExecutable"), QStringLiteral("InstallAssistant")},
                     {QStringLiteral("CFBundlePackageType"), QStringLiteral("APPL")},
                     {QStringLiteral("CFBundleInfoDictionaryVersion"), QStringLiteral("6.0")},
                     {QStringLiteral("DTPlatformVersion"), sample->platformVersion},
                     {QStringLiteral("DTPlatformBuild"), sample->platformBuild},
                     {QStringLiteral("DTSDKBuild"), sample->sdkBuild},
                     {QStringLiteral("DTPlatformName"), QStringLiteral("macosx")},
                     {QStringLiteral("LSMinimumSystemVersion"), QStringLiteral("10.7")},
                     {QStringLiteral("ProductPageIconFile"), QStringLiteral("ProductPageIcon.icns")}};
    bool ok = writeFile(contents + QStringLiteral("/Info.plist"), Plist::serialize(info));
    ok = ok && writeFile(contents + QStringLiteral("/PkgInfo"), "APPL????");
    ok = ok && writeFile(contents + QStringLiteral("/MacOS/InstallAssistant"), "#!/bin/sh\nexit 0\n", kExecutable);
    ok = ok && writeFile(contents + QStringLiteral("/Resources/ProductPageIcon.icns"), icns(sample->kind));
    if (ok && sample->createinstallmedia)
        ok = QFile::link(programPath(), contents + QStringLiteral("/Resources/createinstallmedia"));
    QString why;
    if (ok && kind == QLatin1String("sonoma")) {
        ok = makeImage(shared + QStringLiteral("/SharedSupport.dmg"), QStringLiteral("Shared Support"), 1'400'000'000,
                       [&](const QString &dir) {
                           const QString assets = dir + QStringLiteral("/com_apple_MobileAsset_MacSoftwareUpdate");
                           writeFile(assets + QStringLiteral("/com_apple_MobileAsset_MacSoftwareUpdate.xml"),
                                     mobileAssetXml(sample->osBuild, sample->osVersion));
                           writeFile(assets + QStringLiteral("/payload.zip"), QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
                       },
                       &why);
    } else if (ok && kind == QLatin1String("catalina")) {
        const QVariantMap imageInfo{{QStringLiteral("URL"), QStringLiteral("InstallESD.dmg")},
                                    {QStringLiteral("id"), QStringLiteral("com.apple.dmg.InstallESD")},
                                    {QStringLiteral("version"), sample->osVersion}};
        ok = writeFile(shared + QStringLiteral("/InstallInfo.plist"),
                       Plist::serialize(QVariantMap{{QStringLiteral("System Image Info"), imageInfo},
                                                    {QStringLiteral("Payload Image Info"), imageInfo}}));
        ok = ok && makeImage(shared + QStringLiteral("/InstallESD.dmg"), QStringLiteral("InstallESD"), 1'150'000'000,
                             [&](const QString &dir) {
                                 writeFile(dir + QStringLiteral("/Packages/OSInstall.mpkg"), "xar!");
                             },
                             &why);
        ok = ok && makeImage(shared + QStringLiteral("/BaseSystem.dmg"), QStringLiteral("macOS Base System"), 480'000'000,
                             [&](const QString &dir) {
                                 writeFile(dir + QStringLiteral("/System/Library/CoreServices/SystemVersion.plist"),
                                           systemVersion(sample->osVersion, sample->osBuild));
                             },
                             &why);
    } else if (ok) {
        const bool old = kind == QLatin1String("mountainlion");
        ok = makeImage(shared + QStringLiteral("/InstallESD.dmg"),
                       old ? QStringLiteral("Mac OS X Install ESD") : QStringLiteral("OS X Install ESD"),
                       old ? 1'050'000'000 : 1'100'000'000,
                       [&](const QString &dir) {
                           writeFile(dir + QStringLiteral("/System/Library/CoreServices/SystemVersion.plist"),
                                     systemVersion(sample->osVersion, sample->osBuild, QStringLiteral("Mac OS X")));
                           writeFile(dir + QStringLiteral("/System/Library/CoreServices/boot.efi"), "boot");
                           writeFile(dir + QStringLiteral("/Packages/OSInstall.mpkg"), "xar!");
                       },
                       &why);
    }
    // Sealed last, so that the simulated signature covers the whole bundle.
    ok = ok && sealBundle(bundle, &why);
    if (!ok) {
        if (error)
            *error = why.isEmpty() ? QStringLiteral("could not write %1").arg(bundle) : why;
        return {};
    }
    return bundle;
}

int initMain(const QStringList &arguments)
{
    if (arguments.size() != 1) {
        err(QStringLiteral("usage: macsim init DIR\n"));
        return 1;
    }
    const QString root = QDir::cleanPath(QFileInfo(arguments.first()).absoluteFilePath());
    if (QFileInfo::exists(root)
        && !QDir(root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        err(QStringLiteral("macsim: %1 is not empty\n").arg(root));
        return 1;
    }
    const World world(root);
    const QString user = SystemPaths::userName();
    const QStringList folders = {
        QStringLiteral("Applications"),
        QStringLiteral("Library"),
        QStringLiteral("System/Library/CoreServices"),
        QStringLiteral("System/Volumes/Data/Applications"),
        QStringLiteral("System/Volumes/Data/Library"),
        QStringLiteral("System/Volumes/Data/Users"),
        QStringLiteral("System/Volumes/Preboot"),
        QStringLiteral("System/Volumes/VM"),
        QStringLiteral("System/Volumes/Update"),
        QStringLiteral("Volumes"),
        QStringLiteral("Users/") + user + QStringLiteral("/Downloads"),
        QStringLiteral("Users/") + user + QStringLiteral("/Desktop"),
        QStringLiteral("Users/") + user + QStringLiteral("/Library/Preferences"),
        QStringLiteral("Users/") + user + QStringLiteral("/Library/Application Support"),
        QStringLiteral("usr/sbin"),
        QStringLiteral("usr/bin"),
        QStringLiteral("private/tmp"),
        QStringLiteral("private/var"),
        // The user's own temporary folder ($TMPDIR); another user's is made
        // when that user first needs it.
        QStringLiteral("private/var/folders/") + user + QStringLiteral("/T"),
        QStringLiteral("private/etc"),
        QStringLiteral(".macsim"),
    };
    for (const QString &f : folders) {
        if (!QDir().mkpath(root + QLatin1Char('/') + f)) {
            err(QStringLiteral("macsim: cannot make %1/%2\n").arg(root, f));
            return 1;
        }
    }
    QFile::setPermissions(root + QStringLiteral("/private/tmp"), QFile::ReadUser | QFile::WriteUser | QFile::ExeUser
                                                                       | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                                                       | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    QFile::setPermissions(root + QStringLiteral("/private/var/folders/") + user + QStringLiteral("/T"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // As on a Mac: the familiar names lead into private/, and the system
    // volume also appears under Volumes/.
    QFile::link(QStringLiteral("private/tmp"), root + QStringLiteral("/tmp"));
    QFile::link(QStringLiteral("private/var"), root + QStringLiteral("/var"));
    QFile::link(QStringLiteral("private/etc"), root + QStringLiteral("/etc"));
    QFile::link(QStringLiteral(".."), root + QStringLiteral("/Volumes/Macintosh HD"));
    writeFile(root + QStringLiteral("/System/Library/CoreServices/SystemVersion.plist"),
              systemVersion(QStringLiteral("14.7.1"), QStringLiteral("23H222")));

    for (const Tool &tool : tools()) {
        if (!tool.installedIn)
            continue;
        const QString link = world.hostPath(QLatin1String(tool.installedIn)) + QLatin1Char('/') + QLatin1String(tool.name);
        if (!QFile::link(programPath(), link)) {
            err(QStringLiteral("macsim: cannot link %1\n").arg(link));
            return 1;
        }
    }
    if (!hostQemuImg().isEmpty()) {
        QString error;
        if (!installQemuImg(world, qemuImgPlaces().first(), &error)) {
            err(QStringLiteral("macsim: %1\n").arg(error));
            return 1;
        }
    }

    for (const QString &kind : installerKinds()) {
        QString error;
        if (makeInstaller(kind, root + QStringLiteral("/Applications"), &error).isEmpty()) {
            err(QStringLiteral("macsim: %1\n").arg(error));
            return 1;
        }
    }

    // The internal disk: an EFI partition and an APFS container with the
    // system's volumes.
    State state;
    state.password = QStringLiteral("fernolith");
    Disk internal;
    internal.id = QStringLiteral("disk0");
    internal.size = 500'277'790'720;
    internal.internal = true;
    internal.removableMedia = false;
    internal.removable = false;
    internal.bus = QStringLiteral("Apple Fabric");
    internal.mediaName = QStringLiteral("APPLE SSD AP0512Q");
    internal.scheme = QStringLiteral("GUID_partition_scheme");
    Partition efi;
    efi.id = QStringLiteral("disk0s1");
    efi.size = 314'572'800;
    efi.content = QStringLiteral("EFI");
    efi.uuid = newUuid();
    efi.volume = Volume{efi.id, QStringLiteral("EFI"), QString(), QStringLiteral("msdos"), newUuid(), QString()};
    Partition store;
    store.id = QStringLiteral("disk0s2");
    store.size = internal.size - efi.size - 20480;
    store.content = QStringLiteral("Apple_APFS");
    store.uuid = newUuid();
    internal.partitions = {efi, store};
    state.disks.append(internal);
    Disk container;
    container.id = QStringLiteral("disk1");
    container.size = store.size;
    container.internal = true;
    container.removableMedia = false;
    container.removable = false;
    container.bus = internal.bus;
    container.scheme = QString();
    container.apfsStore = store.id;
    const QList<QStringList> systemVolumes = {
        {QStringLiteral("Macintosh HD"), QStringLiteral("/"), QStringLiteral("System")},
        {QStringLiteral("Macintosh HD - Data"), QStringLiteral("/System/Volumes/Data"), QStringLiteral("Data")},
        {QStringLiteral("Preboot"), QStringLiteral("/System/Volumes/Preboot"), QStringLiteral("Preboot")},
        {QStringLiteral("Recovery"), QString(), QStringLiteral("Recovery")},
        {QStringLiteral("VM"), QStringLiteral("/System/Volumes/VM"), QStringLiteral("VM")},
        {QStringLiteral("Update"), QStringLiteral("/System/Volumes/Update"), QStringLiteral("Update")},
    };
    int n = 1;
    for (const QStringList &v : systemVolumes)
        container.apfsVolumes.append(
            Volume{QStringLiteral("disk1s%1").arg(n++), v[0], v[1], QStringLiteral("apfs"), newUuid(), v[2]});
    state.disks.append(container);

    // Two USB drives (fixed media, as USB drives report themselves): a stick
    // with a Mac OS Extended volume, and an SSD with an APFS volume.
    DiskSpec stick;
    stick.size = 32'017'047'552;
    stick.removableMedia = false;
    stick.bus = QStringLiteral("USB");
    stick.mediaName = QStringLiteral("SanDisk Ultra USB 3.0");
    stick.volumes.append(VolumeSpec{QStringLiteral("USB Stick"), QStringLiteral("hfs"), 0, true, {}});
    DiskSpec ssd;
    ssd.size = 64'023'257'088;
    ssd.removableMedia = false;
    ssd.bus = QStringLiteral("USB");
    ssd.mediaName = QStringLiteral("Samsung Portable SSD T7");
    ssd.volumes.append(VolumeSpec{QString(), QStringLiteral("apfs"), 0, true, {QStringLiteral("Backup")}});
    QString error;
    if (addDisk(world, state, stick, &error).isEmpty() || addDisk(world, state, ssd, &error).isEmpty()) {
        err(QStringLiteral("macsim: %1\n").arg(error));
        return 1;
    }

    const QVariantMap machine{{QStringLiteral("model"), QStringLiteral("MacBookPro18,3")},
                              {QStringLiteral("boardID"), QString()},
                              {QStringLiteral("target"), QStringLiteral("J314sAP")},
                              {QStringLiteral("arm64"), true},
                              {QStringLiteral("hypervisor"), false}};
    if (!Plist::writeFile(world.stateDirectory() + QStringLiteral("/machine.plist"), machine) || !world.write(state)) {
        err(QStringLiteral("macsim: cannot write the state of %1\n").arg(root));
        return 1;
    }
    QFile calls(world.stateDirectory() + QStringLiteral("/calls.jsonl"));
    calls.open(QIODevice::WriteOnly);
    return 0;
}

} // namespace macsim
