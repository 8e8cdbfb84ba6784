#pragma once

#include "Discovery/InstallerApp.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class AppState;
class ElidedLabel;
class ContentViewState;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

// One row of the installer list: icon, name and version.
class InstallerRow : public QWidget
{
    Q_OBJECT
public:
    explicit InstallerRow(const InstallerApp &installer, QWidget *parent = nullptr);

    const InstallerApp &installer() const { return m_installer; }
    // The name, shortened with "…" to the column's width.
    ElidedLabel *nameLabel() const { return m_name; }
    // A selected row's texts take the selection's text colour.
    void setSelected(bool selected);

    // "macOS 14.6" for "14.6"; a text naming macOS or OS X, or starting with
    // a letter, unchanged.
    static QString versionText(const InstallerApp &installer);
    // Name, version text and size in gigabytes, separated by ", ".
    static QString accessibilityLabel(const InstallerApp &installer);

private:
    InstallerApp m_installer;
    ElidedLabel *m_name = nullptr;
    QLabel *m_version = nullptr;
};

// The left column: the installers grouped by where they were found, with
// the selection bound to the application state, and "Add Folder…" below.
class SidebarView : public QWidget
{
    Q_OBJECT
public:
    struct Section {
        QString title;
        QList<InstallerApp> installers;
    };

    SidebarView(AppState *appState, ContentViewState *viewState, QWidget *parent = nullptr);

    QListWidget *list() const { return m_list; }
    QPushButton *addFolderButton() const { return m_addFolder; }

    // --- the grouping, from the installers and the custom folders (stored
    // in their macOS form, in the order the user added them)
    static QList<InstallerApp> applicationsInstallers(const QList<InstallerApp> &installers);
    static QList<InstallerApp> downloadsInstallers(const QList<InstallerApp> &installers);
    // The `other` installers under `folder` and under no longer custom folder.
    static QList<InstallerApp> installers(const QString &folder, const QList<InstallerApp> &installers,
                                          const QStringList &customFolders);
    // The `other` installers under none of the custom folders.
    static QList<InstallerApp> otherLocationsInstallers(const QList<InstallerApp> &installers,
                                                        const QStringList &customFolders);
    // The non-empty sections in order: Applications, Downloads, one per
    // custom folder, Other Locations.
    static QList<Section> sections(const QList<InstallerApp> &installers, const QStringList &customFolders);
    // A folder's section title: its last path component ("/" at the end ignored).
    static QString folderTitle(const QString &folder);
    // Whether the macOS path lies under the folder ("/" is part of the test).
    static bool liesUnder(const QString &path, const QString &folder);

    // Rebuilds the list from the state.
    void reload();

private:
    void selectCurrent();
    void rowActivated(QListWidgetItem *item);

    AppState *m_appState;
    ContentViewState *m_viewState;
    QListWidget *m_list = nullptr;
    QPushButton *m_addFolder = nullptr;
    bool m_reloading = false;
};
