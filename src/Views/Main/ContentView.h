#pragma once

#include "Views/Main/ContentViewRules.h"
#include "Views/Main/FirstLaunchKeychainView.h"
#include "Views/Main/MainWindowViews.h"

#include <QDialog>
#include <QFrame>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>

class AppState;
class ContentViewState;
class MainToolbar;
class NoInstallerSelectedView;
class QHBoxLayout;
class QMainWindow;
class QMimeData;
class QStackedWidget;
class QVariantAnimation;
class ScanningProgressView;
class SidebarView;

// The root view of the main window: the installer sidebar, the detail
// column and the downloader pane side by side, the toolbar, and everything
// the window presents (the application alert, the tool sheets, the
// settings, the first-launch keychain sheet, the tasks popover). It keeps
// only view flags; everything it shows comes from the application state.
class ContentView : public QWidget
{
    Q_OBJECT
public:
    explicit ContentView(AppState *appState, QWidget *parent = nullptr);
    ~ContentView() override;

    // The application's main window around a new ContentView: 1000 × 640,
    // at least 950 × 600, titled "Fernolith", the toolbar on top.
    static QMainWindow *makeMainWindow(AppState *appState);

    AppState *appState() const { return m_appState; }
    ContentViewState *viewState() const { return m_state; }
    // Kept at the top of this view unless a main window takes it.
    MainToolbar *toolBar() const { return m_toolbar; }
    SidebarView *sidebar() const { return m_sidebar; }
    ContentViewRules::Detail currentDetail() const { return m_detail; }
    QWidget *currentDetailWidget() const;
    ScanningProgressView *scanningView() const { return m_scanning; }
    NoInstallerSelectedView *noInstallerView() const { return m_noInstaller; }
    QWidget *downloaderPane() const { return m_downloader; }

    // What is presented now (none when nothing is).
    QMessageBox *alertBox() const { return m_alertBox; }
    QDialog *toolSheet() const { return m_toolSheet; }
    QDialog *preferencesSheet() const { return m_preferencesSheet; }
    FirstLaunchKeychainView *firstLaunchSheet() const { return m_firstLaunchSheet; }
    QFrame *tasksPopover() const { return m_tasksPopover; }

    // The Download button: widen and then show the pane, or hide the pane
    // and then narrow.
    void toggleDownloader();
    // Widens or narrows the window by the pane's width in 0.2 s, then runs
    // the completion. Asked the other way while the window moves, it turns
    // back to where that move began and drops that move's completion; asked
    // the same way, it runs the completion at the end of that move.
    void resizeWindowForDownloader(bool opening, std::function<void()> completion);
    // The running widening or narrowing, if any.
    QVariantAnimation *downloaderResizeAnimation() const;
    // Shows the sidebar when the window is wider than 600.
    void updateSidebarVisibility();
    // Accepts the first local file of a drop (added on a later turn of the
    // event loop); refuses a drop without one.
    bool handleDrop(const QMimeData *mime);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void updateDetail();
    void updateColumns();
    void activeTasksChanged();
    void watchWindow();
    void presentAlert();
    void presentToolSheet();
    void presentPreferences();
    void presentFirstLaunchSheet();
    void presentTasksPopover();
    QDialog *makeSheet(const QString &title);
    // Presents `dialog` in `slot`; a close by the user runs `closedByUser`.
    template <typename Sheet>
    void openSheet(Sheet *dialog, QPointer<Sheet> &slot, const std::function<void()> &closedByUser);
    // The sheet the factory table holds for `view`; without one the request
    // ends at once and the user hears why. False when nothing was opened.
    bool openViewSheet(MainWindowView view, const std::optional<AppSheet> &sheet, QPointer<QDialog> &slot,
                       const std::function<void()> &closedByUser);
    void reportNotAvailable(const QString &name);
    // After a dialog of the window closed: the window again, when no window
    // has the focus.
    void takeFocusBack();

    AppState *m_appState;
    ContentViewState *m_state;
    MainToolbar *m_toolbar = nullptr;
    SidebarView *m_sidebar = nullptr;
    QFrame *m_sidebarDivider = nullptr;
    QHBoxLayout *m_row = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    ScanningProgressView *m_scanning = nullptr;
    NoInstallerSelectedView *m_noInstaller = nullptr;
    QWidget *m_mainView = nullptr;
    QFrame *m_downloaderDivider = nullptr;
    QWidget *m_downloader = nullptr;
    ContentViewRules::Detail m_detail = ContentViewRules::Detail::noInstallerSelected;

    QPointer<QMessageBox> m_alertBox;
    QPointer<QDialog> m_toolSheet;
    QString m_toolSheetID;
    QPointer<QDialog> m_preferencesSheet;
    QPointer<FirstLaunchKeychainView> m_firstLaunchSheet;
    QPointer<QFrame> m_tasksPopover;
    QPointer<QWidget> m_watchedWindow;
    QPointer<QVariantAnimation> m_resizeAnimation;
    // The window's move for the pane, from its start until its completion
    // has run.
    struct WindowMove {
        bool opening = false;
        QRect origin;
        QRect target;
        std::function<void()> completion;
        quint64 serial = 0;
    };
    std::optional<WindowMove> m_windowMove;
    quint64 m_windowMoveSerial = 0;
};
