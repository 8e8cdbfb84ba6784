#include "Views/Main/NoInstallerSelectedView.h"

#include "Operations/AppState.h"
#include "Platform/Gui/SymbolIcon.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "Views/Main/UnifiedActionButton.h"
#include "Views/Main/ViewStyle.h"

#include <QLabel>
#include <QVBoxLayout>

NoInstallerSelectedView::NoInstallerSelectedView(AppState *appState, QWidget *parent)
    : QWidget(parent)
    , m_appState(appState)
{
    auto *column = new QVBoxLayout(this);
    const int pad = ViewStyle::defaultPadding;
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(30);
    column->addStretch(1);

    auto *symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("symbol"));
    symbol->setPixmap(SymbolIcon::pixmap(QStringLiteral("square.and.arrow.down"), QSize(48, 48),
                                         ViewStyle::secondaryText(palette()), devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setContentsMargins(0, 0, 0, 10);
    column->addWidget(symbol, 0, Qt::AlignHCenter);

    auto *title = ViewStyle::label(QStringLiteral("No Installer Selected"), 15, QFont::DemiBold, false, this);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto *hint = ViewStyle::label(QStringLiteral("Select a macOS installer from the sidebar or add a new one."), 12,
                                  QFont::Normal, true, this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setContentsMargins(50, 0, 50, 20);
    column->addWidget(hint);

    auto *buttons = new QVBoxLayout;
    buttons->setSpacing(15);
    m_applicationButton = new UnifiedActionButton(QStringLiteral("plus.circle.fill"),
                                                  QStringLiteral("Add Application Installer"),
                                                  [this] { chooseApplicationInstaller(); }, false,
                                                  UnifiedButtonStyle::primary, 200, this);
    m_packageButton = new UnifiedActionButton(QStringLiteral("doc.fill.badge.plus"),
                                              QStringLiteral("Add InstallAssistant.pkg"), [this] { choosePackage(); },
                                              false, UnifiedButtonStyle::secondary, 200, this);
    buttons->addWidget(m_applicationButton, 0, Qt::AlignHCenter);
    buttons->addWidget(m_packageButton, 0, Qt::AlignHCenter);
    column->addLayout(buttons);
    column->addStretch(1);
}

void NoInstallerSelectedView::chooseApplicationInstaller()
{
    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::OpenFiles;
    panel.directory = QStringLiteral("/Applications");
    panel.allowedExtensions = {QStringLiteral("app")};
    panel.title = QStringLiteral("Select macOS Installer");
    panel.message = QStringLiteral("Please select a macOS Installer application");
    const QStringList chosen = ModalAlert::runPanel(panel);
    if (chosen.isEmpty())
        return;
    // Installers are known by their real path, as the scan finds them.
    addApplicationInstaller(QUrl::fromLocalFile(SystemPaths::map(chosen.first())));
}

void NoInstallerSelectedView::addApplicationInstaller(const QUrl &url)
{
    const auto installer = InstallerApp::init(url, AppState::installerSource(url));
    if (!installer) {
        m_appState->showAlert(QStringLiteral("Invalid Installer"),
                              QStringLiteral("The selected application doesn't appear to be a valid macOS installer."));
        return;
    }
    const QList<InstallerApp> &listed = m_appState->installers();
    const bool present = std::any_of(listed.cbegin(), listed.cend(), [&](const InstallerApp &i) {
        return i.url().path() == installer->url().path();
    });
    if (!present) {
        // Appended at the end: a hand-picked installer is not re-sorted here.
        QList<InstallerApp> list = listed;
        list.append(*installer);
        m_appState->setInstallers(list);
    }
    m_appState->setSelectedInstaller(installer);
}

void NoInstallerSelectedView::choosePackage()
{
    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::OpenFiles;
    panel.directory = SystemPaths::unmap(SystemPaths::home());
    panel.allowedExtensions = {QStringLiteral("pkg")};
    panel.title = QStringLiteral("Select macOS Installer Package");
    panel.message = QStringLiteral("Please select an InstallAssistant.pkg file");
    const QStringList chosen = ModalAlert::runPanel(panel);
    if (chosen.isEmpty())
        return;
    m_appState->confirmPackageInstall(QUrl::fromLocalFile(SystemPaths::map(chosen.first())));
}
