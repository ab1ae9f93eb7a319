/*
 * Reads the signing key through the signature library, from a file or a device, and turns the
 * result into an outcome, journal lines and a message. A user's password travels from the stored
 * list to the view's field, then to KeyPasswordBuffer and the media record; a given password
 * starts at the buffer. Each read leaves its code in LastLibraryResult, which the next steps judge
 * by. ReadKey either reads by force with the buffer's password, or reads only when no key is ready
 * and may try the users' passwords. ReadKeyWithOwnPassword serves one request and, on failure,
 * tries to bring back the earlier key.
 */
#include "key/KeyReader.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "key/KeyMediaList.h"
#include "key/KeySession.h"
#include "key/KeyView.h"
#include "platform/SignatureLibrary.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {
// Counted in bytes after the conversion to 8-bit text, not in QString characters.
constexpr std::size_t MaxFileNameBytes = 500;
// One less than KeyPasswordBufferSize, so a password of full length still leaves the buffer's
// final zero.
constexpr std::size_t MaxPasswordBytes = 65;
} // namespace

KeyReader::KeyReader(KeyView& View, ServiceState& State, KeySession& Session, SignatureLibrary& Library,
    JournalSink& Log, StatusView& Status, KeyMediaList& MediaList)
    : view(View)
    , state(State)
    , session(Session)
    , library(Library)
    , journal(Log)
    , display(Status)
    , mediaList(MediaList)
{
}

QString KeyReader::ErrorDesc(int Code) const
{
    return BytesToText(library.EUGetErrorDesc(Code));
}

QString KeyReader::ErrorReasons() const
{
    const std::string reasons = library.EUGetErrorReasons();
    return reasons.empty()
        ? QString()
        : QStringLiteral(" (подробиці: ") + BytesToText(reasons.c_str()) + QLatin1Char(')');
}

// Code 24, for instance, gives the prefix, then "24 : " and the library's description. The reasons
// belong to this thread's last failed call, so the text has to be built on the reading thread
// before another call fails.
QString KeyReader::ReadErrorText(int Code) const
{
    // With verbose on, the library's reasons follow (the user trial keeps those of its last read).
    const bool verbose = view.Verbose();
    return QStringLiteral("Помилка при зчитуванні ключа: ") + QString::number(Code) + QStringLiteral(" : ")
        + ErrorDesc(Code) + (verbose ? ErrorReasons() : QString());
}

void KeyReader::TakePasswordFromField()
{
    const std::string bytes = TextTo8Bit(view.PasswordText());
    session.SetKeyPassword(bytes.data(), std::min(bytes.size(), MaxPasswordBytes));
}

void KeyReader::CopyPasswordIntoRecord()
{
    // The record's field holds 65 bytes; a 65-byte password fills it whole and the library reads
    // at most 65 bytes.
    std::memcpy(session.KeyMediaRecord.Password, session.KeyPasswordBuffer.data(),
        sizeof session.KeyMediaRecord.Password);
}

// An index outside 0 to MaxUsers - 1 blanks the field, which ReadWithFieldPassword then takes as
// no password entered.
void KeyReader::ShowUserPassword(int Index)
{
    view.ShowPassword(Index >= 0 && Index < ServiceState::MaxUsers ? state.UserPasswords[Index] : QString());
}

// Location and password must be prepared beforehand. A device read takes both from KeyMediaRecord,
// while a file read takes the name from the selected entry and the password straight from
// KeyPasswordBuffer.
int KeyReader::ReadKeyFromLocation()
{
    const KeyMediaList::Location selected = mediaList.SelectedLocation();
    std::string fileName = TextTo8Bit(selected.KeyFileName);
    if (fileName.size() > MaxFileNameBytes)
        fileName.resize(MaxFileNameBytes);
    session.LastLibraryResult = selected.Index != 0
        ? library.EUReadPrivateKey(&session.KeyMediaRecord, &session.KeyOwnerInfo)
        : library.EUReadPrivateKeyFile(
            fileName.c_str(), session.KeyPasswordBuffer.data(), &session.KeyOwnerInfo);
    return session.LastLibraryResult;
}

