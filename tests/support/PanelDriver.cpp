#include "support/PanelDriver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QFileDialog *modalPanel()
{
    return qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
}

// The file list the panel shows: its list or its detail view.
QAbstractItemView *listOf(QFileDialog &panel)
{
    for (const char *name : {"listView", "treeView"}) {
        auto *view = panel.findChild<QAbstractItemView *>(QLatin1String(name));
        if (view && view->isVisible())
            return view;
    }
    return nullptr;
}

QLineEdit *nameField(QFileDialog &panel)
{
    return panel.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
}

// The list's index of an item of the folder shown, once the model has
// read the folder and the list has laid it out.
QModelIndex listed(QFileDialog &panel, const QString &name, int timeoutMs = 10000)
{
    QAbstractItemView *list = listOf(panel);
    if (!list)
        return {};
    auto *model = qobject_cast<QFileSystemModel *>(list->model());
    if (!model)
        return {};
    QModelIndex index;
    QTest::qWaitFor(
        [&] {
            const QString path = PanelDriver::folder(panel) + QLatin1Char('/') + name;
            index = model->index(path);
            return index.isValid() && index.parent() == list->rootIndex() && list->visualRect(index).isValid();
        },
        timeoutMs);
    return index.isValid() && list->visualRect(index).isValid() ? index : QModelIndex();
}

} // namespace

void onNextPanel(std::function<void(QFileDialog &)> drive)
{
    QTimer::singleShot(0, qApp, [drive = std::move(drive)] {
        QPointer<QFileDialog> panel;
        QTest::qWaitFor([&] { return (panel = modalPanel()) != nullptr && panel->isVisible(); }, 10000);
        if (!panel) {
            ADD_FAILURE() << "no panel opened";
            return;
        }
        // Keys go where a user's would: the panel is the active window.
        QApplication::setActiveWindow(panel);
        if (!QTest::qWaitForWindowActive(panel))
            ADD_FAILURE() << "the panel did not become the active window";
        drive(*panel);
        if (panel && panel->isVisible())
            panel->reject();
    });
}

namespace PanelDriver {

QString folder(const QFileDialog &panel)
{
    return panel.directory().absolutePath();
}

bool lists(QFileDialog &panel, const QString &name)
{
    return listed(panel, name, 2000).isValid();
}

bool click(QFileDialog &panel, const QString &name)
{
    const QModelIndex index = listed(panel, name);
    if (!index.isValid())
        return false;
    QAbstractItemView *list = listOf(panel);
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    return list->selectionModel()->isSelected(index);
}

bool doubleClick(QFileDialog &panel, const QString &name)
{
    const QModelIndex index = listed(panel, name);
    if (!index.isValid())
        return false;
    QAbstractItemView *list = listOf(panel);
    list->scrollTo(index);
    // A first click, then the second one that makes it a double click, as
    // the window system reports them.
    const QPoint at = list->visualRect(index).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    return true;
}

void type(QFileDialog &panel, const QString &text)
{
    QLineEdit *field = nameField(panel);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    // The completion list would take the next Return for itself.
    if (QCompleter *completer = field->completer(); completer && completer->popup())
        completer->popup()->hide();
}

void pressReturn(QFileDialog &panel)
{
    QLineEdit *field = nameField(panel);
    ASSERT_NE(field, nullptr);
    QTest::keyClick(field, Qt::Key_Return);
}

void pressAccept(QFileDialog &panel)
{
    auto *box = panel.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    ASSERT_NE(box, nullptr);
    QPushButton *button = box->button(panel.acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                                    : QDialogButtonBox::Open);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
}

void pressCancel(QFileDialog &panel)
{
    auto *box = panel.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

void answerNextAlert(QStringList *texts)
{
    QTimer::singleShot(0, qApp, [texts] {
        QPointer<QMessageBox> box;
        QTest::qWaitFor([&] { return (box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())); },
                        10000);
        if (!box) {
            ADD_FAILURE() << "no alert opened";
            return;
        }
        *texts = {box->text(), box->informativeText()};
        box->buttons().first()->click();
    });
}

} // namespace PanelDriver
