#include "installationmanager.h"

#include "belowroot.h"
#include "filesync.h"
#include "installerdatasource.h"
#include "installlock.h"
#include "installrecord.h"
#include "platformutils.h"
#include "productversion.h"
#include "replacefile.h"
#include "uninstallscript.h"
#include "upgradepackagedatasource.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <cstdlib>

// What the GUI thread and the worker of one run share: the cancellation flag and the condition the
// worker's pauses wait on.
struct InstallationManager::Run {
    std::atomic<bool> cancelled{false};
    // Set by the worker once it reads the configuration no more.
    std::atomic<bool> stepsEnded{false};
    QMutex mutex;
    QWaitCondition wake;

    void cancel()
    {
        QMutexLocker lock(&mutex);
        cancelled = true;
        wake.wakeAll();
    }
};

namespace {

const char kIconResource[] = ":/packagedata/resources/icons/brackmoor.png";
const char kSvgIconResource[] = ":/packagedata/resources/icons/brackmoor.svg";
const char* const kIconSizes[] = {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"};
// The launcher that the desktop-shortcut step writes.
const char kLauncherName[] = "Brackmoor";
const char kLauncherComment[] = "Brackmoor - Secure Git Repository Manager";

QThread* mainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->thread() : QThread::currentThread();
}

void removeBothCases(const QString& path, const QString& lowerCasePath)
{
    for (const QString& candidate : {path, lowerCasePath}) {
        if (QFile::exists(candidate))
            QFile::remove(candidate);
    }
}

// A worker still inside a step uses the manager until it leaves it, its thread may not be destroyed
// while it runs, and what it waits on (a file system that never answers, a program without end)
// cannot be interrupted from here: the process ends instead, and with it the worker and the lock
// of its run, which is released when the process's descriptors close.
[[noreturn]] void endProcessWithStuckWorker()
{
    qWarning() << "The installation thread has not ended; ending the installer";
    std::_Exit(EXIT_FAILURE);
}

// What the Nautilus extension link points to.
QString extensionLibrary(const QString& installDir)
{
    return QFileInfo(QDir(installDir).filePath(QStringLiteral("libnautilus_ext.so"))).absoluteFilePath();
}

} // namespace

InstallationManager::InstallationManager(QObject* parent)
    : QObject(parent)
    , m_installDir(PlatformUtils::homeDirectory() + QStringLiteral("/Brackmoor"))
    , m_relay(std::make_unique<QObject>())
{
}

InstallationManager::~InstallationManager()
{
    // Qt moves an object only from its own thread, so this works only when the destructor runs in
    // the worker itself.
    if (QThread::currentThread() == thread() && thread() != mainThread())
        moveToThread(mainThread());
    if (m_run)
        m_run->cancel();
    stopWorkerThread(3000);
    cleanup();
    delete m_dataSource;
    m_dataSource = nullptr;
    // The relay goes last with the reports still queued to it, after the worker can post no more.
    m_relay.reset();
}

void InstallationManager::setInstallDir(const QString& dir)
{
    if (refuseConfigurationChange("setInstallDir"))
        return;
    m_installDir = dir;
}

void InstallationManager::setCreateDesktopShortcut(bool create)
{
    if (refuseConfigurationChange("setCreateDesktopShortcut"))
        return;
    m_createDesktopShortcut = create;
}

void InstallationManager::setCreateStartMenuShortcut(bool create)
{
    if (refuseConfigurationChange("setCreateStartMenuShortcut"))
        return;
    m_createStartMenuShortcut = create;
}

void InstallationManager::setAddToPath(bool add)
{
    if (refuseConfigurationChange("setAddToPath"))
        return;
    m_addToPath = add;
}

void InstallationManager::setUpgradeMode(bool upgrade)
{
    if (refuseConfigurationChange("setUpgradeMode"))
        return;
    m_upgradeMode = upgrade;
}

void InstallationManager::setUpgradePackagePath(const QString& path)
{
    if (refuseConfigurationChange("setUpgradePackagePath"))
        return;
    m_upgradePackagePath = path;
}

QString InstallationManager::installDir() const
{
    return m_installDir;
}