// The code picks the message first; Text serves only the codes that have no wording here.
// KeyFileNotFound means a wrong location only for entry 0, and with a device selected it falls
// through to Text.
void KeyReader::ShowKeyReadError(KeyReadDisplay Display, const QString& Text)
{
    if (Display != KeyReadDisplay::MessageLine)
        return;
    const bool fileSelected = view.SelectedLocation().Index == 0;
    const int code = session.LastLibraryResult;
    QString message;
    if (code == LibraryCode::NoKeyOnMedium || (code == LibraryCode::KeyFileNotFound && fileSelected)) {
        message = fileSelected
            ? QStringLiteral("Неправильно вказано розташування або неправильний формат файлу з ключем.")
            : QStringLiteral("Неправильно вказано параметр \"Розташування ключа\"\r\nабо параметр "
                             "\"Порядковий № пристрою\"");
    } else if (code == LibraryCode::BadPassword) {
        message = view.PasswordText().isEmpty()
            ? QStringLiteral("Введіть пароль до електронного ключа")
            : QStringLiteral("Пароль не підходить до цього ключа або неправильний формат файлу з ключем.");
    } else if (!Text.isEmpty()) {
        message = Text;
    } else {
        // With an empty Text, as ForcedRead passes it, the message line keeps what it showed.
        return;
    }
    display.ShowMessage(message, StatusView::Red);
}

// Must run before a device read, or the record would still name the type and device of an earlier
// one.
void KeyReader::SetLocation()
{
    if (state.KeyLocationFixed) {
        session.KeyMediaRecord.TypeIndex = static_cast<std::uint32_t>(state.FixedKeyMediaType);
        session.KeyMediaRecord.DeviceIndex = static_cast<std::uint32_t>(state.FixedKeyDevice);
    } else {
        mediaList.SetKeyMediaValues();
    }
}

bool KeyReader::ReadWithGivenPassword(QString& Failure)
{
    if (!session.Start()) {
        Failure = QStringLiteral("Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: ")
            + QString::number(session.LastLibraryResult);
        return false;
    }
    library.EUSetUIMode(0);
    SetLocation();
    CopyPasswordIntoRecord();
    ReadKeyFromLocation();
    if (session.LastLibraryResult != 0) {
        Failure = ReadErrorText(session.LastLibraryResult);
        return false;
    }
    // A zero code alone is not taken as success: the library must also confirm that it holds a
    // key.
    if (!library.EUIsPrivateKeyReaded()) {
        Failure = QStringLiteral("Ключ із зовнішнього носія не зчитаний.");
        return false;
    }
    return true;
}

bool KeyReader::ReadKeyWithOwnPassword(QString& Failure)
{
    // Start leaves the code alone when the library already runs, so without this an old failure
    // would remain beside a ready key that is simply used again.
    session.LastLibraryResult = 0;
    // Every read copies its password into the record, and a read that fails leaves no key: a ready
    // key was read with the password the record holds.
    const bool ready = session.Started() && library.EUIsPrivateKeyReaded();
    // The comparison ends at a zero byte or after 65 bytes, so a password that fills the field
    // needs no terminator. "abc" against "abcd" differs at the fourth byte and leads to a new
    // read.
    if (ready
        && std::strncmp(session.KeyMediaRecord.Password, session.KeyPasswordBuffer.data(), MaxPasswordBytes)
            == 0)
        return Succeed();
    if (session.KeyPasswordBuffer[0] == 0) {
        // An empty password would mean "the key users' passwords": never for a request.
        session.LastLibraryResult = LibraryCode::BadPassword;
        Failure = ReadErrorText(LibraryCode::BadPassword);
        return false;
    }
    // Saved now because the read below overwrites the record, and the earlier key can be read
    // again only with this password.
    std::array<char, sizeof session.KeyMediaRecord.Password> previous {};
    std::memcpy(previous.data(), session.KeyMediaRecord.Password, previous.size());
    // KeyAvailable answers from this flag, so it is cleared together with the key that Finalize
    // drops.
    session.KeyOwnerInfo.Filled = 0;
    session.Finalize();
    journal.WriteJournal(QStringLiteral("Зчитування ключа..."));
    if (ReadWithGivenPassword(Failure))
        return Succeed();
    if (ready) {
        // The request's password failed: the key that served the other channels is read again
        // with its own password, so that a bad request changes nothing for them.
        const int code = session.LastLibraryResult;
        // Clearing the whole buffer first keeps a zero behind the bytes copied back.
        session.ClearKeyPasswordBuffer();
        std::memcpy(session.KeyPasswordBuffer.data(), previous.data(), previous.size());
        QString ignored;
        ReadWithGivenPassword(ignored);
        // Left in the buffer, the earlier password would be taken by a later ReadKey for a given
        // one.
        session.ClearKeyPasswordBuffer();
        // The restoring read has set its own code. The caller needs that of the request, such as
        // 24, even when the earlier key came back with 0.
        session.LastLibraryResult = code;
    }
    return false;
}

