/*
 * Tests the installer's Linux platform helpers and its whole-file writers as a Qt test that runs
 * as root. Each test gets a fresh sandbox holding a home directory, a redirected system root and
 * scripts on PATH that record how they were called. Tests that need an unprivileged account run
 * this same program again through setpriv with "--helper" and an action, then read the one line
 * that helperMain prints. init must run before each test, and cleanup after it restores the saved
 * environment and checks that the system root is still empty. Desktop entries written by the code
 * are parsed back with local helpers that follow the desktop entry quoting rules.
 */
#include "common.h"
#include "platformutils.h"
#include "replacefile.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The comment line that addToPath is expected to write above each export line; the tests build the
// file contents they expect from it.
const char kComment[] = "# Added by Brackmoor Installer";

using testsupport::FileSizeLimit;
using testsupport::fileBytes;
using testsupport::mode;
using testsupport::tree;
using testsupport::writeFile;

// The icon bytes from the test's resources, which every installed icon copy is compared with.
QByteArray iconBytes()
{
    return fileBytes(":/packagedata/resources/icons/brackmoor.png");
}


// Undoes the escapes of a desktop entry value of string type; false on an escape it does not have.
bool unescapeValue(const QString& value, QString* out)
{
    out->clear();
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            *out += value[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, so it fails.
        if (++i == value.size())
            return false;
        // Only these five escapes are undone: "a\sb" gives "a b", while "\x" fails.
        switch (value[i].unicode()) {
        case 's': *out += ' '; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case '\\': *out += '\\'; break;
        default: return false;
        }
    }
    return true;
}

// Splits an unescaped Exec value into its arguments the way a launcher must: reserved characters
// only inside double quotes, inside them a backslash only before " ` $ \, quoting undone before
// "%%" becomes "%". A whole-argument field code such as "%f" is kept as it stands.
bool splitExec(const QString& value, QStringList* args, QString* error)
{
    // Characters allowed in an argument only inside quotes. The space is in the list, but it is
    // handled as a separator before this set is checked.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    args->clear();
    QStringList raw;
    QString current;
    bool inArgument = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // An unquoted space ends the current argument. A run of spaces gives no empty arguments,
        // because inArgument is already false after the first one.
        if (c == ' ') {
            if (inArgument)
                raw << current;
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            // A quote may only open an argument: in ab"cd, the a and b have set inArgument, so the
            // quote fails.
            if (inArgument) {
                *error = "quote inside an unquoted argument";
                return false;
            }
            bool closed = false;
            for (++i; i < value.size(); ++i) {
                if (value[i] == '"') {
                    closed = true;
                    break;
                }
                if (value[i] == '\\') {
                    // Inside quotes a backslash must come before one of these four characters. The
                    // backslash is skipped and the next character is kept, so backslash-dollar
                    // gives a dollar.
                    if (i + 1 == value.size() || !QStringLiteral("\"`$\\").contains(value[i + 1])) {
                        *error = "backslash before an ordinary character";
                        return false;
                    }
                    ++i;
                }
                current += value[i];
            }
            // The closing quote must end the value or be followed by a space, so "a"b fails. An
            // empty pair of quotes still gives an empty argument.
            if (!closed || (i + 1 < value.size() && value[i + 1] != ' ')) {
                *error = "unterminated or joined quoted argument";
                return false;
            }
            raw << current;
            current.clear();
        } else if (reserved.contains(c)) {
            *error = QStringLiteral("unquoted reserved character '%1'").arg(c);
            return false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        raw << current;
    for (const QString& argument : raw) {
        // A two-character argument made of a percent and a non-percent, such as %f, is kept as a
        // field code. %% falls through to the loop below and becomes a single percent.
        if (argument.size() == 2 && argument[0] == '%' && argument[1] != '%') {
            *args << argument;
            continue;
        }
        QString literal;
        for (qsizetype i = 0; i < argument.size(); ++i) {
            // Any other percent must be doubled: "100%%" gives "100%", while "5%f" fails as a
            // field code inside an argument.
            if (argument[i] == '%') {
                if (i + 1 == argument.size() || argument[i + 1] != '%') {
                    *error = "field code inside an argument";
                    return false;
                }
                ++i;
            }
            literal += argument[i];
        }
        *args << literal;
    }
    return true;
}

// The value of key in a desktop entry file, still escaped; the key must occur exactly once.
QString entryValue(const QString& path, const QString& key)
{
    // Splits on newlines only and matches the key with its equals sign at the start of a line, so
    // "Exec=" does not match "TryExec=". Lines in any group are counted.
    const QStringList lines = QString::fromUtf8(fileBytes(path)).split('\n');
    QStringList values;
    for (const QString& line : lines) {
        if (line.startsWith(key + '='))
            values << line.mid(key.size() + 1);
    }
    // No match or several matches give a marker such as "<2 times Exec>". It fails any comparison
    // and names the problem in the failure output.
    return values.size() == 1 ? values.first() : QStringLiteral("<%1 times %2>").arg(values.size()).arg(key);
}

// The outcome of one child process. exitCode stays -1 when the process did not reach a normal end.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program and waits up to 60 seconds. An empty env keeps the inherited environment, and an
// empty workingDir keeps the current directory.
Run run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env = {},
        const QString& workingDir = {})
{
    QProcess process;
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, arguments);
    Run result;
    // A timeout, a failed start or a death by signal all leave exitCode at -1, with the reason in
    // err. Callers that require exitCode 0 therefore fail with a readable message.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        result.err = "did not run: " + process.errorString().toUtf8();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The user and group ids of nobody and nogroup. A field stays 0 when its name is not found.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks up nobody and nogroup separately. Callers treat a uid of 0 as "no such account", because
// root's uid is never what they want.
Account nobody()
{
    Account account;
    if (const passwd* user = getpwnam("nobody"))
        account.uid = user->pw_uid;
    if (const group* grp = getgrnam("nogroup"))
        account.gid = grp->gr_gid;
    return account;
}

// Hands a path to nobody so that helpers running as nobody can write there. Returns false when the
// account is missing or chown fails. If nogroup is missing, gid 0 is used.
bool giveToNobody(const QString& path)
{
    const Account account = nobody();
    return account.uid != 0 && chown(QFile::encodeName(path).constData(), account.uid, account.gid) == 0;
}

// The hostile names shared by the Exec and the shell tests.
void addHostileRows()
{
    // Each row is one directory name that must survive shell quoting, desktop entry quoting and
    // field-code handling. If any layer ran the backtick or command substitution rows, a file
    // named pwned would appear.
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("plain");
    QTest::newRow("spaces") << QStringLiteral("My Programs/Brack moor");
    QTest::newRow("single quote") << QStringLiteral("it's");
    QTest::newRow("double quote") << QStringLiteral("say \"hi\"");
    QTest::newRow("dollar") << QStringLiteral("$HOME and ${PATH}");
    QTest::newRow("backtick") << QStringLiteral("`touch pwned`");
    QTest::newRow("command substitution") << QStringLiteral("$(touch pwned)");
    QTest::newRow("backslash") << QStringLiteral("back\\slash\\\\twice\\");
    QTest::newRow("percent") << QStringLiteral("100% %f %%u");
    QTest::newRow("newline") << QStringLiteral("line\nbreak");
    QTest::newRow("tab") << QStringLiteral("tab\there");
    QTest::newRow("non-ASCII") << QStringLiteral("Ünïcødé 中文 ñ");
    QTest::newRow("reserved punctuation") << QStringLiteral("a;b|c&d<e>f*g?h#i(j)k=l");
    QTest::newRow("leading tilde") << QStringLiteral("~user");
    QTest::newRow("everything") << QStringLiteral("'\"$`\\% \n;'\\''");
}

} // namespace

// The Qt test object. Each private slot is a test function or its _data companion, and QTest runs
// them in declaration order, calling init before and cleanup after every row.
class TestPlatformUtils : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void platformQueries();
    void isAdminAsNobody();

    void seam();
    void runDesktopTool();
    void runDesktopToolTimeLimit();
    void homeDirectory_data();
    void homeDirectory();
    void xdgDirectories_data();
    void xdgDirectories();
    void namesThatAreNoText_data();
    void namesThatAreNoText();
    void wouldMakeReplacedName_data();
    void wouldMakeReplacedName();
    void desktopIntegrationWithoutHome();

    void shellSingleQuote_data();
    void shellSingleQuote();
    void desktopExecArgument_data();
    void desktopExecArgument();
    void execLineOfHostilePaths_data();
    void execLineOfHostilePaths();
    void exportLineOfHostilePaths_data();
    void exportLineOfHostilePaths();

    void addToPathFiles_data();
    void addToPathFiles();
    void addToPathTwice();
    void addToPathRefused_data();
    void addToPathRefused();
    void addToPathFullDisk_data();
    void addToPathFullDisk();
    void addToPathRefusesColon();
    void addToPathRefusesRelative_data();
    void addToPathRefusesRelative();
    void addToPathOddFiles_data();
    void addToPathOddFiles();

    void checkWritePermission_data();
    void checkWritePermission();
    void checkWritePermissionAsNobody_data();
    void checkWritePermissionAsNobody();

    void requestElevationAsRoot();
    void requestElevation_data();
    void requestElevation();
    void runElevated_data();
    void runElevated();

    void desktopShortcut();
    void desktopShortcutWithoutDesktopDir();
    void iconsAlreadyPresent();
    void startMenuShortcut();
    void startMenuShortcutUnwritable();
    void entriesOnFullOrReadOnlyHome_data();
    void entriesOnFullOrReadOnlyHome();
    void fileAssociation_data();
    void fileAssociation();
    void fileAssociationWithUnwritableHome();

    void replaceFile_data();
    void replaceFile();
    void copyFile_data();
    void copyFile();
    void writtenContent_data();
    void writtenContent();
    void placeFile_data();
    void placeFile();

private:
    // An absolute path below the current test's sandbox. It is only valid between init and
    // cleanup, because cleanup resets m_sandbox.
    QString path(const QString& relative) const { return m_sandbox->filePath(relative); }
    QString home() const { return path("home"); }
    void writeToolStandIns();
    void writeElevationStandIn(const QString& spec);
    QStringList toolCalls() const;
    // The names of the argument records that the elevation scripts wrote, sorted, so a test can
    // check which script ran.
    QStringList records() const { return QDir(path("records")).entryList(QDir::Files, QDir::Name); }
    QStringList recordedArgs(const QString& name) const;
    Run runAsNobody(const QStringList& helperArgs, const QString& pathVariable, const QString& homeDir);
    // The sandbox contents without the fixtures made by init and without the tool log, so a test
    // sees only what the code under test left behind.
    QStringList sandboxTree() const { return tree(m_sandbox->path(), {"bin", "ebin", "records", "calls.log"}); }

    // A new temporary directory for each test. It is removed with everything in it when cleanup
    // resets the pointer.
    std::unique_ptr<QTemporaryDir> m_sandbox;
    // The sink that DebugCapture fills with debug lines.
    QStringList m_messages;
    // The values of the variables that tests change, taken once in initTestCase. A null value
    // means the variable was unset.
    QMap<QByteArray, QByteArray> m_savedEnv;
    // The full path of setpriv, used to run this program as another account.
    QString m_setpriv;
};

namespace {

// The list that captureDebug appends to. It is null while no DebugCapture exists.
QStringList* g_messageSink = nullptr;

// Keeps debug messages only. Warnings and other message types that reach this handler are neither
// stored nor passed on.
void captureDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg && g_messageSink)
        g_messageSink->append(message);
}

// Collects the debug lines written while it lives.
class DebugCapture {
public:
    // Clears the sink first, so the list holds only lines logged while this capture exists.
    explicit DebugCapture(QStringList* sink)
    {
        sink->clear();
        g_messageSink = sink;
        m_previous = qInstallMessageHandler(captureDebug);
    }
    ~DebugCapture()
    {
        // Puts back the handler that was installed before, then stops collecting.
        qInstallMessageHandler(m_previous);
        g_messageSink = nullptr;
    }

private:
    QtMessageHandler m_previous = nullptr;
};

// Guarded by g_warningMutex, because in runDesktopToolTimeLimit warnings come from the thread that
// calls runDesktopTool.
QStringList* g_warningSink = nullptr;
QMutex g_warningMutex;

void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // The lock stops the sink from being reset while another thread appends to it.
    QMutexLocker lock(&g_warningMutex);
    if (type == QtWarningMsg && g_warningSink)
        g_warningSink->append(message);
}

