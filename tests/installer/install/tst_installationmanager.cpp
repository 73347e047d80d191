/*
 * Runs InstallationManager end to end and step by step in a scratch home, temporary and system
 * directory that init() makes fresh for each row. It checks the files left behind, the uninstall
 * script under bash and dash, and how runs end on failure, cancellation, full disks and
 * contention. A process-wide message handler keeps every log line, and recorder scripts first on
 * PATH append each external tool call to a calls log. FakeSource, made by fakeFactory, lets a row
 * choose the file list and where a run fails, blocks or is held, reporting through a shared
 * FakeProbe. record() turns the manager's signals into a Recording, and runToEnd() waits for the
 * one result and for the worker to hand the manager back.
 */
#include "filesync.h"
#include "installationmanager.h"
#include "installerdatasource.h"
#include "installlock.h"
#include "installrecord.h"
#include "platformutils.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// ---- log capture -------------------------------------------------------------------------------

// Every message of every thread is kept; a test may also wait for one that contains a text.
struct LogCapture {
    // Guards lines and trigger: captureMessage runs on whichever thread logs, the manager's worker
    // included, while the rows read from the main thread.
    QMutex mutex;
    QStringList lines;
    // Text a row waits for; empty means nothing is awaited. It is cleared on the first match, so
    // one armTrigger call yields at most one permit on seen.
    QString trigger;
    // Gets one permit when a message containing trigger arrives; rows take it with tryAcquire and
    // a timeout to learn that the worker has reached that point.
    QSemaphore seen;
};
// One capture shared by every row; init() empties lines and trigger but leaves seen alone, since
// armTrigger drains it itself.
LogCapture g_log;
// The handler that was installed before captureMessage, kept so that captured messages still reach
// the normal output.
QtMessageHandler g_previousHandler = nullptr;

// Appends and checks the trigger under one lock, so a match and the clearing of trigger happen
// together; the earlier handler is called only after the lock has been released.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_log.mutex);
        g_log.lines << message;
        if (!g_log.trigger.isEmpty() && message.contains(g_log.trigger)) {
            g_log.trigger.clear();
            g_log.seen.release();
        }
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Returns a copy taken under the lock, so callers can iterate over it while workers keep logging.
QStringList logLines()
{
    QMutexLocker lock(&g_log.mutex);
    return g_log.lines;
}

// Counts lines that start with prefix, not lines that merely contain it: rows pass the fixed
// opening of a message, e.g. "Failed to copy file after multiple attempts:", and whatever path
// follows may vary.
int countLines(const QString& prefix)
{
    const QStringList lines = logLines();
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(prefix); }));
}

// Must be called before the run that logs the awaited text starts, or the message may pass unseen.
// Draining seen discards permits from an earlier match, so the next tryAcquire waits for a new
// one.
void armTrigger(const QString& text)
{
    QMutexLocker lock(&g_log.mutex);
    g_log.trigger = text;
    g_log.seen.tryAcquire(g_log.seen.available());
}

// ---- files -------------------------------------------------------------------------------------

using testsupport::fileBytes;
using testsupport::mode;
using testsupport::runTool;
using testsupport::ToolResult;
using testsupport::tree;
// Most rows write deep into a fresh home.
using testsupport::writeFileWithParents;

// Renders a mode for failure messages: 0755 gives "755", 0644 gives "644", and a negative value,
// which the rows get for a file that is not there, gives "missing".
QString octal(int value)
{
    return value < 0 ? QStringLiteral("missing") : QString::number(value, 8);
}

// Bytes of a name in the compiled-in payload, read from the Qt resource tree; installed files are
// compared against them.
QByteArray payload(const QString& name)
{
    return fileBytes(QStringLiteral(":/packagedata/") + name);
}

// Every entry below root (as tree names it) with its bytes.
QMap<QString, QByteArray> contentsOf(const QString& root)
{
    // Keyed by the names tree() gives, so comparing two snapshots catches an entry that was added,
    // removed or changed in content.
    QMap<QString, QByteArray> contents;
    for (const QString& name : tree(root))
        contents[name] = fileBytes(root + '/' + name);
    return contents;
}

// Lower-case hex SHA-256, the form in which the install record's sha256 field is compared.
QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// An install record naming each file with its true size and SHA-256, and the directories.
QByteArray recordNaming(const QMap<QString, QByteArray>& files, const QStringList& directories)
{
    // Names are pasted in without JSON escaping, so callers pass only plain names. Example:
    // {"notes.txt": 17 bytes} with directories {"cfg"} gives {"files": [{"name": "notes.txt",
    // "size": 17, "sha256": "<hex>"}], "directories": ["cfg"]}.
    QByteArray json = R"({"files": [)";
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it != files.begin())
            json += ", ";
        json += R"({"name": ")" + it.key().toUtf8() + R"(", "size": )" + QByteArray::number(it.value().size())
                + R"(, "sha256": ")" + sha256Hex(it.value()) + R"("})";
    }
    json += R"(], "directories": [)";
    for (const QString& name : directories)
        json += (name == directories.first() ? "\"" : ", \"") + name.toUtf8() + '"';
    return json + "]}";
}

// How the uninstall script ends when it kept files of the installation.
QByteArray partialUninstallReport(const QStringList& kept)
{
    // The header followed by one line per kept path, indented four spaces and ended by a line
    // feed; rows check that the script's output ends with exactly this text, in the order given.
    QByteArray text = "Brackmoor has been partially uninstalled. These files were kept:\n";
    for (const QString& path : kept)
        text += "    " + path.toUtf8() + '\n';
    return text;
}

// The compiled-in payload's four names. Rows expect each of them at mode 0755 except the library
// at 0644, and FakePlan lists reuse them so that both kinds of source install the same names.
const QStringList kPrograms{"Brackmoor", "bkmr", "libnautilus_ext.so", "uninstall"};
// The uninstall script runs under Debian's sh as under bash.
const char* const kShells[] = {"bash", "dash"};
// Eight hicolor sizes; together with the pixmaps copy and the copy in the installation directory,
// the rows check ten icon files.
const char* const kIconSizes[] = {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"};

// Undoes the quoting of one Exec argument the way a launcher does: string escapes, then the
// double quotes with their four backslash escapes, then "%%".
QString decodeExecArgument(const QString& value)
{
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end is kept as an ordinary character.
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's': unescaped += ' '; break;
        case 'n': unescaped += '\n'; break;
        case 't': unescaped += '\t'; break;
        case 'r': unescaped += '\r'; break;
        case '\\': unescaped += '\\'; break;
        // Any other escape makes the result a marker text, so the comparison with the expected
        // path fails and shows why.
        default: return QStringLiteral("<unknown escape>");
        }
    }
    // An unquoted argument only needs "%%" folded to "%".
    if (!unescaped.startsWith('"'))
        return unescaped.replace("%%", "%");
    QString argument;
    // Starts after the opening quote. Example: the field "/h/a\\$b 100%%", with two backslashes in
    // the file, is "/h/a\$b 100%%" after the first pass, then /h/a$b 100% after this loop and the
    // %% fold.
    for (qsizetype i = 1; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        // Inside quotes a backslash escapes only a double quote, backtick, dollar or backslash;
        // before any other character it stays as written.
        if (c == '\\' && i + 1 < unescaped.size() && QStringLiteral("\"`$\\").contains(unescaped[i + 1]))
            argument += unescaped[++i];
        else if (c == '"')
            return i + 1 == unescaped.size() ? argument.replace("%%", "%") : QStringLiteral("<text after quote>");
        else
            argument += c;
    }
    // Reached when the text opens a quote and never closes it.
    return QStringLiteral("<unterminated quote>");
}

// ---- a data source the test controls -----------------------------------------------------------

struct FakePlan {
    // Names files() returns; extractFile writes each one as "content of <name>", the bytes the
    // rows then check for.
    QStringList files;
    // Returned by updatedFiles(), which the steps rows expect to be asked for instead of files()
    // when isFullUpdate answers false.
    QStringList updatedFiles;
    // What initialize returns, after any blocking or holding.
    bool initializeResult = true;
    // The answer isFullUpdate gives, whatever version it is asked about.
    bool fullUpdate = true;
    QString version = QStringLiteral("2.0.0");
    int failAt = 0;              // extractFile call (1-based) that fails
    int blockAt = 0;             // extractFile call that waits for the thread's interruption
    // Makes initialize release probe->blocked and then wait until the worker thread is asked to
    // stop, or twenty seconds have passed.
    bool blockInInitialize = false;
    bool holdInInitialize = false; // waits in initialize until the test releases the probe's hold
    QString callLog;             // when set, list requests are appended to it
};

// What the test observes of the sources the manager made, shared across runs.
struct FakeProbe {
    // Incremented in each FakeSource constructor and destructor; atomic because the manager may
    // make and delete sources off the main thread.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    // Numbered across all sources that share the probe, so blockAt and failAt count extractFile
    // calls from the first source made, not from each source.
    std::atomic<int> extractCalls{0};
    // Set by every initialize; a row reads the value left by the latest one.
    std::atomic<bool> initializedOffMainThread{false};
    // Released when a source reaches its blocking or holding point, telling the main thread that
    // the worker is there.
    QSemaphore blocked;
    // Acquired by a holding initialize; each release lets one held worker go, and an extra permit
    // does no harm.
    QSemaphore hold;
    // The path initialize was given, read once it may go on; written by the worker only.
    QString initializedWith;
};

// Polls every 2 ms until the current thread is asked to stop or 20 s have passed; the bound keeps
// a row that never cancels from hanging. Either way the caller then carries on with its normal
// result.
void waitForInterruption()
{
    const QDeadlineTimer deadline(20000);
    while (!QThread::currentThread()->isInterruptionRequested() && !deadline.hasExpired())
        QThread::msleep(2);
}

// Data source whose answers follow a FakePlan and which reports into a FakeProbe, so a row decides
// what the manager extracts and when it stalls.
class FakeSource : public DataSource {
public:
    // Construction and destruction are counted, so rows can tell when the manager makes a new
    // source and when it deletes the old one.
    FakeSource(FakePlan plan, std::shared_ptr<FakeProbe> probe)
        : m_plan(std::move(plan))
        , m_probe(std::move(probe))
    {
        ++m_probe->created;
    }
    ~FakeSource() override { ++m_probe->destroyed; }

    bool initialize(const QString& path) override
    {
        // Compares the calling thread with the application's thread; secondRunReplacesDataSource
        // expects initialize to run on the worker.
        m_probe->initializedOffMainThread = QThread::currentThread() != QCoreApplication::instance()->thread();
        if (m_plan.blockInInitialize) {
            m_probe->blocked.release();
            waitForInterruption();
        }
        // Holding waits on hold without a timeout, so a row that holds must release it, as the
        // scope guards in those rows do.
        if (m_plan.holdInInitialize) {
            m_probe->blocked.release();
            m_probe->hold.acquire();
        }
        // Stored only after any hold ends, so a row reads it once the worker has gone on;
        // configurationWaitsForCancelledWorker checks that it is the path of the run that was
        // started.
        m_probe->initializedWith = path;
        return m_plan.initializeResult;
    }
    QStringList files() const override
    {
        // Logs the request to the calls file when callLog is set.
        note("files");
        return m_plan.files;
    }
    bool extractFile(const QString& relativePath, const QString& destPath) override
    {
        // Example: with failAt 2 and kPrograms the second call fails, and failures() expects the
        // log to name bkmr; with blockAt 2 the call blocks and afterwards writes as usual.
        const int call = ++m_probe->extractCalls;
        if (call == m_plan.blockAt) {
            m_probe->blocked.release();
            waitForInterruption();
        }
        // Checked after blocking, so a call can both block and then fail when blockAt and failAt
        // are equal.
        if (call == m_plan.failAt)
            return false;
        // Parent directories are made as needed, so nested names such as tools/deep/helper.sh need
        // no setup.
        return writeFileWithParents(destPath, "content of " + relativePath.toUtf8());
    }
    QString version() const override { return m_plan.version; }
    QString description() const override { return QStringLiteral("Release notes"); }
    QStringList updatedFiles() const override
    {
        note("updatedFiles");
        return m_plan.updatedFiles;
    }
    // The version passed in is ignored.
    bool isFullUpdate(const QString&) const override { return m_plan.fullUpdate; }

private:
    // Opens the log in append mode for every note, so its lines interleave in call order with
    // those of the recorder scripts writing the same file; a file that cannot be opened is skipped
    // without a word.
    void note(const char* what) const
    {
        if (m_plan.callLog.isEmpty())
            return;
        QFile log(m_plan.callLog);
        if (log.open(QIODevice::Append))
            log.write(QByteArray("source ") + what + "\n");
    }

    FakePlan m_plan;
    std::shared_ptr<FakeProbe> m_probe;
};

InstallationManager::DataSourceFactory fakeFactory(const FakePlan& plan, const std::shared_ptr<FakeProbe>& probe)
{
    // Captures the plan by value and the probe by shared pointer, so every source the manager asks
    // for starts from the same plan and reports to the same probe; the bool argument is ignored.
    // The source is handed over as a raw pointer, and secondRunReplacesDataSource counts the
    // manager's deletions of it.
    return [plan, probe](bool) { return new FakeSource(plan, probe); };
}

// The compiled-in payload's names from a source whose initialize waits until the test releases
// the probe's hold.
std::shared_ptr<FakeProbe> useHeldSource(InstallationManager& manager)
{
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    plan.files = kPrograms;
    // Makes initialize wait until probe->hold is released; the caller must release it, or the
    // worker stays held.
    plan.holdInInitialize = true;
    manager.setDataSourceFactory(fakeFactory(plan, probe));
    return probe;
}

// The step operations, reached the way a subclass reaches them.
class StepAccess : public InstallationManager {
public:
    using InstallationManager::copyDirectory;
    using InstallationManager::extractFilesFromDataSource;
    using InstallationManager::isExecutableName;
    using InstallationManager::terminateRunningProcesses;
};

// ---- what a manager reported -------------------------------------------------------------------

struct Recording {
    QStringList events; // "progress <n> <message>" or "completed <0|1> <message>"
    // Percentages in arrival order, index-aligned with messages, so steps() can rebuild
    // "<percentage> <message>" pairs.
    QList<int> percentages;
    QStringList messages;
    // Number of installationCompleted signals; rows expect each run to add exactly one.
    int completed = 0;
    bool success = false;
    QString result;

    // Joins with commas, e.g. reports at 0, 5 and 10 give "0,5,10", the form the expected
    // percentage strings use.
    QString percentageText() const
    {
        QStringList parts;
        for (int p : percentages)
            parts << QString::number(p);
        return parts.join(',');
    }
};

// The lambdas run in context's thread, so reports emitted by the worker are queued to the main
// thread in emission order, while a completion emitted on the main thread, as cancelInstallation's
// is, arrives at once. recording is held by pointer and must outlive the manager's signals;
// recording one manager twice feeds both Recordings.
void record(InstallationManager* manager, QObject* context, Recording* recording)
{
    QObject::connect(manager, &InstallationManager::progressUpdated, context, [recording](int p, const QString& m) {
        recording->events << QStringLiteral("progress %1 %2").arg(p).arg(m);
        recording->percentages << p;
        recording->messages << m;
    });
    QObject::connect(manager, &InstallationManager::installationCompleted, context,
                     [recording](bool success, const QString& m) {
                         recording->events << QStringLiteral("completed %1 %2").arg(int(success)).arg(m);
                         ++recording->completed;
                         recording->success = success;
                         recording->result = m;
                     });
}

// The last lines of a complete uninstall script.
const char kUninstallScriptEnd[] = "    printf '%s' \"$kept\"\nfi\n";
// Eighteen reports of a full standard run with four payload files: 28 to 40 for extraction and 55
// to 70 for the copy, one step per file, then 60 again as the platform step starts, so the values
// are not monotone.
const char kStandardPercentages[] = "0,5,10,20,28,32,36,40,55,60,65,70,60,70,75,80,90,100";
// The result text of every cancelled run, whichever step it was in.
const char kCancelled[] = "Installation was cancelled.";
// %1 is the installation directory as the caller spelt it, e.g. with a trailing slash or through a
// link.
const char kBusy[] = "Another installation into %1 is in progress. Please wait until it has finished and try again.";
// %1 is the lock file's path and %2 the reason, such as "it is a FIFO".
const char kLockRefused[] = "The lock file %1 of the installation directory was refused: %2.";

} // namespace

// Each private slot is a test, and each slot ending in _data supplies the rows of the slot with
// the same name; init() runs before every row.
class TestInstallationManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void steps_data();
    void steps();
    void installedFiles_data();
    void installedFiles();
    void syncBeforeSuccess_data();
    void syncBeforeSuccess();
    void uninstallScript_data();
    void uninstallScript();
    void uninstallAfterSeveralRuns();
    void uninstallKeepsWhatItDidNotInstall();
    void uninstallReportsWhatItKept_data();
    void uninstallReportsWhatItKept();
    void uninstallKnowsTheScriptItRuns_data();
    void uninstallKnowsTheScriptItRuns();
    void recordOfAnEarlierInstaller_data();
    void recordOfAnEarlierInstaller();
    void uninstallNeverFollowsLinks_data();
    void uninstallNeverFollowsLinks();
    void uninstallAfterTheInstallationMoved_data();
    void uninstallAfterTheInstallationMoved();
    void uninstallRemovesOnlyItsOwnEntries_data();
    void uninstallRemovesOnlyItsOwnEntries();
    void failures_data();
    void failures();
    void noWriteThroughLinks_data();
    void noWriteThroughLinks();
    void unreplaceableDestination();
    void nameThatIsNoText();
    void directoryNameThatIsNoText_data();
    void directoryNameThatIsNoText();
    void directorySwappedDuringCopy_data();
    void directorySwappedDuringCopy();
    void noDesktopDirectory_data();
    void noDesktopDirectory();
    void fullOrReadOnlyDisk_data();
    void fullOrReadOnlyDisk();
    void nautilusLink_data();
    void nautilusLink();
    void executableRule_data();
    void executableRule();
    void executableModes();
    void temporaryDirectoryPlacement_data();
    void temporaryDirectoryPlacement();
    void installedVersion_data();
    void installedVersion();
    void copyDirectory_data();
    void copyDirectory();
    void terminateRunningProcesses();
    void secondRunReplacesDataSource();
    void startWhileRunning();
    void cancelWhileIdle();
    void cancelAtReport_data();
    void cancelAtReport();
    void cancelInside_data();
    void cancelInside();
    void destroyDuringRun_data();
    void destroyDuringRun();
    void startWhileCancelledThreadStillRuns();
    void stuckWorkerEndsTheProcess();
    void secondRunIntoOneDirectoryIsRefused();
    void concurrentRunsKeepTheRecord();
    void lockFileIsNeverFollowed_data();
    void lockFileIsNeverFollowed();
    void unopenableLockFile_data();
    void unopenableLockFile();
    void configurationWaitsForCancelledWorker();

