// "Keep Free Space as Untitled" hands the drive to the multi-installer job.
// Until that job is built in (its file then defines this function and this
// file goes), the choice says so and nothing is changed on the drive.
#include "Operations/AppState.h"

void AppState::startMultiInstallerJob(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                      qint64 usedBytes, qint64 remainingBytes, const DiskInfo &disk,
                                      const QString &wholeDisk, const MultiInstallerScope &scope,
                                      const QString &password)
{
    Q_UNUSED(installers);
    Q_UNUSED(partitionBytes);
    Q_UNUSED(usedBytes);
    Q_UNUSED(remainingBytes);
    Q_UNUSED(wholeDisk);
    Q_UNUSED(scope);
    Q_UNUSED(password);
    showAlert(QStringLiteral("Not Available Yet"),
              QStringLiteral("Keeping the free space of ") + disk.volumeName
                  + QStringLiteral(" as a new volume is not available yet. Nothing was changed on the drive."));
}