// Collects the warnings written while it lives, from any thread.
class WarningCapture {
public:
    explicit WarningCapture(QStringList* sink)
    {
        QMutexLocker lock(&g_warningMutex);
        sink->clear();
        g_warningSink = sink;
        m_previous = qInstallMessageHandler(captureWarning);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(m_previous);
        QMutexLocker lock(&g_warningMutex);
        g_warningSink = nullptr;
    }

private:
    QtMessageHandler m_previous = nullptr;
};

// A process that has ended counts as gone even while it waits to be reaped.
bool isRunning(pid_t pid)
{
    // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name and
    // one space. The last parenthesis is used because the name itself may contain one.
    const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process whose stat file is gone has been reaped, so it counts as not running.
    if (stat == "<unreadable>")
        return false;
    const qsizetype end = stat.lastIndexOf(')');
    // For "123 (sleep) Z ..." the letter is Z, so the result is false. A stat line with no
    // parenthesis counts as running.
    return end < 0 || stat.mid(end + 2, 1) != "Z";
}

} // namespace

void TestPlatformUtils::initTestCase()
{
    // Saves each variable a test may change. qgetenv gives a null array for an unset variable, and
    // cleanup uses that to unset it again.
    for (const char* name : {"HOME", "PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "BRACKMOOR_TEST_SYSTEM_ROOT",
                             "BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS"})
        m_savedEnv.insert(name, qgetenv(name));
    // The tests need root to chown and to drop privileges, and they need setpriv and a nobody
    // account. If any of these is missing, the whole run stops here.
    m_setpriv = QStandardPaths::findExecutable("setpriv");
    QVERIFY2(!m_setpriv.isEmpty(), "setpriv is needed to drop to an unprivileged user");
    QVERIFY2(geteuid() == 0, "these tests expect to run as root, as in CI");
    QVERIFY2(nobody().uid != 0, "no user nobody");
}

void TestPlatformUtils::init()
{
    // A new directory for each test keeps rows from seeing each other's files.
    m_sandbox = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/tst_platformutils-XXXXXX");
    QVERIFY(m_sandbox->isValid());
    // Qt permission flags are hex: 0x7755 means rwx for the owner and r-x for group and others,
    // that is 0755. A new temporary directory would otherwise be open to its owner only, so nobody
    // could not reach the subdirectories.
    QVERIFY(QFile::setPermissions(m_sandbox->path(), QFileDevice::Permissions(0x7755)));
    // home is the user's home. bin holds the recording desktop tools on PATH. ebin is the PATH for
    // elevation and nobody runs. root is the redirected system root. records collects what scripts
    // write.
    for (const char* dir : {"home", "bin", "ebin", "root", "records"})
        QVERIFY(QDir(m_sandbox->path()).mkdir(dir));
    // records belongs to nobody so that scripts and helpers running as nobody can write into it.
    // Several tests also use it as nobody's HOME.
    QVERIFY(giveToNobody(path("records")));
    writeToolStandIns();
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + "/.config"));
    // The sandbox's bin comes first on PATH, so the recording tools are found before any real
    // tools of the same name.
    qputenv("PATH", QFile::encodeName(path("bin")) + ":" + m_savedEnv.value("PATH"));
    // Moves the library's system paths below the sandbox, which seam checks.
    qputenv("BRACKMOOR_TEST_SYSTEM_ROOT", QFile::encodeName(path("root")));
}

void TestPlatformUtils::cleanup()
{
    // Restores each saved variable. A variable that was set but empty comes back empty, and one
    // that was missing is removed.
    for (auto it = m_savedEnv.cbegin(); it != m_savedEnv.cend(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
    // Every test leaves the redirected system root as it found it: empty.
    if (m_sandbox)
        QCOMPARE(tree(path("root")), QStringList());
    // Deletes the sandbox; init makes a new one for the next test.
    m_sandbox.reset();
}

void TestPlatformUtils::writeToolStandIns()
{
    // Writes one script for each desktop tool the library runs. Each script appends its name and
    // its arguments, separated by tabs, as one line to calls.log, which toolCalls reads.
    for (const char* tool : {"gtk-update-icon-cache", "update-desktop-database", "update-mime-database"}) {
        const QByteArray script = "#!/bin/sh\n"
                                  + testsupport::recordCallLine(QByteArray("'") + tool + "'",
                                                                "'" + QFile::encodeName(path("calls.log")) + "'", "\\t");
        const QString file = path("bin/") + tool;
        // 0x7755 makes the script executable with mode 0755.
        QVERIFY(writeFile(file, script, QFileDevice::Permissions(0x7755)));
    }
}

// spec is "name:behaviour": exit code 0 or another number, "kill" (dies of a signal) or
// "nostart" (an interpreter that does not exist). Each records its arguments under records/.
void TestPlatformUtils::writeElevationStandIn(const QString& spec)
{
    // "pkexec:126" gives name pkexec and behaviour 126. "pkexec:kill" gives a script that kills
    // itself.
    const QString name = spec.section(':', 0, 0);
    const QString behaviour = spec.section(':', 1);
    const QString record = path("records/") + name;
    // The record path is pasted into single-quoted shell text, so a quote in it would break the
    // script.
    QVERIFY2(!record.contains('\''), qPrintable(record));
    // With an interpreter that does not exist the script cannot be executed, so none of its lines
    // run and no record appears.
    QString script = behaviour == "nostart" ? "#!/nonexistent/interpreter\n" : "#!/bin/sh\n";
    // The terminal script also records its parent pid. requestElevation compares it with the
    // helper's pid to confirm the terminal was detached.
    if (name == "xterm")
        script += QStringLiteral("printf '%s' \"$PPID\" > '%1.ppid'\n").arg(record);
    // Each argument ends with a NUL, so spaces and newlines inside it survive. Writing to .tmp and
    // then renaming makes the record appear complete, which the tests that poll for it rely on.
    script += QStringLiteral("for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '%1.tmp' && /bin/mv '%1.tmp' '%1'\n")
                  .arg(record);
    // kill -KILL makes the shell die of a signal instead of exiting with a code.
    script += behaviour == "kill" ? QStringLiteral("kill -KILL $$\n") : QStringLiteral("exit %1\n").arg(behaviour);
    const QString file = path("ebin/") + name;
    QVERIFY(writeFile(file, script.toUtf8()));
    QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions(0x7755)));
}

QStringList TestPlatformUtils::toolCalls() const
{
    const QString text = QString::fromUtf8(fileBytes(path("calls.log")));
    // When the log is missing, no tool ran, and the result is an empty list instead of the
    // unreadable marker.
    return text == "<unreadable>" ? QStringList() : text.split('\n', Qt::SkipEmptyParts);
}

QStringList TestPlatformUtils::recordedArgs(const QString& name) const
{
    QByteArray bytes = fileBytes(path("records/") + name);
    // Drops the final terminator, so the record "a NUL b NUL" splits into two arguments, not three
    // with an empty last one.
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    QStringList args;
    for (const QByteArray& part : bytes.split('\0'))
        args << QString::fromUtf8(part);
    return args;
}

// Runs this test program's helper mode as the user nobody, with the given PATH and HOME.
Run TestPlatformUtils::runAsNobody(const QStringList& helperArgs, const QString& pathVariable, const QString& homeDir)
{
    // Starts from the current environment, replaces PATH and HOME, and drops XDG variables that
    // would carry the root run's directories into nobody's run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", pathVariable);
    env.insert("HOME", homeDir);
    env.remove("XDG_RUNTIME_DIR");
    env.remove("XDG_CONFIG_HOME");
    // setpriv switches the real and effective ids to nobody and nogroup and clears supplementary
    // groups. It then runs this program in helper mode with the action and its arguments.
    return run(m_setpriv,
               QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           QCoreApplication::applicationFilePath(), "--helper"}
                   + helperArgs,
               env);
}

void TestPlatformUtils::platformQueries()
{
    QVERIFY(PlatformUtils::isLinux());
    QVERIFY(!PlatformUtils::isWindows());
    QVERIFY(!PlatformUtils::isMacOS());
    // True because initTestCase required root.
    QVERIFY(PlatformUtils::isAdmin());
}

void TestPlatformUtils::isAdminAsNobody()
{
    // records is nobody's own directory, so it serves as a writable HOME. The helper prints 0 or
    // 1.
    const Run result = runAsNobody({"is-admin"}, path("ebin"), path("records"));
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("0"));
}

void TestPlatformUtils::seam()
{
    // While the system root variable is set, system paths lie below the sandbox's root. Once it is
    // unset, they are the real paths.
    QCOMPARE(PlatformUtils::nautilusExtensionDir(), path("root") + "/usr/lib/nautilus/extensions-3.0");
    QCOMPARE(PlatformUtils::systemPath("/usr/local"), path("root") + "/usr/local");
    qunsetenv("BRACKMOOR_TEST_SYSTEM_ROOT");
    QCOMPARE(PlatformUtils::nautilusExtensionDir(), QStringLiteral("/usr/lib/nautilus/extensions-3.0"));
    QCOMPARE(PlatformUtils::systemPath("/usr/local"), QStringLiteral("/usr/local"));

    // Program lookup follows PATH. With only ebin on it, findProgram finds nothing and program
    // falls back to the bare name.
    QCOMPARE(PlatformUtils::findProgram("gtk-update-icon-cache"), path("bin/gtk-update-icon-cache"));
    QCOMPARE(PlatformUtils::program("update-mime-database"), path("bin/update-mime-database"));
    qputenv("PATH", QFile::encodeName(path("ebin")));
    QCOMPARE(PlatformUtils::findProgram("gtk-update-icon-cache"), QString());
    QCOMPARE(PlatformUtils::program("gtk-update-icon-cache"), QStringLiteral("gtk-update-icon-cache"));
}

void TestPlatformUtils::runDesktopTool()
{
    // Blocking: the stand-in has written its line by the time the call returns.
    PlatformUtils::runDesktopTool("update-desktop-database", {"one arg", "two"});
    QCOMPARE(toolCalls(), QStringList{"update-desktop-database\tone arg\ttwo"});
    // A tool that exists nowhere gives a negative result.
    QVERIFY(PlatformUtils::runDesktopTool("no-such-tool-anywhere", {}) < 0);
}

// A tool that never ends is stopped after its time limit, with everything it started, and the
// call returns as after a failed run.
void TestPlatformUtils::runDesktopToolTimeLimit()
{
    const QString pids = path("hung.pids");
    // The script starts sleep in the background, records its own pid and the sleep's pid, then
    // waits. It never ends by itself and leaves a child of its own that must also be stopped.
    const QByteArray script = "#!/bin/sh\n/bin/sleep 1000 &\nprintf '%s %s\\n' $$ $! > '" + QFile::encodeName(pids)
                              + "'\nwait\n";
    QVERIFY(writeFile(path("bin/hung-tool"), script, QFileDevice::Permissions(0x7755)));
    // Sets the library's time limit for external tools to 2 seconds through the environment.
    qputenv("BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS", "2000");

    QStringList warnings;
    int result = 0;
    // The call runs on its own thread, so the test can still kill the processes and fail cleanly
    // if the call never returns.
    std::unique_ptr<QThread> caller(QThread::create([&result] {
        result = PlatformUtils::runDesktopTool("hung-tool", {"-f"});
    }));
    {
        WarningCapture capture(&warnings);
        caller->start();
        // Allows 20 seconds, ten times the limit, for runDesktopTool to return.
        const bool returned = QTest::qWaitFor([&] { return caller->isFinished(); }, 20000);
        QList<pid_t> started;
        for (const QByteArray& pid : fileBytes(pids).trimmed().split(' '))
            started << pid_t(pid.toInt());
        // If the call hung, the recorded processes are killed so the thread can finish and be
        // joined before the test fails.
        if (!returned) {
            for (pid_t pid : std::as_const(started))
                if (pid > 0)
                    ::kill(pid, SIGKILL);
            caller->wait();
        }
        QVERIFY2(returned, "runDesktopTool did not come back from a tool that never ends");
        // Two pids are expected, the script's and the sleep's, in the order printf wrote them.
        QCOMPARE(started.size(), 2);
        // The tool's own child went with it, as its process group did.
        for (pid_t pid : std::as_const(started))
            QTRY_VERIFY2(!isRunning(pid), qPrintable(QString::number(pid)));
    }
    // Negative, as for a tool that could not run.
    QVERIFY2(result < 0, qPrintable(QString::number(result)));
    QCOMPARE(warnings, QStringList{"Stopping external tool after its time limit: \"hung-tool\" 2000 ms"});
}

void TestPlatformUtils::homeDirectory_data()
{
    QTest::addColumn<QByteArray>("home");     // "<unset>" for none
    QTest::addColumn<QString>("expected");    // "<account>": the password entry's home directory
    QTest::newRow("HOME set") << QByteArray("/some/where/else") << QStringLiteral("/some/where/else");
    QTest::newRow("HOME set with a trailing slash") << QByteArray("/some/where/") << QStringLiteral("/some/where");
    QTest::newRow("HOME empty") << QByteArray("") << QStringLiteral("<account>");
    QTest::newRow("HOME unset") << QByteArray("<unset>") << QStringLiteral("<account>");
}

