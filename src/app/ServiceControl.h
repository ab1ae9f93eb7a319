#pragma once

#include "core/ServiceHooks.h"

class Journal;
class KeyReader;
class ServerExchange;
class Settings;
class ServiceDisplay;
class SignatureLibrary;
class TMainForm;
struct ServiceState;

// Starting and stopping the service: the start/stop button, the start-time key read and the stop.
class ServiceControl final : public ServiceHooks {
public:
    ServiceControl(TMainForm& Form, ServiceState& State, SignatureLibrary& Library, Journal& Log,
        ServiceDisplay& Display);

    void Attach(KeyReader& Reader, ServerExchange& Exchange, Settings& Store);

    bool ReadKeyBeforeStart() override;
    void StopService() override;
    void StopPolling() override;
    void ReturnErrorMessageToServer(const QString& Text, int Code) override;
    void SaveSettings() override;
    void ONOFFButtonClick();

private:
    TMainForm& form;
    ServiceState& state;
    SignatureLibrary& library;
    Journal& journal;
    ServiceDisplay& display;
    KeyReader* keyReader = nullptr;
    ServerExchange* exchange = nullptr;
    Settings* settings = nullptr;
};
