#pragma once

#include "core/PasswordGuard.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <sys/types.h>

class AnswerFile;
class QDir;
class Dialogs;
class JournalSink;
class FolderView;
class StatusView;
class ServiceHooks;
class SigningCommands;
struct ServiceState;
struct stat;

// Programs on this computer leave a request file in the exchange folder; each tick of the folder
// timer claims one request (one rename, which only one program watching the folder can win), runs
// its signing command and leaves a result or an error file beside it.
class FolderExchange final {
public:
    static inline const QString RequestFileName = QStringLiteral("ZBRT_Sign_Data.txt");
    static inline const QString SignedDataFileName = QStringLiteral("ZBRT_Sign_Data2.txt");
    static inline const QString ResultFileName = QStringLiteral("ZBRT_Sign_Result.txt");
    static inline const QString ErrorFileName = QStringLiteral("ZBRT_Sign_Error.txt");
    // Where a claimed request waits, out of the callers' way, until its answer is written: this
    // name, the claiming program (ClaimOwner) and a random ending, so that each claim has a name of
    // its own and a claim left by a program that has ended can be told from one still being
    // answered. Its answer is made as AnswerFilePrefix and the same owner and ending.
    static inline const QString TakenFilePrefix = QStringLiteral(".ZBRT_Sign_Data.txt.taken-");
    static inline const QString AnswerFilePrefix = QStringLiteral(".answer.");

    static constexpr int HeaderLineBytes = 66; // a header line is looked for in this many bytes
    static constexpr int MaxErrorBytes = 4000;
    static constexpr int DeleteTries = 11;
    static constexpr int DeleteRetryMs = 100;
    // Ticks a request waits after its answer could not be written, before it is tried again.
    static constexpr int PutBackWaitTicks = 20;

    FolderExchange(FolderView& View, ServiceState& State, JournalSink& Log, StatusView& Status,
        SigningCommands& Signing, Dialogs& Ask, ServiceHooks& Hooks);
    ~FolderExchange();

    // One tick of the folder timer: looks at the folder while the switch is on and no wrong
    // password's answer is held back.
    void CheckFolder();
    void DoFileExchange();
    // Journal and error file; false when the error file could not be written.
    bool WriteErrorFile(const QString& ErrorMessage);
    void DelayedDeleteFile(const QString& FileName);
    // Asks the user for the exchange folder (creating a new one when the user agrees).
    void ChooseFolder();
    // Follows the folder switch: turned on while the timer is off, it starts the timer.
    void FollowFolderSwitch();
    // The guard against password guessing through the folder.
    PasswordGuard& Guard() { return guard; }
    // The error file of the folder where a request was last found; empty before the first.
    const QString& ErrorFilePath() const { return errorFilePath; }

    // The request file's header and data, read byte by byte.
    struct Request {
        QByteArray Command;
        QByteArray Password;
        QByteArray Data;
    };
    enum class RequestShape {
        Whole, // header, data and the closing CR LF
        NoData, // fewer than two bytes after the header, or an empty file: dropped without an answer
        Unfinished, // the file does not end with CR LF: its writer has not finished it
    };
    // Parses Bytes, the start of a request file, into Parsed when it is Whole. WholeFile: whether
    // Bytes is all of the file; the end of a longer file was not read, and its data is too long
    // whatever that end is.
    static RequestShape ParseRequest(const QByteArray& Bytes, Request& Parsed, bool WholeFile = true);
    // The error file's text for a request whose writer went quiet before its closing CR LF.
    static QString UnfinishedRequestText();
    // Texts of a request refused for its password: none given, or one that does not fit.
    static QString PasswordMissingText();
    static QString PasswordRefusedText();
    // The message line's text while the exchange folder is missing or cannot be read.
    static QString FolderMissingText();

