#pragma once

#include "Discovery/DiskInfo.h"

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <functional>

class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;
class QVariantAnimation;

// One drive of the drive list: its symbol, name and badge, device
// identifier, capacity and free space, a selection mark and an eject
// button. It decides nothing: the list hands it the flags and handles taps
// on it; its only action is the eject button. It takes keyboard focus
// (Tab), draws it, and reports Space or Return, or the accessible press
// action, as activated() for the list to treat as a tap.
class DiskRow : public QWidget
{
    Q_OBJECT
public:
    // The colours the row uses, by name; resolved against a palette.
    enum class Tint { clear, primary, secondary, accent, red, orange };
    struct Paint {
        Tint tint = Tint::clear;
        double alpha = 1.0;
        bool operator==(const Paint &) const = default;
    };
    enum class Mark { checkmark, xmark, ring };

    // Everything the row shows for one drive and its flags.
    struct Appearance {
        QString symbol;
        Paint symbolPaint;
        bool showsWarningTriangle = false;
        QString name;
        Paint namePaint;
        QString badge; // empty: none
        Paint badgePaint;
        QString deviceIdentifier;
        QString capacity;
        Paint capacityPaint;
        QString freeSpace;
        Mark mark = Mark::ring;
        Paint markFill;
        Paint background;
        Paint border;
        double opacity = 1.0;
        QString accessibilityLabel;
        QString accessibilityHint;
        bool accessibilitySelected = false;
        QString ejectHelp;
    };
    static Appearance appearance(const DiskInfo &disk, bool isSelected, bool isTooSmall, bool isDiskInUse);
    static QColor color(const Paint &paint, const QPalette &palette);

    static constexpr int rowHeight = 50;
    static constexpr int capacityColumnWidth = 100;
    static constexpr int actionsColumnWidth = 80;

    DiskRow(const DiskInfo &disk, bool isSelected, bool isTooSmall, bool isDiskInUse, std::function<void()> onEject,
            QWidget *parent = nullptr);

    const DiskInfo &disk() const { return m_disk; }
    // The flags the row was last drawn with.
    bool isSelected() const { return m_isSelected; }
    bool isTooSmall() const { return m_isTooSmall; }
    bool isDiskInUse() const { return m_isDiskInUse; }
    void setFlags(bool isSelected, bool isTooSmall, bool isDiskInUse);
    const Appearance &currentAppearance() const { return m_appearance; }

    QToolButton *ejectButton() const { return m_eject; }
    // The ring drawn around a focused row, in the row's coordinates.
    static QRectF focusRingRect(const QRectF &rowRect);
    QLabel *nameLabel() const { return m_name; }
    QLabel *badgeLabel() const { return m_badge; }

Q_SIGNALS:
    // Pressed from the keyboard or by assistive technology.
    void activated();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void apply();

    DiskInfo m_disk;
    bool m_isSelected = false;
    bool m_isTooSmall = false;
    bool m_isDiskInUse = false;
    std::function<void()> m_onEject;
    Appearance m_appearance;
    // Background and border fade between their looks when the selection
    // changes.
    Appearance m_previous;
    double m_fade = 1.0;
    QVariantAnimation *m_fadeAnimation = nullptr;

    QLabel *m_symbol = nullptr;
    QLabel *m_warning = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_device = nullptr;
    QLabel *m_capacity = nullptr;
    QLabel *m_free = nullptr;
    QWidget *m_mark = nullptr;
    QToolButton *m_eject = nullptr;
    QGraphicsOpacityEffect *m_opacity = nullptr;
};
