#include "Platform/Gui/ModalAlertDialogPresenter.h"

#include "Platform/Gui/FilePanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

#include <algorithm>

namespace {

constexpr int kAlertWidth = 380;
// Room for a window manager's title-bar buttons beside the title.
constexpr int kTitleBarButtons = 150;

} // namespace

void ModalAlertDialogPresenter::fitWidth(QMessageBox &box)
{
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int title = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarButtons;
    const int width = std::max(kAlertWidth, title);
    // A message box sizes itself from its layout and ignores a minimum
    // width; a spacer across the grid is what it honours.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

ModalAlert::Response ModalAlertDialogPresenter::runModal(const ModalAlert::Request &request)
{
    QMessageBox box(QApplication::activeWindow());
    box.setText(request.messageText);
    box.setInformativeText(request.informativeText);
    switch (request.style) {
    case ModalAlert::Style::Informational: box.setIcon(QMessageBox::Information); break;
    case ModalAlert::Style::Warning: box.setIcon(QMessageBox::Warning); break;
    case ModalAlert::Style::Critical: box.setIcon(QMessageBox::Critical); break;
    }
    const QStringList titles = request.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : request.buttons;
    QList<QPushButton *> buttons;
    for (int i = 0; i < titles.size(); ++i) {
        const bool isCancel = titles.at(i) == QLatin1String("Cancel");
        const QMessageBox::ButtonRole role = i == request.destructiveButton ? QMessageBox::DestructiveRole
            : i == 0                                                        ? QMessageBox::AcceptRole
            : isCancel                                                      ? QMessageBox::RejectRole
                                                                            : QMessageBox::ActionRole;
        QPushButton *b = box.addButton(titles.at(i), role);
        buttons.append(b);
        if (isCancel)
            box.setEscapeButton(b);
    }
    box.setDefaultButton(buttons.first());
    QCheckBox *check = nullptr;
    if (!request.checkboxTitle.isEmpty()) {
        check = new QCheckBox(request.checkboxTitle, &box);
        check->setChecked(request.checkboxInitiallyOn);
        box.setCheckBox(check);
    }
    fitWidth(box);
    box.exec();
    ModalAlert::Response response;
    response.button = static_cast<int>(buttons.indexOf(qobject_cast<QPushButton *>(box.clickedButton())));
    response.checkboxOn = check && check->isChecked();
    return response;
}

QStringList ModalAlertDialogPresenter::runPanel(const ModalAlert::PanelRequest &request)
{
    FilePanel panel(request, QApplication::activeWindow());
    if (panel.exec() != QDialog::Accepted)
        return {};
    return panel.chosenPaths();
}
