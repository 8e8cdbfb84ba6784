// Create Disk Image's build on a simulated Mac: the stand-in hdiutil,
// sudo, createinstallmedia and diskutil, the simulated Mac's qemu-img, and
// the image checks, run on a worker thread as the application does.
#include "Operations/AppState.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "support/MacWorld.h"
#include "support/QStringPrinting.h"

#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using F = AppSettings::ImageFormat;

// Drives AppState::buildDiskImage end to end inside a MacWorld and checks what a build leaves
// behind. Every fixture test goes through build(). It sets the image-format default, starts a
// ProgressManager task, runs the build on a std::thread and keeps this thread's event loop
// turning, so the task's progress and output signals land in percentages and lines. Tests steer
// the simulated tools with macsim verbs (fail, hold, release, held, clear-failures). They then
// check the summary or OperationError, the output folder, the runs recorded by world.calls() and
// that no image stays attached. The cancel tests pass a `during` callback that cancels once a
// chosen tool runs or is held.
const QString kSonoma = QStringLiteral("Install macOS Sonoma");
// A Mac-side path: build() hands it to the application unmapped, while folder checks go through
// world.path() to reach the same folder on this machine.
const QString kFolder = QStringLiteral("/Users/Shared/Images");

// Whether any process descended from this test is still running (other
// programs on the machine may run the same tools at the same time). The
// test adopts orphans (a child subreaper), so a tool left behind by a
// killed shell still counts.
bool descendantsRunning()
{
    // Maps each live, non-zombie pid to its parent pid, as read from one snapshot of /proc.
    QHash<qint64, qint64> parentOf;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        const qint64 pid = it.fileName().toLongLong(&numeric);
        // Entries such as /proc/self or /proc/sys are not processes and are skipped.
        if (!numeric)
            continue;
        QFile stat(it.filePath() + QStringLiteral("/stat"));
        // A process can exit between listing and opening its stat file, so a failed open just
        // drops it.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid ...": the name may hold blanks.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // After skipping ") " past the last ')', fields[0] is the state letter and fields[1] the
        // parent pid; zombies are left out because they have already exited.
        if (fields.size() > 1 && fields[0] != "Z")
            parentOf.insert(pid, fields[1].toLongLong());
    }
    const qint64 self = ::getpid();
    // Walks each process's chain of ancestors and stops at init (pid 1), at an unknown parent
    // (value 0) or after 64 steps, which bounds the walk if reused pids form a loop. The walk
    // starts at the parent, so this process itself never counts. Example: pid 900 with parent 850,
    // whose parent is this test, returns true on the second step.
    for (auto i = parentOf.cbegin(); i != parentOf.cend(); ++i) {
        qint64 p = i.value();
        for (int depth = 0; p > 1 && depth < 64; ++depth) {
            if (p == self)
                return true;
            p = parentOf.value(p, 0);
        }
    }
    return false;
}

using Outcome = std::variant<std::optional<QString>, OperationError>;