// HOME when it is set and not empty, otherwise the home directory of the account, as the settings
// store finds it; nothing below it is touched.
void TestPlatformUtils::homeDirectory()
{
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    // The row text "<unset>" removes HOME. Any other value, including the empty one, is set as it
    // stands.
    if (home == "<unset>")
        qunsetenv("HOME");
    else
        qputenv("HOME", home);
    if (expected == "<account>") {
        // The fallback expected is the password entry of the effective user, which is root here.
        const passwd* account = getpwuid(geteuid());
        QVERIFY(account != nullptr && account->pw_dir != nullptr);
        expected = QFile::decodeName(account->pw_dir);
    }
    QCOMPARE(PlatformUtils::homeDirectory(), expected);
}

namespace {

// Sets XDG_DATA_HOME and XDG_CONFIG_HOME to the values, "@" standing for the sandbox, or unsets
// one whose value is "<unset>".
void setXdgBaseDirectories(const QByteArray& dataHome, const QByteArray& configHome, const QByteArray& sandbox)
{
    // QByteArray(value) makes a copy first, because replace changes the array in place.
    for (const auto& [name, value] : {std::pair<const char*, QByteArray>{"XDG_DATA_HOME", dataHome},
                                      std::pair<const char*, QByteArray>{"XDG_CONFIG_HOME", configHome}}) {
        if (value == "<unset>")
            qunsetenv(name);
        else
            qputenv(name, QByteArray(value).replace('@', sandbox));
    }
}

} // namespace

