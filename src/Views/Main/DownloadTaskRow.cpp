#include "Views/Main/DownloadTaskRow.h"

#include "Catalog/DownloadManager.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Services/Utilities.h"
#include "Views/Main/ViewStyle.h"

#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr int kBarScale = 10;
constexpr int kStatusLines = 2;
constexpr int kButtonIcon = 18;

QString rgba(const QColor &c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// The text laid out in `width`, at most `lines` lines, the last one elided
// when more would follow.
QString elideToLines(const QString &text, const QFont &font, int width, int lines)
{
    if (width <= 0 || text.isEmpty())
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList kept;
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (i == lines - 1) {
            const QString rest = text.mid(line.textStart());
            kept.append(QFontMetrics(font).elidedText(rest.simplified(), Qt::ElideRight, width));
        } else {
            kept.append(text.mid(line.textStart(), line.textLength()).trimmed());
        }
    }
    layout.endLayout();
    return kept.join(QLatin1Char('\n'));
}

} // namespace

QString DownloadTaskRow::percentText(double progress)
{
    qint64 whole = 0;
    if (std::isfinite(progress) && std::fabs(progress) < double(std::numeric_limits<qint64>::max()))
        whole = qint64(std::trunc(progress));
    return tr("%1 percent").arg(whole);
}

DownloadTaskRow::Content DownloadTaskRow::content(const DownloadState &s)
{
    Content c;
    c.titleLine = s.isQueued ? tr("Queued: %1").arg(s.title) : tr("Downloading %1").arg(s.title);
    c.statusLine = s.statusMessage;
    c.barValue = std::isfinite(s.progress) ? std::clamp(s.progress, 0.0, 100.0) : 0.0;
    c.barAccessibleName = tr("Download progress for %1").arg(s.title);
    c.barAccessibleValue = percentText(s.progress);
    c.artworkName = Utilities::artworkName(s.title);
    if (s.isQueued) {
        c.buttons.append({QStringLiteral("arrow.up.circle.fill"), tr("Move to the front of the queue"),
                          tr("Move %1 to the front of the queue").arg(s.title), Action::moveToFront, false});
        c.buttons.append({QStringLiteral("play.circle.fill"), tr("Start now"),
                          tr("Start downloading %1 now").arg(s.title), Action::startNow, false});
    }
    if (s.isDownloading && !s.isLegacy) {
        // A file being checked and saved has nothing left to pause.
        if (s.isPaused)
            c.buttons.append({QStringLiteral("play.circle.fill"), tr("Resume"), tr("Resume %1").arg(s.title),
                              Action::resume, false});
        else if (!s.isFinishing)
            c.buttons.append({QStringLiteral("pause.circle.fill"), tr("Pause"), tr("Pause %1").arg(s.title),
                              Action::pause, false});
    }
    if (s.isFailed)
        c.buttons.append({QStringLiteral("xmark.circle.fill"), tr("Remove"), tr("Remove %1").arg(s.title),
                          Action::cancel, true});
    else
        c.buttons.append({QStringLiteral("xmark.circle.fill"), tr("Cancel download"),
                          tr("Cancel downloading %1").arg(s.title), Action::cancel, true});
    return c;
}

QString DownloadTaskRow::releaseImagePath(const QString &artworkName)
{
    if (artworkName.isEmpty())
        return QString();
    // The release images live under one resource prefix, by artwork name.
    for (const char *suffix : {".png", ".svg"}) {
        const QString path = QStringLiteral(":/releases/") + artworkName + QLatin1String(suffix);
        if (QFile::exists(path))
            return path;
    }
    return QString();
}

