#pragma once

#include "Platform/InstalledImplementation.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Modal questions that a flow asks and waits for (the platform's modal
// alert), and the open and save panels. The application installs the
// presenter that shows real dialogs; tests install a scripted presenter
// that answers and records. With none installed, questions are answered
// as closed and panels as cancelled.
namespace ModalAlert {

enum class Style { Informational, Warning, Critical };

struct Request {
    QString messageText;
    QString informativeText;
    // Buttons from the right: the first is the default, "Cancel" closes on Escape.
    QStringList buttons;
    // A check box below the text ("Do this every time"); none when empty.
    QString checkboxTitle;
    bool checkboxInitiallyOn = false;
    Style style = Style::Warning;
    // The index of the button drawn as destructive; -1 for none.
    int destructiveButton = -1;
};

struct Response {
    // 0 for the first button, 1 for the second …; -1 when closed otherwise.
    int button = -1;
    bool checkboxOn = false;
};

// Panels take and give macOS paths: on a simulated Mac they open inside it
// and give back the macOS form of what was chosen there; callers map a path
// where they touch the file.
struct PanelRequest {
    enum class Kind { OpenFiles, OpenFolders, Save };
    Kind kind = Kind::OpenFiles;
    QString title;
    // Shown above the file list.
    QString message;
    QString prompt;
    // The folder the panel opens in (a macOS path); the home folder when empty.
    QString directory;
    QString suggestedName;
    // File-name filters, e.g. "app", "pkg"; empty allows everything.
    QStringList allowedExtensions;
    bool allowsMultipleSelection = false;
};

class Presenter
{
public:
    virtual ~Presenter() = default;
    virtual Response runModal(const Request &request) = 0;
    // The chosen paths (macOS paths); empty when the user cancelled.
    virtual QStringList runPanel(const PanelRequest &request) = 0;
};

// Answers every question as closed and every panel as cancelled: the
// presenter until the application installs its own.
class NoPresenter : public Presenter
{
public:
    Response runModal(const Request &request) override;
    QStringList runPanel(const PanelRequest &request) override;
};

using InstalledPresenter = InstalledImplementation<Presenter, NoPresenter>;

// The presenter in use. Null restores the NoPresenter.
inline Presenter &current() { return InstalledPresenter::get(); }
inline void setCurrent(std::shared_ptr<Presenter> presenter) { InstalledPresenter::set(std::move(presenter)); }

inline Response run(const Request &request) { return current().runModal(request); }
inline QStringList runPanel(const PanelRequest &request) { return current().runPanel(request); }

// Answers from a script, in order, and records every question.
class ScriptedPresenter : public Presenter
{
public:
    std::deque<Response> answers;
    std::deque<QStringList> panelAnswers;
    QList<Request> asked;
    QList<PanelRequest> panelsShown;

    Response runModal(const Request &request) override;
    QStringList runPanel(const PanelRequest &request) override;
};

} // namespace ModalAlert
