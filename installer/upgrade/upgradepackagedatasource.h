#pragma once

#include "archivetool.h"
#include "installerdatasource.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

class OwnedFd;

// The data source of upgrade mode: a ZIP or 7z package, unpacked completely into a private
// temporary directory, whose INI manifest names the version, the release notes and the files an
// incremental update replaces. The package's files are served by copying them out of that
// directory; the directory goes with the object.
//
// ZIP packages are read by the package's own reader (ziparchive.h); when it fails, "unzip"
// unpacks the package instead. The archive tools (archivetool.h) are held to the reader's output
// budget and to a time limit. The package is opened once, and the reader and the tools all read
// that one open file: a name that leads elsewhere by the time a tool starts changes nothing.
class UpgradePackageDataSource : public DataSource {
public:
    // What one archive may unpack in total; an entry past it fails like a corrupt one.
    static constexpr quint64 kZipOutputBudget = quint64(2) * 1024 * 1024 * 1024;

    // Far beyond what unpacking a real package takes, even on a slow disk.
    static constexpr std::chrono::milliseconds kToolTimeLimit{120000};

    UpgradePackageDataSource();
    // For a package its maker has opened (and verified): initialize reads that file, never the
    // path it is given, whose suffix then only tells the kind and which names it in messages.
    explicit UpgradePackageDataSource(std::shared_ptr<const OwnedFd> package);
    ~UpgradePackageDataSource() override;

    // What the reader and the tools may unpack in total (kZipOutputBudget unless changed), and how
    // long one tool run may take (kToolTimeLimit); tests make them small.
    void setOutputBudget(quint64 bytes);
    void setToolTimeLimit(std::chrono::milliseconds limit);

    bool initialize(const QString& packagePath) override;
    QStringList files() const override;
    bool extractFile(const QString& relativePath, const QString& destPath) override;
    QString version() const override;
    QString description() const override;
    QStringList updatedFiles() const override;
    // Incremental only within one major version and at most one minor version apart.
    bool isFullUpdate(const QString& currentVersion) const override;

    // The package's ZIP reader as members of the source: ZipArchive::extractAll and
    // ZipArchive::inflateFile.
    static bool extractZipFile(const QString& zipPath, const QString& targetDir,
                               quint64 outputBudget = kZipOutputBudget);
    static bool extractSingleFile(const QByteArray& compressedData, quint32 compressedSize,
                                  quint32 uncompressedSize, const QString& outputPath);

    // Test builds only (BRACKMOOR_TEST_SEAMS): called with the package path as initialize begins,
    // before anything of the package is read, so that a test can change what the path leads to
    // by then. An empty hook ends it.
    static void setUnpackHook(std::function<void(const QString& packagePath)> hook);

private:
    bool extractPackage(const QString& packagePath);
    bool parseIniFile(const QString& iniPath);
    // Unpacks with an archive tool into m_tempDir, held to this source's budget and time limit.
    bool unpackWithTool(ArchiveTool::Program program, int packageFd) const;

    QTemporaryDir m_tempDir;
    QStringList m_files;
    QStringList m_updatedFiles;
    QString m_version;
    QString m_releaseNotes;
    QString m_packageRoot;
    quint64 m_outputBudget = kZipOutputBudget;
    std::chrono::milliseconds m_toolTimeLimit = kToolTimeLimit;
    // The package, opened once; null until initialize opens it, unless it was handed over.
    std::shared_ptr<const OwnedFd> m_package;
};
