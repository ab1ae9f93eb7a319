#pragma once

#include <QString>

// Operations of the program as a whole that its upper parts hand their decisions to: the channels,
// the start-up and the window's controllers stop the service or report a failure here when a key
// read or a signing run tells them it failed. The key layer and signing never call it: they say
// what happened, and their callers decide.
class ServiceHooks {
public:
    virtual ~ServiceHooks() = default;
    // Stops the company server exchange and refreshes the display.
    virtual void StopService() = 0;
    // Stops polling the company server, without the stop notice and without refreshing the display.
    virtual void StopPolling() = 0;
    // Reports a failure on the channel of the remote request being served.
    virtual void ReturnErrorMessageToServer(const QString& Text, int Code) = 0;
    // The start-time key read; true when the key is available afterwards.
    virtual bool ReadKeyBeforeStart() = 0;
    // Writes every setting.
    virtual void SaveSettings() = 0;
};
