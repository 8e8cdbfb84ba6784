#include "Platform/Gui/FilePanel.h"

#include "Platform/SystemPaths.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The platform's own panel only on a real Mac: it already treats bundles as
// items and knows nothing of a simulated Mac.
bool usesNativePanel()
{
#ifdef Q_OS_MACOS
    return !SystemPaths::isSimulated();
#else
    return false;
#endif
}

bool hasAllowedExtension(const QString &path, const QStringList &allowed)
{
    const QString suffix = QFileInfo(path).suffix();
    return std::any_of(allowed.cbegin(), allowed.cend(),
                       [&](const QString &ext) { return suffix.compare(ext, Qt::CaseInsensitive) == 0; });
}

} // namespace

FilePanel::FilePanel(const ModalAlert::PanelRequest &request, QWidget *parent)
    : QFileDialog(parent)
    , m_request(request)
    , m_native(usesNativePanel())
{
    setObjectName(QStringLiteral("filePanel"));
    // First, so that every later setting goes to the widgets.
    setOption(QFileDialog::DontUseNativeDialog, !m_native);
    setWindowTitle(request.title);
    if (!request.prompt.isEmpty())
        setLabelText(QFileDialog::Accept, request.prompt);
    switch (request.kind) {
    case ModalAlert::PanelRequest::Kind::OpenFiles:
        setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        break;
    case ModalAlert::PanelRequest::Kind::OpenFolders:
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly);
        break;
    case ModalAlert::PanelRequest::Kind::Save:
        setAcceptMode(QFileDialog::AcceptSave);
        // A name typed without an extension gets the first allowed one.
        if (!request.allowedExtensions.isEmpty())
            setDefaultSuffix(request.allowedExtensions.first());
        break;
    }
    if (!request.allowedExtensions.isEmpty()) {
        QStringList patterns;
        for (const QString &ext : request.allowedExtensions)
            patterns.append(QStringLiteral("*.") + ext);
        setNameFilter(patterns.join(QLatin1Char(' ')));
    }
    setDirectory(startFolder(request.directory));
    if (request.kind == ModalAlert::PanelRequest::Kind::Save)
        selectFile(request.suggestedName);

    connect(this, &QFileDialog::filesSelected, this, [this](const QStringList &files) {
        m_chosen.clear();
        for (const QString &file : files)
            m_chosen.append(SystemPaths::unmap(QDir::cleanPath(file)));
    });

    if (m_native) {
        // The platform's panel has no message area: the title carries it.
        if (!request.message.isEmpty())
            setWindowTitle(request.title.isEmpty() ? request.message
                                                   : request.title + QStringLiteral(" \u2014 ") + request.message);
        return;
    }
    addHeading();
    showSimulatedPlaces();
    // Room for the places' names and the list's columns.
    resize(std::max(width(), 780), std::max(height(), 480));
    if (auto *splitter = findChild<QSplitter *>(QStringLiteral("splitter")))
        splitter->setSizes({170, 610});
    // The dialog looks a typed path up on this machine and would refuse a
    // macOS one ("/Volumes/Backup") that only the simulated Mac has.
    if (QLineEdit *edit = fileNameEdit()) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            auto *box = findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            QPushButton *button = box ? box->button(acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                                            : QDialogButtonBox::Open)
                                      : nullptr;
            if (button && !typedMacPath().isEmpty())
                button->setEnabled(true);
        });
    }
    // Opening a bundle from the list, the sidebar or the history enters it
    // before anyone can ask; step back out at once.
    connect(this, &QFileDialog::directoryEntered, this, [this](const QString &folder) {
        const QString bundle = enclosingBundle(folder);
        if (!bundle.isEmpty())
            QMetaObject::invokeMethod(this, [this, bundle] { leaveBundle(bundle); }, Qt::QueuedConnection);
    });
}

QStringList FilePanel::chosenPaths() const
{
    if (!m_chosen.isEmpty() || result() != QDialog::Accepted)
        return m_chosen;
    QStringList paths;
    for (const QString &file : selectedFiles())
        paths.append(SystemPaths::unmap(QDir::cleanPath(file)));
    return paths;
}

