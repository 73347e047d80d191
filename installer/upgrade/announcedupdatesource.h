#pragma once

#include "installerdatasource.h"

#include <QCoreApplication>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

// The package of the update flow: read like any upgrade package, but served only when its manifest
// names the version that the update description announced and that version is newer than the
// installed one. The signature says who made a package, not which release it is: an older release,
// correctly signed, offered as the new one is refused before any of its files is installed.
class AnnouncedUpdateSource : public DataSource {
    Q_DECLARE_TR_FUNCTIONS(AnnouncedUpdateSource)

public:
    // Why a package was refused, kept for the window: the worker thread sets it, the GUI thread
    // reads it once the run has ended.
    class Refusal {
    public:
        void set(const QString& reason);
        QString reason() const;

    private:
        mutable QMutex m_mutex;
        QString m_reason;
    };

    AnnouncedUpdateSource(std::unique_ptr<DataSource> package, const QString& announcedVersion,
                          std::shared_ptr<Refusal> refusal);
    ~AnnouncedUpdateSource() override;

    // False, with the reason in the refusal, for a package of another version than announced or
    // of one that is not newer than the installed version.
    bool initialize(const QString& packagePath) override;
    QStringList files() const override;
    bool extractFile(const QString& relativePath, const QString& destPath) override;
    QString version() const override;
    QString description() const override;
    QStringList updatedFiles() const override;
    bool isFullUpdate(const QString& currentVersion) const override;

private:
    std::unique_ptr<DataSource> m_package;
    QString m_announcedVersion;
    std::shared_ptr<Refusal> m_refusal;
    bool m_accepted = false;
};