private:
    // Paths below the row's scratch home; the default name is the one most rows install into.
    QString installDir(const QString& name = QStringLiteral("Brackmoor")) const { return m_home + '/' + name; }
    // The extension directory below the system root that init() exports in
    // BRACKMOOR_TEST_SYSTEM_ROOT, so the link step writes inside the scratch tree.
    QString extensionDir() const { return m_system + QStringLiteral("/usr/lib/nautilus/extensions-3.0"); }
    QString applicationsDir() const { return m_home + QStringLiteral("/.local/share/applications"); }
    // The calls log as text: one line per recorder invocation and, when a plan asks for it, one
    // per list request.
    QString calls() const { return QString::fromUtf8(fileBytes(m_calls)); }
    void writeRecorder(const QString& name, int exitCode = 0, const QString& extra = {});
    void prepareHome(bool withStartupFile = true);
    void configure(InstallationManager& manager, const QString& dir, bool desktop, bool menu, bool path);
    // Starts a run and waits for its one result and for its worker to hand the manager back.
    void runToEnd(InstallationManager& manager, Recording& recording);
    // Records the manager's signals, runs it to its end and expects success.
    void installToSuccess(InstallationManager& manager, Recording& recording);
    void waitForWorkerEnd(InstallationManager& manager);
    // Starts a run, waits until held() says its worker is held inside a step and cancels it there:
    // the run has its one result, the cancellation's, while its worker is still stopping.
    void cancelHeldRun(InstallationManager& manager, Recording& recording, const std::function<bool()>& held);
    // Entries of the row's TMPDIR, dot-files excluded, used to check that a run left no temporary
    // directory behind.
    QStringList tempEntries() const { return QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    // PATH as the process started with it; each init() prefixes it anew, so rows do not stack bin
    // directories.
    QByteArray m_originalPath;
    // The system temporary directory, read in initTestCase before init() points TMPDIR into a
    // row's scratch, so each new scratch lands outside the one being discarded.
    QString m_scratchBase;
    // Replaced in every init(), which deletes the previous row's tree.
    std::unique_ptr<QTemporaryDir> m_scratch;
    QString m_home;
    QString m_tmp;
    QString m_system;
    QString m_bin;
    // The calls log the recorder scripts append to.
    QString m_calls;
};

void TestInstallationManager::initTestCase()
{
    // Installed once for the whole run, chaining to the handler it replaces.
    g_previousHandler = qInstallMessageHandler(captureMessage);
    m_originalPath = qgetenv("PATH");
    m_scratchBase = QDir::tempPath();
    // With umask 022, files created with the usual 0666 or 0777 come out at 0644 or 0755, the
    // modes the rows compare against.
    umask(022);
}

void TestInstallationManager::init()
{
    // A fresh scratch tree for each row; the old one is removed when the unique_ptr lets go of it.
    m_scratch = std::make_unique<QTemporaryDir>(m_scratchBase + QStringLiteral("/tst_installationmanager-XXXXXX"));
    QVERIFY(m_scratch->isValid());
    const QString root = m_scratch->path();
    m_home = root + QStringLiteral("/home");
    m_tmp = root + QStringLiteral("/tmp");
    m_system = root + QStringLiteral("/system");
    m_bin = root + QStringLiteral("/bin");
    m_calls = root + QStringLiteral("/calls.log");
    for (const QString& dir : {m_home, m_tmp, m_system, m_bin})
        QVERIFY(QDir().mkpath(dir));
    // HOME, the XDG directories and TMPDIR all point into the scratch, so nothing a run writes
    // reaches the real account.
    qputenv("HOME", m_home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_home + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (m_home + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (m_home + "/.cache").toUtf8());
    qputenv("TMPDIR", m_tmp.toUtf8());
    qputenv("BRACKMOOR_TEST_SYSTEM_ROOT", m_system.toUtf8());
    // bin comes first, so the recorder scripts made below shadow the real tools of those names.
    qputenv("PATH", m_bin.toUtf8() + ':' + m_originalPath);
    for (const char* tool : {"gtk-update-icon-cache", "update-desktop-database", "update-mime-database"})
        writeRecorder(QString::fromLatin1(tool));
    // killall finds no process in the test, as it usually does not.
    writeRecorder(QStringLiteral("killall"), 1);
    // Log lines and trigger are reset for each row; stale permits on seen are drained by
    // armTrigger.
    QMutexLocker lock(&g_log.mutex);
    g_log.lines.clear();
    g_log.trigger.clear();
}

void TestInstallationManager::writeRecorder(const QString& name, int exitCode, const QString& extra)
{
    // The script logs its own base name, taken from $0 with the directory stripped, followed by
    // its arguments, then runs extra and exits with exitCode; e.g. killall called with -9 bkmr
    // logs "killall -9 bkmr".
    const QString script = QStringLiteral("#!/bin/sh\n")
                           + QString::fromUtf8(testsupport::recordCallLine(
                               "\"${0##*/}\"", PlatformUtils::shellSingleQuote(m_calls).toUtf8(), " "))
                           + QStringLiteral("%1\nexit %2\n").arg(extra, QString::number(exitCode));
    const QString path = m_bin + '/' + name;
    QFile::remove(path);
    QVERIFY(writeFileWithParents(path, script.toUtf8()));
    // Owner read, write and execute only, mode 0700, enough for the shell to run it.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// Makes the desktop directory and, unless told otherwise, a one-line .bashrc that the search-path
// step can extend; rows without it see that step fail.
void TestInstallationManager::prepareHome(bool withStartupFile)
{
    QVERIFY(QDir().mkpath(m_home + "/Desktop"));
    if (withStartupFile)
        QVERIFY(writeFileWithParents(m_home + "/.bashrc", "# the user's own lines\n"));
}

// Applies the four settings the rows vary; everything else keeps the manager's defaults.
void TestInstallationManager::configure(InstallationManager& manager, const QString& dir, bool desktop, bool menu,
                                        bool path)
{
    manager.setInstallDir(dir);
    manager.setCreateDesktopShortcut(desktop);
    manager.setCreateStartMenuShortcut(menu);
    manager.setAddToPath(path);
}

void TestInstallationManager::waitForWorkerEnd(InstallationManager& manager)
{
    // During a run the manager lives on its worker thread; its affinity returning to the
    // application's thread means the worker has handed it back. Waits up to 30 s.
    QTRY_COMPARE_WITH_TIMEOUT(manager.thread(), QCoreApplication::instance()->thread(), 30000);
}

void TestInstallationManager::cancelHeldRun(InstallationManager& manager, Recording& recording,
                                            const std::function<bool()>& held)
{
    // Neither before the start nor while held inside a step may the manager call itself stopping;
    // only the cancellation makes it so.
    QVERIFY(!manager.isStopping());
    QVERIFY(manager.startInstallation());
    QVERIFY(held());
    QVERIFY(!manager.isStopping());
    manager.cancelInstallation();
    // The cancellation's completion is emitted on the calling thread, so it is counted before
    // cancelInstallation returns, with no turn of the event loop in between.
    QCOMPARE(recording.completed, 1);
    QCOMPARE(recording.result, QString(kCancelled));
    QVERIFY(manager.isStopping());
    // The manager is still owned by the worker, which has not yet left its step.
    QVERIFY(manager.thread() != QCoreApplication::instance()->thread());
}

void TestInstallationManager::installToSuccess(InstallationManager& manager, Recording& recording)
{
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    // A failed verification inside runToEnd only returns from runToEnd, so the caller checks and
    // returns as well.
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(recording.success, qPrintable(recording.result));
}

void TestInstallationManager::runToEnd(InstallationManager& manager, Recording& recording)
{
    // Counting from the current total lets one Recording span several runs of the same manager.
    const int before = recording.completed;
    QVERIFY(manager.startInstallation());
    QTRY_COMPARE_WITH_TIMEOUT(recording.completed, before + 1, 60000);
    waitForWorkerEnd(manager);
    if (QTest::currentTestFailed())
        return;
    // Anything still queued would arrive now.
    QTest::qWait(20);
    QCOMPARE(recording.completed, before + 1);
    // Nothing may follow the completion; a late progress report would make this fail.
    QVERIFY2(recording.events.last().startsWith("completed"), qPrintable(recording.events.join('\n')));
}

// ---- the steps ---------------------------------------------------------------------------------

enum class RunKind { Standard, NoOptions, UpgradeFull, UpgradeIncremental };

void TestInstallationManager::steps_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("percentages");
    QTest::addColumn<QStringList>("reports"); // "<percentage> <message>" that must be among the reports

    // Four payload files: extraction reports 28, 32, 36 and 40 and the copy 55, 60, 65 and 70. The
    // values fit 24 + 16·i/n and 50 + 20·i/n for file i of n, which the incremental row's two
    // files also follow: 32, 40 and 60, 70.
    QTest::newRow("standard, all options")
        << int(RunKind::Standard) << QString(kStandardPercentages)
        << QStringList{"0 Starting installation...",
                       "5 Creating directories...",
                       "10 Initializing data source...",
                       "20 Extracting files...",
                       "28 Extracting files to temporary directory (1 of 4)...",
                       "40 Extracting files to temporary directory (4 of 4)...",
                       "55 Copying files to destination (1 of 4)...",
                       "70 Copying files to destination (4 of 4)...",
                       "60 Performing platform-specific tasks...",
                       "70 Creating desktop shortcuts...",
                       "75 Creating start menu shortcuts...",
                       "80 Updating environment variables...",
                       "90 Cleaning up...",
                       "100 Installation completed successfully."};
    // Without options the desktop, menu and environment reports are left out: after the platform
    // step at 60 comes cleanup at 90.
    QTest::newRow("standard, no option") << int(RunKind::NoOptions) << "0,5,10,20,28,32,36,40,55,60,65,70,60,90,100"
                                         << QStringList{"60 Performing platform-specific tasks..."};
    // Upgrades add 15 for the version, 22 for stopping running copies and 25 for the kind of
    // update; shortcuts are skipped at 75, but the environment step still runs at 80.
    QTest::newRow("upgrade, full") << int(RunKind::UpgradeFull)
                                   << "0,5,10,15,20,22,25,28,32,36,40,55,60,65,70,60,75,80,90,100"
                                   << QStringList{"15 Upgrading from version 1.2.3 to 2.0.0...",
                                                  "22 Terminating running Brackmoor processes...",
                                                  "25 Performing full update...",
                                                  "75 Skipping shortcut creation in upgrade mode...",
                                                  "80 Updating environment variables..."};
    QTest::newRow("upgrade, incremental") << int(RunKind::UpgradeIncremental)
                                          << "0,5,10,15,20,22,25,32,40,60,70,60,75,80,90,100"
                                          << QStringList{"25 Performing incremental update...",
                                                         "32 Extracting files to temporary directory (1 of 2)...",
                                                         "70 Copying files to destination (2 of 2)..."};
}

void TestInstallationManager::steps()
{
    QFETCH(int, kind);
    QFETCH(QString, percentages);
    QFETCH(QStringList, reports);

    prepareHome();
    // An installed version for the upgrade rows; the leading v is dropped, giving 1.2.3 in the
    // upgrade report.
    QVERIFY(writeFileWithParents(m_home + "/.config/Brackmoor.ini", "[General]\nSVersion=v1.2.3\n"));
    InstallationManager manager;
    // Only NoOptions turns the three options off.
    const bool options = RunKind(kind) != RunKind::NoOptions;
    configure(manager, installDir(), options, options, options);
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    plan.files = kPrograms;
    // Two names for the incremental row, which therefore reports "(1 of 2)" and "(2 of 2)".
    plan.updatedFiles = {"bkmr", "Brackmoor"};
    plan.fullUpdate = RunKind(kind) == RunKind::UpgradeFull;
    // List requests go into the calls log next to the killall lines, so their order can be
    // checked.
    plan.callLog = m_calls;
    // Only the upgrade rows install the FakeSource; the standard rows run on the compiled-in
    // payload, which is why probe->created must stay 0 there.
    if (RunKind(kind) == RunKind::UpgradeFull || RunKind(kind) == RunKind::UpgradeIncremental) {
        manager.setUpgradeMode(true);
        manager.setUpgradePackagePath(m_home + "/package.zip");
        manager.setDataSourceFactory(fakeFactory(plan, probe));
    }

    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(recording.percentageText(), percentages);
    QStringList seen;
    // Rebuilds each report as "<percentage> <message>" from the two index-aligned lists.
    for (int i = 0; i < recording.percentages.size(); ++i)
        seen << QStringLiteral("%1 %2").arg(recording.percentages[i]).arg(recording.messages[i]);
    for (const QString& report : reports)
        QVERIFY2(seen.contains(report), qPrintable("missing \"" + report + "\" in:\n" + seen.join('\n')));
    QVERIFY2(recording.success, qPrintable(recording.result));
    QCOMPARE(recording.result, QStringLiteral("Brackmoor has been successfully installed to %1.").arg(installDir()));

    if (RunKind(kind) == RunKind::UpgradeFull || RunKind(kind) == RunKind::UpgradeIncremental) {
        // The running copies are stopped before the list is asked for.
        const QString list = plan.fullUpdate ? "source files" : "source updatedFiles";
        // The first three calls: both killall lines, then the request for the list the kind of
        // update needs.
        QCOMPARE(calls().section('\n', 0, 2), "killall -9 bkmr\nkillall -9 Brackmoor\n" + list);
        // The file holds the FakeSource's bytes, not the compiled-in payload's.
        QCOMPARE(fileBytes(installDir() + "/bkmr"), QByteArray("content of bkmr"));
        QVERIFY2(!QFile::exists(m_home + "/Desktop/Brackmoor.desktop")
                     || !fileBytes(m_home + "/Desktop/Brackmoor.desktop").contains("Brackmoor - Secure"),
                 "an upgrade wrote the desktop shortcut");
    } else {
        QCOMPARE(probe->created.load(), 0);
        QVERIFY2(!calls().contains("killall"), qPrintable(calls()));
    }
    // The search-path option appends a marked block to .bashrc; without it the user's one line
    // must be all the file holds.
    if (options)
        QVERIFY2(fileBytes(m_home + "/.bashrc").contains("# Added by Brackmoor Installer"),
                 fileBytes(m_home + "/.bashrc").constData());
    else
        QCOMPARE(fileBytes(m_home + "/.bashrc"), QByteArray("# the user's own lines\n"));
}

void TestInstallationManager::installedFiles_data()
{
    QTest::addColumn<QString>("dirName");
    QTest::newRow("plain") << QStringLiteral("Brackmoor");
    // Quotes, dollar, backtick, percent and ampersand all need escaping in the desktop entry and
    // in the uninstall script.
    QTest::newRow("spaces, quotes, dollar, backtick, percent")
        << QStringLiteral("it's a \"dir\" $HOME `id` 100% & more");
}

void TestInstallationManager::installedFiles()
{
    QFETCH(QString, dirName);
    prepareHome();
    const QString dir = installDir(dirName);
    InstallationManager manager;
    // No desktop-shortcut option, so the desktop holds the platform step's copy of the menu entry.
    configure(manager, dir, false, true, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;

    for (const QString& program : kPrograms) {
        const QString path = dir + '/' + program;
        QCOMPARE(fileBytes(path), payload(program));
        // The library is the only name expected without execute bits.
        const int expected = program == "libnautilus_ext.so" ? 0644 : 0755;
        QVERIFY2(mode(path) == expected,
                 qPrintable(QStringLiteral("%1: mode %2, expected %3").arg(path, octal(mode(path)), octal(expected))));
    }

    // Ten copies of one icon: the pixmaps directory, the installation directory and the eight
    // hicolor sizes.
    const QByteArray icon = payload("resources/icons/brackmoor.png");
    QVERIFY(!icon.isEmpty());
    QStringList iconPaths{m_home + "/.local/share/pixmaps/brackmoor.png", dir + "/brackmoor.png"};
    for (const char* size : kIconSizes)
        iconPaths << m_home + "/.local/share/icons/hicolor/" + size + "/apps/brackmoor.png";
    for (const QString& path : iconPaths)
        QVERIFY2(fileBytes(path) == icon, qPrintable(path));
    // The scalable directory must exist even though no icon is put in it.
    QVERIFY(QFileInfo(m_home + "/.local/share/icons/hicolor/scalable/apps").isDir());

    const QString entryPath = applicationsDir() + "/Brackmoor.desktop";
    // Splitting on line feeds leaves an empty last part after the final line feed.
    const QStringList lines = QString::fromUtf8(fileBytes(entryPath)).split('\n');
    QCOMPARE(lines.size(), 11); // ten lines, each ended by a line feed
    QCOMPARE(lines.mid(0, 4), (QStringList{"[Desktop Entry]", "Type=Application", "Name=Brackmoor",
                                          "Comment=Secure Git Repository Manager"}));
    QVERIFY2(lines[4].startsWith("Exec="), qPrintable(lines[4]));
    // The Exec value is unquoted the way a launcher would read it, so a name holding quotes,
    // dollar or percent must come back as the real path.
    QCOMPARE(decodeExecArgument(lines[4].mid(5)), dir + "/Brackmoor");
    QCOMPARE(lines[5], "Icon=" + dir + "/brackmoor.png");
    QCOMPARE(lines.mid(6), (QStringList{"Terminal=false", "Categories=Development;Utility;", "Version=1.0",
                                       "StartupNotify=true", ""}));
    QCOMPARE(mode(entryPath), 0755);
    const QString copyPath = m_home + "/Desktop/Brackmoor.desktop";
    QCOMPARE(fileBytes(copyPath), fileBytes(entryPath));
    QCOMPARE(mode(copyPath), 0755);
    // desktop-file-validate is the real tool, not a recorder, so both entries are checked against
    // the desktop entry format.
    for (const QString& path : {entryPath, copyPath}) {
        const ToolResult validation = runTool("desktop-file-validate", {path});
        QVERIFY2(validation.exitCode == 0, validation.output.constData());
    }

    // The extension link under the system root must point at the library inside the installation
    // directory.
    const QFileInfo link(extensionDir() + "/libnautilus_ext.so");
    QVERIFY2(link.isSymLink(), qPrintable(link.filePath()));
    QCOMPARE(link.symLinkTarget(), dir + "/libnautilus_ext.so");

    const QString script = dir + "/uninstall.sh";
    QCOMPARE(mode(script), 0755);
    // bash -n parses the script without running it.
    const ToolResult syntax = runTool("bash", {"-n", script});
    QVERIFY2(syntax.exitCode == 0, syntax.output.constData());
    // The single-quoted paths are meant to stay unexpanded.
    const ToolResult lint = runTool("shellcheck", {"-e", "SC2016", script});
    QVERIFY2(lint.exitCode == 0, lint.output.constData());

    // A fresh installation calls exactly the icon-cache and desktop-database tools, once each, and
    // never killall.
    QCOMPARE(calls(), QStringLiteral("gtk-update-icon-cache -f -t %1/.local/share/icons/hicolor\n"
                                     "update-desktop-database %2\n")
                          .arg(m_home, applicationsDir()));
}

// ---- what reaches the disk ---------------------------------------------------------------------

enum class SyncCase { Success, LastStepFails, SyncFails };

void TestInstallationManager::syncBeforeSuccess_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("result"); // %1: the installation directory
    QTest::addColumn<QString>("before"); // the event right before the sync
    QTest::addColumn<QString>("after");  // the events after it

    QTest::newRow("successful run")
        << int(SyncCase::Success) << true << "Brackmoor has been successfully installed to %1."
        << "progress 90 Cleaning up..."
        << "progress 100 Installation completed successfully.\ncompleted 1 Brackmoor has been successfully installed to %1.";
    // LastStepFails has no .bashrc, so the environment step at 80 fails; the sync still comes
    // right after that report and before the failure's completion.
    QTest::newRow("last step fails") << int(SyncCase::LastStepFails) << false
                                     << "Failed to update environment variables."
                                     << "progress 80 Updating environment variables..."
                                     << "completed 0 Failed to update environment variables.";
    // A refused sync turns an otherwise complete run into the extraction failure, reported after
    // cleanup at 90.
    QTest::newRow("the disk refuses the write-back")
        << int(SyncCase::SyncFails) << false << "Failed to extract installation files."
        << "progress 90 Cleaning up..." << "completed 0 Failed to extract installation files.";
}

// The run's files go to the disk once, after everything is written and before the record's digest
// is kept and the result is reported: a power loss right after success leaves no empty program
// and no record that lists one.
void TestInstallationManager::syncBeforeSuccess()
{
    QFETCH(int, kind);
    QFETCH(bool, success);
    QFETCH(QString, result);
    QFETCH(QString, before);
    QFETCH(QString, after);

    // Only LastStepFails goes without a .bashrc.
    prepareHome(SyncCase(kind) != SyncCase::LastStepFails);
    const QString dir = installDir();
    // Where the record's digest is kept; it must appear after the sync, never before it.
    const QString digestPath = InstallRecord::digestPath(dir);
    InstallationManager manager;
    configure(manager, dir, true, true, true);
    Recording recording;
    record(&manager, this, &recording);

    // What the disk was given at the sync, seen from the worker that syncs.
    struct AtSync {
        // The hook runs on the worker while the main thread reads these afterwards, so every
        // access goes through the mutex.
        QMutex mutex;
        QStringList directories;
        QStringList missing; // what should have been written before, and was not
        // Stays true once seen, so a digest present at any sync counts.
        bool digestKept = false;
    } atSync;
    // Checks, at the moment of the sync, that each payload file has its final bytes, that the
    // record lists each one and that the uninstall script exists.
    setSyncHook([&](const QString& directory) {
        QStringList missing;
        for (const QString& program : kPrograms) {
            if (fileBytes(dir + '/' + program) != payload(program))
                missing << program;
        }
        QStringList recorded;
        for (const InstallRecord::File& file : InstallRecord::parse(fileBytes(InstallRecord::path(dir))).files)
            recorded << file.name;
        for (const QString& program : kPrograms) {
            if (!recorded.contains(program))
                missing << InstallRecord::fileName() + " entry " + program;
        }
        if (!QFile::exists(dir + "/uninstall.sh"))
            missing << "uninstall.sh";
        {
            QMutexLocker lock(&atSync.mutex);
            atSync.directories << directory;
            atSync.missing << missing;
            atSync.digestKept = atSync.digestKept || QFile::exists(digestPath);
        }
        // Queued in the order of the run's own reports, which the worker queues the same way.
        QMetaObject::invokeMethod(this, [&recording] { recording.events << "sync"; }, Qt::QueuedConnection);
        // false makes the manager see a refused write-back.
        return SyncCase(kind) != SyncCase::SyncFails;
    });
    // Declared after every local the hook captures, so it is destroyed, and the hook removed,
    // before any of them.
    const auto unhook = qScopeGuard([] { setSyncHook({}); });
    if (SyncCase(kind) == SyncCase::SyncFails)
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Failed to write the installed files to the disk: \"" + dir + '"'));

    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;

    QMutexLocker lock(&atSync.mutex);
    // Exactly one sync per run, and only of the installation directory.
    QCOMPARE(atSync.directories, QStringList{dir});
    QVERIFY2(atSync.missing.isEmpty(), qPrintable("not written before the sync: " + atSync.missing.join(", ")));
    QVERIFY2(!atSync.digestKept, qPrintable("the record's digest was kept before the sync: " + digestPath));
    QVERIFY2(QFile::exists(digestPath), qPrintable("the record's digest was never kept: " + digestPath));
    QCOMPARE(recording.success, success);
    QCOMPARE(recording.result, result.replace("%1", dir));
    // The sync must have an event before it; at > 0 also rules out a missing marker, for which
    // indexOf gives -1.
    const qsizetype at = recording.events.indexOf("sync");
    QVERIFY2(at > 0, qPrintable(recording.events.join('\n')));
    QCOMPARE(recording.events.at(at - 1), before);
    // Everything after the sync, the last report and the completion, with %1 filled in.
    QCOMPARE(recording.events.mid(at + 1).join('\n'), after.replace("%1", dir));
}

