#pragma once

#include "Discovery/DiskInfo.h"
#include "Discovery/DiskUtility.h"
#include "Discovery/InstallerApp.h"
#include "Views/Sheets/ToolSheet.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class AppState;
class QCheckBox;
class QLabel;
class QScrollArea;
class UnifiedActionButton;
struct ViewContext;

// The multi-installer sheet: the user ticks installers for the drive
// selected in the main window, sees whether they fit and what is left for
// the "Untitled" volume, and hands them to the multi-installer job. The
// figures come from MultiInstallerSizing, so the sheet promises exactly
// what the job plans. What it shows is computed by the plain functions
// below from a snapshot of its state; the widgets only draw it.
class MultiInstallerView : public ToolSheet
{
    Q_OBJECT
public:
    // Everything the sheet shows depends on.
    struct Snapshot {
        QList<InstallerApp> installers;   // the state's list, newest first
        std::optional<DiskInfo> disk;     // the main window's selected drive
        QSet<QUrl> chosen;                // ticked installers
        QHash<QUrl, qint64> partitionSizes; // measured volume sizes
        std::optional<qint64> driveSize;  // the whole drive, from its layout
        std::optional<DiskUtility::MultiInstallerTarget> volumeOnlyTarget;
        // Installers stored on the target drive: its erase would take them,
        // so they can't be ticked.
        QSet<QUrl> onTargetDrive;
        // Installers whose drive diskutil couldn't tell: no erase may take
        // them on a guess, so they can't be ticked either.
        QSet<QUrl> driveUnknown;
    };
    struct Usage {
        qint64 used = 0;
        qint64 remaining = 0;
        bool operator==(const Usage &) const = default;
    };
    enum class Tone { secondary, red, orange };
    // The line under the target; hidden while not shown.
    struct Summary {
        bool shown = false;
        QString installersText;
        Tone installersTone = Tone::secondary;
        QString remainderText;
        Tone remainderTone = Tone::secondary;
        bool operator==(const Summary &) const = default;
    };

    explicit MultiInstallerView(const ViewContext &context, QWidget *parent = nullptr);
    explicit MultiInstallerView(AppState *appState, QWidget *parent = nullptr);

    // --- what the sheet shows (plain; any thread) ---------------------------

    // The installers without those of OS X 10.8 and older, in list order.
    static QList<InstallerApp> eligibleInstallers(const QList<InstallerApp> &installers);
    // The ticked eligible installers, newest first: the job's volume order.
    static QList<InstallerApp> chosenInstallers(const Snapshot &s);
    // An eligible installer still lacks its size.
    static bool isMeasuring(const Snapshot &s);
    // The folder holding the installer, in its macOS form.
    static QString folderOf(const InstallerApp &installer);
    // The distinct folders of the eligible installers: "/Applications",
    // then the Downloads folder, then the rest as the Finder lists them.
    static QStringList installerFolders(const QList<InstallerApp> &eligible, const std::optional<QString> &downloads);
    // The room the plan may take: the volume when only it is replaced, else
    // the drive as its layout gives it, else the selected drive's size.
    static qint64 capacity(const Snapshot &s);
    static Usage usage(const Snapshot &s, qint64 capacity);
    // "Target: …"; empty without a drive.
    static QString targetText(const Snapshot &s);
    // Shown with a drive, two or more ticked and every size in.
    static Summary summary(const Snapshot &s);
    static bool canCreate(const Snapshot &s);
    // "externaldrive" for a folder on another volume, else "folder".
    static QString sectionSymbol(const QString &folder);
    // The folder with the home folder written "~" (only the home folder
    // itself or what lies inside it).
    static QString displayPath(const QString &folder, const QString &home);
    // "<version> (<build>) · volume of <size>", or "· measuring…".
    static QString rowDetail(const InstallerApp &installer, const QHash<QUrl, qint64> &partitionSizes);
    // The same, or why an installer on the target drive (or on a drive
    // diskutil couldn't tell) can't be ticked.
    static QString rowDetail(const InstallerApp &installer, const Snapshot &s);
    // Whether the installer's row can be ticked: not when the target
    // drive's erase would or might take it.
    static bool canTick(const QUrl &url, const Snapshot &s);
    // A byte count as shown; a negative one as nothing.
    static QString bytesText(qint64 bytes);
    // What the drive's layout changes: the drive's size when it has one,
    // and the volume-only target when the drive keeps other volumes.
    static void applyLayout(Snapshot &s, const DiskUtility::MultiInstallerTarget &layout);

    static QString noDriveText();
    static QString explanationText();

    // --- actions ----------------------------------------------------------

    // Reads the drive's layout and measures every eligible installer off
    // the main thread; each result arrives on its own.
    void startMeasuring();
    // Hands the ticked installers (newest first) and the drive to the job
    // 0.3 s after closing the sheet. Nothing without a drive.
    void create();
    void setChosen(const QUrl &url, bool on);

    // --- state and widgets (tests) -----------------------------------------

    const Snapshot &snapshot() const { return m_state; }
    QStringList sectionFolders() const;
    QWidget *section(const QString &folder) const;
    QCheckBox *toggle(const QUrl &url) const;
    QLabel *rowDetailLabel(const QUrl &url) const;
    QLabel *targetLabel() const { return m_target; }
    QWidget *targetLine() const { return m_targetLine; }
    QWidget *noDriveLine() const { return m_noDrive; }
    QWidget *summaryLine() const { return m_summaryLine; }
    QScrollArea *installerList() const { return m_list; }
    QLabel *installersLabel() const { return m_installersText; }
    QLabel *remainderLabel() const { return m_remainderText; }
    UnifiedActionButton *cancelButton() const { return m_cancel; }
    UnifiedActionButton *createButton() const { return m_create; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        InstallerApp installer;
        QCheckBox *toggle = nullptr;
        QLabel *detail = nullptr;
    };

    void reloadInstallers();
    void refresh();
    void receiveLayout(const DiskUtility::MultiInstallerTarget &layout);
    void receiveOnTargetDrive(const QSet<QUrl> &urls, const QSet<QUrl> &unknown);
    void applySize(const QUrl &url, qint64 size);

    QPointer<AppState> m_appState;
    Snapshot m_state;
    bool m_measuringStarted = false;

    QWidget *m_targetLine = nullptr;
    QLabel *m_target = nullptr;
    QWidget *m_noDrive = nullptr;
    QWidget *m_summaryLine = nullptr;
    QLabel *m_installersText = nullptr;
    QLabel *m_remainderText = nullptr;
    QScrollArea *m_list = nullptr;
    QList<QPair<QString, QWidget *>> m_sections;
    QList<Row> m_rows;
    UnifiedActionButton *m_cancel = nullptr;
    UnifiedActionButton *m_create = nullptr;
};
