/*
 * Drives the installer dialog built on the banner dialog: it adds an options group with a
 * directory row, a warning line and three check boxes, checks the chosen directory and hands the
 * settings to an installation manager that reports progress, completion and a stop through
 * signals. setInstalling flips the window between idle and installing, relabelling the primary
 * button, hiding the options and showing progress. The close button, Escape and both buttons
 * funnel into the cancel question or closeUnlessStopping, and while a cancelled run is still
 * stopping the window waits, bounded by a timer. m_installing gates progress and completion
 * reports, so late signals of a cancelled run are dropped.
 */
#include "installerwindow.h"

#include "installationmanager.h"
#include "language.h"
#include "platformutils.h"
#include "updatechecker.h"

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace {

// Rules for the options group's own widgets; the constructor appends them to the banner dialog's
// sheet, and the selectors match the object names given in createOptionsGroup.
const char kOptionsStyleSheet[] =
    "#installOptionsGroup { font-weight: bold; border-radius: 8px; border: 1px solid #E0E0E0; "
    "margin-top: 15px; margin-bottom: 15px; background-color: #FAFAFA; }"
    "QGroupBox::title { color: #2196F3; subcontrol-origin: margin; subcontrol-position: top left; "
    "padding: 5px 10px; background-color: white; font-size: 14px; font-weight: bold; }"
    "#installDirLabel { color: #555555; font-size: 13px; font-weight: normal; margin-right: 5px; }"
    "#installDirEdit { border: 1px solid #CCCCCC; border-radius: 3px; padding: 4px 6px; "
    "background-color: white; selection-background-color: #2196F3; min-height: 18px; max-height: 26px; }"
    "#installDirEdit:focus { border: 1px solid #2196F3; }"
    "QPushButton#browseDirButton { background-color: #E0E0E0; color: #333333; border: none; "
    "border-radius: 3px; padding: 3px 8px; font-size: 12px; min-height: 18px; max-height: 26px; }"
    "QPushButton#browseDirButton:hover { background-color: #BDBDBD; }"
    "QPushButton#browseDirButton:pressed { background-color: #9E9E9E; }"
    "#warningLabel { color: #FF5722; font-size: 11px; margin-top: 2px; margin-bottom: 0px; line-height: 1.0; }"
    "QCheckBox { color: #555555; font-size: 13px; spacing: 6px; padding: 1px 0px; min-height: 20px; }"
    "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #CCCCCC; border-radius: 3px; }"
    "QCheckBox::indicator:unchecked { background-color: white; }"
    "QCheckBox::indicator:checked { background-color: #2196F3; border: 1px solid #2196F3; "
    "image: url(:/resources/check_white.svg); }"
    "QCheckBox::indicator:hover { border: 1px solid #2196F3; }";

const char kUpdateFileName[] = "updates-linux.json";

// The endpoint base is a build setting; a trailing slash there must not double the separator.
QUrl updateDescriptionUrl()
{
    QString base = QStringLiteral(BRACKMOOR_UPDATE_ENDPOINT);
    // Every trailing slash goes, so a base ending in two slashes loses both and gets exactly one
    // back when the file name is joined.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QLatin1Char('/') + QLatin1String(kUpdateFileName));
}

QString defaultInstallDirectory()
{
    // Root (or whoever owns /usr/local) installs for every user, anyone else into their data dir.
    const QString systemDir = PlatformUtils::systemPath(QStringLiteral("/usr/local"));
    if (QFileInfo(systemDir).isWritable())
        return systemDir + QStringLiteral("/brackmoor");
    // Without a home directory there is no data directory either, and no default below "/".
    const QString dataDir = PlatformUtils::dataDirectory();
    // An empty result leaves the directory edit blank, which validateInstallDirectory then refuses
    // with its request to enter a directory.
    return dataDir.isEmpty() ? QString() : dataDir + QStringLiteral("/brackmoor");
}

} // namespace

