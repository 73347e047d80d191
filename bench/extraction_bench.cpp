// The installation's extraction step (payload into a temporary directory, then copied into place
// with the executable bits set) against cp of the same four files into a fresh directory, on a
// payload of the product's real sizes. Prints both medians, their ratio and the peak memory.

#include "installationmanager.h"
#include "installerdatasource.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// The four programs and their sizes in the product build the installer carries.
const struct {
    const char* name;
    qint64 size;
} kPayload[] = {{"Brackmoor", 24752944}, {"bkmr", 2610560}, {"libnautilus_ext.so", 1646712}, {"uninstall", 22693088}};

// A source over the generated files. The in-kernel way is the cheapest a source over files can be,
// so its figures are those of the step itself; the in-memory way reads each file whole and writes
// it out, as the compiled-in source does with its resources.
class FileDataSource : public DataSource {
public:
    FileDataSource(QString root, bool inMemory)
        : m_root(std::move(root))
        , m_inMemory(inMemory)
    {
    }
    bool initialize(const QString&) override { return true; }
    QStringList files() const override
    {
        QStringList names;
        for (const auto& file : kPayload)
            names << QString::fromLatin1(file.name);
        return names;
    }
    bool extractFile(const QString& relativePath, const QString& destPath) override
    {
        const QString sourcePath = m_root + QLatin1Char('/') + relativePath;
        if (m_inMemory) {
            QFile source(sourcePath);
            if (!source.open(QIODevice::ReadOnly))
                return false;
            const QByteArray bytes = source.readAll();
            QFile dest(destPath);
            return dest.open(QIODevice::WriteOnly) && dest.write(bytes) == bytes.size();
        }
        const int in = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return false;
        const int out = ::open(QFile::encodeName(destPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = out >= 0;
        while (ok) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            ok = n >= 0;
            if (n <= 0)
                break;
        }
        if (out >= 0)
            ok = ::close(out) == 0 && ok;
        ::close(in);
        return ok;
    }
    QString version() const override { return QStringLiteral("1.0.0"); }
    QString description() const override { return QString(); }
    QStringList updatedFiles() const override { return files(); }
    bool isFullUpdate(const QString&) const override { return true; }

private:
    QString m_root;
    bool m_inMemory;
};

class ExtractionStep : public InstallationManager {
public:
    using InstallationManager::extractFilesFromDataSource;
};

bool generatePayload(const QString& dir)
{
    QDir().mkpath(dir);
    QRandomGenerator random(20240611);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (const auto& file : kPayload) {
        QFile out(dir + QLatin1Char('/') + QLatin1String(file.name));
        if (!out.open(QIODevice::WriteOnly))
            return false;
        for (qint64 left = file.size; left > 0;) {
            random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            const qint64 n = std::min<qint64>(left, chunk.size());
            if (out.write(chunk.constData(), n) != n)
                return false;
            left -= n;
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

struct Figures {
    std::vector<double> stepMs;
    std::vector<double> cpMs;
};

class Bench {
public:
    Bench(QString work, QString payloadDir, int rounds)
        : m_work(std::move(work))
        , m_payloadDir(std::move(payloadDir))
        , m_rounds(rounds)
    {
        for (const auto& file : kPayload)
            m_payloadFiles << m_payloadDir + QLatin1Char('/') + QLatin1String(file.name);
    }

    // Rounds of the step with the given source and of cp, in alternating order; false when a round
    // fails or a copy differs from the payload.
    bool measure(DataSource& source, Figures* figures)
    {
        double ignored = 0;
        const QString checkStep = m_work + QStringLiteral("/check-step");
        const QString checkCp = m_work + QStringLiteral("/check-cp");
        // One untimed round of each warms the page cache and checks what both produce.
        if (!runStep(source, checkStep, &ignored) || !runCp(checkCp, &ignored))
            return false;
        for (const auto& file : kPayload) {
            const QString name = QLatin1String(file.name);
            if (!sameBytes(m_payloadDir + '/' + name, checkStep + '/' + name)
                || !sameBytes(m_payloadDir + '/' + name, checkCp + '/' + name)) {
                std::fprintf(stderr, "%s differs from the payload\n", file.name);
                return false;
            }
        }
        QDir(checkStep).removeRecursively();
        QDir(checkCp).removeRecursively();

        for (int round = 0; round < m_rounds; ++round) {
            const QString stepDest = m_work + QStringLiteral("/step-%1").arg(round);
            const QString cpDest = m_work + QStringLiteral("/cp-%1").arg(round);
            double step = 0, cp = 0;
            // Alternating keeps either side from always running on what the other left behind.
            const bool ok = round % 2 ? (runCp(cpDest, &cp) && runStep(source, stepDest, &step))
                                      : (runStep(source, stepDest, &step) && runCp(cpDest, &cp));
            if (!ok)
                return false;
            figures->stepMs.push_back(step);
            figures->cpMs.push_back(cp);
            QDir(stepDest).removeRecursively();
            QDir(cpDest).removeRecursively();
        }
        return true;
    }

private:
    static bool runStep(DataSource& source, const QString& dest, double* ms)
    {
        ExtractionStep step;
        step.setInstallDir(dest);
        QDir().mkpath(dest);
        QElapsedTimer timer;
        timer.start();
        const bool ok = step.extractFilesFromDataSource(&source);
        *ms = timer.nsecsElapsed() / 1e6;
        return ok;
    }

    bool runCp(const QString& dest, double* ms) const
    {
        QDir().mkpath(dest);
        QElapsedTimer timer;
        timer.start();
        const int code = QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("--")} + m_payloadFiles
                                                                    + QStringList{dest + QLatin1Char('/')});
        *ms = timer.nsecsElapsed() / 1e6;
        return code == 0;
    }

    QString m_work;
    QString m_payloadDir;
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
    const QCommandLineOption workOption("work", "Directory for the payload and the copies (default: a new one "
                                                "in the temporary directory).", "dir");
    parser.addOptions({roundsOption, workOption});
    parser.process(app);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());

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
    const QString payloadDir = work + QStringLiteral("/payload");
    if (!generatePayload(payloadDir)) {
        std::fprintf(stderr, "cannot write the payload\n");
        return 1;
    }
    // The step's log lines would only add terminal time to one side; warnings still show.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });

    qint64 totalBytes = 0;
    for (const auto& file : kPayload)
        totalBytes += file.size;
    std::printf("payload: %lld bytes in %zu files; %d rounds of each side, medians\n",
                static_cast<long long>(totalBytes), std::size(kPayload), rounds);
    const double peakBefore = peakMegabytes();

    Bench bench(work, payloadDir, rounds);
    FileDataSource inKernel(payloadDir, false);
    Figures main;
    if (!bench.measure(inKernel, &main)) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    const double peakMain = peakMegabytes();
    std::printf("extraction step (source copying in the kernel):\n");
    print("extraction step", main.stepMs);
    print("cp of the same files", main.cpMs);
    std::printf("  ratio extraction/cp: %.2f (target: at most 2.00)\n", median(main.stepMs) / median(main.cpMs));
    std::printf("  peak memory: %.1f MB (%.1f MB before the first extraction)\n", peakMain, peakBefore);

    FileDataSource inMemory(payloadDir, true);
    Figures whole;
    if (!bench.measure(inMemory, &whole)) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    std::printf("for comparison, a source that holds each file whole in memory, as the compiled-in one does:\n");
    print("extraction step", whole.stepMs);
    print("cp of the same files", whole.cpMs);
    std::printf("  ratio extraction/cp: %.2f\n", median(whole.stepMs) / median(whole.cpMs));
    std::printf("  peak memory: %.1f MB\n", peakMegabytes());
    return 0;
}