void InstallationManager::setDataSourceFactory(DataSourceFactory factory)
{
    if (refuseConfigurationChange("setDataSourceFactory"))
        return;
    m_dataSourceFactory = std::move(factory);
}

bool InstallationManager::startInstallation()
{
    if (m_installing)
        return false;
    // Below an empty home the icons and entries would land in the file system's root. A home whose
    // name is no text is refused by the run, which says so.
    if (PlatformUtils::homeDirectoryName().isEmpty()) {
        qWarning() << "No home directory found; not starting an installation";
        return false;
    }
    if (m_workerThread) {
        // The worker of a cancelled run may be stuck in a step for long; waiting for it here
        // would freeze the window, so the caller is told to try again after stopped().
        if (isStopping()) {
            qWarning() << "The previous installation is still stopping; not starting a new one";
            return false;
        }
        // Past its steps the worker only hands the manager back to the main thread and ends.
        m_workerThread->wait();
        delete m_workerThread;
        m_workerThread = nullptr;
    }

    m_installing = true;
    const auto run = std::make_shared<Run>();
    m_run = run;
    QThread* thread = new QThread;
    m_workerThread = thread;
    moveToThread(thread);
    connect(thread, &QThread::started, this, [this, run, thread] { runInstallationSteps(run, thread); });
    thread->start();
    return true;
}

void InstallationManager::cancelInstallation()
{
    if (!m_installing)
        return;
    if (m_run)
        m_run->cancel();
    if (m_workerThread && m_workerThread->isRunning()) {
        m_workerThread->requestInterruption();
        m_workerThread->quit();
        m_workerThread->wait(1000);
    }
    cleanup();
    m_installing = false;
    emit installationCompleted(false, tr("Installation was cancelled."));
}

bool InstallationManager::restartExplorer()
{
    return true;
}

bool InstallationManager::isStopping() const
{
    return !m_installing && m_run && !m_run->stepsEnded;
}

bool InstallationManager::refuseConfigurationChange(const char* what) const
{
    if (!m_run || m_run->stepsEnded)
        return false;
    qWarning() << "Configuration change refused while an installation is running or stopping:" << what;
    return true;
}

void InstallationManager::stopWorkerThread(int waitMilliseconds)
{
    if (!m_workerThread)
        return;
    if (m_workerThread->isRunning()) {
        m_workerThread->requestInterruption();
        m_workerThread->quit();
        if (!m_workerThread->wait(waitMilliseconds))
            endProcessWithStuckWorker();
    }
    m_workerThread->wait();
    delete m_workerThread;
    m_workerThread = nullptr;
}

