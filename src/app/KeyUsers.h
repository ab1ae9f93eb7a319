#pragma once

#include <QString>

class Dialogs;
class ServiceHooks;
class SettingsModel;
struct ServiceState;

// The key users: named people who share one key, each with a password of their own for it. Works
// on the settings model (the names, the user box, the password field) and the state (the passwords).
class KeyUsers final {
public:
    static constexpr int MaxUsersThroughWindow = 50;

    KeyUsers(SettingsModel& Model, ServiceState& State, Dialogs& Ask, ServiceHooks& Hooks);

    // The user box changed: SelectedIndex is the chosen entry, or -1 while a name is typed.
    void SelectOrRenameUser(int SelectedIndex, const QString& Text);
    // The password field was left: its text becomes the current user's password, saved at once
    // (not in shared mode).
    void KeepPassword();
    // Adds a user named "Користувач N" and selects it; removes the current user once the user
    // confirms (never the last one).
    void AddUser();
    void RemoveUser();

private:
    void ShowCurrentUser();

    SettingsModel& model;
    ServiceState& state;
    Dialogs& dialogs;
    ServiceHooks& hooks;
};
