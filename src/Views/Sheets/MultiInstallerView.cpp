#include "Views/Sheets/MultiInstallerView.h"

#include "Discovery/InstallerOrder.h"
#include "Operations/AppState.h"
#include "Operations/MultiInstallerSizing.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/SystemPaths.h"
#include "Services/Utilities.h"
#include "Views/Main/ElidedLabel.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"
#include "Views/Sheets/InsetList.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kIconSize = 28;
constexpr int kDelayBeforeJobMs = 300;

QColor toneColour(MultiInstallerView::Tone tone, const QPalette &palette)
{
    switch (tone) {
    case MultiInstallerView::Tone::red:
        return ViewStyle::systemRed();
    case MultiInstallerView::Tone::orange:
        return ViewStyle::systemOrange();
    case MultiInstallerView::Tone::secondary:
        break;
    }
    return ViewStyle::secondaryText(palette);
}

void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    widget->setPalette(p);
}

QLabel *symbolLabel(const QString &symbol, int size, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setProperty("symbol", symbol);
    label->setPixmap(SymbolIcon::pixmap(symbol, QSize(size, size), colour, parent->devicePixelRatioF()));
    return label;
}

// One installer: a click anywhere on the row flips its box, as a click on
// a toggle's label does.
class ToggleRow : public QWidget
{
public:
    ToggleRow(QCheckBox *box, QWidget *parent)
        : QWidget(parent)
        , m_box(box)
    {
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_box->click();
    }

private:
    QCheckBox *m_box;
};

} // namespace

// ---- plain functions --------------------------------------------------------

QList<InstallerApp> MultiInstallerView::eligibleInstallers(const QList<InstallerApp> &installers)
{
    QList<InstallerApp> out;
    for (const InstallerApp &i : installers)
        if (!i.isPreMavericks())
            out.append(i);
    return out;
}

QList<InstallerApp> MultiInstallerView::chosenInstallers(const Snapshot &s)
{
    QList<InstallerApp> out;
    for (const InstallerApp &i : eligibleInstallers(s.installers))
        if (s.chosen.contains(i.url()))
            out.append(i);
    std::stable_sort(out.begin(), out.end(), InstallerApp::newestFirst);
    return out;
}

bool MultiInstallerView::isMeasuring(const Snapshot &s)
{
    const QList<InstallerApp> eligible = eligibleInstallers(s.installers);
    return std::any_of(eligible.cbegin(), eligible.cend(),
                       [&](const InstallerApp &i) { return !s.partitionSizes.contains(i.url()); });
}

QString MultiInstallerView::folderOf(const InstallerApp &installer)
{
    return SystemPaths::unmap(QFileInfo(installer.path()).path());
}

QStringList MultiInstallerView::installerFolders(const QList<InstallerApp> &eligible,
                                                 const std::optional<QString> &downloads)
{
    QStringList folders;
    for (const InstallerApp &i : eligible) {
        const QString folder = folderOf(i);
        if (!folders.contains(folder))
            folders.append(folder);
    }
    std::stable_sort(folders.begin(), folders.end(), [&](const QString &a, const QString &b) {
        return InstallerOrder::folderSortsBefore(a, b, downloads);
    });
    return folders;
}

qint64 MultiInstallerView::capacity(const Snapshot &s)
{
    if (s.volumeOnlyTarget)
        return s.volumeOnlyTarget->partitionSize;
    if (s.driveSize)
        return *s.driveSize;
    return s.disk ? s.disk->size : 0;
}

MultiInstallerView::Usage MultiInstallerView::usage(const Snapshot &s, qint64 capacity)
{
    QList<qint64> volumes;
    for (const InstallerApp &i : chosenInstallers(s)) {
        const auto found = s.partitionSizes.constFind(i.url());
        if (found != s.partitionSizes.cend())
            volumes.append(*found);
    }
    const qint64 used = MultiInstallerSizing::usedBytes(volumes, !s.volumeOnlyTarget.has_value());
    return Usage{used, capacity - used};
}

