#include "App/AboutPanel.h"

#include "Platform/Gui/PlatformGui.h"
#include "Views/Main/ViewStyle.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#ifndef FERNOLITH_VERSION
#error "FERNOLITH_VERSION is set by the build"
#endif

namespace {

constexpr int kIconSize = 64;
// As wide as a Mac's About panel, and never narrower than its title needs.
constexpr int kMinimumWidth = 280;

} // namespace

AboutPanel::AboutPanel(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("aboutPanel"));
    setWindowTitle(QStringLiteral("About Fernolith"));

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("icon"));
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = PlatformGui::applicationIcon();
    m_icon->setPixmap(icon.pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF()));
    m_icon->setFixedSize(kIconSize, kIconSize);

    m_name = ViewStyle::label(QStringLiteral("Fernolith"), 14, QFont::Bold, false, this);
    m_name->setObjectName(QStringLiteral("name"));
    m_version = ViewStyle::label(versionText(), 11, QFont::Normal, true, this);
    m_version->setObjectName(QStringLiteral("version"));
    m_version->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(8);
    column->addWidget(m_icon, 0, Qt::AlignHCenter);
    column->addSpacing(4);
    column->addWidget(m_name, 0, Qt::AlignHCenter);
    column->addWidget(m_version, 0, Qt::AlignHCenter);

    // The window manager draws the title in its own font beside its
    // buttons: leave it room.
    const int titleWidth = fontMetrics().horizontalAdvance(windowTitle()) + 120;
    const QSize content = sizeHint();
    setFixedSize(std::max({kMinimumWidth, titleWidth, content.width()}), content.height());
}

QString AboutPanel::versionText()
{
    return QStringLiteral("Version ") + QStringLiteral(FERNOLITH_VERSION);
}
