#pragma once

#include <functional>

class HttpEndpoint;
class KeyMediaList;
class KeyReader;
class ServerExchange;
class ServiceDisplay;
class ServiceHooks;
class SettingsModel;
class Settings;
class SignatureLibrary;
class TMainForm;
struct ServiceState;

// The window's start sequence (when it is first shown) and its close sequence. The settings and
// the company exchange are handed in, as the program holds them at that moment.
class StartUp final {
public:
    StartUp(TMainForm& Form, ServiceState& State, SettingsModel& Model, SignatureLibrary& Library,
        ServiceDisplay& Display, KeyMediaList& MediaList, KeyReader& Reader, HttpEndpoint& Endpoint,
        ServiceHooks& Hooks);

    void FormShow(Settings& Store, ServerExchange& Exchange);
    // Runs right after the settings are loaded, before the first key read or signature.
    void AfterSettingsLoaded(std::function<void()> Step) { afterSettings = std::move(Step); }
    void FormCloseQuery(const ServerExchange& Exchange);
    void FormClose();

private:
    TMainForm& form;
    ServiceState& state;
    SettingsModel& model;
    SignatureLibrary& library;
    ServiceDisplay& display;
    KeyMediaList& mediaList;
    KeyReader& keyReader;
    HttpEndpoint& endpoint;
    ServiceHooks& hooks;
    std::function<void()> afterSettings;
};
