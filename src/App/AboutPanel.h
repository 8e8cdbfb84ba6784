#pragma once

#include <QDialog>

class QLabel;

// The application's standard About panel: its icon, its name and its
// version, centred in a small window of its own that does not block the
// main window. Escape or the window's close button dismisses it.
class AboutPanel : public QDialog
{
    Q_OBJECT
public:
    explicit AboutPanel(QWidget *parent = nullptr);

    // "Version " and the build's version number.
    static QString versionText();

    QLabel *iconLabel() const { return m_icon; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *versionLabel() const { return m_version; }

private:
    QLabel *m_icon = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_version = nullptr;
};
