/*
 * Carries out one signing or verification request at a time on buffers and a key session that the
 * runs share. RunSigningCommand holds the session's lock while Run puts the data into the buffers,
 * gets the key ready, makes the library calls that the command word selects and turns the results
 * into a SigningOutcome. Data is checked before the key is touched, and the key is ready before
 * the library is called. The policy passed with the request decides how the data is read, how the
 * key is chosen and what is journalled. Failures are reported after the lock has been released.
 */
#include "signing/SigningCommands.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "platform/SignatureLibrary.h"
#include "signing/Base64.h"
#include "signing/HashDigest.h"
#include "signing/SignerInfoText.h"
#include "signing/SigningView.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// UTF-8 text without the byte order mark it may start with, which marks the encoding and is no
// part of the text.
std::string_view WithoutByteOrderMark(const QByteArray& Utf8)
{
    // The view points into Utf8's own bytes, so the array has to outlive every use of the result;
    // PrepareData keeps it in a local for that reason.
    std::string_view text(Utf8.constData(), static_cast<std::size_t>(Utf8.size()));
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text;
}
// Passed as the append-certificate flag: all bits set.
constexpr std::int32_t AppendCertificate = -1;

// One of the data buffers as text, up to its first zero byte.
QString BufferText(const std::array<char, SigningBuffers::DataBufferSize>& Buffer)
{
    return BytesToText(Buffer.data());
}
} // namespace

// Sets both failure paths of the policy from the same Report: a failed key read may stop the
// service and is reported with the read's own code, while a refused request or failed library call
// goes through ReportFailure, to which RunSigningCommand gives code 0.
void SigningPolicy::ReportTo(
    std::function<void()> StopService, std::function<void(const QString& Text, int Code)> Report)
{
    OnKeyReadFailure = [StopService, Report](const KeyReadOutcome& Read) {
        if (Read.StopService)
            StopService();
        if (Read.ReportToRequester)
            Report(Read.Text, Read.ReportCode);
    };
    // Moved last, because the lambda above needs its own copy of Report first.
    ReportFailure = std::move(Report);
}

// The session comes from the key reader, so the password set here is the one the reader works
// with, and what a read leaves in the session (KeyOwnerInfo, LastLibraryResult) can be examined
// here afterwards.
SigningCommands::SigningCommands(
    SigningView& View, ServiceState& State, SignatureLibrary& Library, JournalSink& Log, KeyReader& Reader)
    : view(View)
    , state(State)
    , library(Library)
    , journal(Log)
    , keyReader(Reader)
    , session(Reader.Session())
{
}

// The limit is written out in the text and has to follow SigningBuffers::MaxDataBytes when that
// changes.
QString SigningCommands::DataTooLongText()
{
    return QStringLiteral("Помилка: обсяг даних перевищує 20480 байтів, дані не оброблено");
}

// The same wording that hashdigest::Parse gives for a digest that decodes to nothing.
QString SigningCommands::NoDataText()
{
    return QStringLiteral("Помилка: немає даних для кодування");
}

// Serves for a zero byte in the data and, in PrepareRawData, for one in the password line.
QString SigningCommands::ZeroByteText()
{
    return QStringLiteral("Помилка: дані містять нульовий байт, дані не оброблено");
}

// The code has at least four hexadecimal digits: the Greek alpha, 0x3B1, is named by the character
// itself in quotes and (U+03B1), while the invisible 0x200B is named by U+200B alone.
QString SigningCommands::UnmappableText(char32_t Character)
{
    // The character itself only where it can be seen; a control character would break the line.
    const QString code
        = QStringLiteral("U+%1").arg(static_cast<uint>(Character), 4, 16, QLatin1Char('0')).toUpper();
    const QString named = QChar::isPrint(Character) ? QStringLiteral("\"") + QString::fromUcs4(&Character, 1)
            + QStringLiteral("\" (") + code + QStringLiteral(")")
                                                    : code;
    return QStringLiteral("Помилка: символ ") + named
        + QStringLiteral(
            " не можна підписати, його немає в кодовій сторінці Windows-1251, дані не оброблено");
}

