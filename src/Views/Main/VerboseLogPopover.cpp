#include "Views/Main/VerboseLogPopover.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {
constexpr qsizetype kTailLength = 64;
constexpr int kAnchorGap = 4;
}

VerboseLogPopover::VerboseLogPopover(QWidget *parent)
    : QFrame(parent, Qt::Popup)
{
    // The click that closes the popup does not also press what lies under it
    // (the button that opened it would open it again).
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
    setFixedSize(500, 400);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_text = new QPlainTextEdit(this);
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->document()->setDocumentMargin(8);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    m_text->setFont(mono);
    layout->addWidget(m_text);
}

void VerboseLogPopover::setLog(const QString &log)
{
    const bool grew = log.size() >= m_shownLength
        && QStringView(log).mid(m_shownLength - m_shownTail.size(), m_shownTail.size()) == m_shownTail;
    QScrollBar *bar = m_text->verticalScrollBar();
    const int position = bar->value();
    if (grew) {
        if (log.size() == m_shownLength)
            return;
        QTextCursor cursor(m_text->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(log.mid(m_shownLength));
    } else {
        m_text->setPlainText(log);
    }
    // It follows the log without jumping to its end.
    bar->setValue(grew ? position : 0);
    m_shownLength = log.size();
    m_shownTail = log.right(kTailLength);
}

QString VerboseLogPopover::shownText() const
{
    return m_text->toPlainText();
}

QPoint VerboseLogPopover::placement(const QRect &anchor, const QSize &size, const QRect &window, const QRect &screen)
{
    const QRect inWindow = window.intersected(screen);
    const QRect bounds = (inWindow.height() >= size.height() && inWindow.width() >= size.width()) ? inWindow : screen;

    // Lined up with the anchor's left edge, moved left to stay in.
    int x = qMin(anchor.left(), bounds.x() + bounds.width() - size.width());
    x = qMax(x, bounds.x());
    x = qBound(screen.x(), x, qMax(screen.x(), screen.x() + screen.width() - size.width()));

    const int below = anchor.y() + anchor.height() + kAnchorGap;
    const int above = anchor.y() - kAnchorGap - size.height();
    const int top = bounds.y();
    const int bottom = bounds.y() + bounds.height(); // one past the last row
    int y;
    if (below + size.height() <= bottom)
        y = below;
    else if (above >= top)
        y = above;
    else
        y = (bottom - below >= anchor.y() - kAnchorGap - top) ? below : above;
    y = qMax(top, qMin(y, bottom - size.height()));
    return {x, y};
}

void VerboseLogPopover::showFrom(QWidget *anchor)
{
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QRect window = anchor->window()->geometry();
    const QScreen *screen = anchor->screen();
    move(placement(anchorRect, size(), window, screen ? screen->availableGeometry() : window));
    show();
}

void VerboseLogPopover::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    Q_EMIT closed();
}