void DownloadTaskRow::whenGone(DownloadManager *manager, QObject *context, const QString &id,
                               std::function<void()> then)
{
    if (!manager || !manager->activeDownloads().contains(id)) {
        if (then)
            then();
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    QPointer<DownloadManager> weak(manager);
    *connection = QObject::connect(manager, &DownloadManager::activeDownloadsChanged, context,
                                   [weak, id, then = std::move(then), connection] {
                                       if (!weak || weak->activeDownloads().contains(id))
                                           return;
                                       QObject::disconnect(*connection);
                                       if (then)
                                           then();
                                   });
}

DownloadTaskRow::DownloadTaskRow(const DownloadState &state, DownloadManager *manager,
                                 std::function<void()> onDismiss, std::function<void()> onSelect, QWidget *parent)
    : QFrame(parent)
    , m_state(state)
    , m_manager(manager)
    , m_onDismiss(std::move(onDismiss))
    , m_onSelect(std::move(onSelect))
{
    setObjectName(QStringLiteral("downloadTaskRow"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *card = new QVBoxLayout(this);
    card->setContentsMargins(ViewStyle::defaultPadding, ViewStyle::defaultPadding, ViewStyle::defaultPadding,
                             ViewStyle::defaultPadding);
    card->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(ViewStyle::defaultSpacing);
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("downloadIcon"));
    m_icon->setFixedSize(kIconFrame, kIconFrame);
    m_icon->setAlignment(Qt::AlignCenter);
    top->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = ViewStyle::label(QString(), 13, QFont::DemiBold, false, this);
    m_title->setObjectName(QStringLiteral("downloadTitle"));
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(m_title);
    m_status = ViewStyle::label(QString(), 11, QFont::Normal, true, this);
    m_status->setObjectName(QStringLiteral("downloadStatus"));
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_status->setFixedHeight(QFontMetrics(m_status->font()).lineSpacing() * kStatusLines);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    texts->addWidget(m_status);
    top->addLayout(texts, 1);
    top->addSpacing(8);
    card->addLayout(top);

    m_buttonRow = new QHBoxLayout;
    m_buttonRow->setSpacing(10);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("downloadProgress"));
    m_bar->setTextVisible(false);
    m_bar->setRange(0, 100 * kBarScale);
    m_bar->setFixedHeight(4);
    m_buttonRow->addWidget(m_bar, 1, Qt::AlignVCenter);
    card->addLayout(m_buttonRow);

    applyBarColors();
    apply();
}

void DownloadTaskRow::applyBarColors()
{
    const QColor secondary = ViewStyle::secondaryText(palette());
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 2px; }"
                                        "QProgressBar::chunk { background-color: %2; border-radius: 2px; }")
                             .arg(rgba(QColor(secondary.red(), secondary.green(), secondary.blue(), 50)),
                                  rgba(ViewStyle::accent(palette()))));
}

QList<QToolButton *> DownloadTaskRow::buttons() const { return m_buttons; }

QToolButton *DownloadTaskRow::button(Action action) const
{
    for (int i = 0; i < m_buttons.size() && i < m_content.buttons.size(); ++i)
        if (m_content.buttons.at(i).action == action)
            return m_buttons.at(i);
    return nullptr;
}

void DownloadTaskRow::setState(const DownloadState &state)
{
    m_state = state;
    apply();
}

