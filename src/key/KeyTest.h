#pragma once

#include "key/KeyReader.h"

class JournalSink;
class KeySession;
class KeyView;
class ServiceHooks;
class StatusView;
struct ServiceState;

// The key test and the key's data in the journal.
class KeyTest final {
public:
    KeyTest(KeyView& View, ServiceState& State, JournalSink& Log, StatusView& Status, KeyReader& Reader,
        ServiceHooks& Hooks);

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
    ServiceHooks& hooks;
};