QString FilePanel::startFolder(const QString &macFolder)
{
    const QString home = SystemPaths::home();
    if (macFolder.isEmpty())
        return home;
    QString real = QDir::cleanPath(SystemPaths::map(macFolder));
    while (SystemPaths::isOnThisMac(real) && !QFileInfo(real).isDir()) {
        const QString up = QFileInfo(real).absolutePath();
        if (up == real)
            break;
        real = up;
    }
    return SystemPaths::isOnThisMac(real) && QFileInfo(real).isDir() ? real : home;
}

bool FilePanel::isBundle(const QString &path)
{
    const QFileInfo info(path);
    return info.suffix().compare(QLatin1String("app"), Qt::CaseInsensitive) == 0 && info.isDir();
}

QString FilePanel::enclosingBundle(const QString &path)
{
    QString bundle;
    QString at = QDir::cleanPath(path);
    while (!at.isEmpty()) {
        if (isBundle(at))
            bundle = at;
        const QString up = QFileInfo(at).absolutePath();
        if (up == at)
            break;
        at = up;
    }
    return bundle;
}

ModalAlert::Request FilePanel::outsideAlert(const QString &path)
{
    ModalAlert::Request request;
    request.style = ModalAlert::Style::Warning;
    request.messageText = QStringLiteral("Choose a Location on the Simulated Mac");
    request.informativeText =
        QStringLiteral("%1 is outside the simulated Mac that Fernolith runs on. Choose from inside %2: its "
                       "Applications folder, your home folder (Users/%3, with Desktop and Downloads) or a drive in "
                       "Volumes.")
            .arg(QDir::toNativeSeparators(path), SystemPaths::root().value_or(QString()), SystemPaths::userName());
    request.buttons = {QStringLiteral("OK")};
    return request;
}

bool FilePanel::allowsApplications() const
{
    return m_request.kind == ModalAlert::PanelRequest::Kind::OpenFiles
        && std::any_of(m_request.allowedExtensions.cbegin(), m_request.allowedExtensions.cend(),
                       [](const QString &ext) { return ext.compare(QLatin1String("app"), Qt::CaseInsensitive) == 0; });
}

void FilePanel::addHeading()
{
    auto *grid = qobject_cast<QGridLayout *>(layout());
    if (!grid || (m_request.title.isEmpty() && m_request.message.isEmpty()))
        return;
    auto *heading = new QWidget(this);
    heading->setObjectName(QStringLiteral("panelHeading"));
    auto *column = new QVBoxLayout(heading);
    column->setContentsMargins(0, 0, 0, 6);
    column->setSpacing(4);
    if (!m_request.title.isEmpty()) {
        m_title = new QLabel(m_request.title, heading);
        m_title->setObjectName(QStringLiteral("panelTitle"));
        QFont font = m_title->font();
        font.setBold(true);
        m_title->setFont(font);
        column->addWidget(m_title);
    }
    if (!m_request.message.isEmpty()) {
        m_message = new QLabel(m_request.message, heading);
        m_message->setObjectName(QStringLiteral("panelMessage"));
        m_message->setWordWrap(true);
        m_message->setTextFormat(Qt::PlainText);
        column->addWidget(m_message);
    }
    // The dialog's grid has no room above its first row: move every cell
    // down by one and put the heading across the top.
    struct Cell {
        QLayoutItem *item;
        int row, column, rowSpan, columnSpan;
    };
    QList<Cell> cells;
    while (grid->count() > 0) {
        Cell c{nullptr, 0, 0, 0, 0};
        grid->getItemPosition(0, &c.row, &c.column, &c.rowSpan, &c.columnSpan);
        c.item = grid->takeAt(0);
        cells.append(c);
    }
    int columns = 1;
    for (const Cell &c : std::as_const(cells)) {
        grid->addItem(c.item, c.row + 1, c.column, c.rowSpan, c.columnSpan);
        columns = std::max(columns, c.column + c.columnSpan);
    }
    grid->addWidget(heading, 0, 0, 1, columns);
}

