/*
 * An answer is written under a temporary name and renamed when complete, so its final name never
 * shows half of it. Create comes first: Commit works on the descriptor and name it leaves. A
 * failure in either drops the temporary file, so a retry starts at Create again.
 */
#include "folder_exchange/AnswerFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

bool AnswerFile::Create(const QString& FileName, mode_t Mode, off_t Room, QString& Error)
{
    Discard();
    temporary = QFile::encodeName(FileName).toStdString();
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int failure = errno;
        // The name is forgotten before Fail runs, or Discard would unlink a file that already
        // existed and was not made here.
        temporary.clear();
        return Fail(Error, failure);
    }
    // posix_fallocate reports its error as its result, not in errno.
    int reserved = ::fchmod(fd, Mode) == 0 ? 0 : errno;
    if (reserved == 0 && Room > 0)
        reserved = ::posix_fallocate(fd, 0, Room);
    return reserved == 0 || Fail(Error, reserved);
}

bool AnswerFile::Commit(const QByteArray& Bytes, const QString& FileName, QString& Error)
{
    qsizetype written = 0;
    while (written < Bytes.size()) {
        const ssize_t n = ::pwrite(
            fd, Bytes.constData() + written, static_cast<std::size_t>(Bytes.size() - written), written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail(Error, n == 0 ? ENOSPC : errno);
        written += n;
    }
    // Cuts off unused reserve: with 4096 bytes reserved and 100 written, the file ends at 100.
    if (::ftruncate(fd, written) != 0)
        return Fail(Error, errno);
    const int closing = ::close(fd);
    // Cleared even when close failed, so Discard cannot close a number since given to another
    // file.
    fd = -1;
    if (closing != 0 || ::rename(temporary.c_str(), QFile::encodeName(FileName).constData()) != 0)
        return Fail(Error, errno);
    temporary.clear();
    return true;
}

void AnswerFile::Discard()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    if (!temporary.empty())
        ::unlink(temporary.c_str());
    temporary.clear();
}

bool AnswerFile::Fail(QString& Error, int Errno)
{
    Error = QString::fromLocal8Bit(std::strerror(Errno));
    Discard();
    return false;
}
