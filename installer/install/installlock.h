#pragma once

#include <QCoreApplication>
#include <QString>

// Keeps two runs of the installer out of one installation directory at the same time, so that
// their install records never interleave: a lock file in the directory itself, held for the whole
// run and removed when the run lets go of it. Being in the directory, it serialises every run
// that writes there, whatever the user, home directory or spelling of the path.
//
// The file is opened below a descriptor of the directory and never through a symbolic link; a
// link, FIFO or anything else than a regular file under its name is refused, not followed, and so
// is a lock file that exists but cannot be opened.
class InstallLock {
    Q_DECLARE_TR_FUNCTIONS(InstallLock)

public:
    enum class Result {
        Held,       // this object holds the directory until release()
        Busy,       // another run holds it
        Unwritable, // the directory takes no new file, so this run can write nothing there either
        Refused,    // what stands under the lock file's name cannot serve as one: errorString() says why
        Failed,     // the directory itself cannot be opened
    };

    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // Tries once and does not wait.
    Result acquire(const QString& installDir);
    // Removes the lock file and lets go; nothing when nothing is held.
    void release();
    // After Refused: a translated sentence that names the lock file and why it was refused.
    QString errorString() const;

    static QString fileName();

private:
    Result refuse(const QString& reason);

    int m_dirFd = -1;
    int m_fd = -1;
    QString m_lockPath;
    QString m_errorString;
};
