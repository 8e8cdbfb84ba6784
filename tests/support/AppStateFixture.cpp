#include "support/AppStateFixture.h"

#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "support/OffMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>

void AppStateFixture::prepareWorld(const QByteArray &stepMs)
{
    ASSERT_TRUE(world.isValid());
    qputenv("MACSIM_STEP_MS", stepMs);
    UserDefaults::standard().clear();
    UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
    scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
    ModalAlert::setCurrent(scripted);
    previousCenter = Notifications::setCurrentCenter(&notifications);
}

void AppStateFixture::restorePlatform()
{
    AdministratorPasswordDialog::setAutoResponder(nullptr);
    ModalAlert::setCurrent(nullptr);
    Notifications::setCurrentCenter(previousCenter);
}

void AppStateFixture::answerPassword(const QString &typed, bool ok)
{
    AdministratorPasswordDialog::setAutoResponder([this, typed, ok](AdministratorPasswordDialog &dialog) {
        ++passwordDialogs;
        dialog.passwordField()->setText(typed);
        (ok ? dialog.okButton() : dialog.cancelButton())->click();
    });
}

void AppStateFixture::startState(bool needDisks, int settleMs)
{
    state = std::make_unique<AppState>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                             && !state->isLoadingDisks()
                                             && (!needDisks || !state->availableDisks().isEmpty()); },
                                30000));
    if (settleMs > 0) {
        ASSERT_TRUE(waitPastDelayedSteps(settleMs));
    }
}

InstallerApp AppStateFixture::installerNamed(const QString &name) const
{
    for (const InstallerApp &i : state->installers())
        if (i.name() == name)
            return i;
    ADD_FAILURE() << "no installer " << name.toStdString();
    return {};
}

InstallerApp AppStateFixture::installerCopy(const QString &name, const QString &folder) const
{
    const InstallerApp original = installerNamed(name);
    const QString bundle = QFileInfo(original.path()).fileName();
    const QString copy = folder + QLatin1Char('/') + bundle;
    const auto copied = world.run(QStringLiteral("/usr/bin/ditto"), {SystemPaths::unmap(original.path()), copy});
    EXPECT_EQ(copied.exitCode, 0) << copied.err.toStdString();
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(world.path(copy)), original.name(), original.version(),
                        original.buildNumber(), original.macOSVersion(), original.sortableVersion(), original.size(),
                        original.icon(), InstallerSource::other);
}

void AppStateFixture::linkFolder(const QString &link, const QString &target) const
{
    const QString real = world.path(link);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(real).absolutePath()));
    ASSERT_TRUE(QDir().mkpath(world.path(target)));
    ASSERT_TRUE(QFile::link(world.path(target), real)) << real.toStdString();
}

InstallerApp AppStateFixture::installerAt(const InstallerApp &installer, const QString &macPath) const
{
    EXPECT_TRUE(QFileInfo(world.path(macPath) + QStringLiteral("/Contents/Info.plist")).isFile())
        << macPath.toStdString();
    return InstallerApp(QUuid::createUuid(), QUrl::fromLocalFile(world.path(macPath)), installer.name(),
                        installer.version(), installer.buildNumber(), installer.macOSVersion(),
                        installer.sortableVersion(), installer.size(), installer.icon(), InstallerSource::other);
}

DiskInfo AppStateFixture::diskNamed(const QString &volumeName) const
{
    for (const DiskInfo &d : state->availableDisks())
        if (d.volumeName == volumeName)
            return d;
    ADD_FAILURE() << "no drive " << volumeName.toStdString();
    return {};
}

QList<ProgressManager *> AppStateFixture::waitForTaskCount(qsizetype count)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->activeTasks().size() >= count; }, 60000));
    return state->activeTasks();
}

QList<QStringList> AppStateFixture::callsOf(const QString &tool, const QString &verb) const
{
    QList<QStringList> out;
    for (const QStringList &c : world.calls())
        if (c.value(0) == tool && (verb.isEmpty() || c.value(1) == verb))
            out.append(c);
    return out;
}

QString AppStateFixture::addDrive(const QStringList &volumes, const QString &size)
{
    QStringList options{QStringLiteral("--size"), size};
    for (const QString &v : volumes)
        options << QStringLiteral("--volume") << v;
    const QString disk = world.addDisk(options);
    EXPECT_FALSE(disk.isEmpty());
    return disk;
}

void AppStateFixture::tracePercentages()
{
    onEachNewTask([this](ProgressManager *task) {
        traces.insert(task, Trace{});
        QObject::connect(task, &ProgressManager::percentageChanged, task, [this, task] {
            Trace &t = traces[task];
            if (!t.percentages.isEmpty() && task->percentage() < t.percentages.last())
                t.wentDown = true;
            t.percentages.append(task->percentage());
        });
    });
}

void AppStateFixture::onEachNewTask(std::function<void(ProgressManager *)> hook)
{
    auto seen = std::make_shared<QSet<ProgressManager *>>();
    QObject::connect(state.get(), &AppState::activeTasksChanged, state.get(), [this, seen, hook = std::move(hook)] {
        for (ProgressManager *task : state->activeTasks()) {
            if (seen->contains(task))
                continue;
            seen->insert(task);
            hook(task);
        }
    });
}

void AppStateFixture::endDriveWrites(int timeoutMs)
{
    if (!state)
        return;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingUSB(); }, timeoutMs));
    QTest::qWait(100);
    state.reset();
}
