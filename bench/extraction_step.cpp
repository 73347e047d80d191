// One installation's extraction step in a fresh process, as the first and only step of an
// installer: the payload of the product's real sizes is compiled into this program the way it is
// compiled into the installer, and nothing has touched its pages before the step. The step runs
// as a run performs it (the compiled-in source, a temporary directory, the copy into place, the
// install record), followed by the sync the run makes before it reports success.
//
//   extraction_step DEST    prints one line: the step's figures, "key=value" separated by spaces
//
// The clock runs from the step's call to the end of the sync, where the user's wait ends. Exits
// with 1 when the step fails.

#include "installationmanager.h"
#include "installerdatasource.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

class ExtractionStep : public InstallationManager {
public:
    using InstallationManager::extractFilesFromDataSource;
    using InstallationManager::syncInstalledFiles;
};

// A line of /proc/self/status in kB.
qint64 statusKb(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Brackmoor Installer"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: extraction_step DEST\n");
        return 2;
    }
    // The step's log lines would only add terminal time; warnings still show.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    const QString dest = QString::fromLocal8Bit(argv[1]);
    // The run's directory step, before the extraction.
    if (!QDir().mkpath(dest))
        return 1;

    InstallerDataSource source;
    ExtractionStep manager;
    manager.setInstallDir(dest);
    if (!source.initialize(QString()))
        return 1;

    // Where the step's two halves meet: its last report of the temporary directory and the first
    // of the copy into place.
    QElapsedTimer clock;
    qint64 extractedNs = 0;
    qint64 placedNs = 0;
    QObject::connect(&manager, &InstallationManager::progressUpdated, [&](int percentage, const QString&) {
        if (percentage == 40)
            extractedNs = clock.nsecsElapsed();
        if (percentage == 70)
            placedNs = clock.nsecsElapsed();
    });
    clock.start();
    if (!manager.extractFilesFromDataSource(&source))
        return 1;
    const qint64 stepNs = clock.nsecsElapsed();
    if (!manager.syncInstalledFiles())
        return 1;
    const qint64 syncedNs = clock.nsecsElapsed();

    std::printf("total_ms=%.3f extract_ms=%.3f place_ms=%.3f record_ms=%.3f sync_ms=%.3f peak_kb=%lld "
                "anon_kb=%lld file_kb=%lld\n",
                syncedNs / 1e6, extractedNs / 1e6, (placedNs - extractedNs) / 1e6, (stepNs - placedNs) / 1e6,
                (syncedNs - stepNs) / 1e6, statusKb("VmHWM"), statusKb("RssAnon"), statusKb("RssFile"));
    return 0;
}
