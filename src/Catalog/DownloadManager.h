#pragma once

#include "Catalog/CatalogInstaller.h"
#include "Catalog/CatalogPackageComponent.h"
#include "Catalog/DownloadSession.h"
#include "Catalog/DownloadState.h"
#include "Services/OperationError.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <QWaitCondition>

#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <variant>

// Either the saved file's URL in its final place, or the error that ended
// the download (a cancellation is NSURLErrorDomain -999).
using DownloadResult = std::variant<QUrl, OperationError>;

// The work of an older installer assembled from several packages.
struct LegacyAssemblyJob {
    CatalogInstaller installer;
    QUrl tempDir;
    QList<CatalogPackageComponent> pendingComponents;
    std::optional<CatalogPackageComponent> currentComponent;
    qint64 completedBytes = 0;
    std::optional<QUrl> customPath;
    int totalComponentCount = 0;
    bool isAssembling = false;
};

// The process-wide owner of every download of a macOS installer from the
// software-update catalog: one observable record per download, a queue
// bounded by "maxConcurrentDownloads", and one URL session whose callbacks
// run, one at a time, on its own thread.
class DownloadManager : public QObject, private DownloadSessionDelegate
{
    Q_OBJECT
public:
    using CompletionCallback = std::function<void(const QString &id, const DownloadResult &result)>;
    using Mutation = std::function<void(DownloadState &)>;

    // The bookkeeping of one started transfer.
    struct TransferMeta {
        QString title;
        QString version;
        QString build;
        std::optional<QUrl> customPath;
        qint64 catalogSize = 0;
        QDateTime sampleTime;
        qint64 sampleBytes = 0;
        double smoothedSpeed = 0.0;
        QDateTime lastUIUpdate;
        qint64 expectedTotal = 0;
        int retryCount = 0;
        std::optional<QUrl> integrityDataURL;
        std::optional<QString> digestSHA1;
        // The file is being checked and saved; nothing is left to pause.
        bool isFinishing = false;
        // The whole file while it is checked: the pending-downloads file
        // names it, so a launch after a crash finishes the checks from it.
        std::optional<QString> stagedFile;
    };

    // How free space and volumes are read (tests give their own).
    struct VolumeReaders {
        // Bytes available on the volume of an existing folder, or nothing.
        std::function<std::optional<qint64>(const QString &folder)> availableCapacity;
        // An identifier of the volume of an existing folder, or nothing.
        std::function<std::optional<quint64>(const QString &folder)> volumeIdentifier;
    };

    static constexpr const char *kErrorDomain = "com.orvanta.fernolith";
    static constexpr int kFailureCode = 30;
    static constexpr int kCompletedRowMilliseconds = 3000;
    static constexpr int kQuitWaitMilliseconds = 3000;

    // Transfers: speed sampling and smoothing, row updates, retries.
    static constexpr double kSpeedSamplePeriod = 0.5;   // seconds
    static constexpr double kNewSampleWeight = 0.3;     // the previous value weighs 0.7
    static constexpr double kRowUpdatePeriod = 0.25;    // seconds per download
    static constexpr int kRetryLimit = 5;
    static constexpr int kMaxRetryDelaySeconds = 30;
    static constexpr double kMaxShownTimeRemaining = 86400; // seconds, exclusive
    static constexpr double kLegacyPercentCap = 98;

    // What a row shows of a running transfer, computed under the lock and
    // applied on the main thread.
    struct ProgressSnapshot {
        double percent = 0;
        qint64 written = 0;
        qint64 displayTotal = 0;
        double speed = 0;
        std::optional<double> eta;
        std::optional<QString> partLabel;
        QDateTime time;
    };

    // The clock of the transfer bookkeeping, and how a retry waits: the
    // defaults are the wall clock and a main-thread timer; tests put their
    // own in place.
    using Clock = std::function<QDateTime()>;
    using RetryTimer = std::function<void(int seconds, std::function<void()> fire)>;
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setRetryTimer(RetryTimer timer) { m_retryTimer = std::move(timer); }

    static DownloadManager &shared();

    // A manager of its own, which restores the pending downloads as its last
    // step. The application has one (shared()); a test's relaunch is a new one.
    explicit DownloadManager(DownloadSession::Configuration sessionConfiguration = {}, QObject *parent = nullptr);
    ~DownloadManager() override;
    // The manager a callback posted to the main thread may act on: null
    // when it is gone or being destroyed.
    static DownloadManager *live(const QPointer<DownloadManager> &weak);

    // Keyed by the download id (the installer URL's text). Main thread only.
    const QHash<QString, DownloadState> &activeDownloads() const { return m_activeDownloads; }
    void setActiveDownloads(const QHash<QString, DownloadState> &downloads);
    // The downloads in the order they were added (the table's own order
    // changes between runs and as it grows). Main thread only.
    QList<DownloadState> orderedDownloads() const;

