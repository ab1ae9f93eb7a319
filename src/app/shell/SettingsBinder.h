#pragma once

#include "core/SettingsModel.h"

#include <QObject>

#include <functional>

class QComboBox;
class TMainForm;

// Binds the window's setting controls to the settings model: fills the controls from the model
// whenever the program changes it, and writes the user's edits (and any other change of a control)
// back into it. Its connections are made before any other on the same controls, so that the
// handlers of a control's change find the model already holding the new value.
class SettingsBinder final : public QObject {
public:
    SettingsBinder(TMainForm& Form, SettingsModel& Model);

private:
    void Fill();
    void FillControls(const SettingsValues& Values);
    void FillLocations(const SettingsValues& Values);
    void FillUsers(const SettingsValues& Values);
    void ShowLocks(const SettingsValues& Values);
    void WatchControls();
    void WatchUsers();
    // Writes a control's change into the model, unless the change is the binder's own.
    void Take(const std::function<void(SettingsValues&)>& Change);
    void TakeUsers();

    TMainForm& form;
    SettingsModel& model;
    bool filling = false;
    bool fillAgain = false;
    bool taking = false;
    // The locks the window shows, changed only when the model's change.
    SettingsValues shownLocks;
    QString locationTitle; // the key location group's own title
};
