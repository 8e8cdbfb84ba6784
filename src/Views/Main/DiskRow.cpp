#include "Views/Main/DiskRow.h"

#include "Platform/ByteCount.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Views/Main/ViewStyle.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace {

constexpr int kSymbolBox = 32;
constexpr int kMarkSize = 18;
constexpr int kEjectBox = 24;
constexpr double kCornerRadius = 8;
constexpr double kFocusRingWidth = 2.5;

// The selection mark: a circle with a checkmark, a cross or a ring. It only
// shows; taps go to the row and on to the list.
class MarkView : public QWidget
{
public:
    explicit MarkView(const DiskRow *row, QWidget *parent)
        : QWidget(parent)
        , m_row(row)
    {
        setFixedSize(kMarkSize, kMarkSize);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DiskRow::Appearance &a = m_row->currentAppearance();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(0, 0, kMarkSize, kMarkSize);
        p.setPen(Qt::NoPen);
        p.setBrush(DiskRow::color(a.markFill, palette()));
        p.drawEllipse(box);
        switch (a.mark) {
        case DiskRow::Mark::checkmark:
            p.drawPixmap(QRect(4, 4, 10, 10),
                         SymbolIcon::pixmap(QStringLiteral("checkmark"), QSize(10, 10), Qt::white, devicePixelRatioF()));
            break;
        case DiskRow::Mark::xmark:
            p.drawPixmap(QRect(5, 5, 8, 8),
                         SymbolIcon::pixmap(QStringLiteral("xmark"), QSize(8, 8), ViewStyle::systemOrange(),
                                            devicePixelRatioF()));
            break;
        case DiskRow::Mark::ring: {
            // Stroked inside the circle's edge.
            QColor ring = ViewStyle::secondaryText(palette());
            ring.setAlphaF(0.6);
            p.setPen(QPen(ring, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
            break;
        }
        }
    }

private:
    const DiskRow *m_row;
};

// One line, cut at its end with an ellipsis when the column is narrow.
class TailElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
        p.drawText(contentsRect(), int(alignment()), shown);
    }
};

// The row as one button for assistive technologies, selected with the
// drive; its name and hint are the row's accessible name and description,
// and its press action is a tap.
class DiskRowAccessible : public QAccessibleWidget
{
public:
    explicit DiskRowAccessible(QWidget *row)
        : QAccessibleWidget(row, QAccessible::Button)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = static_cast<const DiskRow *>(widget())->isSelected();
        return s;
    }
    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        names.prepend(pressAction());
        return names;
    }
    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction())
            Q_EMIT static_cast<DiskRow *>(widget())->activated();
        else
            QAccessibleWidget::doAction(actionName);
    }
    QStringList keyBindingsForAction(const QString &actionName) const override
    {
        if (actionName == pressAction())
            return {QStringLiteral("Space"), QStringLiteral("Return")};
        return QAccessibleWidget::keyBindingsForAction(actionName);
    }
};

QAccessibleInterface *diskRowAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("DiskRow") && object && object->isWidgetType())
        return new DiskRowAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

QColor blend(const QColor &from, const QColor &to, double t)
{
    auto mix = [t](double a, double b) { return a + (b - a) * t; };
    return QColor::fromRgbF(float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
                            float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
}

void setTextColor(QLabel *label, const QColor &color)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

} // namespace

DiskRow::Appearance DiskRow::appearance(const DiskInfo &disk, bool isSelected, bool isTooSmall, bool isDiskInUse)
{
    Appearance a;
    const Tint stateTint = isDiskInUse ? Tint::red : isTooSmall ? Tint::orange : isSelected ? Tint::accent : Tint::clear;
    a.symbol = disk.isInternal ? QStringLiteral("internaldrive.fill") : QStringLiteral("externaldrive.fill");
    a.symbolPaint = {stateTint == Tint::clear ? Tint::secondary : stateTint, 1.0};
    a.namePaint = {stateTint == Tint::clear ? Tint::primary : stateTint, 1.0};
    a.capacityPaint = a.namePaint;
    a.showsWarningTriangle = isTooSmall;
    a.name = disk.volumeName;
    if (isDiskInUse)
        a.badge = QStringLiteral("(In Use)"), a.badgePaint = {Tint::red, 1.0};
    else if (isTooSmall)
        a.badge = QStringLiteral("(Too Small)"), a.badgePaint = {Tint::orange, 1.0};
    else if (disk.isInternal)
        a.badge = QStringLiteral("(Internal Disk)"), a.badgePaint = {Tint::secondary, 1.0};
    a.deviceIdentifier = disk.deviceIdentifier;
    a.capacity = ByteCount::gigabytes(disk.size);
    a.freeSpace = ByteCount::gigabytes(disk.freeSpace) + QStringLiteral(" free");

    if (isSelected)
        a.mark = Mark::checkmark, a.markFill = {Tint::accent, 1.0};
    else if (isTooSmall)
        a.mark = Mark::xmark, a.markFill = {Tint::orange, 0.2};
    else
        a.mark = Mark::ring, a.markFill = {Tint::clear, 1.0};

    if (isTooSmall)
        a.background = {Tint::orange, 0.05}, a.border = {Tint::orange, 0.3};
    else if (isSelected)
        a.background = {Tint::accent, 0.1}, a.border = {Tint::accent, 0.3};
    else
        a.background = {Tint::clear, 1.0}, a.border = {Tint::clear, 1.0};
    a.opacity = (isTooSmall || isDiskInUse) ? 0.6 : 1.0;

    QStringList parts{disk.volumeName + QStringLiteral(", ") + a.capacity + QStringLiteral(", ") + a.freeSpace};
    if (isDiskInUse)
        parts.append(QStringLiteral("in use"));
    if (isTooSmall)
        parts.append(QStringLiteral("too small for this installer"));
    if (disk.isInternal)
        parts.append(QStringLiteral("internal disk"));
    a.accessibilityLabel = parts.join(QStringLiteral(", "));
    if (!isTooSmall && !isDiskInUse)
        a.accessibilityHint = QStringLiteral("Selects or deselects this drive. Select several to write to all of them.");
    a.accessibilitySelected = isSelected;
    a.ejectHelp = QStringLiteral("Eject ") + disk.volumeName;
    return a;
}

