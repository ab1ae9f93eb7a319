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
    void UserComboBoxChange(int SelectedIndex, const QString& Text);
    void PasswordEditExit();
    void AddUserButtonClick();
    void RemoveUserButtonClick();

private:
    void ShowCurrentUser();

    SettingsModel& model;
    ServiceState& state;
    Dialogs& dialogs;
    ServiceHooks& hooks;
};
