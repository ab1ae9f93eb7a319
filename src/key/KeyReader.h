#pragma once

#include <QString>

class JournalSink;
class KeyMediaList;
class KeySession;
class KeyView;
class ServiceHooks;
class SignatureLibrary;
class StatusView;
struct ServiceState;

// Whether a key read also tells the user in the window's message line why it failed, or writes
// only to the journal.
enum class KeyReadDisplay { JournalOnly, MessageLine };

// The one key-reading operation: starts the signature library when it is not running, names the
// key's location, reads the key with a password (trying every key user's password when the
// first does not fit) and reports the outcome.
class KeyReader final {
public:
    KeyReader(KeyView& View, ServiceState& State, KeySession& Session, SignatureLibrary& Library,
        JournalSink& Log, StatusView& Status, KeyMediaList& MediaList, ServiceHooks& Hooks);

    // True when a key is ready afterwards, or when Command ("UnSignExternal", "UnSignInternal")
    // only needs the running library.
    bool ReadKey(bool Forced, KeyReadDisplay Display, const QString& Command);
    // Reads the key afresh: under the session's lock, finalizes the library (the key read goes with
    // it), clears the key password, so that the key users' passwords are tried, and reads.
    bool ReadKeyAgain(KeyReadDisplay Display);
    KeySession& Session() { return session; }
    // The key for a request that carries its own password (the exchange folder): a key ready from a
    // read with exactly that password is used as it is; otherwise the key is dropped and read with
    // that password alone, never with a key user's stored one (an empty password reads nothing).
    // A failure stops nothing and is the caller's to report: Failure holds its text and
    // the session's LastLibraryResult its code (24: the password does not fit); the key that was ready before
    // is read again with its own password. True with the key ready.
    bool ReadKeyWithOwnPassword(QString& Failure);
    // One library read from the selected location; the library's code.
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
    // The steps of ReadKey. Those that end the read report their failure and say false.
    bool StartLibrary(bool Forced, KeyReadDisplay Display);
    bool ForcedRead(KeyReadDisplay Display);
    bool ReadWhenNeeded(KeyReadDisplay Display);
    // With the password in KeyPasswordBuffer; false, the service stopped, when it does not read.
    bool ReadWithBufferPassword();
    // The current user's password, then every user's while they do not fit; false when a read
    // failed for another reason (reported, the service stopped).
    bool ReadWithUsersPasswords(KeyReadDisplay Display);
    bool TryEveryUser(KeyReadDisplay Display);
    // One read with the password field's text; false, with code 24, when the field is empty.
    bool ReadWithFieldPassword();
    bool FinalCheck(KeyReadDisplay Display);
    bool Succeed();
    bool FailWithStop(KeyReadDisplay Display);

    KeyView& view;
    ServiceState& state;
    KeySession& session;
    SignatureLibrary& library;
    JournalSink& journal;
    StatusView& display;
    KeyMediaList& mediaList;
    ServiceHooks& hooks;
};
