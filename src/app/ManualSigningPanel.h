#pragma once

class Journal;
class KeyReader;
class ServiceHooks;
class SignatureLibrary;
class TMainForm;
struct SigningBuffers;

// Signing a text by hand on the legacy page: the detached signature is shown and put on the
// clipboard.
class ManualSigningPanel final {
public:
    ManualSigningPanel(TMainForm& Form, SigningBuffers& Buffers, SignatureLibrary& Library, Journal& Log,
        KeyReader& Reader, ServiceHooks& Hooks);

    void GetSignButtonClick();
    void PasteButtonClick();
    void SignDataEditChange();
    void CopyButtonClick();

private:
    bool Call(int Code, const char* Name);

    TMainForm& form;
    SigningBuffers& buffers; // the signing commands' buffers
    SignatureLibrary& library;
    Journal& journal;
    KeyReader& keyReader;
    ServiceHooks& hooks; // stops the service when the read fails
    bool signing = false; // a click's signature is being made
};
