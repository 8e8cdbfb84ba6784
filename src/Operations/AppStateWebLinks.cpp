#include "Operations/AppState.h"

#include "Platform/ProductPages.h"
#include "Platform/Workspace.h"

void AppState::openDonationPage()
{
    openWebAddress(ProductPages::donationPage());
}

void AppState::openProductWebPage()
{
    openWebAddress(ProductPages::productWebPage());
}

bool AppState::openWebAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid() || url.isRelative())
        return false;
    // A browser that could not be started is reported by the workspace.
    Workspace::openUrl(url);
    return true;
}
