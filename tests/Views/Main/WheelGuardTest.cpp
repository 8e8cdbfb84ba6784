// The wheel over the value controls of a guarded page: while a control has
// not been clicked or tabbed into, the wheel scrolls the page and leaves its
// value; once it has the focus, the wheel turns it.
#include "Views/Main/WheelGuard.h"

#include "support/Wheel.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>

TEST(WheelGuard, AnUnfocusedControlLetsThePageScroll)
{
    struct Case {
        const char *kind;
        std::function<QWidget *()> make;
        std::function<int(QWidget *)> value;
    };
    const QList<Case> cases = {
        {"combo box",
         [] {
             auto *combo = new QComboBox;
             combo->addItems({"ISO", "CDR", "DMG", "VHD"});
             return combo;
         },
         [](QWidget *w) { return static_cast<QComboBox *>(w)->currentIndex(); }},
        {"spin box",
         [] {
             auto *spin = new QSpinBox;
             spin->setRange(1, 5);
             spin->setValue(3);
             return spin;
         },
         [](QWidget *w) { return static_cast<QSpinBox *>(w)->value(); }},
        {"slider",
         [] {
             auto *slider = new QSlider(Qt::Horizontal);
             slider->setRange(0, 100);
             slider->setValue(50);
             return slider;
         },
         [](QWidget *w) { return static_cast<QSlider *>(w)->value(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        QScrollArea page;
        page.setWidgetResizable(true);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        // Another control holds the focus.
        auto *other = new QPushButton(QStringLiteral("Other"));
        column->addWidget(other);
        column->addSpacing(500);
        QWidget *control = c.make();
        column->addWidget(control);
        column->addSpacing(500);
        page.setWidget(content);
        WheelGuard::install(&page);
        page.resize(320, 240);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QApplication::setActiveWindow(&page);
        other->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }, 2000));
        page.ensureWidgetVisible(control);
        QScrollBar *bar = page.verticalScrollBar();
        const int top = bar->value();
        const int value = c.value(control);
        // What the pointer is over: a spin box's text field, else the control.
        const QPoint centre = control->rect().center();
        QWidget *under = control->childAt(centre) ? control->childAt(centre) : control;
        const QPoint at = under->mapFrom(control, centre);

        turnWheel(under, -2, at);
        EXPECT_EQ(c.value(control), value);
        EXPECT_FALSE(control->hasFocus());
        EXPECT_GT(bar->value(), top);

        page.ensureWidgetVisible(control);
        const int scrolled = bar->value();
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }, 2000));
        turnWheel(under, -1, under->mapFrom(control, control->rect().center()));
        EXPECT_NE(c.value(control), value);
        EXPECT_EQ(bar->value(), scrolled);
    }
}