// ---- the uninstall script ----------------------------------------------------------------------

void TestInstallationManager::uninstallScript_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("fileBefore");
    QTest::addColumn<bool>("removes");
    // The same seven answers for each shell; only a lone y or Y followed by a line feed removes
    // anything, while "yes", an escaped y, an empty line or no input at all cancel.
    for (const char* shell : kShells) {
        QTest::addRow("%s, y, directory held nothing", shell) << shell << QByteArray("y\n") << false << true;
        QTest::addRow("%s, Y, directory held a file", shell) << shell << QByteArray("Y\n") << true << true;
        QTest::addRow("%s, n", shell) << shell << QByteArray("n\n") << false << false;
        QTest::addRow("%s, empty line", shell) << shell << QByteArray("\n") << false << false;
        QTest::addRow("%s, no input at all", shell) << shell << QByteArray() << false << false;
        QTest::addRow("%s, yes", shell) << shell << QByteArray("yes\n") << true << false;
        QTest::addRow("%s, backslash before y", shell) << shell << QByteArray("\\y\n") << false << false;
    }
}

void TestInstallationManager::uninstallScript()
{
    QFETCH(QString, shell);
    QFETCH(QByteArray, answer);
    QFETCH(bool, fileBefore);
    QFETCH(bool, removes);

    prepareHome();
    // A name that would run a command, expand a variable or break the quoting if the script pasted
    // it into shell code unquoted; the touch would leave a file called pwned in the working
    // directory or in the installation.
    const QString dir = installDir(QStringLiteral("it's a \"dir\" $HOME `touch pwned` \\ end"));
    // With a file of the user's present, the directory must survive the uninstall, holding only
    // that file.
    if (fileBefore)
        QVERIFY(writeFileWithParents(dir + "/notes.txt", "the user's notes\n"));
    InstallationManager manager;
    configure(manager, dir, true, true, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    // Snapshot taken before the uninstall, for the rows whose answer cancels.
    const QStringList installed = tree(dir);
    const QString link = extensionDir() + "/libnautilus_ext.so";
    QVERIFY(QFileInfo(link).isSymLink());

    // Runs the installed script with the answer on standard input, from the home directory.
    const ToolResult run = runTool(shell, {dir + "/uninstall.sh"}, answer, m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QVERIFY2(!QFile::exists(m_home + "/pwned") && !QFile::exists(dir + "/pwned"), "the path was run as a command");

    const QStringList desktopFiles{applicationsDir() + "/Brackmoor.desktop", m_home + "/Desktop/Brackmoor.desktop"};
    // A cancelling answer leaves the installation, the extension link and both desktop entries
    // exactly as they were.
    if (!removes) {
        QVERIFY2(run.output.endsWith("Uninstalling Brackmoor...\n\nUninstallation cancelled.\n"), run.output.constData());
        QCOMPARE(tree(dir), installed);
        QVERIFY(QFileInfo(link).isSymLink());
        for (const QString& path : desktopFiles)
            QVERIFY2(QFile::exists(path), qPrintable(path));
        return;
    }
    QVERIFY2(run.output.startsWith("Uninstalling Brackmoor...\n\nRemoving files...\n"), run.output.constData());
    QVERIFY2(run.output.endsWith("Removing files...\nBrackmoor has been uninstalled.\n"), run.output.constData());
    if (fileBefore) {
        QCOMPARE(tree(dir), QStringList{"notes.txt"});
        QCOMPARE(fileBytes(dir + "/notes.txt"), QByteArray("the user's notes\n"));
    } else {
        // With nothing of the user's inside, the directory itself goes.
        QVERIFY2(!QFileInfo::exists(dir), qPrintable(tree(dir).join(' ')));
    }
    QVERIFY(!QFileInfo(link).isSymLink());
    for (const QString& path : desktopFiles)
        QVERIFY2(!QFile::exists(path), qPrintable(path));
    // What the script is documented to leave.
    QVERIFY(QFile::exists(m_home + "/.local/share/icons/hicolor/48x48/apps/brackmoor.png"));
    // The script refreshes the desktop database after removing the menu entry, so the recorder
    // logs the call again.
    QVERIFY(calls().contains("update-desktop-database " + applicationsDir() + "\n"));
}

void TestInstallationManager::uninstallAfterSeveralRuns()
{
    prepareHome();
    const QString dir = installDir();
    // A file of the user's below a directory the first run also installs into.
    QVERIFY(writeFileWithParents(dir + "/keep/mine.txt", "not the installer's\n"));

    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    record(&manager, this, &recording);
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    // Names the compiled-in payload lacks: the record must keep them across the second run, or
    // uninstall would leave them behind.
    plan.files = {"Brackmoor", "tools/deep/helper.sh", "keep/extra"};
    manager.setDataSourceFactory(fakeFactory(plan, probe));
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(recording.success, qPrintable(recording.result));

    // The second run comes from the compiled-in payload and knows nothing of the first one's files.
    manager.setDataSourceFactory({});
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(recording.success, qPrintable(recording.result));
    QVERIFY(QFile::exists(dir + "/tools/deep/helper.sh"));
    // Still executable after the second run, by the .sh rule.
    QCOMPARE(mode(dir + "/tools/deep/helper.sh"), 0755);

    const ToolResult run = runTool("bash", {dir + "/uninstall.sh"}, "y\n", m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // The first run's nested files and keep/extra went; keep/ stays because it still holds the
    // user's file.
    QCOMPARE(tree(dir), (QStringList{"keep/", "keep/mine.txt"}));
}

// A list left in the chosen directory by someone else names the user's own files; neither they nor
// an installed file that has changed since may go, and the installation does not take the list over.
void TestInstallationManager::uninstallKeepsWhatItDidNotInstall()
{
    prepareHome();
    const QString dir = installDir(QStringLiteral("it's $HOME"));
    QVERIFY(writeFileWithParents(dir + "/notes.txt", "the user's notes\n"));
    const QByteArray thesis = "\\documentclass{article}\n";
    QVERIFY(writeFileWithParents(dir + "/thesis.tex", thesis));
    // The planted entry is true to the file in size and SHA-256: only where the list came from tells.
    QVERIFY(writeFileWithParents(dir + "/.brackmoor-installed.json",
                      R"({"files": ["notes.txt", "bkmr", {"name": "thesis.tex", "size": )"
                          + QByteArray::number(thesis.size()) + R"(, "sha256": ")" + sha256Hex(thesis)
                          + R"("}], "directories": []})"));

    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    // Changed by its user after the installation: same size, other bytes.
    QByteArray changed = payload("uninstall");
    // Flipping bit 0x20 of the middle byte keeps the size and changes the digest, e.g. a byte 0x61
    // becomes 0x41, so only a check of the content tells that the file changed.
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x20);
    QVERIFY(testsupport::writeFile(dir + "/uninstall", changed));

    const ToolResult run = runTool("bash", {dir + "/uninstall.sh"}, "y\n", m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QCOMPARE(tree(dir), (QStringList{"notes.txt", "thesis.tex", "uninstall"}));
    QCOMPARE(fileBytes(dir + "/notes.txt"), QByteArray("the user's notes\n"));
    QCOMPARE(fileBytes(dir + "/thesis.tex"), thesis);
    QCOMPARE(fileBytes(dir + "/uninstall"), changed);
    // The changed program is kept and named together with the reason.
    const QByteArray line = "Kept " + (dir + "/uninstall").toUtf8() + ": it is not the file that was installed.";
    QVERIFY2(run.output.contains(line), qPrintable(line + "\nnot in:\n" + run.output));
    // The planted list was not carried over, so the script knows nothing of the user's files.
    for (const char* name : {"notes.txt", "thesis.tex"})
        QVERIFY2(!run.output.contains(name), qPrintable(name + ("\nnamed in:\n" + run.output)));
    QVERIFY2(run.output.endsWith(partialUninstallReport({dir + "/uninstall"})), run.output.constData());
    // A partial uninstall must not also claim a complete one.
    QVERIFY2(!run.output.contains("Brackmoor has been uninstalled."), run.output.constData());
}

void TestInstallationManager::uninstallReportsWhatItKept_data()
{
    QTest::addColumn<bool>("changeProgram");
    QTest::addColumn<bool>("runCopy");
    QTest::addColumn<QStringList>("kept"); // names in the installation directory
    QTest::addColumn<QString>("shell");
    // For each shell: nothing kept; the installed uninstall.sh kept because a copy ran; and that
    // plus bkmr changed by its user.
    for (const char* shell : kShells) {
        QTest::addRow("%s, nothing kept", shell) << false << false << QStringList() << shell;
        QTest::addRow("%s, a copy of the script runs", shell) << false << true << QStringList{"uninstall.sh"} << shell;
        QTest::addRow("%s, a changed program, and a copy of the script runs", shell)
            << true << true << QStringList{"bkmr", "uninstall.sh"} << shell;
    }
}

// The last word of the script says whether everything of the installation went, and if not, what
// stayed where.
void TestInstallationManager::uninstallReportsWhatItKept()
{
    QFETCH(bool, changeProgram);
    QFETCH(bool, runCopy);
    QFETCH(QStringList, kept);
    QFETCH(QString, shell);
    prepareHome();
    const QString dir = installDir(QStringLiteral("it's $HOME"));
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    // Rewritten with other content, so its digest no longer matches the record.
    if (changeProgram)
        QVERIFY(testsupport::writeFile(dir + "/bkmr", "#!/bin/sh\n# changed by its user\n"));
    QString script = dir + "/uninstall.sh";
    // A copy outside the installation runs instead of the installed script, which is therefore
    // kept.
    if (runCopy) {
        QVERIFY(QFile::copy(script, m_scratch->path() + "/uninstall-copy.sh"));
        script = m_scratch->path() + "/uninstall-copy.sh";
    }

    const ToolResult run = runTool(shell, {script}, "y\n", m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QStringList keptPaths;
    for (const QString& name : kept)
        keptPaths << dir + '/' + name;
    // With nothing kept the whole directory goes; otherwise exactly the kept names remain,
    // reported in the order the row lists them.
    if (kept.isEmpty()) {
        QVERIFY2(run.output.endsWith("Brackmoor has been uninstalled.\n"), run.output.constData());
        QVERIFY2(!QFileInfo::exists(dir), qPrintable(tree(dir).join(' ')));
    } else {
        QVERIFY2(run.output.endsWith(partialUninstallReport(keptPaths)), run.output.constData());
        QCOMPARE(tree(dir), kept);
    }
}

// Four ways to start the script: by bare name found on PATH, by bare name from its own directory,
// by bare name with a copy in the working directory, and a copy run after the installed script has
// already uninstalled everything.
enum class RunAs { ByNameFoundOnPath, ByNameInItsDirectory, CopyInWorkingDirectory, CopyAfterFullUninstall };

void TestInstallationManager::uninstallKnowsTheScriptItRuns_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<int>("runAs");
    QTest::addColumn<bool>("scriptKept");
    // Only bash looks on PATH for a script it is given by name; dash opens it in the working
    // directory or not at all.
    QTest::newRow("bash, by name from the home, found on PATH") << "bash" << int(RunAs::ByNameFoundOnPath) << false;
    for (const char* shell : kShells) {
        QTest::addRow("%s, by name in its own directory", shell) << shell << int(RunAs::ByNameInItsDirectory) << false;
        QTest::addRow("%s, by name, a copy in the working directory comes first", shell)
            << shell << int(RunAs::CopyInWorkingDirectory) << true;
        QTest::addRow("%s, a copy after the installed script has uninstalled", shell)
            << shell << int(RunAs::CopyAfterFullUninstall) << false;
    }
}

// With the installation on PATH, as its own search-path line puts it there, the script knows
// whether it is the installed one by the file the shell runs, however it was named; a copy keeps
// the installed script, and after the installed script has removed itself, a copy names nothing
// as kept.
void TestInstallationManager::uninstallKnowsTheScriptItRuns()
{
    QFETCH(QString, shell);
    QFETCH(int, runAs);
    QFETCH(bool, scriptKept);
    const RunAs how = RunAs(runAs);
    prepareHome();
    const QString dir = installDir(QStringLiteral("it's $HOME"));
    const QByteArray notes = "the user's notes\n";
    // Only the last row needs a file of the user's, to show that the copy leaves it alone.
    if (how == RunAs::CopyAfterFullUninstall)
        QVERIFY(writeFileWithParents(dir + "/notes.txt", notes));
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    const QString script = dir + "/uninstall.sh";
    // Copies of the installed script live outside the installation.
    const QString copies = m_scratch->path() + "/copies";
    QVERIFY(QDir().mkpath(copies));
    QVERIFY(QFile::copy(script, copies + "/uninstall.sh"));
    // The installation directory goes first on PATH, where its own search-path line would put it.
    qputenv("PATH", QFile::encodeName(dir) + ':' + QFile::encodeName(m_bin) + ':' + m_originalPath);
    // Restores the PATH init() set, even when the row stops early.
    const auto restorePath = qScopeGuard([this] { qputenv("PATH", QFile::encodeName(m_bin) + ':' + m_originalPath); });

    ToolResult run;
    switch (how) {
    case RunAs::ByNameFoundOnPath:
        // bash looks the bare name up on PATH and finds the installed script.
        run = runTool(shell, {"uninstall.sh"}, "y\n", m_home);
        break;
    case RunAs::ByNameInItsDirectory:
        run = runTool(shell, {"uninstall.sh"}, "y\n", dir);
        break;
    case RunAs::CopyInWorkingDirectory:
        // The working directory holds a copy of the same name, so the shell runs the copy and the
        // installed script is kept.
        run = runTool(shell, {"uninstall.sh"}, "y\n", copies);
        break;
    case RunAs::CopyAfterFullUninstall: {
        // A full uninstall by the installed script comes first; the copy then finds nothing of the
        // installation left.
        const ToolResult first = runTool(shell, {script}, "y\n", m_home);
        QVERIFY2(first.exitCode == 0 && first.output.endsWith("Brackmoor has been uninstalled.\n"),
                 first.output.constData());
        QCOMPARE(tree(dir), QStringList{"notes.txt"});
        run = runTool(shell, {copies + "/uninstall.sh"}, "y\n", m_home);
        break;
    }
    }
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // The installed script is kept as not being the one that runs, named with that reason and left
    // as the only entry.
    if (scriptKept) {
        const QByteArray line = "Kept " + script.toUtf8() + ": it is not the script being run.\n";
        QVERIFY2(run.output.contains(line), qPrintable(line + "not in:\n" + run.output));
        QVERIFY2(run.output.endsWith(partialUninstallReport({script})), run.output.constData());
        QCOMPARE(tree(dir), QStringList{"uninstall.sh"});
        return;
    }
    QVERIFY2(!run.output.contains("Kept") && run.output.endsWith("Removing files...\nBrackmoor has been uninstalled.\n"),
             run.output.constData());
    if (how == RunAs::CopyAfterFullUninstall) {
        QCOMPARE(tree(dir), QStringList{"notes.txt"});
        QCOMPARE(fileBytes(dir + "/notes.txt"), notes);
    } else {
        QVERIFY2(!QFileInfo::exists(dir), qPrintable(tree(dir).join(' ')));
    }
}

