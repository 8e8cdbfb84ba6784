#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

// The application's own request for the administrator password: the
// application's icon, the logged-in user's full name and a secure field,
// with "OK" (default) and "Cancel". It only collects the text; checking
// the password is left to the privileged command that uses it.
class AdministratorPasswordDialog : public QDialog
{
    Q_OBJECT
public:
    enum class Response { ok, cancel };

    explicit AdministratorPasswordDialog(QWidget *parent = nullptr);
    ~AdministratorPasswordDialog() override;

    // Runs the dialog modally on the main thread until it is answered.
    Response runModal();
    // The typed text, unchanged; the field is emptied so no copy stays in
    // the dialog.
    QString takePassword();

    QLabel *iconLabel() const { return m_icon; }
    QLabel *messageLabel() const { return m_message; }
    QLabel *informativeLabel() const { return m_informative; }
    QWidget *accessoryView() const { return m_accessory; }
    QLabel *userNameCaption() const { return m_userCaption; }
    QLabel *fullNameLabel() const { return m_fullName; }
    QLabel *passwordCaption() const { return m_passwordCaption; }
    QLineEdit *passwordField() const { return m_field; }
    QPushButton *okButton() const { return m_ok; }
    QPushButton *cancelButton() const { return m_cancel; }

    // The logged-in user's full name; empty when the system has none.
    static QString fullUserName();

    // Tests answer the dialog without a person: when set, the responder is
    // called from inside the dialog's modal loop once it is showing, and
    // must answer it (type, press a button or a key). Null restores the
    // normal behaviour.
    using AutoResponder = std::function<void(AdministratorPasswordDialog &)>;
    static void setAutoResponder(AutoResponder responder);

private:
    QLabel *m_icon = nullptr;
    QLabel *m_message = nullptr;
    QLabel *m_informative = nullptr;
    QWidget *m_accessory = nullptr;
    QLabel *m_userCaption = nullptr;
    QLabel *m_fullName = nullptr;
    QLabel *m_passwordCaption = nullptr;
    QLineEdit *m_field = nullptr;
    QPushButton *m_ok = nullptr;
    QPushButton *m_cancel = nullptr;
};