void InstallationManager::runInstallationSteps(const std::shared_ptr<Run>& run, QThread* thread)
{
    m_workerRun = run;
    bool success = false;
    QString resultText;
    bool cancelled = false;
    bool synced = false;
    // Held from the directory's creation until the record's digests are kept.
    InstallLock lock;
    try {
        checkpoint();
        reportProgress(0, tr("Starting installation..."));

        checkpoint();
        reportProgress(5, tr("Creating directories..."));
        if (const QString refusal = nameNotTextRefusal(m_installDir, m_createDesktopShortcut && !m_upgradeMode);
            !refusal.isEmpty())
            throw refusal;
        if (!createInstallDirectory())
            throw tr("Failed to create installation directories.");
        switch (lock.acquire(m_installDir)) {
        case InstallLock::Result::Held:
            break;
        case InstallLock::Result::Busy:
            throw tr("Another installation into %1 is in progress. Please wait until it has finished and try again.")
                .arg(m_installDir);
        case InstallLock::Result::Unwritable:
            // Nothing of this run can land there, so nothing of another run's record can be lost.
            qWarning() << "The installation directory takes no new file; going on without its lock:" << m_installDir;
            break;
        case InstallLock::Result::Refused:
            throw lock.errorString();
        case InstallLock::Result::Failed:
            throw tr("Failed to create installation directories.");
        }

        checkpoint();
        reportProgress(10, tr("Initializing data source..."));
        delete m_dataSource;
        m_dataSource = nullptr;
        m_dataSource = createDataSource();
        if (!m_dataSource)
            throw tr("Failed to create data source.");
        if (!m_dataSource->initialize(m_upgradePackagePath))
            throw tr("Failed to initialize data source.");

        if (m_upgradeMode) {
            checkpoint();
            m_currentVersion = getInstalledVersion();
            m_newVersion = m_dataSource->version();
            m_releaseNotes = m_dataSource->description();
            reportProgress(15, tr("Upgrading from version %1 to %2...").arg(m_currentVersion, m_newVersion));
        }

        checkpoint();
        reportProgress(20, tr("Extracting files..."));
        if (!extractFilesFromDataSource(m_dataSource))
            throw tr("Failed to extract installation files.");

        checkpoint();
        reportProgress(60, tr("Performing platform-specific tasks..."));
        if (!performPlatformSpecificTasks())
            throw tr("Failed to perform platform-specific installation tasks.");

        if (m_upgradeMode) {
            checkpoint();
            reportProgress(75, tr("Skipping shortcut creation in upgrade mode..."));
        } else {
            if (m_createDesktopShortcut) {
                checkpoint();
                reportProgress(70, tr("Creating desktop shortcuts..."));
                if (!createDesktopShortcuts())
                    throw tr("Failed to create desktop shortcuts.");
            }
            if (m_createStartMenuShortcut) {
                checkpoint();
                reportProgress(75, tr("Creating start menu shortcuts..."));
                if (!createStartMenuShortcuts())
                    throw tr("Failed to create start menu shortcuts.");
            }
        }

        if (m_addToPath) {
            checkpoint();
            reportProgress(80, tr("Updating environment variables..."));
            // PATH has no quoting, so such a directory would become two entries.
            if (m_installDir.contains(QLatin1Char(':')))
                throw tr("The installation directory %1 contains \":\", which the search path (PATH) cannot hold, "
                         "so it was not added to it. Everything else has been installed.")
                    .arg(m_installDir);
            if (!addToPath())
                throw tr("Failed to update environment variables.");
        }

        checkpoint();
        reportProgress(90, tr("Cleaning up..."));
        cleanup();

        // Nothing is called installed while it may still be lost with the page cache.
        synced = true;
        if (!syncInstalledFiles())
            throw tr("Failed to extract installation files.");

        checkpoint();
        reportProgress(100, tr("Installation completed successfully."));
        resultText = tr("Brackmoor has been successfully installed to %1.").arg(m_installDir);
        success = true;
    } catch (const QString& failure) {
        resultText = failure;
    } catch (const Cancelled&) {
        cancelled = true;
    }

    // A run that ended early has what it wrote on the disk too before its record is trusted.
    if (!synced)
        syncInstalledFiles();
    // Once per run, whatever its end, so that a later run of the installer knows the record.
    m_installRecord.keepDigests();
    lock.release();
    run->stepsEnded = true;
    // Read after stepsEnded: a cancellation that saw the run still stopping is seen here.
    if (run->cancelled) {
        QMetaObject::invokeMethod(
            m_relay.get(), [this] { emit stopped(); }, Qt::QueuedConnection);
    }
    if (!cancelled)
        reportCompletion(run, success, resultText);
    m_workerRun.reset();
    // The last touch of the manager in this thread: from here on it belongs to the main thread
    // again, and the GUI thread may start the next run as soon as this thread has ended.
    moveToThread(mainThread());
    thread->quit();
}

void InstallationManager::reportProgress(int percentage, const QString& message)
{
    const std::shared_ptr<Run> run = m_workerRun;
    if (!run) {
        emit progressUpdated(percentage, message);
        return;
    }
    if (run->cancelled)
        return;
    QMetaObject::invokeMethod(
        m_relay.get(),
        [this, run, percentage, message] {
            if (!run->cancelled)
                emit progressUpdated(percentage, message);
        },
        Qt::QueuedConnection);
}

void InstallationManager::reportCompletion(const std::shared_ptr<Run>& run, bool success, const QString& message)
{
    QMetaObject::invokeMethod(
        m_relay.get(),
        [this, run, success, message] {
            // A cancellation that came first has reported the run already.
            if (run->cancelled)
                return;
            run->cancelled = true;
            m_installing = false;
            emit installationCompleted(success, message);
        },
        Qt::QueuedConnection);
}

