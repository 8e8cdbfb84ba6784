#pragma once

#include "Operations/AppState.h"
#include "Platform/ModalAlert.h"
#include "Platform/Notifications.h"
#include "support/MacWorld.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The set-up that the drive-writing tests share: a simulated Mac, a fresh
// defaults store past the first launch, scripted alerts, recorded
// notifications, password dialogs answered and counted, and an AppState
// started on the world.
class AppStateFixture : public ::testing::Test
{
protected:
    // The common part of SetUp; `stepMs` paces the stand-ins' steps.
    void prepareWorld(const QByteArray &stepMs);
    // The common part of TearDown: the dialog answers, presenter and
    // notification centre as they were.
    void restorePlatform();

    // Every password dialog is answered this way and counted.
    void answerPassword(const QString &typed, bool ok = true);

    // A state whose start-up scan and drive list are in (with at least one
    // drive listed when `needDisks`), and whatever it delayed by up to
    // `settleMs` after them (the selection's fix-up after the list).
    void startState(bool needDisks = true, int settleMs = 150);
    // The listed installer and drive of that name; a failure when absent.
    InstallerApp installerNamed(const QString &name) const;
    // The listed installer of that name copied (by the simulated ditto)
    // into the macOS folder `folder`: the copy's record.
    InstallerApp installerCopy(const QString &name, const QString &folder) const;
    // A symbolic link at the macOS path `link` (its folder made) to the
    // real folder of the macOS path `target`, as a user makes one.
    void linkFolder(const QString &link, const QString &target) const;
    // The record of `installer` at another macOS path, as reached through a
    // link: the same installer, seen where the user added it.
    InstallerApp installerAt(const InstallerApp &installer, const QString &macPath) const;
    DiskInfo diskNamed(const QString &volumeName) const;
    // Every task the state lists from now on has its percentages traced.
    struct Trace {
        QList<double> percentages;
        bool wentDown = false;
    };
    void tracePercentages();
    // Calls `hook` once for every task the state lists from now on.
    void onEachNewTask(std::function<void(ProgressManager *)> hook);
    // Waits until no drive write is left, then drops the state: nothing may
    // still be writing when it goes.
    void endDriveWrites(int timeoutMs = 60000);

    // The state's tasks once there are at least `count`.
    QList<ProgressManager *> waitForTaskCount(qsizetype count);

    // The recorded runs of a stand-in, of one verb when given.
    QList<QStringList> callsOf(const QString &tool, const QString &verb = QString()) const;

    // A USB drive with the given volumes ("Name" or "Name:fs:size").
    QString addDrive(const QStringList &volumes, const QString &size = QStringLiteral("16G"));

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
    Notifications::RecordingCenter notifications;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<AppState> state;
    int passwordDialogs = 0;
    QHash<ProgressManager *, Trace> traces;
};
