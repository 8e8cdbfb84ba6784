#pragma once

#include "Discovery/InstallerApp.h"
#include "Views/Main/ElidedLabel.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class BusyIndicator;
class QLabel;
class QToolButton;

// A small rounded tag beside a name ("Duplicate").
class BadgeLabel : public QWidget
{
    Q_OBJECT
public:
    BadgeLabel(const QString &text, const QColor &colour, QWidget *parent = nullptr);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_colour;
};

// One installer of the library: icon; name with the duplicate badge,
// details, folder and check line; the check, reveal and trash buttons. It
// shows what it is given and calls the actions it is given.
class InstallerLibraryRow : public QWidget
{
    Q_OBJECT
public:
    // The integrity line under the folder.
    struct CheckLine {
        enum class Kind { none, checking, report };
        Kind kind = Kind::none;
        QString symbol;      // report only
        QColor symbolColour; // report only
        QString text;
        bool offersFix = false; // "How to fix…"
        bool operator==(const CheckLine &other) const = default;
    };
    // One of the buttons at the right.
    struct Action {
        QString symbol;
        QString toolTip;
        QString accessibleName;
        bool destructive = false; // drawn in red
    };
    struct Actions {
        Action check;
        Action reveal;
        Action trash;
    };
    struct Handlers {
        std::function<void()> check;
        std::function<void()> reveal;
        std::function<void()> trash;
        std::function<void()> fix;
    };

    InstallerLibraryRow(const InstallerApp &installer, const QString &details, const QString &folder, bool duplicate,
                        const Actions &actions, Handlers handlers, QWidget *parent = nullptr);

    const InstallerApp &installer() const { return m_installer; }
    void setCheckLine(const CheckLine &line);
    const CheckLine &checkLine() const { return m_line; }

    ElidedLabel *nameLabel() const { return m_name; }
    BadgeLabel *badge() const { return m_badge; }
    QLabel *detailsLabel() const { return m_details; }
    ElidedLabel *folderLabel() const { return m_folder; }
    QWidget *checkLineWidget() const { return m_checkLine; }
    BusyIndicator *spinner() const { return m_spinner; }
    QLabel *checkSymbol() const { return m_checkSymbol; }
    QLabel *checkText() const { return m_checkText; }
    QToolButton *fixButton() const { return m_fix; }
    QToolButton *checkButton() const { return m_check; }
    QToolButton *revealButton() const { return m_reveal; }
    QToolButton *trashButton() const { return m_trash; }

private:
    QToolButton *actionButton(const Action &action, const std::function<void()> &handler);

    InstallerApp m_installer;
    CheckLine m_line;
    ElidedLabel *m_name = nullptr;
    BadgeLabel *m_badge = nullptr;
    QLabel *m_details = nullptr;
    ElidedLabel *m_folder = nullptr;
    QWidget *m_checkLine = nullptr;
    BusyIndicator *m_spinner = nullptr;
    QLabel *m_checkSymbol = nullptr;
    QLabel *m_checkText = nullptr;
    QToolButton *m_fix = nullptr;
    QToolButton *m_check = nullptr;
    QToolButton *m_reveal = nullptr;
    QToolButton *m_trash = nullptr;
};
