#include "Views/Main/WheelGuard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

namespace {

bool isValueControl(QObject *object)
{
    if (qobject_cast<QComboBox *>(object) || qobject_cast<QAbstractSpinBox *>(object))
        return true;
    // A scroll bar is a slider too, and is there to take the wheel.
    return qobject_cast<QAbstractSlider *>(object) && !qobject_cast<QScrollBar *>(object);
}

// One filter on the application: it sees the events of controls made after
// a sheet was guarded as well, without watching each one.
class Filter : public QObject
{
public:
    void add(QWidget *root)
    {
        m_roots.removeAll(nullptr);
        if (!m_roots.contains(root))
            m_roots.append(root);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Wheel && type != QEvent::Show) || !isValueControl(watched))
            return false;
        auto *control = static_cast<QWidget *>(watched);
        if (!guards(control))
            return false;
        if (type == QEvent::Show) {
            // Qt focuses a control with wheel focus under the pointer before
            // the wheel reaches it (or this filter); clicks and Tab still do.
            if ((control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
                control->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (control->hasFocus())
            return false;
        // Not taken: Qt hands the wheel on to the parents, up to the
        // scroll area that holds the page.
        event->ignore();
        return true;
    }

private:
    bool guards(QWidget *control) const
    {
        for (const QPointer<QWidget> &root : m_roots)
            if (root && (root == control || root->isAncestorOf(control)))
                return true;
        return false;
    }

    QList<QPointer<QWidget>> m_roots;
};

} // namespace

namespace WheelGuard {

void install(QWidget *root)
{
    if (!root || !qApp)
        return;
    static QPointer<Filter> filter;
    if (!filter) {
        filter = new Filter;
        filter->setParent(qApp);
        qApp->installEventFilter(filter);
    }
    filter->add(root);
}

} // namespace WheelGuard
