#include "Services/UnifiedCommandExecutor.h"

#include "Platform/ChildOutput.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Services/OutputCollector.h"
#include "Services/ProgressManager.h"

#include <QPointer>
#include <QSemaphore>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// ---------------------------------------------------------------------------
// UnifiedCommandExecutor

UnifiedCommandExecutor::CommandType UnifiedCommandExecutor::CommandType::sudo(const QString &password)
{
    CommandType t;
    t.kind = Kind::sudo;
    t.password = password;
    return t;
}

UnifiedCommandExecutor::CommandType UnifiedCommandExecutor::CommandType::shell()
{
    return CommandType();
}

UnifiedCommandExecutor::CommandType UnifiedCommandExecutor::CommandType::appleScript()
{
    CommandType t;
    t.kind = Kind::appleScript;
    return t;
}

UnifiedCommandExecutor::Result UnifiedCommandExecutor::run(const QString &command, const CommandType &type,
                                                           ProgressManager *progressManager,
                                                           const OutputHandler &onOutput)
{
    QString executable;
    QStringList arguments;
    const bool privileged = type.kind == CommandType::Kind::sudo;
    switch (type.kind) {
    case CommandType::Kind::shell:
        executable = SystemPaths::toolPath(QStringLiteral("/bin/bash"));
        // On a simulated Mac the prelude points macOS tool paths at its stand-ins.
        arguments = {QStringLiteral("-c"), SystemPaths::shellPrelude() + command};
        break;
    case CommandType::Kind::appleScript:
        executable = SystemPaths::toolPath(QStringLiteral("/usr/bin/osascript"));
        arguments = {QStringLiteral("-e"), command};
        break;
    case CommandType::Kind::sudo:
        // -k: sudo always asks, so the password line is always read by sudo
        // itself and never becomes the command's input.
        executable = SystemPaths::toolPath(QStringLiteral("/bin/bash"));
        arguments = {QStringLiteral("-c"), QStringLiteral("sudo -S -k ") + command + QStringLiteral(" 2>&1")};
        break;
    }

    const QString failurePrefix = QStringLiteral("Failed to execute command: ");
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int *p : {outPipe, errPipe, inPipe}) {
            ChildProcess::closeDescriptor(p[0]);
            ChildProcess::closeDescriptor(p[1]);
        }
    };
    if (!ChildProcess::makePipe(outPipe) || !ChildProcess::makePipe(errPipe) || !ChildProcess::makePipe(inPipe)) {
        const int error = errno;
        closeAll();
        return {1, failurePrefix + errorText(error)};
    }

    auto process = std::make_shared<ChildProcess>(executable, arguments);
    process->setStandardOutput(outPipe[1]);
    process->setStandardError(errPipe[1]);
    // A command's input is only ever what is written here: never the
    // application's own standard input, whose reader may be anyone.
    process->setStandardInput(inPipe[0]);

    // Both pipes as data arrives, in arrival order: every piece read while
    // the process runs goes to the collector, and on to onOutput on the
    // main thread.
    OutputCollector collector;
    ChildOutputReader reader({outPipe[0], errPipe[0]}, ChildOutput::Kind::Pipes,
                             [&collector, &onOutput](int, const QString &text) {
                                 if (collector.appendPiece(text) && onOutput)
                                     Dispatch::main([onOutput, text] { onOutput(text); });
                             });
    QString launchError;
    bool launched = reader.start();
    if (!launched)
        launchError = errorText(errno);
    else if (!(launched = process->launch(&launchError)))
        reader.stop();
    if (!launched) {
        collector.finish();
        closeAll();
        return {1, failurePrefix + launchError};
    }
    // Only the child keeps the writing ends: the end of its output is then
    // seen as the end of the data.
    ChildProcess::closeDescriptor(outPipe[1]);
    ChildProcess::closeDescriptor(errPipe[1]);
    ChildProcess::closeDescriptor(inPipe[0]);

    if (privileged) {
        QByteArray line = type.password.toUtf8();
        line.append('\n');
        ChildProcess::writeAll(inPipe[1], line);
        line.fill('\0');
    }
    ChildProcess::closeDescriptor(inPipe[1]); // closed even when nothing could be written

    if (progressManager) {
        progressManager->setCurrentProcess(process);
        // A cancel that came before the process existed found nothing to
        // kill; it takes effect here, on the whole group, so that no part
        // of a compound command carries on.
        if (progressManager->isCancelling())
            process->signalProcessGroup(SIGTERM);
    }

    const int status = process->waitUntilExit();

    // What the process wrote before its end is handed on live even when
    // the reading thread had not reached it yet; only what arrives later
    // (from a descendant still holding the pipes) is left to the result.
    reader.stop();
    reader.handOnAvailable();
    collector.finish();

    // What is left in the pipes goes into the result only.
    for (const QString &text : reader.readRest()) {
        if (!text.isEmpty())
            collector.append(text);
    }
    closeAll();
    return {qint32(status), collector.buffer()};
}

void UnifiedCommandExecutor::execute(const QString &command, const CommandType &type,
                                     ProgressManager *progressManager, OutputHandler onOutput,
                                     Completion completion)
{
    QPointer<ProgressManager> manager(progressManager);
    const bool hadManager = progressManager != nullptr;
    Dispatch::global(
        [command, type, manager, hadManager, onOutput = std::move(onOutput),
         completion = std::move(completion)] {
            ProgressManager *pm = hadManager ? manager.data() : nullptr;
            const Result result = run(command, type, pm, onOutput);
            Dispatch::main([completion, result] {
                if (completion)
                    completion(result.status, result.output);
            });
        },
        Dispatch::QoS::Default);
}

UnifiedCommandExecutor::Completion UnifiedCommandExecutor::storeResultAndSignal(std::shared_ptr<ResultBox> box,
                                                                               std::shared_ptr<QSemaphore> semaphore)
{
    return [box = std::move(box), semaphore = std::move(semaphore)](qint32 status, const QString &output) {
        box->status = status;
        box->output = output;
        semaphore->release();
    };
}

UnifiedCommandExecutor::Result UnifiedCommandExecutor::executeAndWait(const QString &command,
                                                                      const CommandType &type,
                                                                      ProgressManager *progressManager,
                                                                      OutputHandler onOutput)
{
    Q_ASSERT_X(!Dispatch::isMainThread(), "UnifiedCommandExecutor::executeAndWait",
               "the completion is delivered on the main thread; waiting there never ends");
    auto semaphore = std::make_shared<QSemaphore>(0);
    auto box = std::make_shared<ResultBox>();
    execute(command, type, progressManager, std::move(onOutput), storeResultAndSignal(box, semaphore));
    semaphore->acquire();
    return {box->status, box->output};
}
