#pragma once

#include <QString>

class Journal;
class ServiceDisplay;
class ServiceHooks;
class TMainForm;
struct ServiceState;

// The company server exchange: the exchange switch, the poll cycle and the stop notice.
class ServerExchange {
public:
    ServerExchange(
        TMainForm& Form, ServiceState& State, Journal& Log, ServiceDisplay& Display, ServiceHooks& Hooks);
    virtual ~ServerExchange() = default;

    // Runs whenever the exchange switch changes its checked state.
    virtual void ActivateDataExchangeClick();
    // Tells the company server that the service stopped (nothing when the key is not available).
    virtual void SendHTTPStop();
    // The base address of every request: the alternative address when one is given, otherwise
    // the deployment's address of the current server (the developer table in developer mode).
    QString CurrentServerAddress() const;

protected:
    TMainForm& form;
    ServiceState& state;
    Journal& journal;
    ServiceDisplay& display;
    ServiceHooks& hooks;
};