void TestPlatformUtils::xdgDirectories_data()
{
    QTest::addColumn<QByteArray>("dataHome");   // XDG_DATA_HOME, "<unset>" for none
    QTest::addColumn<QByteArray>("configHome"); // XDG_CONFIG_HOME, "<unset>" for none
    QTest::addColumn<QByteArray>("desktopLine"); // the XDG_DESKTOP_DIR line of ~/.config/user-dirs.dirs
    QTest::addColumn<QString>("data");          // what dataDirectory gives, below the sandbox
    QTest::addColumn<QString>("desktop");       // what desktopDirectory gives, below the sandbox

    QTest::newRow("unset") << QByteArray("<unset>") << QByteArray("<unset>") << QByteArray() << "home/.local/share"
                           << "home/Desktop";
    QTest::newRow("absolute") << QByteArray("@/data") << QByteArray("@/home/.config") << QByteArray()
                              << "data" << "home/Desktop";
    QTest::newRow("relative data home") << QByteArray("rel/data") << QByteArray("<unset>") << QByteArray()
                                        << "home/.local/share" << "home/Desktop";
    // A dot is a relative path too, so it is ignored like any other relative value.
    QTest::newRow("data home of a dot") << QByteArray(".") << QByteArray("<unset>") << QByteArray()
                                        << "home/.local/share" << "home/Desktop";
    QTest::newRow("the user's desktop directory")
        << QByteArray("<unset>") << QByteArray("<unset>") << QByteArray("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"")
        << "home/.local/share" << "home/Schreibtisch";
    QTest::newRow("an absolute desktop directory")
        << QByteArray("<unset>") << QByteArray("@/home/.config") << QByteArray("XDG_DESKTOP_DIR=\"@/elsewhere\"")
        << "home/.local/share" << "elsewhere";
    QTest::newRow("a relative desktop directory")
        << QByteArray("<unset>") << QByteArray("<unset>") << QByteArray("XDG_DESKTOP_DIR=\"cwd/desk\"")
        << "home/.local/share" << "home/Desktop";
    // The working directory holds a user-dirs.dirs of its own that a relative value would find.
    QTest::newRow("relative config home")
        << QByteArray("<unset>") << QByteArray("cwd") << QByteArray("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"")
        << "home/.local/share" << "home/Schreibtisch";
}

// The XDG rule: a relative XDG_DATA_HOME or XDG_CONFIG_HOME is ignored as if unset, and so is a
// relative desktop directory, so that nothing lands below the working directory.
void TestPlatformUtils::xdgDirectories()
{
    QFETCH(QByteArray, dataHome);
    QFETCH(QByteArray, configHome);
    QFETCH(QByteArray, desktopLine);
    QFETCH(QString, data);
    QFETCH(QString, desktop);
    const QByteArray sandbox = QFile::encodeName(m_sandbox->path());
    setXdgBaseDirectories(dataHome, configHome, sandbox);
    // Rows with a desktop line write the user-dirs file to home/.config. That is where an unset
    // XDG_CONFIG_HOME leads, and the absolute config row points there too.
    if (!desktopLine.isEmpty()) {
        QVERIFY(QDir().mkpath(home() + "/.config"));
        QVERIFY(writeFile(home() + "/.config/user-dirs.dirs",
                          "# written by xdg-user-dirs-update\n" + QByteArray(desktopLine).replace('@', sandbox) + '\n'));
    }
    // This decoy would be read if a relative XDG_CONFIG_HOME of "cwd" were resolved from the
    // sandbox, and the desktop would then be /from/the/working/directory.
    QVERIFY(QDir().mkpath(path("cwd")));
    QVERIFY(writeFile(path("cwd/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"/from/the/working/directory\"\n"));
    const QString savedCwd = QDir::currentPath();
    // The sandbox becomes the working directory, so any relative value would resolve inside it.
    QVERIFY(QDir::setCurrent(m_sandbox->path()));
    const QString foundData = PlatformUtils::dataDirectory();
    const QString foundDesktop = PlatformUtils::desktopDirectory();
    // Restored before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the working directory changed.
    QVERIFY(QDir::setCurrent(savedCwd));
    QCOMPARE(foundData, path(data));
    QCOMPARE(foundDesktop, path(desktop));
    QVERIFY(QFile::remove(path("cwd/user-dirs.dirs")));
}

void TestPlatformUtils::namesThatAreNoText_data()
{
    // "@" stands for the sandbox, "\xff" is a Latin-1 byte that no UTF-8 text holds.
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QByteArray>("dataHome");    // "<unset>" for none
    QTest::addColumn<QByteArray>("configHome");  // "<unset>" for none
    QTest::addColumn<QByteArray>("desktopLine"); // the XDG_DESKTOP_DIR line of user-dirs.dirs, if any
    QTest::addColumn<QString>("expectedHome");   // below the sandbox; "" for none
    QTest::addColumn<QString>("expectedData");
    QTest::addColumn<QString>("expectedDesktop");
    QTest::addColumn<int>("notText");            // the directory userDirectoryNotText names; -1: none
    using Dir = PlatformUtils::UserDirectory;

    // Every directory is derived from HOME, so all three come back empty, and the home is what
    // userDirectoryNotText names.
    QTest::newRow("home") << QByteArray("@/caf\xe9 \xff") << QByteArray("<unset>") << QByteArray("<unset>")
                          << QByteArray() << "" << "" << "" << int(Dir::Home);
    QTest::newRow("data home") << QByteArray("@/home") << QByteArray("@/data\xff") << QByteArray("<unset>")
                               << QByteArray() << "home" << "" << "home/Desktop" << int(Dir::Data);
    // A relative data home is ignored before its bytes matter, so nothing is reported and the
    // default applies.
    QTest::newRow("relative data home, ignored as any relative one")
        << QByteArray("@/home") << QByteArray("data\xff") << QByteArray("<unset>") << QByteArray() << "home"
        << "home/.local/share" << "home/Desktop" << -1;
    QTest::newRow("config home") << QByteArray("@/home") << QByteArray("<unset>") << QByteArray("@/config\xff")
                                 << QByteArray() << "home" << "home/.local/share" << "" << int(Dir::Config);
    QTest::newRow("desktop directory") << QByteArray("@/home") << QByteArray("<unset>") << QByteArray("<unset>")
                                       << QByteArray("XDG_DESKTOP_DIR=\"$HOME/Bureau \xff\"") << "home"
                                       << "home/.local/share" << "" << int(Dir::Desktop);
    // The later line is valid text and gives the desktop directory, so the earlier line's bytes
    // are not reported.
    QTest::newRow("an earlier desktop line") << QByteArray("@/home") << QByteArray("<unset>") << QByteArray("<unset>")
                                             << QByteArray("XDG_DESKTOP_DIR=\"$HOME/\xff\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"")
                                             << "home" << "home/.local/share" << "home/Bureau" << -1;
    // Valid UTF-8 bytes come back as the matching text, so nothing is reported.
    QTest::newRow("all UTF-8") << QByteArray("@/h\xc3\xa9me") << QByteArray("<unset>") << QByteArray("<unset>")
                               << QByteArray("XDG_DESKTOP_DIR=\"$HOME/\xe6\xa1\x8c\xe9\x9d\xa2\"")
                               << "h\u00e9me" << "h\u00e9me/.local/share" << "h\u00e9me/\u684c\u9762" << -1;
}

// Qt holds a path as text; a name whose bytes do not come back from that text as themselves would
// lead to another file, so such a home, data, configuration or desktop directory is none at all.
void TestPlatformUtils::namesThatAreNoText()
{
    QFETCH(QByteArray, home);
    QFETCH(QByteArray, dataHome);
    QFETCH(QByteArray, configHome);
    QFETCH(QByteArray, desktopLine);
    QFETCH(QString, expectedHome);
    QFETCH(QString, expectedData);
    QFETCH(QString, expectedDesktop);
    QFETCH(int, notText);
    const QByteArray sandbox = QFile::encodeName(m_sandbox->path());
    const QByteArray homeBytes = QByteArray(home).replace('@', sandbox);
    // Made with the raw system call, because the bytes are not text that Qt could pass through.
    // EEXIST is allowed for rows whose home is the sandbox's existing home.
    QVERIFY2(::mkdir(homeBytes.constData(), 0755) == 0 || errno == EEXIST, homeBytes.constData());
    // The sandbox's own removal goes by text and would miss it.
    const auto removeHome = qScopeGuard([&homeBytes] { testsupport::removeTreeOfBytes(homeBytes); });
    qputenv("HOME", homeBytes);
    setXdgBaseDirectories(dataHome, configHome, sandbox);
    if (!desktopLine.isEmpty()) {
        const QByteArray dirs = homeBytes + "/.config";
        // The user-dirs file is also written by bytes. O_EXCL ensures a file left over from an
        // earlier row is never reused.
        QVERIFY(::mkdir(dirs.constData(), 0755) == 0);
        const QByteArray file = dirs + "/user-dirs.dirs";
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY2(fd >= 0, file.constData());
        const QByteArray text = desktopLine + '\n';
        const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
        ::close(fd);
        QVERIFY(written);
    }
    // An empty expectation means no directory at all and is compared against an empty QString.
    const auto below = [this](const QString& relative) { return relative.isEmpty() ? QString() : path(relative); };
    QCOMPARE(PlatformUtils::homeDirectory(), below(expectedHome));
    QCOMPARE(PlatformUtils::dataDirectory(), below(expectedData));
    QCOMPARE(PlatformUtils::desktopDirectory(), below(expectedDesktop));
    // With true, the configuration and desktop directories are checked too. found names the
    // directory whose bytes are not text.
    const auto found = PlatformUtils::userDirectoryNotText(true);
    QCOMPARE(found ? int(found->directory) : -1, notText);
    // The directories the desktop is found through count only when asked for.
    const bool desktopOnly = notText == int(PlatformUtils::UserDirectory::Config)
                             || notText == int(PlatformUtils::UserDirectory::Desktop);
    const auto withoutDesktop = PlatformUtils::userDirectoryNotText(false);
    // Without the desktop check, a configuration or desktop row reports nothing, while home and
    // data rows report the same directory as before.
    QCOMPARE(withoutDesktop ? int(withoutDesktop->directory) : -1, desktopOnly ? -1 : notText);
}

void TestPlatformUtils::wouldMakeReplacedName_data()
{
    QTest::addColumn<QByteArray>("existing"); // made below the sandbox first, "" for nothing
    QTest::addColumn<QString>("path");        // below the sandbox
    QTest::addColumn<bool>("expected");
    // The text that the rows use for a name read from bytes that are not UTF-8.
    const QString replaced = QStringLiteral("caf\uFFFD");
    QTest::newRow("a missing directory named as text") << QByteArray() << "new/dir" << false;
    QTest::newRow("a directory there, named as text") << QByteArray("there") << "there" << false;
    // On disk the directory is caf followed by byte FF. The text names caf followed by U+FFFD,
    // whose UTF-8 bytes differ, so using the text would make a new directory: true.
    QTest::newRow("a name read from bytes that are no text") << QByteArray("caf\xff") << replaced << true;
    QTest::newRow("below a name read from bytes that are no text") << QByteArray("caf\xff") << replaced + "/inst" << true;
    // Here the bytes on disk are the UTF-8 of U+FFFD, so the text names an existing directory:
    // false.
    QTest::newRow("a directory named with U+FFFD as text") << QByteArray("caf\xef\xbf\xbd") << replaced << false;
    // Only inst would be made, and its name contains no replacement character.
    QTest::newRow("a missing directory below one named with U+FFFD")
        << QByteArray("caf\xef\xbf\xbd") << replaced + "/inst" << false;
}

// Only a directory still to be made is made up of its text; one there already is what it names.
void TestPlatformUtils::wouldMakeReplacedName()
{
    QFETCH(QByteArray, existing);
    QFETCH(QString, path);
    QFETCH(bool, expected);
    // Built from bytes, so the name reaches the disk exactly as given.
    const QByteArray made = QFile::encodeName(m_sandbox->path()) + '/' + existing;
    if (!existing.isEmpty())
        QVERIFY2(::mkdir(made.constData(), 0755) == 0, made.constData());
    // Removes the directory by its bytes even when a comparison fails.
    const auto removeMade = qScopeGuard([&] {
        if (!existing.isEmpty())
            ::rmdir(made.constData());
    });
    // this->path is needed because the fetched QString named path hides the member function.
    QCOMPARE(PlatformUtils::wouldMakeReplacedName(this->path(path)), expected);
}

// An account without a password entry and without HOME has no home directory: the desktop
// integration writes nothing and runs no tool, instead of working below the file system's root.
void TestPlatformUtils::desktopIntegrationWithoutHome()
{
    uid_t uid = 0;
    gid_t gid = 0;
    // An account id with no password entry, so the library cannot look up a home for it either.
    QVERIFY(testsupport::unknownAccount(&uid, &gid));
    // 0x7777 is mode 0777. The unknown account owns nothing in the sandbox but must still write
    // the tool log.
    QVERIFY(QFile::setPermissions(path("records"), QFileDevice::Permissions(0x7777)));
    const QString log = path("records/calls.log");
    // The tools go in ebin and log into records, because the account cannot write to the sandbox
    // root where calls.log would go.
    for (const char* tool : {"gtk-update-icon-cache", "update-desktop-database", "update-mime-database"}) {
        const QByteArray script =
            "#!/bin/sh\n" + testsupport::recordCallLine(QByteArray("'") + tool + "'", "'" + QFile::encodeName(log) + "'", "\\t");
        QVERIFY(writeFile(path("ebin/") + tool, script, QFileDevice::Permissions(0x7755)));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", path("ebin"));
    // Without HOME and without a password entry there is no home at all.
    env.remove("HOME");
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        env.remove(name);
    const Run result = run(m_setpriv,
                           {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid), "--clear-groups",
                            QCoreApplication::applicationFilePath(), "--helper", "integrate", path("inst/Brackmoor")},
                           env);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QByteArray calls = fileBytes(log);
    // The log must not exist: no tool ran.
    QVERIFY2(calls == "<unreadable>", calls.constData());
    // An empty home and every step refused means nothing was written below the file system root.
    QCOMPARE(result.out, QByteArray("home= menu=0 desktop=0 path=0 association=0"));
}

void TestPlatformUtils::shellSingleQuote_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "/opt/brackmoor" << "'/opt/brackmoor'";
    QTest::newRow("empty") << "" << "''";
    // Each quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    QTest::newRow("one quote") << "it's" << "'it'\\''s'";
    QTest::newRow("only quotes") << "''" << "''\\'''\\'''";
    // Inside single quotes the shell expands nothing, so the dollar, backtick, double quote and
    // backslash stay as they are.
    QTest::newRow("expansions stay literal") << "$HOME `id` \"x\" \\" << "'$HOME `id` \"x\" \\'";
}

void TestPlatformUtils::shellSingleQuote()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    QCOMPARE(PlatformUtils::shellSingleQuote(text), quoted);
    // pathExportLine puts the quoted directory before the existing PATH. The existing PATH stays
    // in double quotes, so it is expanded when the line is sourced.
    QCOMPARE(PlatformUtils::pathExportLine(text), "export PATH=" + quoted + ":\"$PATH\"");
}

void TestPlatformUtils::desktopExecArgument_data()
{
    // As the file holds them: the argument quoting first, then the string value escapes.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("written");
    // A path without reserved characters is written bare; only percent signs are doubled.
    QTest::newRow("plain stays bare") << "/opt/brackmoor/Brackmoor" << "/opt/brackmoor/Brackmoor";
    QTest::newRow("percent in a bare path") << "/opt/100%/Brackmoor" << "/opt/100%%/Brackmoor";
    QTest::newRow("non-ASCII stays bare") << "/opt/中文/Brackmoor" << "/opt/中文/Brackmoor";
    QTest::newRow("space") << "/opt/my app/Brackmoor" << "\"/opt/my app/Brackmoor\"";
    QTest::newRow("single quote") << "/opt/it's" << "\"/opt/it's\"";
    // Two layers apply: the double quote is escaped for the argument as backslash-quote, then the
    // string escape doubles that backslash, giving two backslashes before the quote.
    QTest::newRow("double quote") << "/opt/a\"b" << "\"/opt/a\\\\\"b\"";
    QTest::newRow("dollar") << "/opt/$x" << "\"/opt/\\\\$x\"";
    QTest::newRow("backtick") << "/opt/`x`" << "\"/opt/\\\\`x\\\\`\"";
    // One backslash becomes two for the argument and four after the string escape.
    QTest::newRow("backslash") << "/opt/a\\b" << "\"/opt/a\\\\\\\\b\"";
    // A newline needs quotes for the argument and is then written as the \n escape.
    QTest::newRow("newline") << "/opt/a\nb" << "\"/opt/a\\nb\"";
    QTest::newRow("percent inside quotes") << "/opt/5% off" << "\"/opt/5%% off\"";
    // A leading tilde is reserved, so the path is quoted.
    QTest::newRow("tilde") << "~/x" << "\"~/x\"";
}

void TestPlatformUtils::desktopExecArgument()
{
    QFETCH(QString, path);
    QFETCH(QString, written);
    QCOMPARE(PlatformUtils::desktopExecArgument(path), written);
}

void TestPlatformUtils::execLineOfHostilePaths_data()
{
    addHostileRows();
}

void TestPlatformUtils::execLineOfHostilePaths()
{
    QFETCH(QString, name);
    // Each hostile name is the directory the application is installed in, so it appears in Exec,
    // in Icon and in the association entry.
    const QString appDir = path("apps/") + name;
    QVERIFY(QDir().mkpath(appDir));
    QVERIFY(QDir().mkpath(home() + "/Desktop"));
    const QString target = appDir + "/Brackmoor";

    {
        // Swallows the debug lines that the three calls log.
        DebugCapture quiet(&m_messages);
        QVERIFY(PlatformUtils::createDesktopShortcut(target, "Brackmoor", "Brackmoor - Secure Git Repository Manager"));
        QVERIFY(PlatformUtils::createStartMenuShortcut(target, "Brackmoor", "Secure Git Repository Manager", {}));
        QVERIFY(PlatformUtils::registerFileAssociation(".bkm", target, "Brackmoor repository"));
    }

    // The association entry passes the opened file as a %f field code after the target.
    const struct {
        QString file;
        QStringList args;
    } entries[] = {{home() + "/Desktop/Brackmoor.desktop", {target}},
                   {home() + "/.local/share/applications/Brackmoor.desktop", {target}},
                   {home() + "/.local/share/applications/brackmoor.desktop", {target, "%f"}}};
    for (const auto& entry : entries) {
        // Decodes each Exec value as a launcher would: first the string escapes, then the argument
        // quoting. Any error is reported together with the raw value.
        const QString exec = entryValue(entry.file, "Exec");
        QString unescaped, error;
        QVERIFY2(unescapeValue(exec, &unescaped), qPrintable("bad escape in Exec=" + exec));
        QStringList args;
        QVERIFY2(splitExec(unescaped, &args, &error), qPrintable(error + " in Exec=" + exec));
        QCOMPARE(args, entry.args);

        QString icon;
        QVERIFY(unescapeValue(entryValue(entry.file, "Icon"), &icon));
        QCOMPARE(icon, appDir + "/brackmoor.png");

        // The system's desktop-file-validate must accept the file. Any output containing "error"
        // fails the row.
        const Run validate = run("desktop-file-validate", {entry.file});
        QVERIFY2(validate.exitCode == 0 && !validate.out.contains("error"),
                 qPrintable(entry.file + ": " + validate.out + validate.err + "\nExec=" + exec));
    }
    // A name such as $(touch pwned) would leave this file behind if anything ran it through a
    // shell.
    QVERIFY(!QFileInfo::exists(path("pwned")));
    QVERIFY(!QFileInfo::exists(home() + "/pwned"));
}

void TestPlatformUtils::exportLineOfHostilePaths_data()
{
    addHostileRows();
}

void TestPlatformUtils::exportLineOfHostilePaths()
{
    QFETCH(QString, name);
    const QString dir = path("apps/") + name;
    const QString bashrc = home() + "/.bashrc";
    const QString profile = home() + "/.profile";
    // .zshrc is absent, so only these two files receive lines.
    QVERIFY(writeFile(bashrc, "alias ll='ls -l'\n"));
    QVERIFY(writeFile(profile, ""));
    QVERIFY(PlatformUtils::addToPath(dir));

    // Each appended block starts with an empty line, then the comment, then an export line whose
    // quoted directory is followed by :"$PATH".
    const QByteArray lines = QByteArray("\n") + kComment + "\nexport PATH='";
    QVERIFY2(fileBytes(bashrc).startsWith("alias ll='ls -l'\n" + lines), fileBytes(bashrc).constData());
    QVERIFY(fileBytes(bashrc).endsWith("':\"$PATH\"\n"));
    QVERIFY(fileBytes(profile).startsWith(lines));

    const QString cleanPath = QStringLiteral("/usr/bin:/bin");
    // bash reads the bashrc without its own start-up files, and sh reads the profile. Each shell
    // sources the file passed as $1 and prints the resulting PATH, with records as its working
    // directory so any command the name set off would leave a file there.
    const struct {
        const char* shell;
        QStringList args;
        QString file;
    } shells[] = {{"bash", {"--norc", "--noprofile", "-c"}, bashrc}, {"sh", {"-c"}, profile}};
    for (const auto& shell : shells) {
        QProcessEnvironment env;
        env.insert("PATH", cleanPath);
        env.insert("HOME", home());
        const Run sourced = run(QStandardPaths::findExecutable(shell.shell),
                                shell.args + QStringList{". \"$1\" && printf '%s' \"$PATH\"", "sh", shell.file}, env,
                                path("records"));
        QVERIFY2(sourced.exitCode == 0, sourced.err.constData());
        // The directory must be the first PATH entry, exactly as given, followed by the clean
        // PATH.
        QCOMPARE(QString::fromUtf8(sourced.out), dir + ":" + cleanPath);
        QVERIFY2(sourced.err.isEmpty(), sourced.err.constData());
    }
    // records must stay empty, so nothing ran while the files were sourced.
    QCOMPARE(records(), QStringList());
    QVERIFY(!QFileInfo::exists(path("records/pwned")));
}

void TestPlatformUtils::addToPathFiles_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<bool>("result");
    // With no start-up file at all, nothing is created and the call fails.
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("only the login profile") << QStringList{".profile"} << true;
    QTest::newRow("bash and zsh") << QStringList{".bashrc", ".zshrc"} << true;
    QTest::newRow("all three") << QStringList{".bashrc", ".zshrc", ".profile"} << true;
}

void TestPlatformUtils::addToPathFiles()
{
    QFETCH(QStringList, present);
    QFETCH(bool, result);
    // CRLF in the middle and no newline at the end: the block's leading newline ends that last
    // line, and everything before it is kept byte for byte.
    const QByteArray before("# mine\r\nexport EDITOR=vi");
    for (const QString& name : present)
        QVERIFY(writeFile(home() + "/" + name, before));
    const QString dir = "/opt/brack moor";
    QCOMPARE(PlatformUtils::addToPath(dir), result);

    const QByteArray appended = before + "\n" + kComment + "\nexport PATH='/opt/brack moor':\"$PATH\"\n";
    for (const char* name : {".bashrc", ".zshrc", ".profile"}) {
        const QString file = home() + "/" + name;
        if (present.contains(name))
            QCOMPARE(fileBytes(file), appended);
        else
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file + " was created"));
    }
    QStringList expectedTree = present;
    // Prefixes each present file with home/ to match the sandbox tree, then adds the two
    // directories init made that are still listed.
    expectedTree.replaceInStrings(QRegularExpression("^"), "home/");
    expectedTree << "home/"
                 << "root/";
    expectedTree.sort();
    QCOMPARE(sandboxTree(), expectedTree);
}

