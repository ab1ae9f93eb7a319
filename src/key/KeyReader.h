#pragma once

#include <QString>

#include <functional>

class JournalSink;
class KeyMediaList;
class KeySession;
class KeyView;
class SignatureLibrary;
class StatusView;
struct ServiceState;

// Whether a key read also tells the user in the window's message line why it failed, or writes
// only to the journal.
enum class KeyReadDisplay { JournalOnly, MessageLine };

// What a key read came to. A failed read stops nothing and reports to no one by itself: it says
// whether its failure is one that stops the service, and whether it is for the requester of a
// forced read (with ReportCode, the code the requester is told).
struct KeyReadOutcome {
    bool Ready = false; // a key is ready, or the library runs for a command that needs no key
    int Code = 0; // the library's code of the last call (LastLibraryResult)
    QString Text; // the failure's description
    bool StopService = false;
    bool ReportToRequester = false;
    int ReportCode = 0;
};

// Called at the moment a read fails, before the read writes its own journal lines and message:
// where the caller stops the service or reports the failure, so that those come first as they
// always have.
using KeyReadFailure = std::function<void(const KeyReadOutcome&)>;

// The one key-reading operation: starts the signature library when it is not running, names the
// key's location, reads the key with a password (trying every key user's password when the
// first does not fit) and reports the outcome.
class KeyReader final {
public:
    KeyReader(KeyView& View, ServiceState& State, KeySession& Session, SignatureLibrary& Library,
        JournalSink& Log, StatusView& Status, KeyMediaList& MediaList);

    // Ready when a key is ready afterwards, or when Command ("UnSignExternal", "UnSignInternal")
    // only needs the running library. OnFailure learns a failure as it happens.
    KeyReadOutcome ReadKey(
        bool Forced, KeyReadDisplay Display, const QString& Command, const KeyReadFailure& OnFailure = {});
    // Reads the key afresh: under the session's lock, finalizes the library (the key read goes with
    // it), clears the key password, so that the key users' passwords are tried, and reads.
    KeyReadOutcome ReadKeyAgain(KeyReadDisplay Display, const KeyReadFailure& OnFailure = {});
    KeySession& Session() { return session; }
    // The key for a request that carries its own password: a key ready from a
    // read with exactly that password is used as it is; otherwise the key is dropped and read with
    // that password alone, never with a key user's stored one (an empty password reads nothing).
    // A failure stops nothing and is the caller's to report: Failure holds its text and
    // the session's LastLibraryResult its code (24: the password does not fit); the key that was ready before
    // is read again with its own password. True with the key ready.
    bool ReadKeyWithOwnPassword(QString& Failure);
    // One library read from the selected location; the library's code, kept as the session's
    // LastLibraryResult.
    int ReadKeyFromLocation();
    // Puts the reason of a failed read into the message line (only with KeyReadDisplay::MessageLine).
    void ShowKeyReadError(KeyReadDisplay Display, const QString& Text);
    // What the library tells about this thread's last failed call, as a verbose journal line
    // shows it after the description: " (подробиці: ...)"; empty when it tells nothing.
    QString ErrorReasons() const;

private:
    QString ReadErrorText(int Code) const;
    QString ErrorDesc(int Code) const;
    void TakePasswordFromField();
    void CopyPasswordIntoRecord();
    void ShowUserPassword(int Index);
    void SetLocation();
    // Starts the library when needed and reads the key with the password in KeyPasswordBuffer,
    // with no report; false with Failure's text.
    bool ReadWithGivenPassword(QString& Failure);
    // One read in progress: how it shows a failure, whom it tells, and what it came to.
    struct Attempt {
        KeyReadDisplay Display;
        const KeyReadFailure& OnFailure;
        KeyReadOutcome Outcome;
    };
    // Fills the outcome's failure and hands it to the caller's handler.
    void TellCaller(
        Attempt& Read, const QString& Text, bool StopService, bool ForRequester = false, int Code = 0);
    // The steps of ReadKey. Those that end the read tell the caller of their failure and say false.
    bool ReadSteps(Attempt& Read, bool Forced, const QString& Command);
    bool StartLibrary(Attempt& Read, bool Forced);
    bool ForcedRead(Attempt& Read);
    bool ReadWhenNeeded(Attempt& Read);
    // With the password in KeyPasswordBuffer; false, a failure that stops the service, when it
    // does not read.
    bool ReadWithBufferPassword(Attempt& Read);
    // The current user's password, then every user's while they do not fit; false when a read
    // failed for another reason (a failure that stops the service).
    bool ReadWithUsersPasswords(Attempt& Read);
    bool TryEveryUser(Attempt& Read);
    // One read with the password field's text; false, with code 24, when the field is empty.
    bool ReadWithFieldPassword();
    bool FinalCheck(Attempt& Read);
    bool Succeed();
    bool FailWithStop(Attempt& Read);

    KeyView& view;
    ServiceState& state;
    KeySession& session;
    SignatureLibrary& library;
    JournalSink& journal;
    StatusView& display;
    KeyMediaList& mediaList;
};
