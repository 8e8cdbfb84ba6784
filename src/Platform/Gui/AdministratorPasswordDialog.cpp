#include "Platform/Gui/AdministratorPasswordDialog.h"

#include "Platform/Gui/PlatformGui.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int kAccessoryWidth = 260;
constexpr int kAccessoryHeight = 62;
constexpr int kIconSize = 64;

AdministratorPasswordDialog::AutoResponder &autoResponder()
{
    static AdministratorPasswordDialog::AutoResponder responder;
    return responder;
}

// The frames are laid out from the bottom-left corner, as on a Mac; Qt
// counts from the top.
QRect frameFromBottomLeft(int x, int y, int width, int height)
{
    return QRect(x, kAccessoryHeight - y - height, width, height);
}

// Sizes in device pixels, as a Mac's points, like the rest of the
// application's views: this desktop's points are a third larger.
QFont systemFont(int pixels, bool bold = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QLabel *accessoryLabel(QWidget *parent, const QString &text, const QRect &frame, Qt::Alignment alignment)
{
    auto *label = new QLabel(text, parent);
    label->setFont(systemFont(13));
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setGeometry(frame);
    return label;
}

} // namespace

AdministratorPasswordDialog::AdministratorPasswordDialog(QWidget *parent)
    : QDialog(parent)
{
    setModal(true);

    setWindowTitle(QApplication::applicationDisplayName());

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("icon"));
    // The application's icon; the project's own drawing when none is set.
    QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull())
        appIcon = PlatformGui::applicationIcon();
    m_icon->setPixmap(appIcon.pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF()));
    m_icon->setFixedSize(kIconSize, kIconSize);
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    m_message = new QLabel(QStringLiteral("Fernolith wants to make changes."), this);
    m_message->setFont(systemFont(13, true));
    m_message->setWordWrap(true);

    m_informative = new QLabel(QStringLiteral("Enter your password to allow this."), this);
    m_informative->setFont(systemFont(11));
    m_informative->setWordWrap(true);

    m_accessory = new QWidget(this);
    m_accessory->setFixedSize(kAccessoryWidth, kAccessoryHeight);
    m_userCaption = accessoryLabel(m_accessory, QStringLiteral("Username:"),
                                   frameFromBottomLeft(0, 36, 80, 18), Qt::AlignRight);
    m_fullName = accessoryLabel(m_accessory, fullUserName(),
                                frameFromBottomLeft(88, 36, 172, 18), Qt::AlignLeading);
    m_passwordCaption = accessoryLabel(m_accessory, QStringLiteral("Password:"),
                                       frameFromBottomLeft(0, 4, 80, 22), Qt::AlignRight);
    m_field = new QLineEdit(m_accessory);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setGeometry(frameFromBottomLeft(88, 2, 172, 24));

    auto *buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QGridLayout(this);
    layout->addWidget(m_icon, 0, 0, 3, 1, Qt::AlignTop);
    layout->addWidget(m_message, 0, 1);
    layout->addWidget(m_informative, 1, 1);
    layout->addWidget(m_accessory, 2, 1);
    layout->addWidget(buttons, 3, 0, 1, 2);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The user can type at once.
    m_field->setFocus(Qt::OtherFocusReason);
}

AdministratorPasswordDialog::~AdministratorPasswordDialog()
{
    if (m_field)
        m_field->clear();
}

AdministratorPasswordDialog::Response AdministratorPasswordDialog::runModal()
{
    if (autoResponder()) {
        AutoResponder responder = autoResponder();
        QTimer::singleShot(0, this, [this, responder] { responder(*this); });
    }
    return exec() == QDialog::Accepted ? Response::ok : Response::cancel;
}

QString AdministratorPasswordDialog::takePassword()
{
    QString text = m_field->text();
    m_field->clear();
    return text;
}

QString AdministratorPasswordDialog::fullUserName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry;
    struct passwd *result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_gecos)
        return QString();
    // The comment field holds the full name first, then comma-separated extras.
    const QString gecos = QString::fromLocal8Bit(result->pw_gecos);
    return gecos.section(QLatin1Char(','), 0, 0).trimmed();
}

void AdministratorPasswordDialog::setAutoResponder(AutoResponder responder)
{
    autoResponder() = std::move(responder);
}