void TestPlatformUtils::addToPathTwice()
{
    for (const char* name : {".bashrc", ".zshrc", ".profile"})
        QVERIFY(writeFile(home() + "/" + name, QByteArray("# ") + name + "\n"));
    // One file already holds the line from an earlier run, without the comment.
    const QByteArray earlier("export PATH='/opt/it'\\''s':\"$PATH\"\n");
    QVERIFY(writeFile(home() + "/.zshrc", earlier));

    QVERIFY(PlatformUtils::addToPath("/opt/it's"));
    // The second call finds its line and adds nothing.
    QVERIFY(PlatformUtils::addToPath("/opt/it's"));

    const QByteArray lines = QByteArray("\n") + kComment + "\nexport PATH='/opt/it'\\''s':\"$PATH\"\n";
    QCOMPARE(fileBytes(home() + "/.bashrc"), "# .bashrc\n" + lines);
    // A file that already holds the export line, with or without the comment, is left alone.
    QCOMPARE(fileBytes(home() + "/.zshrc"), earlier);
    QCOMPARE(fileBytes(home() + "/.profile"), "# .profile\n" + lines);

    // Another directory is another line.
    QVERIFY(PlatformUtils::addToPath("/opt/other"));
    QCOMPARE(fileBytes(home() + "/.bashrc"),
             "# .bashrc\n" + lines + "\n" + kComment + "\nexport PATH='/opt/other':\"$PATH\"\n");
}

void TestPlatformUtils::addToPathRefused_data()
{
    // Per file: "ro" root's and read-only to nobody, "secret" unreadable to nobody, "mine" nobody's,
    // "held" root's, read-only and already holding the line.
    QTest::addColumn<QString>("bashrc");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<bool>("result");
    QTest::newRow("the only file refuses the append") << "ro" << "" << false;
    QTest::newRow("the only file cannot be read") << "secret" << "" << false;
    QTest::newRow("one refuses, the other takes it") << "ro" << "mine" << true;
    QTest::newRow("a read-only file that holds the line") << "held" << "" << true;
}

void TestPlatformUtils::addToPathRefused()
{
    QFETCH(QString, bashrc);
    QFETCH(QString, profile);
    QFETCH(bool, result);
    // A home owned by nobody. Root makes the files below it, as each row describes.
    const QString nobodyHome = path("nobody");
    QVERIFY(QDir().mkdir(nobodyHome));
    QVERIFY(giveToNobody(nobodyHome));
    const QByteArray exportLine("export PATH='/opt/brackmoor':\"$PATH\"");
    const QByteArray lines = QByteArray("\n") + kComment + "\n" + exportLine + "\n";

    QMap<QString, QByteArray> before;
    for (const auto& [name, kind] : {std::pair{QString(".bashrc"), bashrc}, std::pair{QString(".profile"), profile}}) {
        if (kind.isEmpty())
            continue;
        const QString file = nobodyHome + "/" + name;
        before[name] = kind == "held" ? exportLine + "\n" : QByteArray("# ") + kind.toUtf8() + "\n";
        QVERIFY(writeFile(file, before[name]));
        // 0x6600 is mode 0600, which nobody cannot read. 0x6644 is 0644, which nobody can read but
        // not write unless the file is given to nobody.
        QVERIFY(QFile::setPermissions(file, kind == "secret" ? QFileDevice::Permissions(0x6600)
                                                             : QFileDevice::Permissions(0x6644)));
        if (kind == "mine")
            QVERIFY(giveToNobody(file));
    }
    // The helper runs addToPath as nobody, with this directory as HOME, and prints its result.
    const Run helper = runAsNobody({"add-to-path", "/opt/brackmoor"}, path("ebin"), nobodyHome);
    QVERIFY2(helper.exitCode == 0, helper.err.constData());
    QCOMPARE(helper.out, QByteArray(result ? "1" : "0"));
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        // Only nobody's own .profile changes; every other file keeps its bytes.
        const bool appended = it.key() == ".profile" && profile == "mine";
        QCOMPARE(fileBytes(nobodyHome + "/" + it.key()), appended ? it.value() + lines : it.value());
    }
    // No missing start-up file is created.
    QVERIFY(!QFileInfo::exists(nobodyHome + "/.zshrc"));
}

void TestPlatformUtils::addToPathFullDisk_data()
{
    QTest::addColumn<bool>("withProfile");
    QTest::addColumn<bool>("result");
    QTest::newRow("the only file is full") << false << false;
    QTest::newRow("another file takes the lines") << true << true;
}

void TestPlatformUtils::addToPathFullDisk()
{
    QFETCH(bool, withProfile);
    QFETCH(bool, result);
    // The file size limit for this test. The bashrc is filled to 10 bytes below it, while the
    // appended block is longer than 10 bytes.
    const rlim_t room = 4096;
    // Ten bytes short of the limit: the append starts and then comes up short.
    const QByteArray bashrc = QByteArray(room - 11, '#') + "\n";
    QVERIFY(writeFile(home() + "/.bashrc", bashrc));
    if (withProfile)
        QVERIFY(writeFile(home() + "/.profile", "# profile\n"));
    // Starts as the opposite of the expected value, so a call that never set it fails the
    // comparison.
    bool ok = !result;
    {
        // The limit applies only inside this block, so the checks below read and write without it.
        FileSizeLimit limit(room);
        QVERIFY(limit.active());
        ok = PlatformUtils::addToPath("/opt/brackmoor");
    }
    QCOMPARE(ok, result);
    // A failed append leaves the file exactly as it was, not cut short.
    QCOMPARE(fileBytes(home() + "/.bashrc"), bashrc);
    // The profile is far below the limit and gets the whole block.
    if (withProfile)
        QCOMPARE(fileBytes(home() + "/.profile"),
                 QByteArray("# profile\n\n") + kComment + "\nexport PATH='/opt/brackmoor':\"$PATH\"\n");
}

// PATH has no quoting: "/opt/bin:tools" would put "/opt/bin" and the relative "tools" on it.
void TestPlatformUtils::addToPathRefusesColon()
{
    const QByteArray before("# mine\n");
    for (const char* name : {".bashrc", ".profile"})
        QVERIFY(writeFile(home() + "/" + name, before));
    // Refused, so neither file changes.
    QVERIFY(!PlatformUtils::addToPath("/opt/bin:tools"));
    for (const char* name : {".bashrc", ".profile"})
        QCOMPARE(fileBytes(home() + "/" + name), before);
    // A refused call creates no file either.
    QVERIFY(!QFileInfo::exists(home() + "/.zshrc"));
}

void TestPlatformUtils::addToPathRefusesRelative_data()
{
    QTest::addColumn<QString>("dir");
    QTest::newRow("plain name") << QStringLiteral("rel-dir");
    QTest::newRow("dot") << QStringLiteral("./bin");
    QTest::newRow("tilde") << QStringLiteral("~/bin");
    // An empty directory is refused too.
    QTest::newRow("empty") << QString();
}

// A relative entry on the search path is found from one directory only, whichever the shell is in.
void TestPlatformUtils::addToPathRefusesRelative()
{
    QFETCH(QString, dir);
    const QByteArray before("# mine\n");
    for (const char* name : {".bashrc", ".profile"})
        QVERIFY(writeFile(home() + "/" + name, before));
    QVERIFY(!PlatformUtils::addToPath(dir));
    for (const char* name : {".bashrc", ".profile"})
        QCOMPARE(fileBytes(home() + "/" + name), before);
}

void TestPlatformUtils::addToPathOddFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("withProfile");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("reason"); // why the file was left unchanged, empty when it was not
    const QString notRegular = QStringLiteral("not a regular file");
    // The reason text that names kSmallFileLimit, the size above which a start-up file is left
    // unread.
    const QString tooLarge = QStringLiteral("larger than %1 bytes").arg(kSmallFileLimit);
    QTest::newRow("a FIFO") << ".bashrc" << "fifo" << false << false << notRegular;
    QTest::newRow("a FIFO beside a start-up file") << ".bashrc" << "fifo" << true << true << notRegular;
    QTest::newRow("a link to /dev/zero") << ".zshrc" << "zero" << false << false << notRegular;
    QTest::newRow("a directory") << ".bashrc" << "directory" << false << false << notRegular;
    QTest::newRow("one byte past the limit") << ".bashrc" << "past" << false << false << tooLarge;
    // A file exactly at the limit is still read and gets the block appended.
    QTest::newRow("at the limit") << ".bashrc" << "at" << false << true << QString();
    QTest::newRow("a link to a file of the user's") << ".bashrc" << "link" << false << true << QString();
}

// A start-up file that is no regular file, or one too large to be a start-up file, is never
// waited on or read whole: it is left as it is, with a log line, like one that cannot be read.
// Run in a child process of its own, so that one that blocks fails the row instead of the run.
void TestPlatformUtils::addToPathOddFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, withProfile);
    QFETCH(bool, result);
    QFETCH(QString, reason);
    const QString file = home() + "/" + name;
    const QString dotfile = path("dotfiles/shellrc");
    const QByteArray lines = QByteArray("\n") + kComment + "\nexport PATH='/opt/brackmoor':\"$PATH\"\n";
    const qint64 limit = qint64(kSmallFileLimit);
    // Sets up the row's file: a FIFO that would block a reader, a link to an endless device, a
    // directory, a link to a regular file elsewhere, or a file resized to the limit or one byte
    // past it. Resizing fills with zero bytes, so such a file ends in a NUL.
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    else if (kind == "zero")
        QVERIFY(QFile::link("/dev/zero", file));
    else if (kind == "directory")
        QVERIFY(QDir().mkpath(file));
    else if (kind == "link")
        QVERIFY(testsupport::writeFileWithParents(dotfile, "# kept elsewhere\n") && QFile::link(dotfile, file));
    else
        QVERIFY(writeFile(file, "# big\n") && QFile::resize(file, kind == "past" ? limit + 1 : limit));
    if (withProfile)
        QVERIFY(writeFile(home() + "/.profile", "# profile\n"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home());
    // Runs as root in a separate process with HOME set. A helper that blocks on the FIFO ends
    // after run's timeout with exit code -1 and fails only this row.
    const Run helper =
        run(QCoreApplication::applicationFilePath(), {"--helper", "add-to-path", "/opt/brackmoor"}, env);
    QVERIFY2(helper.exitCode == 0, helper.err.constData());
    QCOMPARE(helper.out, QByteArray(result ? "1" : "0"));
    const QByteArray logLine = "Leaving a shell start-up file unchanged that cannot be read: \"" + QFile::encodeName(file)
                               + "\" \"" + reason.toUtf8() + "\"\n";
    // The log line naming the file and the reason goes to standard error, and only for rows that
    // have a reason.
    QCOMPARE(helper.err.contains(logLine), !reason.isEmpty());
    if (withProfile)
        QCOMPARE(fileBytes(home() + "/.profile"), "# profile\n" + lines);

    const QFileInfo after(file);
    if (kind == "fifo") {
        // The FIFO still exists and is neither a file nor a directory, so it was not replaced.
        QVERIFY(testsupport::mode(file) >= 0 && !after.isFile() && !after.isDir());
    } else if (kind == "zero") {
        QCOMPARE(after.symLinkTarget(), QStringLiteral("/dev/zero"));
    } else if (kind == "link") {
        QVERIFY(after.isSymLink());
        // The link was followed: the file it leads to got the block, and the link is still a link.
        QCOMPARE(fileBytes(dotfile), "# kept elsewhere\n" + lines);
    } else if (kind != "directory") {
        // The file past the limit keeps its size. The file at the limit grows by exactly the
        // block.
        QCOMPARE(after.size(), kind == "past" ? limit + 1 : limit + lines.size());
        QVERIFY(fileBytes(file).endsWith(kind == "past" ? QByteArray(1, '\0') : lines));
    }
}