InstallerWindow::InstallerWindow(int width, int height, QWidget* parent)
    : BaseDialogWithBanner(tr("Brackmoor Installer"), width, height, QLatin1String(kOptionsStyleSheet), parent)
{
    // Both calls run while the window is still hidden, so setBannerHeightRatio only re-lays out,
    // and from here on every fit keeps the width and height passed in.
    setBannerHeightRatio(0.3);
    setRespectRequestedSize(true);
    // The base constructor ran only its own empty loadTranslation, so this one is called by hand;
    // the texts set below pass through tr() after the translator is installed.
    loadTranslation();

    setLogo(QStringLiteral(":/resources/brackmoor_logo_white.svg"));
    setBackgroundImage(QStringLiteral(":/resources/welcome_bg.svg"));
    setBannerTitle(tr("Brackmoor Installer"));
    setBannerSubtitle(tr("Welcome to the Brackmoor installer.\nPlease select an installation location and options below."));

    // The group is appended to the content layout after the base's extra info label, so it sits
    // below the buttons at the end of the content area.
    createOptionsGroup();

    // No Qt parent: the manager moves itself into its worker thread for each run.
    m_installationManager = new InstallationManager();
    m_updateChecker = new UpdateChecker(this);

    // The edit exists only once createOptionsGroup has run, so this must follow it.
    m_installDirEdit->setText(defaultInstallDirectory());

    connect(m_browseDirButton, &QPushButton::clicked, this, &InstallerWindow::onBrowseInstallDirClicked);
    connect(m_installationManager, &InstallationManager::progressUpdated, this, &InstallerWindow::onProgressUpdated);
    connect(m_installationManager, &InstallationManager::installationCompleted, this,
            &InstallerWindow::onInstallationCompleted);
    // The stopped signal is what ends a wait begun by waitForStoppingRun.
    connect(m_installationManager, &InstallationManager::stopped, this, &InstallerWindow::onPreviousRunStopped);
    connect(m_updateChecker, &UpdateChecker::updateCheckCompleted, this, &InstallerWindow::onUpdateCheckCompleted);
    connect(m_updateChecker, &UpdateChecker::updateCheckFailed, this, &InstallerWindow::onUpdateCheckFailed);

    // Bounds how long the window waits for a cancelled run to stop; when it fires,
    // onStoppingRunOverdue closes the window whether or not the run has stopped.
    m_stopWaitTimer = new QTimer(this);
    m_stopWaitTimer->setSingleShot(true);
    m_stopWaitTimer->setInterval(kStopWaitLimit);
    connect(m_stopWaitTimer, &QTimer::timeout, this, &InstallerWindow::onStoppingRunOverdue);

    // The checker is only configured here; no check is started by the constructor.
    m_updateChecker->setCurrentVersion(InstallationManager::getInstalledVersion());
    m_updateChecker->setUpdateUrl(updateDescriptionUrl());

    setInstalling(false);

    setPrimaryButtonText(tr("Install"));
    setPrimaryButtonVisible(true);
    setSecondaryButtonText(tr("Cancel"));
    setSecondaryButtonVisible(false);
}

InstallerWindow::~InstallerWindow()
{
    // The manager has no Qt parent, so it is deleted by hand; the update checker and the timer go
    // with the window as its children.
    delete m_installationManager;
}

