/*
 * Implements the static platform helpers for a Linux install: elevation through an external tool,
 * the user's desktop integration below the home directory (desktop entries, icons, a MIME package,
 * PATH lines in shell start-up files), and the lookup of the home, data, config and desktop
 * directories. Every directory lookup starts from homeDirectory, which rejects names whose bytes
 * do not survive the round trip tested by isTextName. Every integration method calls haveHome
 * first, so nothing is written relative to the root. Entry text is built by desktopEntryText from
 * the desktopEntryValue and desktopExecArgument escapes. External programs are found through
 * findProgram or program, and desktop tools run under a time limit via ProcessRunner.
 */
#include "platformutils.h"

#include "common.h"
#include "processrunner.h"
#include "replacefile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace {

// Tried in this order by firstElevationTool, and the first one found on PATH wins, so sudo is used
// only when none of the other three is installed.
const char* const kElevationTools[] = {"pkexec", "gksu", "kdesudo", "sudo"};
#ifdef BRACKMOOR_TEST_SEAMS
// Read only in test builds, by systemPath; a non-empty value is put in front of absolute system
// paths.
const char kSystemRootVariable[] = "BRACKMOOR_TEST_SYSTEM_ROOT";
// Read only in test builds, by runDesktopTool; a positive whole number of milliseconds replaces
// kToolTimeLimit, and anything else is ignored.
const char kToolTimeLimitVariable[] = "BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS";
#endif
// Qt resource path that installIcon reads; when it cannot be opened, no icon file is written.
const char kIconResource[] = ":/packagedata/resources/icons/brackmoor.png";
// Written above the export line; addToPath checks only for the export line when looking for
// duplicates, not for this marker.
const char kPathComment[] = "# Added by Brackmoor Installer";

QString homeDir()
{
    // Evaluated on every call, so a change to HOME while the program runs is seen by the next path
    // built.
    return PlatformUtils::homeDirectory();
}

// Paths below an empty home would start at the file system's root.
bool haveHome(const char* operation)
{
    if (!homeDir().isEmpty())
        return true;
    qWarning() << "No home directory found (HOME is not set and the user has none); skipped:" << operation;
    return false;
}

QString applicationsDir()
{
    return homeDir() + QStringLiteral("/.local/share/applications");
}

QString iconThemeBaseDir()
{
    return homeDir() + QStringLiteral("/.local/share/icons/hicolor");
}

QString firstElevationTool()
{
    // Example: with only sudo and gksu installed, this returns "gksu", because it comes before
    // sudo in the list.
    for (const char* tool : kElevationTools) {
        const QString name = QString::fromLatin1(tool);
        if (!PlatformUtils::findProgram(name).isEmpty())
            return name;
    }
    // Empty means that no tool is on PATH; both elevation methods then return false.
    return QString();
}

void startDetachedSudo(const QString& program, const QStringList& arguments)
{
    // The terminal is started detached and is not awaited, so the caller learns nothing about what
    // sudo did.
    QProcess::startDetached(PlatformUtils::program(QStringLiteral("xterm")),
                            QStringList{QStringLiteral("-e"), QStringLiteral("sudo"), program} + arguments);
}

QString appDirIconPath(const QString& targetPath)
{
    // Example: target /opt/x/bin/tool puts the icon in /opt/x/bin, next to the program.
    return QFileInfo(targetPath).absolutePath() + QStringLiteral("/brackmoor.png");
}

