// The extraction step of the installation manager: the payload into a temporary directory, then
// copied into place, with the stop of running copies that an upgrade needs first.

#include "installationmanager.h"

#include "belowroot.h"
#include "installerdatasource.h"
#include "installrecord.h"
#include "platformutils.h"
#include "replacefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

namespace {

const int kAttempts = 3;
const int kRetryPauseMs = 1000;

// A payload name whose path below the directory meets a symbolic link, the file itself included:
// such a name fails the step before anything is copied. The copy itself goes through directories
// opened without following links, whatever is put there meanwhile.
bool leadsThroughLink(BelowRoot& root, const QString& name)
{
    FileAt at;
    const BelowRoot::Outcome found = root.locate(QFile::encodeName(name), false, &at);
    if (found != BelowRoot::Outcome::ThroughLink && !(found == BelowRoot::Outcome::Done && at.isLink()))
        return false;
    qWarning() << "Refusing a file name that leads through a symbolic link:" << name;
    return true;
}

} // namespace

bool InstallationManager::isExecutableName(const QString& relativePath)
{
    return relativePath.contains(QLatin1String("bkmr")) || relativePath.contains(QLatin1String("Brackmoor"))
           || relativePath.endsWith(QLatin1String(".sh")) || relativePath.endsWith(QLatin1String(".py"))
           || !relativePath.contains(QLatin1Char('.'));
}

