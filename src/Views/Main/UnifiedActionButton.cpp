#include "Views/Main/UnifiedActionButton.h"

#include "Platform/Gui/SymbolIcon.h"
#include "Views/Main/ViewStyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace {
constexpr int kLabelHeight = 28;
constexpr int kHorizontalPadding = 14;
constexpr int kVerticalPadding = 7;
constexpr int kIconBox = 16;
constexpr int kIconTitleSpacing = 8;
constexpr double kCornerRadius = 6;
} // namespace

UnifiedButtonColors unifiedButtonColors(UnifiedButtonStyle style, const QPalette &palette)
{
    switch (style) {
    case UnifiedButtonStyle::primary:
        return {ViewStyle::accent(palette), Qt::white};
    case UnifiedButtonStyle::destructive:
        return {ViewStyle::systemRed(), Qt::white};
    case UnifiedButtonStyle::secondary:
        break;
    }
    QColor fill = ViewStyle::secondaryText(palette);
    fill.setAlphaF(0.15);
    return {fill, ViewStyle::primaryText(palette)};
}

UnifiedActionButton::UnifiedActionButton(const QString &icon, const QString &title, std::function<void()> action,
                                         bool disabled, UnifiedButtonStyle style, double width, QWidget *parent)
    : QPushButton(title, parent)
    , m_icon(icon)
    , m_style(style)
    , m_width(width)
{
    setFont(ViewStyle::font(13, QFont::Medium));
    setEnabled(!disabled);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title);
    if (action)
        connect(this, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    m_pressAnimation = new QVariantAnimation(this);
    m_pressAnimation->setDuration(100);
    m_pressAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_pressAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_pressAmount = v.toDouble();
        update();
    });
    connect(this, &QPushButton::pressed, this, [this] { animatePress(true); });
    connect(this, &QPushButton::released, this, [this] { animatePress(false); });
}

void UnifiedActionButton::setButtonStyle(UnifiedButtonStyle style)
{
    m_style = style;
    update();
}

void UnifiedActionButton::setTitle(const QString &title)
{
    setText(title);
    setAccessibleName(title);
    updateGeometry();
}

void UnifiedActionButton::setIcon(const QString &icon)
{
    m_icon = icon;
    updateGeometry();
    update();
}

void UnifiedActionButton::setLabelWidth(double width)
{
    m_width = width;
    updateGeometry();
}

void UnifiedActionButton::animatePress(bool down)
{
    m_pressAnimation->stop();
    m_pressAnimation->setStartValue(m_pressAmount);
    m_pressAnimation->setEndValue(down ? 1.0 : 0.0);
    m_pressAnimation->start();
}

QSize UnifiedActionButton::sizeHint() const
{
    // The label's natural width, with a pixel to spare for rounding.
    int natural = QFontMetrics(font()).horizontalAdvance(text()) + 2;
    if (!m_icon.isEmpty())
        natural += kIconBox + kIconTitleSpacing;
    // The given width is kept unless the title would not fit in it: this
    // platform's fonts run wider than the Mac's, and a cut title helps no one.
    const int labelWidth = std::max(int(m_width), natural);
    return QSize(labelWidth + 2 * kHorizontalPadding, kLabelHeight + 2 * kVerticalPadding);
}

void UnifiedActionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const UnifiedButtonColors colors = unifiedButtonColors(m_style, palette());
    double opacity = 1.0 - 0.2 * m_pressAmount;
    if (!isEnabled())
        opacity *= 0.5; // the platform's dimming of a disabled control
    p.setOpacity(opacity);
    const double scale = 1.0 - 0.02 * m_pressAmount;
    const QPointF centre = QRectF(rect()).center();
    p.translate(centre);
    p.scale(scale, scale);
    p.translate(-centre);

    QPainterPath background;
    background.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
    p.fillPath(background, colors.fill);
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        // Reached with the keyboard: a ring of the text's colour inside the
        // edge, as visible on a filled button as on a pale one.
        QColor ring = colors.foreground;
        ring.setAlphaF(0.85f);
        p.setPen(QPen(ring, 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), kCornerRadius - 2, kCornerRadius - 2);
    } else if (hasFocus() && isDefault()) {
        // Keyboard focus stays visible on the default button.
        QColor ring = colors.foreground;
        ring.setAlphaF(0.35);
        p.setPen(QPen(ring, 1));
        p.drawPath(background);
    }

    // The icon and title, centred together in the label area.
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int contentWidth = textWidth + (m_icon.isEmpty() ? 0 : kIconBox + kIconTitleSpacing);
    const QRect label = rect().adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding);
    int x = label.left() + std::max(0, (label.width() - contentWidth) / 2);
    if (!m_icon.isEmpty()) {
        const QRect iconRect(x, label.center().y() - kIconBox / 2 + 1, kIconBox, kIconBox);
        p.drawPixmap(iconRect, SymbolIcon::pixmap(m_icon, iconRect.size(), colors.foreground, devicePixelRatioF()));
        x += kIconBox + kIconTitleSpacing;
    }
    p.setPen(colors.foreground);
    p.setFont(font());
    const QRect textRect(x, label.top(), label.right() - x + 1, label.height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
               metrics.elidedText(text(), Qt::ElideRight, textRect.width()));
}