    // Called on the main thread once for each completion, failure and
    // cancellation. Set by the application state.
    CompletionCallback onDownloadCompleted;

    // ---- requests (main thread) ----
    void startDownload(const CatalogInstaller &installer, const std::optional<QUrl> &customPath = std::nullopt);
    void startNow(const QString &id);
    void moveToFront(const QString &id);
    int activeTransferCount() const;
    void startNextQueued();
    void pause(const QString &id);
    void resume(const QString &id);
    void cancel(const QString &id);

    // ---- ends (any thread) ----
    void fail(const QString &id, const QString &message, const std::optional<OperationError> &error = std::nullopt);
    void complete(const QString &id, const QUrl &savedFile);

    // ---- pending downloads ----
    // Main thread, at quit: waits up to 3 s for resume data, then writes or
    // deletes the file.
    void savePendingDownloads();
    // While the application runs the file follows the downloads: it is
    // rewritten soon after the set of downloads or a resume record changes,
    // and at most this often for the progress of a running transfer, so a
    // crash loses no more than the bytes since the last write.
    static constexpr int kPendingProgressSaveMilliseconds = 5000;
    void restorePendingDownloads();
    // "Fernolith/PendingDownloads.plist" in the application-support folder.
    static std::optional<QUrl> pendingDownloadsFileURL();

    // ---- shared helpers ----
    static bool isAppleHost(const QUrl &url);
    std::optional<QString> freeSpaceProblem(const CatalogInstaller &installer, const std::optional<QUrl> &customPath) const;
    // Any thread. A folder on this system's file system: the custom folder
    // as given (a real path), else the "downloadPath" setting, whose macOS
    // form is taken inside the simulated Mac.
    static QUrl downloadFolder(const std::optional<QUrl> &customPath);
    static QString formatBytes(qint64 bytes);
    // Hours and minutes, abbreviated: "1h 5m", "12m", "0m" under a minute.
    static QString timeRemainingFormatter(double seconds);
    static QString statusText(const ProgressSnapshot &snapshot);
    static bool isTransientNetworkError(const OperationError &error);
    static std::optional<qint64> fileSize(const QUrl &file);
    // The arithmetic of one write callback: updates the speed sample, the
    // smoothed speed, the attempt count and the throttle of `meta`, and
    // returns what the row shows, or nothing when this update is dropped.
    // `job` is the older installer's assembly, if any.
    static std::optional<ProgressSnapshot> nextProgressSnapshot(TransferMeta &meta, const LegacyAssemblyJob *job,
                                                                qint64 totalWritten, qint64 totalExpected,
                                                                const QDateTime &now);

    // ---- finishing (any thread but the main one) ----
    // Checks, names and saves a staged package of the transfer `task`, then
    // completes or fails the download; silent when that transfer was
    // cancelled meanwhile, even when the same installer is downloading anew.
    void finishCatalogDownload(const QString &id, const DownloadTaskPointer &task, const QUrl &stagedFile);
    // Runs pkgutil --check-signature on the file: exit status and the
    // combined output (-1 and the launch error when it cannot start).
    static std::pair<int, QString> checkPackageSignature(const QUrl &file);
    static bool isSignedByApple(const QString &output, int status);
    static QString savedPackageName(const QString &title, const QString &version, const QString &build);
    static int concurrencyLimit();

    // ---- older installers assembled from parts ----
    // The decoded last path component of a part's URL when it can serve as
    // a file name (not empty, ".", "..", and without "/" or NUL).
    static std::optional<QString> plainPartName(const QUrl &url);
    // "Install " and the title without "macOS " and "OS X ".
    static QString legacyVolumeName(const QString &title);
    // The sparse image's size in GiB: the installer's whole GiB, at least
    // 10, plus 6.
    static qint64 legacyImageGigabytes(qint64 installerSize);
    // The command lines of the assembly; paths as the Mac sees them.
    static QString legacyCreateImageCommand(qint64 gigabytes, const QString &volumeName, const QString &imagePath);
    static QString legacyAttachCommand(const QString &imagePath);
    static QString legacyInstallCommand(const QString &distributionPath, const QString &mountPoint);
    // The install command as an AppleScript that asks for an administrator.
    static QString legacyInstallScript(const QString &installCommand);
    static QString legacyCopyCommand(const QString &application, const QString &temporaryCopy);
    static QString legacyDetachCommand(const QString &mountPoint);
    // The first mount point in the "system-entities" of hdiutil attach -plist.
    static std::optional<QString> firstMountPoint(const QString &attachOutput);
    // The packages a distribution file has the installer install: the text
    // of each pkg-ref element, in order, once each; nothing when the file is
    // no well-formed document. `comparisons`, when given, counts the texts
    // that references were compared with to find repeats (tests).
    static std::optional<QStringList> distributionPackageReferences(const QByteArray &distribution,
                                                                    qint64 *comparisons = nullptr);
    // The part files of the working folder a package reference may lead the
    // installer to, each a plain name: the reference read as the installer
    // reads it ("#" before a name dropped, percent-encoding decoded, white
    // space trimmed) first, then the other readings. Nothing when the first
    // reading is no plain name, so the reference leads out of the folder.
    static std::optional<QStringList> referencedPartNames(const QString &reference);

