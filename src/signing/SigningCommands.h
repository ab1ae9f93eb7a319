#pragma once

#include "key/KeyReader.h"
#include "signing/SigningBuffers.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class JournalSink;
class KeySession;
class SignatureLibrary;
class SigningView;
struct ServiceState;

struct SigningRequest {
    QString Command;
    QString Password;
    QString Data; // for "UnSignInternal" the signed container
    QString DetachedSignature; // "UnSignExternal" only
    // With SigningData::RawBytes, in place of Data and Password: the bytes as they are, no
    // decoding and no code page.
    QByteArray RawData = {};
    QByteArray RawPassword = {};
};

// How a request's data arrives.
enum class SigningData {
    // UTF-8 text in Base64, turned into the code page (the container that "UnSignInternal" checks,
    // and a word that is no command, as text).
    Base64,
    Text, // text, turned into the code page
    RawBytes, // the request's raw data and password; the result as bytes too
};

// Which verbose lines a run writes while the verbose switch is on.
enum class SigningVerbose {
    None,
    // The data as the request's text carried it and as it is signed, and the signing call's data.
    RequestText,
    // The decoded data, every call's data and result, and what a verification left aside.
    EveryStep,
};

// What the caller of a run decides: how its data arrives, how the key is read for it, which lines
// it writes and what becomes of a failure.
struct SigningPolicy {
    SigningData Data = SigningData::Base64;
    SigningVerbose Verbose = SigningVerbose::EveryStep;
    // True: the key only as read with the request's own password, never with a key user's stored
    // one, and a failed read stops nothing; refused with NoPasswordText or PasswordRefusedText.
    // False: the remote-key rule (a password other than the last one drops the key and reads it).
    bool OwnPasswordOnly = false;
    QString NoPasswordText;
    QString PasswordRefusedText;
    // What a failed key read does at the moment it fails (stop the service, tell the requester).
    KeyReadFailure OnKeyReadFailure;
    // Called once the key is ready, before the command runs.
    std::function<void()> KeyReady;
    // Raw bytes, "UnSignExternal": the request holds the signature, and the signed data is fetched
    // once the library has taken it in (nothing fetched: the run ends without a report; empty: the
    // run fails with NoSignedDataText).
    std::function<std::optional<QByteArray>()> FetchSignedData;
    QString NoSignedDataText;
    // Reports a failed run (its journal text, code 0) once the lock is free; none: the caller
    // reports what the outcome says.
    std::function<void(const QString& Text, int Code)> ReportFailure;

    // A requester's failures, told through the caller's two actions: a failed key read stops the
    // service when it says so and is reported when it is the requester's; a failed run is reported.
    void ReportTo(
        std::function<void()> StopService, std::function<void(const QString& Text, int Code)> Report);
};

struct SigningOutcome {
    bool Success = false;
    QString Result; // the result text on success
    QString Failure; // the description a failed run reports as its status
    QString JournalText; // for a failed library call: its prefix, the code and the description
    QString Digest; // "SignHash", "VerifyHash": the digest as the journal names it (hashdigest::JournalName)
    QByteArray ResultBytes; // SigningData::RawBytes: the result's bytes
};

// One run of a signing command: "SignExternal" (detached signature), "SignInternal" (signed
// container), "UnSignExternal" (checks a detached signature) and "UnSignInternal" (checks a
// container and takes its data out). Runs hold the key session's lock from the first write to the
// signing data to the result.
class SigningCommands final {
public:
    SigningCommands(SigningView& View, ServiceState& State, SignatureLibrary& Library, JournalSink& Log,
        KeyReader& Reader);

    SigningOutcome RunSigningCommand(const SigningRequest& Request, const SigningPolicy& Policy);

    // The key session the runs work in: its lock, its records and the code of its last call.
    KeySession& Session() { return session; }
    // The buffers and records the runs hand to the library; the manual panel signs with them too.
    SigningBuffers& Buffers() { return *buffers; }

