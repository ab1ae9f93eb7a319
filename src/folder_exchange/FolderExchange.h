#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>

class Dialogs;
class Journal;
class ServiceDisplay;
class ServiceHooks;
class SigningCommands;
class TMainForm;
struct ServiceState;

// Programs on this computer leave a request file in the exchange folder; each tick of the folder
// timer takes one request, runs its signing command and leaves a result or an error file beside it.
class FolderExchange final {
public:
    static inline const QString RequestFileName = QStringLiteral("ZBRT_Sign_Data.txt");
    static inline const QString SignedDataFileName = QStringLiteral("ZBRT_Sign_Data2.txt");
    static inline const QString ResultFileName = QStringLiteral("ZBRT_Sign_Result.txt");
    static inline const QString ErrorFileName = QStringLiteral("ZBRT_Sign_Error.txt");

    static constexpr int HeaderLineBytes = 66; // a header line is looked for in this many bytes
    static constexpr int MaxErrorBytes = 4000;
    static constexpr int DeleteTries = 11;
    static constexpr int DeleteRetryMs = 100;

    FolderExchange(TMainForm& Form, ServiceState& State, Journal& Log, ServiceDisplay& Display,
        SigningCommands& Signing, Dialogs& Ask, ServiceHooks& Hooks);

    void FileExchangeTimerTimer();
    void DoFileExchange();
    void WriteErrorFile(const QString& ErrorMessage);
    void DelayedDeleteFile(const QString& FileName);
    void ChoiceDirBitBtnClick();
    // The switch turned on while the timer is off starts the timer.
    void ActivateFileExchangeClick();

    // The request file's header and data, read byte by byte; nothing when the request has no data.
    struct Request {
        QByteArray Command;
        QByteArray Password;
        QByteArray Data;
    };
    static std::optional<Request> ParseRequest(const QByteArray& Bytes);

    // Writes a file whole under a temporary name in its folder, then renames it into place, so
    // that a reader never sees part of it and a link in its place is replaced, never followed.
    enum class WriteOutcome { Written, NotCreated, WriteFailed };
    static WriteOutcome WriteWholeFile(const QString& FileName, const QByteArray& Bytes);

private:
    enum class ReadOutcome { Read, Locked, Missing };
    ReadOutcome ReadAndDelete(const QString& FileName, qsizetype Limit, QByteArray& Bytes);
    bool Exists(const QString& FileName) const;

    TMainForm& form;
    ServiceState& state;
    Journal& journal;
    ServiceDisplay& display;
    SigningCommands& signing;
    Dialogs& dialogs;
    ServiceHooks& hooks;
    // Request files read but not deleted (device, inode, change time): never read a second time.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>> undeletable;
};
