// The installation's extraction step against cp of the same files, each the first and only thing
// a fresh process does, on a payload of the product's real sizes (random bytes that no compression
// shrinks, so stored as they are).
//
// - The step: extraction_step, a program with the payload compiled in as the installer has it,
//   started afresh for every round. Its clock runs from the step's call to the end of the sync
//   that the run makes before it reports success; it also reports the halves of the step.
// - The baseline: "cp -r" of a directory holding the same four files into a fresh directory,
//   followed by "sync -f" of that file system (what the step's sync is), from cp's start to
//   sync's exit.
//
// Both start warm: the step's program and cp's sources are read once before the rounds, so both
// find the payload's bytes in the page cache; the step's process has never mapped them, as an
// installer that has just started has not. Each round starts on a file system with nothing left to
// write back, and the sides alternate which goes first. A check round before the timed ones
// compares what each side wrote with the payload. Prints the medians, the ratio and the step's
// peak memory.
//
//   extraction_bench [--rounds N] [--work DIR] [--temp DIR] [--step PROGRAM]
//
// The step's temporary directory lies beside the copies unless --temp names another place: on
// another file system (a /tmp in memory) the copy into place is a copy, not a second name.
// --step times another build of the step's program against the same payload.

#include "spawnprogram.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The four programs and their sizes in the product build the installer carries.
const struct {
    const char* name;
    qint64 size;
} kPayload[] = {{"Brackmoor", 24752944}, {"bkmr", 2610560}, {"libnautilus_ext.so", 1646712}, {"uninstall", 22693088}};

const QString kPayloadDir = QStringLiteral(BRACKMOOR_BENCH_PAYLOAD_DIR);

