#include "installerwindow.h"

#include "announcedupdatesource.h"
#include "installationmanager.h"
#include "installerdatasource.h"
#include "updatechecker.h"
#include "updatedownload.h"
#include "upgradepackagedatasource.h"

#include <QDebug>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <utility>

// Update flow. Nothing in the installer starts a check; the window only answers the checker. A
// package found by an automatic check is downloaded over HTTPS, verified against its detached
// signature and the build's public key, and only then installed by the manager in upgrade mode.

void InstallerWindow::onCheckForUpdatesClicked()
{
    setStatusText(tr("Checking for updates..."), true);
    setProgressVisible(true);
    setProgressValue(10);
    setPrimaryButtonVisible(false);
    setSecondaryButtonVisible(false);
    m_updateChecker->checkForUpdates();
}

void InstallerWindow::onUpdateCheckCompleted(bool updateAvailable, QString updateInfo)
{
    const bool automatic = m_upgradeMode && progressBar->isVisible()
                           && statusLabel->text() == tr("Checking for updates...");
    if (automatic) {
        if (updateAvailable)
            startDownload();
        else
            showCloseOnly(tr("You are already using the latest version."));
        return;
    }

    if (updateAvailable) {
        const auto answer = showPlainBox(
            QMessageBox::Question, tr("Update Available"),
            tr("A new version is available: %1\n\nWould you like to download it now?").arg(updateInfo),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            const QUrl download = m_updateChecker->downloadUrl();
            QDesktopServices::openUrl(download.isValid() ? download : QUrl(QStringLiteral(BRACKMOOR_RELEASE_PAGE)));
        }
        return;
    }

    setStatusText(tr("You are already using the latest version."), true);
    QMessageBox::information(this, tr("No Updates Available"),
                             tr("You are already using the latest version of Brackmoor."));
}

void InstallerWindow::onUpdateCheckFailed(QString errorMessage)
{
    qDebug() << "InstallerWindow: update check failed:" << errorMessage;
    setStatusText(tr("Update check failed. Please check your network connection."), true);
    setProgressVisible(false);
    if (m_upgradeMode) {
        setPrimaryButtonText(tr("Close"));
        setPrimaryButtonVisible(true);
        setSecondaryButtonVisible(false);
        m_closeOnly = true;
    }
}

void InstallerWindow::startDownload()
{
    setStatusText(tr("New version %1 available. Downloading...").arg(m_updateChecker->latestVersion()), true);
    setProgressValue(20);

    auto* download = new UpdateDownload(m_updateChecker->downloadUrl(), this);
    download->setMaxSize(m_maxDownloadSize);
    download->setTransferTimeout(m_transferTimeout);
    download->setPublicKey(m_updatePublicKey);
    connect(download, &UpdateDownload::progress, this, [this](int percent) { setProgressValue(percent); });
    connect(download, &UpdateDownload::finished, this, &InstallerWindow::onDownloadFinished);
    connect(download, &UpdateDownload::failed, this, &InstallerWindow::onDownloadFailed);
    m_download = download;
    download->start();
}

void InstallerWindow::onDownloadFailed(const QString& status, const QString& message)
{
    // Deleted once control is back in this loop, not inside the box's own.
    UpdateDownload* download = std::exchange(m_download, nullptr);
    std::shared_ptr<QTemporaryDir> dir = download->takeDirectory();
    download->deleteLater();
    showCloseOnly(status);
    keepDownloadDirectory(std::move(dir), m_downloadRemovalDelay);
    if (!message.isEmpty())
        showPlainBox(QMessageBox::Critical, tr("Download Error"), message);
}

void InstallerWindow::onDownloadFinished(const QString& packagePath)
{
    UpdateDownload* download = std::exchange(m_download, nullptr);
    std::shared_ptr<QTemporaryDir> dir = download->takeDirectory();
    // The file that was verified, open: the run unpacks it, never what the path leads to by then.
    std::shared_ptr<const OwnedFd> package = download->takePackage();
    download->deleteLater();

    setStatusText(tr("Download completed. Starting upgrade..."), true);
    setProgressValue(60);
    // The signature tells who made the package, not which release it is: the run installs it only
    // as the announced version, over an older one.
    const QString announced = m_updateChecker->latestVersion();
    const auto refusal = std::make_shared<AnnouncedUpdateSource::Refusal>();
    m_installationManager->setDataSourceFactory([announced, refusal, package](bool upgrade) -> DataSource* {
        if (!upgrade)
            return new InstallerDataSource;
        return new AnnouncedUpdateSource(std::make_unique<UpgradePackageDataSource>(package), announced, refusal);
    });
    m_updateRefusal = refusal;
    m_installationManager->setUpgradeMode(true);
    m_installationManager->setUpgradePackagePath(packagePath);
    if (!m_installationManager->startInstallation()) {
        showCloseOnly(tr("Failed to start the upgrade process."));
        m_updateRefusal.reset();
        keepDownloadDirectory(std::move(dir), m_downloadRemovalDelay);
        QMessageBox::critical(this, tr("Upgrade Error"), tr("Failed to start the upgrade process."));
        return;
    }
    m_installing = true;
    setInstalling(true);
    // The worker reads the package until the run ends; its result, or its cancellation, frees it.
    connect(m_installationManager, &InstallationManager::installationCompleted, this,
            [dir](bool, const QString&) { Q_UNUSED(dir) }, Qt::SingleShotConnection);
}

void InstallerWindow::keepDownloadDirectory(std::shared_ptr<QTemporaryDir> dir, std::chrono::milliseconds delay)
{
    if (!dir || delay.count() <= 0)
        return;
    // A child timer, so that the window's end takes the directory along at once.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [timer, dir]() mutable {
        dir.reset();
        timer->deleteLater();
    });
    timer->start(delay);
}
