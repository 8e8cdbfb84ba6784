// osascript: runs `do shell script "…"` statements, with or without
// administrator privileges, and fails for any other script as the real tool
// fails: "<start>:<end>: <kind> error: <message> (<number>)" on standard
// error, exit status 1.
//
// The administrator prompt of the simulated Mac answers as
// `macsim admin-prompt approve|cancel` last said (approve when never set):
// cancel gives AppleScript's "User canceled." (-128). An approved run is
// marked as administrator the way the simulated sudo marks its runs
// (SUDO_USER, SUDO_UID, SUDO_COMMAND).
//
// The shell command runs with /bin/sh in the simulated Mac's "/"; absolute
// paths of the simulated tools at a command's place ("/usr/sbin/installer")
// are the simulated Mac's own.
#include "Tools.h"
#include "World.h"

#include "Platform/Shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <optional>
#include <variant>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace macsim {

namespace {

QString adminPromptFile(const World &world)
{
    return world.stateDirectory() + QStringLiteral("/admin-prompt");
}

struct ScriptError {
    int start = 0;
    int end = 0;
    QString kind; // "syntax" or "execution"
    QString message;
    int number = 0;
};

int fail(const ScriptError &e)
{
    err(QStringLiteral("%1:%2: %3 error: %4 (%5)\n").arg(e.start).arg(e.end).arg(e.kind, e.message).arg(e.number));
    return 1;
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

struct Statement {
    QString command;
    bool administrator = false;
    bool alteringLineEndings = true;
};

// `do shell script "<text>" [with administrator privileges] [without
// altering line endings]`; AppleScript's words in any case.
std::variant<Statement, ScriptError> parse(const QString &script)
{
    const int length = static_cast<int>(script.size());
    int pos = 0;
    auto skipBlanks = [&] {
        while (pos < length && isBlank(script[pos]))
            ++pos;
    };
    auto word = [&]() -> QString {
        skipBlanks();
        const int start = pos;
        while (pos < length && script[pos].isLetter())
            ++pos;
        return script.mid(start, pos - start).toLower();
    };
    auto words = [&](const QStringList &expected) {
        const int saved = pos;
        for (const QString &w : expected)
            if (word() != w) {
                pos = saved;
                return false;
            }
        return true;
    };

    skipBlanks();
    if (pos == length)
        return ScriptError{0, 0, QStringLiteral("syntax"), QStringLiteral("Expected expression but found end of script."), -2741};
    const int first = pos;
    if (!words({QStringLiteral("do"), QStringLiteral("shell"), QStringLiteral("script")}))
        return ScriptError{first, length, QStringLiteral("execution"),
                           QStringLiteral("Only “do shell script” runs on this simulated Mac."), -2700};
    skipBlanks();
    if (pos == length || script[pos] != QLatin1Char('"'))
        return ScriptError{pos, length, QStringLiteral("execution"), QStringLiteral("Can’t make the command into type text."), -1700};
    const int literalStart = pos++;
    Statement statement;
    bool closed = false;
    while (pos < length) {
        const QChar c = script[pos++];
        if (c == QLatin1Char('"')) {
            closed = true;
            break;
        }
        if (c != QLatin1Char('\\')) {
            statement.command += c;
            continue;
        }
        if (pos == length)
            break;
        const QChar e = script[pos++];
        if (e == QLatin1Char('"') || e == QLatin1Char('\\'))
            statement.command += e;
        else if (e == QLatin1Char('n'))
            statement.command += QLatin1Char('\n');
        else if (e == QLatin1Char('r'))
            statement.command += QLatin1Char('\r');
        else if (e == QLatin1Char('t'))
            statement.command += QLatin1Char('\t');
        else
            return ScriptError{pos - 2, pos, QStringLiteral("syntax"),
                               QStringLiteral("Expected “\"” but found unknown token."), -2741};
    }
    if (!closed)
        return ScriptError{literalStart, length, QStringLiteral("syntax"),
                           QStringLiteral("Expected “\"” but found end of script."), -2741};

    for (;;) {
        skipBlanks();
        if (pos == length)
            break;
        const int clause = pos;
        if (words({QStringLiteral("with"), QStringLiteral("administrator"), QStringLiteral("privileges")}))
            statement.administrator = true;
        else if (words({QStringLiteral("without"), QStringLiteral("altering"), QStringLiteral("line"), QStringLiteral("endings")}))
            statement.alteringLineEndings = false;
        else
            return ScriptError{clause, length, QStringLiteral("syntax"),
                               QStringLiteral("Expected end of line but found identifier."), -2741};
    }
    return statement;
}

// The command with the simulated tools' absolute paths, where they stand as
// a command outside quotes, turned into their places in the simulated Mac.
QString withSimulatedTools(const World &world, const QString &command)
{
    static const QString separators = QStringLiteral(" \t\n;&|(`");
    QString result;
    bool single = false, dbl = false;
    for (int i = 0; i < command.size();) {
        const QChar c = command[i];
        if (!single && !dbl && (i == 0 || separators.contains(command[i - 1])) && c == QLatin1Char('/')) {
            bool replaced = false;
            for (const Tool &tool : tools()) {
                if (!tool.installedIn)
                    continue;
                const QString path = QLatin1String(tool.installedIn) + QLatin1Char('/') + QLatin1String(tool.name);
                const int end = i + static_cast<int>(path.size());
                if (command.mid(i, path.size()) == path
                    && (end == command.size() || QStringLiteral(" \t\n;&|)`").contains(command[end]))) {
                    result += Shell::quote(world.hostPath(path));
                    i = end;
                    replaced = true;
                    break;
                }
            }
            if (replaced)
                continue;
        }
        if (c == QLatin1Char('\\') && !single && i + 1 < command.size()) {
            result += c;
            result += command[i + 1];
            i += 2;
            continue;
        }
        if (c == QLatin1Char('\'') && !dbl)
            single = !single;
        else if (c == QLatin1Char('"') && !single)
            dbl = !dbl;
        result += c;
        ++i;
    }
    return result;
}

struct Run {
    int status = 1;
    QByteArray out;
    QByteArray err;
};

std::optional<Run> runShell(const World &world, const QString &command, bool administrator)
{
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return std::nullopt;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return std::nullopt;
    }
    const QByteArray script = withSimulatedTools(world, command).toUtf8();
    const QByteArray folder = QFile::encodeName(world.root());
    QByteArray user;
    if (const passwd *pw = ::getpwuid(::getuid()))
        user = pw->pw_name;
    const QByteArray uid = QByteArray::number(::getuid());
    const QByteArray sudoCommand = "/bin/sh -c " + command.toUtf8();

    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDIN_FILENO);
        if (::chdir(folder.constData()) != 0)
            ::_exit(126);
        if (administrator) {
            ::setenv("SUDO_USER", user.constData(), 1);
            ::setenv("SUDO_UID", uid.constData(), 1);
            ::setenv("SUDO_COMMAND", sudoCommand.constData(), 1);
        } else {
            ::unsetenv("SUDO_USER");
            ::unsetenv("SUDO_UID");
            ::unsetenv("SUDO_COMMAND");
        }
        ::execl("/bin/sh", "sh", "-c", script.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    Run run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buffer, n);
        }
    }
    for (const pollfd &p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// do shell script's text: one trailing line feed dropped, and the other
// line feeds turned into returns unless told not to.
QString resultText(const QByteArray &bytes, bool altering)
{
    QString text = QString::fromUtf8(bytes);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    if (altering)
        text.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    return text;
}

} // namespace