// Runs a program directly (no shell, no Qt process machinery) and tells whether it exited with 0;
// with output set, what it printed on its standard output.
bool runProgram(const QString& path, const QStringList& arguments, QByteArray* output = nullptr)
{
    int pipeFds[2] = {-1, -1};
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = spawnProgram(path, arguments, pipeFds[1]);
    if (output) {
        ::close(pipeFds[1]);
        char buffer[4096];
        for (ssize_t n; pid > 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            output->append(buffer, int(n));
        ::close(pipeFds[0]);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads a file once, so that its pages are in the page cache.
bool readOnce(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (file.read(buffer.data(), buffer.size()) > 0) {
    }
    return true;
}

bool sameBytes(const QString& a, const QString& b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

// Writes back whatever the file system of path still holds, so that a round does not pay for the
// one before it.
void settle(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const char* label, const std::vector<double>& ms)
{
    std::printf("  %-46s median %7.1f ms  (min %.1f, max %.1f)\n", label, median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

// "key=value" pairs of the step program's line.
QHash<QByteArray, double> figuresOf(const QByteArray& line)
{
    QHash<QByteArray, double> figures;
    for (const QByteArray& pair : line.trimmed().split(' ')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0)
            figures.insert(pair.left(eq), pair.mid(eq + 1).toDouble());
    }
    return figures;
}

class Bench {
public:
    Bench(QString work, QString stepProgram)
        : m_work(std::move(work))
        , m_step(std::move(stepProgram))
        , m_cp(QStandardPaths::findExecutable(QStringLiteral("cp")))
        , m_sync(QStandardPaths::findExecutable(QStringLiteral("sync")))
    {
    }

    bool ready() const { return !m_cp.isEmpty() && !m_sync.isEmpty(); }

    // The step into dest; its own figures, and the whole process's time as seen from here.
    bool runStep(const QString& dest, QHash<QByteArray, double>* figures, double* processMs) const
    {
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        const bool ok = runProgram(m_step, {dest}, &output);
        *processMs = clock.nsecsElapsed() / 1e6;
        *figures = figuresOf(output);
        return ok && figures->contains("total_ms");
    }

    bool runCp(const QString& dest, double* cpMs, double* syncMs) const
    {
        QElapsedTimer clock;
        clock.start();
        if (!runProgram(m_cp, {QStringLiteral("-r"), QStringLiteral("--"), kPayloadDir, dest}))
            return false;
        *cpMs = clock.nsecsElapsed() / 1e6;
        if (!runProgram(m_sync, {QStringLiteral("-f"), dest}))
            return false;
        *syncMs = clock.nsecsElapsed() / 1e6 - *cpMs;
        return true;
    }

    // One untimed round of each, compared with the payload.
    bool check() const
    {
        const QString stepDest = m_work + QStringLiteral("/check-step");
        const QString cpDest = m_work + QStringLiteral("/check-cp");
        QHash<QByteArray, double> figures;
        double ignored = 0, ignoredToo = 0;
        if (!runStep(stepDest, &figures, &ignored) || !runCp(cpDest, &ignored, &ignoredToo)) {
            std::fprintf(stderr, "the check round failed\n");
            return false;
        }
        for (const auto& file : kPayload) {
            const QString source = kPayloadDir + QLatin1Char('/') + QLatin1String(file.name);
            for (const QString& dest : {stepDest, cpDest}) {
                if (!sameBytes(source, dest + QLatin1Char('/') + QLatin1String(file.name))) {
                    std::fprintf(stderr, "%s/%s differs from the payload\n", qPrintable(dest), file.name);
                    return false;
                }
            }
        }
        QDir(stepDest).removeRecursively();
        QDir(cpDest).removeRecursively();
        return true;
    }

    QString m_work;
    QString m_step;
    QString m_cp;
    QString m_sync;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("extraction_bench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The extraction step in a fresh process against cp -r and sync"));
    parser.addHelpOption();
    const QCommandLineOption roundsOption("rounds", "Timed rounds of each side (default 9).", "n", "9");
    const QCommandLineOption workOption("work", "Directory for the copies (default: a new one in the "
                                                "temporary directory).", "dir");
    const QCommandLineOption stepOption("step", "The step's program (default: the one built beside this bench).",
                                        "program", QStringLiteral(BRACKMOOR_BENCH_STEP_PROGRAM));
    const QCommandLineOption tempOption("temp", "Where the step's temporary directory goes (default: beside the "
                                                "copies, on their file system).", "dir");
    parser.addOptions({roundsOption, workOption, stepOption, tempOption});
    parser.process(app);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());

    qint64 totalBytes = 0;
    for (const auto& file : kPayload) {
        const QString path = kPayloadDir + QLatin1Char('/') + QLatin1String(file.name);
        if (QFileInfo(path).size() != file.size) {
            std::fprintf(stderr, "the bench payload lacks %s of %lld bytes\n", qPrintable(path),
                         static_cast<long long>(file.size));
            return 1;
        }
        totalBytes += file.size;
    }

    QTemporaryDir scratch(parser.isSet(workOption) ? parser.value(workOption) + QStringLiteral("/bench-XXXXXX")
                                                   : QDir::tempPath() + QStringLiteral("/extraction_bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create the work directory\n");
        return 1;
    }
    const QString work = scratch.path();
    // The step's own temporary directory goes where the copies go unless asked otherwise, so both
    // sides use one file system, as they do where /tmp and the home directory share one.
    QTemporaryDir stepTemp(parser.isSet(tempOption) ? parser.value(tempOption) + QStringLiteral("/bench-tmp-XXXXXX")
                                                    : work + QStringLiteral("/tmp-XXXXXX"));
    if (!stepTemp.isValid()) {
        std::fprintf(stderr, "cannot create the step's temporary directory\n");
        return 1;
    }
    qputenv("TMPDIR", QFile::encodeName(stepTemp.path()));

    const QString stepProgram = parser.value(stepOption);
    Bench bench(work, stepProgram);
    if (!bench.ready()) {
        std::fprintf(stderr, "cp and sync are needed\n");
        return 1;
    }
    bool warm = readOnce(stepProgram);
    for (const auto& file : kPayload)
        warm = warm && readOnce(kPayloadDir + QLatin1Char('/') + QLatin1String(file.name));
    if (!warm || !bench.check())
        return 1;

    std::printf("payload: %lld bytes in %zu files; %d rounds of each side, a fresh process each, medians\n",
                static_cast<long long>(totalBytes), std::size(kPayload), rounds);
    std::vector<double> stepMs, extractMs, placeMs, recordMs, stepSyncMs, processMs;
    std::vector<double> cpMs, cpSyncMs, cpTotalMs;
    double peakKb = 0, anonKb = 0, fileKb = 0;
    for (int round = 0; round < rounds; ++round) {
        const QString stepDest = work + QStringLiteral("/step-%1").arg(round);
        const QString cpDest = work + QStringLiteral("/cp-%1").arg(round);
        // Alternating keeps either side from always running on what the other left behind.
        for (int side = 0; side < 2; ++side) {
            settle(work);
            if ((side == 0) == (round % 2 == 0)) {
                QHash<QByteArray, double> f;
                double ms = 0;
                if (!bench.runStep(stepDest, &f, &ms)) {
                    std::fprintf(stderr, "the step failed\n");
                    return 1;
                }
                stepMs.push_back(f.value("total_ms"));
                extractMs.push_back(f.value("extract_ms"));
                placeMs.push_back(f.value("place_ms"));
                recordMs.push_back(f.value("record_ms"));
                stepSyncMs.push_back(f.value("sync_ms"));
                processMs.push_back(ms);
                peakKb = std::max(peakKb, f.value("peak_kb"));
                anonKb = std::max(anonKb, f.value("anon_kb"));
                fileKb = std::max(fileKb, f.value("file_kb"));
            } else {
                double copy = 0, sync = 0;
                if (!bench.runCp(cpDest, &copy, &sync)) {
                    std::fprintf(stderr, "cp failed\n");
                    return 1;
                }
                cpMs.push_back(copy);
                cpSyncMs.push_back(sync);
                cpTotalMs.push_back(copy + sync);
            }
        }
        QDir(stepDest).removeRecursively();
        QDir(cpDest).removeRecursively();
    }

    std::printf("extraction step (from its call to its files synced):\n");
    print("step, to its files synced", stepMs);
    print("  into the temporary directory (25-40 %)", extractMs);
    print("  into place (50-70 %)", placeMs);
    print("  install record and temporary directory gone", recordMs);
    print("  sync", stepSyncMs);
    print("the step's whole process, from outside", processMs);
    std::printf("cp -r of the same files, then sync -f:\n");
    print("cp -r and sync -f", cpTotalMs);
    print("  cp -r", cpMs);
    print("  sync -f", cpSyncMs);
    std::printf("  ratio step/cp, both to their files synced: %.2f (target: at most 1.50)\n",
                median(stepMs) / median(cpTotalMs));
    std::vector<double> stepUnsynced;
    for (size_t i = 0; i < stepMs.size(); ++i)
        stepUnsynced.push_back(stepMs[i] - stepSyncMs[i]);
    std::printf("  ratio before the syncs, step/cp -r: %.2f\n", median(stepUnsynced) / median(cpMs));
    std::printf("  step's peak memory: %.1f MB resident at most; at its end %.1f MB anonymous, %.1f MB file "
                "pages (the mapped payload among them)\n",
                peakKb / 1024, anonKb / 1024, fileKb / 1024);
    return 0;
}
