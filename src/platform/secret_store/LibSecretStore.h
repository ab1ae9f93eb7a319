#pragma once

#include "platform/secret_store/SecretStore.h"

#include <chrono>

// Passwords in the Secret Service of the desktop session (GNOME Keyring and the like)
// through libsecret's synchronous calls, in the session's default collection ("login" keyring).
// Each password is an item with the attributes application (the program's name) and user-slot.
//
// No call ever asks the user to unlock anything: when the default collection is locked or missing,
// the calls fail (lookups say Failed) instead of showing a prompt. Every call gives up after the
// time-out.
class LibSecretStore final : public SecretStore {
public:
    explicit LibSecretStore(QString Application = QLatin1String(DefaultSecretApplication),
        std::chrono::milliseconds Timeout = DefaultSecretTimeout);

    // Whether a Secret Service answers on the session bus within Timeout, with an unlocked default
    // collection. Without a session bus (no DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus)
    // false at once, without starting one. Why, when given, says what was missing.
    static bool ServiceReachable(std::chrono::milliseconds Timeout, QString* Why = nullptr);

    // Asks the service anew at each call.
    bool IsReachable() override;
    bool StorePassword(int UserSlot, const QString& Password) override;
    SecretLookup LookupPassword(int UserSlot) override;
    bool DeletePassword(int UserSlot) override;
    QString LastError() const override { return lastError; }

private:
    QString application;
    std::chrono::milliseconds timeout;
    QString lastError;
};
