// The administrator password dialog and the rule that prefers the saved
// password, answered by the dialog's test responder instead of a person.
// Runs on a private session bus so the saved-password path uses a real
// secret service.
#include "Operations/AdministratorPasswordPrompt.h"
#include "Platform/Gui/AdministratorPasswordDialog.h"
#include "Platform/Dispatch.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace Prompt = AdministratorPasswordPrompt;

namespace {

enum class Action { clickOK, pressReturn, pressEnter, pressEscape, clickCancel };

void answer(AdministratorPasswordDialog &dialog, const QString &typed, Action action)
{
    // Typed key by key, as a person would.
    for (const QChar ch : typed)
        QTest::sendKeyEvent(QTest::Click, dialog.passwordField(), Qt::Key_unknown, QString(ch), Qt::NoModifier);
    switch (action) {
    case Action::clickOK: dialog.okButton()->click(); break;
    case Action::pressReturn: QTest::keyClick(dialog.passwordField(), Qt::Key_Return); break;
    case Action::pressEnter: QTest::keyClick(dialog.passwordField(), Qt::Key_Enter); break;
    case Action::pressEscape: QTest::keyClick(dialog.passwordField(), Qt::Key_Escape); break;
    case Action::clickCancel: dialog.cancelButton()->click(); break;
    }
}

// What the caller saw: the continuation's password or the task's failure.
struct Outcome {
    int continued = 0;
    int failed = 0;
    QString password;
    QString failure;
    bool onMainThread = true;
    bool answered() const { return continued + failed > 0; }
};

Prompt::Continuation continuation(std::shared_ptr<Outcome> outcome)
{
    return [outcome](const QString &password) {
        ++outcome->continued;
        outcome->password = password;
        outcome->onMainThread = outcome->onMainThread && QThread::currentThread() == qApp->thread();
    };
}

Prompt::FailTask failTask(std::shared_ptr<Outcome> outcome)
{
    return [outcome](const QString &message) {
        ++outcome->failed;
        outcome->failure = message;
        outcome->onMainThread = outcome->onMainThread && QThread::currentThread() == qApp->thread();
    };
}

} // namespace

class AdministratorPasswordPromptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UserDefaults::standard().clear();
        SecretStore::remove(KeychainHelper::kService, KeychainHelper::kAccount);
        respond(QString(), Action::clickCancel);
    }
    void TearDown() override
    {
        AdministratorPasswordDialog::setAutoResponder(nullptr);
        SecretStore::remove(KeychainHelper::kService, KeychainHelper::kAccount);
    }

    // Every dialog that opens is answered this way and counted.
    void respond(const QString &typed, Action action)
    {
        AdministratorPasswordDialog::setAutoResponder([this, typed, action](AdministratorPasswordDialog &dialog) {
            ++dialogsShown;
            answer(dialog, typed, action);
        });
    }

    int dialogsShown = 0;
};

TEST_F(AdministratorPasswordPromptTest, DialogShowsTextsUserAndFocusedSecureField)
{
    bool inspected = false;
    AdministratorPasswordDialog::setAutoResponder([&](AdministratorPasswordDialog &d) {
        inspected = true;
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.messageLabel()->text(), QStringLiteral("Fernolith wants to make changes."));
        EXPECT_EQ(d.informativeLabel()->text(), QStringLiteral("Enter your password to allow this."));
        EXPECT_EQ(d.accessoryView()->size(), QSize(260, 62));

        struct Control {
            QWidget *widget;
            QRect frame; // from the top-left corner of the 62-point-high view
        };
        const Control controls[] = {
            {d.userNameCaption(), QRect(0, 8, 80, 18)},
            {d.fullNameLabel(), QRect(88, 8, 172, 18)},
            {d.passwordCaption(), QRect(0, 36, 80, 22)},
            {d.passwordField(), QRect(88, 36, 172, 24)},
        };
        for (const Control &c : controls) {
            EXPECT_EQ(c.widget->parentWidget(), d.accessoryView());
            EXPECT_EQ(c.widget->geometry(), c.frame);
        }
        // Added in this order, so tabbing follows it.
        EXPECT_EQ(d.accessoryView()->children().indexOf(d.userNameCaption()), 0);
        EXPECT_EQ(d.accessoryView()->children().indexOf(d.passwordField()), 3);

        EXPECT_EQ(d.userNameCaption()->text(), QStringLiteral("Username:"));
        EXPECT_EQ(d.passwordCaption()->text(), QStringLiteral("Password:"));
        EXPECT_EQ(d.fullNameLabel()->text(), AdministratorPasswordDialog::fullUserName());
        // 13 points of a Mac are 13 pixels here, as in every other view;
        // each caption is drawn whole inside its frame.
        for (QLabel *label : {d.userNameCaption(), d.fullNameLabel(), d.passwordCaption()})
            EXPECT_EQ(label->font().pixelSize(), 13) << label->text().toStdString();
        for (QLabel *label : {d.userNameCaption(), d.passwordCaption()}) {
            const QFontMetrics metrics(label->font());
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
            EXPECT_LE(metrics.height(), label->height()) << label->text().toStdString();
        }
        EXPECT_LT(d.informativeLabel()->font().pixelSize(), d.messageLabel()->font().pixelSize());
        // The application's icon stands beside the texts.
        ASSERT_FALSE(d.iconLabel()->pixmap().isNull());
        EXPECT_GT(d.iconLabel()->pixmap().toImage().pixelColor(32, 32).alpha(), 0);
        saveScreenshot(&d, QStringLiteral("administrator-password"));
        EXPECT_TRUE(d.userNameCaption()->alignment() & Qt::AlignRight);
        EXPECT_TRUE(d.passwordCaption()->alignment() & Qt::AlignRight);
        EXPECT_TRUE(d.fullNameLabel()->alignment() & Qt::AlignLeading);

        EXPECT_EQ(d.passwordField()->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(d.passwordField()->text().isEmpty());
        EXPECT_EQ(d.focusWidget(), d.passwordField());
        EXPECT_EQ(d.okButton()->text(), QStringLiteral("OK"));
        EXPECT_EQ(d.cancelButton()->text(), QStringLiteral("Cancel"));
        EXPECT_TRUE(d.okButton()->isDefault());
        EXPECT_FALSE(d.cancelButton()->isDefault());
        d.cancelButton()->click();
    });
    AdministratorPasswordDialog dialog;
    EXPECT_EQ(dialog.runModal(), AdministratorPasswordDialog::Response::cancel);
    EXPECT_TRUE(inspected);
}

