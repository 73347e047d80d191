#pragma once

#include "belowroot.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The install record: what the installations put into one directory, a hidden JSON file in it, so
// that the uninstall script can remove exactly that and leave whatever else the directory holds.
//
// A record found in a directory counts only when it is the one this installer wrote there last: a
// regular file (no link) whose SHA-256 is the one this object saw written, or, for a record of an
// earlier run of the installer, the one kept for that directory in the user's data directory
// (digestPath). Anything else is someone else's list, read as an empty record and replaced by the
// next write; its entries are never carried over.
class InstallRecord {
public:
    // One file an installation put into the directory, with what it held then. A file without a
    // recorded content (an entry of an older list) is never removed by the uninstall script.
    struct File {
        explicit File(QString fileName = {})
            : name(std::move(fileName))
        {
        }

        QString name;
        qint64 size = -1;
        QByteArray sha256; // lower-case hex, empty when unknown

        bool hasContent() const { return size >= 0 && sha256.size() == 64; }
    };

    struct Contents {
        QList<File> files;
        QStringList directories;
    };

    static QString fileName();
    static QString path(const QString& installDir);
    // Where the digest of the record in installDir is kept between runs of the installer.
    static QString digestPath(const QString& installDir);

    // The size and SHA-256 of what the file at path holds now; false when it cannot be read.
    static bool readContent(const QString& path, File* file);
    // The same of the regular file `name` below root, reached without following links.
    static bool readContent(BelowRoot& root, const QString& name, File* file);

    // The entries that a record's bytes hold, without the ones that would leave the directory;
    // empty for bytes that are no record or a record of a format this installer does not know.
    static Contents parse(const QByteArray& bytes);
    // The record's bytes, naming their format.
    static QByteArray serialize(const Contents& contents);
    // Adds the files (replacing earlier entries of the same names) and directories to contents.
    static void merge(Contents* contents, const QList<File>& files, const QStringList& directories);

    // The record in installDir when it is this installer's own, else an empty one.
    Contents read(const QString& installDir);
    // Merges the files (replacing earlier entries of the same names) and directories into the
    // record; false when the record cannot be written whole.
    bool add(const QString& installDir, const QList<File>& files, const QStringList& directories);
    // Keeps the digests of the records written since the last call in the user's data directory,
    // for later runs of the installer; a digest that cannot be kept is logged.
    void keepDigests();

private:
    QByteArray knownDigest(const QString& canonicalDir) const;

    // Canonical installation directory → SHA-256 (hex) of the record last written there.
    QHash<QString, QByteArray> m_written;
    QStringList m_unkept;
};
