// The archive tool run of an upgrade package that the built-in reader leaves to "unzip" (a package
// of 100,000 entries is in ZIP64 form, which the reader refuses): the installer's whole run of the
// tool (its listing, the unpacking watched against the output budget, the checks of what it wrote
// and the move into place) against "unzip" alone with the same arguments, each in a fresh process,
// on CPU time (user and system, the process and everything it waited for) and on wall time, several
// rounds, alternating which side goes first, with the archive in the page cache for both.
//
//   archivetool_bench [rounds] [entries]        rounds default to 5, entries to 100000
#include "archivetool.h"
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Text files of 100 B to 2 KiB, 100 to a directory, and the manifest.
bool makeTree(const QString& root, int entries)
{
    static const char* const words[] = {"const", "return", "QString", "if", "for", "auto", "int", "bool",
                                        "void", "class", "struct", "static", "nullptr", "size", "path"};
    QRandomGenerator gen(3);
    for (int file = 0; file < entries; ++file) {
        const QString dir = QStringLiteral("%1/share/part%2").arg(root).arg(file / 100);
        if (file % 100 == 0 && !QDir().mkpath(dir))
            return false;
        const qsizetype size = 100 + qsizetype(gen.bounded(2 * 1024 - 100 + 1));
        QByteArray text;
        while (text.size() < size)
            text.append(words[gen.bounded(int(std::size(words)))]).append(gen.bounded(8) ? " " : ";\n");
        text.truncate(size);
        QFile f(QStringLiteral("%1/file%2.txt").arg(dir).arg(file % 100));
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            return false;
    }
    QFile manifest(root + QStringLiteral("/release.ini"));
    return manifest.open(QIODevice::WriteOnly) && manifest.write("[Version]\nNumber=2.0.0\n") > 0;
}

qint64 fileCount(const QString& root)
{
    qint64 n = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

struct Cost {
    double cpuMs = 0;
    double wallMs = 0;
    bool ok = false;
};

double milliseconds(const timeval& t)
{
    return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
}

// Runs a program with its output discarded and takes its CPU time from the kernel's account of
// it, which includes the children it waited for.
Cost runProgram(const QString& path, const QStringList& arguments)
{
    std::vector<QByteArray> args{QFile::encodeName(path)};
    for (const QString& argument : arguments)
        args.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Cost cost;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return cost;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return cost;
    cost.wallMs = double(clock.nsecsElapsed()) / 1e6;
    cost.cpuMs = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

// The child of the installer's side: one tool run as the upgrade source makes it.
int toolRun(const QString& package, const QString& destination)
{
    const int fd = ::open(QFile::encodeName(package).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    const ArchiveTool tool(ArchiveTool::Program::Unzip, UpgradePackageDataSource::kZipOutputBudget,
                           UpgradePackageDataSource::kToolTimeLimit);
    return tool.unpack(fd, destination) == ArchiveTool::Outcome::Unpacked ? 0 : 1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printSide(const char* name, const std::vector<double>& cpu, const std::vector<double>& wall)
{
    std::printf("  %-22s CPU %8.1f ms (%.1f .. %.1f)   wall %8.1f ms (%.1f .. %.1f)\n", name, median(cpu),
                *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()), median(wall),
                *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--tool-run") == 0)
        return toolRun(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;
    const int entries = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 100000;
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    const QString zip = QStandardPaths::findExecutable(QStringLiteral("zip"));
    if (unzip.isEmpty() || zip.isEmpty()) {
        std::fprintf(stderr, "zip and unzip are needed\n");
        return 2;
    }

    QTemporaryDir work;
    if (!work.isValid())
        return 2;
    const QString tree = work.filePath(QStringLiteral("tree"));
    const QString package = work.filePath(QStringLiteral("update.zip"));
    if (!makeTree(tree, entries)) {
        std::fprintf(stderr, "could not write the tree\n");
        return 2;
    }
    QProcess packer;
    packer.setWorkingDirectory(tree);
    packer.start(zip, {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X"), QStringLiteral("-6"), package,
                       QStringLiteral(".")});
    if (!packer.waitForFinished(-1) || packer.exitCode() != 0) {
        std::fprintf(stderr, "zip failed\n");
        return 2;
    }
    QDir(tree).removeRecursively();
    std::printf("Archive tool run against unzip alone: %d files, archive %.1f MiB, %d rounds (medians; min .. max)\n",
                entries + 1, double(QFileInfo(package).size()) / (1024 * 1024), rounds);

    const QString self = QCoreApplication::applicationFilePath();
    std::vector<double> toolCpu, toolWall, unzipCpu, unzipWall;
    // One untimed run of each first, so that both start from the same warm caches; it also checks
    // that both unpack every file.
    for (int round = -1; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool toolTurn = (side == 0) == (round % 2 == 0);
            const QString dest = work.filePath(QStringLiteral("out"));
            QDir(dest).removeRecursively();
            QDir().mkpath(dest);
            // The last run's files reach the disk before the next run begins, so that neither
            // side pays for the other's write-back.
            ::sync();
            // The installer's own arguments: overwrite, an empty password, the listing on stdout.
            const Cost cost = toolTurn ? runProgram(self, {QStringLiteral("--tool-run"), package, dest})
                                       : runProgram(unzip, {QStringLiteral("-o"), QStringLiteral("-P"), QString(),
                                                            package, QStringLiteral("-d"), dest});
            if (!cost.ok) {
                std::fprintf(stderr, "%s failed\n", toolTurn ? "the tool run" : "unzip");
                return 1;
            }
            if (round < 0 && fileCount(dest) != entries + 1) {
                std::fprintf(stderr, "%s unpacked %lld files, not %d\n", toolTurn ? "the tool run" : "unzip",
                             fileCount(dest), entries + 1);
                return 1;
            }
            if (round >= 0) {
                (toolTurn ? toolCpu : unzipCpu).push_back(cost.cpuMs);
                (toolTurn ? toolWall : unzipWall).push_back(cost.wallMs);
            }
        }
    }
    QDir(work.filePath(QStringLiteral("out"))).removeRecursively();
    printSide("installer's tool run", toolCpu, toolWall);
    printSide("unzip alone", unzipCpu, unzipWall);
    std::printf("  ratio tool run / unzip: CPU %.2f (target at most 1.20), wall %.2f\n", median(toolCpu) / median(unzipCpu),
                median(toolWall) / median(unzipWall));
    return 0;
}
