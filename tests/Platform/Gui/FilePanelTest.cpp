// The open and save panels as the user meets them on a simulated Mac: the
// real widget file dialog, driven through its list, name field and buttons.
#include "Platform/Gui/FilePanel.h"
#include "Platform/Gui/ModalAlertDialogPresenter.h"
#include "Platform/ModalAlert.h"
#include "Platform/SystemPaths.h"
#include "support/MacWorld.h"
#include "support/PanelDriver.h"
#include "support/QStringPrinting.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>

namespace {

using Kind = ModalAlert::PanelRequest::Kind;

const QString kSonoma = QStringLiteral("Install macOS Sonoma.app");

ModalAlert::PanelRequest installerPanel()
{
    ModalAlert::PanelRequest panel;
    panel.kind = Kind::OpenFiles;
    panel.title = QStringLiteral("Select macOS Installer");
    panel.message = QStringLiteral("Please select a macOS Installer application or package");
    panel.directory = QStringLiteral("/Applications");
    panel.allowedExtensions = {QStringLiteral("app"), QStringLiteral("pkg")};
    return panel;
}

ModalAlert::PanelRequest imagePanel()
{
    ModalAlert::PanelRequest panel;
    panel.kind = Kind::OpenFiles;
    panel.title = QStringLiteral("Choose a Disk Image to Write");
    panel.message =
        QStringLiteral("Choose an ISO, DMG or CDR image. Everything on the selected drive will be erased.");
    panel.allowedExtensions = {QStringLiteral("iso"), QStringLiteral("dmg"), QStringLiteral("cdr"),
                               QStringLiteral("img")};
    return panel;
}

ModalAlert::PanelRequest folderPanel(const QString &directory)
{
    ModalAlert::PanelRequest panel;
    panel.kind = Kind::OpenFolders;
    panel.title = QStringLiteral("Add Installer Folders");
    panel.prompt = QStringLiteral("Add");
    panel.directory = directory;
    return panel;
}

ModalAlert::PanelRequest savePanel()
{
    ModalAlert::PanelRequest panel;
    panel.kind = Kind::Save;
    panel.title = QStringLiteral("Save Bootable Sonoma");
    panel.suggestedName = QStringLiteral("Install macOS Sonoma.iso");
    panel.directory = QStringLiteral("/Users/") + SystemPaths::userName() + QStringLiteral("/Desktop");
    panel.allowedExtensions = {QStringLiteral("iso")};
    return panel;
}

class FilePanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ModalAlert::setCurrent(std::make_shared<ModalAlertDialogPresenter>());
    }

    // Runs the panel, driven by `drive`; what it gave back.
    QStringList run(const ModalAlert::PanelRequest &request, std::function<void(QFileDialog &)> drive)
    {
        onNextPanel(std::move(drive));
        return ModalAlert::runPanel(request);
    }

    QString home() const { return QStringLiteral("/Users/") + SystemPaths::userName(); }

    MacWorld world;
};

