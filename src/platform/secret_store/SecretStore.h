#pragma once

#include <QString>

#include <chrono>
#include <memory>

// The outcome of looking a stored password up.
struct SecretLookup {
    enum class Status {
        Found, // Password holds it
        NotFound, // the store holds no password for the slot
        Failed, // the store could not say (unreachable, locked, no answer in time)
    };
    Status Result = Status::NotFound;
    QString Password;
};

// Where key users' passwords are kept apart from the settings: the desktop's secret store.
// A password belongs to a key user slot, numbered as the settings number their users (N of
// "User Name N", from 1).
//
// Each call waits for the store (bounded by a time-out) without running any event loop of the
// program, so no other handler can run in between.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Whether passwords can be kept here at all. When not, the caller keeps them in the settings
    // file, scrambled, as before.
    virtual bool IsReachable() = 0;

    // Stores the password of a slot, replacing the one stored before. False when it was not
    // stored; the caller then keeps it in the settings file.
    virtual bool StorePassword(int UserSlot, const QString& Password) = 0;

    // Tells Failed apart from NotFound: a store that could not be asked holds passwords that must
    // not be overwritten with what the settings file has.
    virtual SecretLookup LookupPassword(int UserSlot) = 0;

    // True when the slot holds no password afterwards (also when it held none).
    virtual bool DeletePassword(int UserSlot) = 0;

    // Why the last call failed (or, for a store that keeps nothing, why no store is reachable),
    // for the journal. Never holds a password.
    virtual QString LastError() const = 0;

    // Asks the store to open itself (a locked keyring shows its own unlock prompt to the user)
    // without waiting for the answer: lookups succeed once the user has unlocked it. Nothing
    // happens where there is nothing to open.
    virtual void RequestUnlock() { }
};

// The attribute that sets the program's passwords apart from those of other programs.
inline constexpr char DefaultSecretApplication[] = "quillmark";

// How long one call may wait for the secret store.
constexpr std::chrono::milliseconds DefaultSecretTimeout { 5000 };

// The desktop's secret store when the session has one (open, locked, or slow to answer), otherwise
// (no session bus, no Secret Service on it, or a bus that does not answer within Timeout) a store
// that keeps nothing. Application tells this program's passwords apart (tests use their own).
std::unique_ptr<SecretStore> CreateSecretStore(
    const QString& Application = QLatin1String(DefaultSecretApplication),
    std::chrono::milliseconds Timeout = DefaultSecretTimeout);