void TestInstallationManager::recordOfAnEarlierInstaller_data()
{
    QTest::addColumn<bool>("changedSince");
    QTest::newRow("record as that installer left it") << false;
    QTest::newRow("record changed since") << true;
}

// A later installer (another process, here another manager) takes over the record only while it is
// exactly the one an installer wrote.
void TestInstallationManager::recordOfAnEarlierInstaller()
{
    QFETCH(bool, changedSince);
    prepareHome();
    const QString dir = installDir();
    const QByteArray notes = "the user's notes\n";
    QVERIFY(writeFileWithParents(dir + "/notes.txt", notes));
    {
        InstallationManager earlier;
        configure(earlier, dir, false, false, false);
        FakePlan plan;
        plan.files = {"Brackmoor", "tools/helper.sh"};
        earlier.setDataSourceFactory(fakeFactory(plan, std::make_shared<FakeProbe>()));
        Recording recording;
        installToSuccess(earlier, recording);
        if (QTest::currentTestFailed())
            return;
    }
    const QString recordPath = dir + "/.brackmoor-installed.json";
    // Appends an entry for the user's notes with their true size and digest, as if the record had
    // been changed after it was written.
    if (changedSince) {
        QJsonObject record = QJsonDocument::fromJson(fileBytes(recordPath)).object();
        QJsonArray files = record.value("files").toArray();
        // qint64 and QString give the JSON the types a record entry uses: a number and a string.
        files.append(QJsonObject{{"name", "notes.txt"}, {"size", qint64(notes.size())}, {"sha256", QString(sha256Hex(notes))}});
        record.insert("files", files);
        QVERIFY(writeFileWithParents(recordPath, QJsonDocument(record).toJson()));
    }

    InstallationManager later;
    configure(later, dir, false, false, false);
    Recording recording;
    installToSuccess(later, recording);
    if (QTest::currentTestFailed())
        return;
    const ToolResult run = runTool("bash", {dir + "/uninstall.sh"}, "y\n", m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // A record that is not the one written is dropped whole: the earlier helper is no longer known.
    QCOMPARE(tree(dir), changedSince ? (QStringList{"notes.txt", "tools/", "tools/helper.sh"})
                                     : QStringList{"notes.txt"});
    // The notes survive either way: no installer ever wrote them.
    QCOMPARE(fileBytes(dir + "/notes.txt"), notes);
}

// What uninstallNeverFollowsLinks puts in place: a record naming files behind a link, the record
// itself as a link, or an installed directory or file later replaced by a link to an exact copy.
enum class Planted { Record, RecordIsLink, InstalledDirectoryMadeLink, InstalledFileMadeLink };

void TestInstallationManager::uninstallNeverFollowsLinks_data()
{
    QTest::addColumn<int>("planted");
    QTest::addColumn<QString>("shell");
    for (const char* shell : kShells) {
        QTest::addRow("%s, record left in the directory", shell) << int(Planted::Record) << shell;
        QTest::addRow("%s, record left in the directory as a link", shell) << int(Planted::RecordIsLink) << shell;
        QTest::addRow("%s, installed directory replaced by a link", shell)
            << int(Planted::InstalledDirectoryMadeLink) << shell;
        QTest::addRow("%s, installed file replaced by a link", shell) << int(Planted::InstalledFileMadeLink) << shell;
    }
}

// What a link in the directory leads to is not the installation's, even when a record names it
// with its true size and SHA-256.
void TestInstallationManager::uninstallNeverFollowsLinks()
{
    QFETCH(int, planted);
    QFETCH(QString, shell);
    const Planted kind = Planted(planted);
    prepareHome();
    const QString dir = installDir();
    // Everything a link leads to lives here; its contents must be identical before and after the
    // uninstall.
    const QString elsewhere = m_home + "/elsewhere";
    const QByteArray notes = "the user's notes\n";
    const QByteArray secret = "the user's secret\n";
    QVERIFY(writeFileWithParents(dir + "/notes.txt", notes));

    InstallationManager manager;
    configure(manager, dir, false, false, false);
    // cfg in the installation is a link to elsewhere/cfg, and the planted record names
    // cfg/secret.txt and cfg/empty with their true size and digest.
    if (kind == Planted::Record || kind == Planted::RecordIsLink) {
        QVERIFY(writeFileWithParents(elsewhere + "/cfg/secret.txt", secret));
        QVERIFY(QDir().mkpath(elsewhere + "/cfg/empty"));
        QVERIFY(QFile::link(elsewhere + "/cfg", dir + "/cfg"));
        const QByteArray record =
            recordNaming({{"notes.txt", notes}, {"cfg/secret.txt", secret}}, {"cfg", "cfg/empty"});
        const QString recordPath = dir + "/.brackmoor-installed.json";
        if (kind == Planted::Record) {
            QVERIFY(writeFileWithParents(recordPath, record));
        } else {
            // The record itself is a link to a file outside.
            QVERIFY(writeFileWithParents(elsewhere + "/record.json", record));
            QVERIFY(QFile::link(elsewhere + "/record.json", recordPath));
        }
    }
    if (kind == Planted::InstalledDirectoryMadeLink) {
        // This FakeSource installs a real cfg directory holding a file, which the row later moves
        // out and replaces with a link.
        FakePlan plan;
        plan.files = {"Brackmoor", "cfg/secret.txt"};
        manager.setDataSourceFactory(fakeFactory(plan, std::make_shared<FakeProbe>()));
    }
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    if (kind == Planted::Record || kind == Planted::RecordIsLink) {
        // Only what this installation wrote is in the record now.
        const QByteArray recordAfter = fileBytes(dir + "/.brackmoor-installed.json");
        QVERIFY2(!recordAfter.contains("notes.txt") && !recordAfter.contains("cfg"), recordAfter.constData());
        // The rewritten record is a regular file, not the planted link.
        QVERIFY(!QFileInfo(dir + "/.brackmoor-installed.json").isSymLink());
        // At least one log line says the planted record was ignored.
        QVERIFY2(countLines("Ignoring an install record that is not the one this installer wrote last:") >= 1,
                 qPrintable(logLines().join('\n')));
    }

    // After the installation the user (or someone else) puts a link where an installed file or
    // directory was, leading to an exact copy of it.
    QString keptPath;
    if (kind == Planted::InstalledDirectoryMadeLink) {
        QVERIFY(QDir().mkpath(elsewhere));
        // Moving keeps the exact bytes, so the file behind the link matches the record in size and
        // digest.
        QVERIFY(QDir().rename(dir + "/cfg", elsewhere + "/cfg"));
        QVERIFY(QFile::link(elsewhere + "/cfg", dir + "/cfg"));
        keptPath = dir + "/cfg/secret.txt";
    }
    if (kind == Planted::InstalledFileMadeLink) {
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().rename(dir + "/bkmr", elsewhere + "/bkmr"));
        QVERIFY(QFile::link(elsewhere + "/bkmr", dir + "/bkmr"));
        keptPath = dir + "/bkmr";
    }
    const QMap<QString, QByteArray> elsewhereBefore = contentsOf(elsewhere);

    const ToolResult run = runTool(shell, {dir + "/uninstall.sh"}, "y\n", m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // Nothing behind a link was removed or changed.
    QCOMPARE(contentsOf(elsewhere), elsewhereBefore);
    QCOMPARE(fileBytes(dir + "/notes.txt"), notes);
    const QString link = kind == Planted::InstalledFileMadeLink ? "bkmr" : "cfg";
    // The link itself and the user's notes remain; tree reports the link by its name, not as a
    // directory.
    QCOMPARE(tree(dir), (QStringList{link, "notes.txt"}));
    // A planted record names nothing that was installed, so the uninstall is complete; a replaced
    // file or directory makes it partial and names what lies behind the link as kept.
    if (keptPath.isEmpty()) {
        QVERIFY2(run.output.endsWith("Brackmoor has been uninstalled.\n"), run.output.constData());
    } else {
        QVERIFY2(run.output.contains(("Kept " + keptPath).toUtf8()), run.output.constData());
        QVERIFY2(run.output.endsWith(partialUninstallReport({keptPath})), run.output.constData());
    }
}

void TestInstallationManager::uninstallAfterTheInstallationMoved_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<bool>("installedAgain"); // another installation in the old place since
    for (const char* shell : kShells) {
        QTest::addRow("%s, moved", shell) << shell << false;
        QTest::addRow("%s, moved, another installation in the old place", shell) << shell << true;
    }
}

// The script moved along with its installation knows the directory it was written for, not the
// one it runs from: it says so and leaves everything, desktop entries included, as it is.
void TestInstallationManager::uninstallAfterTheInstallationMoved()
{
    QFETCH(QString, shell);
    QFETCH(bool, installedAgain);
    prepareHome();
    const QString dir = installDir(QStringLiteral("it's $HOME"));
    // The new name holds backticks, so a script that pasted its own location into shell code would
    // run them.
    const QString moved = installDir(QStringLiteral("moved `here`"));
    InstallationManager manager;
    configure(manager, dir, true, true, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QDir().rename(dir, moved));
    // Another installation into the old path, through the same manager, now owns the entries.
    if (installedAgain) {
        runToEnd(manager, recording);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(recording.success, qPrintable(recording.result));
    }
    // Snapshots of both directories, the menu and desktop entries and the extension link's target;
    // none of them may change.
    const QMap<QString, QByteArray> movedBefore = contentsOf(moved);
    const QMap<QString, QByteArray> dirBefore = contentsOf(dir);
    const QMap<QString, QByteArray> applicationsBefore = contentsOf(applicationsDir());
    const QMap<QString, QByteArray> desktopBefore = contentsOf(m_home + "/Desktop");
    const QString link = extensionDir() + "/libnautilus_ext.so";
    const QString linkBefore = QFileInfo(link).symLinkTarget();
    QVERIFY(!linkBefore.isEmpty());
    // Removing the calls log shows afterwards that the script ran no tool at all.
    QFile::remove(m_calls);

    const ToolResult run = runTool(shell, {moved + "/uninstall.sh"}, "y\n", m_home);
    // Exit status 1 marks the refusal.
    QCOMPARE(run.exitCode, 1);
    const QByteArray said = "Brackmoor was installed in " + dir.toUtf8() + ", and this script now runs from "
                            + moved.toUtf8() + ".\nThe installation is no longer where it was installed: nothing was removed.\n";
    QVERIFY2(run.output.endsWith(said), run.output.constData());
    QVERIFY2(!run.output.contains("Removing files...") && !run.output.contains("Kept"), run.output.constData());
    QCOMPARE(contentsOf(moved), movedBefore);
    QCOMPARE(contentsOf(dir), dirBefore);
    QCOMPARE(contentsOf(applicationsDir()), applicationsBefore);
    QCOMPARE(contentsOf(m_home + "/Desktop"), desktopBefore);
    QCOMPARE(QFileInfo(link).symLinkTarget(), linkBefore);
    QVERIFY2(!QFileInfo::exists(m_calls), qPrintable(calls()));
}

// What stands at the entries' names when uninstallRemovesOnlyItsOwnEntries runs the first
// installation's script.
enum class Entries { OtherInstallation, UsersOwnDesktopFile, EntriesEditedByTheUser, EntriesMadeLinks, Launcher };

void TestInstallationManager::uninstallRemovesOnlyItsOwnEntries_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<int>("entries");
    for (const char* shell : kShells) {
        QTest::addRow("%s, another installation's entries and link", shell) << shell << int(Entries::OtherInstallation);
        QTest::addRow("%s, the user's own desktop file", shell) << shell << int(Entries::UsersOwnDesktopFile);
        QTest::addRow("%s, entries edited by the user", shell) << shell << int(Entries::EntriesEditedByTheUser);
        QTest::addRow("%s, entries made links to copies", shell) << shell << int(Entries::EntriesMadeLinks);
        QTest::addRow("%s, the launcher of the desktop-shortcut step", shell) << shell << int(Entries::Launcher);
    }
}

// A menu entry, desktop file or Nautilus link goes only while it is the one this installation
// wrote; whatever else bears those names stays as it is.
void TestInstallationManager::uninstallRemovesOnlyItsOwnEntries()
{
    QFETCH(QString, shell);
    QFETCH(int, entries);
    const Entries kind = Entries(entries);
    prepareHome();
    const QString dir = installDir(QStringLiteral("first \"one\""));
    const QString other = installDir(QStringLiteral("second"));
    const QString menuEntry = applicationsDir() + "/Brackmoor.desktop";
    const QString desktopFile = m_home + "/Desktop/Brackmoor.desktop";
    const QString link = extensionDir() + "/libnautilus_ext.so";
    InstallationManager manager;
    // Only the Launcher row asks for the desktop shortcut; the other rows get the platform step's
    // copy of the menu entry on the desktop.
    configure(manager, dir, kind == Entries::Launcher, false, false);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    // The desktop-shortcut step writes its own launcher, whose comment differs from the menu
    // entry's, and the script must recognise it as its own too.
    if (kind == Entries::Launcher)
        QVERIFY(fileBytes(desktopFile).contains("Comment=Brackmoor - Secure Git Repository Manager\n"));

    QStringList staying; // entries that must stay
    switch (kind) {
    // A second installation rewrites the menu entry, the desktop file and the extension link, so
    // all three now belong to it.
    case Entries::OtherInstallation:
        configure(manager, other, true, true, false);
        runToEnd(manager, recording);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(recording.success, qPrintable(recording.result));
        staying << menuEntry << desktopFile << link;
        break;
    case Entries::UsersOwnDesktopFile:
        QVERIFY(QFile::remove(desktopFile));
        QVERIFY(writeFileWithParents(desktopFile, "My own Brackmoor notes\n"));
        staying << desktopFile;
        break;
    case Entries::EntriesEditedByTheUser:
        for (const QString& path : {menuEntry, desktopFile}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write("NoDisplay=true\n") > 0);
            staying << path;
        }
        break;
    case Entries::EntriesMadeLinks:
        for (const QString& path : {menuEntry, desktopFile}) {
            // The copies need distinct names because both entries share one file name:
            // staying.size() adds 0 for the menu entry and 1 for the desktop file.
            const QString copy = m_home + "/copies/" + QFileInfo(path).fileName() + QString::number(staying.size());
            QVERIFY(writeFileWithParents(copy, fileBytes(path)));
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(copy, path));
            staying << path;
        }
        break;
    case Entries::Launcher:
        break;
    }
    QMap<QString, QByteArray> before;
    // For links the target is remembered, for files their bytes.
    for (const QString& path : std::as_const(staying))
        before[path] = QFileInfo(path).isSymLink() ? QFileInfo(path).symLinkTarget().toUtf8() : fileBytes(path);

    const ToolResult run = runTool(shell, {dir + "/uninstall.sh"}, "y\n", m_home);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QVERIFY2(run.output.endsWith("Removing files...\nBrackmoor has been uninstalled.\n"), run.output.constData());
    QVERIFY2(!QFileInfo::exists(dir), qPrintable(tree(dir).join(' ')));
    for (const QString& path : {menuEntry, desktopFile, link}) {
        const QFileInfo info(path);
        if (!staying.contains(path)) {
            QVERIFY2(!info.exists() && !info.isSymLink(), qPrintable("left: " + path));
            continue;
        }
        // A dangling link still counts as present: exists() follows the link, isSymLink() does
        // not.
        QVERIFY2(info.exists() || info.isSymLink(), qPrintable("removed: " + path));
        QCOMPARE(info.isSymLink() ? info.symLinkTarget().toUtf8() : fileBytes(path), before.value(path));
    }
    // The second installation's link and script are untouched.
    if (kind == Entries::OtherInstallation) {
        QCOMPARE(QFileInfo(link).symLinkTarget(), other + "/libnautilus_ext.so");
        QVERIFY(QFile::exists(other + "/uninstall.sh"));
    }
}

// ---- failures ----------------------------------------------------------------------------------

enum class Failure {
    // Each member selects how failures() makes a run fail; the matching row gives the expected
    // result, reports and log line.
    NoDataSource,
    InitializeFails,
    EmptyList,
    ExtractFailsOnSecond,
    // Its name climbs two levels from one subdirectory and so ends outside the installation
    // directory.
    NameLeavesDirectory,
    // The installation directory lies below a plain file, so it cannot be made.
    DirectoryUnderFile,
    ApplicationsDirBlocked,
    NoStartupFile,
    // A FIFO stands where .bashrc would be; reading it would wait for a writer.
    FifoStartupFile,
    UpgradePackageMissing,
    // A colon in the directory name, which a PATH entry cannot hold.
    ColonInDirectory
};

void TestInstallationManager::failures_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("percentages");
    // The opening of a message that must appear exactly once in the log; empty skips the check.
    QTest::addColumn<QString>("logLine");

    // Failures around the data source stop after the report at 10.
    QTest::newRow("no data source") << int(Failure::NoDataSource) << "Failed to create data source."
                                    << "0,5,10" << QString();
    QTest::newRow("initialize fails") << int(Failure::InitializeFails) << "Failed to initialize data source."
                                      << "0,5,10" << QString();
    QTest::newRow("empty list") << int(Failure::EmptyList) << "Failed to extract installation files."
                                << "0,5,10,20" << "No files to extract";
    QTest::newRow("second file fails") << int(Failure::ExtractFailsOnSecond) << "Failed to extract installation files."
                                       << "0,5,10,20,28" << "Failed to extract file to temp directory: \"bkmr\" to";
    QTest::newRow("name leaves the directory")
        << int(Failure::NameLeavesDirectory) << "Failed to extract installation files." << "0,5,10,20"
        << "Refusing a file name that leaves the installation directory: \"sub/../../escaped\"";
    // The directory step fails before any data source is made, after the report at 5.
    QTest::newRow("directory under a file") << int(Failure::DirectoryUnderFile)
                                            << "Failed to create installation directories." << "0,5" << QString();
    QTest::newRow("applications directory blocked")
        << int(Failure::ApplicationsDirBlocked) << "Failed to perform platform-specific installation tasks."
        << "0,5,10,20,28,32,36,40,55,60,65,70,60" << "Failed to create desktop file at";
    QTest::newRow("upgrade package missing") << int(Failure::UpgradePackageMissing)
                                             << "Failed to initialize data source." << "0,5,10" << QString();
    // The environment step comes last: every earlier report, up to 80, arrives.
    QTest::newRow("no shell start-up file") << int(Failure::NoStartupFile) << "Failed to update environment variables."
                                            << "0,5,10,20,28,32,36,40,55,60,65,70,60,70,75,80" << QString();
    // No installation waits for a reader that never comes.
    QTest::newRow("a FIFO as the only shell start-up file")
        << int(Failure::FifoStartupFile) << "Failed to update environment variables."
        << "0,5,10,20,28,32,36,40,55,60,65,70,60,70,75,80"
        << "Leaving a shell start-up file unchanged that cannot be read: \"%1/.bashrc\" \"not a regular file\"";
    // A colon fails only the search-path step, and the message says everything else was installed.
    QTest::newRow("directory holding a colon")
        << int(Failure::ColonInDirectory)
        << "The installation directory %1 contains \":\", which the search path (PATH) cannot hold, so it was not "
           "added to it. Everything else has been installed."
        << "0,5,10,20,28,32,36,40,55,60,65,70,60,70,75,80" << QString();
}

