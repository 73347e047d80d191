// The upgrade package's ZIP reader against "unzip -o -q" of the same archive, on three shapes of
// package: a few large deflated programs (half of their bytes compressible, as machine code is), a
// source tree of ten thousand small files in 300 directories, and one stored entry of 200 MB. Each
// shape is timed two ways, several rounds each, alternating which side goes first, with the archive
// in the page cache for both:
// - unpacking only: the reader in this process against the unzip process;
// - the whole run: a fresh process that builds the upgrade data source, initialises it from the
//   archive and drops it (its temporary directory removed with it), against unzip into a fresh
//   directory followed by "rm -rf" of that directory.
// Prints the medians, their ratio (reader / unzip) and the peak memory of each (at most 16 MiB is
// the reader's goal).
//
//   zipreader_bench [rounds]        rounds default to 7
#include "spawnprogram.h"
#include "upgradepackagedatasource.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <malloc.h>
#include <unistd.h>
#include <sys/wait.h>

namespace {

// Machine code is neither noise nor text: blocks of random bytes between blocks of repeated,
// slightly varied instructions. `noisy` is the share of random blocks.
QByteArray programLike(qsizetype size, double noisy, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, Qt::Uninitialized);
    constexpr qsizetype kBlock = 4096;
    for (qsizetype at = 0; at < size; at += kBlock) {
        const qsizetype n = std::min(kBlock, size - at);
        char* p = out.data() + at;
        if (gen.generateDouble() < noisy) {
            gen.fillRange(reinterpret_cast<quint32*>(p), n / 4);
            for (qsizetype i = n / 4 * 4; i < n; ++i)
                p[i] = char(gen.generate());
        } else {
            const quint32 opcode = gen.generate();
            for (qsizetype i = 0; i < n; ++i)
                p[i] = char((opcode >> ((i % 4) * 8)) + (i % 61 == 0 ? gen.bounded(4) : 0));
        }
    }
    return out;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Shape (a): the large programs of an update, packed deflated.
bool makePrograms(const QString& root)
{
    struct Item {
        const char* name;
        qsizetype size;
    };
    const Item items[] = {{"Brackmoor", 24752944}, {"uninstall", 22693088}, {"bkmr", 2610560}};
    quint32 seed = 1;
    for (const Item& item : items) {
        if (!writeFile(root + QLatin1Char('/') + QLatin1String(item.name), programLike(item.size, 0.5, seed++)))
            return false;
    }
    return writeFile(root + QStringLiteral("/release.ini"), "[Version]\nNumber=2.0.0\n");
}

// Shape (b): a source tree, 10,000 text files of 0.1 to 8 KiB in 300 directories.
bool makeSourceTree(const QString& root)
{
    static const char* const words[] = {"const", "return", "QString", "if", "for", "auto", "std::vector",
                                        "int", "bool", "void", "namespace", "class", "struct", "static",
                                        "nullptr", "true", "false", "size", "path", "entry", "result"};
    constexpr int kDirectories = 300;
    constexpr int kFiles = 10000;
    QRandomGenerator gen(7);
    for (int file = 0; file < kFiles; ++file) {
        const int dir = file % kDirectories;
        const QString dirPath = QStringLiteral("%1/src/module%2/part%3").arg(root).arg(dir / 20).arg(dir % 20);
        const qsizetype size = 100 + qsizetype(gen.bounded(8 * 1024 - 100 + 1));
        QByteArray text;
        while (text.size() < size) {
            text.append(QByteArray(int(gen.bounded(4)) * 4, ' '));
            const int n = 2 + int(gen.bounded(8));
            for (int w = 0; w < n; ++w)
                text.append(words[gen.bounded(int(std::size(words)))]).append(w + 1 < n ? " " : ";\n");
        }
        text.truncate(size);
        if (!writeFile(QStringLiteral("%1/file%2.cpp").arg(dirPath).arg(file / kDirectories), text))
            return false;
    }
    return writeFile(root + QStringLiteral("/release.ini"), "[Version]\nNumber=2.0.0\n");
}

// Shape (c): one large entry that no compression shrinks, stored.
bool makeStored(const QString& root)
{
    return writeFile(root + QStringLiteral("/payload.bin"), programLike(200 * 1000 * 1000, 1.0, 11))
           && writeFile(root + QStringLiteral("/release.ini"), "[Version]\nNumber=2.0.0\n");
}

// Relative path and size of every file, to check both sides unpacked the same.
QStringList inventory(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        out << QStringLiteral("%1 %2").arg(QDir(root).relativeFilePath(it.filePath())).arg(it.fileInfo().size());
    }
    out.sort();
    return out;
}