QColor DiskRow::color(const Paint &paint, const QPalette &palette)
{
    QColor c;
    switch (paint.tint) {
    case Tint::clear:
        return QColor(Qt::transparent);
    case Tint::primary:
        c = ViewStyle::primaryText(palette);
        break;
    case Tint::secondary:
        c = ViewStyle::secondaryText(palette);
        break;
    case Tint::accent:
        c = ViewStyle::accent(palette);
        break;
    case Tint::red:
        c = ViewStyle::systemRed();
        break;
    case Tint::orange:
        c = ViewStyle::systemOrange();
        break;
    }
    c.setAlphaF(float(c.alphaF() * paint.alpha));
    return c;
}

DiskRow::DiskRow(const DiskInfo &disk, bool isSelected, bool isTooSmall, bool isDiskInUse, std::function<void()> onEject,
                 QWidget *parent)
    : QWidget(parent)
    , m_disk(disk)
    , m_isSelected(isSelected)
    , m_isTooSmall(isTooSmall)
    , m_isDiskInUse(isDiskInUse)
    , m_onEject(std::move(onEject))
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(diskRowAccessible);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    setObjectName(QStringLiteral("diskRow"));
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click selects without moving the focus, as a
    // button's does.
    setFocusPolicy(Qt::TabFocus);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);

    // Drive column.
    auto *symbolBox = new QWidget(this);
    symbolBox->setFixedSize(kSymbolBox, kSymbolBox);
    m_symbol = new QLabel(symbolBox);
    m_symbol->setGeometry(0, 0, kSymbolBox, kSymbolBox);
    m_symbol->setAlignment(Qt::AlignCenter);
    m_warning = new QLabel(symbolBox);
    // 10 to the right and 10 up from the centre.
    m_warning->setGeometry(kSymbolBox / 2 + 10 - 6, kSymbolBox / 2 - 10 - 6, 12, 12);
    m_warning->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), QSize(11, 11),
                                            ViewStyle::systemOrange(), devicePixelRatioF()));
    row->addWidget(symbolBox);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    m_name = new TailElidedLabel(this);
    m_name->setTextFormat(Qt::PlainText);
    m_name->setFont(ViewStyle::font(12, QFont::Medium));
    m_name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_name->setObjectName(QStringLiteral("diskName"));
    // One line, cut at its end when the column is narrow.
    m_name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_name->setMinimumWidth(20);
    m_badge = ViewStyle::label(QString(), 10, QFont::DemiBold, false, this);
    m_badge->setObjectName(QStringLiteral("diskBadge"));
    nameLine->addWidget(m_name);
    nameLine->addWidget(m_badge);
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    m_device = ViewStyle::label(disk.deviceIdentifier, 11, QFont::Normal, true, this);
    m_device->setObjectName(QStringLiteral("diskDevice"));
    texts->addWidget(m_device);
    row->addLayout(texts, 1);

    // Capacity column.
    auto *capacityColumn = new QWidget(this);
    capacityColumn->setFixedWidth(capacityColumnWidth);
    auto *capacity = new QVBoxLayout(capacityColumn);
    capacity->setContentsMargins(0, 0, 0, 0);
    capacity->setSpacing(2);
    m_capacity = ViewStyle::label(QString(), 12, QFont::Medium, false, capacityColumn);
    m_capacity->setObjectName(QStringLiteral("diskCapacity"));
    m_capacity->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_free = ViewStyle::label(QString(), 11, QFont::Normal, true, capacityColumn);
    m_free->setObjectName(QStringLiteral("diskFree"));
    m_free->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    capacity->addWidget(m_capacity);
    capacity->addWidget(m_free);
    row->addWidget(capacityColumn);

    // Actions column.
    auto *actions = new QWidget(this);
    actions->setFixedWidth(actionsColumnWidth);
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(12);
    actionRow->addStretch(1);
    m_mark = new MarkView(this, actions);
    actionRow->addWidget(m_mark);
    m_eject = new QToolButton(actions);
    m_eject->setObjectName(QStringLiteral("ejectButton"));
    m_eject->setAutoRaise(true);
    m_eject->setFixedSize(kEjectBox, kEjectBox);
    m_eject->setIconSize(QSize(14, 14));
    m_eject->setCursor(Qt::ArrowCursor);
    connect(m_eject, &QToolButton::clicked, this, [this] {
        if (m_onEject)
            m_onEject();
    });
    actionRow->addWidget(m_eject);
    actionRow->addStretch(1);
    row->addWidget(actions);

    m_opacity = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(m_opacity);

    m_fadeAnimation = new QVariantAnimation(this);
    m_fadeAnimation->setDuration(200);
    m_fadeAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    m_fadeAnimation->setStartValue(0.0);
    m_fadeAnimation->setEndValue(1.0);
    connect(m_fadeAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_fade = v.toDouble();
        update();
    });

    m_appearance = appearance(m_disk, m_isSelected, m_isTooSmall, m_isDiskInUse);
    m_previous = m_appearance;
    apply();
}