// The fixture owns one MacWorld and one AppState per test. `task`, `percentages` and `lines`
// describe only the latest build() call, because build() replaces or clears them each time.
class DiskImageBuildTest : public ::testing::Test
{
protected:
    // Marks this process as a child subreaper, so tools orphaned by a killed shell are re-parented
    // here and descendantsRunning() still sees them.
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // One millisecond per simulated step keeps most builds short; the cancel tests raise it to
        // 100 so a tool is still running when the cancel lands.
        qputenv("MACSIM_STEP_MS", "1");
        // Clears defaults left by an earlier test, marks the keychain prompt as already shown and
        // makes the quick check the default, so every test starts from the same settings.
        UserDefaults::standard().clear();
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
        state = std::make_unique<AppState>();
        // AppState scans for installers when it is constructed; the tests look installers up by
        // name, so they wait up to 30 s until the scan is over and has found at least one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning(); }, 30000));
        ASSERT_TRUE(QDir().mkpath(world.path(kFolder)));
    }
    // The short wait lets events still queued from the last build run before the AppState they
    // belong to is destroyed.
    void TearDown() override
    {
        QTest::qWait(20);
        state.reset();
    }

    // On a miss this records a test failure but returns a default InstallerApp, so the test goes
    // on and its own checks fail with more detail.
    InstallerApp installerNamed(const QString &name) const
    {
        for (const InstallerApp &i : state->installers())
            if (i.name() == name)
                return i;
        ADD_FAILURE() << "no installer " << name.toStdString();
        return {};
    }

    // Gives the default output name, for example "Install macOS Sonoma" and F::iso become "Install
    // macOS Sonoma.iso", the names the format table below expects.
    static QString fileName(const QString &installer, F format)
    {
        return installer + QLatin1Char('.') + AppSettings::rawValue(format);
    }

    // The build on a worker thread while this thread delivers the tools'
    // output; `during` runs on this thread once, when it returns true.
    Outcome build(const InstallerApp &installer, F format, const QString &outputName = QString(),
                  const std::function<bool()> &during = {})
    {
        // The format is passed through UserDefaults rather than as an argument, so it must be
        // stored before buildDiskImage reads it.
        UserDefaults::standard().setString(AppSettings::Keys::imageFormat, AppSettings::rawValue(format));
        task = state->makeTask();
        task->setOperationType(QStringLiteral("iso"));
        task->start(QStringLiteral("Preparing disk image creation..."), false);
        percentages.clear();
        lines.clear();
        // The signals are emitted from the worker thread. The task is the receiver context and
        // lives on this thread, so the lambdas run here only when qWaitFor processes events, and
        // percentages and lines are only touched on this thread.
        QObject::connect(task, &ProgressManager::percentageChanged, task, [this] {
            percentages.append(task->percentage());
        });
        QObject::connect(task, &ProgressManager::terminalOutputChanged, task, [this] {
            lines.append(task->terminalOutput());
        });
        // An empty outputName falls back to fileName(), for example "/Users/Shared/Images/Install
        // macOS Sonoma.dmg".
        const QUrl output = QUrl::fromLocalFile(
            kFolder + QLatin1Char('/') + (outputName.isEmpty() ? fileName(installer.name(), format) : outputName));
        std::atomic<bool> done{false};
        Outcome outcome;
        // An OperationError thrown by the build becomes the outcome. Any other exception is not
        // caught here and would end the process.
        std::thread worker([&] {
            try {
                outcome = state->buildDiskImage(installer, QString::fromLatin1(MacWorld::kPassword), task, output);
            } catch (const OperationError &error) {
                outcome = error;
            }
            done = true;
        });
        bool fired = false;
        // Polls until the worker sets `done`, for at most 120 s. `during` is called on each poll
        // until it first returns true and never again after, so a cancel is sent only once.
        const bool finished = QTest::qWaitFor([&] {
            if (during && !fired && during())
                fired = true;
            return done.load();
        }, 120000);
        // Joining before `outcome` is read makes the worker's write to it visible here; if the
        // wait timed out, this join blocks until the build really ends.
        worker.join();
        EXPECT_TRUE(finished);
        // Delivers signals still queued after the worker finished, so the last percentages and
        // output lines are recorded before the checks.
        QCoreApplication::processEvents();
        return outcome;
    }

    // For tests that expect success: an error outcome is recorded as a failure with its code and
    // description, and nullopt is returned.
    static std::optional<QString> summaryOf(const Outcome &outcome)
    {
        if (const auto *error = std::get_if<OperationError>(&outcome)) {
            ADD_FAILURE() << "the build failed: " << error->code << " " << error->description.toStdString();
            return std::nullopt;
        }
        return std::get<std::optional<QString>>(outcome);
    }
    // The mirror of summaryOf for tests that expect failure: a success is recorded as a failure,
    // and a default OperationError is returned.
    static OperationError errorOf(const Outcome &outcome)
    {
        if (const auto *error = std::get_if<OperationError>(&outcome))
            return *error;
        ADD_FAILURE() << "the build succeeded";
        return {};
    }

    QStringList folderEntries() const
    {
        // Hidden entries are listed too, so a leftover dot file fails the comparison. Sorting
        // gives a fixed order to compare against literal lists.
        QStringList names = QDir(world.path(kFolder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
    // The runs of one stand-in, each as one line.
    QStringList callsOf(const QString &tool) const
    {
        // Each recorded call is a list whose first item is the tool name. For example
        // ["hdiutil","create","-o",…] becomes "create -o …", the form the create check below
        // compares against.
        QStringList found;
        for (const QStringList &call : world.calls())
            if (call.value(0) == tool)
                found.append(call.mid(1).join(QLatin1Char(' ')));
        return found;
    }
    // True for an empty or one-value list; otherwise each recorded percentage must be at least the
    // one before it.
    bool percentagesNeverGoDown() const
    {
        for (qsizetype i = 1; i < percentages.size(); ++i)
            if (percentages[i] < percentages[i - 1])
                return false;
        return true;
    }
    // Attaches an image read-only and tells whether its volume holds the
    // installer application and boot.efi; detaches it again.
    bool imageHoldsInstaller(const QString &macPath, const QString &installer)
    {
        // -mountrandom /tmp makes hdiutil pick a fresh mount point, so the check never clashes
        // with the volume name the build itself used.
        const auto attach = world.run(QStringLiteral("/usr/bin/hdiutil"),
                                      {QStringLiteral("attach"), QStringLiteral("-readonly"),
                                       QStringLiteral("-nobrowse"), QStringLiteral("-mountrandom"),
                                       QStringLiteral("/tmp"), macPath});
        if (attach.exitCode != 0)
            return false;
        const QString text = QString::fromUtf8(attach.out);
        // The mount point is the text after the last tab of the attach output; world.path() maps
        // it from the Mac-side path to where it lies on this machine.
        const QString mount = text.mid(text.lastIndexOf(QLatin1Char('\t')) + 1).trimmed();
        const QString root = world.path(mount);
        const bool holds = QFileInfo::exists(root + QLatin1Char('/') + installer + QStringLiteral(".app"))
            && QFileInfo::exists(root + QStringLiteral("/System/Library/CoreServices/boot.efi"));
        // The image is detached whether or not the check passed, so later checks on
        // attachedImages() are not affected.
        world.run(QStringLiteral("/usr/bin/hdiutil"), {QStringLiteral("detach"), mount});
        return holds;
    }

    MacWorld world;
    std::unique_ptr<AppState> state;
    ProgressManager *task = nullptr;
    QList<double> percentages;
    QStringList lines;
};

// One row of the format table: the -layout hdiutil's create call must get, the folder's sorted
// entries after the build, and the text expected after "verified" in the summary.
struct FormatCase {
    F format;
    QString layout;
    QStringList files;  // the folder afterwards
    QString summary;    // after "verified"
    bool attachable;    // an image hdiutil opens
};

// Builds the Sonoma installer into every format in turn, and the folder is cleared between rows.
// The three direct formats use SPUD and end with no hint. The virtual-disk formats use GPTSPUD and
// end with a usage hint, and .img shares qcow2's hint.
TEST_F(DiskImageBuildTest, TheSonomaSampleBecomesEveryFormat)
{
    const QString raw = QStringLiteral(" — Attach as a drive (virtio or SATA) with UEFI firmware (OVMF), e.g. in UTM or QEMU.");
    const QString hyperV = QStringLiteral(" — Attach as an existing hard disk; use a Generation 2 / EFI virtual machine.");
    const QList<FormatCase> cases{
        {F::iso, QStringLiteral("SPUD"), {kSonoma + QStringLiteral(".iso")}, QString(), true},
        {F::cdr, QStringLiteral("SPUD"), {kSonoma + QStringLiteral(".cdr")}, QString(), true},
        {F::dmg, QStringLiteral("SPUD"), {kSonoma + QStringLiteral(".dmg")}, QString(), true},
        {F::vmdk, QStringLiteral("GPTSPUD"), {kSonoma + QStringLiteral(".vmdk")},
         QStringLiteral(" — Add it to the VM as an existing hard disk (SATA), use EFI firmware, and choose it as the "
                        "startup disk."), false},
        {F::vdi, QStringLiteral("GPTSPUD"), {kSonoma + QStringLiteral(".vdi")},
         QStringLiteral(" — In VirtualBox: Settings › Storage › add as hard disk (SATA); System › Enable EFI; chipset "
                        "ICH9."), false},
        {F::vhd, QStringLiteral("GPTSPUD"), {kSonoma + QStringLiteral(".vhd")}, hyperV, false},
        {F::vhdx, QStringLiteral("GPTSPUD"), {kSonoma + QStringLiteral(".vhdx")}, hyperV, false},
        {F::qcow2, QStringLiteral("GPTSPUD"), {kSonoma + QStringLiteral(".qcow2")}, raw, false},
        {F::img, QStringLiteral("GPTSPUD"), {kSonoma + QStringLiteral(".img")}, raw, true},
    };
    const InstallerApp sonoma = installerNamed(kSonoma);
    // The create size comes from the installer's byte size through the same rule that
    // SizeLayoutAndHints checks, so the expected create line matches whatever size the scan
    // reported.
    const QString size = AppState::blankImageSize(sonoma.size());
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(AppSettings::rawValue(c.format).toStdString());
        world.clearCalls();
        const Outcome outcome = build(sonoma, c.format);
        EXPECT_EQ(summaryOf(outcome), QStringLiteral("verified") + c.summary);
        EXPECT_EQ(folderEntries(), c.files);
        EXPECT_TRUE(world.attachedImages().isEmpty());
        EXPECT_TRUE(percentagesNeverGoDown()) << QDebug::toString(percentages).toStdString();
        // The first hdiutil run must be the create of the "(building).dmg" working image, whatever
        // the final format.
        EXPECT_EQ(callsOf(QStringLiteral("hdiutil")).value(0),
                  QStringLiteral("create -o %1/%2 (building).dmg -size %3 -layout %4 -fs JHFS+ -volname %2")
                      .arg(kFolder, kSonoma, size, c.layout));
        // Only iso, cdr, dmg and img outputs are opened with hdiutil here; the other virtual-disk
        // formats are not checked this way.
        if (c.attachable) {
            EXPECT_TRUE(imageHoldsInstaller(kFolder + QLatin1Char('/') + c.files.first(), kSonoma));
        }
        // Lines come as the main thread gets to them, so which percentages
        // show depends on the machine's load: any one shows the parsing works.
        const auto showsPercentOf = [&](const QString &prefix) {
            // Matches only a whole "N%" with one to three digits after the prefix, for example
            // "Converting to CDR: 42%".
            static const QRegularExpression percent(QStringLiteral("^\\d{1,3}%$"));
            return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) {
                return l.startsWith(prefix) && percent.match(l.mid(prefix.size())).hasMatch();
            });
        };
        if (c.format == F::vmdk) {
            EXPECT_TRUE(showsPercentOf(QStringLiteral("Converting to CDR: "))) << lines.join(QLatin1Char('|')).toStdString();
        }
        if (c.format == F::vhdx) {
            EXPECT_TRUE(showsPercentOf(QStringLiteral("Writing VHDX: "))) << lines.join(QLatin1Char('|')).toStdString();
        }
        QDir(world.path(kFolder)).removeRecursively();
    }
}