void InstallationManager::checkpoint() const
{
    if (m_workerRun && m_workerRun->cancelled)
        throw Cancelled{};
}

void InstallationManager::pause(int milliseconds) const
{
    if (!m_workerRun) {
        QThread::msleep(milliseconds);
        return;
    }
    Run& run = *m_workerRun;
    {
        QMutexLocker lock(&run.mutex);
        const QDeadlineTimer deadline(milliseconds);
        while (!run.cancelled && !deadline.hasExpired())
            run.wake.wait(&run.mutex, deadline);
    }
    checkpoint();
}

void InstallationManager::onProcessFinished(int exitCode, QProcess::ExitStatus /*exitStatus*/)
{
    if (exitCode != 0)
        qDebug() << "Process error:" << (m_process ? m_process->readAllStandardError() : QByteArray());
}

void InstallationManager::onProcessError(QProcess::ProcessError /*error*/)
{
    qDebug() << "Process error:" << (m_process ? m_process->readAllStandardError() : QByteArray());
}

bool InstallationManager::createInstallDirectory()
{
    QDir dir(m_installDir);
    if (dir.exists())
        return true;
    return dir.mkpath(QStringLiteral("."));
}

DataSource* InstallationManager::createDataSource()
{
    if (m_dataSourceFactory)
        return m_dataSourceFactory(m_upgradeMode);
    if (m_upgradeMode)
        return new UpgradePackageDataSource;
    return new InstallerDataSource;
}

QString InstallationManager::getInstalledVersion()
{
    return ProductVersion::installed();
}

QString InstallationManager::nameNotTextRefusal(const QString& installDir, bool desktopShortcut)
{
    if (const auto name = PlatformUtils::userDirectoryNotText(desktopShortcut)) {
        QString directory;
        switch (name->directory) {
        case PlatformUtils::UserDirectory::Home:
            directory = tr("your home directory");
            break;
        case PlatformUtils::UserDirectory::Data:
            directory = tr("the directory that %1 names").arg(QStringLiteral("XDG_DATA_HOME"));
            break;
        case PlatformUtils::UserDirectory::Config:
            directory = tr("the directory that %1 names").arg(QStringLiteral("XDG_CONFIG_HOME"));
            break;
        case PlatformUtils::UserDirectory::Desktop:
            directory = tr("your desktop directory");
            break;
        }
        return tr("Brackmoor cannot be installed: the name of %1, \"%2\", is not UTF-8 text. The installer would "
                  "write to another directory instead, so it has installed nothing. Please use a directory whose "
                  "name is UTF-8 text.")
            .arg(directory, name->shown);
    }
    if (PlatformUtils::wouldMakeReplacedName(installDir))
        return tr("Brackmoor cannot be installed into \"%1\": a directory on that path has a name that is not UTF-8 "
                  "text, and the installer would create another directory in its place. Please choose a directory "
                  "whose name is UTF-8 text.")
            .arg(installDir);
    return QString();
}