void DiskRow::setFlags(bool isSelected, bool isTooSmall, bool isDiskInUse)
{
    if (isSelected == m_isSelected && isTooSmall == m_isTooSmall && isDiskInUse == m_isDiskInUse)
        return;
    const bool selectionChanged = isSelected != m_isSelected;
    m_previous = m_appearance;
    m_isSelected = isSelected;
    m_isTooSmall = isTooSmall;
    m_isDiskInUse = isDiskInUse;
    m_appearance = appearance(m_disk, m_isSelected, m_isTooSmall, m_isDiskInUse);
    if (selectionChanged) {
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    if (selectionChanged && isVisible()) {
        m_fade = 0;
        m_fadeAnimation->stop();
        m_fadeAnimation->start();
    } else {
        m_fade = 1.0;
    }
    apply();
}

void DiskRow::apply()
{
    const Appearance &a = m_appearance;
    const QPalette pal = palette();
    m_symbol->setPixmap(SymbolIcon::pixmap(a.symbol, QSize(kSymbolBox, kSymbolBox), color(a.symbolPaint, pal),
                                           devicePixelRatioF()));
    m_warning->setVisible(a.showsWarningTriangle);
    m_name->setText(a.name);
    setTextColor(m_name, color(a.namePaint, pal));
    m_badge->setText(a.badge);
    m_badge->setVisible(!a.badge.isEmpty());
    setTextColor(m_badge, color(a.badgePaint, pal));
    m_capacity->setText(a.capacity);
    setTextColor(m_capacity, color(a.capacityPaint, pal));
    m_free->setText(a.freeSpace);
    m_eject->setToolTip(a.ejectHelp);
    m_eject->setAccessibleName(a.ejectHelp);
    m_opacity->setOpacity(a.opacity);
    m_eject->setIcon(SymbolIcon::icon(QStringLiteral("eject"), QSize(14, 14), ViewStyle::secondaryText(pal)));
    setAccessibleName(a.accessibilityLabel);
    setAccessibleDescription(a.accessibilityHint);
    m_mark->update();
    update();
}

void DiskRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette pal = palette();
    const QColor fill = blend(color(m_previous.background, pal), color(m_appearance.background, pal), m_fade);
    const QColor border = blend(color(m_previous.border, pal), color(m_appearance.border, pal), m_fade);
    const QRectF box = QRectF(rect());
    QPainterPath path;
    path.addRoundedRect(box, kCornerRadius, kCornerRadius);
    p.fillPath(path, fill);
    if (border.alpha() > 0) {
        // Stroked inside the edge.
        QPainterPath inner;
        inner.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5, kCornerRadius - 0.5);
        p.setPen(QPen(border, 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawPath(inner);
    }
    if (hasFocus()) {
        // The keyboard focus, as the platform's focus ring: the accent
        // colour, inside the row's edge, as strong on a dimmed row.
        QColor ring = ViewStyle::accent(pal);
        ring.setAlphaF(float(std::min(1.0, 0.75 / m_appearance.opacity)));
        p.setPen(QPen(ring, kFocusRingWidth));
        p.setBrush(Qt::NoBrush);
        const QRectF ringRect = focusRingRect(box);
        p.drawRoundedRect(ringRect, kCornerRadius - kFocusRingWidth / 2, kCornerRadius - kFocusRingWidth / 2);
    }
}

QRectF DiskRow::focusRingRect(const QRectF &rowRect)
{
    const double inset = kFocusRingWidth / 2;
    return rowRect.adjusted(inset, inset, -inset, -inset);
}

void DiskRow::keyPressEvent(QKeyEvent *event)
{
    const bool press = (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!press) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Held down, the key repeats: one press, one toggle.
    if (!event->isAutoRepeat())
        Q_EMIT activated();
    event->accept();
}

void DiskRow::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void DiskRow::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void DiskRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        apply();
}
