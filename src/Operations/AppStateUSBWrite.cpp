// Writing one installer onto one volume: the checks, the command line, and
// the run of createinstallmedia (or asr) under "sudo -S -k" in a
// pseudo-terminal, whose output feeds the task's install-media parser.
#include "Operations/AppState.h"

#include "Discovery/InstallerPreflight.h"
#include "Platform/ChildOutput.h"
#include "Platform/ChildProcess.h"
#include "Platform/Dispatch.h"
#include "Platform/PseudoTerminal.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/OutputCollector.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QFileInfo>
#include <QPointer>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The volume must hold the installer plus this margin: for an installer of 12 GiB, the volume must
// report at least 13 GiB, or the write is refused before anything runs.
constexpr qint64 kSpaceMargin = 1'073'741'824; // 1 GiB beyond the installer's size

} // namespace

// Only the quick checks and the command line are built on the calling thread. The signature check,
// the Spotlight step and the tool itself run on a global queue through runInstallMediaCommand,
// whose result comes back on the main thread.
void AppState::writeInstallMedia(const DiskInfo &disk, const InstallerApp &installer, const QString &password,
                                 ProgressManager *task)
{
    const QString volume = disk.volumeName;
    task->update(0.8, QStringLiteral("Checking"), QStringLiteral("Checking ") + volume + QStringLiteral("..."));

    // Every early refusal ends the same way: the task completes as failed, any completion callback
    // registered for it fires with false, and the USB flag is recomputed. It captures by
    // reference, so it is only used within this call.
    auto fail = [&](const QString &message) {
        task->complete(false, message);
        fireUSBCompletion(task->id(), false);
        updateUSBCreationFlag();
    };
    if (disk.size < installer.size() + kSpaceMargin) {
        fail(QStringLiteral("Insufficient disk space for this installer on ") + volume);
        return;
    }

    QString command;
    // Installers that take this branch have their InstallESD image restored onto the volume with
    // asr instead of running createinstallmedia; runInstallMediaCommand makes the same choice
    // again from the installer.
    const bool restore = installer.isPreMavericks();
    if (!restore) {
        const QString tool = installer.path() + QStringLiteral("/Contents/Resources/createinstallmedia");
        if (!QFileInfo::exists(SystemPaths::map(tool))) {
            fail(QStringLiteral("Invalid installer: createinstallmedia tool not found"));
            return;
        }
        // Each path is shell-quoted because the whole string is later run by bash -c behind sudo;
        // a mount point containing spaces would otherwise split into several arguments.
        command = Shell::quote(tool) + QStringLiteral(" --volume ") + Shell::quote(disk.mountPoint);
        // Installers up to Sierra also get the installer's own path on the command line; later
        // ones take only --volume and --nointeraction.
        if (installer.isSierraOrEarlier())
            command += QStringLiteral(" --applicationpath ") + Shell::quote(installer.path());
        command += QStringLiteral(" --nointeraction");
    } else {
        const auto image = installer.installESDPath();
        if (!image) {
            fail(QStringLiteral("InstallESD.dmg not found in the installer"));
            return;
        }
        // --erase wipes the target volume and --noprompt keeps asr from asking for confirmation,
        // since nobody answers on the terminal it runs in.
        command = QStringLiteral("asr restore --source ") + Shell::quote(*image) + QStringLiteral(" --target ")
            + Shell::quote(disk.mountPoint) + QStringLiteral(" --erase --noverify --noprompt");
    }

    Utilities::logInfo(QStringLiteral("Starting USB creation with command: ") + command);
    task->update(1.0, QStringLiteral("Starting"),
                 restore ? QStringLiteral("Starting the disk restore...") : QStringLiteral("Starting createinstallmedia..."));

    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    // Through the weak pointers, the queued work does nothing if the state or the task is
    // destroyed before it starts.
    Dispatch::global(
        [weak, weakTask, disk, password, command, installer] {
            AppState *self = weak.data();
            if (self && weakTask)
                self->runInstallMediaCommand(disk, weakTask.data(), password, command, installer);
        },
        Dispatch::QoS::Default);
}

void AppState::reportTerminalFailure(const DiskInfo &disk, const InstallerApp &installer, ProgressManager *task,
                                     const QString &password)
{
    // Status 1 with an output that lacks the success marker sends this through the failure branch
    // of handleUSBCreationResult, with this text as the task's message.
    handleUSBCreationResult(1, QStringLiteral("Failed to allocate a terminal for createinstallmedia"), password, disk,
                            installer, task);
}

