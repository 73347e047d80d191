#pragma once

#include <QString>
#include <QStringList>

struct WrittenContent;

// Where the files of one installation come from. The manager asks for the list, then for each file
// to be written to a path of its choosing.
class DataSource {
public:
    virtual ~DataSource() = default;

    // Prepares the source; packagePath names the upgrade package for sources that read one.
    virtual bool initialize(const QString& packagePath) = 0;
    // Every file of a full installation, in installation order, relative to the source's root.
    virtual QStringList files() const = 0;
    // Writes relativePath of the source to destPath, whose directory the caller has created.
    virtual bool extractFile(const QString& relativePath, const QString& destPath) = 0;
    // extractFile, telling the size and SHA-256 of what was written when the source takes them as
    // it writes; a source that does not leaves content as it is, unknown.
    virtual bool extractFileHashed(const QString& relativePath, const QString& destPath, WrittenContent* content);
    virtual QString version() const = 0;
    virtual QString description() const = 0;
    // The files an incremental update replaces.
    virtual QStringList updatedFiles() const = 0;
    // Whether an upgrade from currentVersion installs files() rather than updatedFiles().
    virtual bool isFullUpdate(const QString& currentVersion) const = 0;
};

// The product's programs compiled into the installer under ":/packagedata/".
class InstallerDataSource : public DataSource {
public:
    InstallerDataSource();
    ~InstallerDataSource() override;

    bool initialize(const QString& packagePath) override;
    QStringList files() const override;
    bool extractFile(const QString& relativePath, const QString& destPath) override;
    bool extractFileHashed(const QString& relativePath, const QString& destPath, WrittenContent* content) override;
    QString version() const override;
    QString description() const override;
    QStringList updatedFiles() const override;
    bool isFullUpdate(const QString& currentVersion) const override;

private:
    QStringList m_files;
    QString m_version;
};