bool InstallationManager::installIcons()
{
    const QString home = PlatformUtils::homeDirectory();
    const QString themeBase = home + QStringLiteral("/.local/share/icons/hicolor");
    const QString pixmapsDir = home + QStringLiteral("/.local/share/pixmaps");
    const QDir installDir(m_installDir);
    BelowRoot installRoot(m_installDir);
    QList<InstallRecord::File> recorded;
    // An icon that cannot be written whole is left out, not cut short; the step goes on without it.
    const auto installInDirectory = [&](const QString& name, const QByteArray& bytes, const char* logText,
                                        const char* failureText) {
        const QString path = installDir.filePath(name);
        if (installRoot.writeFile(name.toUtf8(), bytes) != BelowRoot::Outcome::Done) {
            qWarning() << failureText << path;
            return;
        }
        qDebug() << logText << path;
        InstallRecord::File file{name};
        if (InstallRecord::readContent(installRoot, name, &file))
            recorded << file;
    };

    for (const char* size : kIconSizes)
        QDir().mkpath(themeBase + QLatin1Char('/') + QLatin1String(size) + QStringLiteral("/apps"));

    QFile resource(QString::fromLatin1(kIconResource));
    if (!resource.open(QIODevice::ReadOnly)) {
        qWarning() << "Failed to open icon resource file";
    } else {
        const QByteArray bytes = resource.readAll();
        resource.close();
        for (const char* size : kIconSizes) {
            const QString path = themeBase + QLatin1Char('/') + QLatin1String(size) + QStringLiteral("/apps/brackmoor.png");
            if (replaceFile(path, bytes))
                qDebug() << "Installed icon to:" << path;
            else
                qWarning() << "Failed to write icon to:" << path;
        }
        QDir().mkpath(pixmapsDir);
        const QString pixmapsIcon = pixmapsDir + QStringLiteral("/brackmoor.png");
        if (replaceFile(pixmapsIcon, bytes))
            qDebug() << "Installed icon to pixmaps directory:" << pixmapsIcon;
        else
            qWarning() << "Failed to write icon to:" << pixmapsIcon;
        installInDirectory(QStringLiteral("brackmoor.png"), bytes, "Installed icon to application directory:",
                           "Failed to write icon to:");
    }

    const QString scalableDir = themeBase + QStringLiteral("/scalable/apps");
    QDir().mkpath(scalableDir);
    QFile svg(QString::fromLatin1(kSvgIconResource));
    if (svg.exists() && svg.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = svg.readAll();
        svg.close();
        const QString scalableIcon = scalableDir + QStringLiteral("/brackmoor.svg");
        if (!replaceFile(scalableIcon, bytes)) {
            qWarning() << "Failed to write SVG icon to:" << scalableIcon;
        } else {
            qDebug() << "Installed SVG icon to:" << scalableIcon;
            const QString pixmapsSvg = home + QStringLiteral("/.local/share/pixmaps/brackmoor.svg");
            if (replaceFile(pixmapsSvg, bytes))
                qDebug() << "Installed SVG icon to pixmaps directory:" << pixmapsSvg;
            else
                qWarning() << "Failed to write SVG icon to:" << pixmapsSvg;
            installInDirectory(QStringLiteral("brackmoor.svg"), bytes, "Installed SVG icon to application directory:",
                               "Failed to write SVG icon to:");
        }
    }
    return m_installRecord.add(m_installDir, recorded, {});
}

bool InstallationManager::performPlatformSpecificTasks()
{
    const QString home = PlatformUtils::homeDirectory();
    if (home.isEmpty()) {
        qWarning() << "No home directory found for the desktop integration";
        return false;
    }
    const QString applicationsDir = home + QStringLiteral("/.local/share/applications");
    const QDir installDir(m_installDir);

    QDir().mkpath(applicationsDir);
    // Without the record the uninstall script could not remove the icon beside the programs.
    if (!installIcons())
        return false;

    PlatformUtils::runDesktopTool(QStringLiteral("gtk-update-icon-cache"),
                                  {QStringLiteral("-f"), QStringLiteral("-t"),
                                   home + QStringLiteral("/.local/share/icons/hicolor")});
    // The external programs may take long; a cancellation stops the step right after them.
    checkpoint();
    PlatformUtils::runDesktopTool(QStringLiteral("update-desktop-database"), {applicationsDir});
    checkpoint();

    const QString entryPath = applicationsDir + QStringLiteral("/Brackmoor.desktop");
    removeBothCases(entryPath, applicationsDir + QStringLiteral("/brackmoor.desktop"));
    const QString appIcon = installDir.filePath(QStringLiteral("brackmoor.png"));
    PlatformUtils::DesktopEntry entry;
    entry.name = QStringLiteral("Brackmoor");
    entry.comment = QStringLiteral("Secure Git Repository Manager");
    entry.execPath = installDir.filePath(QStringLiteral("Brackmoor"));
    entry.icon = QFile::exists(appIcon) ? QFileInfo(appIcon).absoluteFilePath() : QStringLiteral("brackmoor");
    if (!PlatformUtils::writeDesktopEntry(entryPath, entry)) {
        qWarning() << "Failed to create desktop file at" << entryPath;
        return false;
    }

    const QString desktopDir = home + QStringLiteral("/Desktop");
    const QString desktopCopy = desktopDir + QStringLiteral("/Brackmoor.desktop");
    removeBothCases(desktopCopy, desktopDir + QStringLiteral("/brackmoor.desktop"));
    // The desktop directory is the user's to make; only a copy that fails in it is worth a word.
    if (!replaceFile(desktopCopy, PlatformUtils::desktopEntryText(entry), kExecutablePermissions)
        && QFileInfo(desktopDir).isDir())
        qWarning() << "Failed to copy desktop file to" << desktopCopy;

    const QString extensionDir = PlatformUtils::nautilusExtensionDir();
    QDir().mkpath(extensionDir);
    const QString library = installDir.filePath(QStringLiteral("libnautilus_ext.so"));
    if (QFile::exists(library)) {
        const QString link = extensionDir + QStringLiteral("/libnautilus_ext.so");
        const QFileInfo existing(link);
        if (existing.exists() || existing.isSymLink())
            QFile::remove(link);
        if (!QFile::link(extensionLibrary(m_installDir), link))
            qDebug() << "Failed to link Nautilus extension";
    } else {
        qDebug() << "Nautilus extension not found at" << library;
    }

    const QString scriptPath = installDir.filePath(QStringLiteral("uninstall.sh"));
    // The launcher is written later in the run; the script knows both forms an entry may have here.
    const QByteArray launcher = PlatformUtils::desktopEntryText(PlatformUtils::launcherEntry(
        entry.execPath, QString::fromLatin1(kLauncherName), QString::fromLatin1(kLauncherComment)));
    if (!writeUninstallScript(scriptPath, {PlatformUtils::desktopEntryText(entry), launcher})) {
        qWarning() << "Failed to create uninstaller script at" << scriptPath;
        return false;
    }
    return true;
}

