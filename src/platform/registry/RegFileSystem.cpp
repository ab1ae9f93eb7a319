#include "platform/registry/RegFileSystem.h"

#include "platform/FileDescriptor.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace RegFileSystem {
namespace {

// The reasons a user meets, in the program's own words; others as the system words them.
QString Reason(int Errno)
{
    switch (Errno) {
    case EACCES:
    case EPERM:
        return QStringLiteral("немає дозволу на доступ");
    case ENOENT:
        return QStringLiteral("немає такого файлу або каталогу");
    case EISDIR:
        return QStringLiteral("на місці файлу стоїть каталог");
    case ENOTDIR:
        return QStringLiteral("частина шляху не є каталогом");
    case ENOSPC:
        return QStringLiteral("на диску немає місця");
    case EDQUOT:
        return QStringLiteral("вичерпано дискову квоту");
    case EROFS:
        return QStringLiteral("файлова система доступна лише для читання");
    case EIO:
        return QStringLiteral("помилка введення-виведення");
    case ELOOP:
        return QStringLiteral("забагато символьних посилань");
    case EFBIG:
        return QStringLiteral("файл завеликий");
    default:
        return QString::fromLocal8Bit(std::strerror(Errno));
    }
}

QString SystemError(const char* What, const QString& Path, int Errno)
{
    // The system call's name stays as it is: it tells a developer where it failed.
    return QStringLiteral("%1 (%2, %3)").arg(Reason(Errno), Path, QLatin1String(What));
}

bool WriteAll(int Fd, const QByteArray& Data)
{
    const char* p = Data.constData();
    qsizetype left = Data.size();
    while (left > 0) {
        const ssize_t n = ::write(Fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool SyncFolder(const QByteArray& Folder, int& Errno)
{
    FileDescriptor dir(::open(Folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) {
        Errno = errno;
        return false;
    }
    return true;
}

// Renames From to To unless To exists. EEXIST in errno when it does.
bool RenameNoReplace(const QByteArray& From, const QByteArray& To)
{
    if (::renameat2(AT_FDCWD, From.constData(), AT_FDCWD, To.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without that kind of rename: a second link, which never replaces either.
    if (::link(From.constData(), To.constData()) != 0)
        return false;
    ::unlink(From.constData());
    return true;
}

// The file a save replaces: Path itself, or, when Path is a symbolic link, the file it leads to
// through any further links, so that the link stays a link and its target gets the settings. The
// links are read one by one, without resolving ".." by hand (the system resolves each step).
std::optional<QByteArray> SaveTarget(const QString& Path, QString& Error)
{
    QByteArray current = QFile::encodeName(QFileInfo(Path).absoluteFilePath());
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat info { };
        if (::lstat(current.constData(), &info) != 0) {
            if (errno == ENOENT)
                return current; // a new file, or the missing target of a link
            Error = SystemError("lstat", QFile::decodeName(current), errno);
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode))
            return current;
        std::vector<char> target(PATH_MAX);
        const ssize_t length = ::readlink(current.constData(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            Error = SystemError("readlink", QFile::decodeName(current), length < 0 ? errno : ENAMETOOLONG);
            return std::nullopt;
        }
        QByteArray next(target.data(), length);
        if (!next.startsWith('/'))
            next = current.left(current.lastIndexOf('/') + 1) + next;
        current = std::move(next);
    }
    Error = SystemError("readlink", Path, ELOOP);
    return std::nullopt;
}

bool ReplaceFile(const QByteArray& Target, const QByteArray& Data, QString& Error);

} // namespace

bool MakePrivateFolder(const QString& Folder, QString& Error)
{
    const QString absolute = QDir::cleanPath(QFileInfo(Folder).absoluteFilePath());
    const QStringList parts = absolute.split(u'/', Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += u'/' + part;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            Error = SystemError("mkdir", path, errno);
            return false;
        }
    }
    const QByteArray native = QFile::encodeName(absolute);
    struct stat info { };
    if (::stat(native.constData(), &info) != 0) {
        Error = SystemError("stat", absolute, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        Error = SystemError("mkdir", absolute, ENOTDIR);
        return false;
    }
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        Error = SystemError("chmod", absolute, errno);
        return false;
    }
    return true;
}

ReadResult ReadWholeFile(const QString& Path, qsizetype MaxSize, QByteArray& Data, QString& Error)
{
    Data.clear();
    // Non-blocking, so that a pipe put where the file belongs cannot hold the program up.
    FileDescriptor file(::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        Error = SystemError("open", Path, errno);
        return ReadResult::Failed;
    }
    struct stat info { };
    if (::fstat(file.Get(), &info) != 0) {
        Error = SystemError("stat", Path, errno);
        return ReadResult::Failed;
    }
    if (S_ISDIR(info.st_mode)) {
        Error = SystemError("open", Path, EISDIR);
        return ReadResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        Error = QStringLiteral("на місці файлу стоїть не звичайний файл (канал, пристрій або сокет) (%1)")
                    .arg(Path);
        return ReadResult::Failed;
    }
    char buffer[65536];
    while (Data.size() <= MaxSize) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Error = SystemError("read", Path, errno);
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        Data.append(buffer, n);
    }
    return ReadResult::Read;
}

bool WriteFileAtomically(const QString& Path, const QByteArray& Data, QString& Error)
{
    // A settings file that is a symbolic link (kept with other dotfiles, say) stays one: its target
    // is replaced. When that cannot be done, the link is left as it is and the error says why.
    QString problem;
    const std::optional<QByteArray> target = SaveTarget(Path, problem);
    const QByteArray absolute = QFile::encodeName(QFileInfo(Path).absoluteFilePath());
    if (target && ReplaceFile(*target, Data, problem))
        return true;
    if (target && *target == absolute) {
        Error = problem;
        return false;
    }
    Error = QStringLiteral("файл налаштувань %1 є символьним посиланням; посилання залишено як є, бо "
                           "не вдалося записати файл, на який воно вказує: %2")
                .arg(Path, problem);
    return false;
}

namespace {

bool ReplaceFile(const QByteArray& Target, const QByteArray& Data, QString& Error)
{
    const QByteArray folder = Target.left(Target.lastIndexOf('/'));
    const QByteArray pattern
        = folder + "/" + QFile::encodeName(TemporaryPrefix(QFile::decodeName(Target))) + "XXXXXX";

    // The temporary copy is locked for as long as it is written: a copy that nobody holds locked
    // was left by a write that never finished, and the next start removes it. A copy removed in the
    // moment between its creation and its lock (by such a start) is made anew.
    QByteArray temporary;
    std::optional<FileDescriptor> file;
    for (int attempt = 0; attempt < 3 && !file; ++attempt) {
        temporary = pattern;
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            Error = SystemError("mkstemp", QFile::decodeName(temporary), errno);
            return false;
        }
        file.emplace(fd);
        if (::flock(fd, LOCK_EX) != 0) {
            ::unlink(temporary.constData());
            file.reset();
            continue;
        }
        struct stat held { };
        if (::fstat(fd, &held) != 0 || held.st_nlink == 0)
            file.reset();
    }
    if (!file) {
        Error = SystemError("flock", QFile::decodeName(temporary), EAGAIN);
        return false;
    }
    const auto fail = [&](const char* What) {
        Error = SystemError(What, QFile::decodeName(temporary), errno);
        ::unlink(temporary.constData());
        return false;
    };
    if (::fchmod(file->Get(), 0600) != 0)
        return fail("fchmod");
    if (!WriteAll(file->Get(), Data))
        return fail("write");
    if (::fsync(file->Get()) != 0)
        return fail("fsync");
    // Renamed while still open and locked, so that no start mistakes it for a left-over.
    if (::rename(temporary.constData(), Target.constData()) != 0)
        return fail("rename");
    if (file->Close() != 0) {
        Error = SystemError("close", QFile::decodeName(Target), errno);
        return false;
    }
    int syncErrno = 0;
    if (!SyncFolder(folder, syncErrno)) {
        Error = SystemError("fsync", QFile::decodeName(folder), syncErrno);
        return false;
    }
    return true;
}

} // namespace

QString TemporaryPrefix(const QString& Path)
{
    return u'.' + QFileInfo(Path).fileName() + u'.';
}

int RemoveStaleTemporaries(const QString& Path)
{
    // A settings file that is a link is saved beside the file it leads to: its copies are there.
    QString unused;
    const std::optional<QByteArray> target = SaveTarget(Path, unused);
    const QString file = target ? QFile::decodeName(*target) : Path;
    const QByteArray prefix = QFile::encodeName(TemporaryPrefix(file));
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    // The copies are named as mkstemp names them: the prefix and six characters. The folder is
    // read as it is, without a wildcard filter (which Qt turns into a regular expression).
    std::vector<QByteArray> names;
    if (DIR* listing = ::opendir(folder.constData())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name.size() == static_cast<std::size_t>(prefix.size()) + 6
                && name.substr(0, static_cast<std::size_t>(prefix.size()))
                    == std::string_view(prefix.constData(), static_cast<std::size_t>(prefix.size())))
                names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    int removed = 0;
    for (const QByteArray& name : names) {
        const QByteArray native = folder + '/' + name;
        // Never follows a link, never waits for a pipe; only regular files of this user count.
        FileDescriptor copy(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat held { };
        if (copy.Get() < 0 || ::fstat(copy.Get(), &held) != 0 || !S_ISREG(held.st_mode)
            || held.st_uid != ::geteuid())
            continue;
        // A write in progress holds its copy locked.
        if (::flock(copy.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::unlink(native.constData()) == 0)
            ++removed;
    }
    return removed;
}

std::optional<QString> MoveAside(const QString& Path, QString& Error)
{
    const QByteArray from = QFile::encodeName(Path);
    const QString base = Path + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const QString candidate = attempt == 1 ? base : base + u'-' + QString::number(attempt);
        if (RenameNoReplace(from, QFile::encodeName(candidate))) {
            int syncErrno = 0;
            SyncFolder(QFile::encodeName(QFileInfo(Path).absolutePath()), syncErrno);
            return candidate;
        }
        if (errno != EEXIST) {
            Error = SystemError("rename", Path, errno);
            return std::nullopt;
        }
    }
    Error = SystemError("rename", Path, EEXIST);
    return std::nullopt;
}

} // namespace RegFileSystem
