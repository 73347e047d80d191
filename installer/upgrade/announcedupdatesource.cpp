/*
 * Wraps another package source and serves its files only once its version passes a check.
 * initialize reads the wrapped package, compares its manifest version with the announced version
 * and with the installed one, and sets m_accepted; a refusal reason goes into the shared Refusal.
 * files, extractFile and updatedFiles answer empty or false unless accepted, while version,
 * description and isFullUpdate always pass straight through.
 */
#include "announcedupdatesource.h"

#include "productversion.h"

#include <QDebug>
#include <QMutexLocker>

#include <utility>

void AnnouncedUpdateSource::Refusal::set(const QString& reason)
{
    QMutexLocker lock(&m_mutex);
    m_reason = reason;
}

QString AnnouncedUpdateSource::Refusal::reason() const
{
    QMutexLocker lock(&m_mutex);
    return m_reason;
}

AnnouncedUpdateSource::AnnouncedUpdateSource(std::unique_ptr<DataSource> package, const QString& announcedVersion,
                                             std::shared_ptr<Refusal> refusal)
    : m_package(std::move(package))
    , m_announcedVersion(announcedVersion)
    , m_refusal(std::move(refusal))
{
}

AnnouncedUpdateSource::~AnnouncedUpdateSource() = default;

bool AnnouncedUpdateSource::initialize(const QString& packagePath)
{
    // Cleared first, so a later initialize that fails serves nothing left over from an earlier
    // acceptance.
    m_accepted = false;
    if (!m_package->initialize(packagePath))
        return false;
    const QString version = m_package->version();
    // The version the run will upgrade from, read as the run reads it.
    const QString installed = ProductVersion::installed();
    QString reason;
    // The announced check comes first: announced 2.1, package 2.0, installed 2.0 reports the
    // announced mismatch, not the age.
    if (ProductVersion::compare(version, m_announcedVersion) != 0) {
        reason = tr("The downloaded update is version %1, but version %2 was announced; it has not been installed.")
                     .arg(version, m_announcedVersion);
    } else if (ProductVersion::compare(version, installed) <= 0) {
        reason = tr("The downloaded update is version %1, which is not newer than the installed version %2; it "
                    "has not been installed.")
                     .arg(version, installed);
    }
    if (!reason.isEmpty()) {
        qWarning() << "Refusing the upgrade package: its version" << version << "announced" << m_announcedVersion
                   << "installed" << installed;
        // With no refusal given, the reason is dropped and only the warning above records the
        // versions.
        if (m_refusal)
            m_refusal->set(reason);
        return false;
    }
    m_accepted = true;
    return true;
}

// Nothing of a refused package is served, whoever asks.
QStringList AnnouncedUpdateSource::files() const
{
    return m_accepted ? m_package->files() : QStringList();
}

bool AnnouncedUpdateSource::extractFile(const QString& relativePath, const QString& destPath)
{
    return m_accepted && m_package->extractFile(relativePath, destPath);
}

// Unlike the file lists, these answer whether or not the package was accepted.
QString AnnouncedUpdateSource::version() const
{
    return m_package->version();
}

QString AnnouncedUpdateSource::description() const
{
    return m_package->description();
}

QStringList AnnouncedUpdateSource::updatedFiles() const
{
    return m_accepted ? m_package->updatedFiles() : QStringList();
}

bool AnnouncedUpdateSource::isFullUpdate(const QString& currentVersion) const
{
    return m_package->isFullUpdate(currentVersion);
}
