#pragma once

// Helpers shared by the installer tests: whole-file reads and writes, a look at a tree, a file
// size limit that plays a full disk, stand-in programs that record their calls, and a rerun of
// the current row as the user nobody.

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

#include <signal.h>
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

// The permission bits as lstat sees them, -1 when there is nothing.
inline int mode(const QString& path)
{
    struct stat info {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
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

// Runs the current row again in a child process of this test program as the user nobody, with a
// home, runtime and temporary directory of nobody's own; true when the child passed, otherwise its
// output is shown. Tests run as root, so refusals are only seen this way.
inline bool runCurrentRowAsNobody()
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
    const uid_t nobody = 65534;
    if (!scratch.isValid() || mkdir(qPrintable(home), 0700) != 0 || mkdir(qPrintable(runtime), 0700) != 0
        || chown(qPrintable(scratch.path()), nobody, nobody) != 0 || chown(qPrintable(home), nobody, nobody) != 0
        || chown(qPrintable(runtime), nobody, nobody) != 0) {
        qWarning("cannot prepare a home for nobody");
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
    child.start(setpriv, {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                          QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(), row});
    const bool finished = child.waitForFinished(240000);
    const QByteArray output = child.readAll();
    const bool passed = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!passed)
        qWarning().noquote() << "row" << row << "as nobody failed:\n" << QString::fromLocal8Bit(output);
    return passed;
}

} // namespace testsupport