qint64 statusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void resetPeak()
{
    // Freed heap memory that the allocator kept would hide what the next run allocates anew.
    malloc_trim(0);
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The peak resident size of a running process, or -1 once it is gone.
qint64 childPeakKb(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Runs a program directly (no shell, no Qt process machinery) and tells whether it exited with 0.
// With peakKb it watches the child's own peak resident size while it runs (the kernel's figure for
// a spawned child also counts this process's memory at the spawn), so only untimed runs ask for it.
bool runProgram(const QString& path, const QStringList& arguments, qint64* peakKb = nullptr)
{
    const pid_t pid = spawnProgram(path, arguments);
    if (pid < 0)
        return false;
    int status = 0;
    if (peakKb) {
        *peakKb = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            *peakKb = std::max(*peakKb, childPeakKb(pid));
            usleep(500);
        }
    } else if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runUnzip(const QString& unzip, const QString& archive, const QString& dest, qint64* peakKb = nullptr)
{
    return runProgram(unzip, {QStringLiteral("-o"), QStringLiteral("-q"), archive, QStringLiteral("-d"), dest},
                      peakKb);
}

// The child of a whole run: the data source as an upgrade uses it, from process start to exit.
// Exits with 3 when the reader failed and unzip stood in for it.
int upgradeRun(const QString& archive)
{
    static bool fellBack = false;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        fellBack = fellBack || text.contains(QStringLiteral("尝试使用外部工具"));
    });
    bool ok = false;
    {
        UpgradePackageDataSource source;
        ok = source.initialize(archive);
    }
    return !ok ? 1 : fellBack ? 3 : 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Packs the tree that make() writes into an archive, then times both sides on it.
int measure(const char* shape, const QString& work, const QString& zip, const QString& unzip, int rounds,
            bool (*make)(const QString&), const QStringList& zipOptions)
{
    const QString tree = work + QStringLiteral("/tree");
    const QString archive = work + QStringLiteral("/update.zip");
    QFile::remove(archive);
    if (!make(tree)) {
        std::fprintf(stderr, "could not write the %s\n", shape);
        return 2;
    }
    QProcess packer;
    packer.setWorkingDirectory(tree);
    packer.start(zip, QStringList{QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X")} << zipOptions
                          << archive << QStringLiteral("."));
    if (!packer.waitForFinished(-1) || packer.exitCode() != 0) {
        std::fprintf(stderr, "zip failed\n");
        return 2;
    }
    QDir(tree).removeRecursively();
    const qint64 archiveSize = QFileInfo(archive).size();
    std::printf("== %s: archive %.1f MiB, %d rounds\n", shape, double(archiveSize) / (1024 * 1024), rounds);

    std::vector<double> readerMs;
    std::vector<double> unzipMs;
    qint64 readerPeakKb = 0;
    qint64 unzipPeakKb = 0;
    QStringList readerFiles;
    QStringList unzipFiles;
    // One untimed run of each first, so that both start from the same warm caches.
    for (int round = -1; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool readerTurn = (side == 0) == (round % 2 == 0);
            QTemporaryDir dest(work + QStringLiteral("/out-XXXXXX"));
            QElapsedTimer clock;
            if (readerTurn) {
                resetPeak();
                const qint64 before = statusKb("VmHWM:");
                clock.start();
                const bool ok = UpgradePackageDataSource::extractZipFile(archive, dest.path());
                const double ms = double(clock.nsecsElapsed()) / 1e6;
                readerPeakKb = std::max(readerPeakKb, statusKb("VmHWM:") - before);
                if (!ok) {
                    std::fprintf(stderr, "the reader failed\n");
                    return 1;
                }
                if (round < 0)
                    readerFiles = inventory(dest.path());
                else
                    readerMs.push_back(ms);
            } else {
                clock.start();
                const bool ok = runUnzip(unzip, archive, dest.path());
                const double ms = double(clock.nsecsElapsed()) / 1e6;
                if (!ok) {
                    std::fprintf(stderr, "unzip failed\n");
                    return 1;
                }
                if (round < 0)
                    unzipFiles = inventory(dest.path());
                else
                    unzipMs.push_back(ms);
            }
        }
    }
    if (readerFiles != unzipFiles) {
        std::fprintf(stderr, "the reader and unzip unpacked different files\n");
        return 1;
    }
    {
        QTemporaryDir dest(work + QStringLiteral("/out-XXXXXX"));
        if (!runUnzip(unzip, archive, dest.path(), &unzipPeakKb))
            return 1;
    }

    std::vector<double> runMs;
    std::vector<double> unzipRunMs;
    const QString self = QCoreApplication::applicationFilePath();
    const QString rm = QStandardPaths::findExecutable(QStringLiteral("rm"));
    for (int round = -1; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool readerTurn = (side == 0) == (round % 2 == 0);
            QElapsedTimer clock;
            clock.start();
            bool ok = false;
            if (readerTurn) {
                ok = runProgram(self, {QStringLiteral("--upgrade-run"), archive});
            } else {
                const QString dest = QStringLiteral("%1/run-%2").arg(work).arg(round + 1);
                ok = runUnzip(unzip, archive, dest) && runProgram(rm, {QStringLiteral("-rf"), dest});
            }
            const double ms = double(clock.nsecsElapsed()) / 1e6;
            if (!ok) {
                std::fprintf(stderr, "%s failed its whole run\n", readerTurn ? "the reader" : "unzip");
                return 1;
            }
            if (round >= 0)
                (readerTurn ? runMs : unzipRunMs).push_back(ms);
        }
    }

    const double reader = median(readerMs);
    const double tool = median(unzipMs);
    std::printf("reader: median %.1f ms (min %.1f, max %.1f)\n", reader,
                *std::min_element(readerMs.begin(), readerMs.end()), *std::max_element(readerMs.begin(), readerMs.end()));
    std::printf("unzip:  median %.1f ms (min %.1f, max %.1f)\n", tool,
                *std::min_element(unzipMs.begin(), unzipMs.end()), *std::max_element(unzipMs.begin(), unzipMs.end()));
    std::printf("ratio reader/unzip, unpacking only: %.2f\n", reader / tool);
    const double run = median(runMs);
    const double unzipRun = median(unzipRunMs);
    std::printf("whole run: reader %.1f ms (min %.1f, max %.1f), unzip + rm %.1f ms (min %.1f, max %.1f)\n", run,
                *std::min_element(runMs.begin(), runMs.end()), *std::max_element(runMs.begin(), runMs.end()),
                unzipRun, *std::min_element(unzipRunMs.begin(), unzipRunMs.end()),
                *std::max_element(unzipRunMs.begin(), unzipRunMs.end()));
    std::printf("ratio reader/unzip, whole run: %.2f\n", run / unzipRun);
    std::printf("peak memory: reader +%.1f MiB over its start (goal: at most 16); unzip %.1f MiB\n",
                double(readerPeakKb) / 1024, double(unzipPeakKb) / 1024);
    QFile::remove(archive);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--upgrade-run") == 0)
        return upgradeRun(QString::fromLocal8Bit(argv[2]));
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 7;
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    const QString zip = QStandardPaths::findExecutable(QStringLiteral("zip"));
    if (unzip.isEmpty() || zip.isEmpty()) {
        std::fprintf(stderr, "zip and unzip are needed\n");
        return 2;
    }
    // The reader's warnings would only disturb the timing; a failure shows in its result.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    QTemporaryDir work;
    if (!work.isValid())
        return 2;
    if (const int failed = measure("large programs", work.path(), zip, unzip, rounds, makePrograms,
                                   {QStringLiteral("-6")}))
        return failed;
    if (const int failed = measure("source tree", work.path(), zip, unzip, rounds, makeSourceTree,
                                   {QStringLiteral("-6")}))
        return failed;
    return measure("stored entry of 200 MB", work.path(), zip, unzip, rounds, makeStored, {QStringLiteral("-0")});
}