void TestInstallationManager::failures()
{
    QFETCH(int, failure);
    QFETCH(QString, message);
    QFETCH(QString, percentages);
    QFETCH(QString, logLine);

    const Failure kind = Failure(failure);
    // No .bashrc for the two start-up file rows; the FIFO row then makes one under that name.
    prepareHome(kind != Failure::NoStartupFile && kind != Failure::FifoStartupFile);
    if (kind == Failure::FifoStartupFile) {
        QCOMPARE(mkfifo(QFile::encodeName(m_home + "/.bashrc").constData(), 0600), 0);
        // %1 in the expected log line becomes the home path.
        logLine = logLine.arg(m_home);
    }
    QString dir = installDir();
    if (kind == Failure::DirectoryUnderFile) {
        QVERIFY(writeFileWithParents(m_home + "/plainfile", "x"));
        dir = m_home + "/plainfile/Brackmoor";
    }
    // A file at the applications directory's path blocks the desktop file.
    if (kind == Failure::ApplicationsDirBlocked)
        QVERIFY(writeFileWithParents(applicationsDir(), "a file where the directory belongs"));
    if (kind == Failure::ColonInDirectory) {
        dir = installDir("bin:tools");
        message = message.arg(dir);
    }

    InstallationManager manager;
    configure(manager, dir, true, true, true);
    // No factory is set for this row, and initialize is expected to fail on the absent package.
    if (kind == Failure::UpgradePackageMissing) {
        manager.setUpgradeMode(true);
        manager.setUpgradePackagePath(m_home + "/no-such-package.zip");
    }
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    plan.files = kPrograms;
    switch (kind) {
    case Failure::NoDataSource:
        // A factory that makes no source.
        manager.setDataSourceFactory([](bool) { return nullptr; });
        break;
    case Failure::InitializeFails:
        plan.initializeResult = false;
        break;
    case Failure::EmptyList:
        plan.files.clear();
        break;
    case Failure::ExtractFailsOnSecond:
        plan.failAt = 2;
        break;
    case Failure::NameLeavesDirectory:
        plan.files = QStringList{"Brackmoor", "sub/../../escaped"};
        break;
    default:
        break;
    }
    // Only these four rows use the FakeSource; the others run on the compiled-in payload or, for
    // NoDataSource, the factory set above.
    if (kind == Failure::InitializeFails || kind == Failure::EmptyList || kind == Failure::ExtractFailsOnSecond
        || kind == Failure::NameLeavesDirectory)
        manager.setDataSourceFactory(fakeFactory(plan, probe));

    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!recording.success);
    QCOMPARE(recording.result, message);
    QCOMPARE(recording.percentageText(), percentages);
    // A logged failure must appear exactly once.
    if (!logLine.isEmpty())
        QVERIFY2(countLines(logLine) == 1, qPrintable(logLines().join('\n')));

    switch (kind) {
    case Failure::InitializeFails:
        // A failed initialize does not undo the directory made before it.
        QVERIFY2(QFileInfo(dir).isDir(), "the directory of step 2 should remain");
        break;
    case Failure::EmptyList:
        QCOMPARE(tempEntries(), QStringList());
        break;
    case Failure::ExtractFailsOnSecond:
        // The temporary directory goes on every outcome.
        QCOMPARE(tempEntries(), QStringList());
        break;
    case Failure::NameLeavesDirectory:
        // The name is refused before anything is copied, so even the valid first file is absent.
        QVERIFY(!QFile::exists(m_home + "/escaped"));
        QVERIFY(!QFile::exists(dir + "/Brackmoor"));
        break;
    case Failure::ApplicationsDirBlocked:
        // Icons come before the desktop file and remain; what the step would do after it, the
        // desktop copy, the extension link and the uninstall script, never happens.
        QVERIFY(QFile::exists(m_home + "/.local/share/icons/hicolor/256x256/apps/brackmoor.png"));
        QVERIFY(QFile::exists(dir + "/brackmoor.png"));
        QVERIFY(!QFile::exists(m_home + "/Desktop/Brackmoor.desktop"));
        QVERIFY(!QFileInfo(extensionDir() + "/libnautilus_ext.so").isSymLink());
        QVERIFY(!QFile::exists(dir + "/uninstall.sh"));
        break;
    case Failure::NoStartupFile:
        for (const QString& program : kPrograms)
            QCOMPARE(fileBytes(dir + '/' + program), payload(program));
        QVERIFY(QFile::exists(applicationsDir() + "/Brackmoor.desktop"));
        QVERIFY(fileBytes(m_home + "/Desktop/Brackmoor.desktop").contains("Comment=Brackmoor - Secure"));
        QVERIFY(QFile::exists(dir + "/uninstall.sh"));
        // The installer makes no start-up file where none exists.
        for (const char* name : {"/.bashrc", "/.zshrc", "/.profile"})
            QVERIFY2(!QFile::exists(m_home + name), name);
        break;
    case Failure::ColonInDirectory:
        // Everything but the search path is in place, and no start-up file has been touched.
        for (const QString& program : kPrograms)
            QCOMPARE(fileBytes(dir + '/' + program), payload(program));
        QVERIFY(QFile::exists(applicationsDir() + "/Brackmoor.desktop"));
        QVERIFY(QFile::exists(dir + "/uninstall.sh"));
        QCOMPARE(fileBytes(m_home + "/.bashrc"), QByteArray("# the user's own lines\n"));
        break;
    default:
        break;
    }
}

void TestInstallationManager::noWriteThroughLinks_data()
{
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("link"); // below the installation directory, to the same name elsewhere
    QTest::addColumn<bool>("package"); // a real upgrade package instead of the test's data source
    // The first two rows put the link at the directory holding the file or higher up, the third
    // gets its names from a real zip package, and the last makes the program's own name a link.
    QTest::newRow("upgrade, its directory is a link")
        << true << QStringList{"bkmr", "plugins/evil"} << "plugins" << false;
    QTest::newRow("upgrade, a directory above it is a link")
        << true << QStringList{"plugins/sub/evil"} << "plugins" << false;
    QTest::newRow("upgrade package naming a file below a link")
        << true << QStringList{"bkmr", "plugins/evil"} << "plugins" << true;
    QTest::newRow("installation, the file itself is a link")
        << false << QStringList{"Brackmoor", "bkmr"} << "bkmr" << false;
}

// A link below the installation directory would carry a payload file out of it; such a name fails
// the step like one that climbs out, before anything is copied.
void TestInstallationManager::noWriteThroughLinks()
{
    QFETCH(bool, upgrade);
    QFETCH(QStringList, files);
    QFETCH(QString, link);
    QFETCH(bool, package);
    prepareHome();
    const QString dir = installDir();
    const QString elsewhere = m_home + "/elsewhere";
    if (link == "bkmr")
        QVERIFY(writeFileWithParents(elsewhere + "/bkmr", "the user's own bkmr\n"));
    else
        QVERIFY(writeFileWithParents(elsewhere + "/plugins/mine", "the user's plugin\n"));
    QVERIFY(QDir().mkpath(dir));
    // The link inside the installation leads to a same-named entry outside that holds a file of
    // the user's.
    QVERIFY(QFile::link(elsewhere + '/' + link, dir + '/' + link));
    const QStringList elsewhereBefore = tree(elsewhere);

    InstallationManager manager;
    configure(manager, dir, false, false, false);
    FakePlan plan;
    plan.files = files;
    // The incremental list equals the full one, so the upgrade rows see every name.
    plan.updatedFiles = files;
    plan.fullUpdate = false;
    if (upgrade) {
        manager.setUpgradeMode(true);
        manager.setUpgradePackagePath(m_home + "/package.zip");
    }
    if (package) {
        // An incremental update from 1.2.3 whose list names the files.
        QVERIFY(writeFileWithParents(m_home + "/.config/Brackmoor.ini", "[General]\nSVersion=1.2.3\n"));
        const QString root = m_scratch->path() + "/package";
        QVERIFY(writeFileWithParents(root + "/release.ini", "[Version]\nNumber=1.2.4\n[Update]\nFiles=" + files.join(", ").toUtf8()
                                                    + "\n"));
        for (const QString& name : files)
            QVERIFY(writeFileWithParents(root + '/' + name, "new " + name.toUtf8() + '\n'));
        // zip runs in the package root, so entry names are relative to it.
        const ToolResult zip = runTool("zip", {"-q", "-r", m_home + "/package.zip", "."}, {}, root);
        QVERIFY2(zip.exitCode == 0, zip.output.constData());
    } else {
        manager.setDataSourceFactory(fakeFactory(plan, std::make_shared<FakeProbe>()));
    }
    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(!recording.success, qPrintable(recording.result));
    QCOMPARE(recording.result, QStringLiteral("Failed to extract installation files."));
    // The refusal is logged at least once.
    QVERIFY2(countLines("Refusing a file name that leads through a symbolic link:") >= 1,
             qPrintable(logLines().join('\n')));
    // Nothing new appeared behind the link.
    QCOMPARE(tree(elsewhere), elsewhereBefore);
    if (link == "bkmr")
        QCOMPARE(fileBytes(elsewhere + "/bkmr"), QByteArray("the user's own bkmr\n"));
    // Nothing of the list was put in place, and nothing was recorded.
    QCOMPARE(tree(dir), QStringList{link});
}

void TestInstallationManager::unreplaceableDestination()
{
    prepareHome();
    const QString dir = installDir();
    // A directory in the program's place can be neither removed as a file nor copied over.
    QVERIFY(writeFileWithParents(dir + "/bkmr/inside", "old content"));
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;

    // A program that cannot be put in place fails the installation.
    QVERIFY(!recording.success);
    QCOMPARE(recording.result, QStringLiteral("Failed to extract installation files."));
    const QString dest = dir + "/bkmr";
    // Each of the three attempts logs one failed removal and one failed copy, followed by one
    // summary line of each kind.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const QString removal = QStringLiteral("Failed to remove existing file on attempt %1 : \"%2\"").arg(attempt).arg(dest);
        QVERIFY2(countLines(removal) == 1, qPrintable(removal + "\n" + logLines().join('\n')));
        const QString copy = QStringLiteral("Failed to copy file on attempt %1 :").arg(attempt);
        QVERIFY2(countLines(copy) == 1, qPrintable(copy + "\n" + logLines().join('\n')));
    }
    QCOMPARE(countLines("Failed to remove existing file after multiple attempts: \"" + dest + "\""), 1);
    QCOMPARE(countLines("Failed to copy file after multiple attempts:"), 1);
    QCOMPARE(fileBytes(dest + "/inside"), QByteArray("old content"));
    // Brackmoor comes first and is copied before bkmr fails; the names after bkmr are never put in
    // place.
    QCOMPARE(fileBytes(dir + "/Brackmoor"), payload("Brackmoor"));
    // The temporary directory held a second name of the installed Brackmoor: it is gone too.
    QCOMPARE(tempEntries(), QStringList());
    for (const QString program : {"libnautilus_ext.so", "uninstall", "uninstall.sh"})
        QVERIFY2(!QFileInfo::exists(dir + '/' + program), qPrintable(program));
    // The record must not claim the directory standing at bkmr as the installed file.
    QVERIFY2(!fileBytes(dir + "/.brackmoor-installed.json").contains("\"bkmr\""),
             "the record claims the old file");
}

void TestInstallationManager::noDesktopDirectory_data()
{
    QTest::addColumn<bool>("options");
    QTest::newRow("no option") << false;
    QTest::newRow("all options, the desktop shortcut among them") << true;
}

// A fresh account without a desktop directory gets a usable installation: the desktop shortcut is
// skipped with a line in the log, and the later steps still run.
void TestInstallationManager::noDesktopDirectory()
{
    QFETCH(bool, options);
    // Only .bashrc, no Desktop directory.
    QVERIFY(writeFileWithParents(m_home + "/.bashrc", "# the user's own lines\n"));
    InstallationManager manager;
    configure(manager, installDir(), options, options, options);
    Recording recording;
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    // The reports are the same as with a desktop directory: the shortcut step still reports at 70
    // and then skips.
    QCOMPARE(recording.percentageText(),
             options ? QString(kStandardPercentages) : QStringLiteral("0,5,10,20,28,32,36,40,55,60,65,70,60,90,100"));
    QVERIFY(QFile::exists(applicationsDir() + "/Brackmoor.desktop"));
    QVERIFY2(!QFileInfo::exists(m_home + "/Desktop"), "the desktop directory is not the installer's to make");
    QVERIFY(QFile::exists(installDir() + "/uninstall.sh"));
    // The skip is logged once, and only when the shortcut was asked for.
    QCOMPARE(countLines("No desktop directory, so no desktop shortcut: \"" + m_home + "/Desktop\""), options ? 1 : 0);
    QCOMPARE(fileBytes(m_home + "/.bashrc").contains("# Added by Brackmoor Installer"), options);
}

// ---- full and read-only disks ------------------------------------------------------------------

enum class Disk { DirFillsDuringCopy, DirReadOnly, DirFillsBeforeScript, HomeWithoutRoomForIcons, HomeFull, HomeReadOnly };

void TestInstallationManager::fullOrReadOnlyDisk_data()
{
    QTest::addColumn<int>("disk");
    QTest::addColumn<QString>("message"); // empty for success
    const QString extraction = QStringLiteral("Failed to extract installation files.");
    const QString platform = QStringLiteral("Failed to perform platform-specific installation tasks.");
    QTest::newRow("installation directory fills up during the copy") << int(Disk::DirFillsDuringCopy) << extraction;
    QTest::newRow("installation directory is read-only") << int(Disk::DirReadOnly) << extraction;
    // The disk fills during the second of two runs, between the icon cache and the uninstall
    // script.
    QTest::newRow("installation directory fills up before the uninstall script")
        << int(Disk::DirFillsBeforeScript) << platform;
    QTest::newRow("home without room for the icons") << int(Disk::HomeWithoutRoomForIcons) << QString();
    QTest::newRow("home is full") << int(Disk::HomeFull) << platform;
    QTest::newRow("home is read-only") << int(Disk::HomeReadOnly) << platform;
}

// Every file the run writes is there whole or not at all, and the result says whether the
// installation is usable.
void TestInstallationManager::fullOrReadOnlyDisk()
{
    // Mounting needs a private mount namespace; outside one, the row is rerun inside one and its
    // outcome taken over.
    if (!testsupport::inPrivateMounts()) {
        QVERIFY(testsupport::runCurrentRowInPrivateMounts());
        return;
    }
    QFETCH(int, disk);
    QFETCH(QString, message);
    const Disk kind = Disk(disk);
    // These rows put the tmpfs on the home; the others on volume, which holds the installation
    // directory.
    const bool onHome = kind == Disk::HomeWithoutRoomForIcons || kind == Disk::HomeFull || kind == Disk::HomeReadOnly;
    const QString volume = m_scratch->path() + "/volume";
    QVERIFY(QDir().mkpath(volume));
    const QString dir = volume + "/Brackmoor";
    const qint64 page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, as tmpfs allocates them: with 4096-byte pages, 5000 bytes take
    // 8192.
    const auto pages = [page](qint64 bytes) { return (bytes + page - 1) / page * page; };

    // A 16 MiB tmpfs: 16 << 20 is 16777216 bytes.
    testsupport::TmpfsMount mount(onHome ? m_home : volume, 16 << 20);
    QVERIFY2(mount.mounted(), "cannot mount a tmpfs");
    prepareHome();
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    record(&manager, this, &recording);
    QByteArray earlierScript;
    switch (kind) {
    case Disk::DirFillsDuringCopy:
        QVERIFY(QDir().mkpath(dir));
        // Room for the first two programs only.
        QVERIFY(mount.leaveRoom(pages(payload("Brackmoor").size()) + pages(payload("bkmr").size())));
        break;
    case Disk::DirReadOnly:
    case Disk::HomeReadOnly:
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(mount.makeReadOnly());
        break;
    case Disk::DirFillsBeforeScript:
        // A complete installation first; the disk fills up while the second run is at its end.
        runToEnd(manager, recording);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(recording.success, qPrintable(recording.result));
        earlierScript = fileBytes(dir + "/uninstall.sh");
        QVERIFY(earlierScript.endsWith(kUninstallScriptEnd));
        // update-desktop-database runs after the icon cache and before the uninstall script is
        // rewritten; its recorder writes up to 100 MB of zeros into volume, more than the 16 MiB
        // tmpfs holds, and so fills it.
        writeRecorder(QStringLiteral("update-desktop-database"), 0,
                      QStringLiteral("head -c 100000000 /dev/zero >%1/.filler 2>/dev/null")
                          .arg(PlatformUtils::shellSingleQuote(volume)));
        break;
    case Disk::HomeWithoutRoomForIcons:
        // A page each for the menu entry and its desktop copy; an icon needs several.
        QVERIFY(payload("resources/icons/brackmoor.png").size() > 2 * page);
        QVERIFY(mount.leaveRoom(2 * page));
        break;
    case Disk::HomeFull:
        QVERIFY(mount.leaveRoom(0));
        break;
    }

    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    if (message.isEmpty()) {
        QVERIFY2(recording.success, qPrintable(recording.result));
    } else {
        QVERIFY2(!recording.success, qPrintable(recording.result));
        QCOMPARE(recording.result, message);
    }

    // Whole or missing, never cut short, and no temporary file left behind.
    const QByteArray icon = payload("resources/icons/brackmoor.png");
    QStringList iconPaths{m_home + "/.local/share/pixmaps/brackmoor.png", dir + "/brackmoor.png"};
    for (const char* size : kIconSizes)
        iconPaths << m_home + "/.local/share/icons/hicolor/" + size + "/apps/brackmoor.png";
    for (const QString& path : iconPaths)
        QVERIFY2(!QFileInfo::exists(path) || fileBytes(path) == icon, qPrintable("cut short: " + path));
    for (const QString& program : kPrograms) {
        const QString path = dir + '/' + program;
        QVERIFY2(!QFileInfo::exists(path) || fileBytes(path) == payload(program), qPrintable("cut short: " + path));
    }
    for (const QString& path : {applicationsDir() + "/Brackmoor.desktop", m_home + "/Desktop/Brackmoor.desktop"})
        QVERIFY2(!QFileInfo::exists(path) || fileBytes(path).endsWith("\nStartupNotify=true\n"),
                 qPrintable("cut short: " + path));
    const QString script = dir + "/uninstall.sh";
    // A whole script ends with kUninstallScriptEnd; anything shorter was cut off.
    QVERIFY2(!QFileInfo::exists(script) || fileBytes(script).endsWith(kUninstallScriptEnd),
             qPrintable("cut short: " + script));
    const QString installRecord = dir + "/.brackmoor-installed.json";
    QVERIFY2(!QFileInfo::exists(installRecord) || QJsonDocument::fromJson(fileBytes(installRecord)).isObject(),
             qPrintable("cut short: " + installRecord));
    // Dot-names a run may leave: the record, the user's .bashrc, the .local tree and the filler;
    // any other dot-name is a leftover temporary file.
    const QStringList known{".brackmoor-installed.json", ".bashrc", ".local", ".filler"};
    for (const QString& root : {dir, m_home}) {
        for (const QString& entry : tree(root)) {
            // The last non-empty component, so a directory entry such as "a/.tmp/" yields ".tmp".
            const QString name = entry.section('/', -1, -1, QString::SectionSkipEmpty);
            QVERIFY2(!name.startsWith('.') || known.contains(name), qPrintable("left behind: " + root + '/' + entry));
        }
    }

    switch (kind) {
    case Disk::DirFillsDuringCopy:
        QCOMPARE(fileBytes(dir + "/Brackmoor"), payload("Brackmoor"));
        QCOMPARE(fileBytes(dir + "/bkmr"), payload("bkmr"));
        QVERIFY(!QFileInfo::exists(dir + "/libnautilus_ext.so"));
        // Copying the third program fails for lack of room, and the run stops before the uninstall
        // script.
        QCOMPARE(countLines("Failed to copy file after multiple attempts:"), 1);
        QVERIFY(!QFileInfo::exists(script));
        break;
    case Disk::DirReadOnly:
        // A read-only volume takes no file at all, not even the lock.
        QCOMPARE(tree(dir), QStringList());
        break;
    case Disk::DirFillsBeforeScript:
        // The earlier run's script is left whole when the new one cannot be written.
        QCOMPARE(fileBytes(script), earlierScript);
        QCOMPARE(countLines("Failed to create uninstaller script at"), 1);
        break;
    case Disk::HomeWithoutRoomForIcons:
        for (const QString& path : iconPaths)
            QVERIFY2(QFileInfo::exists(path) == path.startsWith(dir + '/'), qPrintable(path));
        // Nine failures: the pixmaps copy and the eight hicolor sizes, all in the full home.
        QCOMPARE(countLines("Failed to write icon to:"), 9);
        QVERIFY(QFileInfo::exists(applicationsDir() + "/Brackmoor.desktop"));
        QVERIFY(QFileInfo::exists(m_home + "/Desktop/Brackmoor.desktop"));
        QVERIFY(QFileInfo::exists(script));
        break;
    case Disk::HomeFull:
    case Disk::HomeReadOnly:
        // The menu entry is the first write to the home to fail, and it fails the platform step;
        // the programs, on another file system, are all in place.
        QVERIFY(!QFileInfo::exists(applicationsDir() + "/Brackmoor.desktop"));
        QCOMPARE(countLines("Failed to create desktop file at"), 1);
        QVERIFY(!QFileInfo::exists(script));
        for (const QString& program : kPrograms)
            QCOMPARE(fileBytes(dir + '/' + program), payload(program));
        break;
    }
}

