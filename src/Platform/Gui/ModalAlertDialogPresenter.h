#pragma once

#include "Platform/ModalAlert.h"

class QMessageBox;

// The alerts and panels as real dialogs over the active window: QMessageBox
// and the open and save panels of FilePanel.
class ModalAlertDialogPresenter : public ModalAlert::Presenter
{
public:
    ModalAlert::Response runModal(const ModalAlert::Request &request) override;
    QStringList runPanel(const ModalAlert::PanelRequest &request) override;

    // Gives an alert the width of a Mac's, and more when its window title
    // needs it, so that a short text does not shrink it to a sliver whose
    // title the window manager cuts. Call once its texts are set.
    static void fitWidth(QMessageBox &box);
};
