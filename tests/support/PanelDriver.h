#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QFileDialog;

// Drives the application's real open and save panels (the widget file
// dialog) as a user does: waits for the panel, clicks or double-clicks an
// item of its list, types into its name field, presses its buttons, and
// answers the alert it may raise.
//
//   onNextPanel([](QFileDialog &panel) {
//       ASSERT_TRUE(PanelDriver::click(panel, "Install macOS Sonoma.app"));
//       PanelDriver::pressAccept(panel);
//   });
//   state->chooseInstaller();          // runs the panel modally
//
// A panel still open when `drive` returns is cancelled, so a failed step
// never leaves a test waiting on it.
void onNextPanel(std::function<void(QFileDialog &)> drive);

namespace PanelDriver {

// The real folder the panel shows.
QString folder(const QFileDialog &panel);
// Clicks (selects) or double-clicks (opens) the item of that name in the
// panel's list, once it is listed; false when it does not show up.
bool click(QFileDialog &panel, const QString &name);
bool doubleClick(QFileDialog &panel, const QString &name);
// Whether an item of that name is listed in the folder shown.
bool lists(QFileDialog &panel, const QString &name);
// Replaces the text of the name field by `text`, key by key.
void type(QFileDialog &panel, const QString &text);
// Presses Return in the name field.
void pressReturn(QFileDialog &panel);
// Clicks the Open / Save / prompt button, or Cancel.
void pressAccept(QFileDialog &panel);
void pressCancel(QFileDialog &panel);
// The texts of the next application alert, which is closed with its first
// button; call before the step that raises it.
void answerNextAlert(QStringList *texts);

} // namespace PanelDriver
