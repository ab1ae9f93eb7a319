#pragma once

class SignatureLibrary;
class TMainForm;

// The key location list: entry 0 is the key file, further entries the library's media devices.
class KeyMediaList final {
public:
    KeyMediaList(TMainForm& Form, SignatureLibrary& Library);

    // Fills the location list from the signature library. Until the library can enumerate its
    // media, the list keeps its design entries with the key file selected.
    void RefreshKeyMediaList();

private:
    TMainForm& form;
    SignatureLibrary& library;
};
