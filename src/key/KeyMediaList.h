#pragma once

#include "key/KeyView.h"

#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

class Dialogs;
class JournalSink;
class SignatureLibrary;
class KeySession;

// The key location list: entry 0 is the key file, every further entry one device of one media
// type of the signature library, as "(type,device) type name [device name]".
class KeyMediaList final {
public:
    KeyMediaList(
        KeyView& View, KeySession& Session, SignatureLibrary& Library, JournalSink& Log, Dialogs& Ask);

    // How long the list shows "Оновлення списку ключів..." when it is refilled on the screen.
    static constexpr std::chrono::milliseconds RefillPause { 100 };
    // How long after the window is shown the token module starts loading in the background: the
    // window has been drawn by then, and nobody has opened the list yet.
    static constexpr std::chrono::milliseconds TokenListDelay { 200 };
    // How often a token module loading in the background is looked at.
    static constexpr std::chrono::milliseconds TokenWaitInterval { 5 };

    // Replaces the pause of a refill (tests watch it instead of waiting).
    void UsePause(std::function<void(std::chrono::milliseconds)> Pause) { pause = std::move(Pause); }

    // Refills the list from the library, keeping the selected entry when it is still offered.
    void RefreshKeyMediaList();
    // Fills the list at start without waiting for the token module unless it is loaded already:
    // the token type has no devices then, until the list is completed.
    void FillAtStart();
    // Refills a list filled without the tokens, with them, keeping the selected entry and without
    // showing a refill; false when the list had them already.
    bool CompleteList();
    // Loads the token module in the background and completes the list once it is loaded.
    void CompleteListInBackground();
    // Whether the list was filled without waiting for the tokens and not completed since.
    bool WithoutTokens() const { return withoutTokens; }
    // Hands the PKCS#11 module of the settings (empty: the library's own choice) to the library,
    // and refills a list already filled when that changes the module.
    void UsePkcs11Module(const QString& ModulePath);
    // Sets the type and device of the key media record from the selected entry.
    void SetKeyMediaValues();
    // Shows the key file controls only while the file entry is selected.
    void LocationChanged();
    // Chooses a key file; true when one was chosen (the key test then follows).
    bool ChooseKeyFile();
    // Writes the library's media types and devices into the journal.
    void ShowKeyList();

    // The selected location entry and the key file name; from any thread.
    using Location = KeyLocation;
    Location SelectedLocation() const;

    static QStringList KeyFileFilters();
    static QString EntryText(int Type, int Device, const QString& TypeName, const QString& DeviceName);

private:
    void Fill(bool Visible, bool WaitForTokens);
    int EnumTypes(int Type, QString& Name);
    int EnumDevices(int Type, int Device, QString& Name);
    QString EnumerationFailure(const QString& TypeName, int Code) const;
    void TellFailures(const QStringList& Failures);

    KeyView& view;
    KeySession& session;
    SignatureLibrary& library;
    JournalSink& journal;
    Dialogs& dialogs;
    std::function<void(std::chrono::milliseconds)> pause;
    bool filled = false; // the list holds the library's media
    bool withoutTokens = false; // filled without waiting for the token module
    QTimer tokenWait; // looks whether the token module loaded in the background is there
    bool moduleKnown = false; // the settings have named the PKCS#11 module
    QStringList heldBack; // failures of a refill before that
    QStringList lastFailures; // the enumeration failures the journal told at the last refill
};