    // Main thread: applies the mutation to the id's record, if there is one.
    void updateState(const QString &id, const Mutation &mutation);
    // Any thread: updateState later, on the main thread.
    void updateStateOnMain(const QString &id, Mutation mutation);
    // Any thread; takes the lock.
    bool isCurrentTask(const DownloadTaskPointer &task, const QString &id) const;

    void setVolumeReaders(VolumeReaders readers) { m_volumeReaders = std::move(readers); }
    static VolumeReaders systemVolumeReaders();

    // For tests and the transfer bookkeeping: copies taken under the lock.
    std::optional<TransferMeta> transferMeta(const QString &id) const;
    std::optional<QByteArray> resumeData(const QString &id) const;
    QStringList queuedIds() const;

Q_SIGNALS:
    void activeDownloadsChanged();

private:
    struct QueuedRequest {
        CatalogInstaller installer;
        std::optional<QUrl> customPath;
    };

    // URL-session callbacks, on the session's thread.
    void didResumeAtOffset(const DownloadTaskPointer &task, qint64 fileOffset, qint64 expectedTotalBytes) override;
    void didWriteData(const DownloadTaskPointer &task, qint64 bytesWritten, qint64 totalBytesWritten,
                      qint64 totalBytesExpectedToWrite) override;
    void didFinishDownloadingToURL(const DownloadTaskPointer &task, const QUrl &location) override;
    void didCompleteWithError(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error) override;

    DownloadSession &urlSession();
    QDateTime now() const;

    // Transfers and retries.
    void resetSpeedSample(const QString &id, qint64 offset);
    void handleBytesWritten(const DownloadTaskPointer &task, qint64 totalWritten, qint64 totalExpected);
    void handleFinishedTransfer(const DownloadTaskPointer &task, const QUrl &location);
    void handleTransferError(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error);
    // The caller holds m_lock.
    std::optional<ProgressSnapshot> makeProgressSnapshot(const QString &id, const DownloadTaskPointer &task,
                                                         qint64 totalWritten, qint64 totalExpected,
                                                         const QDateTime &now);
    qint64 expectedLength(const QString &id) const;
    void applyProgressSnapshot(const ProgressSnapshot &snapshot, const QString &id);
    void scheduleRetry(const QString &id, int attempt, int delaySeconds);
    void fireRetry(const QString &id, const QUuid &token);
    // Saves the staged file as target: see the source. Nothing is saved, and
    // `cancelled` is set, when `owner` is no longer the id's transfer by then.
    std::optional<OperationError> saveStagedFile(const DownloadTaskPointer &owner, const QString &id,
                                                 const QString &staged, const QString &target, bool *cancelled);
    // Runs finishCatalogDownload on a worker; the destructor waits for it.
    void startFinishing(const QString &id, const DownloadTaskPointer &task, const QUrl &stagedFile);
    void beginDownload(const CatalogInstaller &installer, const std::optional<QUrl> &customPath);
    // Older installers: parts one at a time, then the assembly on a worker.
    struct LegacyNextStep {
        enum class Kind { assemble, download, none };
        Kind kind = Kind::none;
        LegacyAssemblyJob job;              // assemble
        CatalogPackageComponent component;  // download
        int partNumber = 0;
        int partCount = 0;
    };
    void startLegacyAssembly(const CatalogInstaller &installer, const std::optional<QUrl> &customPath);
    void advanceLegacyJob(const QString &id);
    // The caller holds m_lock.
    LegacyNextStep nextLegacyStep(const QString &id);
    bool markLegacyPartDone(const QString &id, const CatalogPackageComponent &component);
    void fileLegacyPart(const QString &id, const QUrl &location);
    void beginLegacyAssembly(const QString &id, const LegacyAssemblyJob &job);
    void assembleLegacyInstaller(const QString &id, const LegacyAssemblyJob &job);
    // True when the assembly must stop: it was cancelled, or its job was
    // replaced by a new download of the same installer. The working folder
    // is then removed and, with a mount point, the image detached.
    bool legacyCancelCheckpoint(const QString &id, const QUrl &workingFolder, const QString &mountPoint = QString());
    void detachAndRemoveWorkingFolder(const QString &mountPoint, const QUrl &workingFolder);
    // Ends an assembly with a failure, or silently when it was cancelled
    // meanwhile (the cancel has reported it already).
    void failLegacyAssembly(const QString &id, const QUrl &workingFolder, const QString &message);
    // Returns the resume data a failed download kept for its next start,
    // when it still continues this installer's URL.
    std::optional<QByteArray> prepareTransfer(const CatalogInstaller &installer, const std::optional<QUrl> &customPath);
    // The caller holds m_lock.
    void registerTask(const DownloadTaskPointer &task, const QString &id);
    void removeQueued(const QString &id);
    void queuePositionStatus();
    std::optional<QString> freeSpaceMessage(const QString &location, qint64 needed, const QString &name) const;
    std::optional<qint64> availableCapacity(const QString &location) const;
    bool isSameVolume(const QString &a, const QString &b) const;
    static QString nearestExistingFolder(const QString &path);