// With qemu-img removed from the simulated Mac, the vmdk still builds, but as two files. The
// summary asks the user to keep the descriptor and its -flat file together.
TEST_F(DiskImageBuildTest, AVMDKWrittenWithoutQemuImgNamesBothFiles)
{
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove")}).exitCode, 0);
    const Outcome outcome = build(installerNamed(kSonoma), F::vmdk);
    EXPECT_EQ(summaryOf(outcome),
              QStringLiteral("verified — keep %1.vmdk and %1-flat.vmdk together — Add it to the VM as an existing "
                             "hard disk (SATA), use EFI firmware, and choose it as the startup disk.")
                  .arg(kSonoma));
    EXPECT_EQ(folderEntries(), (QStringList{kSonoma + QStringLiteral("-flat.vmdk"), kSonoma + QStringLiteral(".vmdk")}));
}

// A full check stores the digest in "<image>.sha256" next to the image and names that file in the
// summary.
TEST_F(DiskImageBuildTest, FullVerificationWritesTheChecksumBesideTheImageAndItGoesWithIt)
{
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("full"));
    const Outcome outcome = build(installerNamed(kSonoma), F::dmg);
    const QString image = kSonoma + QStringLiteral(".dmg");
    const QString sums = image + QStringLiteral(".sha256");
    EXPECT_EQ(summaryOf(outcome), QStringLiteral("verified, SHA-256 saved to ") + sums);
    EXPECT_EQ(folderEntries(), (QStringList{image, sums}));
    EXPECT_TRUE(percentagesNeverGoDown());

    // Another installer built to the same name with the quick check: the
    // old image's digest must not stay beside the new image.
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("quick"));
    // The Catalina installer is written to the Sonoma file name, so this build replaces the image
    // whose digest lies next to it.
    EXPECT_EQ(summaryOf(build(installerNamed(QStringLiteral("Install macOS Catalina")), F::dmg, image)),
              QStringLiteral("verified"));
    EXPECT_EQ(folderEntries(), QStringList{image});
}

// With checking off, a direct format has no summary at all. A virtual-disk format still returns
// its hint, now without the " — " that joins it to "verified".
TEST_F(DiskImageBuildTest, VerificationOffGivesNoSummaryForADirectImage)
{
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("off"));
    EXPECT_EQ(summaryOf(build(installerNamed(kSonoma), F::iso)), std::nullopt);
    EXPECT_EQ(summaryOf(build(installerNamed(kSonoma), F::vhd)),
              QStringLiteral("Attach as an existing hard disk; use a Generation 2 / EFI virtual machine."));
}

// Mountain Lion is built in another way: its image is made from hdiutil convert with -format UDRW
// rather than createinstallmedia, and diskutil then renames the volume after the installer. Both a
// dmg and an img are built from it.
TEST_F(DiskImageBuildTest, MountainLionIsACopyOfItsInstallESDRenamed)
{
    const QString name = QStringLiteral("Install OS X Mountain Lion");
    for (F format : {F::dmg, F::img}) {
        SCOPED_TRACE(AppSettings::rawValue(format).toStdString());
        world.clearCalls();
        const Outcome outcome = build(installerNamed(name), format);
        ASSERT_TRUE(summaryOf(outcome).has_value());
        EXPECT_EQ(folderEntries(), QStringList{fileName(name, format)});
        EXPECT_TRUE(percentagesNeverGoDown());
        EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
        const QStringList hdiutil = callsOf(QStringLiteral("hdiutil"));
        EXPECT_TRUE(hdiutil.value(0).startsWith(QStringLiteral("convert ")) && hdiutil.value(0).contains(QStringLiteral("-format UDRW")))
            << hdiutil.value(0).toStdString();
        const QStringList renames = callsOf(QStringLiteral("diskutil"));
        EXPECT_TRUE(std::any_of(renames.cbegin(), renames.cend(), [&](const QString &c) {
            return c.startsWith(QStringLiteral("rename /dev/disk")) && c.endsWith(QLatin1Char(' ') + name);
        })) << renames.join(QLatin1Char('|')).toStdString();
        // The volume carries the installer's name after the rename.
        const auto attach = world.run(QStringLiteral("/usr/bin/hdiutil"),
                                      {QStringLiteral("attach"), QStringLiteral("-readonly"), QStringLiteral("-nobrowse"),
                                       kFolder + QLatin1Char('/') + fileName(name, format)});
        // Attaching by the default volume path shows the rename took hold: the volume appears
        // under /Volumes/ with the installer's own name.
        EXPECT_TRUE(attach.out.contains(("/Volumes/" + name).toUtf8())) << attach.out.constData();
        world.run(QStringLiteral("/usr/bin/hdiutil"), {QStringLiteral("detach"), QStringLiteral("/Volumes/") + name});
        QDir(world.path(kFolder)).removeRecursively();
    }
}

