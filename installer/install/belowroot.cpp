/*
 * Keeps every lookup, creation, write and removal inside a directory tree reached through one root
 * descriptor. BelowRoot opens the root once. openDirectory resolves a relative directory in one
 * openat2 call with RESOLVE_BENEATH when kernelResolves found the kernel accepts it; otherwise
 * walk opens each component with O_NOFOLLOW, making missing ones and recording them in m_made.
 * locate and locateNext split a name into directory and leaf and return a FileAt. writeWholeFileAt
 * fills that FileAt through a NewFile, a hidden temporary that takes the real name only in commit.
 * nameFault judges names beforehand, and staysBelow checks a path with its links followed.
 */
#include "belowroot.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace {

// O_PATH: walking needs only the right to search a directory, not to read it.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Probe result shared by every BelowRoot in the process, Unknown until kernelResolves first runs;
// two threads racing only repeat the probe and store the same kind of answer.
enum class KernelResolve { Unknown, Yes, No };
std::atomic<KernelResolve> g_kernelResolve{KernelResolve::Unknown};

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
// Defined only when the build knows both the syscall number and the resolve flags; without it
// openBeneath always reports ENOSYS.
#define BRACKMOOR_HAVE_OPENAT2 1
#endif

// The whole relative path below dir in one call; -1 with errno, ENOSYS where the kernel cannot.
// Links are refused unless followLinks, and then followed only while they stay below dir.
int openBeneath(int dir, const char* relative, int flags, bool followLinks = false)
{
#ifdef BRACKMOOR_HAVE_OPENAT2
    open_how how{};
    how.flags = quint64(flags);
    // RESOLVE_BENEATH fails with EXDEV when resolution would leave dir; RESOLVE_NO_SYMLINKS fails
    // with ELOOP on any link; openDirectory reports both as ThroughLink.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (followLinks ? 0 : RESOLVE_NO_SYMLINKS);
    for (;;) {
        // sizeof how tells the kernel which open_how fields the caller knows.
        const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
        // A rename elsewhere on the file system while the kernel resolved: it asks to be asked again.
        if (fd < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return int(fd);
    }
#else
    (void)dir;
    (void)relative;
    (void)flags;
    (void)followLinks;
    // ENOSYS is one of the errors that makes kernelResolves record No.
    errno = ENOSYS;
    return -1;
#endif
}

// True only for a link itself; used after an O_NOFOLLOW open fails, to tell a link from a missing
// entry or one that is no directory.
bool isLinkAt(int dir, const char* name)
{
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Drops empty and "." parts, so "a//./b/" gives {a, b}; an empty view gives no parts, which
// callers treat as the root itself.
QList<QByteArray> componentsOf(QByteArrayView path)
{
    QList<QByteArray> parts;
    for (const QByteArray& part : path.toByteArray().split('/')) {
        if (!part.isEmpty() && part != ".")
            parts << part;
    }
    return parts;
}

// Merges Qt's owner and user nibbles into the owner bits: ReadOwner|WriteOwner|ReadGroup|ReadOther
// is 0x6044, giving owner (6|0x60)&7 = 6, group 4, other 4, so 0644.
unsigned modeOf(QFile::Permissions p)
{
    const unsigned bits = unsigned(p.toInt());
    return ((bits >> 12 | bits >> 8) & 7) << 6 | ((bits >> 4) & 7) << 3 | (bits & 7);
}

} // namespace

// Whole-name faults are checked first, then components from left to right. A ".." returns at once,
// while an empty part is only remembered, so "a//../b" gives ParentPart and "a//b" gives
// EmptyPart; a "." part passes.
NameFault nameFault(QByteArrayView name)
{
    if (name.isEmpty())
        return NameFault::Empty;
    if (name.contains('\0') || !name.isValidUtf8())
        return NameFault::NotText;
    if (name.front() == '/')
        return NameFault::Absolute;
    NameFault fault = NameFault::None;
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = name.indexOf('/', start);
        // The last component runs from start to the end of the name, because no slash follows it.
        const QByteArrayView part = name.sliced(start, (slash < 0 ? name.size() : slash) - start);
        if (part == "..")
            return NameFault::ParentPart;
        if (part.isEmpty())
            fault = NameFault::EmptyPart;
        if (slash < 0)
            return fault;
        start = slash + 1;
    }
}

