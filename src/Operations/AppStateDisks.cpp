// Drive list, selection and eject.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/Shell.h"
#include "Services/UnifiedCommandExecutor.h"

#include <QPointer>

void AppState::refreshDisks()
{
    setIsLoadingDisks(true);
    const std::optional<QString> previous =
        m_selectedDisk ? std::optional<QString>(m_selectedDisk->deviceIdentifier) : std::nullopt;
    QPointer<AppState> weak(this);
    DiskUtility::scanDisks([](const QString &, double) {},
                           [weak, previous](const DiskUtility::Result<QList<DiskInfo>> &result) {
                               Dispatch::main([weak, previous, result] {
                                   if (AppState *self = weak.data())
                                       self->applyDiskList(result, previous);
                               });
                           });
}

void AppState::applyDiskList(const DiskUtility::Result<QList<DiskInfo>> &result,
                             const std::optional<QString> &previousSelectionID)
{
    setIsLoadingDisks(false);
    if (const auto *error = std::get_if<DiskUtility::Error>(&result)) {
        showAlert(QStringLiteral("Disk Scan Error"), QStringLiteral("Failed to detect external disks: ") + error->description);
        return;
    }
    const QList<DiskInfo> disks = std::get<QList<DiskInfo>>(result);
    setAvailableDisks(disks);
    std::optional<DiskInfo> fallback;
    if (previousSelectionID) {
        for (const DiskInfo &d : disks)
            if (d.deviceIdentifier == *previousSelectionID) {
                fallback = d;
                break;
            }
    }
    QPointer<AppState> weak(this);
    Dispatch::mainAfter(100, [weak, disks, fallback] {
        if (AppState *self = weak.data())
            self->dropMissingSelections(disks, fallback);
    });
    if (disks.isEmpty())
        showAlert(QStringLiteral("No External Disks Found"),
                  QStringLiteral("No USB drives or external disks were detected. Please make sure your drive is properly "
                                 "connected and try refreshing again."));
}

void AppState::dropMissingSelections(const QList<DiskInfo> &disks, const std::optional<DiskInfo> &fallback)
{
    QList<DiskInfo> rebuilt;
    for (const DiskInfo &selected : std::as_const(m_selectedDisks)) {
        for (const DiskInfo &fresh : disks)
            if (fresh.deviceIdentifier == selected.deviceIdentifier) {
                rebuilt.append(fresh);
                break;
            }
    }
    setSelectedDisks(rebuilt);
    setSelectedDisk(rebuilt.isEmpty() ? fallback : std::optional<DiskInfo>(rebuilt.first()));
}

void AppState::toggleDiskSelection(const DiskInfo &disk)
{
    QList<DiskInfo> list = m_selectedDisks;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const DiskInfo &d) { return d.deviceIdentifier == disk.deviceIdentifier; });
    if (it != list.end())
        list.erase(it);
    else
        list.append(disk);
    setSelectedDisks(list);
    setSelectedDisk(list.isEmpty() ? std::nullopt : std::optional<DiskInfo>(list.first()));
}

bool AppState::isDiskSelected(const DiskInfo &disk) const
{
    for (const DiskInfo &d : m_selectedDisks)
        if (d.deviceIdentifier == disk.deviceIdentifier)
            return true;
    if (m_selectedDisks.isEmpty() && m_selectedDisk)
        return m_selectedDisk->deviceIdentifier == disk.deviceIdentifier;
    return false;
}

void AppState::ejectDisk(const DiskInfo &disk)
{
    setIsLoadingDisks(true);
    const QString command = QStringLiteral("/usr/sbin/diskutil eject ") + Shell::quote(disk.deviceIdentifier);
    const QString identifier = disk.deviceIdentifier;
    QPointer<AppState> weak(this);
    UnifiedCommandExecutor::execute(command, UnifiedCommandExecutor::CommandType::shell(), nullptr,
                                    [](const QString &) {},
                                    [weak, identifier](qint32 status, const QString &output) {
                                        // Already delivered on the main thread.
                                        if (AppState *self = weak.data())
                                            self->handleEjectResult(status, output, identifier);
                                    });
}

void AppState::handleEjectResult(qint32 status, const QString &output, const QString &deviceIdentifier)
{
    setIsLoadingDisks(false);
    if (status != 0) {
        showAlert(QStringLiteral("Eject Error"), QStringLiteral("Failed to eject disk: ") + output);
        return;
    }
    refreshDisks();
    QList<DiskInfo> list = m_selectedDisks;
    list.removeIf([&](const DiskInfo &d) { return d.deviceIdentifier == deviceIdentifier; });
    setSelectedDisks(list);
    if (m_selectedDisk && m_selectedDisk->deviceIdentifier == deviceIdentifier)
        setSelectedDisk(list.isEmpty() ? std::nullopt : std::optional<DiskInfo>(list.first()));
}
