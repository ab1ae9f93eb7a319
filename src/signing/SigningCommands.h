#pragma once

#include "key/KeyReader.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class JournalSink;
class KeySession;
class ServiceHooks;
class SignatureLibrary;
class SigningView;
struct ServiceState;

// Where a signing request came from; each channel prepares data and key and reports failures in
// its own way.
enum class SigningChannel {
    HttpEndpoint, // all four commands; data in Base64, the remote-key rule, failures to the requester
    ServerReply, // "SignExternal" only; data as text, the remote-key rule, failures to the server
    // All four commands; raw bytes and password as the request file holds them, the ready key used
    // only when it was read with the request's password, failures reported by the caller.
    ExchangeFolder,
};

struct SigningRequest {
    QString Command;
    QString Password;
    QString Data; // for "UnSignInternal" the signed container
    QString DetachedSignature; // "UnSignExternal" only
    SigningChannel Channel = SigningChannel::HttpEndpoint;
};

// What the exchange folder adds to a request. The data and the password are raw bytes (no
// decoding, no code page), and for "UnSignExternal" the signed data is fetched once the signature
// has been taken in (nothing fetched: the run ends without a report).
struct FolderRequestParts {
    QByteArray RawData;
    QByteArray RawPassword;
    std::function<std::optional<QByteArray>()> FetchSignedData;
    // Called once the key is ready, before the command runs.
    std::function<void()> KeyReady;
};

struct SigningOutcome {
    bool Success = false;
    QString Result; // the result text on success
    QString Failure; // the description a failed run reports as its status
    QString JournalText; // for a failed library call: its prefix, the code and the description
    QByteArray ResultBytes; // exchange folder: the result file's bytes
};

// One run of a signing command: "SignExternal" (detached signature), "SignInternal" (signed
// container), "UnSignExternal" (checks a detached signature) and "UnSignInternal" (checks a
// container and takes its data out). Runs hold the key session's lock from the first write to the signing
// state to the result.
class SigningCommands final {
public:
    SigningCommands(SigningView& View, ServiceState& State, SignatureLibrary& Library, JournalSink& Log,
        KeyReader& Reader, ServiceHooks& Hooks);

    // Folder: the exchange folder's parts, needed with SigningChannel::ExchangeFolder.
    SigningOutcome RunSigningCommand(
        const SigningRequest& Request, const FolderRequestParts* Folder = nullptr);

    // The key session the runs work in: its lock, its records and the code of its last call.
    KeySession& Session() { return session; }

    static inline const QString SignExternal = QStringLiteral("SignExternal");
    static inline const QString SignInternal = QStringLiteral("SignInternal");
    static inline const QString UnSignExternal = QStringLiteral("UnSignExternal");
    static inline const QString UnSignInternal = QStringLiteral("UnSignInternal");

    // Texts of a refused request: data that would not fit the buffer, or text cut short by a zero.
    static QString DataTooLongText();
    static QString ZeroByteText();
    static QString NoDataText();
    // The text of a refusal of text that the code page cannot hold: it names its first character
    // that has no byte there.
    static QString UnmappableText(char32_t Character);
    // Text to 8-bit text to sign: false, with the refusal, when the code page cannot hold it whole
    // (a character it lacks would be signed as '?').
    static bool TextToSign(const QString& Text, std::string& Bytes, QString& Refusal);
    // The same for UTF-8 text; bytes that are not UTF-8 count as U+FFFD, which it lacks.
    static bool Utf8ToSign(std::string_view Utf8, std::string& Bytes, QString& Refusal);
    // Texts of a folder request refused for its password: none given, or one that does not fit.
    static QString FolderPasswordMissingText();
    static QString FolderPasswordRefusedText();
    // The journal text of a failed library call: its name, the code and the library's description.
    static QString CallFailureText(const char* Call, int Code, const QString& Description);

private:
    // What a run writes along the way: the folder channel no verbose lines, the company server's
    // replies only the three before signing, the endpoint every one.
    struct RunMode {
        bool Folder = false;
        bool Verbose = false;
        bool VerboseAll = false;
    };

    // The run under the key session's lock; Report: the failure is to be reported once the lock is free.
    SigningOutcome Run(const SigningRequest& Request, const FolderRequestParts* Folder, bool& Report);
    RunMode ModeOf(const SigningRequest& Request, const FolderRequestParts* Folder) const;
    // The steps of a run, in their order. Each that can fail fills the outcome's failure and says
    // false.
    bool PrepareRunData(const SigningRequest& Request, const FolderRequestParts* Folder, const RunMode& Mode,
        SigningOutcome& Outcome);
    void ResetSignerRecord();
    void SetResultTargets();
    // The command's library calls and its result; true with the result, also for a word that is no
    // command.
    bool CallLibrary(const SigningRequest& Request, const FolderRequestParts* Folder, const RunMode& Mode,
        SigningOutcome& Outcome);
    bool CallSignExternal(const RunMode& Mode, SigningOutcome& Outcome);
    bool CallSignInternal(const RunMode& Mode, SigningOutcome& Outcome);
    bool CallUnSignExternal(const QString& DetachedSignature, const RunMode& Mode, SigningOutcome& Outcome);
    // The folder's "UnSignExternal": the request holds the signature, the signed data is fetched
    // once the library has taken the signature in.
    bool CallFolderUnSignExternal(
        const QString& Command, const FolderRequestParts& Folder, SigningOutcome& Outcome);
    bool CallUnSignInternal(const RunMode& Mode, SigningOutcome& Outcome);
    void TakeSignatureText(const RunMode& Mode, SigningOutcome& Outcome);
    // The verbose line with what a passed verification left aside.
    void NoteVerificationReasons(const QString& Command, const RunMode& Mode);
    // Length bytes into the zero-filled VerifyTextBuffer.
    void PutVerifyText(const void* Bytes, std::size_t Length);
    // The data into the zero-filled ScratchDataBuffer, as the verbose lines show it.
    QString ScratchCopy(const std::uint8_t* Data, std::uint32_t Bytes);
    bool PrepareData(const SigningRequest& Request, bool Verbose, QString& Refusal);
    bool PrepareKey(const SigningRequest& Request, SigningOutcome& Outcome);
    bool PrepareFolderData(const FolderRequestParts& Folder, QString& Refusal);
    bool PrepareFolderKey(SigningOutcome& Outcome);
    // What a failed key read does: stops the service, reports to the requester.
    KeyReadFailure KeyReadFailed();
    bool PutRawData(const QByteArray& Bytes, QString& Refusal);
    bool Call(int Code, const char* Prefix, SigningOutcome& Outcome);
    void CopyPassword(const QString& Password);

    SigningView& view;
    ServiceState& state;
    SignatureLibrary& library;
    JournalSink& journal;
    KeyReader& keyReader;
    KeySession& session;
    ServiceHooks& hooks;
};