// createinstallmedia is run once per build and points at the volume named after the installer.
// --applicationpath is expected for El Capitan but not for Sonoma.
TEST_F(DiskImageBuildTest, OnlyInstallersUpToSierraGetTheApplicationPath)
{
    for (const QString &name : {QStringLiteral("Install OS X El Capitan"), kSonoma}) {
        world.clearCalls();
        ASSERT_TRUE(summaryOf(build(installerNamed(name), F::cdr)).has_value());
        const QStringList runs = callsOf(QStringLiteral("createinstallmedia"));
        ASSERT_EQ(runs.size(), 1);
        const QString app = QStringLiteral("/Applications/") + name + QStringLiteral(".app");
        EXPECT_EQ(runs.first().contains(QStringLiteral("--applicationpath ") + app), name != kSonoma)
            << runs.first().toStdString();
        EXPECT_TRUE(runs.first().startsWith(QStringLiteral("--volume /Volumes/") + name));
        // Each piece of the tool's output reaches the task's log once.
        const QString last = name == kSonoma ? QStringLiteral("Install media now available") : QStringLiteral("Done.");
        // The last line each installer's tool prints is counted in the task's full log. A count of
        // 1 shows no piece of output was dropped or added twice.
        EXPECT_EQ(task->fullTerminalOutput().count(last), 1) << task->fullTerminalOutput().toStdString();
    }
}

// An installer picked through a link is built from where it really lies:
// its createinstallmedia (and El Capitan's application path) is the real one.
TEST_F(DiskImageBuildTest, AnInstallerThroughALinkIsBuiltFromWhereItLies)
{
    // The link makes /Users/Shared/Linked another path to /Applications, so the same bundles can
    // be reached through it.
    const QString linked = QStringLiteral("/Users/Shared/Linked");
    ASSERT_TRUE(QFile::link(world.path(QStringLiteral("/Applications")), world.path(linked)));
    for (const QString &name : {kSonoma, QStringLiteral("Install OS X El Capitan")}) {
        SCOPED_TRACE(name.toStdString());
        world.clearCalls();
        const InstallerApp found = installerNamed(name);
        const QString bundle = QLatin1Char('/') + name + QStringLiteral(".app");
        // The same installer as the scanned one but addressed through the link, with a fresh id
        // and every other field copied.
        const InstallerApp throughLink(QUuid::createUuid(), QUrl::fromLocalFile(world.path(linked + bundle)),
                                       found.name(), found.version(), found.buildNumber(), found.macOSVersion(),
                                       found.sortableVersion(), found.size(), found.icon(), InstallerSource::other);
        ASSERT_TRUE(summaryOf(build(throughLink, F::iso)).has_value());
        // Collects every argument of the sudo runs that names a createinstallmedia binary, to show
        // which path was really run.
        QStringList tools;
        for (const QStringList &call : world.calls())
            if (call.value(0) == QLatin1String("sudo"))
                for (const QString &argument : call)
                    if (argument.endsWith(QStringLiteral("/createinstallmedia")))
                        tools.append(argument);
        EXPECT_EQ(tools, QStringList{QStringLiteral("/Applications") + bundle
                                     + QStringLiteral("/Contents/Resources/createinstallmedia")});
        if (name != kSonoma) {
            const QStringList runs = callsOf(QStringLiteral("createinstallmedia"));
            EXPECT_TRUE(runs.value(0).contains(QStringLiteral("--applicationpath /Applications") + bundle))
                << runs.value(0).toStdString();
        }
        EXPECT_TRUE(imageHoldsInstaller(kFolder + QLatin1Char('/') + name + QStringLiteral(".iso"), name));
    }
}