// Judges the UTF-8 bytes, so the result matches the byte-view overload for the same text.
bool isSafeName(const QString& name)
{
    return isSafeName(QByteArrayView(name.toUtf8()));
}

// Closes the descriptor held so far before taking over other's; moving an object onto itself keeps
// it open.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int OwnedFd::release()
{
    // Gives up ownership without closing; the destructor then sees -1.
    return std::exchange(m_fd, -1);
}

FileAt::FileAt(OwnedFd dir, QByteArray leaf, QString path)
    : m_dir(std::move(dir)), m_leaf(std::move(leaf)), m_path(std::move(path))
{
}

// m_dir stays invalid, so dir() returns borrowedDir and this object never closes it.
FileAt::FileAt(int borrowedDir, QByteArray leaf, QString path)
    : m_borrowed(borrowedDir), m_leaf(std::move(leaf)), m_path(std::move(path))
{
}

// When the parent directory cannot be opened, dir() is -1 and stat, exists, isLink and remove all
// return false.
FileAt FileAt::ofPath(const QString& path)
{
    const QFileInfo info(path);
    OwnedFd dir(::open(QFile::encodeName(info.absolutePath()).constData(), kDirFlags));
    return FileAt(std::move(dir), QFile::encodeName(info.fileName()), path);
}

bool FileAt::stat(struct stat* st) const
{
    return isValid() && ::fstatat(dir(), m_leaf.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FileAt::exists() const
{
    struct stat st;
    return stat(&st);
}

bool FileAt::isLink() const
{
    struct stat st;
    return stat(&st) && S_ISLNK(st.st_mode);
}

bool FileAt::remove() const
{
    // Flags 0 means a directory at the name is not removed.
    return isValid() && (::unlinkat(dir(), m_leaf.constData(), 0) == 0 || errno == ENOENT);
}

NewFile::NewFile(int dir, QByteArray leaf, bool inPlace)
    : m_dir(dir), m_leaf(std::move(leaf)), m_inPlace(inPlace)
{
}

// Unlinks the temporary name while the file is open, or closed but not committed; commit clears
// both flags. In place, the temporary name is the final name, so dropping the object removes that
// file.
NewFile::~NewFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_fd >= 0 || m_closed)
        ::unlinkat(m_dir, m_temp.constData(), 0);
}

// Tries the final name first when inPlace is set, and falls back to a hidden name on any failure.
// The hidden name looks like ".app.<base-36 number>", with up to eight tries on EEXIST; any other
// error stops at once.
bool NewFile::open(unsigned mode)
{
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (m_dir < 0)
        return false;
    if (m_inPlace) {
        m_temp = m_leaf;
        m_fd = ::openat(m_dir, m_temp.constData(), kFlags, mode);
        if (m_fd >= 0)
            return true;
        // From here on the file is a temporary that commit must rename.
        m_inPlace = false;
    }
    const QByteArray prefix = '.' + m_leaf + '.';
    for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
        m_temp = prefix + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        // O_EXCL never opens a file that someone else has put there meanwhile.
        m_fd = ::openat(m_dir, m_temp.constData(), kFlags, mode);
        if (m_fd < 0 && errno != EEXIST)
            break;
    }
    return m_fd >= 0;
}

