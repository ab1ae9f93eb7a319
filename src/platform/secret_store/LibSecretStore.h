#pragma once

#include "platform/secret_store/SecretStore.h"

#include <chrono>

// Passwords in the Secret Service of the desktop session (GNOME Keyring and the like)
// through libsecret's synchronous calls, in the session's default collection ("login" keyring).
// Each password is an item with the attributes application (the program's name) and user-slot.
//
// No call but RequestUnlock ever asks the user to unlock anything: when the default collection is
// locked or missing, the calls fail (lookups say Failed) instead of showing a prompt. Every call
// gives up after the time-out.
class LibSecretStore final : public SecretStore {
public:
    explicit LibSecretStore(QString Application = QLatin1String(DefaultSecretApplication),
        std::chrono::milliseconds Timeout = DefaultSecretTimeout,
        std::chrono::milliseconds UnlockTimeout = std::chrono::minutes(2));
    ~LibSecretStore() override;
    LibSecretStore(const LibSecretStore&) = delete;
    LibSecretStore& operator=(const LibSecretStore&) = delete;

    // What the session offers: no Secret Service at all (no session bus, none on it, or a bus that
    // does not answer), one that cannot be used now (its default collection locked or missing, or
    // the service slow to answer), or one that is open.
    enum class Service { Absent, Unavailable, Open };

    // Asks the session bus within Timeout. Without a session bus (no DBUS_SESSION_BUS_ADDRESS and
    // no $XDG_RUNTIME_DIR/bus) Absent at once, without starting one. Why, when given, says what
    // was missing.
    static Service Probe(std::chrono::milliseconds Timeout, QString* Why = nullptr);
    static bool ServiceReachable(std::chrono::milliseconds Timeout, QString* Why = nullptr)
    {
        return Probe(Timeout, Why) == Service::Open;
    }

    // Asks the service anew at each call.
    bool IsReachable() override;
    bool StorePassword(int UserSlot, const QString& Password) override;
    SecretLookup LookupPassword(int UserSlot) override;
    bool DeletePassword(int UserSlot) override;
    QString LastError() const override { return lastError; }

    // The unlock prompt of the service runs on a thread of its own for at most UnlockTimeout; one
    // request at a time, and the store's end dismisses a prompt still open.
    void RequestUnlock() override;

private:
    QString application;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds unlockTimeout;
    QString lastError;
    struct Unlocking;
    std::unique_ptr<Unlocking> unlocking;
};