// Copies the product icon into the theme, the pixmaps directory and beside the target, then lets
// the icon cache catch up; themeLogText names the caller in the first log line.
void installIcon(const QString& targetPath, const char* themeLogText)
{
    // Does nothing without a home, not even the cache refresh.
    if (homeDir().isEmpty())
        return;
    const QString themeIcon = iconThemeBaseDir() + QStringLiteral("/256x256/apps/brackmoor.png");
    const QString pixmapsDir = homeDir() + QStringLiteral("/.local/share/pixmaps");
    const QString pixmapsIcon = pixmapsDir + QStringLiteral("/brackmoor.png");
    const QString appDirIcon = appDirIconPath(targetPath);

    // The copy is skipped only when all three files already exist; if any one is missing, all
    // three are written again from the resource.
    if (!(QFile::exists(themeIcon) && QFile::exists(pixmapsIcon) && QFile::exists(appDirIcon))) {
        QDir().mkpath(QFileInfo(themeIcon).absolutePath());
        QDir().mkpath(pixmapsDir);
        QFile resource(QString::fromLatin1(kIconResource));
        if (resource.open(QIODevice::ReadOnly)) {
            // Read once and written to each target, so the three copies are identical.
            const QByteArray bytes = resource.readAll();
            const struct {
                QString path;
                const char* text;
            } targets[] = {{themeIcon, themeLogText},
                           {pixmapsIcon, "Installed icon to pixmaps directory:"},
                           {appDirIcon, "Installed icon to application directory:"}};
            for (const auto& target : targets) {
                // A failed write is neither logged nor reported, and the remaining targets are
                // still tried.
                if (replaceFile(target.path, bytes))
                    qDebug() << target.text << target.path;
            }
        }
    }
    // Runs even when nothing was copied, and its result is ignored.
    PlatformUtils::runDesktopTool(QStringLiteral("gtk-update-icon-cache"),
                                  {QStringLiteral("-f"), QStringLiteral("-t"), iconThemeBaseDir()});
}

// Appends bytes in one piece through a descriptor checked to be a regular file's. Cut short (a full
// disk), the file is cut back to where it ended, so that no half line breaks the user's shell.
bool appendToRegularFile(const QString& path, const QByteArray& bytes)
{
    // O_APPEND puts each write at the current end of the file; a negative descriptor means the
    // path could not be opened as a regular file.
    const int fd = openRegularFile(QFile::encodeName(path).toStdString(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return false;
    // The size before writing is the point to cut back to if the append stops partway.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        ::close(fd);
        return false;
    }
    bool written = true;
    // Loops because write may take fewer bytes than asked; done counts the bytes written so far.
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // Interrupted by a signal before writing anything: try again without counting it as a
        // failure.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero or any other error ends the loop as a failure. Example: 10 of 40 bytes written,
        // then ENOSPC, leaves the file cut back to before.st_size.
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    if (!written && ::ftruncate(fd, before.st_size) != 0)
        qWarning() << "Failed to cut a shell start-up file back to its former size:" << path;
    // A failing close also makes the result false, even after every byte was written.
    return ::close(fd) == 0 && written;
}

} // namespace

// The answers are fixed, because this implementation is the Linux one.
bool PlatformUtils::isWindows()
{
    return false;
}

bool PlatformUtils::isLinux()
{
    return true;
}

bool PlatformUtils::isMacOS()
{
    return false;
}

bool PlatformUtils::isAdmin()
{
    // Uses the effective user id, not the real one, so a set-user-ID root binary counts as admin.
    return geteuid() == 0;
}

bool PlatformUtils::checkWritePermission(const QString& dirPath)
{
    // An existing directory is tested by creating a temporary file, which QTemporaryFile deletes
    // when probe goes out of scope.
    if (QDir(dirPath).exists()) {
        // The XXXXXX part is replaced by a unique string, so probes running at the same time do
        // not clash.
        QTemporaryFile probe(dirPath + QStringLiteral("/XXXXXX.test"));
        const bool opened = probe.open();
        if (opened)
            probe.close();
        return opened;
    }
    if (!QDir().mkpath(dirPath))
        return false;
    // The result of rmdir is ignored; the answer is true once mkpath has succeeded.
    QDir().rmdir(dirPath);
    return true;
}

