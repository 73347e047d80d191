#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

// Where the ZIP reader's entries land: the directories below one target and the files in them,
// written so that no link and no half-written file passes for an unpacked entry.
namespace ZipArchive {

// An entry's file. Where the name may already be taken, it is written under a fresh hidden name
// beside its own and renamed over it only once every byte is in and checked: a failed entry never
// leaves a file that looks unpacked, and the rename replaces whatever sits at the name instead of
// writing through it. In a directory this walk made itself, where nothing else has put anything,
// a name still free is written in place and removed again when the entry fails: the same end
// state without a second name and a rename for every small file.
class PendingFile {
public:
    // `dir` is a directory descriptor (or AT_FDCWD), `prefix` what leads from it to the file's
    // directory, `leaf` the file's own name.
    PendingFile(int dir, QByteArray prefix, QByteArray leaf, QString path, bool inPlace);
    explicit PendingFile(const QString& path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool open();

    // A short write (a full disk) must not pass for an unpacked file.
    bool write(const void* data, qint64 size);

    bool commit();

private:
    int m_dir;
    QByteArray m_prefix;
    QByteArray m_leaf;
    QString m_path;
    bool m_inPlace;
    QByteArray m_temp;
    int m_fd = -1;
};

// The directories below one target, opened component by component without following links, so
// that no write leaves the target through a link an earlier run or tool left there. Entries come
// grouped by directory, so the last directory opened is kept for the next entry.
class TargetTree {
public:
    enum class Outcome { Ready, ThroughLink, Failed };

    ~TargetTree();

    bool openRoot(const QString& targetDir);

    // Opens (making what is missing) the directory `dir`, a path below the target of components
    // separated by "/", none of them "..". On Ready, fd() is that directory and fresh() tells
    // whether this walk made it.
    Outcome open(const QByteArray& dir);

    int fd() const { return m_lastFd; }
    bool fresh() const { return m_lastFresh; }

    // Whether `leaf` in the directory last opened is a link; in a directory made by this walk
    // nothing but its own files and directories can be.
    bool isLink(const QByteArray& leaf) const;

private:
    // Replaces fd, a directory, by its child `part`.
    Outcome descend(int& fd, const QByteArray& part, const QByteArray& walked, bool* fresh);

    int m_rootFd = -1;
    int m_lastFd = -1;
    QByteArray m_lastDir;
    bool m_lastFresh = false;
    QSet<QByteArray> m_made;   // directories this walk made, relative to the target
};

} // namespace ZipArchive
