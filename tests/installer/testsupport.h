#pragma once

// Helpers shared by the installer tests: whole-file reads and writes, a look at a tree (also by the
// bytes of its names), a file size limit that plays a full disk, stand-in programs that record
// their calls, a rerun of the current row as the user nobody or as an account without a password
// entry, and a rerun in a private mount namespace with small or read-only file systems of its own.

#include "../utils/unshare_probe.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

// The contents, or "<unreadable>" so that a missing file never compares equal to an empty one.
inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// True only when every byte went out and, if asked, the permissions were set.
inline bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

// As writeFile, making the directories above path first where they are missing.
inline bool writeFileWithParents(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {})
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && writeFile(path, bytes, permissions);
}

// The contents, or nothing when the file cannot be read: for files that may rightly be absent.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything below root as relative paths by the bytes of their names (directories with a trailing
// "/", links not followed), sorted; Qt lists names as text and shows one that is no UTF-8 as
// another name. Empty for a root that cannot be read.
inline QList<QByteArray> treeOfBytes(const QByteArray& root, const QByteArray& prefix = {})
{
    QList<QByteArray> found;
    DIR* dir = ::opendir(root.constData());
    if (dir == nullptr)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        const QByteArray path = root + '/' + name;
        const bool isDir = ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
        found << prefix + name + (isDir ? "/" : "");
        if (isDir)
            found << treeOfBytes(path, prefix + name + '/');
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

// Removes path and everything below it by the bytes of its names, which Qt's own removal, going
// through text, misses for a name that is no UTF-8.
inline bool removeTreeOfBytes(const QByteArray& path)
{
    const auto removeOne = [](const char* name, const struct stat*, int, FTW*) { return ::remove(name); };
    return ::nftw(path.constData(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

struct ToolResult {
    int exitCode = -1;
    QByteArray output;
};

// Runs a program to its end with input on its standard input; output and errors come back merged.
inline ToolResult runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                          const QString& workingDir = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {-1, "could not start " + program.toUtf8()};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// The permission bits as lstat sees them, -1 when there is nothing.
inline int mode(const QString& path)
{
    struct stat info {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// The device of the file system that holds path, or ~0 when there is nothing.
inline dev_t deviceOf(const QString& path)
{
    struct stat info {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : dev_t(~0);
}

// Everything below root as relative paths, directories with a trailing "/", minus the top-level
// names given.
inline QStringList tree(const QString& root, const QStringList& skip = {})
{
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (skip.contains(relative.section('/', 0, 0)))
            continue;
        found << relative + (it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? "/" : "");
    }
    found.sort();
    return found;
}

// Lowers the file size limit for the life of the object, so every write past it comes up short
// exactly as on a full disk; the signal that the kernel would send is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_savedHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return m_active; }

private:
    rlimit m_saved{};
    sighandler_t m_savedHandler = SIG_DFL;
    bool m_active = false;
};

// One line of shell for a stand-in program: appends its name and its arguments, split by the
// separator, as one line to the log. Both words arrive already quoted for the shell.
inline QByteArray recordCallLine(const QByteArray& nameWord, const QByteArray& logWord, const QByteArray& separator)
{
    return "{ printf '%s' " + nameWord + "; for a in \"$@\"; do printf '" + separator
           + "%s' \"$a\"; done; printf '\\n'; } >>" + logWord + "\n";
}

// Runs the current row again in a child process of this test program under the given user and
// group ids, with a home, runtime and temporary directory of that user's own; true when the child
// passed, otherwise its output is shown.
inline bool runCurrentRowAsUser(uid_t uid, gid_t gid)
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"),
                                                           {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (setpriv.isEmpty()) {
        qWarning("setpriv is missing");
        return false;
    }
    QTemporaryDir scratch;
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    if (!scratch.isValid() || mkdir(qPrintable(home), 0700) != 0 || mkdir(qPrintable(runtime), 0700) != 0
        || chown(qPrintable(scratch.path()), uid, gid) != 0 || chown(qPrintable(home), uid, gid) != 0
        || chown(qPrintable(runtime), uid, gid) != 0) {
        qWarning("cannot prepare a home for user %u", unsigned(uid));
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("TMPDIR"), scratch.path());
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString row = QStringLiteral("%1:%2").arg(QString::fromLatin1(QTest::currentTestFunction()),
                                                    QString::fromLatin1(QTest::currentDataTag()));
    child.start(setpriv, {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                          QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(), row});
    const bool finished = child.waitForFinished(240000);
    const QByteArray output = child.readAll();
    const bool passed = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!passed)
        qWarning().noquote() << "row" << row << "as user" << uid << "failed:\n" << QString::fromLocal8Bit(output);
    return passed;
}

// Runs the current row again in a child process of this test program as the user nobody, with a
// home, runtime and temporary directory of nobody's own; true when the child passed, otherwise its
// output is shown. Tests run as root, so refusals are only seen this way.
inline bool runCurrentRowAsNobody()
{
    return runCurrentRowAsUser(65534, 65534);
}

// A user and a group id that the password and group databases do not know: a process running as
// them has no home directory to find but HOME.
inline bool unknownAccount(uid_t* uid, gid_t* gid)
{
    for (unsigned id = 4200; id < 4300; ++id) {
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) {
            *uid = id;
            *gid = id;
            return true;
        }
    }
    return false;
}

// Runs the current row again as an account without a password entry (see runCurrentRowAsUser).
inline bool runCurrentRowWithoutAccount()
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (!unknownAccount(&uid, &gid)) {
        qWarning("no free user id without a password entry");
        return false;
    }
    return runCurrentRowAsUser(uid, gid);
}

// Set in the child that runCurrentRowInPrivateMounts() starts: mounts made there are its own.
inline bool inPrivateMounts()
{
    return qEnvironmentVariableIsSet("BRACKMOOR_TEST_PRIVATE_MOUNTS");
}

// Why this machine gives the tests no mount namespace of their own where a tmpfs can be mounted,
// or empty when it does: unshare may be missing or not permitted (no CAP_SYS_ADMIN).
inline QString whyNoPrivateMounts(const QString& unshare)
{
    const QStringList system{QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
    const QString mountProgram = QStandardPaths::findExecutable(QStringLiteral("mount"), system);
    QTemporaryDir probe;
    if (unshare.isEmpty() || mountProgram.isEmpty())
        return QStringLiteral("unshare or mount is not installed");
    if (!probe.isValid())
        return QStringLiteral("no directory to try a mount on");
    return QString::fromStdString(unshareprobe::whyNot(
        {QFile::encodeName(unshare).toStdString(), "--mount", "--propagation", "private",
         QFile::encodeName(mountProgram).toStdString(), "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs",
         QFile::encodeName(probe.path()).toStdString()}));
}

// Runs the current row again in a child process of this test program inside a mount namespace of
// its own, where the row may mount what it likes; true when the child passed, otherwise its output
// is shown. Where no such namespace can be had the row is skipped with the reason, and the result
// is true so that the caller goes on to return.
inline bool runCurrentRowInPrivateMounts()
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"),
                                                           {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    const QString why = whyNoPrivateMounts(unshare);
    if (!why.isEmpty()) {
        QTest::qSkip(qPrintable(QStringLiteral("no private mount namespace here: ") + why), __FILE__, __LINE__);
        return true;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BRACKMOOR_TEST_PRIVATE_MOUNTS"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString row = QStringLiteral("%1:%2").arg(QString::fromLatin1(QTest::currentTestFunction()),
                                                    QString::fromLatin1(QTest::currentDataTag()));
    child.start(unshare, {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                          QCoreApplication::applicationFilePath(), row});
    const bool finished = child.waitForFinished(240000);
    const QByteArray output = child.readAll();
    const bool passed = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!passed)
        qWarning().noquote() << "row" << row << "in private mounts failed:\n" << QString::fromLocal8Bit(output);
    return passed;
}

// A tmpfs of the given size on an existing directory, for the life of the object; only inside
// private mounts.
class TmpfsMount {
public:
    TmpfsMount(const QString& path, qint64 bytes)
        : m_path(QFile::encodeName(path))
    {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        m_mounted = inPrivateMounts()
                    && mount("tmpfs", m_path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    }
    ~TmpfsMount()
    {
        if (m_mounted)
            umount2(m_path.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return m_mounted; }
    bool makeReadOnly()
    {
        return m_mounted && mount(nullptr, m_path.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // Fills the file system with a file of its own until exactly bytes, rounded up to whole pages,
    // are left free.
    bool leaveRoom(qint64 bytes)
    {
        const QByteArray filler = m_path + "/.filler";
        const int fd = open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(1 << 16, '\0');
        off_t written = 0;
        for (;;) {
            const ssize_t n = write(fd, chunk.constData(), size_t(chunk.size()));
            if (n <= 0)
                break;
            written += n;
        }
        const off_t page = off_t(sysconf(_SC_PAGESIZE));
        const off_t room = (off_t(bytes) + page - 1) / page * page;
        const bool ok = written % page == 0 && written >= room && ftruncate(fd, written - room) == 0;
        close(fd);
        return ok;
    }

private:
    QByteArray m_path;
    bool m_mounted = false;
};

} // namespace testsupport
