#pragma once

class Journal;
class KeyReader;
class ServiceDisplay;
class SignatureLibrary;
class TMainForm;
struct ServiceState;

// The key test and the key's data in the journal.
class KeyTest final {
public:
    KeyTest(TMainForm& Form, ServiceState& State, SignatureLibrary& Library, Journal& Log,
        ServiceDisplay& Display, KeyReader& Reader);

    // Reads the key afresh with the users' passwords and reports the outcome, with guidance.
    void TestButtonClick();
    // Writes the key's registration number, owner and organisation into the journal.
    void ShowKeyData();
    // Reads the key quietly first when none has been read, then shows its data.
    void PopupMenu_ShowKeyDataClick();

private:
    TMainForm& form;
    ServiceState& state;
    SignatureLibrary& library;
    Journal& journal;
    ServiceDisplay& display;
    KeyReader& keyReader;
};
