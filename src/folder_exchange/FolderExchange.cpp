#include "folder_exchange/FolderExchange.h"

#include "core/Dialogs.h"
#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "folder_exchange/AnswerFile.h"
#include "folder_exchange/ClaimOwner.h"
#include "folder_exchange/FolderView.h"
#include "key/KeySession.h"
#include "platform/FileDescriptor.h"
#include "signing/SigningCommands.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The longest request whose data still fits the signing buffer: two header lines of 66 bytes with
// their CR LF, the data and the closing CR LF.
constexpr qsizetype MaxRequestBytes
    = 2 * (FolderExchange::HeaderLineBytes + 2) + SigningBuffers::MaxDataBytes + 2;

std::string Native(const QString& FileName)
{
    return QFile::encodeName(FileName).toStdString();
}

QString SystemError(int Errno)
{
    return QString::fromLocal8Bit(std::strerror(Errno));
}

// One header line from Position: the bytes before the first CR among the next 66 (or those 66
// bytes when there is none); then one byte skipped as the CR and one LF skipped when there is one.
QByteArray TakeLine(const QByteArray& Bytes, qsizetype& Position)
{
    const qsizetype end = std::min(Bytes.size(), Position + FolderExchange::HeaderLineBytes);
    qsizetype stop = Position;
    while (stop < end && Bytes[stop] != '\r')
        ++stop;
    const QByteArray line = Position < Bytes.size() ? Bytes.mid(Position, stop - Position) : QByteArray();
    Position = stop + 1;
    if (Position < Bytes.size() && Bytes[Position] == '\n')
        ++Position;
    return line;
}

std::int64_t Nanoseconds(const timespec& Time)
{
    return static_cast<std::int64_t>(Time.tv_sec) * 1000000000 + Time.tv_nsec;
}

