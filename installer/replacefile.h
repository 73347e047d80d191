#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Writes size bytes to path through a new file beside it that takes path's place only when every
// byte made it, so a full or read-only disk leaves either the complete new file or whatever was
// there before, never a cut-short one; the new file is removed again on failure. With no
// permissions given, a new file gets the process's default permissions and a replaced one keeps
// those of the file it replaces. Nothing is flushed to disk: an fsync of every file made the
// extraction several times slower than cp.
bool replaceFile(const QString& path, const char* data, qint64 size, QFile::Permissions permissions = {});
bool replaceFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {});