// However the user picks the bundle, it comes back whole, as a macOS path.
TEST_F(FilePanelTest, AnApplicationIsChosenAsOneItemOnEveryRoad)
{
    struct Road {
        const char *name;
        std::function<void(QFileDialog &, const MacWorld &)> act;
    };
    const QList<Road> roads = {
        {"selected, then Open",
         [](QFileDialog &p, const MacWorld &) {
             ASSERT_TRUE(PanelDriver::click(p, kSonoma));
             PanelDriver::pressAccept(p);
         }},
        {"double-clicked",
         [](QFileDialog &p, const MacWorld &) {
             ASSERT_TRUE(PanelDriver::doubleClick(p, kSonoma));
             QTest::qWaitFor([&] { return !p.isVisible(); }, 5000);
         }},
        {"its name typed, then Return",
         [](QFileDialog &p, const MacWorld &) {
             PanelDriver::type(p, kSonoma);
             PanelDriver::pressReturn(p);
         }},
        {"its macOS path typed, then Open",
         [](QFileDialog &p, const MacWorld &) {
             PanelDriver::type(p, QStringLiteral("/Applications/") + kSonoma);
             PanelDriver::pressAccept(p);
         }},
        {"its path on this machine typed, then Open",
         [](QFileDialog &p, const MacWorld &w) {
             PanelDriver::type(p, w.path(QStringLiteral("/Applications/") + kSonoma));
             PanelDriver::pressAccept(p);
         }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        QString openedIn;
        const QStringList chosen = run(installerPanel(), [&](QFileDialog &p) {
            openedIn = PanelDriver::folder(p);
            road.act(p, world);
        });
        EXPECT_EQ(openedIn, world.path(QStringLiteral("/Applications")));
        EXPECT_EQ(chosen, QStringList{QStringLiteral("/Applications/") + kSonoma});
    }
}

// Where applications are not wanted a bundle is neither chosen nor opened:
// the panel stays where it was, with the bundle as an item of its list.
TEST_F(FilePanelTest, ABundleIsNeverEnteredWhereApplicationsAreNotWanted)
{
    const QString applications = world.path(QStringLiteral("/Applications"));
    ModalAlert::PanelRequest packages = installerPanel();
    packages.allowedExtensions = {QStringLiteral("pkg")};
    const QList<std::pair<const char *, ModalAlert::PanelRequest>> panels = {
        {"package panel", packages},
        {"folder panel", folderPanel(QStringLiteral("/Applications"))},
    };
    for (const auto &[name, request] : panels) {
        SCOPED_TRACE(name);
        bool stayedAfterOpen = false, stayedAfterDoubleClick = false, stillListed = false;
        const QStringList chosen = run(request, [&](QFileDialog &p) {
            ASSERT_TRUE(PanelDriver::click(p, kSonoma));
            PanelDriver::pressAccept(p);
            stayedAfterOpen = p.isVisible() && PanelDriver::folder(p) == applications;
            ASSERT_TRUE(PanelDriver::doubleClick(p, kSonoma));
            stayedAfterDoubleClick =
                QTest::qWaitFor([&] { return PanelDriver::folder(p) == applications; }, 5000) && p.isVisible();
            stillListed = PanelDriver::lists(p, kSonoma);
            PanelDriver::pressCancel(p);
        });
        EXPECT_TRUE(stayedAfterOpen);
        EXPECT_TRUE(stayedAfterDoubleClick);
        EXPECT_TRUE(stillListed);
        EXPECT_TRUE(chosen.isEmpty()) << chosen.join(QLatin1Char(',')).toStdString();
    }
}

TEST_F(FilePanelTest, AFolderPanelGivesTheFolder)
{
    struct Case {
        const char *name;
        std::function<void(QFileDialog &)> act;
        QString expected;
    };
    const QList<Case> cases = {
        {"selected, then Add",
         [](QFileDialog &p) {
             ASSERT_TRUE(PanelDriver::click(p, QStringLiteral("Downloads")));
             PanelDriver::pressAccept(p);
         },
         home() + QStringLiteral("/Downloads")},
        {"opened, then Add with nothing selected",
         [](QFileDialog &p) {
             ASSERT_TRUE(PanelDriver::doubleClick(p, QStringLiteral("Desktop")));
             ASSERT_TRUE(QTest::qWaitFor([&] { return PanelDriver::folder(p).endsWith(QLatin1String("/Desktop")); }));
             PanelDriver::pressAccept(p);
         },
         home() + QStringLiteral("/Desktop")},
        {"a drive's macOS path typed",
         [](QFileDialog &p) {
             PanelDriver::type(p, QStringLiteral("/Volumes/Backup"));
             PanelDriver::pressAccept(p);
         },
         QStringLiteral("/Volumes/Backup")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString openedIn;
        const QStringList chosen = run(folderPanel(QString()), [&](QFileDialog &p) {
            openedIn = PanelDriver::folder(p);
            c.act(p);
        });
        // No folder named: the panel opens in the home folder.
        EXPECT_EQ(openedIn, world.path(home()));
        EXPECT_EQ(chosen, QStringList{c.expected});
    }
}

TEST_F(FilePanelTest, ASavePanelGivesAFileWithTheFormatsExtension)
{
    const QString desktop = home() + QStringLiteral("/Desktop/");
    const QList<std::pair<QString, QString>> cases = {
        {QString(), desktop + QStringLiteral("Install macOS Sonoma.iso")}, // the proposed name
        {QStringLiteral("Sonoma"), desktop + QStringLiteral("Sonoma.iso")},
        {QStringLiteral("macOS 10.15"), desktop + QStringLiteral("macOS 10.15.iso")},
        {QStringLiteral("Notes.txt"), desktop + QStringLiteral("Notes.txt.iso")},
        {QStringLiteral("Big Sur.ISO"), desktop + QStringLiteral("Big Sur.ISO")},
        {QStringLiteral("/Volumes/Backup/Sonoma"), QStringLiteral("/Volumes/Backup/Sonoma.iso")},
    };
    for (const auto &[typed, expected] : cases) {
        SCOPED_TRACE(typed.toStdString());
        QString openedIn;
        const QStringList chosen = run(savePanel(), [&](QFileDialog &p) {
            openedIn = PanelDriver::folder(p);
            if (!typed.isEmpty())
                PanelDriver::type(p, typed);
            PanelDriver::pressAccept(p);
        });
        EXPECT_EQ(openedIn, world.path(home() + QStringLiteral("/Desktop")));
        EXPECT_EQ(chosen, QStringList{expected});
    }
}

// Anything outside the simulated Mac has no macOS path: every panel refuses
// it with an alert that says where to choose from, and stays open.
TEST_F(FilePanelTest, APickOutsideTheSimulatedMacIsRefusedByEveryPanel)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString outsideImage = outside.filePath(QStringLiteral("outside.iso"));
    {
        QFile file(outsideImage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("image");
    }
    const QList<std::tuple<const char *, ModalAlert::PanelRequest, QString>> cases = {
        {"open panel", imagePanel(), outsideImage},
        {"folder panel", folderPanel(QString()), outside.path()},
        {"save panel", savePanel(), outside.filePath(QStringLiteral("Sonoma.iso"))},
    };
    for (const auto &[name, request, path] : cases) {
        SCOPED_TRACE(name);
        QStringList alert;
        bool stayedOpen = false;
        const QStringList chosen = run(request, [&](QFileDialog &p) {
            PanelDriver::answerNextAlert(&alert);
            PanelDriver::type(p, path);
            PanelDriver::pressAccept(p);
            stayedOpen = p.isVisible();
            PanelDriver::pressCancel(p);
        });
        EXPECT_TRUE(stayedOpen);
        EXPECT_TRUE(chosen.isEmpty()) << chosen.join(QLatin1Char(',')).toStdString();
        ASSERT_EQ(alert.size(), 2);
        EXPECT_EQ(alert.at(0), QStringLiteral("Choose a Location on the Simulated Mac"));
        EXPECT_TRUE(alert.at(1).contains(path)) << alert.at(1).toStdString();
        EXPECT_TRUE(alert.at(1).contains(world.root())) << alert.at(1).toStdString();
    }
    EXPECT_FALSE(QFile::exists(outside.filePath(QStringLiteral("Sonoma.iso"))));
}

// The message heads the panel above its list, under the panel's title; the
// "Look in:" label keeps its own text.
TEST_F(FilePanelTest, TheMessageHeadsThePanel)
{
    QString title, message, lookIn;
    bool headingAbove = false, messageWhole = false;
    run(imagePanel(), [&](QFileDialog &p) {
        auto *panel = qobject_cast<FilePanel *>(&p);
        ASSERT_NE(panel, nullptr);
        ASSERT_NE(panel->titleLabel(), nullptr);
        ASSERT_NE(panel->messageLabel(), nullptr);
        title = panel->titleLabel()->text();
        message = panel->messageLabel()->text();
        lookIn = p.findChild<QLabel *>(QStringLiteral("lookInLabel"))->text();
        const QWidget *list = p.findChild<QWidget *>(QStringLiteral("splitter"));
        const QLabel *m = panel->messageLabel();
        headingAbove = m->mapTo(&p, QPoint(0, m->height())).y() <= list->mapTo(&p, QPoint(0, 0)).y();
        messageWhole = m->isVisible() && m->height() >= m->heightForWidth(m->width());
        saveScreenshot(&p, QStringLiteral("panel-image-to-drive"));
        PanelDriver::pressCancel(p);
    });
    EXPECT_EQ(title, QStringLiteral("Choose a Disk Image to Write"));
    EXPECT_EQ(message, imagePanel().message);
    EXPECT_EQ(lookIn, QStringLiteral("Look in:"));
    EXPECT_TRUE(headingAbove);
    EXPECT_TRUE(messageWhole);
}

TEST_F(FilePanelTest, PanelsOpenInsideTheSimulatedMac)
{
    const QString user = home();
    const QList<std::pair<QString, QString>> cases = {
        {QString(), user},
        {QStringLiteral("/Applications"), QStringLiteral("/Applications")},
        {user + QStringLiteral("/Downloads"), user + QStringLiteral("/Downloads")},
        // A folder still to be made: its nearest existing parent.
        {user + QStringLiteral("/Desktop/Images/2024"), user + QStringLiteral("/Desktop")},
        // Already a real path inside the simulated Mac.
        {world.path(QStringLiteral("/Volumes/Backup")), QStringLiteral("/Volumes/Backup")},
    };
    for (const auto &[asked, expected] : cases) {
        SCOPED_TRACE(asked.toStdString());
        EXPECT_EQ(FilePanel::startFolder(asked), world.path(expected));
    }
    // The sidebar offers the simulated Mac's places, not this machine's.
    FilePanel panel(installerPanel());
    QStringList places;
    for (const QUrl &url : panel.sidebarUrls())
        places.append(SystemPaths::unmap(url.toLocalFile()));
    EXPECT_EQ(places, QStringList({user, user + QStringLiteral("/Desktop"), user + QStringLiteral("/Downloads"),
                                   QStringLiteral("/Applications"), QStringLiteral("/Volumes")}));
}

} // namespace