void TestPlatformUtils::checkWritePermission_data()
{
    QTest::addColumn<QString>("existing"); // created beforehand, empty for none
    QTest::addColumn<QString>("probe");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("after"); // the tree below the sandbox's "w" afterwards
    QTest::newRow("writable directory") << "w/dir" << "w/dir" << true << QStringList{"dir/", "dir/keep.txt"};
    QTest::newRow("awkward name") << "w/it's a $dir" << "w/it's a $dir" << true
                                  << QStringList{"it's a $dir/", "it's a $dir/keep.txt"};
    QTest::newRow("trailing slash") << "w/dir" << "w/dir/" << true << QStringList{"dir/", "dir/keep.txt"};
    // A missing directory counts as writable and is removed again after the probe.
    QTest::newRow("missing directory") << "" << "w/new" << true << QStringList();
    // The parents made on the way stay; only the directory itself is taken back.
    QTest::newRow("missing with missing parents") << "" << "w/a/b/new" << true << QStringList{"a/", "a/b/"};
    QTest::newRow("a regular file") << "w/file" << "w/file" << false << QStringList{"file"};
    // Nothing can be made below a regular file.
    QTest::newRow("below a regular file") << "w/file" << "w/file/new" << false << QStringList{"file"};
}

void TestPlatformUtils::checkWritePermission()
{
    QFETCH(QString, existing);
    QFETCH(QString, probe);
    QFETCH(bool, result);
    QFETCH(QStringList, after);
    QVERIFY(QDir().mkpath(path("w")));
    // Rows whose existing name ends in "file" get a regular file. Other rows get a directory
    // containing a file that must survive the probe.
    if (existing.endsWith("file")) {
        QVERIFY(writeFile(path(existing), "x"));
    } else if (!existing.isEmpty()) {
        QVERIFY(QDir().mkpath(path(existing)));
        QVERIFY(writeFile(path(existing) + "/keep.txt", "kept"));
    }
    QCOMPARE(PlatformUtils::checkWritePermission(path(probe)), result);
    // The tree after the probe shows what the check made and left behind.
    QCOMPARE(tree(path("w")), after);
}

void TestPlatformUtils::checkWritePermissionAsNobody_data()
{
    QTest::addColumn<QString>("probe");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("after");
    const QStringList untouched{"mine/", "mine/keep.txt", "ro/", "ro/keep.txt"};
    QTest::newRow("read-only directory") << "ro" << false << untouched;
    QTest::newRow("missing below a read-only parent") << "ro/new" << false << untouched;
    QTest::newRow("missing deeper below a read-only parent") << "ro/a/new" << false << untouched;
    QTest::newRow("own directory") << "mine" << true << untouched;
    QTest::newRow("missing below own directory") << "mine/a/new" << true << untouched + QStringList{"mine/a/"};
}

void TestPlatformUtils::checkWritePermissionAsNobody()
{
    QFETCH(QString, probe);
    QFETCH(bool, result);
    QFETCH(QStringList, after);
    // Root makes both directories; only mine is then given to nobody.
    for (const char* dir : {"w/ro", "w/mine"}) {
        QVERIFY(QDir().mkpath(path(dir)));
        QVERIFY(writeFile(path(dir) + "/keep.txt", "kept"));
    }
    QVERIFY(giveToNobody(path("w/mine")));
    const Run helper = runAsNobody({"check-write", path("w/" + probe)}, path("ebin"), path("records"));
    QVERIFY2(helper.exitCode == 0, helper.err.constData());
    QCOMPARE(helper.out, QByteArray(result ? "1" : "0"));
    // Sorted before comparing with the tree, because the last row's extra entry was appended at
    // the end.
    after.sort();
    QCOMPARE(tree(path("w")), after);
}

void TestPlatformUtils::requestElevationAsRoot()
{
    for (const char* spec : {"pkexec:0", "gksu:0", "sudo:0", "xterm:0"})
        writeElevationStandIn(spec);
    qputenv("PATH", QFile::encodeName(path("ebin")));
    // As root no elevation is needed: the call succeeds, no script runs and no record exists.
    QVERIFY(PlatformUtils::requestElevation("Brackmoor Installation"));
    QCOMPARE(records(), QStringList());
}

void TestPlatformUtils::requestElevation_data()
{
    QTest::addColumn<QStringList>("standIns");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("quit");
    QTest::addColumn<QString>("used"); // the stand-in that must have run, empty for none
    const QString reason = "Brackmoor Installation";
    // These rows fix the order of attempts: pkexec, then gksu, then kdesudo, then sudo in a
    // terminal. Only the first tool found is run.
    QTest::newRow("pkexec succeeds") << QStringList{"pkexec:0", "sudo:0", "xterm:0"} << reason << true << true
                                     << "pkexec";
    // A non-zero exit ends the request without trying the next tool.
    QTest::newRow("pkexec refused, sudo not tried")
        << QStringList{"pkexec:126", "sudo:0", "xterm:0"} << reason << false << false << "pkexec";
    QTest::newRow("pkexec killed") << QStringList{"pkexec:kill", "sudo:0", "xterm:0"} << reason << false << false
                                   << "pkexec";
    // A tool that cannot start leaves no record, and the next tool is not tried.
    QTest::newRow("pkexec cannot start") << QStringList{"pkexec:nostart", "gksu:0"} << reason << false << false
                                         << "";
    QTest::newRow("gksu before kdesudo") << QStringList{"gksu:0", "kdesudo:0"} << reason << true << true << "gksu";
    QTest::newRow("kdesudo fails") << QStringList{"kdesudo:1", "sudo:0", "xterm:0"} << reason << false << false
                                   << "kdesudo";
    // The reason must arrive as one unchanged argument, despite its quote, dollar, backticks and
    // semicolon.
    QTest::newRow("a reason with shell characters")
        << QStringList{"pkexec:0"} << QStringLiteral("it's $HOME `id`; 安装") << true << true << "pkexec";
    // sudo is run in a terminal that is started detached, so the call cannot learn the outcome. It
    // returns false without quitting.
    QTest::newRow("only sudo: detached terminal")
        << QStringList{"sudo:0", "xterm:0"} << reason << false << false << "xterm";
    QTest::newRow("sudo without a terminal") << QStringList{"sudo:0"} << reason << false << false << "";
    QTest::newRow("nothing found") << QStringList{"xterm:0"} << reason << false << false << "";
}

void TestPlatformUtils::requestElevation()
{
    QFETCH(QStringList, standIns);
    QFETCH(QString, reason);
    QFETCH(bool, result);
    QFETCH(bool, quit);
    QFETCH(QString, used);
    for (const QString& spec : standIns)
        writeElevationStandIn(spec);

    // Runs as nobody, who needs elevation. The output has result=, quit= and pid= fields separated
    // by spaces.
    const Run helper = runAsNobody({"elevate", reason}, path("ebin"), path("records"));
    QVERIFY2(helper.exitCode == 0, helper.err.constData());
    const QStringList fields = QString::fromUtf8(helper.out).split(' ');
    QCOMPARE(fields.value(0), QStringLiteral("result=%1").arg(int(result)));
    QCOMPARE(fields.value(1), QStringLiteral("quit=%1").arg(int(quit)));

    const QString self = QCoreApplication::applicationFilePath();
    if (used == "xterm") {
        // The terminal runs detached, so its record may appear after the helper has ended; up to
        // 20 seconds are allowed.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path("records/xterm")), 20000);
        QCOMPARE(recordedArgs("xterm"), (QStringList{"-e", "sudo", self, "--reason", reason}));
        // Detached: the terminal is no child of the installer, which did not wait for it.
        QVERIFY(fields.value(2).startsWith("pid="));
        const QByteArray parent = fileBytes(path("records/xterm.ppid"));
        // The terminal's parent is not the helper, so the terminal is not the helper's child.
        QVERIFY2(parent != fields.value(2).mid(4).toUtf8(), parent.constData());
        QCOMPARE(records(), (QStringList{"xterm", "xterm.ppid"}));
    } else if (!used.isEmpty()) {
        // The tool receives this program, --reason and the reason as separate arguments.
        QCOMPARE(recordedArgs(used), (QStringList{self, "--reason", reason}));
        QCOMPARE(records(), QStringList{used});
    } else {
        QCOMPARE(records(), QStringList());
    }
}

void TestPlatformUtils::runElevated_data()
{
    QTest::addColumn<QStringList>("standIns");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("used");
    // runElevated reports true once pkexec has run, whatever its exit code.
    QTest::newRow("pkexec, whatever its exit code") << QStringList{"pkexec:3", "sudo:0", "xterm:0"} << true << "pkexec";
    QTest::newRow("kdesudo") << QStringList{"kdesudo:0", "sudo:0"} << true << "kdesudo";
    QTest::newRow("only sudo") << QStringList{"sudo:0", "xterm:0"} << true << "xterm";
    QTest::newRow("nothing found") << QStringList{"xterm:0"} << false << "";
}

void TestPlatformUtils::runElevated()
{
    QFETCH(QStringList, standIns);
    QFETCH(bool, result);
    QFETCH(QString, used);
    for (const QString& spec : standIns)
        writeElevationStandIn(spec);
    qputenv("PATH", QFile::encodeName(path("ebin")));
    const QStringList args{"--flag", "two words"};
    // Both the target path and one argument contain a space, and each must arrive as a single
    // argument.
    QCOMPARE(PlatformUtils::runElevated("/opt/brack moor/tool", args), result);
    if (used == "xterm") {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path("records/xterm")), 20000);
        QCOMPARE(recordedArgs("xterm"), (QStringList{"-e", "sudo", "/opt/brack moor/tool"} + args));
    } else if (!used.isEmpty()) {
        QCOMPARE(recordedArgs(used), QStringList{"/opt/brack moor/tool"} + args);
        QCOMPARE(records(), QStringList{used});
    } else {
        QCOMPARE(records(), QStringList());
    }
}

void TestPlatformUtils::desktopShortcut()
{
    QVERIFY(QDir().mkpath(home() + "/Desktop"));
    QVERIFY(QDir().mkpath(home() + "/inst"));
    // An earlier, longer launcher is replaced, not appended to.
    QVERIFY(writeFile(home() + "/Desktop/Brackmoor.desktop", QByteArray(4096, '#')));
    bool ok = false;
    {
        DebugCapture capture(&m_messages);
        ok = PlatformUtils::createDesktopShortcut(home() + "/inst/Brackmoor", "Brackmoor",
                                                  "Brackmoor - Secure Git Repository Manager");
    }
    QVERIFY(ok);
    const QString launcher = home() + "/Desktop/Brackmoor.desktop";
    // Exec and Icon are bare here because the paths contain no reserved characters.
    QCOMPARE(QString::fromUtf8(fileBytes(launcher)),
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Brackmoor\n"
             "Comment=Brackmoor - Secure Git Repository Manager\n"
             "Exec=" + home() + "/inst/Brackmoor\n"
             "Icon=" + home() + "/inst/brackmoor.png\n"
             "Terminal=false\n"
             "Categories=Development;Utility;\n"
             "Version=1.0\n"
             "StartupNotify=true\n");
    // Launchers are made executable.
    QCOMPARE(mode(launcher), 0755);

    const QString themeIcon = home() + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png";
    const QString pixmapsIcon = home() + "/.local/share/pixmaps/brackmoor.png";
    const QString appIcon = home() + "/inst/brackmoor.png";
    // The icon goes to the theme, to the pixmaps directory and next to the target.
    for (const QString& icon : {themeIcon, pixmapsIcon, appIcon})
        QVERIFY2(fileBytes(icon) == iconBytes(), qPrintable(icon));
    QCOMPARE(m_messages, (QStringList{"Installed icon for desktop shortcut to: \"" + themeIcon + "\"",
                                      "Installed icon to pixmaps directory: \"" + pixmapsIcon + "\"",
                                      "Installed icon to application directory: \"" + appIcon + "\""}));
    // For a desktop launcher only the icon cache is refreshed.
    QCOMPARE(toolCalls(), QStringList{"gtk-update-icon-cache\t-f\t-t\t" + home() + "/.local/share/icons/hicolor"});
    // Nothing else appears in the sandbox, including no temporary file.
    QCOMPARE(sandboxTree(), (QStringList{"home/",
                                         "home/.local/",
                                         "home/.local/share/",
                                         "home/.local/share/icons/",
                                         "home/.local/share/icons/hicolor/",
                                         "home/.local/share/icons/hicolor/256x256/",
                                         "home/.local/share/icons/hicolor/256x256/apps/",
                                         "home/.local/share/icons/hicolor/256x256/apps/brackmoor.png",
                                         "home/.local/share/pixmaps/",
                                         "home/.local/share/pixmaps/brackmoor.png",
                                         "home/Desktop/",
                                         "home/Desktop/Brackmoor.desktop",
                                         "home/inst/",
                                         "home/inst/brackmoor.png",
                                         "root/"}));
}