void TestInstallationManager::nautilusLink_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("fresh link") << "fresh" << QString();
    QTest::newRow("stale link replaced") << "stale" << QString();
    QTest::newRow("extension directory cannot be made") << "blocked" << "Failed to link Nautilus extension";
    QTest::newRow("library missing") << "missing" << "Nautilus extension not found at";
}

void TestInstallationManager::nautilusLink()
{
    QFETCH(QString, situation);
    QFETCH(QString, logLine);
    prepareHome();
    const QString dir = installDir();
    const QString link = extensionDir() + "/libnautilus_ext.so";
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    // Without the library; only the missing row uses this plan.
    plan.files = {"Brackmoor", "bkmr", "uninstall"};
    if (situation == "stale") {
        QVERIFY(QDir().mkpath(extensionDir()));
        // A dangling link from an earlier installation, to be replaced.
        QVERIFY(QFile::link(m_home + "/gone/libnautilus_ext.so", link));
    } else if (situation == "blocked") {
        // A file where a parent of the extension directory belongs.
        QVERIFY(writeFileWithParents(m_system + "/usr/lib/nautilus", "a file where the directory belongs"));
    } else if (situation == "missing") {
        manager.setDataSourceFactory(fakeFactory(plan, probe));
    }

    Recording recording;
    // Every row succeeds: a link that cannot be made is logged and does not fail the run.
    installToSuccess(manager, recording);
    if (QTest::currentTestFailed())
        return;
    if (logLine.isEmpty()) {
        QCOMPARE(QFileInfo(link).symLinkTarget(), dir + "/libnautilus_ext.so");
    } else {
        // For the missing row the log names the library's expected path in quotes.
        const QString expected = situation == "missing" ? logLine + " \"" + dir + "/libnautilus_ext.so\"" : logLine;
        QVERIFY2(countLines(expected) == 1, qPrintable(expected + "\n" + logLines().join('\n')));
        QVERIFY(!QFileInfo(link).isSymLink());
    }
}

// ---- single operations -------------------------------------------------------------------------

void TestInstallationManager::executableRule_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("executable");
    // The rows show the rule: a lower-case .py or .sh suffix, a lower-case bkmr anywhere in the
    // name, or no dot anywhere in the relative name; "lib.d/tool" has no dot in its last part yet
    // is not executable, and upper-case variants do not match.
    QTest::newRow("python script") << "scripts/run.py" << true;
    QTest::newRow("shell script") << "tool.sh" << true;
    QTest::newRow("bkmr in the name") << "bkmr.conf" << true;
    QTest::newRow("no dot") << "uninstall" << true;
    QTest::newRow("application") << "Brackmoor" << true;
    QTest::newRow("upper-case tool name") << "BKMR.txt" << false;
    QTest::newRow("extension library") << "libnautilus_ext.so" << false;
    QTest::newRow("dot in the directory only") << "lib.d/tool" << false;
    QTest::newRow("shell script in upper case") << "TOOL.SH" << false;
}

void TestInstallationManager::executableRule()
{
    QFETCH(QString, name);
    QFETCH(bool, executable);
    // isExecutableName is static, reached through StepAccess without a manager.
    QCOMPARE(StepAccess::isExecutableName(name), executable);
}

void TestInstallationManager::executableModes()
{
    const QString dir = installDir();
    // Extraction alone, without a run, into an installation directory that does not exist yet.
    StepAccess manager;
    manager.setInstallDir(dir);
    const QStringList names{"scripts/run.py", "tool.sh", "bkmr.conf", "uninstall", "BKMR.txt", "libnautilus_ext.so"};
    FakePlan plan;
    plan.files = names;
    FakeSource source(plan, std::make_shared<FakeProbe>());
    QVERIFY(manager.extractFilesFromDataSource(&source));
    for (const QString& name : names) {
        const int expected = StepAccess::isExecutableName(name) ? 0755 : 0644;
        QVERIFY2(mode(dir + '/' + name) == expected,
                 qPrintable(QStringLiteral("%1: mode %2, expected %3").arg(name, octal(mode(dir + '/' + name)),
                                                                          octal(expected))));
    }
    // The extraction's temporary directory is gone afterwards.
    QCOMPARE(tempEntries(), QStringList());
}

void TestInstallationManager::temporaryDirectoryPlacement_data()
{
    QTest::addColumn<bool>("otherFileSystem"); // the temporary directory on a tmpfs of its own
    QTest::addColumn<bool>("compiledIn");      // the compiled-in payload, else a source that tells no digest
    for (const bool other : {false, true}) {
        const char* where = other ? "another file system" : "the installation's file system";
        QTest::addRow("compiled-in payload, %s", where) << other << true;
        QTest::addRow("source without digests, %s", where) << other << false;
    }
}

// Whether the installed files are linked or copied out of the temporary directory, and whoever
// computed their digests, the installation holds whole files with their modes, each under its one
// name, and the record names what they hold.
void TestInstallationManager::temporaryDirectoryPlacement()
{
    QFETCH(bool, otherFileSystem);
    QFETCH(bool, compiledIn);
    // A candidate for the other-file-system rows; such a row is skipped unless its device differs
    // from that of the scratch TMPDIR.
    QTemporaryDir shm(QStringLiteral("/dev/shm/tst_installationmanager-XXXXXX"));
    struct stat shmInfo {}, tmpInfo {};
    if (otherFileSystem
        && (!shm.isValid() || stat(QFile::encodeName(shm.path()).constData(), &shmInfo) != 0
            || stat(QFile::encodeName(m_tmp).constData(), &tmpInfo) != 0 || shmInfo.st_dev == tmpInfo.st_dev))
        QSKIP("no file system apart from the test's own");
    const QString tmp = otherFileSystem ? shm.path() : m_tmp;
    // TMPDIR is switched for the extraction only and restored before any check can return early.
    qputenv("TMPDIR", tmp.toUtf8());

    const QString dir = installDir();
    StepAccess manager;
    manager.setInstallDir(dir);
    QMap<QString, QByteArray> expected;
    bool ok = false;
    if (compiledIn) {
        InstallerDataSource source;
        QVERIFY(source.initialize(QString()));
        for (const QString& name : kPrograms)
            expected.insert(name, payload(name));
        ok = manager.extractFilesFromDataSource(&source);
    } else {
        FakePlan plan;
        plan.files = QStringList{"bkmr", "share/notes.txt"};
        for (const QString& name : plan.files)
            expected.insert(name, "content of " + name.toUtf8());
        FakeSource source(plan, std::make_shared<FakeProbe>());
        ok = manager.extractFilesFromDataSource(&source);
    }
    qputenv("TMPDIR", m_tmp.toUtf8());
    QVERIFY(ok);

    // Hidden entries count here too.
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    const InstallRecord::Contents record = InstallRecord::parse(fileBytes(dir + "/.brackmoor-installed.json"));
    QCOMPARE(record.files.size(), expected.size());
    for (const InstallRecord::File& file : record.files) {
        QVERIFY2(expected.contains(file.name), qPrintable(file.name));
        const QByteArray bytes = expected.value(file.name);
        const QString path = dir + '/' + file.name;
        QVERIFY2(fileBytes(path) == bytes, qPrintable(path));
        QCOMPARE(file.size, qint64(bytes.size()));
        QCOMPARE(file.sha256, sha256Hex(bytes));
        QCOMPARE(octal(mode(path)), octal(StepAccess::isExecutableName(file.name) ? 0755 : 0644));
        struct stat info {};
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        // One link count: no second name of the file remains, in the temporary directory or
        // anywhere else.
        QCOMPARE(qint64(info.st_nlink), qint64(1));
    }
}

void TestInstallationManager::installedVersion_data()
{
    QTest::addColumn<QByteArray>("settings"); // "-" for no file
    QTest::addColumn<QString>("expected");
    // One leading v or V is dropped ("vv1" gives "v1"); a key outside any section counts like one
    // under [General]; a missing file, key or value, or a key in another section, gives 0.1.11.
    QTest::newRow("v prefix") << QByteArray("[General]\nSVersion=v1.2.3\n") << "1.2.3";
    QTest::newRow("V prefix") << QByteArray("[General]\nSVersion=V1.2.3\n") << "1.2.3";
    QTest::newRow("no prefix") << QByteArray("[General]\nSVersion=1.2.3\n") << "1.2.3";
    QTest::newRow("two letters v") << QByteArray("[General]\nSVersion=vv1\n") << "v1";
    QTest::newRow("top-level key") << QByteArray("SVersion=v4.5\n") << "4.5";
    QTest::newRow("no file") << QByteArray("-") << "0.1.11";
    QTest::newRow("no key") << QByteArray("[General]\nSLanguage=1\n") << "0.1.11";
    QTest::newRow("empty value") << QByteArray("[General]\nSVersion=\n") << "0.1.11";
    QTest::newRow("other section only") << QByteArray("[Other]\nSVersion=v9\n") << "0.1.11";
}

void TestInstallationManager::installedVersion()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, expected);
    if (settings != "-")
        QVERIFY(writeFileWithParents(m_home + "/.config/Brackmoor.ini", settings));
    // Static; each row writes the settings at the path it is expected to read.
    QCOMPARE(InstallationManager::getInstalledVersion(), expected);
}

void TestInstallationManager::copyDirectory_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("result");
    QTest::newRow("into a new directory") << "fresh" << true;
    QTest::newRow("into a directory with other files") << "other" << true;
    // A file already at a destination name makes the copy fail.
    QTest::newRow("a file of the same name exists") << "clash" << false;
    QTest::newRow("missing source") << "missing" << false;
}

void TestInstallationManager::copyDirectory()
{
    QFETCH(QString, situation);
    QFETCH(bool, result);
    const QString source = m_home + "/source";
    // Two levels below a directory that does not exist, so the copy must make parents.
    const QString dest = m_home + "/copy/of/it";
    if (situation != "missing") {
        QVERIFY(writeFileWithParents(source + "/top.txt", "top"));
        QVERIFY(writeFileWithParents(source + "/sub/inner.bin", "inner"));
        QVERIFY(writeFileWithParents(source + "/sub/deeper/leaf", "leaf"));
    }
    if (situation == "other")
        QVERIFY(writeFileWithParents(dest + "/unrelated", "stays"));
    if (situation == "clash")
        QVERIFY(writeFileWithParents(dest + "/sub/inner.bin", "older"));

    StepAccess manager;
    QCOMPARE(manager.copyDirectory(source, dest), result);
    if (situation == "fresh" || situation == "other") {
        QStringList expected{"sub/", "sub/deeper/", "sub/deeper/leaf", "sub/inner.bin", "top.txt"};
        if (situation == "other")
            expected << "unrelated";
        expected.sort();
        QCOMPARE(tree(dest), expected);
        QCOMPARE(fileBytes(dest + "/sub/deeper/leaf"), QByteArray("leaf"));
    }
    // The clash leaves the existing file's bytes as they were.
    if (situation == "clash")
        QCOMPARE(fileBytes(dest + "/sub/inner.bin"), QByteArray("older"));
}

void TestInstallationManager::terminateRunningProcesses()
{
    StepAccess manager;
    // The killall recorder exits 1, as when no process is found, and the method still reports
    // success.
    QVERIFY(manager.terminateRunningProcesses());
    // Signal 9 goes to bkmr first, then to the application binary.
    QCOMPARE(calls(), QStringLiteral("killall -9 bkmr\nkillall -9 Brackmoor\n"));
}

// ---- runs, threads and cancellation ------------------------------------------------------------

void TestInstallationManager::secondRunReplacesDataSource()
{
    prepareHome();
    auto probe = std::make_shared<FakeProbe>();
    FakePlan failing;
    failing.files = kPrograms;
    failing.initializeResult = false;
    // The same plan, but initialize succeeds.
    FakePlan working = failing;
    working.initializeResult = true;
    {
        InstallationManager manager;
        configure(manager, installDir(), false, false, false);
        Recording recording;
        record(&manager, this, &recording);
        manager.setDataSourceFactory(fakeFactory(failing, probe));
        runToEnd(manager, recording);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(recording.result, QStringLiteral("Failed to initialize data source."));
        // initialize ran on the worker thread.
        QVERIFY(probe->initializedOffMainThread);
        // The failed run's source is kept after the run ends, not deleted with it.
        QCOMPARE(probe->destroyed.load(), 0);

        manager.setDataSourceFactory(fakeFactory(working, probe));
        runToEnd(manager, recording);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(recording.success, qPrintable(recording.result));
        // The second run made a new source and deleted the first.
        QCOMPARE(probe->created.load(), 2);
        QCOMPARE(probe->destroyed.load(), 1);
    }
    // The last source goes with the manager.
    QCOMPARE(probe->destroyed.load(), 2);
}

void TestInstallationManager::startWhileRunning()
{
    prepareHome();
    InstallationManager manager;
    configure(manager, installDir(), false, false, false);
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    plan.files = kPrograms;
    plan.blockInInitialize = true;
    manager.setDataSourceFactory(fakeFactory(plan, probe));
    Recording recording;
    record(&manager, this, &recording);

    QVERIFY(manager.startInstallation());
    // The worker is now inside initialize, waiting for its interruption.
    QVERIFY(probe->blocked.tryAcquire(1, 20000));
    QThread* worker = manager.thread();
    QVERIFY(worker != QCoreApplication::instance()->thread());
    // A second start during a run is refused, and it neither moves the manager nor makes a source.
    QVERIFY(!manager.startInstallation());
    QCOMPARE(manager.thread(), worker);
    QCOMPARE(probe->created.load(), 1);

    // Cancelling interrupts the worker, which leaves waitForInterruption and ends.
    manager.cancelInstallation();
    QCOMPARE(recording.completed, 1);
    QCOMPARE(recording.result, QString(kCancelled));
    waitForWorkerEnd(manager);
}

void TestInstallationManager::cancelWhileIdle()
{
    InstallationManager manager;
    Recording recording;
    record(&manager, this, &recording);
    manager.cancelInstallation();
    // A short wait lets any queued signal arrive; there must be none, not even a completion.
    QTest::qWait(20);
    QCOMPARE(recording.events, QStringList());
}

void TestInstallationManager::cancelAtReport_data()
{
    QTest::addColumn<int>("report");
    const QStringList percentages = QString(kStandardPercentages).split(',');
    // One row per standard report, 0-based: "report 3 (10 %)" holds 2 and cancels when the third
    // report arrives; "%%" prints a percent sign.
    for (int i = 0; i < percentages.size(); ++i)
        QTest::addRow("report %d (%s %%)", i + 1, qPrintable(percentages[i])) << i;
}

