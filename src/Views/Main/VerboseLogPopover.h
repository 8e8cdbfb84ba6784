#pragma once

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QPlainTextEdit;

// The full log of a task in a popup that hangs from a button: 500 × 400,
// read-only, scrolling only. It is fed what was appended to the log since
// the last time, so a growing log costs each chunk once.
class VerboseLogPopover : public QFrame
{
    Q_OBJECT
public:
    explicit VerboseLogPopover(QWidget *parent = nullptr);

    // Shows `log`: appends only what follows the text already shown when the
    // log merely grew, starts over otherwise (a restarted task).
    void setLog(const QString &log);
    QString shownText() const;
    QPlainTextEdit *textView() const { return m_text; }
    // Hangs from `anchor`, where placement() puts it.
    void showFrom(QWidget *anchor);

    // Where a popup of `size` goes for an anchor, all in global
    // coordinates. It stays inside the window (and the screen's available
    // area) when it fits there: below the anchor, else above it, else on
    // the side with more room, moved up or down just enough to stay in.
    // Only a popup taller than the window may leave it, kept on the screen
    // by the same rules.
    static QPoint placement(const QRect &anchor, const QSize &size, const QRect &window, const QRect &screen);

Q_SIGNALS:
    void closed();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    QPlainTextEdit *m_text = nullptr;
    qsizetype m_shownLength = 0;
    // The last characters shown, to tell growth from a different log.
    QString m_shownTail;
};