bool NewFile::write(const void* data, qint64 size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A write can take fewer bytes than asked, so the loop continues from where it stopped;
        // EINTR retries, and 0 or any other error fails.
        const ssize_t n = ::write(m_fd, p, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

// Only the first call closes; a later one finds -1 and returns false. A failed close unlinks the
// temporary and leaves m_closed false, so the destructor does nothing more.
bool NewFile::close()
{
    const int fd = std::exchange(m_fd, -1);
    if (fd < 0)
        return false;
    if (::close(fd) != 0) {
        ::unlinkat(m_dir, m_temp.constData(), 0);
        return false;
    }
    m_closed = true;
    return true;
}

// m_closed is cleared before the rename, so the destructor never unlinks a committed file; every
// failed rename removes the temporary here instead.
bool NewFile::commit(WhenExisting existing)
{
    if (!m_closed && !close())
        return false;
    m_closed = false;
    if (m_inPlace)
        return true;
    const char* temp = m_temp.constData();
    if (existing == WhenExisting::Replace) {
        // rename(2) replaces what is at the name in one step, a link included, never following it.
        if (::renameat(m_dir, temp, m_dir, m_leaf.constData()) == 0)
            return true;
    } else {
        // RENAME_NOREPLACE fails with EEXIST while the name is taken, leaving the existing entry
        // untouched.
        if (::renameat2(m_dir, temp, m_dir, m_leaf.constData(), RENAME_NOREPLACE) == 0)
            return true;
        // File systems without the flag: a hard link is refused just the same when the name is taken.
        if (errno == EINVAL && ::linkat(m_dir, temp, m_dir, m_leaf.constData(), 0) == 0) {
            ::unlinkat(m_dir, temp, 0);
            return true;
        }
    }
    ::unlinkat(m_dir, temp, 0);
    // Any failed rename or link ends here, so at most the old entry remains at the name.
    return false;
}

// Creates the temporary in at's directory, sets its mode and lets fill write through a QFile on
// the same descriptor. It commits only when every step succeeded; on any early return, NewFile's
// destructor removes the temporary.
bool writeWholeFileAt(const FileAt& at, QFile::Permissions permissions, WhenExisting existing,
                      const std::function<bool(QFileDevice& file)>& fill)
{
    NewFile temp(at.dir(), at.leaf());
    if (!temp.open())
        return false;
    bool ok = true;
    struct stat st;
    // Explicit permissions win. Otherwise an existing entry's mode is copied, and because fstatat
    // follows links here, a replaced link passes on its target's mode. With neither, the mode from
    // open less the umask stays.
    if (permissions != QFile::Permissions())
        ok = ::fchmod(temp.fd(), modeOf(permissions)) == 0;
    else if (::fstatat(at.dir(), at.leaf().constData(), &st, 0) == 0)
        ok = ::fchmod(temp.fd(), st.st_mode & 07777) == 0;
    QFile file;
    // DontCloseHandle leaves closing the descriptor to NewFile.
    ok = ok && file.open(temp.fd(), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle);
    ok = ok && fill(file);
    file.close();
    // The device's error is read after close, so a failure recorded during fill or close still
    // prevents the commit.
    ok = ok && file.error() == QFileDevice::NoError;
    return ok && temp.commit(existing);
}

// When the open fails, isOpen is false and every lookup through this object fails.
BelowRoot::BelowRoot(const QString& root)
    : m_root(::open(QFile::encodeName(root).constData(), kDirFlags))
    , m_path(root)
{
}

bool BelowRoot::kernelResolves()
{
#ifdef BRACKMOOR_TEST_SEAMS
    // Lets a test take the walk that kernels without openat2 get.
    if (qEnvironmentVariableIsSet("BRACKMOOR_TEST_NO_OPENAT2"))
        return false;
#endif
    // The probe opens "." beneath the working directory once per process; any error other than
    // ENOSYS, EPERM or EINVAL still counts as support.
    KernelResolve known = g_kernelResolve.load(std::memory_order_relaxed);
    if (known == KernelResolve::Unknown) {
        const int fd = openBeneath(AT_FDCWD, ".", kDirFlags);
        // Refused by a kernel too old for it or by a filter that does not know it.
        known = fd < 0 && (errno == ENOSYS || errno == EPERM || errno == EINVAL) ? KernelResolve::No
                                                                                  : KernelResolve::Yes;
        if (fd >= 0)
            ::close(fd);
        g_kernelResolve.store(known, std::memory_order_relaxed);
    }
    return known == KernelResolve::Yes;
}

BelowRoot::Outcome BelowRoot::openDirectory(QByteArrayView dir, bool create, OwnedFd* out, bool* fresh,
                                            QStringList* made)
{
    if (fresh)
        *fresh = false;
    if (!isOpen())
        return Outcome::Failed;
    const QList<QByteArray> parts = componentsOf(dir);
    // Names are judged before they get here; a ".." that slipped through still goes nowhere.
    if (parts.contains(QByteArrayLiteral("..")))
        return Outcome::Failed;
    const QByteArray joined = parts.join('/');
    OwnedFd fd;
    // An empty list means the root itself: the kernel call is skipped, and walk duplicates the
    // root descriptor without a step, leaving fresh false.
    if (!parts.isEmpty() && kernelResolves()) {
        fd = OwnedFd(openBeneath(m_root.get(), joined.constData(), kDirFlags));
        if (fd.isValid()) {
            if (fresh)
                *fresh = m_made.contains(joined);
            *out = std::move(fd);
            return Outcome::Done;
        }
        if (errno == ELOOP || errno == EXDEV)
            return Outcome::ThroughLink;
        // A path past PATH_MAX is too long for the kernel to take in one piece, not for the
        // directories: the walk takes it a component at a time, so both ways reach the same entries.
        if (errno != ENAMETOOLONG && (errno != ENOENT || !create))
            return Outcome::Failed;
    }
    // The duplicate lets walk replace fd one step at a time without closing m_root.
    fd = OwnedFd(::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.isValid())
        return Outcome::Failed;
    // On any outcome but Done, *out is left as it was.
    const Outcome walked = walk(fd, parts, create, fresh, made);
    if (walked == Outcome::Done)
        *out = std::move(fd);
    return walked;
}

BelowRoot::Outcome BelowRoot::walk(OwnedFd& fd, const QList<QByteArray>& parts, bool create, bool* fresh,
                                   QStringList* made)
{
    constexpr int kFlags = kDirFlags | O_NOFOLLOW;
    QByteArray walked;
    for (const QByteArray& part : parts) {
        walked += walked.isEmpty() ? part : '/' + part;
        bool createdNow = false;
        OwnedFd child(::openat(fd.get(), part.constData(), kFlags));
        // A missing part is made with mkdirat (0777 less the umask) and reopened. EEXIST means the
        // part appeared between the open and mkdirat, and the reopen then judges what it is.
        if (!child.isValid() && errno == ENOENT && create) {
            if (::mkdirat(fd.get(), part.constData(), 0777) == 0) {
                createdNow = true;
                // Stored as the joined relative path, such as "a/b", which openDirectory looks up
                // later.
                m_made.insert(walked);
                if (made)
                    *made << QString::fromUtf8(walked);
            } else if (errno != EEXIST) {
                return Outcome::Failed;
            }
            child = OwnedFd(::openat(fd.get(), part.constData(), kFlags));
        }
        if (!child.isValid())
            return isLinkAt(fd.get(), part.constData()) ? Outcome::ThroughLink : Outcome::Failed;
        fd = std::move(child);
        if (fresh)
            *fresh = createdNow || m_made.contains(walked);
    }
    return Outcome::Done;
}

// "a/b/c" opens "a/b" and leaves "c"; a name without a slash uses the root. A trailing slash, or
// "." or ".." as the last part, gives Failed.
BelowRoot::Outcome BelowRoot::locate(QByteArrayView name, bool createParents, FileAt* at, bool* fresh,
                                     QStringList* made)
{
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArrayView leaf = name.sliced(slash + 1);
    if (leaf.isEmpty() || leaf == "." || leaf == "..")
        return Outcome::Failed;
    OwnedFd dir;
    const Outcome opened =
        openDirectory(slash < 0 ? QByteArrayView() : name.first(slash), createParents, &dir, fresh, made);
    if (opened != Outcome::Done)
        return opened;
    *at = FileAt(std::move(dir), leaf.toByteArray(), m_path + QLatin1Char('/') + QString::fromUtf8(name));
    return Outcome::Done;
}

// Reuses m_nextFd while consecutive names share the same directory text: "a/x" then "a/y" open "a"
// once, but "a/x", "b/y", "a/z" open it twice. "a/./b" and "a/b" differ as text and do not share.
BelowRoot::Outcome BelowRoot::locateNext(QByteArrayView name, bool createParents, FileAt* at, bool* fresh)
{
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArrayView leaf = name.sliced(slash + 1);
    if (leaf.isEmpty() || leaf == "." || leaf == "..")
        return Outcome::Failed;
    const QByteArrayView dir = slash < 0 ? QByteArrayView() : name.first(slash);
    if (!m_nextFd.isValid() || dir != m_nextDir) {
        // Reset first, so that after a failed open the next call opens again instead of reusing a
        // descriptor that no longer matches m_nextDir.
        m_nextFd = OwnedFd();
        const Outcome opened = openDirectory(dir, createParents, &m_nextFd, &m_nextFresh);
        if (opened != Outcome::Done)
            return opened;
        m_nextDir = dir.toByteArray();
    }
    // The freshness recorded when this directory was opened.
    if (fresh)
        *fresh = m_nextFresh;
    *at = FileAt(m_nextFd.get(), leaf.toByteArray(), m_path + QLatin1Char('/') + QString::fromUtf8(name));
    return Outcome::Done;
}

BelowRoot::Outcome BelowRoot::writeFile(QByteArrayView name, const QByteArray& bytes, QFile::Permissions permissions,
                                        WhenExisting existing)
{
    FileAt at;
    // No parents are made, so a missing directory gives Failed.
    const Outcome located = locate(name, false, &at);
    if (located != Outcome::Done)
        return located;
    const bool written = writeWholeFileAt(at, permissions, existing, [&](QFileDevice& file) {
        return file.write(bytes) == bytes.size();
    });
    return written ? Outcome::Done : Outcome::Failed;
}

BelowRoot::Outcome BelowRoot::remove(QByteArrayView name)
{
    FileAt at;
    const Outcome located = locate(name, false, &at);
    if (located != Outcome::Done)
        return located;
    return at.remove() ? Outcome::Done : Outcome::Failed;
}

bool BelowRoot::stat(QByteArrayView name, struct stat* st)
{
    FileAt at;
    return locate(name, false, &at) == Outcome::Done && at.stat(st);
}

OwnedFd BelowRoot::openForReading(QByteArrayView name)
{
    FileAt at;
    if (locate(name, false, &at) != Outcome::Done)
        return {};
    // O_NONBLOCK: a FIFO put there must not hang the open; it is refused below.
    OwnedFd fd(::openat(at.dir(), at.leaf().constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool BelowRoot::staysBelow(QByteArrayView name)
{
    if (!isOpen())
        return false;
    if (kernelResolves()) {
        // With links followed, RESOLVE_BENEATH still fails when a link or ".." would leave the
        // root, and a missing entry fails as well.
        const OwnedFd fd(openBeneath(m_root.get(), name.toByteArray().constData(), O_PATH | O_CLOEXEC, true));
        return fd.isValid();
    }
    // The kernel's rule by hand: every ".." and every link's target taken from where the walk
    // stands, the walk never above the root, at most as many links as the kernel follows.
    constexpr int kMaxLinks = 40;
    QList<QByteArray> at;   // the directories walked below the root, none of them a link
    QList<QByteArray> ahead = name.toByteArray().split('/');
    int links = 0;
    // Example: for "a/l/f" where a/l links to "../b", at becomes [a], then l is a link, so ahead
    // becomes {"..", "b", "f"}. The ".." pops a, then b and b/f are looked up from the root.
    while (!ahead.isEmpty()) {
        const QByteArray part = ahead.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." at the root would leave it, so the path is refused.
            if (at.isEmpty())
                return false;
            at.removeLast();
            continue;
        }
        const QByteArray path = (at + QList<QByteArray>{part}).join('/');
        struct stat st;
        // A missing component fails, so only names that reach existing entries pass.
        if (::fstatat(m_root.get(), path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISLNK(st.st_mode)) {
            at << part;
            continue;
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlinkat(m_root.get(), path.constData(), target.data(), size_t(target.size()));
        // Refuses an absolute target, one that may have been cut off at PATH_MAX, and more than 40
        // links in total.
        if (length <= 0 || length >= target.size() || ++links > kMaxLinks || target.startsWith('/'))
            return false;
        target.truncate(length);
        // The target's parts are walked next, from the link's own directory, before the rest of
        // the name.
        ahead = target.split('/') + ahead;
    }
    return true;
}