bool PlatformUtils::requestElevation(const QString& reason)
{
    if (isAdmin())
        return true;
    const QString tool = firstElevationTool();
    if (tool.isEmpty())
        return false;
    // The elevated copy is this same executable with the reason appended as arguments.
    const QStringList arguments{QCoreApplication::applicationFilePath(), QStringLiteral("--reason"), reason};
    if (tool == QLatin1String("sudo")) {
        // sudo asks for a password in a detached terminal, so the outcome cannot be awaited; this
        // instance reports false and keeps running.
        startDetachedSudo(arguments.first(), arguments.mid(1));
        return false;
    }
    QProcess process;
    process.start(program(tool), arguments);
    // Only a normal exit with 0 is the elevated copy's success, not a tool that never started or
    // died of a signal, whatever exit code is left behind.
    const bool finished = process.waitForFinished(-1);
    // waitForFinished(-1) blocks without a time limit until the tool process ends.
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    // quit takes effect only after control returns to the event loop, so the caller still receives
    // true and goes on until then.
    QCoreApplication::quit();
    return true;
}

bool PlatformUtils::runElevated(const QString& programPath, const QStringList& arguments)
{
    // Unlike requestElevation, this does not check isAdmin, so a root process still goes through
    // the tool.
    const QString tool = firstElevationTool();
    if (tool.isEmpty())
        return false;
    if (tool == QLatin1String("sudo")) {
        startDetachedSudo(programPath, arguments);
        // With sudo, true means only that a terminal was started.
        return true;
    }
    QProcess process;
    process.start(program(tool), QStringList{programPath} + arguments);
    // Blocks without a time limit until the tool process ends; neither its exit status nor whether
    // it started is inspected.
    process.waitForFinished(-1);
    return true;
}

bool PlatformUtils::createDesktopShortcut(const QString& targetPath, const QString& name, const QString& description)
{
    if (!haveHome("desktop shortcut"))
        return false;
    // Named after the display name: "Editor" gives <desktop>/Editor.desktop. The desktop directory
    // itself is not created here.
    const QString launcher = desktopDirectory() + QLatin1Char('/') + name + QStringLiteral(".desktop");
    // The icon is installed before the entry is written, and how that goes does not affect the
    // return value.
    installIcon(targetPath, "Installed icon for desktop shortcut to:");
    return writeDesktopEntry(launcher, launcherEntry(targetPath, name, description));
}

PlatformUtils::DesktopEntry PlatformUtils::launcherEntry(const QString& targetPath, const QString& name,
                                                         const QString& description)
{
    // Fields in DesktopEntry order; the empty field code and MIME type mean that nothing follows
    // the Exec program and there is no MimeType line.
    return {name, description, targetPath, QString(), appDirIconPath(targetPath), QString()};
}

bool PlatformUtils::createStartMenuShortcut(const QString& targetPath, const QString& name,
                                            const QString& description, const QString& /*unused*/)
{
    if (!haveHome("application menu entry"))
        return false;
    // The result of mkpath is not checked; a failure shows up when writeDesktopEntry returns
    // false.
    QDir().mkpath(applicationsDir());
    const QString entryPath = applicationsDir() + QLatin1Char('/') + name + QStringLiteral(".desktop");
    installIcon(targetPath, "Installed icon for application menu to:");
    // The same fields that launcherEntry produces, written into the applications directory instead
    // of onto the desktop.
    if (!writeDesktopEntry(entryPath,
                           {name, description, targetPath, QString(), appDirIconPath(targetPath), QString()}))
        return false;
    // Runs only after a successful write, and its exit code is ignored.
    runDesktopTool(QStringLiteral("update-desktop-database"), {applicationsDir()});
    return true;
}