void TestPlatformUtils::desktopShortcutWithoutDesktopDir()
{
    // Without a Desktop directory the launcher fails, and the directory is not created.
    QVERIFY(!PlatformUtils::createDesktopShortcut(home() + "/inst/Brackmoor", "Brackmoor", "d"));
    QVERIFY(!QFileInfo::exists(home() + "/Desktop"));
    // The icons went in before the launcher failed; the target's directory is not created.
    QVERIFY(fileBytes(home() + "/.local/share/pixmaps/brackmoor.png") == iconBytes());
    QVERIFY(fileBytes(home() + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png") == iconBytes());
    QVERIFY(!QFileInfo::exists(home() + "/inst"));
    // The icon cache tool still ran once.
    QCOMPARE(toolCalls().size(), 1);
}

void TestPlatformUtils::iconsAlreadyPresent()
{
    const QString themeIcon = home() + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png";
    const QString pixmapsIcon = home() + "/.local/share/pixmaps/brackmoor.png";
    const QString appIcon = home() + "/inst/brackmoor.png";
    // Each icon already exists with different bytes.
    for (const QString& icon : {themeIcon, pixmapsIcon, appIcon}) {
        QVERIFY(QDir().mkpath(QFileInfo(icon).absolutePath()));
        QVERIFY(writeFile(icon, "mine"));
    }
    bool ok = false;
    {
        DebugCapture capture(&m_messages);
        ok = PlatformUtils::createStartMenuShortcut(home() + "/inst/Brackmoor", "Brackmoor", "d", "unused");
    }
    QVERIFY(ok);
    // Existing icons are kept as they are, and no install is logged.
    for (const QString& icon : {themeIcon, pixmapsIcon, appIcon})
        QCOMPARE(fileBytes(icon), QByteArray("mine"));
    QCOMPARE(m_messages, QStringList());
    // The cache is refreshed anyway.
    QCOMPARE(toolCalls().value(0), "gtk-update-icon-cache\t-f\t-t\t" + home() + "/.local/share/icons/hicolor");
}

void TestPlatformUtils::startMenuShortcut()
{
    QVERIFY(QDir().mkpath(home() + "/inst"));
    bool ok = false;
    {
        DebugCapture capture(&m_messages);
        ok = PlatformUtils::createStartMenuShortcut(home() + "/inst/Brackmoor", "Brackmoor",
                                                    "Secure Git Repository Manager", QString());
    }
    QVERIFY(ok);
    const QString apps = home() + "/.local/share/applications";
    const QString entry = apps + "/Brackmoor.desktop";
    QCOMPARE(QString::fromUtf8(fileBytes(entry)),
             "[Desktop Entry]\nType=Application\nName=Brackmoor\nComment=Secure Git Repository Manager\n"
             "Exec=" + home() + "/inst/Brackmoor\nIcon=" + home() + "/inst/brackmoor.png\n"
             "Terminal=false\nCategories=Development;Utility;\nVersion=1.0\nStartupNotify=true\n");
    QCOMPARE(mode(entry), 0755);
    QCOMPARE(m_messages.value(0), "Installed icon for application menu to: \"" + home()
                                      + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png\"");
    // Three debug lines in total; only the first is checked by its text.
    QCOMPARE(m_messages.size(), 3);
    // A menu entry also refreshes the desktop database for the applications directory.
    QCOMPARE(toolCalls(), (QStringList{"gtk-update-icon-cache\t-f\t-t\t" + home() + "/.local/share/icons/hicolor",
                                       "update-desktop-database\t" + apps}));
    QStringList homeTree = tree(home());
    // Only the menu entry is written; there is no launcher on the desktop.
    QCOMPARE(homeTree.filter(".desktop"), QStringList{".local/share/applications/Brackmoor.desktop"});
    QVERIFY(!QFileInfo::exists(home() + "/Desktop"));
}

void TestPlatformUtils::startMenuShortcutUnwritable()
{
    // A directory where the entry belongs: the entry cannot be opened, the database is left alone.
    QVERIFY(QDir().mkpath(home() + "/.local/share/applications/Brackmoor.desktop"));
    QVERIFY(!PlatformUtils::createStartMenuShortcut(home() + "/inst/Brackmoor", "Brackmoor", "d", QString()));
    // Only the icon cache ran; update-desktop-database is not called once the entry failed.
    QCOMPARE(toolCalls(), QStringList{"gtk-update-icon-cache\t-f\t-t\t" + home() + "/.local/share/icons/hicolor"});
}

void TestPlatformUtils::entriesOnFullOrReadOnlyHome_data()
{
    QTest::addColumn<QString>("writer"); // "menu" or "desktop"
    QTest::addColumn<int>("roomPages");  // -1 for a read-only home
    QTest::addColumn<bool>("result");
    QTest::newRow("menu entry, home full") << "menu" << 0 << false;
    // One page is enough room for the entry but not for the icon, which is larger than a page.
    QTest::newRow("menu entry, room for the entry only") << "menu" << 1 << true;
    QTest::newRow("menu entry, home read-only") << "menu" << -1 << false;
    QTest::newRow("launcher, home full") << "desktop" << 0 << false;
    QTest::newRow("launcher, room for the launcher only") << "desktop" << 1 << true;
}

// An entry is written whole or the writer says it failed; an icon that does not fit is left out
// rather than cut short.
void TestPlatformUtils::entriesOnFullOrReadOnlyHome()
{
    // Mounting requires a private mount namespace. Outside one, the row runs itself again inside
    // one and returns here.
    if (!testsupport::inPrivateMounts()) {
        QVERIFY(testsupport::runCurrentRowInPrivateMounts());
        return;
    }
    QFETCH(QString, writer);
    QFETCH(int, roomPages);
    QFETCH(bool, result);
    // A 16 MiB tmpfs over home, so its free space can be controlled.
    testsupport::TmpfsMount mount(home(), 16 << 20);
    QVERIFY2(mount.mounted(), "cannot mount a tmpfs");
    QVERIFY(QDir().mkpath(home() + "/Desktop"));
    QVERIFY(QDir().mkpath(home() + "/.local/share/applications"));
    QVERIFY(QDir().mkpath(path("inst")));
    // The icon must be larger than one page for the one-page rows to fit the entry but not the
    // icon.
    QVERIFY(iconBytes().size() > sysconf(_SC_PAGESIZE));
    // Read-only rows make the mount read-only. The others leave roomPages pages of room on it.
    if (roomPages < 0)
        QVERIFY(mount.makeReadOnly());
    else
        QVERIFY(mount.leaveRoom(roomPages * sysconf(_SC_PAGESIZE)));

    const QString target = path("inst/Brackmoor");
    const bool menu = writer == "menu";
    const bool ok = menu ? PlatformUtils::createStartMenuShortcut(target, "Brackmoor", "d", QString())
                         : PlatformUtils::createDesktopShortcut(target, "Brackmoor", "d");
    QCOMPARE(ok, result);
    const QString entry = menu ? home() + "/.local/share/applications/Brackmoor.desktop" : home() + "/Desktop/Brackmoor.desktop";
    QCOMPARE(QFileInfo::exists(entry), result);
    if (result)
        QVERIFY2(fileBytes(entry).endsWith("\nStartupNotify=true\n"), fileBytes(entry).constData());
    // Beside the target, off the full disk, the icon fits.
    QCOMPARE(fileBytes(path("inst/brackmoor.png")), iconBytes());
    for (const QString& icon : {home() + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png",
                                home() + "/.local/share/pixmaps/brackmoor.png"})
        QVERIFY2(!QFileInfo::exists(icon), qPrintable("cut short: " + icon));
    // .filler is excluded. Any other hidden name except .local counts as left behind.
    for (const QString& name : tree(home(), {".filler"})) {
        const QString last = name.section('/', -1, -1, QString::SectionSkipEmpty);
        QVERIFY2(!last.startsWith('.') || last == ".local", qPrintable("left behind: " + name));
    }
}

void TestPlatformUtils::fileAssociation_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("description");
    QTest::newRow("plain") << ".bkm" << "Brackmoor repository";
    // The ampersand, angle brackets and quotes must be escaped in the XML and must survive in the
    // desktop entry.
    QTest::newRow("markup characters") << ".b&m" << "R&D <repos> \"quoted\"";
}

void TestPlatformUtils::fileAssociation()
{
    QFETCH(QString, extension);
    QFETCH(QString, description);
    QVERIFY(QDir().mkpath(home() + "/inst"));
    bool ok = false;
    {
        DebugCapture capture(&m_messages);
        ok = PlatformUtils::registerFileAssociation(extension, home() + "/inst/Brackmoor", description);
    }
    QVERIFY(ok);
    const QString entry = home() + "/.local/share/applications/brackmoor.desktop";
    // The description appears unescaped in the desktop entry. The XML is compared byte for byte
    // only for the plain description.
    QCOMPARE(QString::fromUtf8(fileBytes(entry)),
             "[Desktop Entry]\nType=Application\nName=Brackmoor\nComment=" + description + "\n"
             "Exec=" + home() + "/inst/Brackmoor %f\nIcon=" + home() + "/inst/brackmoor.png\n"
             "Terminal=false\nCategories=Development;Utility;\nMimeType=application/x-brackmoor;\n"
             "Version=1.0\nStartupNotify=true\n");
    QCOMPARE(mode(entry), 0755);
    QCOMPARE(m_messages.value(0), "Installed icon for file association to: \"" + home()
                                      + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png\"");

    const QString package = home() + "/.local/share/mime/packages/application-x-brackmoor.xml";
    const QByteArray xml = fileBytes(package);
    if (description == "Brackmoor repository") {
        QCOMPARE(xml, QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                                 "  <mime-type type=\"application/x-brackmoor\">\n"
                                 "    <comment>Brackmoor repository</comment>\n"
                                 "    <glob pattern=\"*.bkm\"/>\n"
                                 "  </mime-type>\n"
                                 "</mime-info>\n"));
    }
    // Parses the package so that an escaped description and the glob pattern come back exactly as
    // given.
    QXmlStreamReader reader(xml);
    QString rootNamespace, comment, pattern;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("mime-info"))
            rootNamespace = reader.namespaceUri().toString();
        else if (reader.name() == QLatin1String("comment"))
            comment = reader.readElementText();
        else if (reader.name() == QLatin1String("glob"))
            pattern = reader.attributes().value("pattern").toString();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(rootNamespace, QStringLiteral("http://www.freedesktop.org/standards/shared-mime-info"));
    QCOMPARE(comment, description);
    QCOMPARE(pattern, "*" + extension);
    // umask can only be read by setting it, so the old mask is restored at once. The package gets
    // the default mode, for example 0644 under umask 022.
    const mode_t mask = umask(0);
    umask(mask);
    QCOMPARE(mode(package), int(0666 & ~mask));

    QCOMPARE(toolCalls(), (QStringList{"gtk-update-icon-cache\t-f\t-t\t" + home() + "/.local/share/icons/hicolor",
                                       "update-mime-database\t" + home() + "/.local/share/mime"}));
    // Exactly one desktop entry and one MIME package are written.
    QCOMPARE(tree(home()).filter(QRegularExpression("\\.(desktop|xml)$")),
             (QStringList{".local/share/applications/brackmoor.desktop",
                          ".local/share/mime/packages/application-x-brackmoor.xml"}));
}

void TestPlatformUtils::fileAssociationWithUnwritableHome()
{
    // A home that is a regular file: nothing below it can be made, and the call still succeeds.
    QVERIFY(QDir(home()).removeRecursively());
    QVERIFY(writeFile(home(), "not a directory"));
    QVERIFY(PlatformUtils::registerFileAssociation(".bkm", path("inst/Brackmoor"), "d"));
    QCOMPARE(fileBytes(home()), QByteArray("not a directory"));
    // Two tool calls still take place.
    QCOMPARE(toolCalls().size(), 2);
}

// ---- the writer of whole files -------------------------------------------------------------------

namespace {

// More than the file size limit of the full-disk rows lets through.
const QByteArray kNewBytes = QByteArray(3 * 4096, 'n') + "end\n";
// The file size limit for the full-disk rows. kNewBytes, at 12292 bytes, cannot fit under it.
const rlim_t kRoom = 4096;

QFile::Permissions permissionsOf(int octal)
{
    // Index i stands for octal bit i: bit 0 is execute for others, up to bit 8, which is read for
    // the owner.
    const QFile::Permission bits[] = {QFile::ExeOther,   QFile::WriteOther, QFile::ReadOther,
                                      QFile::ExeGroup,   QFile::WriteGroup, QFile::ReadGroup,
                                      QFile::ExeOwner,   QFile::WriteOwner, QFile::ReadOwner};
    QFile::Permissions permissions;
    // For 0640, bits 8, 7 and 5 are set, giving ReadOwner, WriteOwner and ReadGroup.
    for (int i = 0; i < 9; ++i) {
        if (octal & (1 << i))
            permissions |= bits[i];
    }
    return permissions;
}

int defaultMode()
{
    // Reads umask by setting it to 0 and putting the old value back. For example, umask 022 gives
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return int(0666 & ~mask);
}

} // namespace

