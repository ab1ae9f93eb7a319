#pragma once

#include <QString>

// The proxy fields of the exchange settings, as typed.
struct ProxyFields {
    bool On = false;
    QString Host;
    QString Port;
};

// What the company server exchange reads and shows in the window: the switch "exchange data", the
// developer and verbose modes, the proxy fields, the check interval field, the server number, the
// exchange step's caption and the poll timer. Called on the GUI thread, except Verbose.
class ExchangeView {
public:
    virtual ~ExchangeView() = default;

    // The switch "exchange data"; changing it runs the exchange's switch handler.
    virtual bool ExchangeSwitchOn() const = 0;
    virtual void SetExchangeSwitch(bool On) = 0;
    virtual bool DeveloperMode() const = 0;
    virtual bool Verbose() const = 0;
    virtual ProxyFields Proxy() const = 0;
    virtual QString CheckIntervalText() const = 0;
    virtual void ShowCheckInterval(const QString& Text) = 0;
    virtual void ShowServerNumber(int Number) = 0;
    // The caption that follows the exchange step.
    virtual void ShowStep(const QString& Step) = 0;
    // The poll timer follows whether the exchange runs; its interval is the check interval.
    virtual void ShowPolling(bool On) = 0;
    virtual int PollInterval() const = 0;
    virtual void SetPollInterval(int Milliseconds) = 0;
    // Paints the changed controls before a blocking step, without running other handlers.
    virtual void RepaintNow() = 0;
};
