#pragma once

#include "installrecord.h"

#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class DataSource;
class QThread;

// Runs one installation at a time in a worker thread of its own and reports every step through
// progressUpdated and the outcome through installationCompleted.
//
// Every signal is emitted in the thread the manager was created in (the GUI thread): the worker
// hands each report over through the event queue, and a report of a run that has been cancelled is
// dropped there, so that a receiver never sees anything after the cancellation's own result.
//
// A run is running from startInstallation until it reports its result; cancelInstallation makes
// it cancelled, reported at once; while the worker of a cancelled run is still inside a step it is
// stopping (isStopping), and once that worker has left its steps it is stopped (stopped()). The GUI
// thread owns m_run, m_workerThread, m_relay and the configuration while no worker reads it; the
// worker owns m_workerRun, the data source, the versions and the install record during its run,
// and the manager object itself lives in the worker's thread until the worker hands it back. Both
// share only the Run (its flags and the condition its pauses wait on) and m_tempFiles, under its
// mutex.
class InstallationManager : public QObject {
    Q_OBJECT

public:
    // Makes the data source of each run; tests and tools put their own payload in with it.
    using DataSourceFactory = std::function<DataSource*(bool upgradeMode)>;

    explicit InstallationManager(QObject* parent = nullptr);
    // Cancels a run in progress and waits for its worker up to three seconds; a worker still
    // inside its step after that ends the whole process (exit code 1), since neither it nor the
    // manager it uses can be taken down while it runs.
    ~InstallationManager() override;

    void setInstallDir(const QString& dir);
    void setCreateDesktopShortcut(bool create);
    void setCreateStartMenuShortcut(bool create);
    void setAddToPath(bool add);
    void setUpgradeMode(bool upgrade);
    void setUpgradePackagePath(const QString& path);
    QString installDir() const;
    // Replaces the built-in choice of data source for later runs; an empty factory restores it.
    void setDataSourceFactory(DataSourceFactory factory);

    // False while a run is in progress or while the worker of a cancelled run is still inside a
    // step; it never waits for that worker.
    bool startInstallation();
    // Stops the run in progress at its next check point and reports it as cancelled, before
    // returning; nothing of that run is reported afterwards.
    void cancelInstallation();
    bool restartExplorer();
    // A cancelled run's worker is still inside a step: until stopped() the setters change nothing
    // (the worker still reads the configuration) and startInstallation refuses.
    bool isStopping() const;

    // The product version recorded in the user's settings file, without a leading "v".
    static QString getInstalledVersion();
    // Why nothing may be installed into installDir because a directory name is no text (Qt would
    // make another directory of it): one of the user's own (the desktop's only with desktopShortcut)
    // or one that making installDir would make. Empty when there is none; the text is for the user.
    static QString nameNotTextRefusal(const QString& installDir, bool desktopShortcut);

signals:
    void progressUpdated(int percentage, QString message);
    void installationCompleted(bool success, QString message);
    // The worker of a cancelled run has left its steps; emitted in the manager's own thread.
    void stopped();

private slots:
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onProcessError(QProcess::ProcessError error);

protected:
    // The step operations, each usable on its own from the thread that owns the manager.
    bool createInstallDirectory();
    DataSource* createDataSource();
    bool extractFilesFromDataSource(DataSource* source);
    bool performPlatformSpecificTasks();
    bool createDesktopShortcuts();
    bool createStartMenuShortcuts();
    bool addToPath();
    void cleanup();
    // Writes what the run put into the installation directory and below the home directory back to
    // the disk; false when a file system reports that some of it could not be stored.
    bool syncInstalledFiles();
    bool terminateRunningProcesses();
    bool copyDirectory(const QString& sourceDir, const QString& destDir);

    // Which payload names get rwxr-xr-x after the copy.
    static bool isExecutableName(const QString& relativePath);

private:
    struct Run;
    struct Cancelled {};

    void runInstallationSteps(const std::shared_ptr<Run>& run, QThread* thread);
    void reportProgress(int percentage, const QString& message);
    void reportCompletion(const std::shared_ptr<Run>& run, bool success, const QString& message);
    // Throws Cancelled when the current run has been cancelled.
    void checkpoint() const;
    // Waits the given time unless the current run is cancelled first; then throws Cancelled.
    void pause(int milliseconds) const;
    // False only when the record of the installed icons cannot be written.
    bool installIcons();
    // desktopEntries: each desktop entry of this installation as written, for the script to know it by.
    bool writeUninstallScript(const QString& scriptPath, const QList<QByteArray>& desktopEntries);
    void stopWorkerThread(int waitMilliseconds);
    // True, with a warning, while a worker may still read the configuration.
    bool refuseConfigurationChange(const char* what) const;

    QString m_installDir;
    bool m_createDesktopShortcut = true;
    bool m_createStartMenuShortcut = true;
    bool m_addToPath = true;
    std::atomic<bool> m_installing{false};
    bool m_needsExplorerRestart = false;
    bool m_upgradeMode = false;
    QString m_upgradePackagePath;
    QString m_currentVersion;
    QString m_newVersion;
    QString m_releaseNotes;
    QProcess* m_process = nullptr;
    QThread* m_workerThread = nullptr;
    QStringList m_tempFiles;
    DataSource* m_dataSource = nullptr;

    QMutex m_tempFilesMutex;
    // The records this manager wrote; used by the worker of a run and by the step operations.
    InstallRecord m_installRecord;
    DataSourceFactory m_dataSourceFactory;
    // The latest run, touched by the GUI thread only.
    std::shared_ptr<Run> m_run;
    // The run the worker is executing, touched by the worker only; empty outside a run.
    std::shared_ptr<Run> m_workerRun;
    // Lives in the GUI thread for the whole life of the manager; the worker's reports are queued
    // to it, so they die with it.
    std::unique_ptr<QObject> m_relay;
};