void DownloadTaskRow::apply()
{
    const Content next = content(m_state);
    const bool sameButtons = next.buttons == m_content.buttons && m_buttons.size() == next.buttons.size();
    m_content = next;
    m_title->setText(m_content.titleLine);
    m_title->setToolTip(m_content.titleLine);
    applyStatus();
    m_bar->setValue(int(std::lround(m_content.barValue * kBarScale)));
    m_bar->setAccessibleName(m_content.barAccessibleName);
    m_bar->setAccessibleDescription(m_content.barAccessibleValue);
    applyIcon();

    if (sameButtons)
        return;
    // The buttons change with the download's flags; a button that is being
    // pressed right now goes later.
    for (QToolButton *b : std::as_const(m_buttons)) {
        m_buttonRow->removeWidget(b);
        b->hide();
        b->deleteLater();
    }
    m_buttons.clear();
    const QColor primary = ViewStyle::primaryText(palette());
    for (const Button &button : std::as_const(m_content.buttons)) {
        auto *b = new QToolButton(this);
        b->setObjectName(QStringLiteral("downloadButton"));
        b->setAutoRaise(true);
        b->setCursor(Qt::ArrowCursor);
        b->setFocusPolicy(Qt::TabFocus);
        b->setIconSize(QSize(kButtonIcon, kButtonIcon));
        b->setIcon(SymbolIcon::icon(button.symbol, QSize(kButtonIcon, kButtonIcon),
                                    button.red ? ViewStyle::systemRed() : primary));
        b->setToolTip(button.toolTip);
        b->setAccessibleName(button.accessibleName);
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
        const Action action = button.action;
        connect(b, &QToolButton::clicked, this, [this, action] { run(action); });
        m_buttonRow->addWidget(b, 0, Qt::AlignVCenter);
        m_buttons.append(b);
    }
}

void DownloadTaskRow::applyIcon()
{
    const QString path = releaseImagePath(m_content.artworkName);
    const QString key = path.isEmpty() ? QStringLiteral("glyph") : path;
    if (key == m_shownArtwork && !m_icon->pixmap().isNull())
        return;
    m_shownArtwork = key;
    const qreal dpr = devicePixelRatioF();
    if (!path.isEmpty()) {
        // Fitted into the frame, keeping its shape, smoothly scaled.
        QImageReader reader(path);
        QSize size = reader.size();
        if (size.isValid())
            size.scale(QSize(kIconFrame, kIconFrame) * dpr, Qt::KeepAspectRatio);
        else
            size = QSize(kIconFrame, kIconFrame) * dpr;
        reader.setScaledSize(size);
        QPixmap image = QPixmap::fromImage(reader.read());
        image.setDevicePixelRatio(dpr);
        m_icon->setPixmap(image);
        m_icon->setProperty("showsGlyph", false);
    } else {
        m_icon->setPixmap(SymbolIcon::pixmap(QStringLiteral("applelogo"), QSize(kGlyphPixels, kGlyphPixels),
                                             ViewStyle::primaryText(palette()), dpr));
        m_icon->setProperty("showsGlyph", true);
    }
}

void DownloadTaskRow::applyStatus()
{
    const int width = m_status->width() > 0 ? m_status->width() : 0;
    m_status->setText(width > 0 ? elideToLines(m_content.statusLine, m_status->font(), width, kStatusLines)
                                : m_content.statusLine);
    m_status->setToolTip(m_content.statusLine);
}

void DownloadTaskRow::run(Action action)
{
    if (!m_manager)
        return;
    // Copies: the manager's change signal may rebuild the list (and this row).
    const QString id = m_state.id;
    const std::function<void()> dismiss = m_onDismiss;
    QPointer<DownloadManager> manager = m_manager;
    switch (action) {
    case Action::moveToFront:
        manager->moveToFront(id);
        break;
    case Action::startNow:
        manager->startNow(id);
        break;
    case Action::pause:
        manager->pause(id);
        break;
    case Action::resume:
        manager->resume(id);
        break;
    case Action::cancel:
        manager->cancel(id);
        // The list's dismiss action waits for the entry to go itself.
        if (dismiss)
            dismiss();
        break;
    }
}

void DownloadTaskRow::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(card, palette().color(QPalette::Base));
}

void DownloadTaskRow::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    QFrame::mousePressEvent(event);
}

void DownloadTaskRow::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    QFrame::mouseReleaseEvent(event);
    if (click && m_onSelect) {
        const std::function<void()> select = m_onSelect;
        select();
    }
}

void DownloadTaskRow::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    applyStatus();
}

void DownloadTaskRow::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        m_shownArtwork.clear();
        m_content.buttons.clear(); // redraw the buttons in the new colours
        applyBarColors();
        apply();
    }
}
