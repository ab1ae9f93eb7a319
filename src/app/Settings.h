#pragma once

#include "core/Numbers.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class Journal;
class KeyMediaList;
class QTimer;
class RegistryKey;
class RegistryStore;
class SecretStore;
class ServerExchange;
class TMainForm;
struct ServiceState;

// The stored settings and the command line.
//
// Settings live in the settings store under "Software\Vesk\User_Quillmark". Key users' passwords
// go to the desktop's secret store; the scrambled 404-byte value of each user is kept for its
// layout and holds the password only when no secret store can be reached.
class Settings {
public:
    static inline const QString KeyPath = QStringLiteral("Software\\\\Vesk\\\\User_Quillmark");
    static constexpr int CacheEntries = 101;
    static constexpr int CacheBytes = CacheEntries * 4;
    static constexpr int MaxStoredPasswordLength = 100;
    // A control character no password holds, so no scrambled character becomes 0.
    static constexpr std::uint32_t ScrambleMask = 0x1B;
    static constexpr int MaxUsers = 51;

    // StartEndpoint: starts the local HTTP endpoint on a port (endpoint mode).
    Settings(TMainForm& Form, ServiceState& State, Journal& Log, KeyMediaList& MediaList,
        RegistryStore& Store, SecretStore& Secrets, QStringList Arguments);
    virtual ~Settings();

    void UseEndpointStarter(std::function<void(int Port)> Start) { startEndpoint = std::move(Start); }
    // The company exchange whose timings (error pause, response time-out) are stored settings.
    void UseExchange(ServerExchange& Exchange) { exchange = &Exchange; }

    // Reads the stored settings and the command line.
    virtual void LoadSettings();
    // Writes every setting.
    virtual void SaveSettings();

    // The scrambled form of a password in UserCacheBuffer, and back.
    void ScramblePassword(const QString& Password);
    QString UnscramblePassword() const;
    std::array<std::uint32_t, CacheEntries> UserCacheBuffer = {};

    // The poll interval follows the text of the interval field.
    void CheckIntervalEditChange();

    // Asks the secret store again for the passwords it could not give when the settings were read;
    // runs every few seconds until it has given them all, and before every save.
    void RetryPasswordLookups();
    static constexpr int PasswordRetryMs = 10000;

protected:
    Settings(TMainForm& Form, ServiceState& State); // for tests that only watch the calls

private:
    void ReadCommandLine();
    void ShowSharedUser();
    void ReadUsers(RegistryKey& Key);
    void WriteUsers(RegistryKey& Key);
    bool AnyPasswordUnread() const;
    bool SlotHoldsUnreadPassword(int Slot) const;
    void ReportStoreProblem(const QString& Text);
    QByteArray CacheBufferBytes() const;
    void CacheBufferFromBytes(const QByteArray& Bytes);
    QString PasswordForCache(int Slot, const QString& Password, std::optional<bool>& Reachable);
    void ReportScrambledOnly(const QString& Reason);

    TMainForm& form;
    ServiceState& state;
    Journal* journal = nullptr;
    KeyMediaList* mediaList = nullptr;
    RegistryStore* store = nullptr;
    SecretStore* secrets = nullptr;
    QStringList arguments;
    std::function<void(int)> startEndpoint;
    ServerExchange* exchange = nullptr;
    // What the secret store is known to hold for each user slot, so unchanged passwords are not
    // written again at every save.
    std::map<int, QString> storedSecrets;
    bool scrambledOnlyReported = false;
    std::unique_ptr<QTimer> passwordRetry;
    // The last problem with the settings file told in the journal, so that it is told once.
    QString reportedStoreProblem;
};
