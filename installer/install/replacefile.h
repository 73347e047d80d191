#pragma once

#include "belowroot.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <future>

// rwxr-xr-x: what programs, scripts and desktop entries get.
inline const QFile::Permissions kExecutablePermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                         | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                         | QFile::ExeOther;

// The one writer of whole files. fill writes the contents into a new file beside path and says
// whether all of it went; that file takes path's place only then, so a full or read-only disk
// leaves either the complete new file or whatever was there before, never a cut-short one, and
// nothing beside it. With no permissions given, a new file gets the process's default permissions
// and a replaced one keeps those of the file it replaces. A symbolic link at path is replaced,
// never written through. With WhenExisting::Refuse an existing path is kept and the write fails.
// The file's directory is opened as path names it; below a directory of ours, BelowRoot finds it.
//
// Nothing waits for the disk, and that is why this is not QSaveFile: its commit syncs every file,
// which made the extraction step three times slower and put it far behind cp. The run syncs once
// at its end instead, and a large file's write-back starts while it is written.
bool writeWholeFile(const QString& path, QFile::Permissions permissions, WhenExisting existing,
                    const std::function<bool(QFileDevice& file)>& fill);

// The size and SHA-256 (lower-case hex) of the bytes a writer put into a file, taken from the bytes
// as they passed through it, so that nobody has to read the file back for them. The digest of a
// large file may still be computed on a thread of its own when the writer returns.
class WrittenContent {
public:
    WrittenContent() = default;
    WrittenContent(qint64 size, std::shared_future<QByteArray> sha256);
    // A content known before the write, such as the digest the build took of a compiled-in file.
    WrittenContent(qint64 size, QByteArray sha256);

    // False when the writer was not asked for the content or the write failed.
    bool isKnown() const { return m_size >= 0; }
    qint64 size() const { return m_size; }
    // Waits for a digest still being computed; empty when unknown or when it could not be computed.
    QByteArray sha256() const;

private:
    qint64 m_size = -1;
    std::shared_future<QByteArray> m_sha256;
};

bool replaceFile(const QString& path, const char* data, qint64 size, QFile::Permissions permissions = {});
// With content given, the digest of a large file is computed beside the write, and goes on after
// the return; the thread keeps a reference to bytes, so raw data (QByteArray::fromRawData) must
// stay valid until content and its copies are gone, as a compiled-in resource does.
bool replaceFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {},
                 WrittenContent* content = nullptr);

// QFile::copy as far as the outcome goes: an existing destination is refused, the copy carries the
// source's permission bits and appears under its name only when complete. Without content the
// kernel copies (copy_file_range, else sendfile); with it the bytes pass through here once and are
// hashed on their way.
bool copyFile(const QString& sourcePath, const QString& destPath, WrittenContent* content = nullptr);
bool copyFile(const QString& sourcePath, const FileAt& dest, WrittenContent* content = nullptr);

// Puts a file that nobody else writes to (one in a private temporary directory) at destPath with
// copyFile's outcome: on the same file system as a hard link, the new name appearing whole in one
// step and the source's name going with its directory, elsewhere as a copy.
bool placeFile(const QString& sourcePath, const QString& destPath);
bool placeFile(const QString& sourcePath, const FileAt& dest);
