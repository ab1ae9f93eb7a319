#include "app/ServiceControl.h"

#include "app/Settings.h"
#include "app/shell/Journal.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/TMainForm.h"
#include "core/GuiThread.h"
#include "core/ServiceState.h"
#include "key/KeyReader.h"
#include "platform/SignatureLibrary.h"
#include "server_exchange/ServerExchange.h"

#include <QCheckBox>
#include <QLabel>

ServiceControl::ServiceControl(
    TMainForm& Form, ServiceState& State, SignatureLibrary& Library, Journal& Log, ServiceDisplay& Display)
    : form(Form)
    , state(State)
    , library(Library)
    , journal(Log)
    , display(Display)
{
}

void ServiceControl::Attach(KeyReader& Reader, ServerExchange& Exchange, Settings& Store)
{
    keyReader = &Reader;
    exchange = &Exchange;
    settings = &Store;
}

void ServiceControl::SaveSettings()
{
    settings->SaveSettings();
}

bool ServiceControl::ReadKeyBeforeStart()
{
    display.ShowMessage(QString(), ServiceDisplay::Green);
    display.ShowState(DisplayState::ReadingKey);
    // The read blocks the window: paint the new texts first, without running other handlers.
    form.repaint();
    {
        std::lock_guard lock(state.SigningLock);
        library.EUFinalize();
        state.ClearKeyPasswordBuffer();
        keyReader->ReadKey(false, QStringLiteral("ShowInfo"), QString());
    }
    if (!state.KeyAvailable()) {
        journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
        display.ShowBannerColor(StatusView::Red);
        display.ShowServiceState();
        return false;
    }
    return true;
}

void ServiceControl::StopService()
{
    if (!OnGuiThread()) {
        RunOnGuiThread(&form, [this] { StopService(); });
        return;
    }
    form.CommandTimer->SetEnabled(false);
    // Turning the switch off runs its click handler, which sends the stop notice.
    form.ActivateDataExchange->setChecked(false);
    display.ShowServiceState();
    exchange->SendHTTPStop();
}

void ServiceControl::StopPolling()
{
    form.CommandTimer->SetEnabled(false);
}

void ServiceControl::ONOFFButtonClick()
{
    if (!display.ExchangeRuns() && !state.KeyAvailable() && !ReadKeyBeforeStart())
        return;
    form.CommandTimer->SetEnabled(!form.CommandTimer->Enabled());
    const bool timerOn = form.CommandTimer->Enabled();
    if (timerOn && !form.ActivateDataExchange->isChecked())
        form.ActivateDataExchange->setChecked(true);
    if (timerOn) {
        state.SkipTimerEventOnNetworkErrorCounter = 0;
        form.HTTPStateLabel->setText(QStringLiteral("Idle"));
    }
    if (!form.ActivateDataExchange->isChecked() || !timerOn)
        exchange->SendHTTPStop();
    display.ShowServiceState();
}

void ServiceControl::ReturnErrorMessageToServer(const QString& Text, int Code)
{
    exchange->ReturnErrorMessageToServer(Text, Code);
}