void InstallerWindow::loadTranslation()
{
    const QString localeName = interfaceLocaleName();
    qDebug() << "InstallerWindow: Loading translation for language:" << localeName;
    const QString resourcePath = translationResourcePath(localeName);
    qDebug() << "InstallerWindow: Trying to load translation from:" << resourcePath;
    // The resource path comes first; the member translator lives as long as the window, which
    // installTranslator requires.
    if (m_translator.load(resourcePath)) {
        qDebug() << "InstallerWindow: Successfully loaded translation";
        QCoreApplication::installTranslator(&m_translator);
        return;
    }
    qDebug() << "InstallerWindow: Failed to load translation from resources, trying from file system";
    // The fallback is a relative file path, so what it finds depends on the working directory.
    if (m_translator.load(QStringLiteral("share/translations/installer_%1.qm").arg(localeName))) {
        qDebug() << "InstallerWindow: Successfully loaded translation from file system";
        QCoreApplication::installTranslator(&m_translator);
    } else {
        // With no translator installed, tr() returns the source texts.
        qDebug() << "InstallerWindow: Failed to load translation, falling back to English";
    }
}

// Builds the group as directory row over warning line over a column of check boxes; each nested
// block has zero spacing and margins, so the group's own spacing of 4 alone separates them.
void InstallerWindow::createOptionsGroup()
{
    m_optionsGroup = new QGroupBox(tr("Installation Options"), contentWidget);
    m_optionsGroup->setObjectName(QStringLiteral("installOptionsGroup"));
    m_optionsLayout = new QVBoxLayout(m_optionsGroup);
    m_optionsLayout->setContentsMargins(15, 18, 15, 12);
    m_optionsLayout->setSpacing(4);

    auto* directoryBlock = new QVBoxLayout();
    directoryBlock->setSpacing(0);
    directoryBlock->setContentsMargins(0, 0, 0, 0);
    m_directoryRow = new QHBoxLayout();
    m_directoryRow->setSpacing(4);
    m_directoryRow->setContentsMargins(0, 0, 0, 0);

    m_installDirLabel = new QLabel(tr("Install Directory:"), m_optionsGroup);
    m_installDirLabel->setObjectName(QStringLiteral("installDirLabel"));
    m_installDirEdit = new QLineEdit(m_optionsGroup);
    m_installDirEdit->setObjectName(QStringLiteral("installDirEdit"));
    m_installDirEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_browseDirButton = new QPushButton(tr("Browse..."), m_optionsGroup);
    m_browseDirButton->setObjectName(QStringLiteral("browseDirButton"));
    m_browseDirButton->setFixedSize(80, 26);

    m_directoryRow->addWidget(m_installDirLabel, 0);
    m_directoryRow->addWidget(m_installDirEdit, 1);
    m_directoryRow->addWidget(m_browseDirButton, 0, Qt::AlignRight);
    directoryBlock->addLayout(m_directoryRow);
    m_optionsLayout->addLayout(directoryBlock);

    m_warningLabel = new QLabel(m_optionsGroup);
    m_warningLabel->setObjectName(QStringLiteral("warningLabel"));
    m_warningLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_warningLabel->setContentsMargins(0, 0, 0, 0);
    // Capped at 16 pixels, so a one-line warning adds little to the group's height, and an empty
    // one leaves its slot in place rather than shifting the boxes below.
    m_warningLabel->setMaximumHeight(16);
    auto* warningBlock = new QVBoxLayout();
    warningBlock->setSpacing(0);
    warningBlock->setContentsMargins(0, 0, 0, 0);
    warningBlock->addWidget(m_warningLabel);
    m_optionsLayout->addLayout(warningBlock);

    auto* checkBoxContainer = new QWidget(m_optionsGroup);
    auto* checkBoxLayout = new QVBoxLayout(checkBoxContainer);
    checkBoxLayout->setSpacing(3);
    checkBoxLayout->setContentsMargins(0, 0, 0, 0);
    m_desktopShortcutCheckBox = new QCheckBox(tr("Create Desktop Shortcut"), checkBoxContainer);
    m_startMenuShortcutCheckBox = new QCheckBox(tr("Create Start Menu Shortcut"), checkBoxContainer);
    m_addToPathCheckBox = new QCheckBox(tr("Add to System PATH"), checkBoxContainer);
    // All three options start checked.
    for (QCheckBox* box : {m_desktopShortcutCheckBox, m_startMenuShortcutCheckBox, m_addToPathCheckBox}) {
        box->setChecked(true);
        checkBoxLayout->addWidget(box);
    }
    auto* checkBoxBlock = new QVBoxLayout();
    checkBoxBlock->setSpacing(0);
    checkBoxBlock->setContentsMargins(0, -5, 0, 0);
    checkBoxBlock->addWidget(checkBoxContainer);
    m_optionsLayout->addLayout(checkBoxBlock);

    contentLayout->addWidget(m_optionsGroup);
}