// Takes the notice the library holds after a signing or verification call and journals it line by
// line; empty lines are dropped, so an empty notice writes nothing.
void SigningCommands::JournalLibraryNotice(SignatureLibrary& Library, JournalSink& Journal)
{
    const std::string notice = Library.EUTakeSigningNotice();
    for (const QString& line : BytesToText(notice.c_str()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        Journal.WriteJournal(line);
}

bool SigningCommands::TextToSign(const QString& Text, std::string& Bytes, QString& Refusal)
{
    return Utf8ToSign(Text.toStdString(), Bytes, Refusal);
}

// Turns UTF-8 into the code page bytes that get signed. It is all or nothing: one character
// without a place in the code page refuses the whole text and is named in Refusal.
bool SigningCommands::Utf8ToSign(std::string_view Utf8, std::string& Bytes, QString& Refusal)
{
    char32_t unmappable = 0;
    if (cp1251::FromUtf8Exact(Utf8, Bytes, unmappable))
        return true;
    Refusal = UnmappableText(unmappable);
    return false;
}

// Puts the password into the session in its 8-bit form, where the reader finds it, so this has to
// come before the ReadKey call that is to use it.
void SigningCommands::CopyPassword(const QString& Password)
{
    const std::string bytes = TextTo8Bit(Password);
    session.SetKeyPassword(bytes.data(), bytes.size());
}

// Puts text data, plain or Base64, into CryptDataBuffer as code page bytes. Every check comes
// before the buffer is written, so a refusal leaves the pointer, the length and the buffer as they
// were. With Base64 data, SignHash and VerifyHash go to PrepareHash instead.
bool SigningCommands::PrepareData(
    const SigningRequest& Request, bool Base64, const RunMode& Mode, QString& Refusal)
{
    const bool verboseAll = Mode.VerboseAll;
    // The container that "UnSignInternal" checks is taken as the text it is.
    const bool base64 = Base64
        && (Request.Command == SignExternal || Request.Command == SignInternal
            || Request.Command == UnSignExternal);
    // Base64 data is UTF-8 text, turned into the code page straight from its bytes; the text
    // itself is made only for the verbose journal.
    const QByteArray decoded = base64 ? base64::Decode(Request.Data) : QByteArray();
    // Stays empty for Base64 data unless every step is journalled; the bytes to sign then come
    // from decoded, not from this text.
    const QString text = !base64 ? Request.Data : verboseAll ? QString::fromUtf8(decoded) : QString();
    // Text with no Base64 character in it decodes to nothing: an empty document is never signed
    // in place of what was sent.
    if (base64 && WithoutByteOrderMark(decoded).empty()) {
        Refusal = NoDataText();
        return false;
    }
    if (verboseAll) {
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("HTTPServerRequestCompleted() PostDataUncoded:"));
        journal.WriteJournal(text);
    }
    // Data is never signed in part or in other characters: what does not fit, what a zero byte
    // would cut short and what the code page cannot hold are refused. So is a detached signature
    // that does not fit the buffer it is checked from.
    std::string bytes;
    // The byte order mark is dropped for decoded Base64 data only; plain request text is converted
    // as it stands.
    if (base64 ? !Utf8ToSign(WithoutByteOrderMark(decoded), bytes, Refusal)
               : !TextToSign(text, bytes, Refusal))
        return false;
    // The limit counts code page bytes, not UTF-8 ones: 20480 Cyrillic letters are 40960 bytes in
    // UTF-8 but 20480 here, and pass; one letter more is refused. The detached signature is
    // measured in its 8-bit form too, since PutVerifyText copies it without checking its length.
    if (bytes.size() > static_cast<std::size_t>(SigningBuffers::MaxDataBytes)
        || (Request.Command == UnSignExternal
            && TextTo8Bit(Request.DetachedSignature).size()
                > static_cast<std::size_t>(SigningBuffers::MaxDataBytes))) {
        Refusal = DataTooLongText();
        return false;
    }
    if (bytes.find('\0') != std::string::npos) {
        Refusal = ZeroByteText();
        return false;
    }
    // Clearing the whole buffer leaves a zero byte after the data, as at most 20480 of its 20481
    // bytes are filled. The journal lines below read the buffer as zero-terminated text and rely
    // on that.
    buffers->CryptDataBuffer.fill(0);
    std::memcpy(buffers->CryptDataBuffer.data(), bytes.data(), bytes.size());
    buffers->DataForCryptingPointer = reinterpret_cast<const std::uint8_t*>(buffers->CryptDataBuffer.data());
    buffers->DataForCryptingBytes = static_cast<std::int32_t>(bytes.size());
    if (Mode.RequestLines) {
        journal.AppendBare(QStringLiteral("--- StringList.Strings[1]=") + text);
        journal.AppendBare(
            QStringLiteral("--- PCharPointer=") + BytesToText(buffers->CryptDataBuffer.data()));
    }
    if (verboseAll) {
        journal.AppendBare(QStringLiteral("PostDataUncoded=") + text);
        journal.AppendBare(
            QStringLiteral("DataForCryptingBytes=") + QString::number(buffers->DataForCryptingBytes));
        journal.AppendBare(QStringLiteral("PCharPointer=") + BytesToText(buffers->CryptDataBuffer.data()));
    }
    return true;
}

// The counterpart of PrepareData for a digest: Parse accepts 32, 48 or 64 bytes, so the data fits,
// and the detached signature is the only length left to check. Nothing is written to the buffers
// on a refusal.
bool SigningCommands::PrepareHash(const SigningRequest& Request, const RunMode& Mode, QString& Refusal)
{
    QByteArray digest;
    if (!hashdigest::Parse(Request.Data, digest, Refusal))
        return false;
    if (Request.Command == VerifyHash
        && TextTo8Bit(Request.DetachedSignature).size()
            > static_cast<std::size_t>(SigningBuffers::MaxDataBytes)) {
        Refusal = DataTooLongText();
        return false;
    }
    // The digest's bytes as they are, zero bytes included: its length is handed over beside it.
    buffers->CryptDataBuffer.fill(0);
    std::memcpy(buffers->CryptDataBuffer.data(), digest.constData(), static_cast<std::size_t>(digest.size()));
    buffers->DataForCryptingPointer = reinterpret_cast<const std::uint8_t*>(buffers->CryptDataBuffer.data());
    buffers->DataForCryptingBytes = static_cast<std::int32_t>(digest.size());
    if (Mode.VerboseAll)
        journal.WriteJournal(QStringLiteral("HTTPServerRequestCompleted() Hash=")
            + hashdigest::AlgorithmName(digest.size()) + QLatin1Char(' ')
            + QString::fromLatin1(digest.toHex()));
    return true;
}

// Gets the key or the library ready in one of two ways: verification in HTTP server mode needs no
// key, and everything else goes by the password rule below. Failed reads reach the requester
// through OnKeyReadFailure, which is handed to every ReadKey call here; Outcome receives the short
// failure text.
bool SigningCommands::PrepareKey(
    const SigningRequest& Request, const SigningPolicy& Policy, SigningOutcome& Outcome)
{
    const QString notInitialised = QStringLiteral("Помилка: бібліотека криптографії не ініціалізована");
    // VerifyHash counts as a verification for Base64 data alone, because CallLibrary makes no call
    // for it with other data.
    const bool verification = Request.Command == UnSignExternal || Request.Command == UnSignInternal
        || (Request.Command == VerifyHash && Policy.Data == SigningData::Base64);
    if (verification && state.HttpServerMode) {
        CopyPassword(Request.Password);
        // A digest is checked as a detached signature is: the library started, no key.
        const QString readFor = Request.Command == VerifyHash ? UnSignExternal : Request.Command;
        if (!keyReader.ReadKey(false, KeyReadDisplay::JournalOnly, readFor, Policy.OnKeyReadFailure).Ready) {
            Outcome.Failure = notInitialised;
            return false;
        }
        return true;
    }
    // The remote-key rule: a password other than the last one drops the key and reads it anew.
    if (Request.Password != session.LastKeyPassword) {
        // Cleared before the read so that a value other than zero afterwards can only come from
        // this read, not from the key of the previous password.
        session.KeyOwnerInfo.Filled = 0;
        session.Finalize();
        CopyPassword(Request.Password);
        // After a change of password ReadKey runs twice: this call is judged by whether it filled
        // the owner record, the one further down by Ready.
        keyReader.ReadKey(true, KeyReadDisplay::JournalOnly, QString(), Policy.OnKeyReadFailure);
        if (session.KeyOwnerInfo.Filled == 0) {
            Outcome.Failure = QStringLiteral("Помилка: не вдалося зчитати ключ");
            return false;
        }
    }
    // Set only once the key has been read with this password. After a failed read the old value
    // stays, so the same password sent again still counts as new and is tried again.
    session.LastKeyPassword = Request.Password;
    CopyPassword(Request.Password);
    if (!keyReader.ReadKey(true, KeyReadDisplay::JournalOnly, QString(), Policy.OnKeyReadFailure).Ready) {
        Outcome.Failure = notInitialised;
        return false;
    }
    return true;
}

// Puts bytes into the data buffer unconverted, for the request's own data and for the signed data
// fetched later. Each call overwrites what the buffer held. An empty array passes with length 0,
// so a caller that needs data has to test for that itself.
bool SigningCommands::PutRawData(const QByteArray& Bytes, QString& Refusal)
{
    if (Bytes.size() > SigningBuffers::MaxDataBytes) {
        Refusal = DataTooLongText();
        return false;
    }
    buffers->CryptDataBuffer.fill(0);
    std::memcpy(buffers->CryptDataBuffer.data(), Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
    buffers->DataForCryptingPointer = reinterpret_cast<const std::uint8_t*>(buffers->CryptDataBuffer.data());
    buffers->DataForCryptingBytes = static_cast<std::int32_t>(Bytes.size());
    return true;
}

// Fills both the data buffer and the session's password from the raw request;
// PrepareOwnPasswordKey relies on the password being there already.
bool SigningCommands::PrepareRawData(const SigningRequest& Request, QString& Refusal)
{
    if (!PutRawData(Request.RawData, Refusal))
        return false;
    // The key takes the password as zero-terminated text: a zero byte inside the line would let
    // the part before it read the key.
    if (Request.RawPassword.contains('\0')) {
        Refusal = ZeroByteText();
        return false;
    }
    // The password line goes into the buffer as it is, at most 65 bytes.
    session.SetKeyPassword(
        Request.RawPassword.constData(), static_cast<std::size_t>(Request.RawPassword.size()));
    return true;
}

bool SigningCommands::PrepareOwnPasswordKey(const SigningPolicy& Policy, SigningOutcome& Outcome)
{
    // A request is served only by a key read with exactly the password it carries; an empty or
    // wrong one is refused, and never stops the service or reaches a key user's stored password.
    if (session.KeyPasswordBuffer[0] == 0) {
        Outcome.JournalText = Policy.NoPasswordText;
        Outcome.Failure = Outcome.JournalText;
        return false;
    }
    QString failure;
    if (keyReader.ReadKeyWithOwnPassword(failure))
        return true;
    // A wrong password gets the policy's own text; any other failure keeps the text that the
    // reader gave.
    Outcome.JournalText
        = session.LastLibraryResult == LibraryCode::BadPassword ? Policy.PasswordRefusedText : failure;
    Outcome.Failure = Outcome.JournalText;
    return false;
}

// Judges a library call that has already been made, since Code is its return value. Success
// records 0 and leaves Outcome alone; a failure puts the bare description into Failure and the
// full line into JournalText. Calls are joined with &&, so after a failure the next one is not
// made and the first failure's texts stand.
bool SigningCommands::Call(int Code, const char* Prefix, SigningOutcome& Outcome)
{
    session.LastLibraryResult = Code;
    if (Code == 0)
        return true;
    Outcome.Failure = BytesToText(library.EUGetErrorDesc(Code));
    Outcome.JournalText = CallFailureText(Prefix, Code, Outcome.Failure);
    return false;
}

// For the call EUSignDataEnd and code 5 the text ends in "EUSignDataEnd() : 5 : " and the
// description.
QString SigningCommands::CallFailureText(const char* Call, int Code, const QString& Description)
{
    return QStringLiteral("Помилка під час виклику ") + QLatin1String(Call) + QStringLiteral("() : ")
        + QString::number(Code) + QStringLiteral(" : ") + Description;
}

// The entry point for a request. The inner block ends the lock's life before the report goes out,
// and the outcome is copied out of the shared buffers by then, so another run may reuse them.
SigningOutcome SigningCommands::RunSigningCommand(const SigningRequest& Request, const SigningPolicy& Policy)
{
    bool report = false;
    SigningOutcome outcome;
    {
        auto lock = session.Lock();
        outcome = Run(Request, Policy, report);
    }
    // Reported once the lock is free: a report may wait for the network.
    if (report && Policy.ReportFailure)
        Policy.ReportFailure(outcome.JournalText, 0);
    return outcome;
}

// Runs the steps of one request and must be called with the session's lock held. Report becomes
// true for refused data and for a failed library step; a key failure leaves it false, since
// PrepareKey lets the reader report through OnKeyReadFailure and an own-password refusal is told
// in the outcome alone.
SigningOutcome SigningCommands::Run(const SigningRequest& Request, const SigningPolicy& Policy, bool& Report)
{
    const RunMode mode = ModeOf(Policy);
    SigningOutcome outcome;
    // First of all, so that data which cannot be processed causes no key read.
    if (!PrepareRunData(Request, Policy, mode, outcome)) {
        // Reported like a failed call, so the requester learns why nothing was signed.
        Report = true;
        return outcome;
    }
    ResetSignerRecord();
    if (Policy.OwnPasswordOnly ? !PrepareOwnPasswordKey(Policy, outcome)
                               : !PrepareKey(Request, Policy, outcome))
        return outcome;
    // Called with the lock still held, after the key is ready and before the first library call.
    if (Policy.KeyReady)
        Policy.KeyReady();
    SetResultTargets();
    if (!CallLibrary(Request, Policy, mode, outcome)) {
        // The library's reasons are added before the return because RunSigningCommand reports
        // JournalText as it stands then.
        if (mode.Verbose)
            outcome.JournalText += keyReader.ErrorReasons();
        Report = true;
        return outcome;
    }
    NoteVerificationReasons(Request.Command, mode);
    outcome.Success = true;
    return outcome;
}

// Both the policy and the view have to ask for verbose lines. VerboseAll and RequestLines exclude
// each other, as they stand for different values of the same policy field; Verbose is true with
// either.
SigningCommands::RunMode SigningCommands::ModeOf(const SigningPolicy& Policy) const
{
    RunMode mode;
    mode.Raw = Policy.Data == SigningData::RawBytes;
    mode.Verbose = Policy.Verbose != SigningVerbose::None && view.Verbose();
    mode.VerboseAll = mode.Verbose && Policy.Verbose == SigningVerbose::EveryStep;
    mode.RequestLines = mode.Verbose && Policy.Verbose == SigningVerbose::RequestText;
    return mode;
}

// Picks the preparation by the form of the data and turns a refusal into the outcome's texts.
bool SigningCommands::PrepareRunData(
    const SigningRequest& Request, const SigningPolicy& Policy, const RunMode& Mode, SigningOutcome& Outcome)
{
    QString refusal;
    const bool base64 = Policy.Data == SigningData::Base64;
    // A hash command whose data is plain text is prepared as ordinary text, and CallLibrary then
    // makes no call for it.
    const bool hash = !Mode.Raw && base64 && HashCommand(Request.Command);
    bool prepared = false;
    if (Mode.Raw)
        prepared = PrepareRawData(Request, refusal);
    else if (hash)
        prepared = PrepareHash(Request, Mode, refusal);
    else
        prepared = PrepareData(Request, base64, Mode, refusal);
    if (prepared) {
        // The digest's journal name is made from the buffer, so it names the very bytes handed to
        // the library.
        if (hash)
            Outcome.Digest = hashdigest::JournalName(QByteArray(
                buffers->CryptDataBuffer.data(), static_cast<qsizetype>(buffers->DataForCryptingBytes)));
        return true;
    }
    Outcome.Failure = refusal;
    Outcome.JournalText = refusal;
    return false;
}

// The record is reused between runs. With Filled at 0, FormatSignerInfo gives an empty text unless
// this run's verification fills the record.
void SigningCommands::ResetSignerRecord()
{
    buffers->SignerInfo.Filled = 0;
    buffers->SignerInfo.bTime = 0;
    buffers->SignerInfo.bTimeStamp = 0;
}

// Clears what the previous run left, so that no old result pointer or length is taken for this
// run's. The memory behind them belongs to the library and is not freed here.
void SigningCommands::SetResultTargets()
{
    buffers->SignatureTextCell = nullptr;
    buffers->ResultBytesCell = nullptr;
    buffers->ResultBytesLength = 0;
}

// Selects the library calls by the command word; false means the outcome is a failure. Raw
// UnSignExternal has to be tested before the general one, because there the detached signature
// arrives as the data and not in DetachedSignature.
bool SigningCommands::CallLibrary(
    const SigningRequest& Request, const SigningPolicy& Policy, const RunMode& Mode, SigningOutcome& Outcome)
{
    const QString& command = Request.Command;
    if (command == SignExternal)
        return CallSignExternal(Mode, Outcome);
    if (command == SignInternal)
        return CallSignInternal(Mode, Outcome);
    if (command == UnSignExternal && Mode.Raw)
        return CallRawUnSignExternal(Policy, Outcome);
    if (command == UnSignExternal)
        return CallUnSignExternal(Request.DetachedSignature, Mode, Outcome);
    if (command == UnSignInternal)
        return CallUnSignInternal(Mode, Outcome);
    if (command == SignHash && Policy.Data == SigningData::Base64)
        return CallSignHash(Mode, Outcome);
    if (command == VerifyHash && Policy.Data == SigningData::Base64)
        return CallVerifyHash(Request.DetachedSignature, Mode, Outcome);
    return true; // any other word: no call, and an empty result
}

// Signs in two steps, data and then end; the signature text is there after the second has
// succeeded.
bool SigningCommands::CallSignExternal(const RunMode& Mode, SigningOutcome& Outcome)
{
    const auto* data = buffers->DataForCryptingPointer;
    const auto bytes = static_cast<std::uint32_t>(buffers->DataForCryptingBytes);
    if (Mode.Verbose) {
        // Made in the scratch buffer, so that journalling leaves the data about to be signed
        // untouched.
        const QString shown = ScratchCopy(data, bytes);
        journal.AppendBare(
            QStringLiteral("--- EUSignDataContinue(DataForCryptingPointer, DataForCryptingBytes)"));
        journal.AppendBare(QStringLiteral("--- DataForCryptingPointer(TempStr)=") + shown);
        journal.AppendBare(QStringLiteral("--- DataForCryptingBytes=") + QString::number(bytes));
    }
    const bool called = Call(library.EUSignDataContinue(data, bytes), "EUSignDataContinue", Outcome)
        && Call(library.EUSignDataEnd(
                    &buffers->SignatureTextCell, &buffers->ResultBytesCell, &buffers->ResultBytesLength),
            "EUSignDataEnd", Outcome);
    // Taken whether the calls succeeded or not, and after both, so one notice covers the pair.
    JournalLibraryNotice(library, journal);
    if (called)
        TakeSignatureText(Mode, Outcome);
    return called;
}

// Makes a signature that contains the data, in a single call with the certificate appended.
bool SigningCommands::CallSignInternal(const RunMode& Mode, SigningOutcome& Outcome)
{
    const bool called
        = Call(library.EUSignDataInternal(AppendCertificate, buffers->DataForCryptingPointer,
                   static_cast<std::uint32_t>(buffers->DataForCryptingBytes), &buffers->SignatureTextCell,
                   &buffers->ResultBytesCell, &buffers->ResultBytesLength),
            "EUSignDataInternal", Outcome);
    JournalLibraryNotice(library, journal);
    if (called)
        TakeSignatureText(Mode, Outcome);
    return called;
}

// Signs the digest that PrepareHash left in the buffer, in one call and with its length beside it,
// so 32, 48 and 64 bytes go the same way.
bool SigningCommands::CallSignHash(const RunMode& Mode, SigningOutcome& Outcome)
{
    const bool called
        = Call(library.EUSignHash(buffers->DataForCryptingPointer,
                   static_cast<std::uint32_t>(buffers->DataForCryptingBytes), &buffers->SignatureTextCell,
                   &buffers->ResultBytesCell, &buffers->ResultBytesLength),
            "EUSignHash", Outcome);
    if (called)
        TakeSignatureText(Mode, Outcome);
    return called;
}

// Checks the detached signature against the digest in the data buffer. PrepareHash has already
// made sure that the signature fits the verify buffer.
bool SigningCommands::CallVerifyHash(
    const QString& DetachedSignature, const RunMode& Mode, SigningOutcome& Outcome)
{
    const std::string signature = TextTo8Bit(DetachedSignature);
    PutVerifyText(signature.data(), signature.size());
    // The signature goes over as zero-terminated text; the null pointer and 0 after it leave its
    // byte form unused.
    if (!Call(library.EUVerifyHash(buffers->DataForCryptingPointer,
                  static_cast<std::uint32_t>(buffers->DataForCryptingBytes), buffers->VerifyTextBuffer.data(),
                  nullptr, 0, &buffers->SignerInfo),
            "EUVerifyHash", Outcome))
        return false;
    const QString signer = FormatSignerInfo(library, buffers->SignerInfo);
    if (Mode.VerboseAll)
        journal.WriteJournal(QStringLiteral("DEBUG -> EUVerifyHash() Result=") + signer);
    Outcome.Result = base64::Encode(signer);
    return true;
}

// Copies the signature out of the library's memory, so that the outcome does not depend on it
// later. For raw requests the bytes are kept as well, up to the terminating zero.
void SigningCommands::TakeSignatureText(const RunMode& Mode, SigningOutcome& Outcome)
{
    Outcome.Result = BytesToText(buffers->SignatureTextCell);
    if (Mode.Raw)
        Outcome.ResultBytes = QByteArray(buffers->SignatureTextCell);
}

// Verifies a raw detached signature in two rounds: the signature first, then the signed data
// fetched through the policy. The signature has to move to the verify buffer at the start, because
// PutRawData later overwrites the data buffer that held it.
bool SigningCommands::CallRawUnSignExternal(const SigningPolicy& Policy, SigningOutcome& Outcome)
{
    // The request's data is the detached signature; the signed data comes afterwards.
    PutVerifyText(buffers->DataForCryptingPointer, static_cast<std::uint32_t>(buffers->DataForCryptingBytes));
    if (!Call(library.EUVerifyDataBegin(buffers->VerifyTextBuffer.data(), nullptr, 0), "EUVerifyDataBegin",
            Outcome))
        return false;
    // Fetched with the verification already begun and the lock held. No value, or no fetch
    // function, ends the run without a text from here; an empty array is refused with
    // NoSignedDataText.
    const std::optional<QByteArray> signedData
        = Policy.FetchSignedData ? Policy.FetchSignedData() : std::nullopt;
    if (!signedData)
        return false;
    if (signedData->isEmpty()) {
        Outcome.JournalText = Policy.NoSignedDataText;
        Outcome.Failure = Outcome.JournalText;
        return false;
    }
    QString refusal;
    if (!PutRawData(*signedData, refusal)) {
        Outcome.Failure = refusal;
        Outcome.JournalText = refusal;
        return false;
    }
    // Read after PutRawData, because the length before it was that of the signature.
    const auto* data = buffers->DataForCryptingPointer;
    const auto bytes = static_cast<std::uint32_t>(buffers->DataForCryptingBytes);
    const bool called = Call(library.EUVerifyDataContinue(data, bytes), "EUVerifyDataContinue", Outcome)
        && Call(library.EUVerifyDataEnd(&buffers->SignerInfo), "EUVerifyDataEnd", Outcome);
    JournalLibraryNotice(library, journal);
    // The raw answer is the signer text in 8-bit form, not Base64, and goes into ResultBytes while
    // Result stays empty.
    if (called)
        Outcome.ResultBytes
            = QByteArray::fromStdString(TextTo8Bit(FormatSignerInfo(library, buffers->SignerInfo)));
    return called;
}

// Verifies the data in CryptDataBuffer against the request's detached signature, in the fixed
// order begin, continue, end. The answer is the signer text in Base64.
bool SigningCommands::CallUnSignExternal(
    const QString& DetachedSignature, const RunMode& Mode, SigningOutcome& Outcome)
{
    const auto* data = buffers->DataForCryptingPointer;
    const auto bytes = static_cast<std::uint32_t>(buffers->DataForCryptingBytes);
    const std::string signature = TextTo8Bit(DetachedSignature);
    PutVerifyText(signature.data(), signature.size());
    if (Mode.VerboseAll) {
        journal.WriteJournal(
            QStringLiteral("DEBUG -> EUVerifyDataBegin() Data=") + BufferText(buffers->VerifyTextBuffer));
        // Counts up to the first zero byte, which is how far a reader of zero-terminated text
        // gets.
        journal.WriteJournal(QStringLiteral("DEBUG -> EUVerifyDataBegin() Bytes=")
            + QString::number(std::strlen(buffers->VerifyTextBuffer.data())));
    }
    if (!Call(library.EUVerifyDataBegin(buffers->VerifyTextBuffer.data(), nullptr, 0), "EUVerifyDataBegin",
            Outcome))
        return false;
    if (Mode.VerboseAll) {
        journal.WriteJournal(
            QStringLiteral("DEBUG -> EUVerifyDataContinue() Data=") + ScratchCopy(data, bytes));
        journal.WriteJournal(
            QStringLiteral("DEBUG -> EUVerifyDataContinue() Bytes=") + QString::number(bytes));
    }
    const bool called = Call(library.EUVerifyDataContinue(data, bytes), "EUVerifyDataContinue", Outcome)
        && Call(library.EUVerifyDataEnd(&buffers->SignerInfo), "EUVerifyDataEnd", Outcome);
    JournalLibraryNotice(library, journal);
    if (!called)
        return false;
    // The signer record is filled by EUVerifyDataEnd, so it is formatted only after that call has
    // succeeded.
    const QString signer = FormatSignerInfo(library, buffers->SignerInfo);
    if (Mode.VerboseAll)
        journal.WriteJournal(QStringLiteral("DEBUG -> EUVerifyDataContinue() Result=") + signer);
    Outcome.Result = base64::Encode(signer);
    return true;
}

// Checks a signature that contains its data and returns that data. VerifyTextBuffer serves twice:
// it holds the container for the call and, once the call has returned, the data taken out of it.
bool SigningCommands::CallUnSignInternal(const RunMode& Mode, SigningOutcome& Outcome)
{
    const auto bytes = static_cast<std::uint32_t>(buffers->DataForCryptingBytes);
    PutVerifyText(buffers->DataForCryptingPointer, bytes);
    if (Mode.VerboseAll) {
        journal.WriteJournal(QStringLiteral("DEBUG -> EUVerifyDataInternal() SignedDataString=")
            + BufferText(buffers->VerifyTextBuffer));
        journal.WriteJournal(
            QStringLiteral("DEBUG -> EUVerifyDataInternal() Bytes=") + QString::number(bytes));
    }
    const bool called
        = Call(library.EUVerifyDataInternal(buffers->VerifyTextBuffer.data(), nullptr, 0,
                   &buffers->ResultBytesCell, &buffers->ResultBytesLength, &buffers->SignerInfo),
            "EUVerifyDataInternal", Outcome);
    JournalLibraryNotice(library, journal);
    if (!called)
        return false;
    const QString signer = FormatSignerInfo(library, buffers->SignerInfo);
    // Keeps the copy inside the buffer with a zero byte after it: a length of 300 is taken whole,
    // one of 25000 as 20480.
    const std::uint32_t taken
        = std::min<std::uint32_t>(buffers->ResultBytesLength, SigningBuffers::MaxDataBytes);
    PutVerifyText(buffers->ResultBytesCell, taken);
    // A raw request gets the contained data alone, without the signer text.
    if (Mode.Raw) {
        Outcome.ResultBytes = QByteArray(buffers->VerifyTextBuffer.data(), static_cast<qsizetype>(taken));
        return true;
    }
    // The data read one character per byte, zero bytes included.
    const QString content = EightBitToText(std::string_view(buffers->VerifyTextBuffer.data(), taken));
    // The count leads because nothing separates the data from the signer text: for the data ABC
    // the text is 3, CR LF, then ABC directly followed by the signer lines and a last CR LF. A
    // reader splits them by the count, which equals the number of bytes taken.
    Outcome.Result = base64::Encode(
        QString::number(content.size()) + QStringLiteral("\r\n") + content + signer + QStringLiteral("\r\n"));
    return true;
}

// Length must be at most MaxDataBytes, so that a zero byte follows the text; the callers see to
// that beforehand. With length 0 nothing is copied, so Bytes may then be null.
void SigningCommands::PutVerifyText(const void* Bytes, std::size_t Length)
{
    buffers->VerifyTextBuffer.fill(0);
    if (Length > 0)
        std::memcpy(buffers->VerifyTextBuffer.data(), Bytes, Length);
}

// Gives data as journal text, up to its first zero byte. It goes through a buffer of its own
// because the text needs a terminating zero; Bytes must be at most MaxDataBytes to leave room for
// it.
QString SigningCommands::ScratchCopy(const std::uint8_t* Data, std::uint32_t Bytes)
{
    buffers->ScratchDataBuffer.fill(0);
    std::memcpy(buffers->ScratchDataBuffer.data(), Data, Bytes);
    return BufferText(buffers->ScratchDataBuffer);
}

// Run comes here only after the library step has succeeded; after a failure the reasons are added
// to the outcome's journal text instead.
void SigningCommands::NoteVerificationReasons(const QString& Command, const RunMode& Mode)
{
    // A verification that passed over part of the signature (a time stamp it could not verify) says why.
    if (!Mode.VerboseAll || (Command != UnSignExternal && Command != UnSignInternal && Command != VerifyHash))
        return;
    // An empty note writes no line, so a verification with nothing to explain leaves no trace
    // here.
    if (const std::string note = library.EUGetErrorReasons(); !note.empty())
        journal.WriteJournal(BytesToText(note.c_str()));
}