TEST_F(AdministratorPasswordPromptTest, AnswersContinueOrEndTheTask)
{
    struct Case {
        QString typed;
        Action action;
        std::optional<QString> password; // continued with this
        QString failure;                 // else the task ends with this
    };
    const Case cases[] = {
        {QStringLiteral("   "), Action::clickOK, QStringLiteral("   "), {}},
        {QStringLiteral(" pass word "), Action::pressReturn, QStringLiteral(" pass word "), {}},
        {QStringLiteral("p\u00e4ss"), Action::pressEnter, QStringLiteral("p\u00e4ss"), {}},
        {QString(), Action::pressReturn, std::nullopt, QStringLiteral("Password required")},
        {QString(), Action::clickOK, std::nullopt, QStringLiteral("Password required")},
        {QStringLiteral("secret"), Action::pressEscape, std::nullopt, QStringLiteral("Operation cancelled")},
        {QStringLiteral("secret"), Action::clickCancel, std::nullopt, QStringLiteral("Operation cancelled")},
        {QString(), Action::clickCancel, std::nullopt, QStringLiteral("Operation cancelled")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.toStdString() + " / " + std::to_string(int(c.action)));
        dialogsShown = 0;
        respond(c.typed, c.action);
        auto outcome = std::make_shared<Outcome>();
        Prompt::ask(nullptr, continuation(outcome), failTask(outcome));
        // The answer is given within the dialog's own turn of the loop.
        EXPECT_EQ(dialogsShown, 1);
        if (c.password) {
            EXPECT_EQ(outcome->continued, 1);
            EXPECT_EQ(outcome->failed, 0);
            EXPECT_EQ(outcome->password, *c.password);
        } else {
            EXPECT_EQ(outcome->continued, 0);
            EXPECT_EQ(outcome->failed, 1);
            EXPECT_EQ(outcome->failure, c.failure);
        }
        // No second dialog follows.
        QTest::qWait(20);
        EXPECT_EQ(dialogsShown, 1);
    }
}

TEST_F(AdministratorPasswordPromptTest, RequestReturnsBeforeTheDialogOpens)
{
    QObject owner;
    respond(QStringLiteral("typed"), Action::clickOK);
    auto outcome = std::make_shared<Outcome>();
    Prompt::request(&owner, nullptr, continuation(outcome), failTask(outcome));
    EXPECT_EQ(dialogsShown, 0);
    EXPECT_FALSE(outcome->answered());
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->answered(); }, 10000));
    EXPECT_EQ(dialogsShown, 1);
    EXPECT_EQ(outcome->password, QStringLiteral("typed"));
}

TEST_F(AdministratorPasswordPromptTest, RequestFromAWorkerOpensTheDialogOnTheMainThread)
{
    QObject owner;
    respond(QStringLiteral("from worker"), Action::pressReturn);
    auto outcome = std::make_shared<Outcome>();
    QPointer<QObject> ownerPointer(&owner);
    Dispatch::global([ownerPointer, outcome] {
        Prompt::request(ownerPointer.data(), nullptr, continuation(outcome), failTask(outcome));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->answered(); }, 10000));
    EXPECT_EQ(outcome->password, QStringLiteral("from worker"));
    EXPECT_TRUE(outcome->onMainThread);
}

