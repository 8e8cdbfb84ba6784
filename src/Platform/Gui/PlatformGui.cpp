#include "Platform/Gui/PlatformGui.h"

#include "Platform/Gui/AdministratorPasswordDialogPresenter.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Platform/ModalAlert.h"
#include "Platform/Workspace.h"

#include <QFileIconProvider>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <memory>

namespace PlatformGui {

void install()
{
    ModalAlert::setCurrent(std::make_shared<ModalAlertDialogPresenter>());
    AdministratorPasswordPresenter::setCurrent(std::make_shared<AdministratorPasswordDialogPresenter>());
    Workspace::setFileIconProvider(std::make_shared<QFileIconProvider>());
}

QIcon applicationIcon()
{
    // Drawn at each size here, so the icon needs no image-format plugin.
    QSvgRenderer renderer(QStringLiteral(":/artwork/Fernolith.svg"));
    QIcon icon;
    for (const int side : {16, 32, 48, 64, 128, 256}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace PlatformGui