// Up to Limit bytes of an open file.
QByteArray ReadUpTo(int Fd, qsizetype Limit)
{
    QByteArray bytes(Limit, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < Limit) {
        const ssize_t n = ::read(Fd, bytes.data() + got, static_cast<std::size_t>(Limit - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

// Whether an opened file is a regular file that its writer has finished with: a writer that still
// holds it with an exclusive lock has not. Info: the file's status.
bool LockedRegularFile(int Fd, struct stat& Info)
{
    return ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && ::flock(Fd, LOCK_SH | LOCK_NB) == 0;
}

// Renames From to To unless To exists.
bool RenameNoReplace(const std::string& From, const std::string& To)
{
    if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without that kind of rename: a second link, which never replaces either.
    if (::link(From.c_str(), To.c_str()) != 0)
        return false;
    ::unlink(From.c_str());
    return true;
}

// Room for the longest answer a request of Size bytes can get: a signed container holds the data
// and the signer's certificate in Base64; every other answer is shorter.
off_t RoomFor(off_t Size)
{
    return 2 * std::min<off_t>(Size, MaxRequestBytes + 1) + 16 * 1024;
}

} // namespace

QString FolderExchange::ClaimEnding()
{
    return QString::fromStdString(ClaimOwner::Self().Text()) + u'-'
        + QString::number(QRandomGenerator::system()->generate64(), 36);
}

FolderExchange::FileStamp FolderExchange::FileStamp::Of(const struct stat& Info)
{
    return { static_cast<std::uint64_t>(Info.st_dev), static_cast<std::uint64_t>(Info.st_ino),
        static_cast<std::int64_t>(Info.st_size), Nanoseconds(Info.st_mtim), Nanoseconds(Info.st_ctim) };
}

FolderExchange::FolderExchange(FolderView& View, ServiceState& State, JournalSink& Log, StatusView& Status,
    SigningCommands& Signing, Dialogs& Ask, ServiceHooks& Hooks)
    : view(View)
    , state(State)
    , journal(Log)
    , display(Status)
    , signing(Signing)
    , dialogs(Ask)
    , hooks(Hooks)
{
}

FolderExchange::~FolderExchange() = default;

FolderExchange::RequestShape FolderExchange::ParseRequest(
    const QByteArray& Bytes, Request& Parsed, bool WholeFile)
{
    if (Bytes.isEmpty())
        return RequestShape::NoData;
    // A request counts only once its writer has closed it with CR LF: a file that ends otherwise is
    // still being written, or its writer stopped before the end, and none of its bytes are signed.
    if (WholeFile && !Bytes.endsWith("\r\n"))
        return RequestShape::Unfinished;
    qsizetype position = 0;
    QByteArray command = TakeLine(Bytes, position);
    QByteArray password = TakeLine(Bytes, position).left(KeySession::KeyPasswordBufferSize - 1);
    if (Bytes.size() - position < 2)
        return RequestShape::NoData;
    Parsed.Command = std::move(command);
    Parsed.Password = std::move(password);
    // The data runs to the closing CR LF, which is dropped.
    Parsed.Data = Bytes.mid(position, Bytes.size() - position - 2);
    return RequestShape::Whole;
}

QString FolderExchange::UnfinishedRequestText()
{
    return QStringLiteral("Запит із каталогу обміну відхилено: запит неповний, його дані не закінчуються "
                          "символами CR LF; нічого не підписано.");
}

bool FolderExchange::Exists(const QString& FileName) const
{
    struct stat info { };
    return ::lstat(Native(FileName).c_str(), &info) == 0;
}

void FolderExchange::CheckFolder()
{
    if (view.SwitchOn() && !guard.Holding())
        DoFileExchange();
}

void FolderExchange::FollowFolderSwitch()
{
    if (view.SwitchOn() && !view.TimerOn())
        view.SetTimerOn(true);
}

FolderExchange::ReadOutcome FolderExchange::ReadAndDelete(
    const QString& FileName, qsizetype Limit, QByteArray& Bytes)
{
    // Non-blocking open: a pipe put in place of the file must not stop the window. A link in
    // place of the file is not followed.
    const FileDescriptor file(
        ::open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.Get() < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Locked;
    struct stat info { };
    if (!LockedRegularFile(file.Get(), info))
        return ReadOutcome::Locked;
    const FileStamp stamp = FileStamp::Of(info).Content();
    if (undeletable.contains(stamp))
        return ReadOutcome::Locked;
    Bytes = ReadUpTo(file.Get(), Limit);
    DelayedDeleteFile(FileName);
    // A file that could not be deleted is never read again, whatever happens to it now.
    if (Exists(FileName))
        undeletable.insert(stamp);
    return ReadOutcome::Read;
}

bool FolderExchange::Settled(const FileStamp& Stamp)
{
    // A writer that neither renames nor locks changes the file's size and modification time as it
    // goes. The file is taken when its last change touched only its metadata (renamed into place
    // after its last write), when its content is at least one tick old, or when it is as the last
    // tick found it. So an older or renamed file costs nothing and a changing one one more tick.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t tick = static_cast<std::int64_t>(view.TimerInterval()) * 1000000;
    const bool settled
        = Stamp.Changed > Stamp.Modified || Nanoseconds(now) - Stamp.Modified >= tick || lastLook == Stamp;
    lastLook = settled ? std::nullopt : std::optional(Stamp);
    return settled;
}

void FolderExchange::SkipOddEntry(const QString& RequestName, const struct stat& Entry)
{
    const std::tuple<std::uint64_t, std::uint64_t, mode_t> entry { Entry.st_dev, Entry.st_ino,
        Entry.st_mode };
    if (toldOddEntry == entry)
        return;
    toldOddEntry = entry;
    journal.WriteJournal(QStringLiteral("Запит ") + JournalSink::Safe(RequestName)
        + QStringLiteral(" пропущено: це не звичайний файл (каталог, посилання або пристрій)."));
}

bool FolderExchange::Claim(
    const QString& RequestName, const QString& TakenName, int Fd, const FileStamp& Stamp)
{
    const std::string from = Native(RequestName);
    const std::string to = Native(TakenName);
    // The claim's name is new, so the rename replaces nothing; where the file system cannot promise
    // that, a plain rename, which is just as atomic for the request's name.
    int renamed = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS))
        renamed = ::rename(from.c_str(), to.c_str());
    if (renamed != 0) {
        // Gone: another program claimed it first (or its writer took it back). That program answers
        // it; nothing here is touched.
        if (errno == ENOENT)
            return false;
        // A request that cannot be renamed (a folder others own, with the sticky bit) cannot be
        // claimed, so it is never answered here: two programs on that folder would both sign it.
        journal.WriteJournal(QStringLiteral("Запит ") + RequestName
            + QStringLiteral(" не вдалося забрати з каталогу обміну (") + SystemError(errno)
            + QStringLiteral("); його не оброблено."));
        undeletable.insert(Stamp.Content());
        return false;
    }
    // The claimed name must still mean the file that was looked at, with the content it had then.
    struct stat claimed { };
    struct stat looked { };
    if (::lstat(to.c_str(), &claimed) == 0 && ::fstat(Fd, &looked) == 0 && claimed.st_dev == Stamp.Device
        && claimed.st_ino == Stamp.Inode && FileStamp::Of(looked).Content() == Stamp.Content())
        return true;
    // Replaced or changed since the look: it goes back and waits for the next tick.
    PutBack(TakenName, RequestName);
    return false;
}

void FolderExchange::PutBack(const QString& TakenName, const QString& RequestName)
{
    if (RenameNoReplace(Native(TakenName), Native(RequestName)))
        return;
    journal.WriteJournal(QStringLiteral("Запит не вдалося повернути до каталогу обміну (")
        + SystemError(errno) + QStringLiteral("); його збережено як ") + TakenName);
}

void FolderExchange::DoFileExchange()
{
    // A request's signature may wait for the network (a time stamp, revocation data), and the GUI
    // thread serves its events meanwhile: the ticks that come then pass until it is answered.
    if (answering)
        return;
    const QString folder = view.Folder();
    if (!FolderReachable(folder))
        return;
    const QDir dir(folder);
    const QString requestName = dir.filePath(RequestFileName);
    const bool requestThere = RequestFileThere(requestName);
    const Leftovers leftovers = FindLeftovers(folder);
    if (!requestThere && leftovers.Empty())
        return;

    // Never wait for the lock: while another run signs, the request waits for a later tick.
    auto lock = signing.Session().TryLock();
    if (!lock.owns_lock())
        return;

    errorFilePath = dir.filePath(ErrorFileName);
    // A request that a program which has ended had claimed came first; it is answered before the
    // one waiting under the request's name.
    if (RecoverLeftovers(dir, leftovers) || !requestThere)
        return;

    // Look before touching the answers of the last request: a request still being written keeps
    // them until it is finished.
    const FileDescriptor file(
        ::open(Native(requestName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.Get() < 0)
        return;
    const std::optional<FileStamp> stamp = FinishedRequest(file.Get());
    if (!stamp || WaitsAfterPutBack(*stamp))
        return;
    AnswerFile answer;
    const QString ending = ClaimEnding();
    if (!ReserveAnswer(dir, *stamp, ending, answer))
        return;
    answering = true;
    const struct Answered {
        bool& Flag;
        ~Answered() { Flag = false; }
    } answered { answering };
    ClaimAndAnswer(dir, requestName, file.Get(), *stamp, ending, answer);
}

bool FolderExchange::FolderReachable(const QString& Folder)
{
    if (Folder.isEmpty()) {
        journal.WriteJournal(QStringLiteral("Не вказано каталог обміну."));
        view.TurnSwitchOff();
        view.SetTimerOn(false);
        display.ShowServiceState();
        view.AskForFolder();
        journal.WriteJournal(
            QStringLiteral("Для формування ЕЦП в режимі \"Використання обміну файлами\" необхідно вказати "
                           "доступний каталог обміну ")
            + (!view.PasswordGiven() ? QStringLiteral("та ввести пароль для доступу до ключів ") : QString())
            + QStringLiteral("."));
        return false;
    }
    if (!QFileInfo(Folder).isDir() || ::access(Native(Folder).c_str(), R_OK | X_OK) != 0) {
        // Removed and made again, or a network folder gone for a while: the exchange stays on as
        // the user set it and answers again as soon as the folder is back. Told once.
        if (missingFolder != Folder) {
            missingFolder = Folder;
            journal.WriteJournal(
                QStringLiteral("Немає доступу до каталогу обміну: \"") + Folder + QStringLiteral("\""));
            display.ShowMessage(FolderMissingText(), StatusView::Red);
        }
        return false;
    }
    if (missingFolder == Folder) {
        journal.WriteJournal(
            QStringLiteral("Каталог обміну знову доступний: \"") + Folder + QStringLiteral("\""));
        display.ShowMessage(QStringLiteral("Каталог обміну знову доступний."), StatusView::Green);
    }
    missingFolder.clear();
    return true;
}

bool FolderExchange::RequestFileThere(const QString& RequestName)
{
    struct stat entry { };
    if (::lstat(Native(RequestName).c_str(), &entry) != 0) {
        lastLook.reset();
        toldOddEntry.reset();
        toldNoRoom.reset();
        return false;
    }
    // A folder, a link or a device with the request's name is never opened, and the answers of
    // the last request stay.
    if (!S_ISREG(entry.st_mode)) {
        SkipOddEntry(RequestName, entry);
        return false;
    }
    toldOddEntry.reset();
    return true;
}

std::optional<FolderExchange::FileStamp> FolderExchange::FinishedRequest(int Fd)
{
    struct stat info { };
    if (!LockedRegularFile(Fd, info))
        return std::nullopt;
    const FileStamp stamp = FileStamp::Of(info);
    if (undeletable.contains(stamp.Content()) || !Settled(stamp))
        return std::nullopt;
    answerMode = info.st_mode & 0666;
    return stamp;
}

bool FolderExchange::WaitsAfterPutBack(const FileStamp& Stamp)
{
    // A request that could not be answered a moment ago waits a while before it is tried again.
    if (!putBack || *putBack != Stamp.Content() || putBackWait <= 0)
        return false;
    --putBackWait;
    return true;
}

bool FolderExchange::ReserveAnswer(
    const QDir& Dir, const FileStamp& Stamp, const QString& Ending, AnswerFile& Reserved)
{
    // Room is made for this request's answer before the request is touched: where there is none,
    // the request stays in the folder as it is, and the error file saying so stays until the
    // request can be answered. The answers of the last request stay until the request is claimed:
    // they may be another program's answer, still to be read.
    const bool told = toldNoRoom == Stamp.Content();
    QString error;
    if (AnswerNamesFree(Dir, error)
        && Reserved.Create(Dir.filePath(AnswerFilePrefix + Ending), answerMode,
            RoomFor(static_cast<off_t>(Stamp.Size)), error)) {
        toldNoRoom.reset();
        return true;
    }
    if (!told) {
        toldNoRoom = Stamp.Content();
        WriteErrorFile(QStringLiteral("Немає змоги записати відповідь у каталог обміну (") + error
            + QStringLiteral("); запит ") + RequestFileName
            + QStringLiteral(" залишено в каталозі, його буде оброблено, щойно це стане можливим."));
    }
    return false;
}

void FolderExchange::ClaimAndAnswer(const QDir& Dir, const QString& RequestName, int Fd,
    const FileStamp& Stamp, const QString& Ending, AnswerFile& Reserved)
{
    // Claimed out of the callers' way at once, so that the next request can arrive, and kept until
    // its answer is written.
    const QString takenName = Dir.filePath(TakenFilePrefix + Ending);
    if (Claim(RequestName, takenName, Fd, Stamp))
        AnswerClaimed(Dir, takenName, Fd, Stamp, Reserved);
}

void FolderExchange::AnswerClaimed(
    const QDir& Dir, const QString& TakenName, int Fd, const FileStamp& Stamp, AnswerFile& Reserved)
{
    const QString requestName = Dir.filePath(RequestFileName);
    // Only now, as the request's one claimer: the last request's answers go, and this one is read.
    DelayedDeleteFile(Dir.filePath(ResultFileName));
    DelayedDeleteFile(errorFilePath);
    const QByteArray bytes = ReadUpTo(Fd, MaxRequestBytes + 1);
    if (Answer(bytes, Dir.filePath(SignedDataFileName), Dir.filePath(ResultFileName), Reserved)) {
        ::unlink(Native(TakenName).c_str());
        putBack.reset();
        return;
    }
    PutBack(TakenName, requestName);
    if (putBack != Stamp.Content())
        journal.WriteJournal(QStringLiteral("Запит ") + RequestFileName
            + QStringLiteral(" повернуто до каталогу обміну, його буде оброблено знову."));
    putBack = Stamp.Content();
    putBackWait = PutBackWaitTicks;
}

bool FolderExchange::AnswerNamesFree(const QDir& Folder, QString& Reason) const
{
    // A folder with an answer's name can be neither removed nor replaced by a file.
    for (const QString& name : { ResultFileName, ErrorFileName }) {
        struct stat info { };
        if (::lstat(Native(Folder.filePath(name)).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            Reason = name + QStringLiteral(" є каталогом");
            return false;
        }
    }
    return true;
}

bool FolderExchange::Answer(
    const QByteArray& Bytes, const QString& SignedDataName, const QString& ResultName, AnswerFile& Reserved)
{
    Request request;
    switch (ParseRequest(Bytes, request, Bytes.size() <= MaxRequestBytes)) {
    case RequestShape::NoData:
        return true; // dropped without an answer
    case RequestShape::Unfinished:
        return WriteErrorFileInto(&Reserved, UnfinishedRequestText());
    case RequestShape::Whole:
        break;
    }
    // The command buffer is zero-terminated text: a zero byte ends the word.
    const QByteArray word = QByteArray(request.Command.constData());
    const QString command = BytesToText(word.constData());

    SigningRequest run;
    run.Command = command;
    run.RawData = request.Data;
    run.RawPassword = request.Password;
    // Raw bytes, no verbose lines, the key only as read with the request's own password, and the
    // failures written into the error file here.
    SigningPolicy policy;
    policy.Data = SigningData::RawBytes;
    policy.Verbose = SigningVerbose::None;
    policy.OwnPasswordOnly = true;
    policy.NoPasswordText = PasswordMissingText();
    policy.PasswordRefusedText = PasswordRefusedText();
    policy.NoSignedDataText = QStringLiteral("Помилка обробки команди ") + command
        + QStringLiteral(" : немає файлу з підписаними даними ZBRT_Sign_Data2.txt.");
    policy.KeyReady = [this, &command] {
        journal.WriteJournal(
            QStringLiteral("Обробка команди ") + JournalSink::Safe(command) + QStringLiteral("..."));
    };
    policy.FetchSignedData = [this, &SignedDataName]() -> std::optional<QByteArray> {
        QByteArray signedData;
        if (ReadAndDelete(SignedDataName, SigningBuffers::DataBufferSize, signedData) != ReadOutcome::Read)
            return std::nullopt;
        return signedData;
    };
    const SigningOutcome outcome = signing.RunSigningCommand(run, policy);
    // After a few wrong passwords in a row, the answer to the next one is written later, by the
    // GUI thread's timer: the window and the signing lock are free meanwhile.
    if (!outcome.Success && outcome.JournalText == PasswordRefusedText()
        && guard.HoldWrongAnswer([this, text = outcome.JournalText] { WriteErrorFile(text); }))
        return true;
    if (!outcome.Success)
        return outcome.JournalText.isEmpty() || WriteErrorFileInto(&Reserved, outcome.JournalText);
    QString error;
    if (!Reserved.Commit(outcome.ResultBytes, ResultName, error))
        return WriteErrorFile(QStringLiteral("Не вдалося записати файл результату ") + ResultName
            + QStringLiteral(": ") + error);
    journal.WriteJournal(
        QStringLiteral("Команда ") + JournalSink::Safe(command) + QStringLiteral(" оброблена."));
    return true;
}

QString FolderExchange::PasswordMissingText()
{
    return QStringLiteral("Запит із каталогу обміну відхилено: у запиті не вказано пароль до ключа.");
}

QString FolderExchange::FolderMissingText()
{
    return QStringLiteral("Каталог обміну недоступний; обмін відновиться, щойно він з'явиться.");
}

QString FolderExchange::PasswordRefusedText()
{
    return QStringLiteral("Запит із каталогу обміну відхилено: пароль не підходить до цього ключа або "
                          "неправильний формат файлу з ключем.");
}

bool FolderExchange::WriteErrorFile(const QString& ErrorMessage)
{
    return WriteErrorFileInto(nullptr, ErrorMessage);
}

bool FolderExchange::WriteErrorFileInto(AnswerFile* Reserved, const QString& ErrorMessage)
{
    journal.WriteJournal(ErrorMessage);
    if (!view.SwitchOn() || errorFilePath.isEmpty())
        return false;
    QByteArray bytes = QByteArray::fromStdString(TextTo8Bit(ErrorMessage));
    bytes.truncate(MaxErrorBytes);
    AnswerFile own;
    QString error;
    const bool written = Reserved
        ? Reserved->Commit(bytes, errorFilePath, error)
        : own.Create(QFileInfo(errorFilePath).dir().filePath(AnswerFilePrefix + ClaimEnding()), answerMode,
              bytes.size(), error)
            && own.Commit(bytes, errorFilePath, error);
    if (!written)
        journal.WriteJournal(QStringLiteral("Error writing file ") + errorFilePath);
    return written;
}

void FolderExchange::DelayedDeleteFile(const QString& FileName)
{
    if (!Exists(FileName))
        return;
    const std::string name = Native(FileName);
    for (int attempt = 0; attempt < DeleteTries; ++attempt) {
        if (::unlink(name.c_str()) == 0 || errno == ENOENT)
            return;
        if (attempt + 1 < DeleteTries)
            std::this_thread::sleep_for(std::chrono::milliseconds(DeleteRetryMs));
    }
    if (Exists(FileName))
        journal.WriteJournal(QStringLiteral("Ошибка удаления файла ") + FileName);
}

void FolderExchange::ChooseFolder()
{
    QString start = view.Folder();
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString chosen = dialogs.ChooseFolder(start);
    if (chosen.isEmpty())
        return;
    const QFileInfo folder(chosen);
    if (folder.exists() && !folder.isDir()) {
        dialogs.Message(QStringLiteral("\"") + chosen + QStringLiteral("\" не є каталогом."));
        return;
    }
    if (!folder.exists()) {
        // A typed folder that does not exist yet is created only when the user agrees; like the
        // default folder, it is the user's own.
        if (!dialogs.Confirm(
                QStringLiteral("Каталог \"") + chosen + QStringLiteral("\" не існує. Створити його?")))
            return;
        if (!QDir().mkpath(chosen) || ::chmod(Native(chosen).c_str(), 0700) != 0) {
            dialogs.Message(QStringLiteral("Не вдалося створити каталог \"") + chosen + QStringLiteral("\": ")
                + SystemError(errno));
            return;
        }
    }
    view.ShowFolder(chosen);
    hooks.SaveSettings();
}