void TestPlatformUtils::replaceFile_data()
{
    QTest::addColumn<QString>("before");  // "none", "file", "link", "directory" or "read-only file of nobody's"
    QTest::addColumn<int>("permissions"); // given to replaceFile, 0 for none
    QTest::addColumn<bool>("fullDisk");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("mode"); // of the file afterwards, -1 for the process's default
    // A new file gets the default mode unless permissions are given.
    QTest::newRow("new file") << "none" << 0 << false << true << -1;
    QTest::newRow("new file, permissions given") << "none" << 0750 << false << true << 0750;
    // An existing file keeps its mode when no permissions are given.
    QTest::newRow("existing file keeps its mode") << "file" << 0 << false << true << 0600;
    QTest::newRow("existing file, permissions given") << "file" << 0755 << false << true << 0755;
    // The link itself is replaced, with the mode of what it led to; that stays as it was.
    QTest::newRow("link replaced, not written through") << "link" << 0 << false << true << 0640;
    // nobody owns both the directory and the read-only file, so the replacement succeeds even
    // though the file itself is read-only, and it keeps 0444.
    QTest::newRow("read-only file of the user's own, as nobody") << "read-only file of nobody's" << 0 << false << true
                                                                 << 0444;
    // A directory at the name is neither replaced nor written into.
    QTest::newRow("directory in the way") << "directory" << 0 << false << false << 0755;
    QTest::newRow("full disk, nothing before") << "none" << 0 << true << false << -1;
    QTest::newRow("full disk, the old file stays") << "file" << 0 << true << false << 0600;
}

// A whole new file or what was there before, never a cut-short one and never anything beside it.
void TestPlatformUtils::replaceFile()
{
    QFETCH(QString, before);
    QFETCH(int, permissions);
    QFETCH(bool, fullDisk);
    QFETCH(bool, result);
    QFETCH(int, mode);
    const QString dir = path("w");
    const QString target = dir + "/target";
    const QString elsewhere = path("elsewhere");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(elsewhere));
    // The link target lies outside the written directory, so a write through the link would show
    // up here.
    QVERIFY(writeFile(elsewhere + "/theirs", "theirs\n", permissionsOf(0640)));
    // The same marker that fileBytes output is compared with for a missing file, matching the rows
    // that have nothing before.
    QByteArray old = "<unreadable>";
    if (before == "file" || before == "read-only file of nobody's") {
        old = "old\n";
        QVERIFY(writeFile(target, old, permissionsOf(before == "file" ? 0600 : 0444)));
    } else if (before == "link") {
        QVERIFY(QFile::link(elsewhere + "/theirs", target));
    } else if (before == "directory") {
        QVERIFY(QDir().mkpath(target));
    }

    bool ok = !result;
    if (before == "read-only file of nobody's") {
        QVERIFY(giveToNobody(dir) && giveToNobody(target));
        // The helper writes "new\n" as nobody, with HOME set to records.
        const Run helper = runAsNobody({"replace-file", target}, path("bin"), path("records"));
        QVERIFY2(helper.exitCode == 0, helper.err.constData());
        ok = helper.out == "1";
    } else if (fullDisk) {
        FileSizeLimit limit(kRoom);
        QVERIFY(limit.active());
        ok = ::replaceFile(target, kNewBytes, permissionsOf(permissions));
    } else {
        ok = ::replaceFile(target, kNewBytes, permissionsOf(permissions));
    }
    QCOMPARE(ok, result);
    // The written content is the helper's four bytes in the nobody row and kNewBytes elsewhere. A
    // failure leaves the old content.
    const QByteArray written = before == "read-only file of nobody's" ? QByteArray("new\n") : kNewBytes;
    QCOMPARE(fileBytes(target), result ? written : old);
    // The directory holds only the target. No temporary file remains, and after a failure with
    // nothing before, the directory is empty.
    QStringList expectedTree;
    if (before == "directory")
        expectedTree << "target/";
    else if (result || before != "none")
        expectedTree << "target";
    QCOMPARE(tree(dir), expectedTree);
    if (!expectedTree.isEmpty())
        QCOMPARE(QString::number(testsupport::mode(target), 8), QString::number(mode < 0 ? defaultMode() : mode, 8));
    // The target is never left as a link.
    QVERIFY(!QFileInfo(target).isSymLink());
    QCOMPARE(fileBytes(elsewhere + "/theirs"), QByteArray("theirs\n"));
    QCOMPARE(tree(elsewhere), QStringList{"theirs"});
}

void TestPlatformUtils::copyFile_data()
{
    QTest::addColumn<QByteArray>("source"); // "-" for no source
    QTest::addColumn<int>("sourceMode");
    QTest::addColumn<bool>("destinationExists");
    QTest::addColumn<bool>("fullDisk");
    QTest::addColumn<bool>("result");
    QTest::newRow("the copy carries the source's mode") << kNewBytes << 0750 << false << false << true;
    QTest::newRow("another mode") << QByteArray("x") << 0604 << false << false << true;
    QTest::newRow("empty source") << QByteArray() << 0644 << false << false << true;
    QTest::newRow("an existing destination is refused") << kNewBytes << 0644 << true << false << false;
    QTest::newRow("missing source") << QByteArray("-") << 0644 << false << false << false;
    QTest::newRow("full disk") << kNewBytes << 0755 << false << true << false;
}

void TestPlatformUtils::copyFile()
{
    QFETCH(QByteArray, source);
    QFETCH(int, sourceMode);
    QFETCH(bool, destinationExists);
    QFETCH(bool, fullDisk);
    QFETCH(bool, result);
    const QString sourcePath = path("source");
    const QString dir = path("w");
    const QString dest = dir + "/copy";
    QVERIFY(QDir().mkpath(dir));
    // With "-" there is no source file at all.
    if (source != "-")
        QVERIFY(writeFile(sourcePath, source, permissionsOf(sourceMode)));
    if (destinationExists)
        QVERIFY(writeFile(dest, "mine\n"));

    bool ok = !result;
    if (fullDisk) {
        FileSizeLimit limit(kRoom);
        QVERIFY(limit.active());
        ok = ::copyFile(sourcePath, dest);
    } else {
        ok = ::copyFile(sourcePath, dest);
    }
    QCOMPARE(ok, result);
    if (result) {
        QCOMPARE(fileBytes(dest), source);
        // The copy takes the source's mode.
        QCOMPARE(QString::number(testsupport::mode(dest), 8), QString::number(sourceMode, 8));
    } else if (destinationExists) {
        QCOMPARE(fileBytes(dest), QByteArray("mine\n"));
    }
    // A failed copy leaves no file unless one was there already.
    QCOMPARE(tree(dir), result || destinationExists ? QStringList{"copy"} : QStringList());
}

void TestPlatformUtils::writtenContent_data()
{
    QTest::addColumn<bool>("copy"); // copyFile from a file, else replaceFile from memory
    QTest::addColumn<int>("size");
    for (const bool copy : {false, true}) {
        const char* writer = copy ? "copyFile" : "replaceFile";
        QTest::addRow("%s, empty", writer) << copy << 0;
        QTest::addRow("%s, one byte", writer) << copy << 1;
        // 1 MiB plus 3 bytes crosses one chunk boundary; 5 MiB plus 17 bytes spans several.
        QTest::addRow("%s, across a chunk boundary", writer) << copy << (1 << 20) + 3;
        QTest::addRow("%s, several chunks", writer) << copy << 5 * (1 << 20) + 17;
    }
}

// The size and SHA-256 come from the bytes as they pass through the writer, and they are those
// of what the file holds afterwards.
void TestPlatformUtils::writtenContent()
{
    QFETCH(bool, copy);
    QFETCH(int, size);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131) ^ (i >> 9));
    const QString dest = path("written");
    WrittenContent content;
    if (copy) {
        QVERIFY(writeFile(path("source"), bytes));
        QVERIFY(::copyFile(path("source"), dest, &content));
    } else {
        // Empty permissions give the default mode.
        QVERIFY(::replaceFile(dest, bytes, {}, &content));
    }
    QCOMPARE(fileBytes(dest), bytes);
    QCOMPARE(content.size(), qint64(size));
    // Compared as hex digits of the hash of the bytes that were written.
    QCOMPARE(content.sha256(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

void TestPlatformUtils::placeFile_data()
{
    QTest::addColumn<bool>("otherFileSystem"); // the source on a tmpfs of its own
    QTest::addColumn<bool>("destinationExists");
    QTest::addColumn<bool>("result");
    QTest::newRow("same file system") << false << false << true;
    QTest::newRow("another file system") << true << false << true;
    QTest::newRow("an existing destination is refused") << false << true << false;
    QTest::newRow("an existing destination on another file system") << true << true << false;
}

// A file put into place has the source's bytes and mode under its final name only, whether it
// got there by the kernel's link or by a copy; the source stays for its directory's removal.
void TestPlatformUtils::placeFile()
{
    QFETCH(bool, otherFileSystem);
    QFETCH(bool, destinationExists);
    QFETCH(bool, result);
    // Provides a source on another file system. Rows that need one are skipped when its device is
    // the same as the sandbox's.
    QTemporaryDir shm(QStringLiteral("/dev/shm/tst_platformutils-XXXXXX"));
    if (otherFileSystem && (!shm.isValid() || testsupport::deviceOf(shm.path()) == testsupport::deviceOf(path("."))))
        QSKIP("no file system apart from the sandbox's");
    const QString sourcePath = (otherFileSystem ? shm.path() : path(".")) + QStringLiteral("/source");
    const QString dir = path("w");
    const QString dest = dir + "/placed";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(sourcePath, kNewBytes, permissionsOf(0750)));
    if (destinationExists)
        QVERIFY(writeFile(dest, "mine\n"));

    // Refused when the destination exists, leaving that file as it was.
    QCOMPARE(::placeFile(sourcePath, dest), result);
    QCOMPARE(fileBytes(dest), result ? kNewBytes : QByteArray("mine\n"));
    if (result)
        QCOMPARE(QString::number(testsupport::mode(dest), 8), QString::number(0750, 8));
    // The source keeps its bytes in both cases.
    QCOMPARE(fileBytes(sourcePath), kNewBytes);
    QCOMPARE(tree(dir), QStringList{"placed"});
}

namespace {

// The unprivileged half of the tests: one call, its result on standard output.
int helperMain(int argc, char** argv)
{
    // The helper has its own QCoreApplication, because main returns before making one.
    QCoreApplication app(argc, argv);
    // Skips the program name and --helper. args.value gives an empty string for a missing
    // argument.
    const QStringList args = QCoreApplication::arguments().mid(2);
    const QString action = args.value(0);
    QTextStream out(stdout);
    if (action == "is-admin") {
        out << int(PlatformUtils::isAdmin());
    } else if (action == "check-write") {
        out << int(PlatformUtils::checkWritePermission(args.value(1)));
    } else if (action == "replace-file") {
        // Writes "new\n" with the other parameters at their defaults.
        out << int(replaceFile(args.value(1), "new\n"));
    } else if (action == "add-to-path") {
        out << int(PlatformUtils::addToPath(args.value(1)));
    } else if (action == "integrate") {
        const QString target = args.value(1);
        // Prints every step's result on one line, in the form desktopIntegrationWithoutHome
        // compares against.
        out << "home=" << PlatformUtils::homeDirectory()
            << " menu=" << int(PlatformUtils::createStartMenuShortcut(target, "Brackmoor", "d"))
            << " desktop=" << int(PlatformUtils::createDesktopShortcut(target, "Brackmoor", "d"))
            << " path=" << int(PlatformUtils::addToPath(QFileInfo(target).absolutePath()))
            << " association=" << int(PlatformUtils::registerFileAssociation(".bkm", target, "d"));
    } else if (action == "elevate") {
        // Called from a running event loop, as from the window's button; a quit ends it with 0.
        bool result = false;
        // The call runs inside the event loop. The second timer ends the loop with 3, so an exit
        // code of 0 means the loop was ended with 0 before that timer fired.
        QTimer::singleShot(0, &app, [&] {
            result = PlatformUtils::requestElevation(args.value(1));
            QTimer::singleShot(0, &app, [] { QCoreApplication::exit(3); });
        });
        const int code = QCoreApplication::exec();
        // The pid lets the caller tell the helper apart from the terminal's parent.
        out << "result=" << int(result) << " quit=" << int(code == 0) << " pid=" << QCoreApplication::applicationPid();
    } else {
        // An unknown action exits with 2.
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // argv[1] of --helper plus an action selects helper mode. Otherwise the Qt test runner takes
    // the command line.
    if (argc >= 3 && qstrcmp(argv[1], "--helper") == 0)
        return helperMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestPlatformUtils test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_platformutils.moc"
