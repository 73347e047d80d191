// The installation's extraction step with the compiled-in data source (payload into a temporary
// directory, then put into place with the executable bits set and the install record written)
// against cp of the same four files into a fresh directory, on a payload of the product's real
// sizes. The step's clock runs from its call to its return, past the record written to the removal
// of the temporary directory; cp's from its start to its exit. The payload is a
// resource file made at build time and mapped under ":/packagedata/", as the installer maps the
// resources compiled into it. Prints the medians, their ratio and the peak memory.

#include "installationmanager.h"
#include "installerdatasource.h"
#include "replacefile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace {

// The four programs and their sizes in the product build the installer carries.
const struct {
    const char* name;
    qint64 size;
} kPayload[] = {{"Brackmoor", 24752944}, {"bkmr", 2610560}, {"libnautilus_ext.so", 1646712}, {"uninstall", 22693088}};

const QString kPayloadDir = QStringLiteral(BRACKMOOR_BENCH_PAYLOAD_DIR);

class ExtractionStep : public InstallationManager {
public:
    using InstallationManager::extractFilesFromDataSource;
};

// The mapped payload must be the one of the product's sizes, stored as it is.
bool checkPayload()
{
    for (const auto& file : kPayload) {
        const QResource resource(QStringLiteral(":/packagedata/") + QLatin1String(file.name));
        if (!resource.isValid() || resource.size() != file.size
            || resource.compressionAlgorithm() != QResource::NoCompression
            || QFile(kPayloadDir + QLatin1Char('/') + QLatin1String(file.name)).size() != file.size) {
            std::fprintf(stderr, "the bench payload does not hold %s of %lld bytes, stored\n", file.name,
                         static_cast<long long>(file.size));
            return false;
        }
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// A line of /proc/self/status in megabytes, such as the resident file pages (RssFile): the mapped
// payload is counted in the resident set once it has been read, although the kernel can drop
// those pages at any time.
double statusMegabytes(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// One way of putting the four files into a fresh directory, timing itself into ms (setting up what
// a run has before the step begins is not counted); false when it failed.
using Side = std::function<bool(const QString& dest, double* ms)>;

struct Figures {
    std::vector<double> sideMs;
    std::vector<double> cpMs;
};

class Bench {
public:
    Bench(QString work, int rounds)
        : m_work(std::move(work))
        , m_rounds(rounds)
    {
        for (const auto& file : kPayload)
            m_payloadFiles << kPayloadDir + QLatin1Char('/') + QLatin1String(file.name);
    }

    // Rounds of the side and of cp, in alternating order; false when a round fails or a copy
    // differs from the payload.
    bool measure(const Side& side, Figures* figures)
    {
        double ignored = 0;
        const QString checkSide = m_work + QStringLiteral("/check-side");
        const QString checkCp = m_work + QStringLiteral("/check-cp");
        // One untimed round of each brings the payload into the page cache and checks what both produce.
        if (!time(side, checkSide, &ignored) || !runCp(checkCp, &ignored))
            return false;
        for (const QString& source : std::as_const(m_payloadFiles)) {
            const QString name = QFileInfo(source).fileName();
            if (!sameBytes(source, checkSide + '/' + name) || !sameBytes(source, checkCp + '/' + name)) {
                std::fprintf(stderr, "%s differs from the payload\n", qPrintable(name));
                return false;
            }
        }
        QDir(checkSide).removeRecursively();
        QDir(checkCp).removeRecursively();

        for (int round = 0; round < m_rounds; ++round) {
            const QString sideDest = m_work + QStringLiteral("/side-%1").arg(round);
            const QString cpDest = m_work + QStringLiteral("/cp-%1").arg(round);
            double sideMs = 0, cpMs = 0;
            // Alternating keeps either side from always running on what the other left behind.
            const bool ok = round % 2 ? (runCp(cpDest, &cpMs) && time(side, sideDest, &sideMs))
                                      : (time(side, sideDest, &sideMs) && runCp(cpDest, &cpMs));
            if (!ok)
                return false;
            figures->sideMs.push_back(sideMs);
            figures->cpMs.push_back(cpMs);
            QDir(sideDest).removeRecursively();
            QDir(cpDest).removeRecursively();
        }
        return true;
    }

private:
    static bool time(const Side& side, const QString& dest, double* ms)
    {
        QDir().mkpath(dest);
        return side(dest, ms);
    }

    bool runCp(const QString& dest, double* ms) const
    {
        return time(
            [this](const QString& to, double* elapsed) {
                QElapsedTimer timer;
                timer.start();
                const bool ok = QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("--")} + m_payloadFiles
                                                                            + QStringList{to + QLatin1Char('/')})
                                == 0;
                *elapsed = timer.nsecsElapsed() / 1e6;
                return ok;
            },
            dest, ms);
    }

    QString m_work;
    QStringList m_payloadFiles;
    int m_rounds;
};

void print(const char* label, const std::vector<double>& ms)
{
    std::printf("  %-32s median %7.1f ms  (min %.1f, max %.1f)\n", label, median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("extraction_bench"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Extraction step against cp of the same payload"));
    parser.addHelpOption();
    const QCommandLineOption roundsOption("rounds", "Timed rounds of each side (default 9).", "n", "9");
    const QCommandLineOption workOption("work", "Directory for the copies (default: a new one in the "
                                                "temporary directory).", "dir");
    parser.addOptions({roundsOption, workOption});
    parser.process(app);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());

    if (!QResource::registerResource(QStringLiteral(BRACKMOOR_BENCH_PAYLOAD_RCC))) {
        std::fprintf(stderr, "cannot map the bench payload %s\n", BRACKMOOR_BENCH_PAYLOAD_RCC);
        return 1;
    }
    if (!checkPayload())
        return 1;

    QTemporaryDir scratch(parser.isSet(workOption) ? parser.value(workOption) + QStringLiteral("/bench-XXXXXX")
                                                   : QDir::tempPath() + QStringLiteral("/extraction_bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create the work directory\n");
        return 1;
    }
    const QString work = scratch.path();
    // The step's own temporary directory goes where the copies go, so both sides use one file system.
    QDir().mkpath(work + QStringLiteral("/tmp"));
    qputenv("TMPDIR", QFile::encodeName(work + QStringLiteral("/tmp")));
    // The step's log lines would only add terminal time to one side; warnings still show.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });

    qint64 totalBytes = 0;
    for (const auto& file : kPayload)
        totalBytes += file.size;
    std::printf("payload: %lld bytes in %zu files, mapped under :/packagedata/; %d rounds of each side, medians\n",
                static_cast<long long>(totalBytes), std::size(kPayload), rounds);
    const double peakBefore = peakMegabytes();
    Bench bench(work, rounds);

    // The step as a run performs it, with a new compiled-in source each time as createDataSource makes one.
    Figures step;
    const Side runStep = [](const QString& dest, double* ms) {
        InstallerDataSource source;
        ExtractionStep manager;
        manager.setInstallDir(dest);
        if (!source.initialize(QString()))
            return false;
        QElapsedTimer timer;
        timer.start();
        const bool ok = manager.extractFilesFromDataSource(&source);
        *ms = timer.nsecsElapsed() / 1e6;
        return ok;
    };
    if (!bench.measure(runStep, &step)) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    const double peakStep = peakMegabytes();
    std::printf("extraction step (compiled-in source into the temporary directory, then into place, to the record "
                "written and the temporary directory gone):\n");
    print("extraction step", step.sideMs);
    print("cp of the same files", step.cpMs);
    std::printf("  ratio extraction/cp: %.2f (target: at most 1.50)\n", median(step.sideMs) / median(step.cpMs));
    std::printf("  peak memory: %.1f MB (%.1f MB before the first extraction; %.1f MB of the resident set "
                "are file pages, the mapped payload among them)\n",
                peakStep, peakBefore, statusMegabytes("RssFile"));

    // The source's own share: its four extractFile calls straight into the directory.
    Figures extract;
    const Side runSource = [](const QString& dest, double* ms) {
        InstallerDataSource source;
        source.initialize(QString());
        QElapsedTimer timer;
        timer.start();
        // The digests as the step takes them, finished inside the clock.
        std::vector<WrittenContent> contents;
        bool ok = true;
        for (const QString& name : source.files()) {
            contents.emplace_back();
            ok = ok && source.extractFileHashed(name, dest + QLatin1Char('/') + name, &contents.back());
        }
        for (const WrittenContent& content : contents)
            ok = ok && content.sha256().size() == 64;
        *ms = timer.nsecsElapsed() / 1e6;
        return ok;
    };
    if (!bench.measure(runSource, &extract)) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    std::printf("of that, the compiled-in source alone (extractFileHashed of each file into the directory, digests included):\n");
    print("extractFileHashed, four files", extract.sideMs);
    print("cp of the same files", extract.cpMs);
    std::printf("  ratio extractFileHashed/cp: %.2f\n", median(extract.sideMs) / median(extract.cpMs));
    std::printf("  peak memory: %.1f MB\n", peakMegabytes());
    return 0;
}