bool InstallationManager::extractFilesFromDataSource(DataSource* source)
{
    if (!source)
        return false;

    QStringList files;
    if (m_upgradeMode) {
        reportProgress(22, tr("Terminating running Brackmoor processes..."));
        terminateRunningProcesses();
        if (source->isFullUpdate(m_currentVersion)) {
            files = source->files();
            reportProgress(25, tr("Performing full update..."));
        } else {
            files = source->updatedFiles();
            reportProgress(25, tr("Performing incremental update..."));
        }
    } else {
        files = source->files();
    }

    if (files.isEmpty()) {
        qWarning() << "No files to extract";
        return false;
    }
    // A directory that is not there yet holds no link; it is made right before the copy.
    std::unique_ptr<BelowRoot> root = std::make_unique<BelowRoot>(m_installDir);
    for (const QString& name : files) {
        if (!isSafeName(name)) {
            qWarning() << "Refusing a file name that leaves the installation directory:" << name;
            return false;
        }
        if (root->isOpen() && leadsThroughLink(*root, name))
            return false;
    }

    // Removed on every outcome: after the copy it holds a second name of every installed file.
    QTemporaryDir tempDir;
    if (!tempDir.isValid()) {
        qWarning() << "Failed to create temporary directory for extraction";
        return false;
    }
    const QDir temp(tempDir.path());
    const int count = int(files.size());

    // Whatever got copied is recorded, also when the step fails or is cancelled half-way; only the
    // record of a complete copy decides the step's result.
    QList<InstallRecord::File> installedFiles;
    QStringList createdDirectories;
    // What each temporary file holds, as its source wrote it; unknown for sources that do not say.
    QList<WrittenContent> extracted;
    struct Recorder {
        InstallRecord& record;
        const QString& dir;
        const QList<InstallRecord::File>& files;
        const QStringList& directories;
        bool done = false;
        ~Recorder()
        {
            if (!done)
                record.add(dir, files, directories);
        }
    } recorder{m_installRecord, m_installDir, installedFiles, createdDirectories};

    for (int i = 1; i <= count; ++i) {
        checkpoint();
        const QString& name = files.at(i - 1);
        const QString tempPath = temp.filePath(name);
        const QString tempParent = QFileInfo(tempPath).absolutePath();
        if (!QDir(tempParent).exists() && !QDir(tempParent).mkpath(QStringLiteral("."))) {
            qWarning() << "Failed to create temporary directory:" << tempParent;
            return false;
        }
        WrittenContent content;
        if (!source->extractFileHashed(name, tempPath, &content)) {
            qWarning() << "Failed to extract file to temp directory:" << name << "to" << tempPath;
            return false;
        }
        extracted << content;
        reportProgress(25 + (15 * i) / count,
                       tr("Extracting files to temporary directory (%1 of %2)...").arg(i).arg(count));
    }

    if (!root->isOpen()) {
        QDir().mkpath(m_installDir);
        root = std::make_unique<BelowRoot>(m_installDir);
    }
    if (!root->isOpen()) {
        qWarning() << "Failed to create directory:" << m_installDir;
        return false;
    }
    const QDir destination(m_installDir);
    for (int i = 1; i <= count; ++i) {
        checkpoint();
        const QString& name = files.at(i - 1);
        const QString sourcePath = temp.filePath(name);
        const QString destPath = destination.filePath(name);
        FileAt dest;
        switch (root->locate(QFile::encodeName(name), true, &dest, nullptr, &createdDirectories)) {
        case BelowRoot::Outcome::Done:
            break;
        case BelowRoot::Outcome::ThroughLink:
            qWarning() << "Refusing a file name that leads through a symbolic link:" << name;
            return false;
        case BelowRoot::Outcome::Failed:
            qWarning() << "Failed to create directory:" << QFileInfo(destPath).absolutePath();
            return false;
        }
        if (dest.isLink()) {
            qWarning() << "Refusing a file name that leads through a symbolic link:" << name;
            return false;
        }

        if (dest.exists()) {
            bool removed = false;
            for (int attempt = 1; attempt <= kAttempts && !removed; ++attempt) {
                removed = dest.remove();
                if (!removed) {
                    qWarning() << "Failed to remove existing file on attempt" << attempt << ":" << destPath;
                    pause(kRetryPauseMs);
                }
            }
            if (!removed)
                qWarning() << "Failed to remove existing file after multiple attempts:" << destPath;
        }

        // The mode goes with the file: set on the private copy, it is never set through a name in
        // the installation directory that someone may have swapped meanwhile.
        if (isExecutableName(name))
            QFile::setPermissions(sourcePath, kExecutablePermissions);
        // A known content lets the kernel put the file into place; otherwise the copy takes its
        // digest on the way, and the installed file is never read back for it.
        WrittenContent content = extracted.at(i - 1);
        const bool known = content.isKnown();
        bool copied = false;
        for (int attempt = 1; attempt <= kAttempts && !copied; ++attempt) {
            copied = known ? placeFile(sourcePath, dest) : copyFile(sourcePath, dest, &content);
            if (!copied) {
                qWarning() << "Failed to copy file on attempt" << attempt << ":" << sourcePath << "to" << destPath;
                pause(kRetryPauseMs);
            }
        }
        if (!copied) {
            // A program missing from the installation is no success, whatever else got copied.
            qWarning() << "Failed to copy file after multiple attempts:" << sourcePath << "to" << destPath;
            return false;
        }

        InstallRecord::File installed{name};
        installed.size = content.size();
        installed.sha256 = content.sha256();
        if (!installed.hasContent()) {
            qWarning() << "Failed to take the digest of the installed file:" << destPath;
            return false;
        }
        installedFiles << installed;

        reportProgress(50 + (20 * i) / count, tr("Copying files to destination (%1 of %2)...").arg(i).arg(count));
    }

    recorder.done = true;
    return m_installRecord.add(m_installDir, installedFiles, createdDirectories);
}

bool InstallationManager::terminateRunningProcesses()
{
    PlatformUtils::runDesktopTool(QStringLiteral("killall"), {QStringLiteral("-9"), QStringLiteral("bkmr")});
    PlatformUtils::runDesktopTool(QStringLiteral("killall"), {QStringLiteral("-9"), QStringLiteral("Brackmoor")});
    return true;
}

bool InstallationManager::copyDirectory(const QString& sourceDir, const QString& destDir)
{
    const QDir source(sourceDir);
    if (!source.exists())
        return false;
    const QDir destination(destDir);
    if (!destination.exists())
        destination.mkpath(QStringLiteral("."));
    for (const QString& name : source.entryList(QDir::Files, QDir::Unsorted)) {
        if (!QFile::copy(source.filePath(name), destination.filePath(name)))
            return false;
    }
    for (const QString& name : source.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (!copyDirectory(source.filePath(name), destination.filePath(name)))
            return false;
    }
    return true;
}
