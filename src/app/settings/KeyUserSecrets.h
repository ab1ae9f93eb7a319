#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

class JournalSink;
class QTimer;
class RegistryKey;
class SecretStore;
class SettingsModel;
struct ServiceState;

// The key users as the settings file and the desktop's secret store keep them. Passwords go to the
// secret store; the scrambled 404-byte value of each user is kept for its layout and holds the
// password only when no secret store can be reached.
class KeyUserSecrets final {
public:
    static constexpr int CacheEntries = 101;
    static constexpr int CacheBytes = CacheEntries * 4;
    static constexpr int MaxStoredPasswordLength = 100;
    // A control character no password holds, so no scrambled character becomes 0.
    static constexpr std::uint32_t ScrambleMask = 0x1B;
    static constexpr int PasswordRetryMs = 10000;

    KeyUserSecrets(SettingsModel& Model, ServiceState& State, JournalSink& Log, SecretStore& Secrets);
    ~KeyUserSecrets();

    // The scrambled form of a password in UserCacheBuffer, and back.
    void ScramblePassword(const QString& Password);
    QString UnscramblePassword() const;
    std::array<std::uint32_t, CacheEntries> UserCacheBuffer = {};
    QByteArray CacheBufferBytes() const;
    void CacheBufferFromBytes(const QByteArray& Bytes);

    // Reads the users, their passwords and the current user; writes them back.
    void ReadUsers(RegistryKey& Key);
    void WriteUsers(RegistryKey& Key);

    // Asks the secret store again for the passwords it could not give when the settings were read;
    // runs every few seconds until it has given them all, and before every save.
    void RetryPasswordLookups();
    bool AnyPasswordUnread() const;

private:
    QString ReadPassword(RegistryKey& Key, int N, std::optional<QString>& LookupFailure);
    void TellLookupFailure(const QString& Failure);
    void ShowReadUsers(int Current);
    bool SlotHoldsUnreadPassword(int Slot) const;
    QString PasswordForCache(int Slot, const QString& Password, std::optional<bool>& Reachable);
    void ReportScrambledOnly(const QString& Reason);

    SettingsModel& model;
    ServiceState& state;
    JournalSink& journal;
    SecretStore& secrets;
    // What the secret store is known to hold for each user slot, so unchanged passwords are not
    // written again at every save.
    std::map<int, QString> storedSecrets;
    bool scrambledOnlyReported = false;
    std::unique_ptr<QTimer> passwordRetry;
};
