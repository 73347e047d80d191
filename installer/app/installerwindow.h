#pragma once

#include "announcedupdatesource.h"
#include "basedialogwithbanner.h"
#include "packageverifier.h"

#include <QByteArray>
#include <QMessageBox>
#include <QString>
#include <QTranslator>

#include <chrono>
#include <memory>

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTemporaryDir;
class QTimer;
class QVBoxLayout;
class InstallationManager;
class UpdateChecker;
class UpdateDownload;

// The installer's only window: directory and options, the run with its progress, and the result.
class InstallerWindow : public BaseDialogWithBanner {
    Q_OBJECT

public:
    explicit InstallerWindow(int width = 500, int height = 450, QWidget* parent = nullptr);
    ~InstallerWindow() override;

    // Escape and the window manager's close end up here; during a run they ask the cancel
    // question instead of closing.
    void reject() override;

    // Whether this window's own latest run installed, however the window was closed afterwards.
    bool installationSucceeded() const;

protected:
    void loadTranslation() override;
    void onCloseButtonClicked() override;
    void onPrimaryButtonClicked() override;
    void onSecondaryButtonClicked() override;

private slots:
    void onBrowseInstallDirClicked();
    void onCheckForUpdatesClicked();
    void onProgressUpdated(int percentage, QString message);
    void onInstallationCompleted(bool success, QString message);
    void onUpdateCheckCompleted(bool updateAvailable, QString updateInfo);
    void onUpdateCheckFailed(QString errorMessage);

private:
    void createOptionsGroup();
    void setInstalling(bool installing);
    // The directory edit's text without surrounding white space and with a leading "~" for the home
    // directory: the one path that is checked, tested and installed into.
    QString installDirectory() const;
    bool validateInstallDirectory();
    bool checkWritePermission();
    bool requestElevation();
    // Boxes that carry versions, notes, addresses, paths and error strings from outside show them as text.
    QMessageBox::StandardButton showPlainBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    // The failures of the update flow all end the same way: status text, no progress, "Close".
    void showCloseOnly(const QString& status);
    // While a cancelled run's worker is still inside a step, Install waits for it, disabled, and
    // the status line says so; the manager's stopped() brings the idle state back.
    void waitForStoppingRun();
    void onPreviousRunStopped();
    // A worker not back after kStopWaitLimit may never come back, and the window can do nothing
    // more while it is away: it closes, and the process ends with the manager.
    void onStoppingRunOverdue();
    // Every way of closing an idle window: while a cancelled run's worker stops, the window stays
    // up with the waiting text and closes once it has stopped.
    void closeUnlessStopping();

    // The update flow's download runs as a job (installerwindowupdateflow.cpp); the window shows what it reports.
    void startDownload();
    void onDownloadFinished(const QString& packagePath);
    void onDownloadFailed(const QString& status, const QString& message);
    // Keeps a downloaded package's directory for delay, then removes it; the window's end takes it along.
    void keepDownloadDirectory(std::shared_ptr<QTemporaryDir> dir, std::chrono::milliseconds delay);

    QGroupBox* m_optionsGroup = nullptr;
    QVBoxLayout* m_optionsLayout = nullptr;
    QHBoxLayout* m_directoryRow = nullptr;
    QLabel* m_installDirLabel = nullptr;
    QLineEdit* m_installDirEdit = nullptr;
    QPushButton* m_browseDirButton = nullptr;
    QLabel* m_warningLabel = nullptr;
    QCheckBox* m_desktopShortcutCheckBox = nullptr;
    QCheckBox* m_startMenuShortcutCheckBox = nullptr;
    QCheckBox* m_addToPathCheckBox = nullptr;
    InstallationManager* m_installationManager = nullptr;
    UpdateChecker* m_updateChecker = nullptr;
    bool m_installing = false;
    bool m_completedSuccessfully = false;
    bool m_upgradeMode = false;
    bool m_closeOnly = false;
    QString m_upgradePackagePath;
    QTranslator m_translator;
    bool m_waitingForStop = false;
    QString m_statusBeforeStop;
    bool m_closeWhenStopped = false;
    QTimer* m_stopWaitTimer = nullptr;
    static constexpr std::chrono::milliseconds kStopWaitLimit{3000};

    UpdateDownload* m_download = nullptr;
    // Without a run that reads it, a downloaded package goes this long after the download ended.
    std::chrono::milliseconds m_downloadRemovalDelay{5000};
    // The largest package taken (the build setting) and the time a transfer may go without data.
    qint64 m_maxDownloadSize = BRACKMOOR_MAX_UPDATE_SIZE;
    std::chrono::milliseconds m_transferTimeout{60000};
    // The key packages are verified with: the build's own; the update flow's tests put theirs in.
    QByteArray m_updatePublicKey = PackageVerifier::builtInPublicKey();
    // Why the running upgrade's package was refused, once it has been: shown in place of the step's
    // general failure.
    std::shared_ptr<AnnouncedUpdateSource::Refusal> m_updateRefusal;

    friend class TestUpdateFlow;
};