    // One version of a file: which file it is, its size and when its content and its metadata
    // last changed (nanoseconds).
    struct FileStamp {
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
        std::int64_t Size = 0;
        std::int64_t Modified = 0;
        std::int64_t Changed = 0;
        auto operator<=>(const FileStamp&) const = default;
        static FileStamp Of(const struct stat& Info);
        // The same file with the same content, whatever happened to its metadata since.
        FileStamp Content() const { return { Device, Inode, Size, Modified, 0 }; }
    };

private:
    // The ending of a claim's name and of its answer's: this program (ClaimOwner) and a random
    // part, unlike any other claim's.
    static QString ClaimEnding();
    enum class ReadOutcome { Read, Locked, Missing };
    ReadOutcome ReadAndDelete(const QString& FileName, qsizetype Limit, QByteArray& Bytes);
    bool Exists(const QString& FileName) const;
    // The steps of one look at the folder. Each says false (or nothing) when the tick ends there.
    // The folder is set and can be read. An empty folder text switches the exchange off; a folder
    // that is missing or cannot be read is waited for, told once.
    bool FolderReachable(const QString& Folder);
    // A regular file has the request's name.
    bool RequestFileThere(const QString& RequestName);
    // The opened request when its writer has finished it and it was never read before.
    std::optional<FileStamp> FinishedRequest(int Fd);
    // A request put back a moment ago waits a few ticks.
    bool WaitsAfterPutBack(const FileStamp& Stamp);
    // Reserves room for this request's answer in Reserved; the last request's answers stay until
    // the request is claimed.
    // Ending: the claim's own, which the answer's name carries too.
    bool ReserveAnswer(const QDir& Dir, const FileStamp& Stamp, const QString& Ending, AnswerFile& Reserved);
    // Claims the request, answers it, and puts it back when no answer could be written. Only the
    // claimer reads, signs and answers: a program that finds the request claimed by another does
    // nothing more with it.
    void ClaimAndAnswer(const QDir& Dir, const QString& RequestName, int Fd, const FileStamp& Stamp,
        const QString& Ending, AnswerFile& Reserved);
    // The claimed request TakenName answered; put back as the request when no answer could be
    // written.
    void AnswerClaimed(
        const QDir& Dir, const QString& TakenName, int Fd, const FileStamp& Stamp, AnswerFile& Reserved);

    // What programs that have ended left in the folder while answering (FolderRecovery.cpp).
    struct Leftovers {
        std::vector<QString> Claims; // claimed requests
        std::vector<QString> Answers; // answers being written
        bool Empty() const { return Claims.empty() && Answers.empty(); }
    };
    Leftovers FindLeftovers(const QString& Folder) const;
    // Removes the answers half written by programs that have ended, and the claims whose answer
    // was put in place; takes back one claimed request that was never answered and answers it.
    // True when a request was taken back (this tick's request).
    bool RecoverLeftovers(const QDir& Dir, const Leftovers& Found);
    bool TakeBack(const QDir& Dir, const QString& ClaimName, const QString& DeadAnswer);
    // Whether a request file is finished: see the definition.
    bool Settled(const FileStamp& Stamp);
    // Tells once per entry that what has the request's name is not a file.
    void SkipOddEntry(const QString& RequestName, const struct stat& Entry);
    // Renames the request to a name of this claim's own: one rename, which only one program can
    // win. False when another program took it first, when it cannot be renamed (told once), or when
    // the name no longer meant the file that was looked at (that one goes back).
    bool Claim(const QString& RequestName, const QString& TakenName, int Fd, const FileStamp& Stamp);
    void PutBack(const QString& TakenName, const QString& RequestName);
    // False, with the reason, when something in the folder keeps an answer from being written.
    bool AnswerNamesFree(const QDir& Folder, QString& Reason) const;
    bool WriteErrorFileInto(AnswerFile* Reserved, const QString& ErrorMessage);
    // Handles the taken request in Bytes, its answer going into Answer; false when no answer could
    // be written and the request must go back.
    bool Answer(const QByteArray& Bytes, const QString& SignedDataName, const QString& ResultName,
        AnswerFile& Reserved);

    FolderView& view;
    ServiceState& state;
    JournalSink& journal;
    StatusView& display;
    SigningCommands& signing;
    Dialogs& dialogs;
    ServiceHooks& hooks;
    // Files read or looked at but not removed: never read a second time.
    std::set<FileStamp> undeletable;
    // The request as the last tick saw it while it was still being written.
    std::optional<FileStamp> lastLook;
    // What has already been told in the journal, so that a waiting request is told of once.
    std::optional<std::tuple<std::uint64_t, std::uint64_t, mode_t>> toldOddEntry;
    std::optional<FileStamp> toldNoRoom;
    // The request last put back because its answer could not be written, and the ticks it waits.
    std::optional<FileStamp> putBack;
    int putBackWait = 0;
    QString errorFilePath;
    // The folder found missing or unreadable and told of, until it is back.
    QString missingFolder;
    // A request is being answered: its run goes on while the GUI thread serves other events.
    bool answering = false;
    // The permission bits an answer gets: the read and write bits of its request.
    mode_t answerMode = 0600;
    // Holds back the answers to repeated wrong passwords. The folder has one answer file for all
    // its callers: while an answer is held back, no other request is taken, so that the held one
    // is never read as the answer to a later request.
    PasswordGuard guard { journal, QStringLiteral("з каталогу обміну"), 1 };
};
