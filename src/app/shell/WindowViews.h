#pragma once

#include "folder_exchange/FolderView.h"
#include "http_endpoint/EndpointView.h"
#include "key/KeyView.h"
#include "signing/SigningView.h"

class TMainForm;
struct ServiceState;

// The subsystems' views of the window, over its named controls. Widgets are touched on the GUI
// thread only: what other threads read comes from the snapshot the GUI thread keeps in the state.
class WindowViews final : public KeyView, public SigningView, public EndpointView, public FolderView {
public:
    WindowViews(TMainForm& Form, ServiceState& State);

    bool Verbose() const override;
    KeyLocation SelectedLocation() const override;
    bool ShowLocationsRefilling() override;
    void ShowLocations(const QStringList& Entries, int Selected) override;
    void ShowKeyFileControls(bool Visible) override;
    void ShowKeyFile(const QString& FileName) override;
    QString PasswordText() const override;
    void ShowPassword(const QString& Password) override;
    void SelectUser(int Index) override;
    QString UserName() const override;
    void ShowExchangeIdle() override;
    bool SwitchOn() const override;
    void TurnSwitchOff() override;
    bool TimerOn() const override;
    void SetTimerOn(bool On) override;
    int TimerInterval() const override;
    QString Folder() const override;
    void ShowFolder(const QString& Folder) override;
    void AskForFolder() override;
    bool PasswordGiven() const override;

private:
    TMainForm& form;
    ServiceState& state;
    QString refreshCaption; // the refresh button's caption while the list is refilled
};