bool PlatformUtils::registerFileAssociation(const QString& extension, const QString& targetPath,
                                            const QString& description)
{
    if (!haveHome("file association"))
        return false;
    QDir().mkpath(applicationsDir());
    installIcon(targetPath, "Installed icon for file association to:");
    // The file name and Name are fixed, not the caller's, so repeated calls replace the same
    // entry. %f passes one file to the program, and MimeType ties the entry to the type declared
    // below. The result is ignored.
    writeDesktopEntry(applicationsDir() + QStringLiteral("/brackmoor.desktop"),
                      {QStringLiteral("Brackmoor"), description, targetPath, QStringLiteral("%f"),
                       appDirIconPath(targetPath), QStringLiteral("application/x-brackmoor;")});

    // The per-user MIME database root, which update-mime-database rebuilds from packages/.
    const QString mimeDir = homeDir() + QStringLiteral("/.local/share/mime");
    const QString packagesDir = mimeDir + QStringLiteral("/packages");
    QDir().mkpath(packagesDir);
    // Escaped so that a description or extension with markup characters still gives a package
    // file the MIME database accepts.
    const QString package =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                       "  <mime-type type=\"application/x-brackmoor\">\n"
                       "    <comment>%1</comment>\n"
                       "    <glob pattern=\"*%2\"/>\n"
                       "  </mime-type>\n"
                       "</mime-info>\n")
            .arg(description.toHtmlEscaped(), extension.toHtmlEscaped());
    // The result is ignored too, so the method returns true whenever a home exists. Example:
    // extension ".xyz" gives the glob "*.xyz".
    replaceFile(packagesDir + QStringLiteral("/application-x-brackmoor.xml"), package.toUtf8());
    runDesktopTool(QStringLiteral("update-mime-database"), {mimeDir});
    return true;
}

bool PlatformUtils::addToPath(const QString& dirPath)
{
    // PATH has no quoting: the colon would split the directory into two entries, one of them
    // relative to wherever the shell happens to be.
    if (dirPath.contains(QLatin1Char(':'))) {
        qWarning() << "Refusing to put a directory holding \":\" on the search path:" << dirPath;
        return false;
    }
    // A relative entry is found from whichever directory the shell is in, if at all.
    if (QDir::isRelativePath(dirPath)) {
        qWarning() << "Refusing to put a relative directory on the search path:" << dirPath;
        return false;
    }
    if (!haveHome("search path"))
        return false;
    // Example: /opt/tools gives export PATH='/opt/tools':"$PATH", which puts the new directory
    // ahead of the old search path.
    const QByteArray exportLine = pathExportLine(dirPath).toUtf8();
    // The leading line feed keeps the marker off the end of a last line that has no line feed.
    const QByteArray lines = '\n' + QByteArray(kPathComment) + '\n' + exportLine + '\n';
    bool result = false;
    // Only files that already exist are changed and none is created, so a user with none of the
    // three gets false.
    for (const char* name : {"/.bashrc", "/.zshrc", "/.profile"}) {
        const QString path = homeDir() + QLatin1String(name);
        if (!QFile::exists(path))
            continue;
        QByteArray text;
        QString why;
        if (!readRegularFile(path, &text, &why)) {
            qWarning() << "Leaving a shell start-up file unchanged that cannot be read:" << path << why;
            continue;
        }
        // A line already present counts as success without a write, so repeated installs add no
        // duplicates.
        if (text.contains(exportLine)) {
            result = true;
            continue;
        }
        // With the append on the left of ||, every file is still tried after an earlier success;
        // true when any file holds the line or received it.
        result = appendToRegularFile(path, lines) || result;
    }
    return result;
}

bool PlatformUtils::writeDesktopEntry(const QString& filePath, const DesktopEntry& entry)
{
    return replaceFile(filePath, desktopEntryText(entry), kExecutablePermissions);
}