bool KeyReader::Succeed()
{
    journal.WriteJournal(QStringLiteral("Ключ готовий до роботи."));
    // The key counts as ready either way; the key line is shown only when the owner's record is
    // filled.
    if (session.KeyOwnerInfo.Filled != 0)
        display.ShowKeyLine();
    return true;
}

// The fields are set before the handler runs, because it is handed this same outcome. Ready is
// still false in it at that moment.
void KeyReader::TellCaller(Attempt& Read, const QString& Text, bool StopService, bool ForRequester, int Code)
{
    Read.Outcome.Code = session.LastLibraryResult;
    Read.Outcome.Text = Text;
    Read.Outcome.StopService = StopService;
    Read.Outcome.ReportToRequester = ForRequester;
    Read.Outcome.ReportCode = Code;
    if (Read.OnFailure)
        Read.OnFailure(Read.Outcome);
}

bool KeyReader::FailWithStop(Attempt& Read)
{
    const QString text = ReadErrorText(session.LastLibraryResult);
    TellCaller(Read, text, true);
    journal.WriteJournal(text);
    ShowKeyReadError(Read.Display, ErrorDesc(session.LastLibraryResult));
    return false;
}

KeyReadOutcome KeyReader::ReadKey(
    bool Forced, KeyReadDisplay Display, const QString& Command, const KeyReadFailure& OnFailure)
{
    Attempt read { Display, OnFailure, {} };
    read.Outcome.Ready = ReadSteps(read, Forced, Command);
    // Taken again at the end, since a successful read never passes through TellCaller.
    read.Outcome.Code = session.LastLibraryResult;
    return read.Outcome;
}

bool KeyReader::ReadSteps(Attempt& Read, bool Forced, const QString& Command)
{
    if (Read.Display == KeyReadDisplay::MessageLine)
        display.ShowMessage(QString(), StatusView::Green);
    // Cleared so that a code from an earlier run is not reported when the library is already
    // running.
    session.LastLibraryResult = 0;
    if (!StartLibrary(Read, Forced))
        return false;
    library.EUSetUIMode(0);
    // The match is exact and case-sensitive. Such a command ends here, before the location or the
    // password is touched.
    if (Command == QLatin1String("UnSignExternal") || Command == QLatin1String("UnSignInternal")) {
        journal.WriteJournal(QStringLiteral("Бібліотека ЕЦП доступна..."));
        return true;
    }
    return Forced ? ForcedRead(Read) : ReadWhenNeeded(Read);
}

bool KeyReader::StartLibrary(Attempt& Read, bool Forced)
{
    if (session.Start())
        return true;
    const QString text = QStringLiteral("Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: ")
        + QString::number(session.LastLibraryResult);
    // A forced read serves a request: the requester learns why, in place of the journal.
    TellCaller(Read, text, true, Forced, 0);
    if (!Forced)
        journal.WriteJournal(text);
    ShowKeyReadError(Read.Display, QStringLiteral("Помилка ініціалізації криптографічної бібліотеки"));
    return false;
}

// Reads even when a key is already loaded, and with the buffer's password alone: a misfit does not
// lead on to the users' passwords. Its failures are meant for the requester and leave StopService
// false.
bool KeyReader::ForcedRead(Attempt& Read)
{
    journal.WriteJournal(QStringLiteral("Зчитування ключа..."));
    SetLocation();
    CopyPasswordIntoRecord();
    ReadKeyFromLocation();
    if (session.LastLibraryResult != 0) {
        TellCaller(Read, ReadErrorText(session.LastLibraryResult), false, true, session.LastLibraryResult);
        ShowKeyReadError(Read.Display, QString());
        return false;
    }
    // The read itself returned 0 here, so the requester is told code 0 and only the text carries
    // the failure.
    if (!library.EUIsPrivateKeyReaded()) {
        TellCaller(Read, QStringLiteral("Ключ із зовнішнього носія не зчитаний."), false, true, 0);
        return false;
    }
    return Succeed();
}

