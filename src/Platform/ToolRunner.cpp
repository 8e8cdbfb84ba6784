#include "Platform/ToolRunner.h"

#include "Platform/ChildOutput.h"
#include "Platform/ChildProcess.h"
#include "Platform/SystemPaths.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace ToolRunner {

Result run(const QString &macPath, const QStringList &arguments, const Options &options)
{
    Result result;
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    int null = -1;
    auto closeAll = [&] {
        for (int *p : {out, err, in}) {
            ChildProcess::closeDescriptor(p[0]);
            ChildProcess::closeDescriptor(p[1]);
        }
        ChildProcess::closeDescriptor(null);
    };
    const bool captureError = options.errorOutput == ErrorOutput::Capture;
    null = ChildProcess::openNullDevice(O_RDWR);
    if ((options.captureOutput && !ChildProcess::makePipe(out)) || (captureError && !ChildProcess::makePipe(err))
        || (options.input && !ChildProcess::makePipe(in))) {
        result.launchError = QString::fromLocal8Bit(std::strerror(errno));
        closeAll();
        return result;
    }

    const auto shared = std::make_shared<ChildProcess>(SystemPaths::toolPath(macPath), arguments);
    ChildProcess &process = *shared;
    process.setStandardInput(options.input ? in[0] : null);
    const int outTarget = options.captureOutput ? out[1] : null;
    process.setStandardOutput(outTarget);
    switch (options.errorOutput) {
    case ErrorOutput::Capture: process.setStandardError(err[1]); break;
    case ErrorOutput::Merge: process.setStandardError(outTarget); break;
    case ErrorOutput::Inherit: break;
    case ErrorOutput::Discard: process.setStandardError(null); break;
    }
    if (!process.launch(&result.launchError)) {
        closeAll();
        return result;
    }
    result.launched = true;
    if (options.launched)
        options.launched(shared);
    // Only the child keeps the writing ends: the end of its output is then
    // seen as the end of the data.
    ChildProcess::closeDescriptor(out[1]);
    ChildProcess::closeDescriptor(err[1]);
    ChildProcess::closeDescriptor(in[0]);
    ChildProcess::closeDescriptor(null);

    if (options.input) {
        ChildProcess::writeAll(in[1], *options.input);
        ChildProcess::closeDescriptor(in[1]); // closed even when nothing could be written
    }

    QList<int> readEnds;
    QList<QByteArray *> targets;
    if (options.captureOutput) {
        readEnds.append(out[0]);
        targets.append(&result.output);
    }
    if (captureError) {
        readEnds.append(err[0]);
        targets.append(&result.errorOutput);
    }
    ChildOutput(readEnds, ChildOutput::Kind::Pipes).readUntilEnd([&](int index, QByteArrayView bytes) {
        targets[index]->append(bytes);
    });

    result.status = process.waitUntilExit();
    result.endedBySignal = process.endedBySignal();
    closeAll();
    return result;
}

} // namespace ToolRunner