QByteArray PlatformUtils::desktopEntryText(const DesktopEntry& entry)
{
    // Exec gets its own escaping, because its arguments follow quoting rules on top of the string
    // escapes.
    QString exec = desktopExecArgument(entry.execPath);
    // Example: /opt/x/run with %f gives Exec=/opt/x/run %f; the code is appended unescaped, so its
    // % stays a field code.
    if (!entry.execFieldCode.isEmpty())
        exec += QLatin1Char(' ') + entry.execFieldCode;
    QStringList lines{QStringLiteral("[Desktop Entry]"),
                      QStringLiteral("Type=Application"),
                      QStringLiteral("Name=") + desktopEntryValue(entry.name),
                      QStringLiteral("Comment=") + desktopEntryValue(entry.comment),
                      QStringLiteral("Exec=") + exec,
                      QStringLiteral("Icon=") + desktopEntryValue(entry.icon),
                      QStringLiteral("Terminal=false"),
                      QStringLiteral("Categories=Development;Utility;")};
    if (!entry.mimeType.isEmpty())
        lines << QStringLiteral("MimeType=") + desktopEntryValue(entry.mimeType);
    // Every line, the last one included, ends in a line feed before UTF-8 encoding.
    lines << QStringLiteral("Version=1.0") << QStringLiteral("StartupNotify=true");
    QByteArray text;
    for (const QString& line : lines)
        text += (line + QLatin1Char('\n')).toUtf8();
    return text;
}

QString PlatformUtils::desktopEntryValue(const QString& text)
{
    QString value;
    // The 8 extra characters are only a capacity hint for a few escapes.
    value.reserve(text.size() + 8);
    // Example: " a\tb" becomes \sa\tb as literal backslash sequences; only a space at index 0
    // becomes \s, and inner spaces stay.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            value += QStringLiteral("\\s");
        else
            value += c;
    }
    return value;
}

QString PlatformUtils::desktopExecArgument(const QString& path)
{
    // Any of these characters in the path forces the whole argument into double quotes.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty path is quoted so that it still makes one, empty, argument.
    bool quote = path.isEmpty();
    for (const QChar c : path)
        quote = quote || reserved.contains(c);
    QString argument;
    if (quote) {
        argument += QLatin1Char('"');
        for (const QChar c : path) {
            // Example: /opt/a$b becomes "/opt/a\$b" here, and desktopEntryValue then doubles the
            // backslash, so the file holds "/opt/a\\$b".
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                argument += QLatin1Char('\\');
            argument += c;
        }
        argument += QLatin1Char('"');
    } else {
        argument = path;
    }
    // Field codes are expanded after unquoting, so a literal "%" is doubled inside quotes too.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // This last step doubles each backslash once more, giving the string-level escape that is
    // removed first when the entry is read.
    return desktopEntryValue(argument);
}

