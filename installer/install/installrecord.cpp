/*
 * Reads and writes the JSON install record of an installation directory, and believes a record
 * only when its SHA-256 matches one this installer wrote. read() checks the bytes against the
 * digest in m_written or the digest file kept under the data directory, named by the SHA-256 of
 * the canonical directory path. add() reads, merges new entries, writes the record below the
 * directory, and notes the new digest in m_written and m_unkept, which keepDigests() later writes
 * out. parse() keeps only entries that pass isSafeName, the first of each name; serialize() writes
 * the format number and each entry's size and digest when known.
 */
#include "installrecord.h"

#include "platformutils.h"
#include "replacefile.h"
#include "sha256.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include <sys/stat.h>

namespace {

// Hidden, in the installation directory.
const char kRecordName[] = ".brackmoor-installed.json";
// Far more than the entries of any payload take; a larger file is no record of ours.
const qint64 kMaxRecordSize = 16 * 1024 * 1024;
// The record's own format; a record without one is of the first format, which this one extends.
const int kRecordFormat = 1;
// Format of the digest file in the data directory, checked apart from the record's own format.
const int kDigestFormat = 1;

// Only the lower-case form is accepted, so an upper-case digest in an edited file reads as
// unknown.
bool isSha256Hex(const QByteArray& text)
{
    return text.size() == 64
           && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    return Sha256::hex(bytes.constData(), bytes.size());
}

// One name for a directory however it is reached, so that a record is known by the directory
// and not by the spelling of its path.
QString canonicalDirectory(const QString& installDir)
{
    // canonicalFilePath is empty for a path that does not exist yet; then the cleaned absolute
    // path stands in, e.g. "/opt/a/../b" gives "/opt/b".
    const QFileInfo info(installDir);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Empty without a data directory: nothing is trusted then, and nothing kept.
QString digestPathOf(const QString& canonicalDir)
{
    const QString dataDir = PlatformUtils::dataDirectory();
    if (dataDir.isEmpty())
        return QString();
    // Hashing the canonical path gives one fixed-length file name per directory, whatever
    // characters the path holds.
    return dataDir + QStringLiteral("/brackmoor-installer/records/")
           + QString::fromLatin1(sha256Hex(canonicalDir.toUtf8())) + QStringLiteral(".json");
}

// A plain string is a first-format entry and carries no content; an object keeps size and digest
// only when both are valid, else it becomes a name with size -1.
QList<InstallRecord::File> safeFiles(const QJsonValue& value)
{
    QList<InstallRecord::File> files;
    QStringList seen;
    for (const QJsonValue& item : value.toArray()) {
        InstallRecord::File file;
        if (item.isString()) {
            file.name = item.toString();
        } else {
            const QJsonObject object = item.toObject();
            file.name = object.value(QStringLiteral("name")).toString();
            const QByteArray sha256 = object.value(QStringLiteral("sha256")).toString().toLatin1();
            // A missing or non-integer size gives -1 and so no content.
            const qint64 size = object.value(QStringLiteral("size")).toInteger(-1);
            if (size >= 0 && isSha256Hex(sha256)) {
                file.size = size;
                file.sha256 = sha256;
            }
        }
        // A later duplicate is dropped, not merged, so the first entry of a name wins.
        if (isSafeName(file.name) && !seen.contains(file.name)) {
            seen << file.name;
            files << file;
        }
    }
    return files;
}

QStringList safeNames(const QJsonValue& value)
{
    QStringList names;
    for (const QJsonValue& item : value.toArray()) {
        const QString name = item.toString();
        if (isSafeName(name) && !names.contains(name))
            names << name;
    }
    return names;
}

// The size and SHA-256 of what in holds from here to its end.
bool hashContent(QFile& in, InstallRecord::File* file)
{
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = in.read(buffer.data(), buffer.size());
        if (read < 0)
            return false;
        if (read == 0)
            break;
        hash.add(buffer.constData(), read);
    }
    // An empty digest counts as a failed read, leaving file untouched.
    const QByteArray digest = hash.hex();
    if (digest.isEmpty())
        return false;
    file->size = hash.size();
    file->sha256 = digest;
    return true;
}

} // namespace

QString InstallRecord::fileName()
{
    return QLatin1String(kRecordName);
}

QString InstallRecord::path(const QString& installDir)
{
    return QDir(installDir).filePath(fileName());
}

QString InstallRecord::digestPath(const QString& installDir)
{
    return digestPathOf(canonicalDirectory(installDir));
}

bool InstallRecord::readContent(const QString& path, File* file)
{
    QFile in(path);
    return in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && hashContent(in, file);
}

bool InstallRecord::readContent(BelowRoot& root, const QString& name, File* file)
{
    OwnedFd fd = root.openForReading(QFile::encodeName(name));
    QFile in;
    return fd.isValid() && in.open(fd.get(), QIODevice::ReadOnly | QIODevice::Unbuffered) && hashContent(in, file);
}

