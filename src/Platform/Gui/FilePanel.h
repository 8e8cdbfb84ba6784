#pragma once

#include "Platform/ModalAlert.h"

#include <QFileDialog>
#include <QStringList>

class QLabel;
class QLineEdit;

// An open or save panel that behaves as a Mac's, also where the desktop's
// own file dialog would not:
// - an application bundle (a folder whose name ends in ".app") is one item:
//   chosen where the panel allows "app", and never entered, whether it is
//   opened from the list, with the Open button or by a typed name;
// - the panel's title and message head it, above the file list;
// - on a simulated Mac it opens inside the simulated Mac, reads a typed
//   macOS path ("/Applications/…") as one of the simulated Mac, refuses
//   anything outside it with an alert that says where to choose from, and
//   gives back macOS paths.
// Off a Mac (or on a simulated one) it is always Qt's own widget dialog, so
// that these rules hold whatever the desktop's file dialog would do.
class FilePanel : public QFileDialog
{
    Q_OBJECT
public:
    explicit FilePanel(const ModalAlert::PanelRequest &request, QWidget *parent = nullptr);

    // The chosen items as macOS paths, once the panel has been accepted.
    QStringList chosenPaths() const;

    // The real folder a panel opens in for a macOS folder: that folder, or
    // its nearest existing parent on this Mac; the home folder when none is
    // named or none exists.
    static QString startFolder(const QString &macFolder);
    // A folder named "….app" is an application bundle, as on a Mac.
    static bool isBundle(const QString &path);
    // The outermost bundle that `path` is or lies in; empty when none.
    static QString enclosingBundle(const QString &path);
    // The alert for an item chosen outside the simulated Mac.
    static ModalAlert::Request outsideAlert(const QString &path);

    // The heading above the file list (null when the request has neither
    // title nor message, or the platform's own panel is used).
    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }

public Q_SLOTS:
    void accept() override;

private:
    bool allowsApplications() const;
    void addHeading();
    void showSimulatedPlaces();
    QLineEdit *fileNameEdit() const;
    // The real path of a macOS path typed in the name field, when the
    // simulated Mac has it (or, to save, its folder); empty otherwise.
    QString typedMacPath() const;
    void readTypedMacPath();
    bool refuseOutside(const QStringList &paths);
    void choose(const QStringList &paths);
    void leaveBundle(const QString &bundle);

    ModalAlert::PanelRequest m_request;
    bool m_native = false;
    QStringList m_chosen;
    QLabel *m_title = nullptr;
    QLabel *m_message = nullptr;
};
