#include "folder_exchange/FolderExchange.h"

#include "app/shell/Dialogs.h"
#include "app/shell/EightBitText.h"
#include "app/shell/Journal.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/ServiceHooks.h"
#include "app/shell/ServiceState.h"
#include "app/shell/TMainForm.h"
#include "signing/SigningCommands.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTabWidget>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest request whose data still fits the signing buffer: two header lines of 66 bytes with
// their CR LF, the data and the closing CR LF.
constexpr qsizetype MaxRequestBytes
    = 2 * (FolderExchange::HeaderLineBytes + 2) + ServiceState::MaxDataBytes + 2;

std::string Native(const QString& FileName)
{
    return QFile::encodeName(FileName).toStdString();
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

std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t> Identity(const struct stat& Info)
{
    return { static_cast<std::uint64_t>(Info.st_dev), static_cast<std::uint64_t>(Info.st_ino),
        static_cast<std::int64_t>(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec,
        static_cast<std::int64_t>(Info.st_size) };
}

} // namespace

FolderExchange::FolderExchange(TMainForm& Form, ServiceState& State, Journal& Log, ServiceDisplay& Display,
    SigningCommands& Signing, Dialogs& Ask, ServiceHooks& Hooks)
    : form(Form)
    , state(State)
    , journal(Log)
    , display(Display)
    , signing(Signing)
    , dialogs(Ask)
    , hooks(Hooks)
{
}

std::optional<FolderExchange::Request> FolderExchange::ParseRequest(const QByteArray& Bytes)
{
    Request request;
    qsizetype position = 0;
    request.Command = TakeLine(Bytes, position);
    request.Password = TakeLine(Bytes, position).left(ServiceState::KeyPasswordBufferSize - 1);
    // The last two bytes are the file's closing CR LF.
    if (Bytes.size() - position < 2)
        return std::nullopt;
    request.Data = Bytes.mid(position, Bytes.size() - position - 2);
    return request;
}

bool FolderExchange::Exists(const QString& FileName) const
{
    struct stat info { };
    return ::lstat(Native(FileName).c_str(), &info) == 0;
}

void FolderExchange::FileExchangeTimerTimer()
{
    if (form.ActivateFileExchange->isChecked())
        DoFileExchange();
}

void FolderExchange::ActivateFileExchangeClick()
{
    if (form.ActivateFileExchange->isChecked() && !form.FileExchangeTimer->Enabled())
        form.FileExchangeTimer->SetEnabled(true);
}

FolderExchange::ReadOutcome FolderExchange::ReadAndDelete(
    const QString& FileName, qsizetype Limit, QByteArray& Bytes)
{
    // Non-blocking open: a pipe put in place of the file must not stop the window.
    const int fd = ::open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Locked;
    struct stat info { };
    // A writer that still holds the file with an exclusive lock has not finished it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return ReadOutcome::Locked;
    }
    const auto identity = Identity(info);
    if (undeletable.contains(identity)) {
        ::close(fd);
        return ReadOutcome::Locked;
    }
    Bytes.resize(Limit);
    qsizetype got = 0;
    while (got < Limit) {
        const ssize_t n = ::read(fd, Bytes.data() + got, static_cast<std::size_t>(Limit - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    Bytes.resize(got);
    ::close(fd);
    DelayedDeleteFile(FileName);
    // A request that could not be deleted is never read again, whatever happens to it now.
    if (Exists(FileName))
        undeletable.insert(identity);
    return ReadOutcome::Read;
}

void FolderExchange::DoFileExchange()
{
    const QString folder = form.ExchangeCatalogEdit->text();
    if (folder.isEmpty()) {
        journal.WriteJournal(QStringLiteral("Не вказано каталог обміну."));
        form.ActivateFileExchange->setChecked(false);
        form.FileExchangeTimer->SetEnabled(false);
        display.ShowServiceState();
        form.Pages->setCurrentWidget(form.ControlSheet);
        if (form.ExchangeCatalogEdit->isVisible() && form.ExchangeCatalogEdit->isEnabled())
            form.ExchangeCatalogEdit->setFocus();
        journal.WriteJournal(
            QStringLiteral("Для формування ЕЦП в режимі \"Використання обміну файлами\" необхідно вказати "
                           "доступний каталог обміну ")
            + (form.PasswordEdit->text().isEmpty() ? QStringLiteral("та ввести пароль для доступу до ключів ")
                                                   : QString())
            + QStringLiteral("."));
        return;
    }
    if (!QFileInfo(folder).isDir() || ::access(Native(folder).c_str(), R_OK | X_OK) != 0) {
        journal.WriteJournal(
            QStringLiteral("Немає доступу до каталогу обміну: \"") + folder + QStringLiteral("\""));
        form.ActivateFileExchange->setChecked(false);
        display.ShowServiceState();
        return;
    }

    const QDir dir(folder);
    const QString requestName = dir.filePath(RequestFileName);
    if (!Exists(requestName))
        return;

    // Never wait for the lock: while another run signs, the request waits for a later tick.
    std::unique_lock lock(state.SigningLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;

    const QString signedDataName = dir.filePath(SignedDataFileName);
    const QString resultName = dir.filePath(ResultFileName);
    state.ExchangeErrorFilePath = dir.filePath(ErrorFileName);

    QByteArray bytes;
    {
        // Look before touching the answers of the last request: a request still being written
        // keeps them until it is finished.
        const int fd = ::open(Native(requestName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return;
        struct stat info { };
        const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fstat(fd, &info) != 0
            || undeletable.contains(Identity(info));
        ::close(fd);
        if (busy)
            return;
    }
    DelayedDeleteFile(resultName);
    DelayedDeleteFile(state.ExchangeErrorFilePath);
    if (ReadAndDelete(requestName, MaxRequestBytes + 1, bytes) != ReadOutcome::Read || bytes.isEmpty())
        return;

    const std::optional<Request> request = ParseRequest(bytes);
    if (!request)
        return;
    // The command buffer is zero-terminated text: a zero byte ends the word.
    const QByteArray word = QByteArray(request->Command.constData());
    const QString command = BytesToText(word.constData());

    SigningRequest run;
    run.Command = command;
    run.Channel = SigningChannel::ExchangeFolder;
    FolderRequestParts parts;
    parts.RawData = request->Data;
    parts.RawPassword = request->Password;
    parts.KeyReady = [this, &command] {
        journal.WriteJournal(
            QStringLiteral("Обробка команди ") + Journal::Safe(command) + QStringLiteral("..."));
    };
    parts.FetchSignedData = [this, &signedDataName]() -> std::optional<QByteArray> {
        QByteArray signedData;
        if (ReadAndDelete(signedDataName, ServiceState::DataBufferSize, signedData) != ReadOutcome::Read)
            return std::nullopt;
        return signedData;
    };
    const SigningOutcome outcome = signing.RunSigningCommand(run, &parts);
    if (!outcome.Success) {
        if (!outcome.JournalText.isEmpty())
            WriteErrorFile(outcome.JournalText);
        return;
    }
    if (WriteWholeFile(resultName, outcome.ResultBytes) != WriteOutcome::Written)
        return;
    journal.WriteJournal(QStringLiteral("Команда ") + Journal::Safe(command) + QStringLiteral(" оброблена."));
}

FolderExchange::WriteOutcome FolderExchange::WriteWholeFile(const QString& FileName, const QByteArray& Bytes)
{
    const QFileInfo target(FileName);
    // The temporary name is made with O_EXCL: it never opens an existing file or a link.
    std::string temporary
        = Native(target.absolutePath() + QStringLiteral("/.") + target.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return WriteOutcome::NotCreated;
    qsizetype written = 0;
    bool failed = false;
    while (written < Bytes.size()) {
        const ssize_t n
            = ::write(fd, Bytes.constData() + written, static_cast<std::size_t>(Bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        written += n;
    }
    failed = ::close(fd) != 0 || failed;
    if (failed) {
        ::unlink(temporary.c_str());
        return WriteOutcome::WriteFailed;
    }
    // Renaming replaces whatever has the name, a link included, without following it.
    if (::rename(temporary.c_str(), Native(FileName).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return WriteOutcome::NotCreated;
    }
    return WriteOutcome::Written;
}

void FolderExchange::WriteErrorFile(const QString& ErrorMessage)
{
    journal.WriteJournal(ErrorMessage);
    if (!form.ActivateFileExchange->isChecked() || state.ExchangeErrorFilePath.isEmpty())
        return;
    QByteArray bytes = QByteArray::fromStdString(TextTo8Bit(ErrorMessage));
    bytes.truncate(MaxErrorBytes);
    if (WriteWholeFile(state.ExchangeErrorFilePath, bytes) == WriteOutcome::WriteFailed)
        journal.WriteJournal(QStringLiteral("Error writing file ") + state.ExchangeErrorFilePath);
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

void FolderExchange::ChoiceDirBitBtnClick()
{
    QString start = form.ExchangeCatalogEdit->text();
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString chosen = dialogs.ChooseFolder(start);
    if (chosen.isEmpty())
        return;
    form.ExchangeCatalogEdit->setText(chosen);
    hooks.SaveSettings();
}
