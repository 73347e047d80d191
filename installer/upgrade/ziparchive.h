#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <functional>

// The upgrade package's own ZIP reader. It walks the local file headers from the start of the
// archive, reads the central directory only to check that walk and to fill in what data
// descriptors defer, and streams each entry through one small buffer into a file that holds its
// name only once every byte is in and checked (a name taken before, under a hidden name and a
// rename; a free name in a directory the walk made, in place, removed again when the entry fails).
namespace ZipArchive {

// Unpacks every entry of zipPath below targetDir (created when missing), at most outputBudget
// bytes in all; an entry past the budget fails like a corrupt one. True only when every entry was
// written with the CRC-32 its headers give and the walk ended at a central directory that lists
// exactly the entries walked; a failed entry does not stop the entries after it, so false can
// leave part of the archive unpacked, but never a file that failed. Nothing is written outside
// targetDir: a name with a ".." component, a NUL or bytes that are no UTF-8, or one whose path
// runs through a symbolic link is refused, and so is an encrypted entry. nameNotText, when given, is
// set when a name was refused for bytes that are no text: another reader would take it otherwise.
// It is asked by a caller that hands a failed archive to a system tool, which unpacks by the names
// of the central directory: so after a failure those names are judged too, by the same rule, where
// the walk has not judged them already. An archive that shrinks while it is read fails as the cut
// archive it has become; one in ZIP64 form fails before anything is written, for the system tool,
// its names judged as those of any failed archive.
bool extractAll(const QString& zipPath, const QString& targetDir, quint64 outputBudget,
                bool* nameNotText = nullptr);
// The same for an archive already open as zipFd, read only through that descriptor.
bool extractAll(int zipFd, const QString& targetDir, quint64 outputBudget, bool* nameNotText = nullptr);

// Inflates one raw deflate entry (at most compressedSize bytes of compressedData) into
// outputPath. True only when the stream ended having produced exactly uncompressedSize bytes and
// the file was written; otherwise no file is left. A declared size the input cannot yield fails
// before anything is inflated.
bool inflateFile(const QByteArray& compressedData, quint32 compressedSize, quint32 uncompressedSize,
                 const QString& outputPath);

// The CRC-32 of ZIP archives (zlib's crc32), continued from crc over size bytes; 0 starts one.
quint32 crc32Update(quint32 crc, const void* data, std::size_t size);

// Test builds only (BRACKMOOR_TEST_SEAMS): called after every piece of entry data taken from the
// archive with the offset the walk has reached, so that a test can cut the archive short at a
// chosen point of a run. An empty hook ends it.
void setReadHook(std::function<void(qint64 readUpTo)> hook);

} // namespace ZipArchive