QString MultiInstallerView::targetText(const Snapshot &s)
{
    if (!s.disk)
        return QString();
    const QString volume = s.disk->volumeName;
    if (s.volumeOnlyTarget) {
        const qsizetype others = s.volumeOnlyTarget->otherPartitions.size();
        return QStringLiteral("Target: ") + volume + QStringLiteral(" only \u2014 ")
            + bytesText(s.volumeOnlyTarget->partitionSize) + QStringLiteral(". The drive's ") + QString::number(others)
            + QStringLiteral(" other volume") + (others == 1 ? QStringLiteral(" is") : QStringLiteral("s are"))
            + QStringLiteral(" kept.");
    }
    return QStringLiteral("Target: the drive with ") + volume + QStringLiteral(" \u2014 ")
        + bytesText(s.driveSize.value_or(s.disk->size)) + QStringLiteral(", all of it will be erased");
}

MultiInstallerView::Summary MultiInstallerView::summary(const Snapshot &s)
{
    Summary out;
    // Without a drive the warning stands in for the target and the summary.
    if (!s.disk || s.chosen.size() < 2 || isMeasuring(s))
        return out;
    const qint64 room = capacity(s);
    const Usage u = usage(s, room);
    out.shown = true;
    out.installersText = QStringLiteral("Installers: ") + bytesText(u.used);
    if (u.remaining < 0) {
        out.installersTone = Tone::red;
        out.remainderText = QStringLiteral("Doesn't fit \u2014 ") + bytesText(u.used - room) + QStringLiteral(" too much");
        out.remainderTone = Tone::red;
    } else if (u.remaining < MultiInstallerSizing::kUntitledThreshold) {
        out.remainderText = QStringLiteral("No space left for an Untitled volume");
    } else {
        out.remainderText = QStringLiteral("Untitled: ") + bytesText(u.remaining);
    }
    return out;
}

bool MultiInstallerView::canCreate(const Snapshot &s)
{
    // A ticked installer that has left the list still counts here; the job
    // refuses fewer than two itself.
    return s.disk.has_value() && s.chosen.size() >= 2 && !isMeasuring(s) && usage(s, capacity(s)).remaining >= 0;
}

QString MultiInstallerView::sectionSymbol(const QString &folder)
{
    return folder.startsWith(QLatin1String("/Volumes/")) ? QStringLiteral("externaldrive") : QStringLiteral("folder");
}

QString MultiInstallerView::displayPath(const QString &folder, const QString &home)
{
    if (home.isEmpty())
        return folder;
    if (folder == home)
        return QStringLiteral("~");
    // Only what lies inside the home folder: "/Users/alice" is not inside
    // "/Users/al".
    const QString prefix = home.endsWith(QLatin1Char('/')) ? home : home + QLatin1Char('/');
    if (folder.startsWith(prefix))
        return QStringLiteral("~/") + folder.mid(prefix.size());
    return folder;
}

namespace {

QString versionHead(const InstallerApp &installer)
{
    return Utilities::installerDisplayName(installer.macOSVersion()) + QStringLiteral(" (") + installer.buildNumber()
        + QStringLiteral(") \u00b7 ");
}

} // namespace

QString MultiInstallerView::rowDetail(const InstallerApp &installer, const Snapshot &s)
{
    if (s.disk && s.onTargetDrive.contains(installer.url()))
        return versionHead(installer) + QStringLiteral("can't be copied: it's on the drive with ") + s.disk->volumeName;
    if (s.disk && s.driveUnknown.contains(installer.url()))
        return versionHead(installer) + QStringLiteral("can't be copied: diskutil couldn't tell which drive holds it");
    return rowDetail(installer, s.partitionSizes);
}

bool MultiInstallerView::canTick(const QUrl &url, const Snapshot &s)
{
    return !s.onTargetDrive.contains(url) && !s.driveUnknown.contains(url);
}

