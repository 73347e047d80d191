#include "replacefile.h"

#include "sha256.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <sys/sendfile.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes of this size keep the kernel in long runs; single writes of tens of megabytes took longer
// and now and then several times longer.
const qint64 kChunk = 1 << 20;
// Each stretch of this size is handed to the disk as soon as it is written: the disk works while
// the rest is written, and a sync at the end of the run finds little left to wait for.
const qint64 kWriteBehind = 8 << 20;
// Below this size starting a thread costs more than the digest it would take off the write.
const qint64 kHashBesideFrom = 1 << 20;

// Starts the write-back of a large file's stretches as they are written, without waiting for it;
// a small file is left to the kernel's own timing.
class WriteBehind {
public:
    explicit WriteBehind(int fd) : m_fd(fd) {}

    // The file has been written up to `done`.
    void wrote(qint64 done)
    {
        if (done - m_handed >= kWriteBehind)
            hand(done);
    }
    // The file ends at `done`.
    void ended(qint64 done)
    {
        if (m_handed > 0 && done > m_handed)
            hand(done);
    }

private:
    void hand(qint64 done)
    {
        ::sync_file_range(m_fd, m_handed, done - m_handed, SYNC_FILE_RANGE_WRITE);
        m_handed = done;
    }

    int m_fd;
    qint64 m_handed = 0;
};

bool writeInSlices(QFileDevice& file, const char* data, qint64 size)
{
    WriteBehind behind(file.handle());
    for (qint64 done = 0; done < size;) {
        const qint64 slice = std::min(kChunk, size - done);
        if (file.write(data + done, slice) != slice)
            return false;
        done += slice;
        behind.wrote(done);
    }
    behind.ended(size);
    return true;
}

std::shared_future<QByteArray> ready(QByteArray value)
{
    std::promise<QByteArray> promise;
    promise.set_value(std::move(value));
    return promise.get_future().share();
}

enum class KernelCopy { Done, Failed, Unsupported };

// The whole of in appended to out without passing through here; Unsupported, with nothing
// copied, when the kernel copies neither way between the two.
KernelCopy copyInKernel(int in, int out)
{
    WriteBehind behind(out);
    qint64 copied = 0;
    for (;;) {
        const ssize_t sent = ::copy_file_range(in, nullptr, out, nullptr, size_t(kWriteBehind), 0);
        if (sent == 0) {
            behind.ended(copied);
            return KernelCopy::Done;
        }
        if (sent > 0) {
            copied += sent;
            behind.wrote(copied);
            continue;
        }
        if (copied > 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
            return KernelCopy::Failed;
        break;
    }
    for (;;) {
        const ssize_t sent = ::sendfile(out, in, nullptr, size_t(kWriteBehind));
        if (sent == 0) {
            behind.ended(copied);
            return KernelCopy::Done;
        }
        if (sent > 0) {
            copied += sent;
            behind.wrote(copied);
            continue;
        }
        if (copied > 0 || (errno != EINVAL && errno != ENOSYS))
            return KernelCopy::Failed;
        return KernelCopy::Unsupported;
    }
}

} // namespace

bool writeWholeFile(const QString& path, QFile::Permissions permissions, WhenExisting existing,
                    const std::function<bool(QFileDevice& file)>& fill)
{
    return writeWholeFileAt(FileAt::ofPath(path), permissions, existing, fill);
}

WrittenContent::WrittenContent(qint64 size, std::shared_future<QByteArray> sha256)
    : m_size(size)
    , m_sha256(std::move(sha256))
{
}

WrittenContent::WrittenContent(qint64 size, QByteArray sha256)
    : m_size(size)
    , m_sha256(ready(std::move(sha256)))
{
}

QByteArray WrittenContent::sha256() const
{
    return m_sha256.valid() ? m_sha256.get() : QByteArray();
}

bool replaceFile(const QString& path, const char* data, qint64 size, QFile::Permissions permissions)
{
    return writeWholeFile(path, permissions, WhenExisting::Replace,
                          [&](QFileDevice& file) { return writeInSlices(file, data, size); });
}

bool replaceFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions, WrittenContent* content)
{
    std::shared_future<QByteArray> digest;
    if (content && bytes.size() >= kHashBesideFrom) {
        try {
            digest = std::async(std::launch::async, [bytes] { return Sha256::hex(bytes.constData(), bytes.size()); })
                         .share();
        } catch (const std::system_error&) {
        }
    }
    const bool ok = replaceFile(path, bytes.constData(), bytes.size(), permissions);
    if (ok && content)
        *content = WrittenContent(bytes.size(), digest.valid() ? digest : ready(Sha256::hex(bytes.constData(), bytes.size())));
    return ok;
}

bool copyFile(const QString& sourcePath, const QString& destPath, WrittenContent* content)
{
    return copyFile(sourcePath, FileAt::ofPath(destPath), content);
}

bool copyFile(const QString& sourcePath, const FileAt& dest, WrittenContent* content)
{
    if (!dest.isValid() || dest.exists())
        return false;
    QFile in(sourcePath);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    Sha256 hash;
    const bool ok = writeWholeFileAt(dest, in.permissions(), WhenExisting::Refuse, [&](QFileDevice& out) {
        if (!content) {
            const KernelCopy copied = copyInKernel(in.handle(), out.handle());
            if (copied != KernelCopy::Unsupported)
                return copied == KernelCopy::Done;
        }
        QByteArray buffer(int(kChunk), Qt::Uninitialized);
        WriteBehind behind(out.handle());
        for (;;) {
            const qint64 read = in.read(buffer.data(), buffer.size());
            if (read <= 0) {
                behind.ended(hash.size());
                return read == 0;
            }
            if (out.write(buffer.constData(), read) != read)
                return false;
            hash.add(buffer.constData(), read);
            behind.wrote(hash.size());
        }
    });
    if (ok && content)
        *content = WrittenContent(hash.size(), ready(hash.hex()));
    return ok;
}

bool placeFile(const QString& sourcePath, const QString& destPath)
{
    return placeFile(sourcePath, FileAt::ofPath(destPath));
}

bool placeFile(const QString& sourcePath, const FileAt& dest)
{
    if (!dest.isValid())
        return false;
    if (::linkat(AT_FDCWD, QFile::encodeName(sourcePath).constData(), dest.dir(), dest.leaf().constData(), 0) == 0)
        return true;
    // EXDEV and file systems without hard links are the usual cases; the copy tells the rest.
    return errno != EEXIST && copyFile(sourcePath, dest);
}
