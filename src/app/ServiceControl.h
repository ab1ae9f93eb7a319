#pragma once

class Journal;
class KeyReader;
class ServiceDisplay;
class ServiceHooks;
class TMainForm;

// The start-time key read: before the exchange starts without a key, the key is read with the
// window's texts painted first.
class ServiceControl final {
public:
    ServiceControl(
        TMainForm& Form, Journal& Log, ServiceDisplay& Display, KeyReader& Reader, ServiceHooks& Hooks);

    // True when the key is available afterwards.
    bool ReadKeyBeforeStart();

private:
    TMainForm& form;
    Journal& journal;
    ServiceDisplay& display;
    KeyReader& keyReader;
    ServiceHooks& hooks; // stops the service when the read fails
};