QString MultiInstallerView::rowDetail(const InstallerApp &installer, const QHash<QUrl, qint64> &partitionSizes)
{
    const QString head = versionHead(installer);
    const auto found = partitionSizes.constFind(installer.url());
    if (found == partitionSizes.cend())
        return head + QStringLiteral("measuring\u2026");
    return head + QStringLiteral("volume of ") + bytesText(*found);
}

QString MultiInstallerView::bytesText(qint64 bytes)
{
    return ByteCount::fileSize(std::max<qint64>(bytes, 0));
}

QString MultiInstallerView::noDriveText()
{
    return QStringLiteral("Select a USB drive in the main window first.");
}

QString MultiInstallerView::explanationText()
{
    return QStringLiteral("Each volume is sized from the space the installer actually takes on disk, plus about 2.5 GB "
                          "for the boot files createinstallmedia adds and a safety margin. Mac OS X 10.8 and older "
                          "installers use a different method and can't share a drive.");
}

// ---- the sheet ----------------------------------------------------------------

MultiInstallerView::MultiInstallerView(const ViewContext &context, QWidget *parent)
    : MultiInstallerView(context.appState, parent)
{
}

MultiInstallerView::MultiInstallerView(AppState *appState, QWidget *parent)
    : ToolSheet(QStringLiteral("Multi-Installer USB"),
                QStringLiteral("Put several macOS installers on one drive. Each gets its own volume; pick one at startup "
                               "(hold Option on Intel, or the power button on Apple silicon). Any space left over "
                               "becomes a volume named Untitled. If the drive already has installers, select its "
                               "Untitled volume to add more without erasing them."),
                parent)
    , m_appState(appState)
{
    setObjectName(QStringLiteral("multiInstaller"));
    if (m_appState) {
        m_state.installers = m_appState->installers();
        m_state.disk = m_appState->selectedDisk();
    }

    auto *content = new QWidget(this);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The drive block.
    auto *drive = new QWidget(content);
    auto *driveColumn = new QVBoxLayout(drive);
    driveColumn->setContentsMargins(ViewStyle::defaultPadding, 12, ViewStyle::defaultPadding, 0);
    driveColumn->setSpacing(4);

    m_noDrive = new QWidget(drive);
    m_noDrive->setObjectName(QStringLiteral("noDrive"));
    auto *noDriveRow = new QHBoxLayout(m_noDrive);
    noDriveRow->setContentsMargins(0, 0, 0, 0);
    noDriveRow->setSpacing(6);
    noDriveRow->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle"), 14, ViewStyle::systemOrange(), m_noDrive));
    QLabel *warning = ViewStyle::label(noDriveText(), 12, QFont::Normal, false, m_noDrive);
    setTextColour(warning, ViewStyle::systemOrange());
    noDriveRow->addWidget(warning);
    noDriveRow->addStretch(1);
    m_noDrive->setAccessibleName(warning->text());
    driveColumn->addWidget(m_noDrive);

    m_targetLine = new QWidget(drive);
    m_targetLine->setObjectName(QStringLiteral("targetLine"));
    auto *targetRow = new QHBoxLayout(m_targetLine);
    targetRow->setContentsMargins(0, 0, 0, 0);
    targetRow->setSpacing(ViewStyle::defaultSpacing);
    targetRow->addWidget(symbolLabel(QStringLiteral("externaldrive.fill"), 16, ViewStyle::accent(palette()), m_targetLine));
    m_target = ViewStyle::label(QString(), 12, QFont::Medium, false, m_targetLine);
    m_target->setObjectName(QStringLiteral("target"));
    m_target->setWordWrap(true);
    targetRow->addWidget(m_target, 1);
    driveColumn->addWidget(m_targetLine);

    m_summaryLine = new QWidget(drive);
    m_summaryLine->setObjectName(QStringLiteral("summaryLine"));
    auto *summaryRow = new QHBoxLayout(m_summaryLine);
    summaryRow->setContentsMargins(0, 0, 0, 0);
    summaryRow->setSpacing(16);
    m_installersText = ViewStyle::label(QString(), 11, QFont::Normal, false, m_summaryLine);
    m_remainderText = ViewStyle::label(QString(), 11, QFont::Normal, false, m_summaryLine);
    summaryRow->addWidget(m_installersText);
    summaryRow->addWidget(m_remainderText);
    summaryRow->addStretch(1);
    // The line keeps its room while hidden, so that ticking installers
    // never moves the list, and its texts are laid out the moment they
    // change (see refresh).
    for (QLabel *text : {m_installersText, m_remainderText})
        text->setMinimumHeight(text->fontMetrics().height());
    QSizePolicy keepRoom = m_summaryLine->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_summaryLine->setSizePolicy(keepRoom);
    driveColumn->addWidget(m_summaryLine);
    column->addWidget(drive);

    // The installer list.
    m_list = new QScrollArea(content);
    m_list->setObjectName(QStringLiteral("installerList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidgetResizable(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_list->viewport()->setAutoFillBackground(false);
    column->addWidget(m_list, 1);

    QLabel *explanation = ViewStyle::label(explanationText(), 11, QFont::Normal, true, content);
    explanation->setObjectName(QStringLiteral("explanation"));
    explanation->setWordWrap(true);
    explanation->setContentsMargins(ViewStyle::defaultPadding, 0, ViewStyle::defaultPadding, 8);
    column->addWidget(explanation);
    setContent(content);

    m_cancel = new UnifiedActionButton(
        QString(), QStringLiteral("Cancel"),
        [this] {
            if (m_appState)
                m_appState->setActiveSheet(std::nullopt);
        },
        false, UnifiedButtonStyle::secondary, 0, this);
    m_cancel->setAutoDefault(false);
    m_create = new UnifiedActionButton(QString(), QStringLiteral("Create"), [this] { create(); }, true,
                                       UnifiedButtonStyle::primary, 0, this);
    m_create->setDefault(true);
    addFooterSpacer();
    addFooterWidget(m_cancel);
    addFooterWidget(m_create);

    if (m_appState) {
        connect(m_appState, &AppState::installersChanged, this, [this] {
            m_state.installers = m_appState->installers();
            reloadInstallers();
        });
        connect(m_appState, &AppState::selectedDiskChanged, this, [this] {
            m_state.disk = m_appState->selectedDisk();
            refresh();
        });
    }
    reloadInstallers();
    setSheetSize(multiInstallerSize);
}

void MultiInstallerView::showEvent(QShowEvent *event)
{
    ToolSheet::showEvent(event);
    // The sheet is made anew for each showing: one measurement per sheet.
    if (!m_measuringStarted) {
        m_measuringStarted = true;
        startMeasuring();
    }
}

QStringList MultiInstallerView::sectionFolders() const
{
    QStringList out;
    for (const auto &s : m_sections)
        out.append(s.first);
    return out;
}

QWidget *MultiInstallerView::section(const QString &folder) const
{
    for (const auto &s : m_sections)
        if (s.first == folder)
            return s.second;
    return nullptr;
}

QCheckBox *MultiInstallerView::toggle(const QUrl &url) const
{
    for (const Row &r : m_rows)
        if (r.installer.url() == url)
            return r.toggle;
    return nullptr;
}

QLabel *MultiInstallerView::rowDetailLabel(const QUrl &url) const
{
    for (const Row &r : m_rows)
        if (r.installer.url() == url)
            return r.detail;
    return nullptr;
}

void MultiInstallerView::reloadInstallers()
{
    m_rows.clear();
    m_sections.clear();
    auto *page = new QWidget(m_list);
    page->setAutoFillBackground(false);
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(12, 0, 12, 4);
    pageLayout->setSpacing(4);

    const QList<InstallerApp> eligible = eligibleInstallers(m_state.installers);
    const QString home = SystemPaths::unmap(SystemPaths::home());
    const QColor secondary = ViewStyle::secondaryText(palette());
    for (const QString &folder : installerFolders(eligible, InstallerOrder::downloadsFolder())) {
        auto *header = new QWidget(page);
        header->setObjectName(QStringLiteral("sectionHeader"));
        auto *headerRow = new QHBoxLayout(header);
        headerRow->setContentsMargins(4, 4, 4, 0);
        headerRow->setSpacing(6);
        const QString symbol = sectionSymbol(folder);
        headerRow->addWidget(symbolLabel(symbol, 14, secondary, header));
        const QString name = folder.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
        QLabel *title = ViewStyle::label(name.isEmpty() ? folder : name, 12, QFont::DemiBold, false, header);
        title->setObjectName(QStringLiteral("sectionName"));
        headerRow->addWidget(title);
        auto *path = new ElidedLabel(displayPath(folder, home), Qt::ElideMiddle, header);
        path->setObjectName(QStringLiteral("sectionPath"));
        path->setFont(ViewStyle::font(11));
        setTextColour(path, secondary);
        headerRow->addWidget(path, 1);
        // Read out as one element.
        header->setAccessibleName(name + QLatin1Char(' ') + path->text());
        pageLayout->addWidget(header);
        m_sections.append({folder, header});

        auto *card = new InsetListCard(page);
        auto *rowsLayout = new QVBoxLayout(card);
        rowsLayout->setContentsMargins(10, 4, 10, 4);
        rowsLayout->setSpacing(0);
        for (const InstallerApp &installer : eligible) {
            if (folderOf(installer) != folder)
                continue;
            auto *box = new QCheckBox(card);
            box->setAccessibleName(installer.name());
            auto *row = new ToggleRow(box, card);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 4, 0, 4);
            line->setSpacing(10);
            line->addWidget(box, 0, Qt::AlignVCenter);
            auto *icon = new QLabel(row);
            icon->setFixedSize(kIconSize, kIconSize);
            icon->setPixmap(installer.icon().pixmap(QSize(kIconSize, kIconSize)));
            line->addWidget(icon);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            // A name too long for the row ends in "…".
            auto *nameLabel = new ElidedLabel(installer.name(), Qt::ElideRight, row);
            nameLabel->setObjectName(QStringLiteral("name"));
            nameLabel->setFont(ViewStyle::font(13, QFont::Medium));
            texts->addWidget(nameLabel);
            QLabel *detail = ViewStyle::label(QString(), 11, QFont::Normal, true, row);
            detail->setObjectName(QStringLiteral("detail"));
            texts->addWidget(detail);
            line->addLayout(texts, 1);
            rowsLayout->addWidget(row);

            box->setChecked(m_state.chosen.contains(installer.url()));
            const QUrl url = installer.url();
            connect(box, &QCheckBox::toggled, this, [this, url](bool on) { setChosen(url, on); });
            m_rows.append(Row{installer, box, detail});
        }
        pageLayout->addWidget(card);
    }
    pageLayout->addStretch(1);
    m_list->setWidget(page);
    refresh();
}

void MultiInstallerView::refresh()
{
    const bool hasDrive = m_state.disk.has_value();
    m_noDrive->setVisible(!hasDrive);
    m_targetLine->setVisible(hasDrive);
    m_target->setText(targetText(m_state));

    const Summary s = summary(m_state);
    m_installersText->setText(s.installersText);
    setTextColour(m_installersText, toneColour(s.installersTone, palette()));
    m_installersText->setProperty("tone", int(s.installersTone));
    m_remainderText->setText(s.remainderText);
    setTextColour(m_remainderText, toneColour(s.remainderTone, palette()));
    m_remainderText->setProperty("tone", int(s.remainderTone));
    m_summaryLine->setVisible(s.shown);
    // New texts take their widths now, not on a later turn of the event
    // loop: a picture or a reader of the sheet taken in between saw them
    // squeezed to their old, empty widths. The line's own room is fixed.
    m_summaryLine->layout()->activate();

    for (const Row &r : std::as_const(m_rows)) {
        r.detail->setText(rowDetail(r.installer, m_state));
        r.toggle->setEnabled(canTick(r.installer.url(), m_state));
    }
    m_create->setEnabled(canCreate(m_state));
}

void MultiInstallerView::setChosen(const QUrl &url, bool on)
{
    // The target drive's erase would take it before it is copied.
    if (!canTick(url, m_state))
        on = false;
    if (on)
        m_state.chosen.insert(url);
    else
        m_state.chosen.remove(url);
    if (QCheckBox *box = toggle(url); box && box->isChecked() != on) {
        const QSignalBlocker block(box);
        box->setChecked(on);
    }
    refresh();
}

void MultiInstallerView::applyLayout(Snapshot &s, const DiskUtility::MultiInstallerTarget &layout)
{
    if (layout.wholeDiskSize >= 1)
        s.driveSize = layout.wholeDiskSize;
    if (layout.partition && !layout.otherPartitions.isEmpty())
        s.volumeOnlyTarget = layout;
    else
        s.volumeOnlyTarget.reset();
}

void MultiInstallerView::receiveLayout(const DiskUtility::MultiInstallerTarget &layout)
{
    applyLayout(m_state, layout);
    refresh();
}

void MultiInstallerView::receiveOnTargetDrive(const QSet<QUrl> &urls, const QSet<QUrl> &unknown)
{
    m_state.onTargetDrive = urls;
    m_state.driveUnknown = unknown;
    for (const QUrl &url : urls + unknown) {
        m_state.chosen.remove(url);
        if (QCheckBox *box = toggle(url)) {
            const QSignalBlocker block(box);
            box->setChecked(false);
        }
    }
    refresh();
}

void MultiInstallerView::applySize(const QUrl &url, qint64 size)
{
    m_state.partitionSizes.insert(url, size);
    refresh();
}

void MultiInstallerView::startMeasuring()
{
    const QList<InstallerApp> installers = eligibleInstallers(m_state.installers);
    const std::optional<QString> device =
        m_state.disk ? std::optional<QString>(m_state.disk->deviceIdentifier) : std::nullopt;
    const QPointer<MultiInstallerView> self(this);
    Dispatch::global(
        [self, installers, device] {
            // A closed sheet ignores what arrives; the sizes stay cached.
            if (device) {
                const auto layout = DiskUtility::multiInstallerTarget(*device);
                if (layout) {
                    Dispatch::main([self, layout = *layout] {
                        if (self)
                            self->receiveLayout(layout);
                    });
                }
                // Before the sizes, so that nothing can be created from an
                // installer the drive's erase would take.
                QString wholeDisk = wholeDiskIdentifier(*device);
                if (layout)
                    wholeDisk = layout->wholeDisk;
                else if (const auto whole = DiskUtility::wholeDisk(*device))
                    wholeDisk = whole->first;
                const AppState::ErasedInstallers taken =
                    AppState::installersErasedWith(installers, wholeDisk, AppState::MultiInstallerScope::wholeDrive());
                QSet<QUrl> onDrive;
                QSet<QUrl> unknown;
                for (const InstallerApp &installer : taken.erased)
                    onDrive.insert(installer.url());
                for (const InstallerApp &installer : taken.undetermined)
                    unknown.insert(installer.url());
                Dispatch::main([self, onDrive, unknown] {
                    if (self)
                        self->receiveOnTargetDrive(onDrive, unknown);
                });
            }
            for (const InstallerApp &installer : installers) {
                const qint64 size = MultiInstallerSizing::volumeSize(MultiInstallerSizing::diskSize(installer));
                Dispatch::main([self, url = installer.url(), size] {
                    if (self)
                        self->applySize(url, size);
                });
            }
        },
        Dispatch::QoS::UserInitiated);
}

void MultiInstallerView::create()
{
    if (!m_state.disk || !m_appState)
        return;
    const QList<InstallerApp> installers = chosenInstallers(m_state);
    const DiskInfo disk = *m_state.disk;
    AppState *state = m_appState;
    state->setActiveSheet(std::nullopt);
    // Scheduled on the state, which outlives the sheet.
    QTimer::singleShot(kDelayBeforeJobMs, state,
                       [state, installers, disk] { state->createMultiInstallerUSB(installers, disk); });
}
