#include "server_exchange/ServerExchange.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "server_exchange/Deployment.h"
#include "server_exchange/ExchangeView.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

void ServerExchange::PollTick()
{
    if (!view.ExchangeSwitchOn())
        hooks.StopService();
    if (skipTicks <= 0) {
        if (view.ExchangeSwitchOn())
            SendHTTPGetRequest();
        return;
    }
    if (Verbose())
        journal.WriteJournal(QStringLiteral("Skip=") + QString::number(skipTicks));
    --skipTicks;
    if (skipTicks == 0 && Step() == StepGetRequestError)
        SetStep(StepIdle);
}

QString ServerExchange::CurrentServerAddress() const
{
    if (!alternativeAddress.isEmpty())
        return alternativeAddress;
    const int number = serverNumber;
    if (number < 1 || number > deployment::CompanyServers::TableSize)
        return QString();
    const auto& table = view.DeveloperMode() ? servers.DeveloperAddresses : servers.Addresses;
    return deployment::DecodeMaskedHex(table[static_cast<std::size_t>(number)]);
}

void ServerExchange::ApplyProxySettings(const QString& FailureMessage)
{
    const ProxyFields proxy = view.Proxy();
    const QString& host = proxy.Host;
    const QString& portText = proxy.Port;
    if (!proxy.On || host.isEmpty() || portText.isEmpty()) {
        Client().SetProxy(QString(), 0);
        return;
    }
    if (Verbose())
        journal.WriteJournal(QStringLiteral("Використовуємо проксі"));
    bool number = false;
    const int port = portText.toInt(&number, 10);
    if (!number || port < 1 || port > 65535) {
        // The previous proxy settings stay in force; the request still goes out.
        journal.WriteJournal(FailureMessage);
        return;
    }
    Client().SetProxy(host, port);
}

void ServerExchange::SendHTTPGetRequest()
{
    if (Step() != StepIdle)
        return;
    if (!keyReader.Session().KeyAvailable())
        keyReader.ReadKeyAgain(KeyReadDisplay::MessageLine, [this](const KeyReadOutcome& Read) {
            if (Read.StopService)
                hooks.StopService();
        });
    if (!keyReader.Session().KeyAvailable()) {
        journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
        hooks.StopService();
        return;
    }
    keyRegistrationText = QStringLiteral("ключ №: ") + KeySerial() + QStringLiteral(" зареєстровано на ")
        + BytesToText(keyReader.Session().KeyOwnerInfo.OwnerName) + QStringLiteral(" від ")
        + BytesToText(keyReader.Session().KeyOwnerInfo.OwnerOrganization);
    SendGet(QStringLiteral("Active"), QStringLiteral("HTTP GET="), StepWaitGetRequest);
}

void ServerExchange::SendGet(const QString& ExchangeState, const QString& VerboseText, const QString& Step)
{
    if (CurrentServerAddress().isEmpty()) {
        // Nothing to ask: say why, as a failed poll would, and try again after the same pause.
        // A stop notice has nowhere to go and is dropped.
        if (Step == StepStopNetworkExchange)
            return;
        const QString why = deployment::MissingAddressText(servers, serverNumber);
        SetNetworkDelayOnNetworkError();
        SetStep(StepGetRequestError);
        journal.WriteJournal(why);
        display.ShowMessage(why, StatusView::Red);
        display.ShowRunningState();
        // As after any failure that is not the connection's: from server 2 or 3 on to the next.
        if (serverNumber > 1)
            SwitchServer();
        ShowServerNumber();
        return;
    }
    ApplyProxySettings(QStringLiteral("Помилка установки параметрів ПРОКСІ-сервера."));
    serverRequestUrl = RequestUrl(QStringLiteral("Quillmark_GetRequest"), ExchangeState, false);
    if (Verbose())
        journal.WriteJournal(VerboseText + serverRequestUrl);
    SetStep(Step);
    Client().SetResponseTimeout(state.ResponseTimeout);
    Client().Get(serverRequestUrl);
    serverRequestUrl.clear();
}

void ServerExchange::SendHTTPStop()
{
    if (!keyReader.Session().KeyAvailable())
        return;
    // Not followed up: its outcome meets the stop step and is ignored.
    SendGet(
        QStringLiteral("Not active"), QStringLiteral("SendHTTPStop() -> HTTP GET="), StepStopNetworkExchange);
}

void ServerExchange::SwitchServer()
{
    serverNumber = serverNumber == 3 ? 1 : serverNumber + 1;
}

void ServerExchange::ShowServerNumber()
{
    view.ShowServerNumber(serverNumber);
}

void ServerExchange::SetNetworkDelayOnNetworkError()
{
    const int interval = view.PollInterval();
    if (interval <= 0) {
        // A timer that never ticks: one tick to skip, should it ever run again.
        skipTicks = 1;
    } else {
        // At least one tick: a counter of 0 or below would never be counted down, and the poll
        // cycle would stay in its error step for good. A negative pause (from a settings file)
        // counts as 0.
        const double pause = std::max(state.ServerErrorInterval, 0);
        const double ticks = std::trunc(pause / interval) + 1;
        skipTicks = static_cast<int>(std::min(ticks, static_cast<double>(std::numeric_limits<int>::max())));
    }
    if (Verbose()) {
        journal.WriteJournal(QStringLiteral("SetNetworkDelayOnNetworkError() : ServerErrorInterval=")
            + QString::number(state.ServerErrorInterval));
        journal.WriteJournal(QStringLiteral("SetNetworkDelayOnNetworkError() : CommandTimer.Interval=")
            + QString::number(interval));
        journal.WriteJournal(
            QStringLiteral("SetNetworkDelayOnNetworkError() : SkipTimerEventOnNetworkErrorCounter=")
            + QString::number(skipTicks));
    }
}
