#pragma once

#include "app/HelpAndModes.h"
#include "app/KeyUsers.h"
#include "app/ManualSigningPanel.h"
#include "app/ServiceControl.h"
#include "app/Settings.h"
#include "app/SignaturePolicySetup.h"
#include "app/StartUp.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/SettingsBinder.h"
#include "app/shell/TMainForm.h"
#include "app/shell/WindowViews.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"
#include "folder_exchange/FolderExchange.h"
#include "http_endpoint/HttpCommandProcessing.h"
#include "http_endpoint/HttpEndpoint.h"
#include "key/KeyMediaList.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "key/KeyTest.h"
#include "server_exchange/ServerExchange.h"
#include "signing/SigningCommands.h"

#include <QPointer>
#include <QStringList>

#include <memory>
#include <vector>

class Dialogs;
class Journal;
class RegistryStore;
class SecretStore;
class SignatureLibrary;

// What the program is built on: the platform pieces that tests replace.
struct Platform {
    SignatureLibrary& Library;
    Dialogs& Ask;
    RegistryStore& SettingsStore;
    SecretStore& Secrets;
};

// The whole program: the state, the window and every subsystem, built once, bottom-up, from their
// collaborators and wired to the window's controls and events. It is also the upper layer that the
// subsystems call back into (the service hooks), which it hands on to the exchange, the settings
// and the start-time key read.
class Quillmark final : public ServiceHooks {
public:
    Quillmark(Platform Parts, QStringList Arguments);
    ~Quillmark() override;
    Quillmark(const Quillmark&) = delete;
    Quillmark& operator=(const Quillmark&) = delete;

    TMainForm& Form() { return *form; }
    WindowViews& Views() { return views; }
    ServiceState& State() { return state; }
    SettingsModel& Model() { return settingsModel; }
    Journal& Log() { return *journal; }
    Settings& Stored() { return *settings; }
    ServiceDisplay& Display() { return display; }
    ServiceHooks& Control() { return *this; }
    KeySession& Session() { return keySession; }
    KeyReader& Keys() { return keyReader; }
    KeyMediaList& MediaList() { return mediaList; }
    KeyUsers& Users() { return keyUsers; }
    KeyTest& Test() { return keyTest; }
    SigningCommands& Signing() { return signing; }
    ManualSigningPanel& Panel() { return panel; }
    HttpEndpoint& Endpoint() { return endpoint; }
    ServerExchange& Exchange() { return *exchange; }
    FolderExchange& Folder() { return folder; }
    SignaturePolicySetup& SignaturePolicies() { return signaturePolicy; }

    // Replace a subsystem before the window is shown (tests watch the calls this way).
    void UseSettings(std::unique_ptr<Settings> Store);
    void UseServerExchange(std::unique_ptr<ServerExchange> Exchange);

    void StopService() override;
    void StopPolling() override;
    void ReturnErrorMessageToServer(const QString& Text, int Code) override;
    bool ReadKeyBeforeStart() override;
    void SaveSettings() override;

private:
    void Wire();
    void WireKeyControls();
    void InstallFilter(QObject* Control, QObject* Filter);
    void Unwire();

    QStringList arguments;
    ServiceState state;
    SettingsModel settingsModel;
    KeySession keySession;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<SettingsBinder> binder; // bound before anything else is wired to the window
    WindowViews views;
    Journal* journal; // owned by the journal control
    ServiceDisplay display;
    KeyMediaList mediaList;
    KeyReader keyReader;
    ServiceControl control;
    KeyUsers keyUsers;
    KeyTest keyTest;
    SigningCommands signing;
    ManualSigningPanel panel;
    HelpAndModes help;
    HttpCommandProcessing httpProcessing;
    HttpEndpoint endpoint;
    std::unique_ptr<ServerExchange> exchange;
    FolderExchange folder;
    std::unique_ptr<Settings> settings;
    StartUp startUp;
    SignaturePolicySetup signaturePolicy;
    std::vector<QPointer<QObject>> eventFilters; // installed on the window's controls
};
