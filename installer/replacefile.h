#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>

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
//
// Nothing is flushed to disk, and that is why this is not QSaveFile: its commit syncs every file,
// which made the extraction step three times slower and put it far behind cp.
enum class WhenExisting { Replace, Refuse };
bool writeWholeFile(const QString& path, QFile::Permissions permissions, WhenExisting existing,
                    const std::function<bool(QFileDevice& file)>& fill);

bool replaceFile(const QString& path, const char* data, qint64 size, QFile::Permissions permissions = {});
bool replaceFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {});

// QFile::copy as far as the outcome goes: an existing destination is refused, the copy carries the
// source's permission bits and appears under its name only when complete.
bool copyFile(const QString& sourcePath, const QString& destPath);