    static inline const QString SignExternal = QStringLiteral("SignExternal");
    static inline const QString SignInternal = QStringLiteral("SignInternal");
    static inline const QString UnSignExternal = QStringLiteral("UnSignExternal");
    static inline const QString UnSignInternal = QStringLiteral("UnSignInternal");
    // Beyond the four: a detached signature over a digest the caller made of its document, and its
    // check against such a digest. Only requests whose data arrives in Base64 (the endpoint's)
    // carry them; elsewhere they are words like any other.
    static inline const QString SignHash = QStringLiteral("SignHash");
    static inline const QString VerifyHash = QStringLiteral("VerifyHash");
    static bool HashCommand(const QString& Command) { return Command == SignHash || Command == VerifyHash; }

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
    // The library's notice after a signing or verifying call, whether it succeeded or not (a
    // signature made without its time stamp, an authority or revocation source that failed), into
    // the journal, verbose or not: a journal line for each of its lines.
    static void JournalLibraryNotice(SignatureLibrary& Library, JournalSink& Journal);
    // The journal text of a failed library call: its name, the code and the library's description.
    static QString CallFailureText(const char* Call, int Code, const QString& Description);

private:
    // What the policy makes of a run.
    struct RunMode {
        bool Raw = false; // raw bytes in and out
        bool Verbose = false;
        bool VerboseAll = false; // every verbose line
        bool RequestLines = false; // the request text's verbose lines
    };

    // The run under the key session's lock; Report: the failure is to be reported once the lock is
    // free.
    SigningOutcome Run(const SigningRequest& Request, const SigningPolicy& Policy, bool& Report);
    RunMode ModeOf(const SigningPolicy& Policy) const;
    // The steps of a run, in their order. Each that can fail fills the outcome's failure and says
    // false.
    bool PrepareRunData(const SigningRequest& Request, const SigningPolicy& Policy, const RunMode& Mode,
        SigningOutcome& Outcome);
    void ResetSignerRecord();
    void SetResultTargets();
    // The command's library calls and its result; true with the result, also for a word that is no
    // command.
    bool CallLibrary(const SigningRequest& Request, const SigningPolicy& Policy, const RunMode& Mode,
        SigningOutcome& Outcome);
    bool CallSignExternal(const RunMode& Mode, SigningOutcome& Outcome);
    bool CallSignInternal(const RunMode& Mode, SigningOutcome& Outcome);
    bool CallUnSignExternal(const QString& DetachedSignature, const RunMode& Mode, SigningOutcome& Outcome);
    // "UnSignExternal" on raw bytes: the request holds the signature, the signed data is fetched
    // once the library has taken the signature in.
    bool CallRawUnSignExternal(const SigningPolicy& Policy, SigningOutcome& Outcome);
    bool CallUnSignInternal(const RunMode& Mode, SigningOutcome& Outcome);
    bool CallSignHash(const RunMode& Mode, SigningOutcome& Outcome);
    bool CallVerifyHash(const QString& DetachedSignature, const RunMode& Mode, SigningOutcome& Outcome);
    void TakeSignatureText(const RunMode& Mode, SigningOutcome& Outcome);
    // The verbose line with what a passed verification left aside.
    void NoteVerificationReasons(const QString& Command, const RunMode& Mode);
    // Length bytes into the zero-filled VerifyTextBuffer.
    void PutVerifyText(const void* Bytes, std::size_t Length);
    // The data into the zero-filled ScratchDataBuffer, as the verbose lines show it.
    QString ScratchCopy(const std::uint8_t* Data, std::uint32_t Bytes);
    bool PrepareData(const SigningRequest& Request, bool Base64, const RunMode& Mode, QString& Refusal);
    // The digest of "SignHash" and "VerifyHash" into CryptDataBuffer.
    bool PrepareHash(const SigningRequest& Request, const RunMode& Mode, QString& Refusal);
    bool PrepareKey(const SigningRequest& Request, const SigningPolicy& Policy, SigningOutcome& Outcome);
    bool PrepareRawData(const SigningRequest& Request, QString& Refusal);
    bool PrepareOwnPasswordKey(const SigningPolicy& Policy, SigningOutcome& Outcome);
    bool PutRawData(const QByteArray& Bytes, QString& Refusal);
    bool Call(int Code, const char* Prefix, SigningOutcome& Outcome);
    void CopyPassword(const QString& Password);

    SigningView& view;
    ServiceState& state;
    SignatureLibrary& library;
    JournalSink& journal;
    KeyReader& keyReader;
    KeySession& session;
    std::unique_ptr<SigningBuffers> buffers = std::make_unique<SigningBuffers>();
};
