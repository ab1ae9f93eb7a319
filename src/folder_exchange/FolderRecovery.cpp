// Requests claimed by a program that ended before it answered them (killed, or its computer
// switched off): found by the owner written in the claim's name, taken back and answered once.
#include "folder_exchange/ClaimOwner.h"
#include "folder_exchange/FolderExchange.h"

#include "core/JournalSink.h"
#include "folder_exchange/AnswerFile.h"
#include "platform/FileDescriptor.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The owner and ending of Name when it starts with Prefix and its maker has ended.
std::optional<LeftoverName> EndedOwner(std::string_view Name, const QString& Prefix)
{
    const QByteArray prefix = Prefix.toLatin1();
    if (!Name.starts_with(std::string_view(prefix.constData(), static_cast<std::size_t>(prefix.size()))))
        return std::nullopt;
    auto leftover = LeftoverName::Parse(Name.substr(static_cast<std::size_t>(prefix.size())));
    if (!leftover || !leftover->Owner.Ended())
        return std::nullopt;
    return leftover;
}

} // namespace

FolderExchange::Leftovers FolderExchange::FindLeftovers(const QString& Folder) const
{
    Leftovers found;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(
        ::opendir(QFile::encodeName(Folder).constData()), ::closedir);
    if (!dir)
        return found;
    const QDir folder(Folder);
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        // The names these files have are ASCII; the file name's bytes are its name.
        if (EndedOwner(name, TakenFilePrefix))
            found.Claims.push_back(folder.filePath(QString::fromLatin1(name)));
        else if (EndedOwner(name, AnswerFilePrefix))
            found.Answers.push_back(folder.filePath(QString::fromLatin1(name)));
    }
    return found;
}

bool FolderExchange::RecoverLeftovers(const QDir& Dir, const Leftovers& Found)
{
    const auto endingOf = [](const QString& Path, const QString& Prefix) {
        return Path.mid(Path.lastIndexOf(u'/') + 1 + Prefix.size());
    };
    // An answer without its claim was being written when its request went back to the folder, or
    // it was an error file's: nothing waits for it.
    for (const QString& answer : Found.Answers) {
        const QString ending = endingOf(answer, AnswerFilePrefix);
        if (std::none_of(Found.Claims.begin(), Found.Claims.end(),
                [&](const QString& Claim) { return endingOf(Claim, TakenFilePrefix) == ending; }))
            ::unlink(QFile::encodeName(answer).constData());
    }
    for (const QString& claim : Found.Claims) {
        const QString answer = Dir.filePath(AnswerFilePrefix + endingOf(claim, TakenFilePrefix));
        struct stat info { };
        if (::lstat(QFile::encodeName(answer).constData(), &info) != 0) {
            // Its answer is made before the request is claimed and is gone only once it is in
            // place: the request was answered, its maker ended before it removed the claim.
            ::unlink(QFile::encodeName(claim).constData());
            continue;
        }
        if (TakeBack(Dir, claim, answer))
            return true;
    }
    return false;
}

bool FolderExchange::TakeBack(const QDir& Dir, const QString& ClaimName, const QString& DeadAnswer)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(ClaimName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (file.Get() < 0)
        return false;
    const std::optional<FileStamp> stamp = FinishedRequest(file.Get());
    if (!stamp)
        return false;
    AnswerFile answer;
    const QString ending = ClaimEnding();
    // No room for an answer: the claim stays as it is and is tried again at the next tick.
    if (!ReserveAnswer(Dir, *stamp, ending, answer))
        return true;
    // One rename, from the ended program's claim to this program's: where two programs find the
    // same claim, one of them takes it.
    const QString takenName = Dir.filePath(TakenFilePrefix + ending);
    if (!Claim(ClaimName, takenName, file.Get(), *stamp))
        return false;
    ::unlink(QFile::encodeName(DeadAnswer).constData());
    journal.WriteJournal(QStringLiteral("Запит ") + RequestFileName
        + QStringLiteral(
            " залишила програма, яка завершилася, не відповівши на нього; його оброблено знову."));
    AnswerClaimed(Dir, takenName, file.Get(), *stamp, answer);
    return true;
}