QByteArray InstallRecord::knownDigest(const QString& canonicalDir) const
{
    // A record this object wrote in this run is known here even before keepDigests() has stored
    // its digest.
    const auto written = m_written.constFind(canonicalDir);
    if (written != m_written.constEnd())
        return written.value();
    const QString digestFile = digestPathOf(canonicalDir);
    QFile file(digestFile);
    // A digest file that is no regular file or is larger than 64 KiB counts as no digest.
    if (!QFileInfo(digestFile).isFile() || !file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return {};
    const QJsonObject kept = QJsonDocument::fromJson(file.readAll()).object();
    const QByteArray digest = kept.value(QStringLiteral("sha256")).toString().toLatin1();
    // The directory field must match, so a digest file copied from another directory's vouches for
    // nothing.
    if (kept.value(QStringLiteral("version")).toInt() != kDigestFormat
        || kept.value(QStringLiteral("directory")).toString() != canonicalDir || !isSha256Hex(digest))
        return {};
    return digest;
}

InstallRecord::Contents InstallRecord::read(const QString& installDir)
{
    const QString recordPath = path(installDir);
    BelowRoot root(installDir);
    struct stat st;
    // A missing record yields an empty one without a warning.
    if (!root.stat(fileName().toUtf8(), &st))
        return {};
    // Opened only when it is a regular file: a link leads to someone else's file, and a FIFO would block.
    QByteArray bytes;
    if (OwnedFd fd = root.openForReading(fileName().toUtf8()); fd.isValid()) {
        QFile file;
        // Reading one byte past the limit leaves the read bounded even if the file grew after
        // size() was taken.
        if (file.open(fd.get(), QIODevice::ReadOnly) && file.size() <= kMaxRecordSize)
            bytes = file.read(kMaxRecordSize + 1);
    }
    const QByteArray known = knownDigest(canonicalDirectory(installDir));
    // An unreadable record, a missing digest or a mismatch all give empty contents, which the next
    // add() replaces.
    if (bytes.isEmpty() || known.isEmpty() || sha256Hex(bytes) != known) {
        qWarning() << "Ignoring an install record that is not the one this installer wrote last:" << recordPath;
        return {};
    }
    return parse(bytes);
}

InstallRecord::Contents InstallRecord::parse(const QByteArray& bytes)
{
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    // A later format may mean something else by the same entries; it counts as no record at all.
    const QJsonValue version = object.value(QStringLiteral("version"));
    // An absent version means the first format; 1 and 1.0 are accepted, a string "1" or any other
    // number is not.
    if (!version.isUndefined() && !(version.isDouble() && version.toDouble() == kRecordFormat))
        return {};
    return {safeFiles(object.value(QStringLiteral("files"))), safeNames(object.value(QStringLiteral("directories")))};
}

QByteArray InstallRecord::serialize(const Contents& contents)
{
    QJsonArray fileArray;
    for (const File& file : contents.files) {
        QJsonObject entry{{QStringLiteral("name"), file.name}};
        // An entry without content is written with its name only, and parse() reads it back as
        // such.
        if (file.hasContent()) {
            entry.insert(QStringLiteral("size"), file.size);
            entry.insert(QStringLiteral("sha256"), QString::fromLatin1(file.sha256));
        }
        fileArray.append(entry);
    }
    QJsonObject object;
    object.insert(QStringLiteral("version"), kRecordFormat);
    object.insert(QStringLiteral("files"), fileArray);
    object.insert(QStringLiteral("directories"), QJsonArray::fromStringList(contents.directories));
    return QJsonDocument(object).toJson();
}

void InstallRecord::merge(Contents* contents, const QList<File>& files, const QStringList& directories)
{
    for (const File& file : files) {
        // A replaced entry keeps its place in the list; new names are appended in the order given.
        const auto same = [&](const File& known) { return known.name == file.name; };
        const auto it = std::find_if(contents->files.begin(), contents->files.end(), same);
        if (it != contents->files.end())
            *it = file;
        else
            contents->files << file;
    }
    for (const QString& name : directories) {
        if (!contents->directories.contains(name))
            contents->directories << name;
    }
}

bool InstallRecord::add(const QString& installDir, const QList<File>& files, const QStringList& directories)
{
    // Nothing to add means no write, so a directory without a record keeps none.
    if (files.isEmpty() && directories.isEmpty())
        return true;
    // An untrusted record reads as empty here, so its entries are not carried into the new one.
    Contents contents = read(installDir);
    merge(&contents, files, directories);
    const QByteArray bytes = serialize(contents);
    const QString recordPath = path(installDir);
    if (BelowRoot(installDir).writeFile(fileName().toUtf8(), bytes) != BelowRoot::Outcome::Done) {
        qWarning() << "Failed to record the installed files in" << recordPath;
        return false;
    }
    const QString canonicalDir = canonicalDirectory(installDir);
    // Noted only after the write succeeded, so the digest matches the bytes now on disk.
    m_written.insert(canonicalDir, sha256Hex(bytes));
    if (!m_unkept.contains(canonicalDir))
        m_unkept << canonicalDir;
    return true;
}

void InstallRecord::keepDigests()
{
    for (const QString& canonicalDir : std::as_const(m_unkept)) {
        const QString digestFile = digestPathOf(canonicalDir);
        if (digestFile.isEmpty()) {
            qWarning() << "No data directory to keep the digest of the install record of" << canonicalDir;
            continue;
        }
        const QJsonObject kept{{QStringLiteral("version"), kDigestFormat},
                               {QStringLiteral("directory"), canonicalDir},
                               {QStringLiteral("sha256"), QString::fromLatin1(m_written.value(canonicalDir))}};
        // The result of mkpath is not checked; a directory that could not be made shows as
        // replaceFile failing.
        QDir().mkpath(QFileInfo(digestFile).absolutePath());
        // Without it a later run of the installer takes the record for someone else's and starts
        // a new one; this run's uninstall script is complete all the same.
        if (!replaceFile(digestFile, QJsonDocument(kept).toJson(QJsonDocument::Compact)))
            qWarning() << "Failed to keep the digest of the install record in" << digestFile;
    }
    // Cleared also for digests that could not be kept, so they are not tried again by a later
    // call.
    m_unkept.clear();
}