// Cancels from the window's side when a given report arrives; wherever the worker is by then, the
// run has one result, the cancellation's, and nothing follows it.
void TestInstallationManager::cancelAtReport()
{
    QFETCH(int, report);
    prepareHome();
    InstallationManager manager;
    configure(manager, installDir(), true, true, true);
    Recording recording;
    record(&manager, this, &recording);
    int eventsAtCancel = -1;
    int reports = 0;
    // Connected after record(), so for each report the recording's slot runs first; the count
    // taken at cancellation includes that report and the completion the cancellation emits at
    // once.
    connect(&manager, &InstallationManager::progressUpdated, this, [&](int, const QString&) {
        // reports counts every progress signal, the current one included; equality with report
        // picks the (report + 1)-th.
        if (reports++ == report) {
            manager.cancelInstallation();
            eventsAtCancel = int(recording.events.size());
        }
    });

    QVERIFY(manager.startInstallation());
    QTRY_COMPARE_WITH_TIMEOUT(recording.completed, 1, 60000);
    waitForWorkerEnd(manager);
    QTest::qWait(50);
    QCOMPARE(recording.completed, 1);
    QCOMPARE(recording.result, QString(kCancelled));
    // Nothing arrived after the cancellation.
    QCOMPARE(eventsAtCancel, int(recording.events.size()));
    QCOMPARE(recording.events.last(), QStringLiteral("completed 0 ") + kCancelled);

    // Drops every progressUpdated connection to this object, both the cancelling slot and the
    // first recording's; the completion connection stays.
    disconnect(&manager, &InstallationManager::progressUpdated, this, nullptr);
    Recording second;
    record(&manager, this, &second);
    runToEnd(manager, second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(second.success, qPrintable(second.result));
    // A new run on the same manager starts from the beginning with all eighteen reports.
    QCOMPARE(second.percentageText(), QString(kStandardPercentages));
}

// Where cancelInside and destroyDuringRun hold the worker: in initialize, in the second
// extractFile call, or in the pause after the first failed removal of a directory standing at
// bkmr.
enum class Inside { Initialize, SecondExtraction, CopyPause };

void TestInstallationManager::cancelInside_data()
{
    QTest::addColumn<int>("where");
    QTest::newRow("initialize") << int(Inside::Initialize);
    QTest::newRow("extraction of the second file") << int(Inside::SecondExtraction);
    QTest::newRow("pause between copy attempts") << int(Inside::CopyPause);
}

// Holds the worker at a known point, cancels there, and checks that it went no further.
void TestInstallationManager::cancelInside()
{
    QFETCH(int, where);
    prepareHome();
    const QString dir = installDir();
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    plan.files = kPrograms;
    plan.blockInInitialize = Inside(where) == Inside::Initialize;
    // Call 2 is bkmr's extraction; the first file has already been extracted.
    plan.blockAt = Inside(where) == Inside::SecondExtraction ? 2 : 0;
    manager.setDataSourceFactory(fakeFactory(plan, probe));
    // A directory in bkmr's place makes the removal fail, so the copy pauses between attempts.
    if (Inside(where) == Inside::CopyPause)
        QVERIFY(writeFileWithParents(dir + "/bkmr/inside", "old content"));
    // Armed before the start so the first failed removal cannot pass unseen; the rows that never
    // log it are not affected.
    armTrigger(QStringLiteral("Failed to remove existing file on attempt 1"));

    Recording recording;
    record(&manager, this, &recording);
    QVERIFY(manager.startInstallation());
    // Waits until the worker reaches the chosen point.
    if (Inside(where) == Inside::CopyPause)
        QVERIFY(g_log.seen.tryAcquire(1, 30000));
    else
        QVERIFY(probe->blocked.tryAcquire(1, 30000));
    manager.cancelInstallation();
    QCOMPARE(recording.completed, 1);
    QCOMPARE(recording.result, QString(kCancelled));
    const int eventsAtCancel = int(recording.events.size());
    waitForWorkerEnd(manager);
    QTest::qWait(50);
    QCOMPARE(int(recording.events.size()), eventsAtCancel);

    switch (Inside(where)) {
    case Inside::Initialize:
        QCOMPARE(probe->extractCalls.load(), 0);
        break;
    case Inside::SecondExtraction:
        // The blocked call was the last; no third extraction followed.
        QCOMPARE(probe->extractCalls.load(), 2);
        // Copying into the installation comes after every extraction, so nothing is there yet.
        QVERIFY(!QFile::exists(dir + "/Brackmoor"));
        break;
    case Inside::CopyPause:
        // The worker never made its second attempt and stopped after the first program was in
        // place.
        QCOMPARE(countLines("Failed to remove existing file on attempt 2"), 0);
        QVERIFY(QFile::exists(dir + "/Brackmoor"));
        QVERIFY(!QFile::exists(dir + "/uninstall"));
        break;
    }
    // The cancelled run took its partial payload with it.
    QCOMPARE(tempEntries(), QStringList());

    // Clears the blocking directory, so a new run with the compiled-in payload can succeed.
    QDir(dir + "/bkmr").removeRecursively();
    manager.setDataSourceFactory({});
    Recording second;
    record(&manager, this, &second);
    runToEnd(manager, second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(second.success, qPrintable(second.result));
    QCOMPARE(fileBytes(dir + "/bkmr"), payload("bkmr"));
}

void TestInstallationManager::destroyDuringRun_data()
{
    QTest::addColumn<int>("where");
    QTest::newRow("extraction") << int(Inside::SecondExtraction);
    QTest::newRow("pause between copy attempts") << int(Inside::CopyPause);
}

void TestInstallationManager::destroyDuringRun()
{
    QFETCH(int, where);
    prepareHome();
    const QString dir = installDir();
    auto probe = std::make_shared<FakeProbe>();
    FakePlan plan;
    plan.files = kPrograms;
    plan.blockAt = Inside(where) == Inside::SecondExtraction ? 2 : 0;
    if (Inside(where) == Inside::CopyPause)
        QVERIFY(writeFileWithParents(dir + "/bkmr/inside", "old content"));
    armTrigger(QStringLiteral("Failed to remove existing file on attempt 1"));

    // Declared outside the manager's scope, so the connected slots never write to a destroyed
    // Recording.
    Recording recording;
    {
        auto manager = std::make_unique<InstallationManager>();
        configure(*manager, dir, false, false, false);
        manager->setDataSourceFactory(fakeFactory(plan, probe));
        record(manager.get(), this, &recording);
        QVERIFY(manager->startInstallation());
        if (Inside(where) == Inside::CopyPause)
            QVERIFY(g_log.seen.tryAcquire(1, 30000));
        else
            QVERIFY(probe->blocked.tryAcquire(1, 30000));
    }
    // The source is deleted by the time the manager's destructor returns.
    QCOMPARE(probe->destroyed.load(), 1);
    const int eventsAtDestruction = int(recording.events.size());
    QTest::qWait(50);
    QCOMPARE(int(recording.events.size()), eventsAtDestruction);
    // A destroyed manager reports nothing, not even a cancellation.
    QCOMPARE(recording.completed, 0);

    QDir(dir + "/bkmr").removeRecursively();
    // A new manager into the same directory runs to success, so nothing of the destroyed run stays
    // in the way.
    InstallationManager next;
    configure(next, dir, false, false, false);
    Recording second;
    record(&next, this, &second);
    runToEnd(next, second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(second.success, qPrintable(second.result));
}

// A worker stuck in an external program outlives the cancellation's one-second wait; until it has
// ended, no new run may take the manager.
void TestInstallationManager::startWhileCancelledThreadStillRuns()
{
    prepareHome();
    // The recorder touches this file when the tool starts.
    const QString marker = m_scratch->path() + "/icon-cache-running";
    // The tool waits for this file, checking every 0.05 s up to 1200 times, 60 s in all.
    const QString release = m_scratch->path() + "/icon-cache-may-end";
    // Held until the test lets it end (within a bound, should the test never get there).
    writeRecorder(QStringLiteral("gtk-update-icon-cache"), 0,
                  QStringLiteral("touch %1; i=0; while [ ! -e %2 ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done")
                      .arg(PlatformUtils::shellSingleQuote(marker), PlatformUtils::shellSingleQuote(release)));
    // Lets the tool end even when the row stops early.
    const auto letItEnd = qScopeGuard([&release] { writeFileWithParents(release, ""); });
    InstallationManager manager;
    configure(manager, installDir(), false, false, false);
    Recording recording;
    record(&manager, this, &recording);
    cancelHeldRun(manager, recording, [&marker] {
        const QDeadlineTimer deadline(30000);
        while (!QFile::exists(marker) && !deadline.hasExpired())
            QThread::msleep(5);
        return QFile::exists(marker);
    });
    if (QTest::currentTestFailed())
        return;
    // While the worker is still inside the tool, a new start is refused and the manager stays
    // stopping.
    QVERIFY(!manager.startInstallation());
    QCOMPARE(recording.completed, 1);
    QVERIFY(manager.isStopping());

    const int eventsAtCancel = int(recording.events.size());
    QVERIFY(writeFileWithParents(release, ""));
    waitForWorkerEnd(manager);
    QTest::qWait(50);
    QCOMPARE(int(recording.events.size()), eventsAtCancel);
    // It stopped right after the program it was stuck in.
    QVERIFY2(!calls().contains("update-desktop-database"), qPrintable(calls()));
    QVERIFY(!QFile::exists(installDir() + "/uninstall.sh"));

    // The plain recorder again, so the next run passes the icon cache at once.
    writeRecorder(QStringLiteral("gtk-update-icon-cache"));
    Recording second;
    record(&manager, this, &second);
    runToEnd(manager, second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(second.success, qPrintable(second.result));
}

// A cancelled run whose worker never leaves its step (here a tool without a time limit that ends
// only when the test lets it) does not keep the process alive when its manager goes: the process
// ends after the bounded wait, with the worker still inside the step, and the directory's lock
// goes with it. Ending the process is the row's own end, so it runs in a child of its own.
void TestInstallationManager::stuckWorkerEndsTheProcess()
{
    // Set in the child, naming the directory that parent and child share.
    const char kChild[] = "TST_STUCK_WORKER";
    if (!qEnvironmentVariableIsSet(kChild)) {
        // Under the system temporary directory, where the child, which makes its own scratch, can
        // reach it.
        QTemporaryDir shared(m_scratchBase + "/tst_installationmanager-stuck-XXXXXX");
        QVERIFY(shared.isValid());
        const QString dir = shared.filePath("Brackmoor");
        const QString release = shared.filePath("tool-may-end");
        const QString ended = shared.filePath("tool-ended");
        // The tool outlives the child; the directory can go only once the tool has let go of it.
        const auto letItEnd = qScopeGuard([&] {
            // This guard is declared after shared, so it runs before the directory is removed: it
            // lets the tool end and, if it ever started, waits up to 30 s for it to finish.
            writeFileWithParents(release, "");
            if (QFile::exists(shared.filePath("tool-running"))
                && !QTest::qWaitFor([&ended] { return QFile::exists(ended); }, 30000))
                qWarning("the stuck tool did not end");
        });
        qputenv(kChild, QFile::encodeName(shared.path()));
        // What the child leaves behind as it ends goes with this directory.
        qputenv("TMPDIR", QFile::encodeName(shared.path()));
        // Runs this test binary again with only this test, as the child.
        const ToolResult child = runTool(QCoreApplication::applicationFilePath(), {"stuckWorkerEndsTheProcess"});
        qunsetenv(kChild);
        const QString output = QString::fromUtf8(child.output);
        // The child ended itself with the bounded-wait message, without reaching its QFAIL, and
        // with exit status 1.
        QVERIFY2(output.contains("The installation thread has not ended; ending the installer"), qPrintable(output));
        QVERIFY2(!output.contains("the manager was destroyed"), qPrintable(output));
        QCOMPARE(child.exitCode, 1);
        QVERIFY2(QFile::exists(shared.filePath("tool-running")), qPrintable(output));
        // The tool was still running when the child exited.
        QVERIFY2(!QFile::exists(ended), "the process waited for the tool");
        InstallLock lock;
        // A lock on the directory can be taken again, so the child's lock went with its process.
        QCOMPARE(lock.acquire(dir), InstallLock::Result::Held);
        return;
    }

    const QString shared = QFile::decodeName(qgetenv(kChild));
    prepareHome();
    // A limit of 600000 ms, ten minutes, so no tool time limit ends the step first.
    qputenv("BRACKMOOR_TEST_TOOL_TIME_LIMIT_MS", "600000");
    // The tool marks its start, waits at most 2400 × 0.05 s = 120 s for its release and marks its
    // end, all in the shared directory.
    writeRecorder(QStringLiteral("gtk-update-icon-cache"), 0,
                  QStringLiteral("touch %1/tool-running; i=0; while [ ! -e %1/tool-may-end ] && [ $i -lt 2400 ]; do "
                                 "sleep 0.05; i=$((i+1)); done; touch %1/tool-ended")
                      .arg(PlatformUtils::shellSingleQuote(shared)));
    auto manager = std::make_unique<InstallationManager>();
    configure(*manager, shared + "/Brackmoor", false, false, false);
    Recording recording;
    record(manager.get(), this, &recording);
    cancelHeldRun(*manager, recording, [&shared] {
        const QDeadlineTimer deadline(30000);
        while (!QFile::exists(shared + "/tool-running") && !deadline.hasExpired())
            QThread::msleep(5);
        return QFile::exists(shared + "/tool-running");
    });
    if (QTest::currentTestFailed())
        return;
    // Destroying the manager is expected to end the process after its bounded wait; reaching the
    // next line is the failure.
    manager.reset();
    QFAIL("the manager was destroyed while its worker was still inside its step");
}

// What a later run of the installer trusts of the record in dir, as "name sha256" lines.
QStringList trustedRecord(const QString& dir)
{
    // Reads through InstallRecord::read, the entries a later run accepts, not the raw file; the
    // lines are sorted so rows compare them regardless of record order.
    InstallRecord reader;
    QStringList entries;
    for (const InstallRecord::File& file : reader.read(dir).files)
        entries << file.name + ' ' + QString::fromLatin1(file.sha256);
    entries.sort();
    return entries;
}

// Whether the trusted record lists each program with what the file holds now.
QString recordMismatch(const QString& dir)
{
    // Empty when each payload program is listed with the digest of its current bytes; otherwise
    // names the first line not found and shows the record.
    const QStringList entries = trustedRecord(dir);
    for (const QString& program : kPrograms) {
        const QString expected = program + ' ' + QString::fromLatin1(sha256Hex(fileBytes(dir + '/' + program)));
        if (!entries.contains(expected))
            return "no entry \"" + expected + "\" in:\n" + entries.join('\n');
    }
    return QString();
}

// While one run holds the directory, a second one into it, however the path is spelt, is refused
// before it writes anything; once the first has ended the second goes through.
void TestInstallationManager::secondRunIntoOneDirectoryIsRefused()
{
    prepareHome();
    const QString dir = installDir();
    const QString alias = m_home + "/alias";
    QVERIFY(QDir().mkpath(dir));
    // alias is a link to the directory, a second spelling of the same path.
    QVERIFY(QFile::link(dir, alias));
    InstallationManager first;
    configure(first, dir, false, false, false);
    const auto probe = useHeldSource(first);
    // Releases the first run's hold even if a check fails, so the manager's destruction does not
    // wait on a held worker.
    const auto releaseHold = qScopeGuard([&probe] { probe->hold.release(); });
    Recording firstRecording;
    record(&first, this, &firstRecording);
    QVERIFY(first.startInstallation());
    // The first run holds the lock and waits in initialize.
    QVERIFY(probe->blocked.tryAcquire(1, 30000));

    InstallationManager second;
    // Through the link, with a trailing slash and with every option on, to show that none of them
    // takes effect.
    configure(second, alias + "/", true, true, true);
    Recording secondRecording;
    record(&second, this, &secondRecording);
    runToEnd(second, secondRecording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!secondRecording.success);
    // The refusal names the path as configured and comes right after the report at 5.
    QCOMPARE(secondRecording.result, QString(kBusy).arg(alias + "/"));
    QCOMPARE(secondRecording.percentageText(), QStringLiteral("0,5"));
    // Only the first run's lock file is in the directory: nothing of the second was written.
    QCOMPARE(tree(dir), QStringList{".brackmoor-install.lock"});
    QVERIFY(!fileBytes(m_home + "/.bashrc").contains("Brackmoor"));

    probe->hold.release();
    QTRY_COMPARE_WITH_TIMEOUT(firstRecording.completed, 1, 60000);
    waitForWorkerEnd(first);
    QVERIFY2(firstRecording.success, qPrintable(firstRecording.result));
    // The lock file is removed when its run ends.
    QVERIFY2(!QFileInfo::exists(dir + "/.brackmoor-install.lock"), "the lock outlived its run");
    QCOMPARE(fileBytes(dir + "/bkmr"), QByteArray("content of bkmr"));
    const QString afterFirst = recordMismatch(dir);
    QVERIFY2(afterFirst.isEmpty(), qPrintable(afterFirst));

    // The same manager runs again and now goes through.
    runToEnd(second, secondRecording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(secondRecording.success, qPrintable(secondRecording.result));
    QCOMPARE(fileBytes(dir + "/bkmr"), payload("bkmr"));
    const QString afterSecond = recordMismatch(dir);
    QVERIFY2(afterSecond.isEmpty(), qPrintable(afterSecond));
}

// Two installers started into one directory at the same moment, round after round: each run ends
// installed or refused, and the record always lists what is installed, so that uninstall finds it.
void TestInstallationManager::concurrentRunsKeepTheRecord()
{
    prepareHome();
    const QString dir = installDir();
    FakePlan plan;
    plan.files = kPrograms;
    // Twelve rounds of two fresh managers with identical FakeSource plans, started one right after
    // the other.
    for (int round = 1; round <= 12; ++round) {
        InstallationManager one;
        InstallationManager two;
        for (InstallationManager* manager : {&one, &two}) {
            configure(*manager, dir, false, false, false);
            manager->setDataSourceFactory(fakeFactory(plan, std::make_shared<FakeProbe>()));
        }
        Recording first;
        Recording second;
        record(&one, this, &first);
        record(&two, this, &second);
        QVERIFY(one.startInstallation());
        QVERIFY(two.startInstallation());
        QTRY_VERIFY_WITH_TIMEOUT(first.completed == 1 && second.completed == 1, 60000);
        waitForWorkerEnd(one);
        waitForWorkerEnd(two);
        const QString where = QStringLiteral("round %1: ").arg(round);
        for (const Recording* recording : {&first, &second})
            QVERIFY2(recording->success || recording->result == QString(kBusy).arg(dir),
                     qPrintable(where + recording->result));
        // At least one run of each round installed.
        QVERIFY2(first.success || second.success, qPrintable(where + "neither run installed"));
        // Both plans write the same bytes, so whichever run installed last, the record must match
        // the files.
        const QString mismatch = recordMismatch(dir);
        QVERIFY2(mismatch.isEmpty(), qPrintable(where + mismatch));
    }
    // No lock file survives the rounds.
    QVERIFY(!QFileInfo::exists(dir + "/.brackmoor-install.lock"));
}

void TestInstallationManager::lockFileIsNeverFollowed_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a link to a missing file") << QStringLiteral("link to missing")
                                              << QStringLiteral("it is a symbolic link");
    QTest::newRow("a link to a file of the user's") << QStringLiteral("link to file")
                                                    << QStringLiteral("it is a symbolic link");
    QTest::newRow("a FIFO") << QStringLiteral("fifo") << QStringLiteral("it is a FIFO");
    QTest::newRow("a directory") << QStringLiteral("directory") << QStringLiteral("it is a directory");
}

// Whatever stands under the lock file's name and is no regular file is refused, never followed or
// waited on: the run fails before it writes anything, and says which file is wrong and why.
void TestInstallationManager::lockFileIsNeverFollowed()
{
    QFETCH(QString, planted);
    QFETCH(QString, reason);
    prepareHome();
    const QString dir = installDir();
    const QString lock = dir + "/.brackmoor-install.lock";
    // Target of the link rows; for the missing-target row it must still not exist afterwards, so
    // the run did not create a file through the link.
    const QString target = m_home + "/elsewhere/notes.txt";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(m_home + "/elsewhere"));
    if (planted == "link to file")
        QVERIFY(writeFileWithParents(target, "the user's notes\n"));
    if (planted == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
    else if (planted == "directory")
        QVERIFY(QDir().mkpath(lock + "/inside"));
    else
        QVERIFY(QFile::link(target, lock));
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!recording.success);
    QCOMPARE(recording.result, QString(kLockRefused).arg(lock, reason));
    // Refused right after the report at 5, before any data source.
    QCOMPARE(recording.percentageText(), QStringLiteral("0,5"));
    // The planted entry stays as it was, a directory together with its contents.
    const QStringList left = planted == "directory"
                                 ? QStringList{".brackmoor-install.lock/", ".brackmoor-install.lock/inside/"}
                                 : QStringList{".brackmoor-install.lock"};
    QCOMPARE(tree(dir), left);
    if (planted == "link to file")
        QCOMPARE(fileBytes(target), QByteArray("the user's notes\n"));
    else
        QVERIFY(!QFileInfo::exists(target));
}

void TestInstallationManager::unopenableLockFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // %1: the lock file
    // arg with two values fills %1 and %2 in one pass, so the "%1" inserted here survives as the
    // placeholder for the lock path.
    const QString denied = QString(kLockRefused).arg("%1", "it cannot be opened (Permission denied)");
    QTest::newRow("the owner's lock file at mode 000") << QStringLiteral("own, mode 000") << denied;
    QTest::newRow("another user's lock file at mode 0600") << QStringLiteral("other's, mode 0600") << denied;
    // Nothing of the run can land there, so it goes on without the lock and fails at the copy.
    QTest::newRow("another user's directory without a lock file")
        << QStringLiteral("other's directory") << QStringLiteral("Failed to extract installation files.");
}

// A lock file that exists but cannot be opened refuses the run and names the file; only a
// directory that takes no new file lets the run go on without its lock. Refusals are seen by an
// unprivileged user only: root opens every file.
void TestInstallationManager::unopenableLockFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    const bool othersDir = kind.startsWith("other's");
    // As root, opening never fails, so the row prepares another user's files here and reruns
    // itself as nobody.
    if (geteuid() == 0) {
        // The other user is root: its directory, or its file in nobody's directory, made here.
        QTemporaryDir shared(m_scratchBase + "/tst_installationmanager-shared-XXXXXX");
        QVERIFY(shared.isValid());
        // 0755 lets nobody enter the shared directory but not write there.
        QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 0755), 0);
        const QString dir = shared.path() + "/Brackmoor";
        QVERIFY(QDir().mkpath(dir));
        // The lock is root's file at 0600, inside a directory owned by nobody.
        if (kind == "other's, mode 0600") {
            QVERIFY(writeFileWithParents(dir + "/.brackmoor-install.lock", ""));
            QCOMPARE(::chmod(QFile::encodeName(dir + "/.brackmoor-install.lock").constData(), 0600), 0);
            const passwd* nobody = getpwnam("nobody");
            QVERIFY(nobody);
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        qputenv("TST_SHARED_INSTALL_DIR", QFile::encodeName(dir));
        // The helper makes the child's own directories below TMPDIR, which nobody must reach.
        qputenv("TMPDIR", QFile::encodeName(m_scratchBase));
        const bool passed = testsupport::runCurrentRowAsNobody();
        qunsetenv("TST_SHARED_INSTALL_DIR");
        QVERIFY(passed);
        // Afterwards only the planted lock file is there, or nothing at all.
        QCOMPARE(tree(dir), kind == "other's, mode 0600" ? QStringList{".brackmoor-install.lock"} : QStringList());
        return;
    }
    prepareHome();
    const QString dir = othersDir ? QFile::decodeName(qgetenv("TST_SHARED_INSTALL_DIR")) : installDir();
    QVERIFY(!dir.isEmpty());
    const QString lock = dir + "/.brackmoor-install.lock";
    // A lock file of the row's own user that nobody may open: mode 0.
    if (kind == "own, mode 000") {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeFileWithParents(lock, ""));
        QCOMPARE(::chmod(QFile::encodeName(lock).constData(), 0), 0);
    }
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!recording.success);
    QCOMPARE(recording.result, message.arg(lock));
    if (kind == "other's directory") {
        // Without a writable directory the run goes on without a lock, logs that once and fails
        // when copying, after extraction reached 40.
        QVERIFY2(countLines("The installation directory takes no new file; going on without its lock:") == 1,
                 qPrintable(logLines().join('\n')));
        QCOMPARE(recording.percentageText(), QStringLiteral("0,5,10,20,28,32,36,40"));
    } else {
        QCOMPARE(recording.percentageText(), QStringLiteral("0,5"));
        // Refused at 5, and the lock file stays.
        QCOMPARE(tree(dir), QStringList{".brackmoor-install.lock"});
    }
}

