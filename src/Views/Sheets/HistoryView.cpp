#include "Views/Sheets/HistoryView.h"

#include "Platform/Gui/SymbolIcon.h"
#include "Platform/SystemPaths.h"
#include "Platform/Workspace.h"
#include "Services/HistoryStore.h"
#include "Views/Main/MainWindowViews.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"
#include "Views/Sheets/InsetList.h"

#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QSaveFile>
#include <QScrollArea>
#include <QVBoxLayout>

// ---- plain functions --------------------------------------------------------

QString HistoryView::kindLabel(HistoryEntry::Kind kind)
{
    return exportLabel(kind);
}

QString HistoryView::kindSymbol(HistoryEntry::Kind kind)
{
    switch (kind) {
    case HistoryEntry::Kind::download: return QStringLiteral("arrow.down.circle");
    case HistoryEntry::Kind::usb: return QStringLiteral("externaldrive");
    case HistoryEntry::Kind::image: return QStringLiteral("opticaldisc");
    case HistoryEntry::Kind::package: return QStringLiteral("shippingbox");
    case HistoryEntry::Kind::restore: return QStringLiteral("arrow.triangle.2.circlepath");
    case HistoryEntry::Kind::multiInstaller: return QStringLiteral("externaldrive");
    }
    return QString();
}

HistoryView::Outcome HistoryView::outcome(bool success)
{
    if (success)
        return {QStringLiteral("checkmark.circle.fill"), ViewStyle::systemGreen()};
    return {QStringLiteral("xmark.circle.fill"), ViewStyle::systemRed()};
}

QString HistoryView::rowDate(const QDateTime &date)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    return locale.toString(local, HistoryStore::mediumDatePattern(locale)) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

QString HistoryView::infoLine(const HistoryEntry &entry)
{
    const QString separator = QStringLiteral(" · ");
    QString line = kindLabel(entry.kind) + separator + rowDate(entry.date);
    if (entry.duration)
        line += separator + HistoryStore::formatDuration(*entry.duration);
    return line;
}

HistoryRow::Texts HistoryView::rowTexts(const HistoryEntry &entry)
{
    const Outcome o = outcome(entry.success);
    return {kindSymbol(entry.kind), o.symbol, o.colour, entry.title, infoLine(entry), entry.detail};
}

ModalAlert::PanelRequest HistoryView::exportPanel()
{
    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::Save;
    panel.title = QStringLiteral("Export History");
    panel.suggestedName = QStringLiteral("Fernolith History.txt");
    panel.directory = SystemPaths::unmap(SystemPaths::desktop());
    panel.allowedExtensions = {QStringLiteral("txt")};
    return panel;
}

ModalAlert::Request HistoryView::clearConfirmation()
{
    ModalAlert::Request request;
    request.style = ModalAlert::Style::Warning;
    request.messageText = QStringLiteral("Clear the history?");
    request.informativeText = QStringLiteral("All entries and their saved logs will be deleted.");
    request.buttons = {QStringLiteral("Clear"), QStringLiteral("Cancel")};
    return request;
}

ModalAlert::Request HistoryView::writeFailure(const QString &fileName, const QString &reason)
{
    ModalAlert::Request request;
    request.style = ModalAlert::Style::Critical;
    request.messageText = QStringLiteral("The file “%1” couldn’t be saved.").arg(fileName);
    request.informativeText = reason;
    request.buttons = {QStringLiteral("OK")};
    return request;
}

bool HistoryView::writeText(const QString &path, const QString &text, QString *error)
{
    QSaveFile file(path);
    const QByteArray data = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

// ---- the sheet ----------------------------------------------------------------

HistoryView::HistoryView(const ViewContext &context, QWidget *parent)
    : HistoryView(&HistoryStore::shared(), context.dismiss, parent)
{
}

HistoryView::HistoryView(HistoryStore *store, std::function<void()> dismiss, QWidget *parent)
    : ToolSheet(QStringLiteral("History"), QStringLiteral("Downloads, bootable drives and disk images made with Fernolith"),
                parent)
    , m_store(store)
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("history"));
    // The panels run their own event loops: they start after the click has
    // unwound, and the sheet may be gone when they end.
    m_export = new UnifiedActionButton(
        QString(), QStringLiteral("Export…"),
        [this] { QMetaObject::invokeMethod(this, &HistoryView::exportHistory, Qt::QueuedConnection); }, false,
        UnifiedButtonStyle::secondary, 0, this);
    m_export->setAutoDefault(false);
    m_clear = new UnifiedActionButton(
        QString(), QStringLiteral("Clear History"),
        [this] { QMetaObject::invokeMethod(this, &HistoryView::confirmClearHistory, Qt::QueuedConnection); }, false,
        UnifiedButtonStyle::secondary, 0, this);
    m_clear->setAutoDefault(false);
    m_close = new UnifiedActionButton(
        QString(), QStringLiteral("Close"),
        [this] {
            if (m_dismiss)
                m_dismiss();
        },
        false, UnifiedButtonStyle::primary, 0, this);
    m_close->setDefault(true);
    addFooterWidget(m_export);
    addFooterWidget(m_clear);
    addFooterSpacer();
    addFooterWidget(m_close);

    if (m_store)
        connect(m_store, &HistoryStore::entriesChanged, this, &HistoryView::reload);
    reload();
    setSheetSize(historySize);
}

void HistoryView::reload()
{
    const QList<HistoryEntry> entries = m_store ? m_store->entries() : QList<HistoryEntry>{};
    m_export->setEnabled(!entries.isEmpty());
    m_clear->setEnabled(!entries.isEmpty());
    m_rows.clear();
    if (entries.isEmpty()) {
        m_list = nullptr;
        m_emptyState = InsetList::emptyState(QStringLiteral("clock.arrow.circlepath"), QStringLiteral("Nothing here yet"),
                                            QStringLiteral("Finished and failed operations will be listed here."), this);
        setContent(m_emptyState);
        return;
    }
    m_emptyState = nullptr;
    InsetListPage list(QStringLiteral("historyList"), this);
    for (const HistoryEntry &entry : entries) {
        std::function<void()> openLog;
        if (const std::optional<QUrl> log = m_store->logURL(entry))
            openLog = [url = *log] { Workspace::openUrl(url); };
        auto *row = new HistoryRow(rowTexts(entry), std::move(openLog), list.card());
        m_rows.append(row);
        list.addRow(row);
    }
    m_list = list.finish();
    setContent(m_list);
}

void HistoryView::exportHistory()
{
    const QPointer<HistoryStore> store = m_store;
    const QStringList chosen = ModalAlert::runPanel(exportPanel());
    if (chosen.isEmpty() || chosen.first().isEmpty() || !store)
        return;
    const QString path = SystemPaths::map(chosen.first());
    QString error;
    if (!writeText(path, store->exportText(), &error))
        ModalAlert::run(writeFailure(QFileInfo(path).fileName(), error));
}

void HistoryView::confirmClearHistory()
{
    const QPointer<HistoryStore> store = m_store;
    if (ModalAlert::run(clearConfirmation()).button != 0 || !store)
        return;
    const QList<HistoryEntry> kept = store->entries();
    store->setEntries({});
    store->deleteLogs(kept);
    store->save();
}
