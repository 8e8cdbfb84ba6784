#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ChildProcess;

// Runs a tool directly, as a program and its arguments (no shell, so no
// text ever becomes part of a command line), and waits for it. The tool is
// named by its macOS path ("/usr/sbin/diskutil"); on a simulated Mac its
// stand-in runs. Its pipes are drained while it runs, so a large output
// never stalls it. Blocks: never on the main thread.
namespace ToolRunner {

enum class ErrorOutput {
    Capture, // read into Result::errorOutput
    Merge,   // into the same pipe as standard output
    Inherit, // this process's own standard error
    Discard, // the null device
};

struct Options {
    // False: standard output goes to the null device.
    bool captureOutput = true;
    ErrorOutput errorOutput = ErrorOutput::Capture;
    // Written to standard input, which is then closed; none: the null
    // device. Meant for a line or two (a password for sudo -S).
    std::optional<QByteArray> input;
    // Called on the calling thread once the tool runs, so that a caller can
    // let something else stop it (a task's cancel).
    std::function<void(const std::shared_ptr<ChildProcess> &)> launched;

    // Both output streams to the null device.
    static Options discardingOutput()
    {
        Options options;
        options.captureOutput = false;
        options.errorOutput = ErrorOutput::Discard;
        return options;
    }
};

struct Result {
    bool launched = false;
    // The system's description when the tool could not be started.
    QString launchError;
    // The exit status, or the number of the signal that ended the tool.
    int status = -1;
    bool endedBySignal = false;
    QByteArray output;
    QByteArray errorOutput;
};

Result run(const QString &macPath, const QStringList &arguments, const Options &options = {});

} // namespace ToolRunner