bool InstallationManager::writeUninstallScript(const QString& scriptPath, const QList<QByteArray>& desktopEntries)
{
    BelowRoot installRoot(m_installDir);
    UninstallScript script;
    script.installDir = m_installDir;
    script.contents = m_installRecord.read(m_installDir);
    script.record = InstallRecord::File{InstallRecord::fileName()};
    if (!InstallRecord::readContent(installRoot, InstallRecord::fileName(), &script.record))
        script.record = InstallRecord::File{InstallRecord::fileName()};
    script.recordDigestPath = InstallRecord::digestPath(m_installDir);
    script.scriptName = QFileInfo(scriptPath).fileName();
    script.extensionDir = PlatformUtils::nautilusExtensionDir();
    script.extensionLibrary = extensionLibrary(m_installDir);
    script.desktopEntries = desktopEntries;
    const QByteArray text = uninstallScriptText(script);
    return !text.isEmpty()
           && installRoot.writeFile(QFile::encodeName(script.scriptName), text, kExecutablePermissions)
                  == BelowRoot::Outcome::Done;
}

bool InstallationManager::createDesktopShortcuts()
{
    if (!m_createDesktopShortcut)
        return true;
    // A fresh account may have no desktop yet; the shortcut is a convenience beside a program that
    // is installed and usable, so its absence fails nothing.
    const QString desktopDir = PlatformUtils::desktopDirectory();
    if (!QFileInfo(desktopDir).isDir()) {
        qWarning() << "No desktop directory, so no desktop shortcut:" << desktopDir;
        return true;
    }
    return PlatformUtils::createDesktopShortcut(QDir(m_installDir).filePath(QStringLiteral("Brackmoor")),
                                                QString::fromLatin1(kLauncherName),
                                                QString::fromLatin1(kLauncherComment));
}

bool InstallationManager::createStartMenuShortcuts()
{
    // The platform step has written the application-menu entry already.
    return true;
}

bool InstallationManager::addToPath()
{
    return PlatformUtils::addToPath(m_installDir);
}

void InstallationManager::cleanup()
{
    QMutexLocker lock(&m_tempFilesMutex);
    for (const QString& file : std::as_const(m_tempFiles))
        QFile::remove(file);
    m_tempFiles.clear();
}

bool InstallationManager::syncInstalledFiles()
{
    return syncFileSystems({m_installDir, PlatformUtils::homeDirectory()});
}
