#pragma once

#include "key/KeyReader.h"

#include <functional>

class JournalSink;
class KeySession;
class KeyView;
class StatusView;
struct ServiceState;

// What the caller of the key test does when the key cannot be used: the key layer only says so.
struct KeyTestCaller {
    // A failed read asks for the service to stop; told before the read writes its lines.
    std::function<void()> StopService;
    // The test ended without a key: no more polling for work.
    std::function<void()> StopPolling;
};

// The key test and the key's data in the journal.
class KeyTest final {
public:
    KeyTest(KeyView& View, ServiceState& State, JournalSink& Log, StatusView& Status, KeyReader& Reader,
        KeyTestCaller Caller);

    // Reads the key afresh with the users' passwords and reports the outcome, with guidance.
    void TestKey();
    // Reads the key quietly first when none has been read, then shows its data.
    void ShowKeyData();

private:
    // A failed read that stops the service stops it, before the read writes its lines.
    KeyReadFailure StopServiceOnFailure();
    // Writes the key's registration number, owner and organisation into the journal.
    void WriteKeyData();

    KeyView& view;
    ServiceState& state;
    KeySession& session;
    JournalSink& journal;
    StatusView& display;
    KeyReader& keyReader;
    KeyTestCaller caller;
};