// Callers set m_installing themselves before calling; it is set again here so the two always
// agree.
void InstallerWindow::setInstalling(bool installing)
{
    m_installing = installing;
    m_optionsGroup->setEnabled(!installing);
    m_browseDirButton->setEnabled(!installing);
    m_installDirEdit->setEnabled(!installing);
    setProgressVisible(installing);

    if (installing) {
        setPrimaryButtonText(tr("Cancel"));
        setPrimaryButtonVisible(true);
        setSecondaryButtonVisible(false);
        // Once a run has started the options stay out of sight; their values still drive a retry.
        m_optionsGroup->hide();
        // Hiding the options shrinks the content, so a fit follows at once; while the requested
        // size is respected it only applies that size again.
        adjustHeightToContent();
        return;
    }

    if (m_completedSuccessfully)
        setPrimaryButtonText(tr("Finish"));
    else if (m_upgradeMode)
        setPrimaryButtonText(tr("Upgrade"));
    else
        setPrimaryButtonText(tr("Install"));
    setPrimaryButtonVisible(true);
    setSecondaryButtonVisible(false);
}

QString InstallerWindow::installDirectory() const
{
    // A leading tilde becomes the home directory: with home /home/u, "~/apps/x" gives
    // /home/u/apps/x and a bare "~" gives /home/u. "~name" and any text without a home found come
    // back unchanged, and validateInstallDirectory rejects them as relative.
    const QString text = m_installDirEdit->text().trimmed();
    // Users type the shell's "~" for their home directory; no shell is there to expand it.
    if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/"))) {
        const QString home = PlatformUtils::homeDirectory();
        if (!home.isEmpty())
            return QDir::cleanPath(home + text.mid(1));
    }
    return text;
}

void InstallerWindow::reject()
{
    // QDialog calls reject for Escape too, so during a run Escape asks to cancel instead of
    // closing.
    if (m_installing) {
        onSecondaryButtonClicked();
        return;
    }
    closeUnlessStopping();
}

void InstallerWindow::closeUnlessStopping()
{
    // Gone from the screen, the window would leave the process waiting for the worker unseen.
    if (m_installationManager->isStopping()) {
        waitForStoppingRun();
        // Set after the wait starts, so onPreviousRunStopped closes the window once the run
        // reports that it stopped.
        m_closeWhenStopped = true;
        return;
    }
    BaseDialogWithBanner::reject();
}

bool InstallerWindow::installationSucceeded() const
{
    return m_completedSuccessfully;
}

