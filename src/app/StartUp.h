#pragma once

class HttpEndpoint;
class KeyMediaList;
class KeyReader;
class ServiceDisplay;
class ServiceHooks;
class Settings;
class SignatureLibrary;
class TMainForm;
struct ServiceState;

// The window's start sequence (when it is first shown) and its close sequence.
class StartUp final {
public:
    StartUp(TMainForm& Form, ServiceState& State, SignatureLibrary& Library, ServiceDisplay& Display,
        KeyMediaList& MediaList, KeyReader& Reader, ServiceHooks& Hooks);

    void UseSettings(Settings& Store) { settings = &Store; }
    void UseEndpoint(HttpEndpoint& Endpoint) { endpoint = &Endpoint; }

    void FormShow();
    void FormCloseQuery();
    void FormClose();

private:
    TMainForm& form;
    ServiceState& state;
    SignatureLibrary& library;
    ServiceDisplay& display;
    KeyMediaList& mediaList;
    KeyReader& keyReader;
    ServiceHooks& hooks;
    Settings* settings = nullptr;
    HttpEndpoint* endpoint = nullptr;
};
