#include "replacefile.h"

#include "sha256.h"


#include <cerrno>
#include <memory>
#include <system_error>
#include <sys/sendfile.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const qint64 kChunk = 1 << 20;
// Below this size starting a thread costs more than the digest it would take off the write.
const qint64 kHashBesideFrom = 1 << 20;
const size_t kMaxKernelCopy = 0x7ffff000;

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
    bool copied = false;
    for (;;) {
        const ssize_t sent = ::copy_file_range(in, nullptr, out, nullptr, kMaxKernelCopy, 0);
        if (sent == 0)
            return KernelCopy::Done;
        if (sent > 0) {
            copied = true;
            continue;
        }
        if (copied || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
            return KernelCopy::Failed;
        break;
    }
    for (;;) {
        const ssize_t sent = ::sendfile(out, in, nullptr, kMaxKernelCopy);
        if (sent == 0)
            return KernelCopy::Done;
        if (sent > 0) {
            copied = true;
            continue;
        }
        if (copied || (errno != EINVAL && errno != ENOSYS))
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
                          [&](QFileDevice& file) { return file.write(data, size) == size; });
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
        for (;;) {
            const qint64 read = in.read(buffer.data(), buffer.size());
            if (read <= 0)
                return read == 0;
            if (out.write(buffer.constData(), read) != read)
                return false;
            hash.add(buffer.constData(), read);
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