// The installer is given a name with an apostrophe, double quotes and "/../". The output file name
// turns each slash into "-", and the attach command keeps the quotes as they are and mounts at a
// /Volumes path with that same name.
TEST_F(DiskImageBuildTest, ANameWithQuotesAndASlashStaysInTheFolder)
{
    const QString folder = world.path(QStringLiteral("/Users/Shared/Other"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // add-installer copies a Sonoma installer into the folder under the given name and prints the
    // new bundle's path, which is read back as an InstallerApp.
    const auto added = world.macsim({QStringLiteral("add-installer"), QStringLiteral("sonoma"), folder,
                                     QStringLiteral("--name"), QStringLiteral("Bob's \"macOS\"/../x")});
    ASSERT_EQ(added.exitCode, 0) << added.err.constData();
    const auto installer = InstallerApp::init(QUrl::fromLocalFile(QString::fromUtf8(added.out).trimmed()),
                                              InstallerSource::other);
    ASSERT_TRUE(installer.has_value());
    ASSERT_EQ(installer->name(), QStringLiteral("Bob's \"macOS\"/../x"));
    const QString file = QStringLiteral("Bob's \"macOS\"-..-x.dmg");
    const Outcome outcome = build(*installer, F::dmg, file);
    EXPECT_EQ(summaryOf(outcome), QStringLiteral("verified"));
    EXPECT_EQ(folderEntries(), QStringList{file});
    EXPECT_TRUE(world.attachedImages().isEmpty());
    const QStringList hdiutil = callsOf(QStringLiteral("hdiutil"));
    EXPECT_TRUE(hdiutil.contains(QStringLiteral("attach %1/Bob's \"macOS\"-..-x (building).dmg -noverify -nobrowse "
                                                "-mountpoint /Volumes/Bob's \"macOS\"-..-x")
                                     .arg(kFolder)))
        << hdiutil.join(QLatin1Char('\n')).toStdString();
}

// Pure rules with no world: the blank image size, the create layout for each format, and which
// formats return a hint.
TEST(DiskImageBuildRules, SizeLayoutAndHints)
{
    // hdiutil's mebibytes: the installer plus 1 GiB, rounded down, plus 1500.
    const QList<std::pair<qint64, QString>> sizes{
        {0, QStringLiteral("2524m")}, {1048575, QStringLiteral("2524m")}, {1048576, QStringLiteral("2525m")},
        {14'000'000'000, QStringLiteral("15875m")}};
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(AppState::blankImageSize(bytes), text) << bytes;
    for (F format : AppSettings::allCases<F>()) {
        // iso, cdr and dmg are the direct formats: SPUD layout and no hint. Every other format
        // gets GPTSPUD and a hint.
        const bool direct = format == F::iso || format == F::cdr || format == F::dmg;
        EXPECT_EQ(AppState::imageLayout(format), direct ? QStringLiteral("SPUD") : QStringLiteral("GPTSPUD"));
        EXPECT_EQ(AppState::virtualDiskHint(format).has_value(), !direct);
    }
    EXPECT_EQ(AppState::virtualDiskHint(F::vhdx), AppState::virtualDiskHint(F::vhd));
    EXPECT_EQ(AppState::virtualDiskHint(F::img), AppState::virtualDiskHint(F::qcow2));
}

// An empty name, "." and ".." are refused as image names, but a longer name such as "..x" is
// accepted. fileNameComponent turns both "/" and a NUL character into "-".
TEST_F(DiskImageBuildTest, AnUnusableNameIsRefusedBeforeAnythingRuns)
{
    for (const QString &name : {QString(), QStringLiteral("."), QStringLiteral("..")})
        EXPECT_FALSE(AppState::isUsableImageName(name)) << name.toStdString();
    EXPECT_TRUE(AppState::isUsableImageName(QStringLiteral("..x")));
    EXPECT_EQ(AppState::fileNameComponent(QStringLiteral("a/b") + QChar(0) + QStringLiteral("c")), QStringLiteral("a-b-c"));

    const QString folder = world.path(QStringLiteral("/Users/Shared/Dots"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto added = world.macsim({QStringLiteral("add-installer"), QStringLiteral("sonoma"), folder,
                                     QStringLiteral("--name"), QStringLiteral("..")});
    ASSERT_EQ(added.exitCode, 0) << added.err.constData();
    const auto installer = InstallerApp::init(QUrl::fromLocalFile(QString::fromUtf8(added.out).trimmed()),
                                              InstallerSource::other);
    ASSERT_TRUE(installer.has_value());
    world.clearCalls();
    // Building with "...dmg" as the output name ends with error code 1 before any simulated tool
    // is run and without creating anything in the folder.
    const OperationError error = errorOf(build(*installer, F::dmg, QStringLiteral("...dmg")));
    EXPECT_EQ(error.code, 1);
    EXPECT_TRUE(world.calls().isEmpty());
    EXPECT_EQ(folderEntries(), QStringList{});
}

// One forced failure: the macsim fail arguments, the output format, and the code and description
// the build's error must carry.
struct FailingStep {
    QStringList failure; // macsim fail arguments
    F format;
    int code;
    QString description;
};

// A "--status N" failure passes N through as the error code, and the tool's message "boom\n" ends
// the description. A failed quick check gives code 40; its wording says "image" for a dmg and
// "disk" for a qcow2.
TEST_F(DiskImageBuildTest, AFailingStepGivesItsErrorAndLeavesNoWorkingFile)
{
    const QString says = QStringLiteral("boom\n");
    const QList<FailingStep> steps{
        {{QStringLiteral("--status"), QStringLiteral("3"), QStringLiteral("hdiutil"), QStringLiteral("create")}, F::dmg, 3,
         QStringLiteral("Failed to create DMG: ") + says},
        {{QStringLiteral("--status"), QStringLiteral("4"), QStringLiteral("hdiutil"), QStringLiteral("attach"),
          kFolder + QLatin1Char('/') + kSonoma + QStringLiteral(" (building).dmg")}, F::iso, 4,
         QStringLiteral("Failed to mount DMG: ") + says},
        // Run under sudo, whose prompt is no part of the message.
        {{QStringLiteral("createinstallmedia")}, F::vmdk, 1, QStringLiteral("Failed to make DMG bootable: ") + says},
        {{QStringLiteral("--status"), QStringLiteral("5"), QStringLiteral("hdiutil"), QStringLiteral("convert")}, F::iso, 5,
         QStringLiteral("Failed to convert DMG to ISO: ") + says},
        {{QStringLiteral("--status"), QStringLiteral("6"), QStringLiteral("hdiutil"), QStringLiteral("convert")}, F::vhd, 6,
         QStringLiteral("Failed to convert DMG to ISO: ") + says},
        {{QStringLiteral("hdiutil"), QStringLiteral("attach"), QStringLiteral("-readonly")}, F::dmg, 40,
         QStringLiteral("The image failed verification (The image couldn't be opened for checking) and was removed.")},
        {{QStringLiteral("hdiutil"), QStringLiteral("attach"), QStringLiteral("-readonly")}, F::qcow2, 40,
         QStringLiteral("The disk failed verification (The image couldn't be opened for checking) and was removed.")},
    };
    const InstallerApp sonoma = installerNamed(kSonoma);
    for (const FailingStep &step : steps) {
        SCOPED_TRACE(step.failure.join(QLatin1Char(' ')).toStdString());
        // Every failure prints "boom" so the expected descriptions can end with it; the remaining
        // arguments choose the tool and the run that fails.
        QStringList fail{QStringLiteral("fail"), QStringLiteral("--message"), QStringLiteral("boom")};
        fail.append(step.failure);
        ASSERT_EQ(world.macsim(fail).exitCode, 0);
        const OperationError error = errorOf(build(sonoma, step.format));
        EXPECT_EQ(error.domain, QStringLiteral("AppState"));
        EXPECT_EQ(error.code, step.code);
        EXPECT_EQ(error.description, step.description);
        // Whichever step fails, the folder ends empty (no working, converted or final file) and no
        // image stays attached.
        EXPECT_EQ(folderEntries(), QStringList{});
        EXPECT_TRUE(world.attachedImages().isEmpty());
        // Failures persist in the world until cleared, so each row clears its own before the next
        // row registers another.
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    }
}

// A detach refused by hdiutil leaves the image attached, so the convert after it fails. The build
// must still end with the image detached and its file removed.
TEST_F(DiskImageBuildTest, ARefusedDetachLeavesNoImageAttachedToARemovedFile)
{
    const QString mountainLion = QStringLiteral("Install OS X Mountain Lion");
    struct Case {
        QString installer;
        QStringList failure; // macsim fail arguments
        // Whether the build is expected to fall back to diskutil unmount force for the volume
        // whose detach failed.
        bool fallsBackToDiskutil;
    };
    const QList<Case> cases{
        // The working image's volume, by its mount point.
        {kSonoma, {QStringLiteral("hdiutil"), QStringLiteral("detach"), QStringLiteral("/Volumes/") + kSonoma}, true},
        // The copied installer image's volume, by its device (disk<n>s1);
        // a detach of the whole disk is still let through.
        {mountainLion, {QStringLiteral("--containing"), QStringLiteral("s1"), QStringLiteral("hdiutil"), QStringLiteral("detach")},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.installer.toStdString());
        world.clearCalls();
        QStringList fail{QStringLiteral("fail")};
        fail.append(c.failure);
        // In the Sonoma row only the detach by mount point fails. In the Mountain Lion row any
        // detach naming the slice "s1" fails, while a detach of the whole disk still works.
        ASSERT_EQ(world.macsim(fail).exitCode, 0);
        // The image stays attached: hdiutil then refuses to convert it, as
        // it does on a Mac.
        const OperationError error = errorOf(build(installerNamed(c.installer), F::dmg));
        EXPECT_EQ(error.description,
                  QStringLiteral("Failed to convert DMG to ISO: hdiutil: convert failed - Resource temporarily unavailable\n"));
        // The Sonoma build recovers with diskutil unmount force on its volume. The Mountain Lion
        // build must not, since its whole-disk detach still works.
        EXPECT_EQ(callsOf(QStringLiteral("diskutil")).contains(QStringLiteral("unmount force /Volumes/") + c.installer),
                  c.fallsBackToDiskutil)
            << callsOf(QStringLiteral("diskutil")).join(QLatin1Char('|')).toStdString();
        EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/") + c.installer)));
        EXPECT_EQ(folderEntries(), QStringList{});
        // Its file is gone, and so is the image.
        EXPECT_TRUE(world.attachedImages().isEmpty());
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    }
}

// Cancels once createinstallmedia has run, or once hdiutil has started a convert. The build must
// end with the cancelled error, leave nothing behind and leave no child process running within 5
// s.
TEST_F(DiskImageBuildTest, CancellingStopsTheToolAndRemovesEverything)
{
    qputenv("MACSIM_STEP_MS", "100");
    const InstallerApp sonoma = installerNamed(kSonoma);
    for (const QString &tool : {QStringLiteral("createinstallmedia"), QStringLiteral("convert")}) {
        SCOPED_TRACE(tool.toStdString());
        world.clearCalls();
        const Outcome outcome = build(sonoma, F::iso, QString(), [&] {
            const QStringList hdiutil = callsOf(QStringLiteral("hdiutil"));
            // "convert" is not a tool of its own but an hdiutil subcommand, so it is found among
            // the hdiutil runs.
            const bool running = tool == QLatin1String("convert")
                ? std::any_of(hdiutil.cbegin(), hdiutil.cend(), [](const QString &c) { return c.startsWith(QStringLiteral("convert ")); })
                : !callsOf(tool).isEmpty();
            if (!running)
                return false;
            task->cancel(false);
            return true;
        });
        EXPECT_EQ(errorOf(outcome), AppState::operationCancelledError());
        EXPECT_EQ(folderEntries(), QStringList{});
        EXPECT_TRUE(world.attachedImages().isEmpty());
        EXPECT_TRUE(QTest::qWaitFor([] { return !descendantsRunning(); }, 5000));
    }
}

// The installer bundle is named "Sonoma Copy", but the erase names the volume after the installer
// inside it. A cancel during the copy must detach the volume at its new path.
TEST_F(DiskImageBuildTest, CancellingAfterTheEraseMovedTheVolumeStillDetachesIt)
{
    qputenv("MACSIM_STEP_MS", "100");
    const QString folder = world.path(QStringLiteral("/Users/Shared/Other"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto added = world.macsim({QStringLiteral("add-installer"), QStringLiteral("sonoma"), folder,
                                     QStringLiteral("--name"), QStringLiteral("Sonoma Copy")});
    ASSERT_EQ(added.exitCode, 0) << added.err.constData();
    const auto installer = InstallerApp::init(QUrl::fromLocalFile(QString::fromUtf8(added.out).trimmed()),
                                              InstallerSource::other);
    ASSERT_TRUE(installer.has_value());
    // The erase names the volume after the bundle: "/Volumes/Sonoma Copy"
    // is gone while createinstallmedia copies.
    const QString erased = world.path(QStringLiteral("/Volumes/") + kSonoma);
    const Outcome outcome = build(*installer, F::dmg, QString(), [&] {
        // Waits until the erased volume exists under its new name and createinstallmedia has
        // started, so the cancel comes during the copy.
        if (!QFileInfo::exists(erased) || callsOf(QStringLiteral("createinstallmedia")).isEmpty())
            return false;
        task->cancel(false);
        return true;
    });
    EXPECT_EQ(errorOf(outcome), AppState::operationCancelledError());
    EXPECT_TRUE(world.attachedImages().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(erased));
    EXPECT_EQ(folderEntries(), QStringList{});
}

// A user's own "Install macOS Sonoma.cdr" must never be touched by an ISO build, whether the build
// succeeds or fails its check.
TEST_F(DiskImageBuildTest, AUsersOwnCDRSurvivesISOBuilds)
{
    const QString own = world.path(kFolder + QLatin1Char('/') + kSonoma + QStringLiteral(".cdr"));
    {
        QFile f(own);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    const InstallerApp sonoma = installerNamed(kSonoma);
    EXPECT_EQ(summaryOf(build(sonoma, F::iso)), QStringLiteral("verified"));
    EXPECT_EQ(folderEntries(), (QStringList{kSonoma + QStringLiteral(".cdr"), kSonoma + QStringLiteral(".iso")}));
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("hdiutil"), QStringLiteral("attach"),
                            QStringLiteral("-readonly")}).exitCode, 0);
    // The failed quick check (code 40) removes the new .iso but leaves the user's .cdr and its
    // contents as they were.
    EXPECT_EQ(errorOf(build(sonoma, F::iso)).code, 40);
    EXPECT_EQ(folderEntries(), QStringList{kSonoma + QStringLiteral(".cdr")});
    QFile f(own);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("mine"));
}

// damage-installer modifies the installer bundle. The build must stop at the signature check with
// code 1 before createinstallmedia runs, leaving no files and no images.
TEST_F(DiskImageBuildTest, ATamperedInstallerIsRefusedBeforeCreateinstallmediaRuns)
{
    const InstallerApp sonoma = installerNamed(kSonoma);
    const auto damaged = world.macsim({QStringLiteral("damage-installer"), world.path(SystemPaths::unmap(sonoma.path())),
                                       QStringLiteral("modify")});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err.constData();
    const OperationError error = errorOf(build(sonoma, F::dmg));
    EXPECT_EQ(error.code, 1);
    EXPECT_TRUE(error.description.startsWith(QStringLiteral("The installer failed its signature check: ")))
        << error.description.toStdString();
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    EXPECT_EQ(folderEntries(), QStringList{});
    EXPECT_TRUE(world.attachedImages().isEmpty());
}

// Where a cancel must land inside a step, the step's stand-in is held.
bool heldNow(const MacWorld &world, const QString &tool)
{
    // The held query returns exit code 0 only while a run of that tool is paused by an earlier
    // hold, which lets a test act at that exact moment.
    return world.macsim({QStringLiteral("held"), tool}).exitCode == 0;
}

// Cancels while the full check's checksum is reading. For iso the hashed file is the output
// itself; for img it is the intermediate "(raw disk).cdr".
TEST_F(DiskImageBuildTest, ACancelDuringTheChecksumEndsTheBuildCancelled)
{
    UserDefaults::standard().setString(AppSettings::Keys::verifyLevel, QStringLiteral("full"));
    struct Case {
        F format;
        QString hashed; // the file the quick check looks at, hashed later
    };
    const QList<Case> cases{
        {F::iso, kFolder + QLatin1Char('/') + kSonoma + QStringLiteral(".iso")},
        {F::img, kFolder + QLatin1Char('/') + kSonoma + QStringLiteral(" (raw disk).cdr")},
    };
    const InstallerApp sonoma = installerNamed(kSonoma);
    for (const Case &c : cases) {
        SCOPED_TRACE(AppSettings::rawValue(c.format).toStdString());
        // The quick check's detach is the last run before the checksum.
        ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("hdiutil"), QStringLiteral("detach"),
                                SystemPaths::unmap(SystemPaths::temporaryDirectory()) + QStringLiteral("/dmg.*")})
                      .exitCode,
                  0);
        const QString output = world.path(kFolder + QLatin1Char('/') + fileName(kSonoma, c.format));
        // The hashed file becomes a pipe, so that the checksum waits for
        // this thread: the cancel comes while it reads.
        int stage = 0;
        const Outcome outcome = build(sonoma, c.format, QString(), [&] {
            // Stage 0 runs once the detach is held. It replaces the hashed file with a FIFO, lets
            // hdiutil go on and moves to stage 1; returning false keeps `during` being called.
            if (stage == 0) {
                if (!heldNow(world, QStringLiteral("hdiutil")))
                    return false;
                const QString hashed = world.path(c.hashed);
                EXPECT_TRUE(QFile::remove(hashed));
                EXPECT_EQ(::mkfifo(QFile::encodeName(hashed).constData(), 0600), 0);
                world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")});
                stage = 1;
                return false;
            }
            // Opens only once the checksum has the pipe open for reading.
            const int fd = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return false;
            // Written before the cancel: the checksum may stop reading once
            // it sees the cancel.
            EXPECT_EQ(::write(fd, "image", 5), 5);
            task->cancel(false);
            ::close(fd);
            return true;
        });
        // Stage 1 shows the pipe was really put in place before the build ended.
        EXPECT_EQ(stage, 1);
        EXPECT_EQ(errorOf(outcome), AppState::operationCancelledError());
        EXPECT_EQ(folderEntries(), QStringList{});
        EXPECT_TRUE(world.attachedImages().isEmpty());
    }
}

// codesign is held, so the build waits in its signature check. The cancel must stop that wait
// itself rather than rely on codesign finishing.
TEST_F(DiskImageBuildTest, TheSignatureCheckIsStoppedByACancel)
{
    const QString checking = QStringLiteral("Checking the installer's signature...");
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("codesign")}).exitCode, 0);
    // Without the cancel reaching codesign, the build would wait for ever.
    bool released = false;
    // A way out after 30 s: if the cancel fails to stop codesign, the timer releases it so the
    // build can end. `released` then shows the failure.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&] {
        released = true;
        world.macsim({QStringLiteral("release"), QStringLiteral("codesign")});
    });
    rescue.start(30000);
    const Outcome outcome = build(installerNamed(kSonoma), F::dmg, QString(), [&] {
        // Cancels only while the task shows the signature-check phase and codesign is held, so the
        // cancel lands inside the check.
        if (task->phase() != checking || !heldNow(world, QStringLiteral("codesign")))
            return false;
        task->cancel(false);
        return true;
    });
    EXPECT_FALSE(released) << "codesign ran on after the cancel";
    EXPECT_EQ(errorOf(outcome), AppState::operationCancelledError());
    EXPECT_TRUE(callsOf(QStringLiteral("createinstallmedia")).isEmpty());
    EXPECT_EQ(folderEntries(), QStringList{});
    EXPECT_TRUE(world.attachedImages().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([] { return !descendantsRunning(); }, 10000));
    // Clears the hold so it cannot affect anything run after this test.
    world.macsim({QStringLiteral("release"), QStringLiteral("codesign")});
}

