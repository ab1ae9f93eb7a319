#include "server_exchange/ServerExchange.h"

#include "app/shell/ServiceDisplay.h"
#include "app/shell/ServiceHooks.h"
#include "app/shell/ServiceState.h"
#include "app/shell/TMainForm.h"

#include <QCheckBox>
#include <QLabel>

ServerExchange::ServerExchange(
    TMainForm& Form, ServiceState& State, Journal& Log, ServiceDisplay& Display, ServiceHooks& Hooks)
    : form(Form)
    , state(State)
    , journal(Log)
    , display(Display)
    , hooks(Hooks)
{
}

void ServerExchange::ActivateDataExchangeClick()
{
    const bool switchOn = form.ActivateDataExchange->isChecked();
    if (switchOn) {
        if (!state.KeyAvailable() && !hooks.ReadKeyBeforeStart())
            return;
        form.HTTPStateLabel->setText(QStringLiteral("Idle"));
        form.repaint();
    } else {
        SendHTTPStop();
    }
    if (state.KeyAvailable())
        display.ShowKeyLine();
    if (switchOn && !form.CommandTimer->Enabled()) {
        form.CommandTimer->SetEnabled(true);
        display.ShowServiceState();
    } else if (!switchOn && form.CommandTimer->Enabled()) {
        form.CommandTimer->SetEnabled(false);
        display.ShowServiceState();
    }
}

void ServerExchange::SendHTTPStop()
{
    if (!state.KeyAvailable())
        return;
    // The notice itself goes out through the HTTPS client of the exchange; until the exchange
    // has one, only the exchange step records that the service stopped.
    form.HTTPStateLabel->setText(QStringLiteral("StopNetworkExchange"));
}
