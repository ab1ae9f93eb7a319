#pragma once

#include <QString>
#include <QStringList>

// The selected entry of the key location list (its index, -1 for none, and its text) and the key
// file name.
struct KeyLocation {
    int Index;
    QString Text;
    QString KeyFileName;
};

// What key reading sees of the window: the key location list, the key file, the current key
// user's password and the user box, and the verbose switch.
class KeyView {
public:
    virtual ~KeyView() = default;

    // Both callable from any thread.
    virtual bool Verbose() const = 0;
    virtual KeyLocation SelectedLocation() const = 0;

    // Shows the list being refilled; true when the user can see it on the screen.
    virtual bool ShowLocationsRefilling() = 0;
    // The refilled list, with entry Selected selected (-1 for none).
    virtual void ShowLocations(const QStringList& Entries, int Selected) = 0;
    // The key file's controls are shown only while the file entry is selected.
    virtual void ShowKeyFileControls(bool Visible) = 0;
    // Names the key file and selects the file entry.
    virtual void ShowKeyFile(const QString& FileName) = 0;

    // The password field, which holds the current key user's password.
    virtual QString PasswordText() const = 0;
    virtual void ShowPassword(const QString& Password) = 0;
    // Selects a key user in the user box, and the name of the one selected.
    virtual void SelectUser(int Index) = 0;
    virtual QString UserName() const = 0;
};