// The quick check's detach by mount point is refused. Whether the check passes or fails, the
// volume must then be detached by device before the output file is kept or removed.
TEST_F(DiskImageBuildTest, AQuickCheckWhoseDetachIsRefusedLeavesNothingAttached)
{
    const QString output = world.path(kFolder + QLatin1Char('/') + fileName(kSonoma, F::dmg));
    const QString bootLoader =
        world.path(QStringLiteral("/Volumes/") + kSonoma + QStringLiteral("/System/Library/CoreServices/boot.efi"));
    struct Case {
        const char *name;
        bool passes;
    };
    for (const Case &c : {Case{"the check passes", true}, Case{"the check fails", false}}) {
        SCOPED_TRACE(c.name);
        // hdiutil refuses to let go of the check's volume by its mount point.
        ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--containing"),
                                SystemPaths::unmap(SystemPaths::temporaryDirectory()) + QStringLiteral("/dmg."),
                                QStringLiteral("hdiutil"), QStringLiteral("detach")})
                      .exitCode,
                  0);
        // The detach by device is held, so the test can see the folder while the image is still
        // attached.
        ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("hdiutil"), QStringLiteral("detach"),
                                QStringLiteral("/dev/*")})
                      .exitCode,
                  0);
        // A volume written without its boot loader fails the check.
        if (!c.passes) {
            // In the failing row, holding after createinstallmedia lets boot.efi be deleted once
            // the copy has finished, so the quick check finds the installer but no boot loader.
            ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("--after"), QStringLiteral("createinstallmedia")})
                          .exitCode,
                      0);
        }
        // In the passing row nothing has to be deleted, so the first branch is skipped.
        bool written = c.passes;
        std::optional<bool> outputWhileAttached;
        const Outcome outcome = build(installerNamed(kSonoma), F::dmg, QString(), [&] {
            if (!written && heldNow(world, QStringLiteral("createinstallmedia"))) {
                EXPECT_TRUE(QFile::remove(bootLoader));
                world.macsim({QStringLiteral("release"), QStringLiteral("createinstallmedia")});
                written = true;
                return false;
            }
            if (!heldNow(world, QStringLiteral("hdiutil")))
                return false;
            // Records whether the output file still existed when the detach by device began; it
            // must be true, meaning the file was not removed first.
            outputWhileAttached = QFileInfo::exists(output);
            world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")});
            return true;
        });
        // Releases both holds in case `during` never fired, so a stuck run cannot carry over into
        // the next row.
        world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")});
        world.macsim({QStringLiteral("release"), QStringLiteral("createinstallmedia")});
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);

        // Detached by its device while the output was still there.
        EXPECT_EQ(outputWhileAttached, std::optional<bool>(true));
        EXPECT_TRUE(world.attachedImages().isEmpty());
        if (c.passes) {
            EXPECT_EQ(summaryOf(outcome), std::optional<QString>(QStringLiteral("verified")));
            EXPECT_EQ(folderEntries(), QStringList{fileName(kSonoma, F::dmg)});
            ASSERT_TRUE(QFile::remove(output));
        } else {
            const OperationError error = errorOf(outcome);
            EXPECT_EQ(error.code, 40);
            EXPECT_EQ(error.description, QStringLiteral("The image failed verification (The drive has the installer but "
                                                        "no boot files (boot.efi)) and was removed."));
            EXPECT_EQ(folderEntries(), QStringList{});
        }
    }
}

