#pragma once

#include <QString>
#include <QStringList>

#include <span>

namespace macsim {

class World;

// One stand-in tool. The program acts as the tool whose name it is called by
// (the base name of argv[0]); `macsim init` installs a link under that name
// in the world's `installedIn` folder.
struct Tool {
    const char *name;
    const char *installedIn; // macOS folder such as "/usr/sbin"
    int (*run)(const World &world, const QStringList &arguments);
};

// The dispatch table (main.cpp).
std::span<const Tool> tools();
const Tool *findTool(const QString &name);

// The program's own path, for the links that make the stand-ins.
QString programPath();

// `macsim init DIR`, `macsim add-installer ...` and the other verbs that
// build and change test worlds.
int initMain(const QStringList &arguments);
int controlMain(const QString &verb, const QStringList &arguments);
void printUsage();

// Sample installers, one per generation: "sonoma", "catalina", "elcapitan",
// "mountainlion". Made in `folder` (a real path); gives the bundle's path or
// an empty string.
QStringList installerKinds();
// `displayName` replaces the sample's display name (the bundle's file name
// stays the sample's).
QString makeInstaller(const QString &kind, const QString &folder, QString *error = nullptr,
                      const QString &displayName = QString());

// A drive to add to a world. Volumes get partitions in order (after an EFI
// partition on GUID maps); an "apfs" volume is an Apple_APFS partition with a
// container disk holding the volumes named in `apfsVolumes`.
struct VolumeSpec {
    QString name;
    QString filesystem = QStringLiteral("hfs"); // hfs, apfs, msdos, exfat, none
    qint64 size = 0;                           // 0: an equal share of what is left
    bool mounted = true;                       // mounted at /Volumes/<name>
    QStringList apfsVolumes;
};

struct DiskSpec {
    qint64 size = 32'000'000'000;
    bool internal = false;
    // Media the drive can lose (a card reader's card); USB sticks and SSDs
    // report fixed media, as diskutil shows them.
    bool removableMedia = false;
    QString bus = QStringLiteral("USB");
    QString mediaName = QStringLiteral("USB Flash Drive");
    QString scheme = QStringLiteral("gpt");    // gpt, mbr, none
    QList<VolumeSpec> volumes;
};

struct State;
// Adds the drive to `state` and makes its volumes' folders; gives its whole
// disk identifier, or an empty string with `error` set.
QString addDisk(const World &world, State &state, const DiskSpec &wanted, QString *error = nullptr);

// The tools.
int diskutilMain(const World &world, const QStringList &arguments);
// diskutil's verbs beyond list and info, each in a file of its own.
int diskutilEject(const World &world, const QStringList &arguments);
int hdiutilMain(const World &world, const QStringList &arguments);
int sudoMain(const World &world, const QStringList &arguments);
// installer installs sample packages (format in Installer.cpp) made by
// `macsim make-package`; osascript runs `do shell script` statements, and
// `macsim admin-prompt` sets how its administrator prompt answers.
int installerMain(const World &world, const QStringList &arguments);
int osascriptMain(const World &world, const QStringList &arguments);
int makePackageMain(const QStringList &arguments);
// A sample package holding installer KIND, at least `size` bytes long.
// Signed with a simulated Apple signature unless `signature` names another
// kind ("apple-expired", "developer") or is empty (unsigned).
bool makeSamplePackage(const QString &file, const QString &kind, qint64 size, QString *error = nullptr,
                       const QString &signature = QStringLiteral("apple"));
// pkgutil --check-signature of sample packages; `macsim tamper-package`.
int pkgutilMain(const World &world, const QStringList &arguments);
int tamperPackageMain(const QStringList &arguments);
// `macsim make-catalog`: a stand-in of Apple's software-update server.
int makeCatalogMain(const QStringList &arguments);
int adminPromptMain(const World &world, const QStringList &arguments);
// `macsim hold|held|release` (Hold.cpp), and the wait of a held run.
int holdMain(const World &world, const QString &verb, const QStringList &arguments);
void waitWhileHeld(const World &world, const QString &tool, const QStringList &arguments, bool afterRun = false);
// ditto SRC DST: copies a file or a folder with its modes and links.
int dittoMain(const World &world, const QStringList &arguments);
int codesignMain(const World &world, const QStringList &arguments);

// The simulated code signature of a sample bundle (see Codesign.cpp): seals
// everything below Contents as it is now, with a certificate that has not
// expired; the other marks the certificate of an existing seal as expired
// (or not).
bool sealBundle(const QString &bundle, QString *error = nullptr);
bool setCertificateExpired(const QString &bundle, bool expired, QString *error = nullptr);

} // namespace macsim
