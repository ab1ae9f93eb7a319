#pragma once

#include "app/settings/CommandLine.h"
#include "app/settings/KeyUserSecrets.h"
#include "core/SettingsTable.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class JournalSink;
class KeyMediaList;
class RegistryKey;
class RegistryStore;
class SecretStore;
class SettingsModel;
struct ServiceState;

// The stored settings and the command line: reads them into the settings model and the state, and
// writes the model back.
//
// Settings live in the settings store under "Software\Vesk\User_Quillmark"; the table of stored
// settings names each value, its default and where it is held. Key users' passwords go to the
// desktop's secret store (see KeyUserSecrets).
class Settings {
public:
    static inline const QString KeyPath = QStringLiteral("Software\\\\Vesk\\\\User_Quillmark");

    // StartEndpoint: starts the local HTTP endpoint on a port (endpoint mode).
    Settings(SettingsModel& Model, ServiceState& State, JournalSink& Log, KeyMediaList& MediaList,
        RegistryStore& Store, SecretStore& Secrets, QStringList Arguments);
    virtual ~Settings();

    void UseEndpointStarter(std::function<void(int Port)> Start) { startEndpoint = std::move(Start); }
    // Where the poll interval goes when the interval field changes.
    void UsePollInterval(std::function<void(int Milliseconds)> Set) { pollInterval = std::move(Set); }

    // Reads the stored settings and the command line.
    virtual void LoadSettings();
    // Writes every setting.
    virtual void SaveSettings();

    // The poll interval follows the text of the interval field.
    void FollowCheckInterval();

    // Asks the secret store again for the passwords it could not give when the settings were read.
    void RetryPasswordLookups();
    // The users' passwords as the settings file and the secret store keep them (none for settings
    // made for tests that only watch the calls).
    KeyUserSecrets* UserSecrets() { return users.get(); }

protected:
    Settings(SettingsModel& Model, ServiceState& State); // for tests that only watch the calls

private:
    void LoadWithoutStore();
    void LoadExchangeFolder(RegistryKey& Key);
    void LoadKeyLocation(RegistryKey& Key);
    void LoadHandSetValues(RegistryKey& Key);
    void LoadStoredValues(RegistryKey& Key, StoredSetting::Read When);
    void WriteStoredValues(RegistryKey& Key);
    void ReadCommandLine();
    void ShowSharedUser();
    void ReportStoreProblem(const QString& Text);
    void ReportSaved(RegistryKey& Key);

    SettingsModel& model;
    ServiceState& state;
    JournalSink* journal = nullptr;
    KeyMediaList* mediaList = nullptr;
    RegistryStore* store = nullptr;
    CommandLine commandLine;
    std::unique_ptr<KeyUserSecrets> users;
    std::function<void(int)> startEndpoint;
    std::function<void(int)> pollInterval;
    // The last problem with the settings file told in the journal, so that it is told once.
    QString reportedStoreProblem;
};