// Each row attaches an image and then fails or is cancelled. The image must always be detached
// before its file is removed, leaving no attached images and an empty folder.
TEST_F(DiskImageBuildTest, AnImageThatWasAttachedIsDetachedBeforeItsFileGoes)
{
    const QString mountainLion = QStringLiteral("Install OS X Mountain Lion");
    // A property list with a device entry but no mount point, returned as the attach output so the
    // build finds no volume to mount.
    const QString noMountPoint = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>system-entities</key><array>"
        "<dict><key>dev-entry</key><string>/dev/disk9</string></dict></array></dict></plist>");
    struct Case {
        QString name;
        QString installer;
        F format;
        QStringList setUp;   // a macsim verb
        bool cancel;         // cancelled once the attach is held after its work
        QString description; // of the error, when not cancelled
    };
    // The two legacy rows act on the Mountain Lion "(building)-rw.dmg". The cancel row holds after
    // the working image was attached, and the last row makes the quick check's read-only attach
    // print something that is not a property list.
    const QList<Case> cases{
        {QStringLiteral("legacy attach without a property list"), mountainLion, F::dmg,
         {QStringLiteral("fail"), QStringLiteral("--output"), QStringLiteral("not a property list"), QStringLiteral("hdiutil"),
          QStringLiteral("attach"), kFolder + QLatin1Char('/') + mountainLion + QStringLiteral(" (building)-rw.dmg")},
         false, QStringLiteral("Failed to parse disk image attach output")},
        {QStringLiteral("legacy attach without a mount point"), mountainLion, F::dmg,
         {QStringLiteral("fail"), QStringLiteral("--output"), noMountPoint, QStringLiteral("hdiutil"), QStringLiteral("attach"),
          kFolder + QLatin1Char('/') + mountainLion + QStringLiteral(" (building)-rw.dmg")},
         false, QStringLiteral("No mountable volume found in disk image")},
        {QStringLiteral("cancel right after the working image was attached"), kSonoma, F::iso,
         {QStringLiteral("hold"), QStringLiteral("--after"), QStringLiteral("hdiutil"), QStringLiteral("attach"),
          kFolder + QLatin1Char('/') + kSonoma + QStringLiteral(" (building).dmg")},
         true, QString()},
        {QStringLiteral("quick check without a property list"), kSonoma, F::dmg,
         {QStringLiteral("fail"), QStringLiteral("--output"), QStringLiteral("not a property list"), QStringLiteral("hdiutil"),
          QStringLiteral("attach"), QStringLiteral("-readonly")},
         false,
         QStringLiteral("The image failed verification (The image couldn't be opened for checking) and was removed.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_EQ(world.macsim(c.setUp).exitCode, 0);
        const Outcome outcome = build(installerNamed(c.installer), c.format, QString(), [&] {
            // Only the cancel row cancels, and only while hdiutil is held after its attach has
            // done its work.
            if (!c.cancel || !heldNow(world, QStringLiteral("hdiutil")))
                return false;
            task->cancel(false);
            return true;
        });
        if (c.cancel)
            EXPECT_EQ(errorOf(outcome), AppState::operationCancelledError());
        else
            EXPECT_EQ(errorOf(outcome).description, c.description);
        EXPECT_TRUE(world.attachedImages().isEmpty());
        EXPECT_EQ(folderEntries(), QStringList{});
        // Clears any hold still in place and every forced failure before the next row.
        world.macsim({QStringLiteral("release"), QStringLiteral("hdiutil")});
        ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    }
}

// Files left in the output folder by a killed build, such as "(converting).cdr" or "(raw
// disk).cdr", must not make the next build fail. Each row ends with only the final image in the
// folder.
TEST_F(DiskImageBuildTest, FilesLeftByAKilledBuildDoNotStopTheNext)
{
    struct Case {
        F format;
        QString left;
    };
    const QList<Case> cases{
        {F::iso, kSonoma + QStringLiteral(" (converting).cdr")},
        {F::dmg, kSonoma + QStringLiteral(" (converting).dmg")},
        {F::vhd, kSonoma + QStringLiteral(" (raw disk).cdr")},
    };
    const InstallerApp sonoma = installerNamed(kSonoma);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left.toStdString());
        QFile left(world.path(kFolder + QLatin1Char('/') + c.left));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write("left by a build that was killed");
        left.close();
        EXPECT_TRUE(summaryOf(build(sonoma, c.format)).has_value());
        EXPECT_EQ(folderEntries(), QStringList{fileName(kSonoma, c.format)});
        // Removes and recreates the folder so each row starts empty except for the one leftover
        // file it writes.
        QDir(world.path(kFolder)).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(world.path(kFolder)));
    }
}

} // namespace
