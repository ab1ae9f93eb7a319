#pragma once

#include "folder_exchange/FolderView.h"
#include "http_endpoint/EndpointView.h"
#include "key/KeyView.h"
#include "server_exchange/ExchangeView.h"
#include "signing/SigningView.h"

#include <atomic>
#include <functional>

class SettingsModel;
class TMainForm;
struct ServiceState;

// The subsystems' views of the window. Settings values are read from and written to the settings
// model (the window's controls follow it); the rest goes to the window's named controls. Both are
// touched on the GUI thread only: what other threads read comes from the snapshot the GUI thread
// keeps in the state.
class WindowViews final : public KeyView,
                          public SigningView,
                          public EndpointView,
                          public FolderView,
                          public ExchangeView {
public:
    // ExchangeIdle puts the exchange step back to Idle; it is run on the GUI thread.
    WindowViews(
        TMainForm& Form, ServiceState& State, SettingsModel& Model, std::function<void()> ExchangeIdle);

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
    bool ExchangeSwitchOn() const override;
    void SetExchangeSwitch(bool On) override;
    bool DeveloperMode() const override;
    ProxyFields Proxy() const override;
    QString CheckIntervalText() const override;
    void ShowCheckInterval(const QString& Text) override;
    void ShowServerNumber(int Number) override;
    void ShowStep(const QString& Step) override;
    void ShowPolling(bool On) override;
    int PollInterval() const override;
    void SetPollInterval(int Milliseconds) override;
    void RepaintNow() override;

private:
    TMainForm& form;
    ServiceState& state;
    SettingsModel& model;
    std::function<void()> exchangeIdle;
    QString refreshCaption; // the refresh button's caption while the list is refilled
    std::atomic<bool> stepShownIdle { false }; // the exchange step label shows Idle
};
