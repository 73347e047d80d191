#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

struct stat;

// Everything the installer writes or removes below a directory it was given (the installation
// directory, an archive's target) goes through a descriptor of that directory: every directory
// below it is opened without following links, so a directory swapped for a link between a look
// and a write cannot carry the write elsewhere. The kernel resolves a whole path in one step where
// it can (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere each component is opened
// on its own with O_NOFOLLOW. Names are judged by the one name rule below before they are used.

// Why a name from outside (an archive entry, a payload or record entry) cannot be used below a
// directory; judged on the bytes, so that a NUL cannot hide a component from the rule.
enum class NameFault {
    None,
    Empty,
    Absolute,      // starts with "/"
    EmptyPart,     // "a//b", or a trailing "/"
    ParentPart,    // a ".." component
    NotText,       // a NUL, or bytes that are no UTF-8
};
NameFault nameFault(QByteArrayView name);
inline bool isSafeName(QByteArrayView name)
{
    return nameFault(name) == NameFault::None;
}
// The same rule on the UTF-8 form of a name held as text.
bool isSafeName(const QString& name);

enum class WhenExisting { Replace, Refuse };

// A descriptor this object owns; -1 when none.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

// One name in an open directory: where a file is written, replaced, removed or looked at.
class FileAt {
public:
    FileAt() = default;
    FileAt(OwnedFd dir, QByteArray leaf, QString path);
    // In a directory whose descriptor someone else holds open for as long as this object lives.
    FileAt(int borrowedDir, QByteArray leaf, QString path);
    // The file at path, its directory opened as the path says (links in it followed): for places
    // the user or the system names, not below a directory of ours.
    static FileAt ofPath(const QString& path);

    bool isValid() const { return dir() >= 0; }
    int dir() const { return m_dir.isValid() ? m_dir.get() : m_borrowed; }
    const QByteArray& leaf() const { return m_leaf; }
    // For messages only.
    const QString& path() const { return m_path; }

    // The entry itself, a link not followed.
    bool stat(struct stat* st) const;
    bool exists() const;
    bool isLink() const;
    // Removes the file (or link, itself) at the name; a name already gone counts as removed.
    bool remove() const;

private:
    OwnedFd m_dir;
    int m_borrowed = -1;
    QByteArray m_leaf;
    QString m_path;
};

// A file being written whole: under a fresh hidden name beside its own (or, when asked and the
// name is still free, in place), taking its name only at commit. Dropped without commit, it leaves
// nothing behind.
class NewFile {
public:
    NewFile(int dir, QByteArray leaf, bool inPlace = false);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // mode as for open(2): a new file gets it less the umask.
    bool open(unsigned mode = 0666);
    int fd() const { return m_fd; }
    // A short write (a full disk) is a failure.
    bool write(const void* data, qint64 size);
    // Closes the file; false, with nothing left behind, when the bytes did not all reach it.
    bool close();
    // Closes the file and gives it its name: replacing what is there (never writing through it),
    // or with Refuse only while the name is free.
    bool commit(WhenExisting existing = WhenExisting::Replace);

private:
    int m_dir;
    QByteArray m_leaf;
    bool m_inPlace;
    QByteArray m_temp;
    int m_fd = -1;
    bool m_closed = false;
};

// fill writes the contents into a new file beside at and says whether all of it went; the file
// takes at's name only then. With no permissions given, a new file gets the process's default
// ones and a replaced one keeps those of the file it replaces. Nothing is flushed to disk.
bool writeWholeFileAt(const FileAt& at, QFile::Permissions permissions, WhenExisting existing,
                      const std::function<bool(QFileDevice& file)>& fill);

// A directory and what lies below it, reached only through descriptors.
class BelowRoot {
public:
    enum class Outcome {
        Done,
        ThroughLink,   // a component below the root is a symbolic link
        Failed,        // missing, not a directory, or refused by the system
    };

    // The root itself is opened as its path says: it is the user's choice, links in it included.
    explicit BelowRoot(const QString& root);

    bool isOpen() const { return m_root.isValid(); }
    const QString& path() const { return m_path; }
    int fd() const { return m_root.get(); }

    // The directory `dir` below the root ("" or "." is the root), with every missing directory on
    // the way made when `create` is set; those this object made are added to `made` (relative
    // names, parents first) and count as fresh: nothing but this object's own entries is in them.
    Outcome openDirectory(QByteArrayView dir, bool create, OwnedFd* out, bool* fresh = nullptr,
                          QStringList* made = nullptr);
    // The entry `name` below the root: its directory opened (and made, when createParents), the
    // last component left to the caller.
    Outcome locate(QByteArrayView name, bool createParents, FileAt* at, bool* fresh = nullptr,
                   QStringList* made = nullptr);
    // The same, for many names in turn (an archive's entries): the directory stays open in this
    // object, so that the names of one directory that come one after another take one open for
    // all of them. It was opened without following links, so it is the directory it was, wherever
    // it has been moved since. `at` borrows it: valid only until the next call.
    Outcome locateNext(QByteArrayView name, bool createParents, FileAt* at, bool* fresh = nullptr);

    // Writes bytes whole at `name` (its directory must exist); a link there is replaced, never
    // written through.
    Outcome writeFile(QByteArrayView name, const QByteArray& bytes, QFile::Permissions permissions = {},
                      WhenExisting existing = WhenExisting::Replace);
    // Removes the file (or link, itself) at `name`; a name already gone counts as removed.
    Outcome remove(QByteArrayView name);
    // The entry at `name`, a link not followed; false when it or its directory cannot be reached.
    bool stat(QByteArrayView name, struct stat* st);
    // The regular file at `name` opened for reading; -1 for a link, a FIFO or anything else.
    OwnedFd openForReading(QByteArrayView name);

    // Whether `name`, links on the way and at its end followed, reaches an existing entry without
    // ever leaving the root: for trees a tool unpacked, whose links may point anywhere.
    bool staysBelow(QByteArrayView name);

    // Whether this process resolves paths in the kernel (openat2) or walks them.
    static bool kernelResolves();

private:
    // Opens parts one by one from fd (the root), none of them followed when it is a link.
    Outcome walk(OwnedFd& fd, const QList<QByteArray>& parts, bool create, bool* fresh, QStringList* made);

    OwnedFd m_root;
    QString m_path;
    QSet<QByteArray> m_made;   // directories this object made, relative to the root
    // What locateNext opened last: the directory as the name gave it, and whether it was fresh.
    QByteArray m_nextDir;
    OwnedFd m_nextFd;
    bool m_nextFresh = false;
};
