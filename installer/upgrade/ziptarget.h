#pragma once

#include "belowroot.h"

#include <QByteArray>
#include <QString>

// Where the ZIP reader's entries land: files in directories that BelowRoot opened below the
// target, written so that no link and no half-written file passes for an unpacked entry.
namespace ZipArchive {

// An entry's file. Where the name may already be taken, it is written under a fresh hidden name
// beside its own and renamed over it only once every byte is in and checked: a failed entry never
// leaves a file that looks unpacked, and the rename replaces whatever sits at the name instead of
// writing through it. In a directory this walk made itself, where nothing else has put anything,
// a name still free is written in place and removed again when the entry fails: the same end
// state without a second name and a rename for every small file.
class PendingFile {
public:
    // `at` must outlive this object; `path` names the file in messages.
    PendingFile(const FileAt& at, QString path, bool inPlace);
    explicit PendingFile(const QString& path);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool open();

    // A short write (a full disk) must not pass for an unpacked file.
    bool write(const void* data, qint64 size);

    bool commit();

private:
    FileAt m_own;   // the directory of a file named by its path
    QString m_path;
    NewFile m_file;
};

} // namespace ZipArchive
