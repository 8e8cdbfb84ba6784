#include "Views/Sheets/InstallerLibraryRow.h"

#include "Platform/Gui/SymbolIcon.h"
#include "Views/Main/BusyIndicator.h"
#include "Views/Main/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kIconSize = 38;
constexpr int kActionSymbol = 16; // the 14 pt symbols of the row's buttons
constexpr int kCheckSymbol = 13;

void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    p.setColor(QPalette::ButtonText, colour);
    widget->setPalette(p);
}

} // namespace

// ---- BadgeLabel -------------------------------------------------------------

BadgeLabel::BadgeLabel(const QString &text, const QColor &colour, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_colour(colour)
{
    setFont(ViewStyle::font(10, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QSize BadgeLabel::sizeHint() const
{
    // 6 left and right, 1 above and below.
    return QSize(fontMetrics().horizontalAdvance(m_text) + 12 + 1, fontMetrics().height() + 2);
}

void BadgeLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_colour;
    fill.setAlphaF(0.2);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 4, 4);
    p.fillPath(shape, fill);
    p.setPen(m_colour);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, m_text);
}

// ---- InstallerLibraryRow ----------------------------------------------------

InstallerLibraryRow::InstallerLibraryRow(const InstallerApp &installer, const QString &details, const QString &folder,
                                         bool duplicate, const Actions &actions, Handlers handlers, QWidget *parent)
    : QWidget(parent)
    , m_installer(installer)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4 + 4, 10, 4 + 4);
    row->setSpacing(12);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setPixmap(installer.icon().pixmap(QSize(kIconSize, kIconSize)));
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(3);
    lines->setContentsMargins(0, 0, 0, 0);

    auto *nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    // A name too long for the row ends in "…", before the badge.
    m_name = new ElidedLabel(installer.name(), Qt::ElideRight, this);
    m_name->setObjectName(QStringLiteral("name"));
    m_name->setFont(ViewStyle::font(13, QFont::Medium));
    nameLine->addWidget(m_name);
    if (duplicate) {
        m_badge = new BadgeLabel(QStringLiteral("Duplicate"), ViewStyle::systemOrange(), this);
        nameLine->addWidget(m_badge, 0, Qt::AlignVCenter);
    }
    nameLine->addStretch(1);
    lines->addLayout(nameLine);

    m_details = ViewStyle::label(details, 11, QFont::Normal, true, this);
    m_details->setObjectName(QStringLiteral("details"));
    lines->addWidget(m_details);

    m_folder = new ElidedLabel(folder, Qt::ElideMiddle, this);
    m_folder->setObjectName(QStringLiteral("folder"));
    m_folder->setFont(ViewStyle::font(10));
    setTextColour(m_folder, ViewStyle::secondaryText(palette()));
    lines->addWidget(m_folder);

    // The check line: the spinner or the report's symbol, the text, and
    // "How to fix…"; read out as one element.
    m_checkLine = new QWidget(this);
    m_checkLine->setObjectName(QStringLiteral("checkLine"));
    auto *check = new QHBoxLayout(m_checkLine);
    check->setContentsMargins(0, 0, 0, 0);
    check->setSpacing(6);
    m_spinner = new BusyIndicator(12, m_checkLine);
    check->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_checkSymbol = new QLabel(m_checkLine);
    m_checkSymbol->setFixedSize(kCheckSymbol, kCheckSymbol);
    check->addWidget(m_checkSymbol, 0, Qt::AlignVCenter);
    m_checkText = ViewStyle::label(QString(), 11, QFont::Normal, false, m_checkLine);
    m_checkText->setWordWrap(true);
    check->addWidget(m_checkText, 1);
    m_fix = new QToolButton(m_checkLine);
    m_fix->setText(QStringLiteral("How to fix…"));
    m_fix->setAutoRaise(true);
    m_fix->setCursor(Qt::PointingHandCursor);
    m_fix->setFont(ViewStyle::font(11, QFont::Medium));
    setTextColour(m_fix, ViewStyle::systemBlue());
    if (handlers.fix)
        connect(m_fix, &QToolButton::clicked, this, handlers.fix);
    check->addWidget(m_fix, 0, Qt::AlignVCenter);
    lines->addWidget(m_checkLine);

    row->addLayout(lines, 1);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_check = actionButton(actions.check, handlers.check);
    m_reveal = actionButton(actions.reveal, handlers.reveal);
    m_trash = actionButton(actions.trash, handlers.trash);
    buttons->addWidget(m_check);
    buttons->addWidget(m_reveal);
    buttons->addWidget(m_trash);
    row->addLayout(buttons);
    row->setAlignment(buttons, Qt::AlignTop);

    setCheckLine(CheckLine{});
}

QToolButton *InstallerLibraryRow::actionButton(const Action &action, const std::function<void()> &handler)
{
    auto *button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    const QColor colour = action.destructive ? ViewStyle::systemRed() : ViewStyle::primaryText(palette());
    button->setIcon(SymbolIcon::icon(action.symbol, QSize(kActionSymbol, kActionSymbol), colour));
    button->setIconSize(QSize(kActionSymbol, kActionSymbol));
    button->setToolTip(action.toolTip);
    button->setAccessibleName(action.accessibleName);
    button->setProperty("symbol", action.symbol);
    if (handler)
        connect(button, &QToolButton::clicked, this, handler);
    return button;
}

void InstallerLibraryRow::setCheckLine(const CheckLine &line)
{
    m_line = line;
    const bool checking = line.kind == CheckLine::Kind::checking;
    const bool report = line.kind == CheckLine::Kind::report;
    m_checkLine->setVisible(line.kind != CheckLine::Kind::none);
    m_spinner->setVisible(checking);
    m_checkSymbol->setVisible(report);
    if (report)
        m_checkSymbol->setPixmap(SymbolIcon::pixmap(line.symbol, QSize(kCheckSymbol, kCheckSymbol), line.symbolColour,
                                                    devicePixelRatioF()));
    m_checkText->setText(line.text);
    setTextColour(m_checkText, checking ? ViewStyle::secondaryText(palette()) : ViewStyle::primaryText(palette()));
    m_fix->setVisible(report && line.offersFix);
    m_checkLine->setAccessibleName(line.text);
    m_check->setEnabled(!checking);
}
