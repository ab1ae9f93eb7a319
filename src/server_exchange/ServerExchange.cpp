#include "server_exchange/ServerExchange.h"

#include "app/shell/ServiceDisplay.h"
#include "app/shell/ServiceHooks.h"
#include "app/shell/ServiceState.h"
#include "app/shell/TMainForm.h"
#include "server_exchange/Deployment.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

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

QString ServerExchange::CurrentServerAddress() const
{
    const QString alternative = form.ConnectStringEdit->text();
    if (!alternative.isEmpty())
        return alternative;
    const int number = state.CurrentServerNumber;
    if (number < 1 || number > ServiceState::ServerTableSize)
        return QString();
    const auto& table
        = form.DeveloperModeCheckBox->isChecked() ? state.DevServerAddressTable : state.ServerAddressTable;
    return deployment::DecodeMaskedHex(table[static_cast<std::size_t>(number)]);
}

void ServerExchange::SendHTTPStop()
{
    if (!state.KeyAvailable())
        return;
    // The notice itself goes out through the HTTPS client of the exchange; until the exchange
    // has one, only the exchange step records that the service stopped.
    form.HTTPStateLabel->setText(QStringLiteral("StopNetworkExchange"));
}