void FilePanel::showSimulatedPlaces()
{
    if (!SystemPaths::isSimulated())
        return;
    QList<QUrl> places;
    for (const QString &folder : {SystemPaths::home(), SystemPaths::desktop(), SystemPaths::downloads(),
                                  SystemPaths::applications(), SystemPaths::volumes()}) {
        if (QFileInfo(folder).isDir())
            places.append(QUrl::fromLocalFile(folder));
    }
    setSidebarUrls(places);
}

QLineEdit *FilePanel::fileNameEdit() const
{
    return findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
}

QString FilePanel::typedMacPath() const
{
    QLineEdit *edit = fileNameEdit();
    if (!SystemPaths::isSimulated() || !edit)
        return {};
    const QString typed = edit->text().trimmed();
    if (!typed.startsWith(QLatin1Char('/')) || SystemPaths::isOnThisMac(typed))
        return {};
    const QString real = SystemPaths::map(QDir::cleanPath(typed));
    const bool there = QFileInfo::exists(real)
        || (acceptMode() == QFileDialog::AcceptSave && QFileInfo(QFileInfo(real).absolutePath()).isDir());
    return there ? real : QString();
}

void FilePanel::readTypedMacPath()
{
    if (const QString real = typedMacPath(); !real.isEmpty())
        fileNameEdit()->setText(real);
}

bool FilePanel::refuseOutside(const QStringList &paths)
{
    const auto outside = std::find_if(paths.cbegin(), paths.cend(),
                                      [](const QString &p) { return !SystemPaths::isOnThisMac(p); });
    if (outside == paths.cend())
        return false;
    ModalAlert::run(outsideAlert(QDir::cleanPath(*outside)));
    return true;
}

void FilePanel::choose(const QStringList &paths)
{
    if (refuseOutside(paths))
        return;
    m_chosen.clear();
    for (const QString &path : paths)
        m_chosen.append(SystemPaths::unmap(QDir::cleanPath(path)));
    QDialog::accept();
}

void FilePanel::leaveBundle(const QString &bundle)
{
    setDirectory(QFileInfo(bundle).absolutePath());
    // Opening an application where applications are wanted chooses it, as
    // a double click does on a Mac; elsewhere it is an item that cannot be
    // opened.
    if (allowsApplications())
        choose({bundle});
    else
        selectFile(bundle);
}

void FilePanel::accept()
{
    if (m_native) {
        QFileDialog::accept();
        return;
    }
    readTypedMacPath();
    QStringList files = selectedFiles();
    if (files.isEmpty())
        return;
    if (std::any_of(files.cbegin(), files.cend(), [](const QString &f) { return isBundle(f); })) {
        // Chosen as one item where applications are allowed; never a folder
        // to open or to choose.
        const bool choosable = allowsApplications() && std::all_of(files.cbegin(), files.cend(), [](const QString &f) {
                                   return isBundle(f) || QFileInfo(f).isFile();
                               });
        if (choosable)
            choose(files);
        return;
    }
    // A folder named in an open or save panel is opened, not chosen.
    if (fileMode() != QFileDialog::Directory
        && std::any_of(files.cbegin(), files.cend(), [](const QString &f) { return QFileInfo(f).isDir(); })) {
        QFileDialog::accept();
        return;
    }
    if (refuseOutside(files))
        return;
    if (acceptMode() == QFileDialog::AcceptSave && !m_request.allowedExtensions.isEmpty()
        && !hasAllowedExtension(files.first(), m_request.allowedExtensions)) {
        // As on a Mac, the one allowed extension is added to a name that
        // ends in another ("macOS 10.15" becomes "macOS 10.15.iso").
        if (QLineEdit *edit = fileNameEdit())
            edit->setText(files.first() + QLatin1Char('.') + m_request.allowedExtensions.first());
    }
    QFileDialog::accept();
}
