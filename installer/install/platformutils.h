#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// Platform queries, elevation and the user's desktop integration, all static.
//
// Test seam. Every path outside the home directory that the installer touches is built by
// systemPath(). A test build (BRACKMOOR_TEST_SEAMS) puts the environment variable
// BRACKMOOR_TEST_SYSTEM_ROOT in front when it is set, so a test can redirect the Nautilus extension
// directory and /usr/local into a scratch tree, and BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS shortens the
// time limit of the desktop tools; a build for users has no such variables and always uses the
// real paths and limit. Every external program run by name is resolved through the search path by
// program() or findProgram(), so a test puts stand-ins in a private directory at the head of PATH.
class PlatformUtils {
public:
    PlatformUtils() = delete;

    static bool isWindows();
    static bool isLinux();
    static bool isMacOS();
    // The process runs with effective user id 0.
    static bool isAdmin();

    // Whether a file can be created in dirPath; for a missing directory, whether it can be created
    // (it is removed again, the parents made on the way stay).
    static bool checkWritePermission(const QString& dirPath);
    // Starts this executable again with "--reason <reason>" through the first elevation tool found.
    // True when already root, or when the elevated copy ended with exit code 0 (this instance then
    // quits once control returns to the event loop).
    static bool requestElevation(const QString& reason);
    // Runs program through the first elevation tool found; false only when there is none.
    static bool runElevated(const QString& program, const QStringList& arguments);

    // Desktop integration below the home directory; each returns false, writing nothing and running
    // no tool, when there is no home directory.
    static bool createDesktopShortcut(const QString& targetPath, const QString& name, const QString& description);
    static bool createStartMenuShortcut(const QString& targetPath, const QString& name, const QString& description,
                                        const QString& unused = QString());
    static bool registerFileAssociation(const QString& extension, const QString& targetPath,
                                        const QString& description);
    // False without writing anything for a relative directory, or one holding ":", which PATH
    // cannot carry.
    static bool addToPath(const QString& dirPath);

    // One desktop entry in the installer's format; the optional lines are left out when empty.
    struct DesktopEntry {
        QString name;
        QString comment;
        QString execPath;      // the program, written as one Exec argument
        QString execFieldCode; // appended after a space when set, e.g. "%f"
        QString icon;          // an absolute path or an icon theme name
        QString mimeType;      // e.g. "application/x-brackmoor;"
    };
    // Writes the entry whole with mode 0755 in place of an existing file; false when it cannot be
    // written completely, which leaves the earlier file, if any, as it was.
    static bool writeDesktopEntry(const QString& filePath, const DesktopEntry& entry);
    // The entry's lines, each ended by a line feed, as UTF-8.
    static QByteArray desktopEntryText(const DesktopEntry& entry);
    // The launcher that createDesktopShortcut writes for these arguments.
    static DesktopEntry launcherEntry(const QString& targetPath, const QString& name, const QString& description);

    // The value text of a desktop entry key of string type: backslash, line feed, tab and carriage
    // return escaped, a leading space as "\s".
    static QString desktopEntryValue(const QString& text);
    // path as one argument of an Exec key, ready to follow "Exec=": double-quoted with \ " ` $
    // escaped when it holds a reserved character, "%" doubled, then escaped as a string value.
    static QString desktopExecArgument(const QString& path);
    // text as one single-quoted POSIX shell word; a quote inside becomes '\''.
    static QString shellSingleQuote(const QString& text);
    // export PATH='<dirPath>':"$PATH"
    static QString pathExportLine(const QString& dirPath);

    // The user's home directory as the settings store finds it: HOME when it is set and not empty,
    // else the effective user's entry in the user database; empty when neither names one, and then
    // nothing is written for the user. Empty too when its name is no text (isTextName): a path
    // made from it would lead elsewhere.
    static QString homeDirectory();
    // The home directory's name as the system gives it, text or not; empty when there is none.
    static QByteArray homeDirectoryName();
    // The user's data directory ($XDG_DATA_HOME, else ~/.local/share) and desktop directory (the
    // XDG user directory, else ~/Desktop; without HOME always the latter). A relative
    // XDG_DATA_HOME, XDG_CONFIG_HOME or desktop directory counts as unset, as the XDG rule says.
    // Empty without a home directory, and where the name of a directory they come from is no text.
    static QString dataDirectory();
    static QString desktopDirectory();
    // The variable's value when it is an absolute path, else fallback; empty for an absolute value
    // that is no text.
    static QString xdgBaseDirectory(const char* variable, const QString& fallback);

    // Qt holds paths as text. A name from the system whose bytes do not come back from that text as
    // themselves (a Latin-1 byte 0xff is read as U+FFFD, written back as three other bytes) names
    // another file once it has been through a QString, so it is never used.
    static bool isTextName(const QByteArray& name);
    // The first of the user's own directories whose name is no text: the home and the data
    // directory, and with withDesktop the configuration and desktop directories through which the
    // desktop is found. shown is the name as text, U+FFFD where it is none.
    enum class UserDirectory { Home, Data, Config, Desktop };
    struct NameNotText {
        UserDirectory directory;
        QString shown;
    };
    static std::optional<NameNotText> userDirectoryNotText(bool withDesktop);
    // Whether making the directory path would make one whose name holds U+FFFD. That is what a name
    // that is no text becomes when read as text (a directory chooser reads names so), and the
    // directory made would be another one beside the one meant.
    static bool wouldMakeReplacedName(const QString& path);

    // The whole file, when path names a regular file (or a link to one) of at most kSmallFileLimit
    // bytes; it is opened without waiting, so a FIFO or a device there reads as nothing instead of
    // blocking. false otherwise, and why, when given, says why.
    static bool readRegularFile(const QString& path, QByteArray* contents, QString* why = nullptr);

    // The seam.
    static QString systemPath(const QString& absolutePath);
    static QString nautilusExtensionDir();
    // The program's path found through PATH, or empty.
    static QString findProgram(const QString& name);
    // The program's path found through PATH, or the bare name (so that starting it fails as usual).
    static QString program(const QString& name);
    // Runs a desktop tool or killall the installer's way: blocking, output passed through, no
    // input. A tool still running after kToolTimeLimit is ended with everything it started (its
    // session and process group are its own), which is logged. The callers ignore the result: the
    // exit code, or a negative value when it could not run, crashed or was ended.
    static int runDesktopTool(const QString& name, const QStringList& arguments);
    static constexpr std::chrono::milliseconds kToolTimeLimit{30000};
};