// This blocks its worker thread throughout. The order is: the signature check, Spotlight off, the
// terminal and the input pipe, the launch, the password, the wait, the remaining output, the asr
// rename, and then finish.
void AppState::runInstallMediaCommand(const DiskInfo &disk, ProgressManager *task, const QString &password,
                                      const QString &command, const InstallerApp &installer)
{
    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    // The result step, on the main thread, unless the state or task is gone.
    auto finish = [weak, weakTask, disk, installer, password](qint32 status, const QString &output) {
        Dispatch::main([weak, weakTask, disk, installer, password, status, output] {
            AppState *self = weak.data();
            ProgressManager *t = weakTask.data();
            if (!self || !t)
                return;
            // A task cancelled in the meantime is reported with status -1, whatever the tool
            // returned, so handleUSBCreationResult takes its cancel path instead of reading the
            // output.
            if (t->wasCancelled())
                self->handleUSBCreationResult(-1, QStringLiteral("Operation cancelled by user"), password, disk,
                                              installer, t);
            else
                self->handleUSBCreationResult(status, output, password, disk, installer, t);
        });
    };
    const bool restore = installer.isPreMavericks();

    // The installer's own tool runs as the administrator: its bundle must be
    // the one Apple signed. Only an expired certificate is let through.
    if (!restore) {
        task->update(-1, QStringLiteral("Verifying"), QStringLiteral("Checking the installer's signature..."));
        const InstallerPreflight::Report report = InstallerPreflight::verify(installer, task);
        if (task->isCancelling()) {
            // Status -1 selects the cancel path in handleUSBCreationResult even if wasCancelled is
            // not yet set.
            finish(-1, QString());
            return;
        }
        if (!report.passed && !report.certificateExpired) {
            Utilities::logError(QStringLiteral("Refused to run createinstallmedia of ") + installer.path()
                                + QStringLiteral(": ") + report.summary);
            const QString message = QStringLiteral("Failed to create Bootable USB on ") + disk.volumeName
                + QStringLiteral(": the installer failed its signature check. ") + report.summary;
            // The refusal goes straight to the main thread rather than through finish, so the
            // signature summary becomes the task's message and is never searched for the success
            // marker.
            Dispatch::main([weak, weakTask, message] {
                AppState *self = weak.data();
                ProgressManager *t = weakTask.data();
                if (!self || !t)
                    return;
                t->complete(false, message);
                self->fireUSBCompletion(t->id(), false);
                self->updateUSBCreationFlag();
            });
            return;
        }
    }

    // Spotlight is turned off only on a mount point that exists. Its output, cut to five lines,
    // joins the task's full output, and its status does not stop the write.
    if (QFileInfo::exists(SystemPaths::map(disk.mountPoint))) {
        task->log(QStringLiteral("Turning off Spotlight indexing on ") + disk.mountPoint);
        const auto spotlight = UnifiedCommandExecutor::executeAndWait(
            QStringLiteral("/usr/bin/mdutil -i off ") + Shell::quote(disk.mountPoint),
            UnifiedCommandExecutor::CommandType::sudo(password), task);
        task->appendFullOutput(Utilities::cleanOutput(spotlight.output, 5) + QLatin1Char('\n'));
    }

    task->log(QStringLiteral("Launching: ") + command);

    PseudoTerminal terminal;
    if (!terminal.open(50, 250)) {
        Dispatch::main([weak, weakTask, disk, installer, password] {
            AppState *self = weak.data();
            if (self && weakTask)
                self->reportTerminalFailure(disk, installer, weakTask.data(), password);
        });
        return;
    }
    int input[2] = {-1, -1};
    // input[0] becomes the child's standard input and input[1] is where the password is written.
    if (!ChildProcess::makePipe(input)) {
        finish(1, QStringLiteral("Failed to execute command: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }

    // -k: sudo ignores a cached credential and always reads the password
    // line, which would otherwise wait unread in the tool's standard input.
    auto process = std::make_shared<ChildProcess>(SystemPaths::toolPath(QStringLiteral("/bin/bash")),
                                                  QStringList{QStringLiteral("-c"), QStringLiteral("sudo -S -k ") + command});
    QProcessEnvironment environment = SystemPaths::processEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    process->setEnvironment(environment);
    process->setStandardInput(input[0]);
    process->setStandardOutput(terminal.slave());
    process->setStandardError(terminal.slave());
    // The child gets its own session, so its descendants share one process group, which
    // signalProcessGroup then reaches on cancel.
    process->setStartsNewSession(true);

    // The terminal is read while the tool runs: every piece joins the
    // collector and goes on, in order, to the task's parser on the main
    // thread.
    OutputCollector collector;
    // This runs on the reader's thread and captures the collector by reference. The collector
    // outlives it because reader.stop() runs before this function returns.
    ChildOutputReader reader({terminal.master()}, ChildOutput::Kind::Terminal, [task, &collector](int, const QString &text) {
        // A cancelled task takes no more output.
        if (task->isCancelling())
            return;
        const bool first = collector.buffer().isEmpty();
        collector.appendPiece(text);
        if (first)
            task->log(QStringLiteral("First output from the tool"));
        QPointer<ProgressManager> weakTask(task);
        Dispatch::main([weakTask, text] {
            if (weakTask && !weakTask->wasCancelled())
                weakTask->appendInstallMediaOutput(text);
        });
    });

    // If the reader cannot start, errno from that failure is the reason. If the process fails to
    // launch, the reader is stopped, and both pipe ends are closed because no child holds them.
    QString launchError;
    bool launched = reader.start();
    if (!launched)
        launchError = QString::fromLocal8Bit(std::strerror(errno));
    else if (!(launched = process->launch(&launchError)))
        reader.stop();
    if (!launched) {
        collector.finish();
        ChildProcess::closeDescriptor(input[0]);
        ChildProcess::closeDescriptor(input[1]);
        finish(1, QStringLiteral("Failed to execute command: ") + launchError);
        return;
    }
    // After the launch, the parent drops its copies of the slave end and the pipe's read end, so
    // only the child holds them.
    terminal.closeSlave();
    ChildProcess::closeDescriptor(input[0]);
    // Registering the process lets a later cancel stop it. The check after it covers a cancel
    // requested between the launch and this registration.
    task->setCurrentProcess(process);
    // A cancel that came before the process was registered found nothing
    // to stop.
    if (task->isCancelling())
        process->signalProcessGroup(SIGTERM);

    if (!restore) {
        task->log(QStringLiteral("createinstallmedia started (pid ") + QString::number(process->processIdentifier())
                  + QStringLiteral("); it checks the installer before printing anything"));
        task->update(-1, QStringLiteral("Verifying"), QStringLiteral("createinstallmedia is checking the installer..."));
        task->setTerminalOutput(QStringLiteral("Apple's tool checks the entire installer before it writes anything. "
                                               "This can take a minute or two, then erasing and copying start."));
    }

    // sudo reads the password from here; the tool's own output goes to the
    // terminal.
    {
        // sudo -S reads exactly this line. The buffer is zeroed after writing and the write end is
        // closed, so the child sees end of input after the password.
        QByteArray line = password.toUtf8();
        line.append('\n');
        ChildProcess::writeAll(input[1], line);
        line.fill('\0');
        ChildProcess::closeDescriptor(input[1]);
    }

    // While this waits, output keeps reaching the parser through the reader.
    const int status = process->waitUntilExit();

    // Every piece read so far went to the parser; what is left is read here.
    reader.stop();
    collector.finish();
    // After a cancel, the leftover output is dropped from both the collector and the parser, the
    // same rule the reader callback keeps.
    if (!task->isCancelling()) {
        const QString rest = reader.readRest().value(0);
        if (!rest.isEmpty()) {
            collector.append(rest);
            Dispatch::main([weakTask, rest] {
                if (weakTask && !weakTask->wasCancelled())
                    weakTask->appendInstallMediaOutput(rest);
            });
        }
    }
    const QString output = collector.buffer();

    // Only a successful, uncancelled asr restore is renamed to the installer's name. A failed
    // rename is logged but does not change the status passed to finish.
    if (restore && !task->isCancelling() && status == 0) {
        task->update(-1, QStringLiteral("Renaming"),
                     QStringLiteral("Renaming the volume to ") + installer.name() + QStringLiteral("..."));
        const auto renamed = UnifiedCommandExecutor::executeAndWait(
            QStringLiteral("diskutil rename ") + Shell::quote(disk.deviceIdentifier) + QLatin1Char(' ')
                + Shell::quote(installer.name()),
            UnifiedCommandExecutor::CommandType::sudo(password));
        if (renamed.status != 0)
            Utilities::logError(QStringLiteral("Failed to rename ASR volume: ") + renamed.output);
    }

    // handleUSBCreationResult treats status 0, or output containing the success marker, as
    // success, so a nonzero exit with that line in the output still counts as written.
    finish(qint32(status), output);
}