int osascriptMain(const World &world, const QStringList &arguments)
{
    QStringList lines;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if (a == QLatin1String("-e") && i + 1 < arguments.size()) {
            lines.append(arguments[++i]);
        } else if (a == QLatin1String("-l") && i + 1 < arguments.size()) {
            if (arguments[++i] != QLatin1String("AppleScript")) {
                err(QStringLiteral("osascript: %1: no such component.\n").arg(arguments[i]));
                return 1;
            }
        } else {
            err(QStringLiteral("usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n"));
            return 1;
        }
    }
    if (lines.isEmpty()) {
        err(QStringLiteral("usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n"));
        return 1;
    }
    const QString script = lines.join(QLatin1Char('\n'));
    const int length = static_cast<int>(script.size());
    const auto parsed = parse(script);
    if (const auto *e = std::get_if<ScriptError>(&parsed))
        return fail(*e);
    const Statement &statement = std::get<Statement>(parsed);

    if (statement.administrator) {
        QFile answer(adminPromptFile(world));
        if (answer.open(QIODevice::ReadOnly) && answer.readAll().trimmed() == "cancel")
            return fail({0, length, QStringLiteral("execution"), QStringLiteral("User canceled."), -128});
    }
    const auto run = runShell(world, statement.command, statement.administrator);
    if (!run)
        return fail({0, length, QStringLiteral("execution"), QString::fromLocal8Bit(strerror(errno)), -2700});
    if (run->status != 0) {
        QString message = resultText(run->err, statement.alteringLineEndings);
        if (message.isEmpty())
            message = QStringLiteral("The command exited with a non-zero status.");
        return fail({0, length, QStringLiteral("execution"), message, run->status});
    }
    out(resultText(run->out, statement.alteringLineEndings) + QLatin1Char('\n'));
    return 0;
}

int adminPromptMain(const World &world, const QStringList &arguments)
{
    if (arguments.size() != 1
        || (arguments.first() != QLatin1String("approve") && arguments.first() != QLatin1String("cancel"))) {
        err(QStringLiteral("usage: macsim admin-prompt approve|cancel\n"));
        return 1;
    }
    QFile f(adminPromptFile(world));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(arguments.first().toUtf8() + '\n') <= 0) {
        err(QStringLiteral("macsim admin-prompt: cannot write %1\n").arg(f.fileName()));
        return 1;
    }
    return 0;
}

} // namespace macsim