void InstallerWindow::onPrimaryButtonClicked()
{
    // The checks go by state: after success launch and close; after a failed upgrade only close;
    // during a run cancel; while a cancelled run stops wait; only then validate and start a new
    // run.
    if (m_completedSuccessfully) {
        // The tool path comes from the manager's install directory, the one the finished run used,
        // not from the edit's current text.
        const QString tool = QDir(m_installationManager->installDir()).filePath(QStringLiteral("bkmr"));
        // Started detached, so the launched tool outlives the installer; the dialog is accepted
        // half a second later.
        QProcess::startDetached(tool, {QStringLiteral("-D")});
        QTimer::singleShot(500, this, &QDialog::accept);
        return;
    }
    if (m_upgradeMode && m_closeOnly) {
        BaseDialogWithBanner::reject();
        return;
    }
    if (m_installing) {
        onSecondaryButtonClicked();
        return;
    }
    if (m_installationManager->isStopping()) {
        waitForStoppingRun();
        return;
    }

    // Qt would make another directory of a name that is no text, beside the one meant.
    const QString notText = InstallationManager::nameNotTextRefusal(
        installDirectory(), m_desktopShortcutCheckBox->isChecked() && !m_upgradeMode);
    if (!notText.isEmpty()) {
        showPlainBox(QMessageBox::Warning, tr("Unusable Directory Name"), notText);
        return;
    }
    // Every file of the desktop integration lives below the home directory.
    if (PlatformUtils::homeDirectory().isEmpty()) {
        QMessageBox::warning(this, tr("No Home Directory"),
                             tr("Brackmoor cannot be installed: no home directory was found for your user account "
                                "(HOME is not set, and the account has none in the user database)."));
        return;
    }
    // Validation may show its own boxes and may create the directory.
    if (!validateInstallDirectory())
        return;

    // Runs after validation, which may just have created the directory, so the write test looks at
    // the real target.
    if (!checkWritePermission()) {
        const auto answer = QMessageBox::warning(
            this, tr("Permission Warning"),
            tr("You may not have permission to write to the selected directory. Would you like to try to "
               "request elevated permissions?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::No)
            return;
        // Read before the request, because a process that was already privileged goes on with its
        // own run below once requestElevation succeeds.
        const bool wasAdmin = PlatformUtils::isAdmin();
        if (!requestElevation()) {
            QMessageBox::critical(this, tr("Permission Error"),
                                  tr("Failed to obtain necessary permissions. Please try running the installer "
                                     "as administrator."));
            return;
        }
        if (!wasAdmin) {
            // The elevated copy has installed and the application is quitting: a run of our own
            // would only repeat that work without the rights it lacked.
            qDebug() << "InstallerWindow: elevated installer finished, closing";
            BaseDialogWithBanner::accept();
            return;
        }
    }

    // Read again because a relative or tilde text may resolve differently only through
    // installDirectory, and the manager must get the same path that was validated.
    const QString dir = installDirectory();
    // The payload is the manager's own choice again: the update flow's check belongs to its run.
    m_installationManager->setDataSourceFactory({});
    // Cleared so that a refusal left from an earlier update run cannot replace this run's failure
    // message in onInstallationCompleted.
    m_updateRefusal.reset();
    m_installationManager->setInstallDir(dir);
    m_installationManager->setCreateDesktopShortcut(m_desktopShortcutCheckBox->isChecked());
    m_installationManager->setCreateStartMenuShortcut(m_startMenuShortcutCheckBox->isChecked());
    m_installationManager->setAddToPath(m_addToPathCheckBox->isChecked());
    // Upgrade settings are only switched on here; an empty package path leaves the manager's own
    // path setting untouched.
    if (m_upgradeMode) {
        m_installationManager->setUpgradeMode(true);
        if (!m_upgradePackagePath.isEmpty())
            m_installationManager->setUpgradePackagePath(m_upgradePackagePath);
    }

    // Only a run that actually started moves the window into the installing state; a refusal to
    // start leaves the options editable for another try.
    if (m_installationManager->startInstallation()) {
        m_installing = true;
        setInstalling(true);
    } else {
        QMessageBox::critical(this, tr("Installation Error"), tr("Failed to start the installation process."));
    }
}

// Returns true for an existing empty directory, an existing non-empty one the user accepts, or one
// just created; each refusal shows its own box.
bool InstallerWindow::validateInstallDirectory()
{
    const QString dir = installDirectory();
    if (dir.isEmpty()) {
        QMessageBox::warning(this, tr("Invalid Directory"), tr("Please enter an installation directory."));
        return false;
    }
    // A relative path would name a different directory for every working directory, and so would
    // the search path entry and the menu entry made from it.
    if (QDir::isRelativePath(dir)) {
        showPlainBox(QMessageBox::Warning, tr("Invalid Directory"),
                     tr("The installation directory \"%1\" is a relative path. Please enter a full path that "
                        "starts with \"/\", or with \"~/\" for a directory in your home directory.")
                         .arg(m_installDirEdit->text().trimmed()));
        return false;
    }

    const QDir directory(dir);
    if (directory.exists()) {
        // Hidden entries are not listed, so a directory holding only dot files counts as empty.
        if (directory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
            return true;
        const auto answer = QMessageBox::question(
            this, tr("Directory Not Empty"),
            tr("The selected directory is not empty. Installing in a non-empty directory may overwrite existing "
               "files.\n\nDo you want to continue?"),
            QMessageBox::Yes | QMessageBox::No);
        return answer != QMessageBox::No;
    }

    // mkpath makes every missing parent too, so a deep new path is accepted in one step, before
    // any run starts.
    if (QDir().mkpath(dir))
        return true;
    QMessageBox::warning(this, tr("Directory Creation Failed"),
                         tr("Failed to create the installation directory. Please select a different location."));
    return false;
}

bool InstallerWindow::checkWritePermission()
{
    return PlatformUtils::checkWritePermission(installDirectory());
}

bool InstallerWindow::requestElevation()
{
    return PlatformUtils::requestElevation(tr("Brackmoor Installation"));
}

// With no run, the button only closes (or waits for a stopping run); during a run it asks first.
void InstallerWindow::onSecondaryButtonClicked()
{
    if (!m_installing) {
        closeUnlessStopping();
        return;
    }
    const auto answer = QMessageBox::question(this, tr("Cancel Installation"),
                                              tr("Are you sure you want to cancel the installation?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Only a Yes cancels: the manager is told to stop, the window goes idle at once, and since
    // m_installing is now false any progress or result the worker still sends is dropped.
    m_installationManager->cancelInstallation();
    m_installing = false;
    setInstalling(false);
    waitForStoppingRun();
}

void InstallerWindow::waitForStoppingRun()
{
    // The flag keeps a second call from overwriting the saved status with the waiting text;
    // without a stopping run there is nothing to wait for.
    if (m_waitingForStop || !m_installationManager->isStopping())
        return;
    m_waitingForStop = true;
    m_statusBeforeStop = statusLabel->text();
    // The primary button stays disabled until onPreviousRunStopped or the overdue timer ends the
    // wait.
    primaryButton->setEnabled(false);
    setStatusText(tr("Waiting for the cancelled installation to stop..."), true);
    m_stopWaitTimer->start();
}

void InstallerWindow::onStoppingRunOverdue()
{
    if (!m_waitingForStop)
        return;
    qWarning() << "InstallerWindow: the cancelled installation has not stopped after" << kStopWaitLimit.count()
               << "ms; closing";
    // The flag is cleared and the base reject called directly: closeUnlessStopping would see the
    // run still stopping and only wait again.
    m_closeWhenStopped = false;
    BaseDialogWithBanner::reject();
}

void InstallerWindow::onPreviousRunStopped()
{
    // A stopped signal with no wait in progress changes nothing.
    if (!m_waitingForStop)
        return;
    m_stopWaitTimer->stop();
    m_waitingForStop = false;
    primaryButton->setEnabled(true);
    // Restores the status text saved when the wait began.
    setStatusText(m_statusBeforeStop, true);
    // std::exchange reads and clears the flag in one step, so a close requested during the wait
    // happens once.
    if (std::exchange(m_closeWhenStopped, false))
        BaseDialogWithBanner::reject();
}

// After a success the close button accepts, so the dialog ends the same way as with Finish.
void InstallerWindow::onCloseButtonClicked()
{
    if (m_installing)
        onSecondaryButtonClicked();
    else if (m_completedSuccessfully)
        accept();
    else
        closeUnlessStopping();
}

void InstallerWindow::onProgressUpdated(int percentage, QString message)
{
    // Reports still queued from a run that was cancelled must not overwrite its result.
    if (!m_installing)
        return;
    setProgressValue(percentage);
    setStatusText(message, true);
}

void InstallerWindow::onInstallationCompleted(bool success, QString message)
{
    // One result per run: anything a cancelled run's worker might still send is dropped.
    if (!m_installing)
        return;
    qDebug() << "InstallerWindow: installation completed:" << success << message;
    // A package that the update flow refused says why, not only that its source failed.
    if (m_updateRefusal) {
        // The refusal's reason replaces the message only on failure and only when it has text; the
        // refusal is cleared either way, so it applies to this one result.
        const QString reason = m_updateRefusal->reason();
        if (!success && !reason.isEmpty())
            message = reason;
        m_updateRefusal.reset();
    }
    // Set before setInstalling so the idle label it picks is Finish after a success.
    m_completedSuccessfully = success;
    m_installing = false;
    setInstalling(false);

    if (success) {
        setStatusText(m_upgradeMode ? tr("Upgrade completed successfully.") : tr("Installation completed successfully."),
                      true);
        setPrimaryButtonText(tr("Finish"));
        setPrimaryButtonVisible(true);
        setSecondaryButtonVisible(false);
        if (m_upgradeMode) {
            // Disabled as well as hidden: the base event filter shows the close button again on a
            // hover over the banner, and a disabled one cannot be clicked.
            closeButton->hide();
            closeButton->setEnabled(false);
        }
        return;
    }

    if (m_upgradeMode) {
        // Close-only mode means the next primary click in upgrade mode closes instead of trying
        // the upgrade again.
        showCloseOnly(tr("Upgrade failed."));
        showPlainBox(QMessageBox::Critical, tr("Upgrade Failed"), tr("Failed to upgrade Brackmoor: %1").arg(message));
        return;
    }
    setStatusText(tr("Installation failed."), true);
    showPlainBox(QMessageBox::Critical, tr("Installation Failed"), tr("Failed to install Brackmoor: %1").arg(message));
}

void InstallerWindow::onBrowseInstallDirClicked()
{
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Select Installation Directory"), m_installDirEdit->text(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // A cancelled file dialog returns an empty string and leaves the edit and the warning as they
    // were.
    if (chosen.isEmpty())
        return;
    m_installDirEdit->setText(chosen);
    // The write test makes a missing directory, which would be another one than that chosen.
    if (PlatformUtils::wouldMakeReplacedName(installDirectory())) {
        m_warningLabel->setText(tr("Warning: A name on this path is not UTF-8 text; Brackmoor cannot be installed here."));
        m_warningLabel->setStyleSheet(QStringLiteral("color: #FF5722;"));
        return;
    }
    // A writable choice clears any earlier warning, including the one about names that are not
    // text.
    if (checkWritePermission()) {
        m_warningLabel->clear();
    } else {
        m_warningLabel->setText(tr("Warning: You may not have permission to write to this directory."));
        m_warningLabel->setStyleSheet(QStringLiteral("color: #FF5722;"));
    }
}

QMessageBox::StandardButton InstallerWindow::showPlainBox(QMessageBox::Icon icon, const QString& title,
                                                          const QString& text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, this);
    // QMessageBox's default format shows text that looks like markup as rich text; plain text
    // shows directory names and worker messages exactly as given.
    box.setTextFormat(Qt::PlainText);
    // exec returns the clicked standard button as an int, converted back here.
    return QMessageBox::StandardButton(box.exec());
}

void InstallerWindow::showCloseOnly(const QString& status)
{
    setStatusText(status, true);
    setProgressVisible(false);
    setPrimaryButtonText(tr("Close"));
    setPrimaryButtonVisible(true);
    setSecondaryButtonVisible(false);
    // Read by onPrimaryButtonClicked only together with m_upgradeMode.
    m_closeOnly = true;
}
