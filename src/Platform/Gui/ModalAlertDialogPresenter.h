#pragma once

#include "Platform/ModalAlert.h"

// The alerts and panels as real dialogs over the active window: QMessageBox
// and the open and save panels of FilePanel.
class ModalAlertDialogPresenter : public ModalAlert::Presenter
{
public:
    ModalAlert::Response runModal(const ModalAlert::Request &request) override;
    QStringList runPanel(const ModalAlert::PanelRequest &request) override;
};