TEST_F(AdministratorPasswordPromptTest, GoneOwnerGetsNoDialog)
{
    auto owner = std::make_unique<QObject>();
    respond(QStringLiteral("typed"), Action::clickOK);
    auto outcome = std::make_shared<Outcome>();
    Prompt::request(owner.get(), nullptr, continuation(outcome), failTask(outcome));
    owner.reset();
    QTest::qWait(50);
    EXPECT_EQ(dialogsShown, 0);
    EXPECT_FALSE(outcome->answered());
}

TEST_F(AdministratorPasswordPromptTest, SavedPasswordIsUsedWithoutADialog)
{
    UserDefaults::standard().setBool(AppSettings::Keys::enablePasswordSaving, true);
    KeychainHelper::saveAdminPassword(QStringLiteral(" saved one "));
    ASSERT_EQ(KeychainHelper::getAdminPassword(), QStringLiteral(" saved one "));

    QObject owner;
    respond(QStringLiteral("typed"), Action::clickOK);
    auto outcome = std::make_shared<Outcome>();
    Prompt::obtain(&owner, nullptr, continuation(outcome), failTask(outcome));
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->answered(); }, 30000));
    EXPECT_EQ(dialogsShown, 0);
    EXPECT_EQ(outcome->continued, 1);
    EXPECT_EQ(outcome->password, QStringLiteral(" saved one "));
    EXPECT_TRUE(outcome->onMainThread);
}

TEST_F(AdministratorPasswordPromptTest, WithoutASavedPasswordTheDialogAsks)
{
    struct Case {
        bool savingOn;
        QString typed;
        Action action;
        QString expectedPassword;
        QString expectedFailure;
    };
    const Case cases[] = {
        {false, QStringLiteral("typed"), Action::clickOK, QStringLiteral("typed"), {}},
        {true, QStringLiteral("typed too"), Action::pressReturn, QStringLiteral("typed too"), {}},
        {true, QString(), Action::pressReturn, {}, QStringLiteral("Password required")},
        {false, QStringLiteral("x"), Action::pressEscape, {}, QStringLiteral("Operation cancelled")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        UserDefaults::standard().setBool(AppSettings::Keys::enablePasswordSaving, c.savingOn);
        dialogsShown = 0;
        QObject owner;
        respond(c.typed, c.action);
        auto outcome = std::make_shared<Outcome>();
        Prompt::obtain(&owner, nullptr, continuation(outcome), failTask(outcome));
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->answered(); }, 30000));
        EXPECT_EQ(dialogsShown, 1);
        EXPECT_EQ(outcome->password, c.expectedPassword);
        EXPECT_EQ(outcome->failure, c.expectedFailure);
        // The rule never saves by itself: that waits for a command that worked.
        EXPECT_FALSE(KeychainHelper::getAdminPassword().has_value());
    }
}

TEST_F(AdministratorPasswordPromptTest, OwnerGoneWhileAskingStopsTheFlow)
{
    // Gone before the saved password was looked up. A second request with
    // a live owner, started at the same time, shows when the lookups are done.
    {
        UserDefaults::standard().setBool(AppSettings::Keys::enablePasswordSaving, true);
        KeychainHelper::saveAdminPassword(QStringLiteral("saved"));
        auto owner = std::make_unique<QObject>();
        QObject liveOwner;
        auto outcome = std::make_shared<Outcome>();
        auto control = std::make_shared<Outcome>();
        Prompt::obtain(owner.get(), nullptr, continuation(outcome), failTask(outcome));
        Prompt::obtain(&liveOwner, nullptr, continuation(control), failTask(control));
        owner.reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->answered(); }, 30000));
        QTest::qWait(100);
        EXPECT_EQ(control->password, QStringLiteral("saved"));
        EXPECT_EQ(dialogsShown, 0);
        EXPECT_FALSE(outcome->answered());
        KeychainHelper::clearAdminPassword();
    }
    // Gone while the dialog is open.
    {
        auto owner = std::make_unique<QObject>();
        auto outcome = std::make_shared<Outcome>();
        bool asked = false;
        AdministratorPasswordDialog::setAutoResponder([&](AdministratorPasswordDialog &dialog) {
            asked = true;
            owner.reset();
            answer(dialog, QStringLiteral("typed"), Action::clickOK);
        });
        Prompt::obtain(owner.get(), nullptr, continuation(outcome), failTask(outcome));
        ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, 30000));
        QTest::qWait(50);
        EXPECT_FALSE(outcome->answered());
    }
}
