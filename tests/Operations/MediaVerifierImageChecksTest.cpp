// Checks of made disk images: the look inside through the simulated
// hdiutil, and the SHA-256 checksum file beside the image.
#include "Operations/MediaVerifier.h"

#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/ProgressManager.h"
#include "support/MacWorld.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using MediaVerifier::Result;

// A task that records the percentages it is given and the terminal lines
// it shows.
class RecordingTask : public ProgressManager
{
public:
    RecordingTask()
    {
        QObject::connect(this, &ProgressManager::terminalOutputChanged, [this] {
            if (!terminalOutput().isEmpty())
                lines.append(terminalOutput());
        });
    }
    void update(double percentage, const std::optional<QString> &message,
                const std::optional<QString> &phase) override
    {
        {
            std::lock_guard guard(lock);
            percentages.append(percentage);
        }
        ProgressManager::update(percentage, message, phase);
    }
    QList<double> recorded()
    {
        std::lock_guard guard(lock);
        return percentages;
    }
    QStringList lines; // main thread

private:
    std::mutex lock;
    QList<double> percentages;
};

// Runs a check on a worker thread, as the image build does, while this
// thread's event loop delivers the tools' completions.
Result offMain(const std::function<Result()> &check)
{
    std::atomic<bool> done{false};
    Result result;
    std::thread worker([&] {
        result = check();
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 60000);
    worker.join();
    EXPECT_TRUE(finished);
    QCoreApplication::processEvents(); // what the check posted to the main thread
    return result;
}

QUrl macUrl(const QString &macPath) { return QUrl::fromLocalFile(macPath); }

class MediaVerifierImageChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        qputenv("MACSIM_STEP_MS", "1");
        ASSERT_TRUE(QDir().mkpath(world.path(kFolder)));
    }

    // A disk image at a macOS path holding the files (relative paths) of a
    // volume.
    void makeImage(const QString &macPath, const QStringList &files)
    {
        const QString source = world.path(QStringLiteral("/private/tmp/source-") + QFileInfo(macPath).baseName());
        QDir(source).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(source));
        for (const QString &f : files) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(source + f).path()));
            QFile file(source + f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        const auto made = world.macsim({QStringLiteral("make-image"), world.path(macPath), QStringLiteral("--volume"),
                                        QStringLiteral("Install Media"), QStringLiteral("--size"), QStringLiteral("4m"),
                                        QStringLiteral("--srcfolder"), source});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    }

    void writeFile(const QString &macPath, const QByteArray &bytes)
    {
        QFile f(world.path(macPath));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    QByteArray readFile(const QString &macPath)
    {
        QFile f(world.path(macPath));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }

    static QString sha256(const QByteArray &bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    static constexpr const char *kFolderText = "/Users/Shared/Bob's Images";
    const QString kFolder = QString::fromUtf8(kFolderText);
    MacWorld world;
};

TEST_F(MediaVerifierImageChecksTest, QuickCheckLooksInsideTheImageAndDetachesIt)
{
    const QString boot = QStringLiteral("/System/Library/CoreServices/boot.efi");
    const QString app = QStringLiteral("/Install macOS Sonoma.app");
    struct Case {
        const char *name;
        QStringList files;
        Result expected;
    };
    const QList<Case> cases = {
        {"installer and boot files",
         {app + "/Contents/Info.plist", app + "/Contents/SharedSupport/SharedSupport.dmg", boot},
         {true, "Installer and boot files present"}},
        {"boot files only", {boot}, {true, "Boot files present"}},
        {"app without Info.plist", {app + "/Contents/SharedSupport/SharedSupport.dmg", boot},
         {false, "Install macOS Sonoma.app on the drive is incomplete (no Info.plist)"}},
        {"app without payload", {app + "/Contents/Info.plist", boot},
         {false, "Install macOS Sonoma.app on the drive is missing its installer payload"}},
        {"empty volume", {}, {false, "No macOS installer or boot files were found on the drive"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString image = kFolder + QStringLiteral("/case %1.dmg").arg(++n);
        makeImage(image, c.files);
        world.clearCalls();
        EXPECT_EQ(offMain([&] { return MediaVerifier::quickCheckImage(macUrl(image)); }), c.expected);
        EXPECT_TRUE(world.attachedImages().isEmpty());

        // Attached read-only at a random place in the temporary folder,
        // then detached at the mount point that hdiutil named.
        const QList<QStringList> calls = world.calls();
        const QString temporary = SystemPaths::unmap(SystemPaths::temporaryDirectory());
        ASSERT_EQ(calls.size(), 2);
        EXPECT_EQ(calls[0], (QStringList{"hdiutil", "attach", "-readonly", "-nobrowse", "-noverify", "-plist",
                                         "-mountrandom", temporary, image}));
        ASSERT_EQ(calls[1].size(), 4);
        EXPECT_EQ(calls[1][1], QStringLiteral("detach"));
        EXPECT_TRUE(calls[1][2].startsWith(temporary + QLatin1Char('/'))) << calls[1][2].toStdString();
        EXPECT_EQ(calls[1][3], QStringLiteral("-force"));
    }
}

TEST_F(MediaVerifierImageChecksTest, QuickCheckOfAnImageThatCannotBeOpened)
{
    const QString image = kFolder + QStringLiteral("/ok.dmg");
    makeImage(image, {QStringLiteral("/System/Library/CoreServices/boot.efi")});
    const Result unopened{false, QStringLiteral("The image couldn't be opened for checking")};
    struct Case {
        const char *name;
        QStringList fail; // macsim fail arguments; empty: none
        QString image;
    };
    const QList<Case> cases = {
        {"attach fails", {"hdiutil", "attach"}, image},
        {"output is no property list", {"--status", "0", "--message", "hdiutil: attach: all done", "hdiutil", "attach"},
         image},
        {"no such image", {}, kFolder + QStringLiteral("/missing.dmg")},
        {"not an image", {}, kFolder + QStringLiteral("/notes.txt")},
    };
    writeFile(kFolder + QStringLiteral("/notes.txt"), "plain text");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world.macsim({QStringLiteral("clear-failures")});
        if (!c.fail.isEmpty()) {
            ASSERT_EQ(world.macsim(QStringList{QStringLiteral("fail")} + c.fail).exitCode, 0);
        }
        EXPECT_EQ(offMain([&] { return MediaVerifier::quickCheckImage(macUrl(c.image)); }), unopened);
        EXPECT_TRUE(world.attachedImages().isEmpty());
    }
}

TEST_F(MediaVerifierImageChecksTest, QuickCheckLetsGoOfAnImageAttachedWithoutAVolume)
{
    const QString image = kFolder + QStringLiteral("/ok.dmg");
    makeImage(image, {QStringLiteral("/System/Library/CoreServices/boot.efi")});
    // An hdiutil that attaches the image but mounts nothing.
    const QString hdiutil = world.path(QStringLiteral("/usr/bin/hdiutil"));
    ASSERT_TRUE(QFile::remove(hdiutil));
    QFile script(hdiutil);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QByteArrayLiteral("#!/bin/bash\n"
                                   "if [ \"$1\" = attach ]; then shift; set -- attach -nomount \"$@\"; fi\n"
                                   "exec ")
                 + QFile::encodeName(Shell::quote(MacWorld::macsimProgram())) + " hdiutil \"$@\"\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    EXPECT_EQ(offMain([&] { return MediaVerifier::quickCheckImage(macUrl(image)); }),
              (Result{false, QStringLiteral("The image couldn't be opened for checking")}));
    EXPECT_TRUE(world.attachedImages().isEmpty());
}

TEST_F(MediaVerifierImageChecksTest, ChecksumFileHoldsOneLineWithDigestAndName)
{
    QRandomGenerator random(7);
    QByteArray data(300000, Qt::Uninitialized);
    for (char &c : data)
        c = char(random.bounded(256));
    for (const QString &name : {QStringLiteral("Sonoma.dmg"), QStringLiteral("Sonoma-flat.vmdk")}) {
        SCOPED_TRACE(name.toStdString());
        const QString image = kFolder + QLatin1Char('/') + name;
        writeFile(image, data);
        const Result r = offMain([&] { return MediaVerifier::checksumImage(macUrl(image), nullptr, 0, 100); });
        EXPECT_EQ(r, (Result{true, QStringLiteral("SHA-256 saved to ") + name + QStringLiteral(".sha256")}));
        EXPECT_EQ(QString::fromUtf8(readFile(image + QStringLiteral(".sha256"))),
                  sha256(data) + QStringLiteral("  ") + name + QLatin1Char('\n'));
    }
}

TEST_F(MediaVerifierImageChecksTest, ChecksumProgressOncePerWholePercentInTheBand)
{
    constexpr qsizetype chunk = 16777216;
    const QString image = kFolder + QStringLiteral("/big.img");
    QByteArray data(3 * chunk + 1, 'a');
    data[chunk] = 'b';
    writeFile(image, data);
    const QString line = sha256(data) + QStringLiteral("  big.img\n");
    data.clear();
    const QStringList lines = {"Checksum: 33%", "Checksum: 66%", "Checksum: 99%", "Checksum: 100%"};

    {
        RecordingTask task;
        const Result r = offMain([&] { return MediaVerifier::checksumDisk(macUrl(image), &task); });
        EXPECT_TRUE(r.passed) << r.summary.toStdString();
        const QList<double> got = task.recorded();
        const QList<double> want = {96 + 3 * 0.33, 96 + 3 * 0.66, 96 + 3 * 0.99, 99};
        ASSERT_EQ(got.size(), want.size());
        for (int i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-9) << i;
        EXPECT_EQ(task.lines, lines);
        EXPECT_EQ(QString::fromUtf8(readFile(image + QStringLiteral(".sha256"))), line);
    }
    {
        RecordingTask task;
        const Result r = offMain([&] { return MediaVerifier::checksumImage(macUrl(image), &task, 40, 60); });
        EXPECT_TRUE(r.passed) << r.summary.toStdString();
        const QList<double> got = task.recorded();
        const QList<double> want = {46.6, 53.2, 59.8, 60};
        ASSERT_EQ(got.size(), want.size());
        for (int i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-9) << i;
        EXPECT_EQ(task.lines, lines);
    }
}

TEST_F(MediaVerifierImageChecksTest, EmptyImageIsHashedWithoutProgress)
{
    const QString image = kFolder + QStringLiteral("/empty.iso");
    writeFile(image, QByteArray());
    RecordingTask task;
    const Result r = offMain([&] { return MediaVerifier::checksumDisk(macUrl(image), &task); });
    EXPECT_EQ(r, (Result{true, QStringLiteral("SHA-256 saved to empty.iso.sha256")}));
    EXPECT_TRUE(task.recorded().isEmpty());
    EXPECT_TRUE(task.lines.isEmpty());
    EXPECT_EQ(readFile(image + QStringLiteral(".sha256")),
              QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  empty.iso\n"));
}

TEST_F(MediaVerifierImageChecksTest, ChecksumFailuresAndReplacement)
{
    const QString image = kFolder + QStringLiteral("/disk.vdi");
    writeFile(image, "disk data");

    // An earlier checksum file is replaced whole, however long it was.
    writeFile(image + QStringLiteral(".sha256"), QByteArray(500, 'z') + "\nold line\n");
    EXPECT_TRUE(offMain([&] { return MediaVerifier::checksumDisk(macUrl(image), nullptr); }).passed);
    EXPECT_EQ(QString::fromUtf8(readFile(image + QStringLiteral(".sha256"))),
              sha256("disk data") + QStringLiteral("  disk.vdi\n"));

    // A folder where the checksum file belongs.
    const QString blocked = kFolder + QStringLiteral("/blocked.img");
    writeFile(blocked, "data");
    ASSERT_TRUE(QDir().mkpath(world.path(blocked + QStringLiteral(".sha256"))));
    const Result notWritten = offMain([&] { return MediaVerifier::checksumDisk(macUrl(blocked), nullptr); });
    EXPECT_FALSE(notWritten.passed);
    const QString prefix = QStringLiteral("Couldn't write the checksum file: ");
    EXPECT_TRUE(notWritten.summary.startsWith(prefix)) << notWritten.summary.toStdString();
    EXPECT_GT(notWritten.summary.size(), prefix.size()) << "the reason is given";
    EXPECT_TRUE(QFileInfo(world.path(blocked + QStringLiteral(".sha256"))).isDir());

    // No image at all, or a folder in its place.
    for (const QString &missing : {kFolder + QStringLiteral("/missing.img"), kFolder}) {
        EXPECT_EQ(offMain([&] { return MediaVerifier::checksumDisk(macUrl(missing), nullptr); }),
                  (Result{false, QStringLiteral("The image couldn't be read")}));
    }
    EXPECT_FALSE(QFileInfo::exists(world.path(kFolder + QStringLiteral("/missing.img.sha256"))));
}

} // namespace