bool KeyReader::ReadWhenNeeded(Attempt& Read)
{
    if (library.EUIsPrivateKeyReaded())
        return Succeed();
    if (state.KeyLocationFixed)
        journal.WriteJournal(QStringLiteral("Зчитування ключа..."));
    SetLocation();
    // A non-zero first byte means the buffer holds a password, either given or left by an earlier
    // field read, and that one is used alone. Neither branch announces success; FinalCheck does,
    // once the library confirms the key.
    const bool goOn
        = session.KeyPasswordBuffer[0] != 0 ? ReadWithBufferPassword(Read) : ReadWithUsersPasswords(Read);
    return goOn && FinalCheck(Read);
}

bool KeyReader::ReadWithBufferPassword(Attempt& Read)
{
    // A given password: read with it alone.
    CopyPasswordIntoRecord();
    ReadKeyFromLocation();
    if (session.LastLibraryResult == 0)
        return true;
    const QString text = ReadErrorText(session.LastLibraryResult);
    TellCaller(Read, text, true);
    journal.WriteJournal(text);
    return false;
}

bool KeyReader::ReadWithUsersPasswords(Attempt& Read)
{
    // The current user's password, then every user's in turn.
    ShowUserPassword(state.CurrentUserIndex);
    ReadWithFieldPassword();
    if (session.LastLibraryResult == 0)
        return true;
    // Other passwords are worth trying only after a misfit. An empty field counts as one, because
    // ReadWithFieldPassword sets BadPassword for it; a different code, or having no users, ends
    // the read.
    if (session.LastLibraryResult != LibraryCode::BadPassword || state.UserCount < 1)
        return FailWithStop(Read);
    return TryEveryUser(Read);
}

// With three users whose passwords are wrong, empty and right, user 0 gets BadPassword, user 1 is
// passed over without a library read, and user 2 reads with 0. CurrentUserIndex then stays at 2,
// so the user whose password fits becomes the current one.
bool KeyReader::TryEveryUser(Attempt& Read)
{
    for (int i = 0; i < state.UserCount; ++i) {
        state.CurrentUserIndex = i;
        ShowUserPassword(i);
        if (!view.PasswordText().isEmpty() && !state.SharedMode)
            view.SelectUser(i);
        if (!ReadWithFieldPassword())
            continue;
        if (session.LastLibraryResult == 0)
            return true;
        if (session.LastLibraryResult != LibraryCode::BadPassword)
            return FailWithStop(Read);
    }
    // Running out of users is not reported here: true sends the caller on to FinalCheck, which
    // finds no key and reports the last code.
    return true;
}

// True means that a read was made, not that it succeeded; the callers look at LastLibraryResult
// for that.
bool KeyReader::ReadWithFieldPassword()
{
    if (view.PasswordText().isEmpty()) {
        journal.WriteJournal(QStringLiteral("Не введено пароль."));
        session.LastLibraryResult = LibraryCode::BadPassword;
        return false;
    }
    TakePasswordFromField();
    CopyPasswordIntoRecord();
    ReadKeyFromLocation();
    return true;
}

// A non-zero code writes two journal lines, the error text and the closing one. With code 0 both
// texts are the same, so only the closing one is written.
bool KeyReader::FinalCheck(Attempt& Read)
{
    if (library.EUIsPrivateKeyReaded())
        return Succeed();
    const int code = session.LastLibraryResult;
    const QString text
        = code != 0 ? ReadErrorText(code) : QStringLiteral("Ключ із зовнішнього носія не зчитано.");
    TellCaller(Read, text, true);
    if (code != 0) {
        journal.WriteJournal(text);
        ShowKeyReadError(Read.Display, ErrorDesc(code));
    }
    journal.WriteJournal(QStringLiteral("Ключ із зовнішнього носія не зчитано."));
    return false;
}

KeyReadOutcome KeyReader::ReadKeyAgain(KeyReadDisplay Display, const KeyReadFailure& OnFailure)
{
    // ReadKey takes no lock itself. Holding it here keeps other runs from starting between
    // Finalize and the new read, and it also means that OnFailure is called with the lock held.
    auto lock = session.Lock();
    session.Finalize();
    // The buffer may still hold the last password tried, and ReadWhenNeeded would then use that
    // one alone.
    session.ClearKeyPasswordBuffer();
    return ReadKey(false, Display, QString(), OnFailure);
}