    // The caller holds m_lock: forgets every trace of the transfer and
    // returns the working folder of an assembly, the resume data to drop and
    // the task.
    std::optional<QUrl> clearTransfer(const QString &id, std::optional<QByteArray> *droppedResumeData,
                                      DownloadTaskPointer *task);
    void storePauseResumeData(const DownloadTaskPointer &task, const QString &id, const std::optional<QByteArray> &data);
    void finishCancel(const QString &id);
    // fail and complete for one transfer only: nothing happens, and false
    // comes back, when `owner` is no longer the id's transfer. The check and
    // the clean-up are one step under the lock, so a cancel and a new
    // download of the same installer cannot come between them.
    // `keptResumeData`, when given, stays the id's resume data, so that
    // starting the download again continues from its partial file.
    bool failTransfer(const DownloadTaskPointer &owner, const QString &id, const QString &message,
                      const std::optional<OperationError> &error = std::nullopt,
                      const std::optional<QByteArray> &keptResumeData = std::nullopt);
    bool completeTransfer(const DownloadTaskPointer &owner, const QString &id, const QUrl &savedFile);
    // Changes the row of a finishing transfer later, on the main thread,
    // while it is still the id's transfer.
    void updateFinishingRow(const DownloadTaskPointer &owner, const QString &id, Mutation mutation);
    void markFailed(const QString &id, const QString &message, const OperationError &error);
    void markCompleted(const QString &id, const QUrl &savedFile);
    void removeCompletedRow(const QString &id);
    void recordEnd(const DownloadState &row, const QString &detail, bool success, const QString &body);
    void storeRecord(const DownloadState &state);
    void removeRecord(const QString &id);
    // The file kept true while running (see kPendingProgressSaveMilliseconds).
    void schedulePendingSave();
    void savePendingDownloadsNow();
    struct PendingCandidate {
        DownloadTaskPointer task;
        std::optional<QByteArray> stored;
        std::optional<TransferMeta> meta;
    };
    PendingCandidate pendingCandidate(const QString &id) const;

    QHash<QString, DownloadState> m_activeDownloads;
    QStringList m_downloadOrder; // the ids of m_activeDownloads, oldest first
    mutable QMutex m_lock; // guards the five maps below
    QHash<QString, DownloadTaskPointer> m_downloadTasks;
    QHash<QString, QByteArray> m_resumeDataMap;
    QHash<QString, LegacyAssemblyJob> m_legacyJobs;
    QSet<QString> m_cancelledLegacyJobs;
    QHash<QString, TransferMeta> m_transfers;
    QHash<QString, QUuid> m_retryTokens; // main thread
    DownloadSession::Configuration m_sessionConfiguration;
    std::unique_ptr<DownloadSession> m_urlSession; // made on first use, main thread
    QList<QueuedRequest> m_queue;                  // main thread
    VolumeReaders m_volumeReaders;
    Clock m_clock;
    RetryTimer m_retryTimer;
    // The pending-downloads file while running: main thread.
    bool m_pendingSaveScheduled = false;
    bool m_pendingSaveDeferred = false;
    bool m_pendingSavesStopped = false; // after the save at quit
    QByteArray m_pendingWritten;        // the file's content as last written ("" = no file)
    QStringList m_pendingWrittenShape;  // the ids and resume records of that content, progress aside
    QDateTime m_pendingWrittenAt;
    // Finishing steps under way on worker threads; the destructor waits for
    // them, since they use the manager until they end.
    int m_finishing = 0;               // guarded by m_lock
    QWaitCondition m_finishingEnded;   // with m_lock
    // Main thread: set when destruction begins. The destructor turns the
    // event loop while finishing work ends, and callbacks posted meanwhile
    // must not act on a manager that is half gone.
    bool m_closing = false;
};
