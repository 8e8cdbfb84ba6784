#include "MacWorld.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Services/HistoryStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

MacWorld::MacWorld()
    : m_oldRoot(qgetenv(SystemPaths::kRootVariable))
    , m_hadRoot(qEnvironmentVariableIsSet(SystemPaths::kRootVariable))
{
    if (!m_dir.isValid()) {
        ADD_FAILURE() << "no temporary folder for the simulated Mac";
        return;
    }
    const Result made = runProgram(macsimProgram(), {QStringLiteral("init"), root()});
    if (made.exitCode != 0) {
        ADD_FAILURE() << "macsim init failed: " << made.err.toStdString();
        return;
    }
    qputenv(SystemPaths::kRootVariable, QFile::encodeName(root()));
    m_valid = true;
}

MacWorld::~MacWorld()
{
    // The history's writes still under way go into this world before it is
    // removed: a later one would make its folders again.
    if (m_valid && QCoreApplication::instance()) {
        HistoryStore &history = HistoryStore::shared();
        history.queue().sync([] {});
        QCoreApplication::processEvents(); // records reach the entries, and are saved
        history.queue().sync([] {});
    }
    if (m_hadRoot)
        qputenv(SystemPaths::kRootVariable, m_oldRoot);
    else
        qunsetenv(SystemPaths::kRootVariable);
}

QString MacWorld::root() const
{
    return m_dir.path();
}

QString MacWorld::path(const QString &macPath) const
{
    if (macPath == QLatin1String("/"))
        return root();
    return root() + macPath;
}

QString MacWorld::macsimProgram()
{
    return QStringLiteral(FERNOLITH_MACSIM_PATH);
}

MacWorld::Result MacWorld::runProgram(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    Result result;
    QProcess process;
    process.setProcessEnvironment(SystemPaths::processEnvironment());
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    // Spin the event loop rather than block it.
    const bool ended = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

MacWorld::Result MacWorld::macsim(const QStringList &arguments, const QByteArray &input) const
{
    return runProgram(macsimProgram(), QStringList{QStringLiteral("--root"), root()} + arguments, input);
}

MacWorld::Result MacWorld::run(const QString &macPath, const QStringList &arguments, const QByteArray &input) const
{
    return runProgram(SystemPaths::toolPath(macPath), arguments, input);
}

QString MacWorld::addDisk(const QStringList &options) const
{
    const Result r = macsim(QStringList{QStringLiteral("add-disk")} + options);
    return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
}

namespace {

QList<QStringList> readRecord(const QString &path)
{
    QList<QStringList> list;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return list;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QStringList call;
        for (const QJsonValue &v : QJsonDocument::fromJson(line).array())
            call.append(v.toString());
        list.append(call);
    }
    return list;
}

} // namespace

QList<QStringList> MacWorld::calls() const
{
    return readRecord(root() + QStringLiteral("/.macsim/calls.jsonl"));
}

QList<QStringList> MacWorld::unreadInputs() const
{
    return readRecord(root() + QStringLiteral("/.macsim/input.jsonl"));
}

void MacWorld::clearCalls() const
{
    QFile f(root() + QStringLiteral("/.macsim/calls.jsonl"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

QVariantList MacWorld::attachedImages() const
{
    const Result r = macsim({QStringLiteral("hdiutil"), QStringLiteral("info"), QStringLiteral("-plist")});
    const auto parsed = Plist::parse(r.out);
    return parsed ? parsed->toMap().value(QStringLiteral("images")).toList() : QVariantList();
}