// A cancelled run's worker stuck inside a step still reads the configuration; a change made
// meanwhile must wait until that worker has ended, and a new start is refused at once, not after a
// wait that freezes the caller.
void TestInstallationManager::configurationWaitsForCancelledWorker()
{
    prepareHome();
    const QString dir = installDir();
    const QString next = m_scratch->path() + QStringLiteral("/next");
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    // The package path the held run reads in its initialize.
    manager.setUpgradePackagePath(QStringLiteral("/first/package.zip"));
    const auto probe = useHeldSource(manager);
    // A failing check must not leave the worker held, the manager waits for it when it goes; a
    // permit beyond the test's own is harmless.
    const auto releaseHold = qScopeGuard([&probe] { probe->hold.release(); });
    Recording recording;
    record(&manager, this, &recording);
    // Counts stopped signals, which may come only once the cancelled worker has ended.
    QSignalSpy stopped(&manager, &InstallationManager::stopped);
    cancelHeldRun(manager, recording, [&probe] { return probe->blocked.tryAcquire(1, 30000); });
    if (QTest::currentTestFailed())
        return;

    // Changes made while the cancelled worker still runs; installDir() keeps reporting the old
    // directory.
    manager.setInstallDir(next);
    manager.setUpgradePackagePath(QStringLiteral("/second/package.zip"));
    manager.setDataSourceFactory({});
    QCOMPARE(manager.installDir(), dir);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!manager.startInstallation());
    // The refusal comes at once, well under half a second, instead of waiting for the worker.
    QVERIFY2(clock.elapsed() < 500, qPrintable(QStringLiteral("refused after %1 ms").arg(clock.elapsed())));

    QCOMPARE(stopped.count(), 0);
    QVERIFY(manager.isStopping());

    // Lets the held worker leave initialize and end.
    probe->hold.release();
    // stopped arrives once the worker has ended, and the manager no longer calls itself stopping.
    QVERIFY(stopped.wait(30000));
    QVERIFY(!manager.isStopping());
    waitForWorkerEnd(manager);
    // The worker went on with the path of its own run.
    QCOMPARE(probe->initializedWith, QStringLiteral("/first/package.zip"));
    QTest::qWait(20);
    // The cancellation's completion stays the only one: the worker's own ending adds none.
    QCOMPARE(recording.completed, 1);
    QCOMPARE(stopped.count(), 1);

    // Once it has ended, the configuration changes again and a run starts with it.
    manager.setInstallDir(next);
    manager.setDataSourceFactory({});
    // Set again after the worker has ended, the new directory is taken.
    QCOMPARE(manager.installDir(), next);
    Recording second;
    record(&manager, this, &second);
    runToEnd(manager, second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(second.success, qPrintable(second.result));
    QCOMPARE(fileBytes(next + QStringLiteral("/bkmr")), payload("bkmr"));
    // A run that ends on its own was never stopping.
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!manager.isStopping());
}

// Expands to a main() that runs the tests without a GUI; the moc include that follows provides the
// Q_OBJECT code of the class.
QTEST_GUILESS_MAIN(TestInstallationManager)
#include "tst_installationmanager.moc"

// A package entry "..\0x/..\0x/home/.bashrc" is ".." twice for the system: from the source's
// temporary directory it would reach the user's start-up file.
void TestInstallationManager::nameThatIsNoText()
{
    prepareHome();
    const QByteArray bashrc = fileBytes(m_home + "/.bashrc");
    // An installed 1.2.3 against the package's 1.2.4 makes the run an upgrade from the package.
    QVERIFY(writeFileWithParents(m_home + "/.config/Brackmoor.ini", "[General]\nSVersion=1.2.3\n"));
    const QString root = m_scratch->path() + "/package";
    QVERIFY(writeFileWithParents(root + "/release.ini", "[Version]\nNumber=1.2.4\n"));
    QVERIFY(writeFileWithParents(root + "/bkmr", "new bkmr\n"));
    QVERIFY(writeFileWithParents(root + "/..Zx/..Zx/home/.bashrc", "replaced\n"));
    const QString package = m_home + "/package.zip";
    // -D: no entries of their own for the directories, only the file's name holds them.
    const ToolResult zip = runTool("zip", {"-q", "-r", "-D", package, "."}, {}, root);
    QVERIFY2(zip.exitCode == 0, zip.output.constData());
    QByteArray bytes = fileBytes(package);
    // The path holds the five-byte text twice, and a zip stores each name in its local header and
    // in its central directory entry: 2 × 2 = 4.
    QCOMPARE(bytes.count("..Zx/"), 4);
    // The replacement has the same five-byte length, so every offset and size in the archive stays
    // valid.
    QVERIFY(writeFileWithParents(package, bytes.replace("..Zx/", QByteArray("..\0x/", 5))));

    const QString dir = installDir();
    InstallationManager manager;
    configure(manager, dir, false, false, false);
    manager.setUpgradeMode(true);
    manager.setUpgradePackagePath(package);
    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;

    // The run fails, .bashrc keeps its bytes, and not even bkmr is installed.
    QVERIFY2(!recording.success, qPrintable(recording.result));
    QCOMPARE(fileBytes(m_home + "/.bashrc"), bashrc);
    QVERIFY(!QFileInfo::exists(dir + "/bkmr"));
}

// Which directory gets a name that is not UTF-8 in directoryNameThatIsNoText; the last member
// instead installs into a name that is UTF-8 text.
enum class NoText { Home, DataHome, ConfigHome, DesktopDirectory, InstallDirectory, InstallDirectoryOfU_FFFD };

void TestInstallationManager::directoryNameThatIsNoText_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<bool>("desktopShortcut");
    QTest::addColumn<QString>("refusal"); // %1: the name as text; empty: the run succeeds
    const QString user = QStringLiteral(
        "Brackmoor cannot be installed: the name of %1, \"%2\", is not UTF-8 text. The installer would write to "
        "another directory instead, so it has installed nothing. Please use a directory whose name is UTF-8 text.");
    // The message is filled in two steps: here the directory's description and a fresh "%1", later
    // the name as Qt shows it.
    QTest::newRow("home") << int(NoText::Home) << false << user.arg("your home directory", "%1");
    QTest::newRow("data home") << int(NoText::DataHome) << false
                               << user.arg("the directory that XDG_DATA_HOME names", "%1");
    QTest::newRow("config home, with the desktop shortcut") << int(NoText::ConfigHome) << true
                                                            << user.arg("the directory that XDG_CONFIG_HOME names", "%1");
    // Only the desktop shortcut is found through it.
    QTest::newRow("config home, no desktop shortcut") << int(NoText::ConfigHome) << false << QString();
    QTest::newRow("desktop directory, with the desktop shortcut")
        << int(NoText::DesktopDirectory) << true << user.arg("your desktop directory", "%1");
    // With the shortcut off the desktop directory is never looked up, so the run succeeds.
    QTest::newRow("desktop directory, no desktop shortcut") << int(NoText::DesktopDirectory) << false << QString();
    QTest::newRow("installation directory")
        << int(NoText::InstallDirectory) << false
        << QStringLiteral("Brackmoor cannot be installed into \"%1\": a directory on that path has a name that is not "
                          "UTF-8 text, and the installer would create another directory in its place. Please choose a "
                          "directory whose name is UTF-8 text.");
    // A name that holds U+FFFD as UTF-8 text is a name like any other.
    QTest::newRow("installation directory named with U+FFFD") << int(NoText::InstallDirectoryOfU_FFFD) << false
                                                              << QString();
}

// Qt holds paths as text: a directory whose name is no UTF-8 (a Latin-1 byte 0xff) would become
// another one beside it, made up by the installer, that gets everything while the real one gets
// nothing. The run refuses before it writes anything, and says which directory it is.
void TestInstallationManager::directoryNameThatIsNoText()
{
    QFETCH(int, which);
    QFETCH(bool, desktopShortcut);
    QFETCH(QString, refusal);
    const NoText kind = NoText(which);
    prepareHome();
    const QByteArray scratch = QFile::encodeName(m_scratch->path());
    // A directory name in raw bytes that are not UTF-8, made with mkdir directly since a QString
    // path cannot spell it.
    const QByteArray latin1 = scratch + "/caf\xe9 \xff";
    // The name the U+FFFD row installs into; its bytes are valid UTF-8.
    const QByteArray madeUp = scratch + "/caf\xef\xbf\xbd \xef\xbf\xbd";
    QVERIFY(::mkdir(latin1.constData(), 0755) == 0);
    // The scratch directory's own removal goes by text and would miss it.
    const auto removeLatin1 = qScopeGuard([&latin1] { testsupport::removeTreeOfBytes(latin1); });
    QString dir = installDir();
    QString shown = QFile::decodeName(latin1);
    switch (kind) {
    case NoText::Home:
        // Written under a text name first, then moved into the byte-named directory with
        // rename(2), which takes bytes.
        QVERIFY(testsupport::writeFile(QFile::decodeName(scratch) + "/bashrc", "# the user's own lines\n"));
        QVERIFY(::rename((scratch + "/bashrc").constData(), (latin1 + "/.bashrc").constData()) == 0);
        qputenv("HOME", latin1);
        // The XDG directories are unset, so they default to places below HOME.
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        // The installation goes outside the home, so only the home's name is at fault.
        dir = m_scratch->path() + "/installed";
        break;
    case NoText::DataHome:
        qputenv("XDG_DATA_HOME", latin1);
        break;
    case NoText::ConfigHome:
        qputenv("XDG_CONFIG_HOME", latin1);
        break;
    case NoText::DesktopDirectory:
        // user-dirs.dirs names a desktop directory below $HOME whose name is raw bytes.
        QVERIFY(writeFileWithParents(m_home + "/.config/user-dirs.dirs",
                                     "XDG_DESKTOP_DIR=\"$HOME/caf\xe9 \xff\"\n"));
        shown = m_home + QFile::decodeName("/caf\xe9 \xff");
        break;
    case NoText::InstallDirectory:
        dir = QFile::decodeName(latin1 + "/Brackmoor");
        shown = dir;
        break;
    case NoText::InstallDirectoryOfU_FFFD:
        QVERIFY(::mkdir(madeUp.constData(), 0755) == 0);
        dir = QFile::decodeName(madeUp + "/Brackmoor");
        break;
    }
    // Every entry below the scratch tree, by bytes; the run may change none of it.
    const QList<QByteArray> before = testsupport::treeOfBytes(scratch);

    InstallationManager manager;
    configure(manager, dir, desktopShortcut, true, true);
    Recording recording;
    record(&manager, this, &recording);
    runToEnd(manager, recording);
    if (QTest::currentTestFailed())
        return;
    if (refusal.isEmpty()) {
        QVERIFY2(recording.success, qPrintable(recording.result));
        QCOMPARE(fileBytes(dir + "/bkmr"), payload("bkmr"));
        return;
    }
    // The result names the directory as Qt shows it.
    QCOMPARE(recording.result, refusal.arg(shown));
    QCOMPARE(recording.percentageText(), QStringLiteral("0,5"));
    // Nothing anywhere: not in the real directory, not in one made up beside it, not below the home.
    QCOMPARE(testsupport::treeOfBytes(scratch), before);
}

void TestInstallationManager::directorySwappedDuringCopy_data()
{
    QTest::addColumn<bool>("walk"); // the component walk of kernels without openat2
    QTest::newRow("resolved by the kernel") << false;
    QTest::newRow("walked component by component") << true;
}

// A writer in the installation directory swaps a subdirectory with a link out of it, again and
// again, while the payload is copied into that subdirectory. The copy may fail; nothing it writes,
// a temporary included, ever lands where the link leads.
void TestInstallationManager::directorySwappedDuringCopy()
{
    QFETCH(bool, walk);
    // Makes the installer walk the path component by component instead of having the kernel
    // resolve it in one call.
    if (walk)
        qputenv("BRACKMOOR_TEST_NO_OPENAT2", "1");
    // Unset after the row in either case.
    const auto restore = qScopeGuard([] { qunsetenv("BRACKMOOR_TEST_NO_OPENAT2"); });
    const QString outside = m_scratch->path() + "/outside";
    QVERIFY(QDir().mkpath(outside));
    FakePlan plan;
    // Eighty files, half in plugins and half in plugins/sub, so the copy spends time inside the
    // swapped directory.
    for (int i = 0; i < 40; ++i)
        plan.files << QStringLiteral("plugins/p%1").arg(i) << QStringLiteral("plugins/sub/file%1").arg(i);
    // The writer starts once the names have been looked at, while the payload is being extracted.
    class StartingSource : public FakeSource {
    public:
        StartingSource(const FakePlan& plan, std::atomic<bool>* started)
            : FakeSource(plan, std::make_shared<FakeProbe>()), m_started(started)
        {
        }
        // Marks extraction as begun on every call; the first one starts the swapper.
        bool extractFile(const QString& relativePath, const QString& destPath) override
        {
            *m_started = true;
            return FakeSource::extractFile(relativePath, destPath);
        }

    private:
        std::atomic<bool>* m_started;
    };

    int failedRounds = 0;
    for (int round = 0; round < 20; ++round) {
        // A fresh directory for each round, holding plugins/sub and a link called swap that leads
        // outside.
        const QString dir = installDir(QStringLiteral("round%1").arg(round));
        QVERIFY(QDir().mkpath(dir + "/plugins/sub"));
        QVERIFY(QFile::link(outside, dir + "/swap"));
        const QByteArray plugins = QFile::encodeName(dir + "/plugins");
        const QByteArray swap = QFile::encodeName(dir + "/swap");
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        // Waits until extraction has begun, then keeps exchanging the names plugins and swap with
        // renameat2 RENAME_EXCHANGE, an atomic exchange of the two entries, until told to stop.
        std::unique_ptr<QThread> swapper(QThread::create([&] {
            while (!started && !stop)
                QThread::yieldCurrentThread();
            while (!stop)
                ::renameat2(AT_FDCWD, plugins.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
        }));
        swapper->start();

        StepAccess manager;
        manager.setInstallDir(dir);
        StartingSource source(plan, &started);
        const bool ok = manager.extractFilesFromDataSource(&source);
        // The swapper is stopped and joined before the round's locals it captures go out of scope.
        stop = true;
        swapper->wait();
        // A failing round is allowed; only a write outside is not.
        failedRounds += ok ? 0 : 1;
        QVERIFY2(tree(outside).isEmpty(),
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(tree(outside).join(' '))));
    }
    // Logs how many rounds failed, for information only.
    qInfo() << "rounds that failed:" << failedRounds << "of 20";
    QCOMPARE(tempEntries(), QStringList());
}
