// libFuzzer target of the upgrade package's ZIP reader: each input is unpacked as an archive into
// a fresh target, and a name that got out of the target is reported as a crash.
#include "upgradepackagedatasource.h"
#include "ziparchive.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QTemporaryDir* sandbox = nullptr;

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// The target sits four levels down, so a name that climbs up to four levels lands where the check
// below sees it; names climbing further are refused by the same rule.
const char* const kLevels[] = {"one", "two", "three", "four"};

void requireOnly(const QString& dir, const QStringList& expected)
{
    const QStringList present =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    if (present != expected) {
        std::fprintf(stderr, "written outside the target: %s holds %s\n", qPrintable(dir),
                     qPrintable(present.join(QLatin1Char(' '))));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    const QString shm = QStringLiteral("/dev/shm");
    sandbox = new QTemporaryDir(QDir(shm).exists() ? shm + QStringLiteral("/zipreader-fuzz-XXXXXX")
                                                   : QDir::tempPath() + QStringLiteral("/zipreader-fuzz-XXXXXX"));
    if (!sandbox->isValid())
        std::abort();
    std::atexit([] { delete sandbox; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString base = sandbox->path();
    const QString zipPath = base + QStringLiteral("/input.zip");
    {
        QFile file(zipPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    QString target = base;
    for (const char* level : kLevels)
        target += QLatin1Char('/') + QLatin1String(level);
    target += QStringLiteral("/target");

    // Asked as the upgrade asks, so that a failed walk goes on to the central directory's names too.
    bool nameNotText = false;
    ZipArchive::extractAll(zipPath, target, UpgradePackageDataSource::kZipOutputBudget, &nameNotText);

    requireOnly(base, {QStringLiteral("input.zip"), QStringLiteral("one")});
    QString dir = base;
    for (int i = 0; i < 4; ++i) {
        dir += QLatin1Char('/') + QLatin1String(kLevels[i]);
        requireOnly(dir, {i < 3 ? QLatin1String(kLevels[i + 1]) : QStringLiteral("target")});
    }
    QDir(base + QStringLiteral("/one")).removeRecursively();
    return 0;
}
