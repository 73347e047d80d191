#pragma once

#include "installerdatasource.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <chrono>

// The data source of upgrade mode: a ZIP or 7z package, unpacked completely into a private
// temporary directory, whose INI manifest names the version, the release notes and the files an
// incremental update replaces. The package's files are served by copying them out of that
// directory; the directory goes with the object.
//
// ZIP packages are read by the package's own reader, which walks the local file headers from the
// start of the archive and streams each entry through one small buffer into its file; when it
// fails, "unzip" unpacks the package instead. The archive tools are held to the reader's output
// budget (by their listing first, then by watching what they write) and to a time limit, and can
// never stop to ask for a password.
class UpgradePackageDataSource : public DataSource {
public:
    // What one archive may unpack in total; an entry past it fails like a corrupt one.
    static constexpr quint64 kZipOutputBudget = quint64(2) * 1024 * 1024 * 1024;

    // Far beyond what unpacking a real package takes, even on a slow disk.
    static constexpr std::chrono::milliseconds kToolTimeLimit{120000};

    UpgradePackageDataSource();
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

    // Unpacks every entry of zipPath below targetDir (created when missing). True only when every
    // entry was written with the CRC-32 its headers give and the walk ended at a central directory
    // that lists exactly the entries walked; a failed entry does not stop the entries after it, so
    // false can leave part of the archive unpacked, but never a file that failed. Nothing is
    // written outside targetDir: a name with a ".." component or one whose path runs through a
    // symbolic link is refused, and so is an encrypted entry.
    static bool extractZipFile(const QString& zipPath, const QString& targetDir,
                               quint64 outputBudget = kZipOutputBudget);

    // Inflates one raw deflate entry (at most compressedSize bytes of compressedData) into
    // outputPath. True only when the stream ended having produced exactly uncompressedSize bytes
    // and the file was written; otherwise no file is left. A declared size the input cannot yield
    // fails before anything is inflated.
    static bool extractSingleFile(const QByteArray& compressedData, quint32 compressedSize,
                                  quint32 uncompressedSize, const QString& outputPath);

private:
    enum class ArchiveTool { Unzip, SevenZip };

    bool extractPackage(const QString& packagePath);
    bool parseIniFile(const QString& iniPath);
    // Unpacks with an archive tool, into a fresh directory of its own, when its listing fits the
    // budget; stops it when its output passes the budget or its time is up, and moves the result
    // into m_tempDir only when nothing in it leads outside.
    bool unpackWithTool(ArchiveTool tool, const QString& packagePath);
    // The total size the tool's listing gives for the package's entries, or false.
    bool listedSize(ArchiveTool tool, const QString& packagePath, quint64* total) const;

    QTemporaryDir m_tempDir;
    QStringList m_files;
    QStringList m_updatedFiles;
    QString m_version;
    QString m_releaseNotes;
    QString m_packageRoot;
    quint64 m_outputBudget = kZipOutputBudget;
    std::chrono::milliseconds m_toolTimeLimit = kToolTimeLimit;
};
