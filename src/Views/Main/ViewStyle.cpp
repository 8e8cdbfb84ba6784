#include "Views/Main/ViewStyle.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSizePolicy>

namespace ViewStyle {

QColor systemBlue() { return QColor(0x00, 0x7A, 0xFF); }
QColor systemRed() { return QColor(0xFF, 0x3B, 0x30); }
QColor systemGreen() { return QColor(0x28, 0xCD, 0x41); }
QColor systemOrange() { return QColor(0xFF, 0x95, 0x00); }

QColor accent(const QPalette &palette) { return palette.color(QPalette::Active, QPalette::Highlight); }

QColor primaryText(const QPalette &palette) { return palette.color(QPalette::Active, QPalette::WindowText); }

QColor secondaryText(const QPalette &palette)
{
    // Between the text and the background, as the platform's secondary label.
    const QColor text = primaryText(palette);
    const QColor back = windowBackground(palette);
    return QColor((text.red() * 55 + back.red() * 45) / 100, (text.green() * 55 + back.green() * 45) / 100,
                  (text.blue() * 55 + back.blue() * 45) / 100);
}

QColor windowBackground(const QPalette &palette) { return palette.color(QPalette::Active, QPalette::Window); }

QFont font(int pixels, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QLabel *label(const QString &text, int pixels, QFont::Weight weight, bool secondary, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(pixels, weight));
    if (secondary) {
        QPalette p = l->palette();
        // Text too: inside item views a label draws with that role.
        p.setColor(QPalette::WindowText, secondaryText(p));
        p.setColor(QPalette::Text, secondaryText(p));
        l->setPalette(p);
    }
    return l;
}

QWidget *noteRow(QWidget *parent, QLabel **symbol, QLabel **text, int pixels)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    *symbol = new QLabel(row);
    (*symbol)->setFixedSize(12, 12);
    layout->addWidget(*symbol, 0, Qt::AlignTop);
    *text = label(QString(), pixels, QFont::Medium, false, row);
    (*text)->setWordWrap(true);
    // As tall as its lines at the row's width.
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    (*text)->setSizePolicy(wrapping);
    layout->addWidget(*text, 1);
    return row;
}

QFrame *divider(QWidget *parent, const QString &objectName)
{
    auto *line = new QFrame(parent);
    line->setObjectName(objectName);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette p = line->palette();
    QColor colour = secondaryText(p);
    colour.setAlphaF(0.35f);
    p.setColor(QPalette::WindowText, colour);
    line->setPalette(p);
    return line;
}

} // namespace ViewStyle