QString PlatformUtils::shellSingleQuote(const QString& text)
{
    QString quoted = text;
    // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote, and opens
    // the quote again.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString PlatformUtils::pathExportLine(const QString& dirPath)
{
    // The directory stays literal inside single quotes, while "$PATH" expands to the old value as
    // one word.
    return QStringLiteral("export PATH=") + shellSingleQuote(dirPath) + QStringLiteral(":\"$PATH\"");
}

QString PlatformUtils::homeDirectory()
{
    const QByteArray home = homeDirectoryName();
    // cleanPath removes a trailing slash or a doubled slash: "/home/u/" gives "/home/u".
    return home.isEmpty() || !isTextName(home) ? QString() : QDir::cleanPath(QFile::decodeName(home));
}

QByteArray PlatformUtils::homeDirectoryName()
{
    // Qt's home path would be "/" without HOME; the library's lookup is the settings store's.
    return QByteArray::fromStdString(getHomeDir());
}

QString PlatformUtils::dataDirectory()
{
    const QString home = homeDirectory();
    // Without a home this is empty, even when XDG_DATA_HOME holds an absolute path.
    return home.isEmpty() ? QString() : xdgBaseDirectory("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
}

namespace {

// The desktop directory that user-dirs.dirs names, as text with $HOME put in, or empty when it
// names none; *isText tells whether its bytes are text.
QString namedDesktopDirectory(const QString& home, const QString& configHome, bool* isText)
{
    // The form xdg-user-dirs writes: XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path; the last
    // such line counts. Read without waiting, so a FIFO there cannot hold the installation up.
    QByteArray contents;
    *isText = true;
    // A missing or unreadable file gives an empty result, which desktopDirectory treats as
    // relative and so falls back.
    if (!PlatformUtils::readRegularFile(configHome + QStringLiteral("/user-dirs.dirs"), &contents))
        return QString();
    QString found;
    // Matching is exact from the first byte, so indented or commented-out lines are skipped; later
    // matches overwrite earlier ones.
    for (const QByteArray& line : contents.split('\n')) {
        static const QByteArray key("XDG_DESKTOP_DIR=");
        if (!line.startsWith(key))
            continue;
        QByteArray value = line.mid(key.size());
        // Quotes are stripped only from a value longer than two bytes; an empty "" stays as two
        // quote characters, is relative, and leads to the fallback.
        if (value.size() > 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        *isText = PlatformUtils::isTextName(value);
        found = QString::fromUtf8(value);
        // Only a literal leading $HOME is replaced: "$HOME/Work" with home /home/u gives
        // /home/u/Work, while "${HOME}/Work" stays relative and is ignored.
        if (found.startsWith(QLatin1String("$HOME")))
            found.replace(0, 5, home);
    }
    return found;
}

} // namespace

QString PlatformUtils::desktopDirectory()
{
    const QString home = homeDirectory();
    if (home.isEmpty())
        return QString();
    const QString fallback = home + QStringLiteral("/Desktop");
    // When HOME is empty but the user database gave a home, the XDG files are not consulted.
    if (qEnvironmentVariableIsEmpty("HOME"))
        return fallback;
    const QString configHome = xdgBaseDirectory("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    // Empty only for an absolute XDG_CONFIG_HOME that is no text; then no desktop directory is
    // given.
    if (configHome.isEmpty())
        return QString();
    bool isText = true;
    const QString found = namedDesktopDirectory(home, configHome, &isText);
    // A relative value would be found from the working directory, as a relative XDG variable would.
    if (!QDir::isAbsolutePath(found))
        return fallback;
    // A named directory that is no text gives empty rather than a path to another directory.
    return isText ? QDir::cleanPath(found) : QString();
}

QString PlatformUtils::xdgBaseDirectory(const char* variable, const QString& fallback)
{
    // Unset and empty both give empty text, which is not absolute, so the fallback is used.
    const QByteArray value = qgetenv(variable);
    const QString text = QFile::decodeName(value);
    if (!QDir::isAbsolutePath(text))
        return fallback;
    // Example: XDG_DATA_HOME=/data//share/ gives /data/share.
    return isTextName(value) ? QDir::cleanPath(text) : QString();
}

bool PlatformUtils::isTextName(const QByteArray& name)
{
    // Empty bytes count as text, so callers check for emptiness separately.
    return QFile::encodeName(QFile::decodeName(name)) == name;
}

std::optional<PlatformUtils::NameNotText> PlatformUtils::userDirectoryNotText(bool withDesktop)
{
    const QByteArray home = homeDirectoryName();
    // The checks follow the order in which the directories are derived, so the first one that
    // fails is reported.
    if (!isTextName(home))
        return NameNotText{UserDirectory::Home, QFile::decodeName(home)};
    // Relative values count as unset, whatever their bytes.
    const auto absoluteNotText = [](const char* variable) {
        const QByteArray value = qgetenv(variable);
        return QDir::isAbsolutePath(QFile::decodeName(value)) && !isTextName(value);
    };
    if (absoluteNotText("XDG_DATA_HOME"))
        return NameNotText{UserDirectory::Data, qEnvironmentVariable("XDG_DATA_HOME")};
    // Without HOME, desktopDirectory never reads the XDG configuration, so its names cannot
    // matter.
    if (!withDesktop || home.isEmpty() || qEnvironmentVariableIsEmpty("HOME"))
        return std::nullopt;
    if (absoluteNotText("XDG_CONFIG_HOME"))
        return NameNotText{UserDirectory::Config, qEnvironmentVariable("XDG_CONFIG_HOME")};
    const QString homeText = homeDirectory();
    bool isText = true;
    // Repeats desktopDirectory's lookup in order to learn isText.
    const QString desktop =
        namedDesktopDirectory(homeText, xdgBaseDirectory("XDG_CONFIG_HOME", homeText + QStringLiteral("/.config")),
                              &isText);
    // Matches desktopDirectory: a relative named desktop is ignored, whatever its bytes.
    if (QDir::isAbsolutePath(desktop) && !isText)
        return NameNotText{UserDirectory::Desktop, desktop};
    return std::nullopt;
}

bool PlatformUtils::wouldMakeReplacedName(const QString& path)
{
    // Only a directory still to be made is made up; one there already is the one its text names.
    QString at = QDir::cleanPath(path);
    while (!at.isEmpty() && !QFileInfo::exists(at)) {
        if (QFileInfo(at).fileName().contains(QChar::ReplacementCharacter))
            return true;
        const QString parent = QFileInfo(at).path();
        // The top directory is its own parent; stop there instead of looping.
        if (parent == at)
            break;
        at = parent;
    }
    return false;
}

bool PlatformUtils::readRegularFile(const QString& path, QByteArray* contents, QString* why)
{
    std::string reason;
    // The path is handed over as bytes in the encoding QFile uses for file names.
    std::optional<std::string> bytes = ::readRegularFile(QFile::encodeName(path).toStdString(), kSmallFileLimit, &reason);
    if (!bytes) {
        // why is optional, and the reason is converted only when it is asked for.
        if (why)
            *why = QString::fromLocal8Bit(reason.c_str());
        return false;
    }
    *contents = QByteArray::fromStdString(*bytes);
    return true;
}

QString PlatformUtils::systemPath(const QString& absolutePath)
{
#ifdef BRACKMOOR_TEST_SEAMS
    const QString root = qEnvironmentVariable(kSystemRootVariable);
    // Example: root /tmp/t with /usr/local gives /tmp/t/usr/local; cleanPath removes any doubled
    // slash.
    if (!root.isEmpty())
        return QDir::cleanPath(root + QLatin1Char('/') + absolutePath);
#endif
    return absolutePath;
}

QString PlatformUtils::nautilusExtensionDir()
{
    // Goes through systemPath, so a test build can redirect it.
    return systemPath(QStringLiteral("/usr/lib/nautilus/extensions-3.0"));
}

QString PlatformUtils::findProgram(const QString& name)
{
    // Searches PATH only, and gives empty when no executable file of that name is found.
    return QStandardPaths::findExecutable(name);
}

QString PlatformUtils::program(const QString& name)
{
    const QString found = findProgram(name);
    // Falling back to the bare name keeps the tool's name in the error when it cannot start.
    return found.isEmpty() ? name : found;
}

int PlatformUtils::runDesktopTool(const QString& name, const QStringList& arguments)
{
    qint64 limit = kToolTimeLimit.count();
#ifdef BRACKMOOR_TEST_SEAMS
    bool ok = false;
    // Text that is not a number, as well as zero or a negative value, leaves the default limit in
    // place.
    const qint64 testLimit = qEnvironmentVariable(kToolTimeLimitVariable).toLongLong(&ok);
    if (ok && testLimit > 0)
        limit = testLimit;
#endif
    ProcessRunner tool(program(name), arguments, std::chrono::milliseconds(limit));
    switch (tool.run()) {
    case ProcessRunner::Outcome::Exited:
        return tool.exitCode();
    case ProcessRunner::Outcome::NotStarted:
        // -2 tells a tool that never started apart from -1, which covers the time limit and every
        // other outcome.
        return -2;
    case ProcessRunner::Outcome::PastTimeLimit:
        qWarning() << "Stopping external tool after its time limit:" << name << limit << "ms";
        return -1;
    // Any other outcome is reported as -1 without a log line.
    default:
        return -1;
    }
}
