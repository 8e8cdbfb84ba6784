#include "Platform/Gui/ModalAlertDialogPresenter.h"

#include "Platform/Gui/FilePanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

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
