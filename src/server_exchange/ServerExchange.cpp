/*
 * Starts and stops the polling of the company server and takes in the outcomes of its requests.
 * The service command and the window's switch both start and stop it, and runs is the state they
 * share. A 200 reply goes on to be processed, while a failure sets a pause and the error step and
 * may move to the next server. The step ties this together: a poll goes out from the idle step,
 * and outcomes met in the stop step are ignored.
 */
#include "server_exchange/ServerExchange.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "server_exchange/CurlExchangeClient.h"
#include "server_exchange/Deployment.h"
#include "server_exchange/ExchangeView.h"

#include <QTimer>

#include <exception>
#include <utility>

namespace {

const QString Crlf = QStringLiteral("\r\n");

} // namespace

ServerExchange::ServerExchange(ExchangeView& View, ServiceState& State, JournalSink& Log, StatusView& Display,
    KeyReader& Reader, SigningCommands& Signing, ServiceHooks& Hooks)
    : view(View)
    , state(State)
    , journal(Log)
    , display(Display)
    , hooks(Hooks)
    , keyReader(Reader)
    , signing(Signing)
{
}

ServerExchange::~ServerExchange() = default;

// Takes ownership. A client given before the first request is used in place of the one Client()
// would make.
void ServerExchange::UseClient(std::unique_ptr<ExchangeClient> Client)
{
    client = std::move(Client);
}

ExchangeClient& ServerExchange::Client()
{
    // Made at first use, once the deployment (and its extra CA file) has been read.
    if (!client)
        client = std::make_unique<CurlExchangeClient>(*this, context, servers.CaFile);
    return *client;
}

bool ServerExchange::Verbose() const
{
    return view.Verbose();
}

void ServerExchange::SetStep(const QString& Step)
{
    step = Step;
    view.ShowStep(step);
}

int ServerExchange::ServerErrorInterval() const
{
    return state.ServerErrorInterval;
}

void ServerExchange::SetServerErrorInterval(int Milliseconds)
{
    state.ServerErrorInterval = Milliseconds;
}

int ServerExchange::ResponseTimeout() const
{
    return state.ResponseTimeout;
}

void ServerExchange::SetResponseTimeout(int Milliseconds)
{
    state.ResponseTimeout = Milliseconds;
}

void ServerExchange::SetRuns(bool On)
{
    runs = On;
    view.ShowPolling(On);
}

void ServerExchange::StopService()
{
    // Cleared before the switch goes off, so that the switch handler finds the two equal and does
    // not change the state again.
    SetRuns(false);
    // Turning the switch off runs its handler, which sends the stop notice.
    view.SetExchangeSwitch(false);
    display.ShowServiceState();
    SendHTTPStop();
}

QString ServerExchange::KeySerial() const
{
    return BytesToText(keyReader.Session().KeyOwnerInfo.Serial);
}

QString ServerExchange::RequestUrl(const QString& Func, const QString& State, bool DataVersion) const
{
    // The parameters follow the address with an ampersand, so the address must already hold the
    // start of the query.
    return CurrentServerAddress() + QStringLiteral("&Func=") + Func + QStringLiteral("&Key=") + KeySerial()
        + QStringLiteral("&State=") + State + (DataVersion ? QStringLiteral("&DataVersion=2") : QString())
        + QStringLiteral("&Version=") + Version;
}

void ServerExchange::StartOrStopService()
{
    // Starting needs a key, and without one nothing is changed here; stopping skips the check.
    if (!runs && !keyReader.Session().KeyAvailable() && !hooks.ReadKeyBeforeStart())
        return;
    SetRuns(!runs);
    const bool on = runs;
    if (on && !view.ExchangeSwitchOn())
        view.SetExchangeSwitch(true);
    if (on) {
        // Drops a pause left by an earlier failure. The step is reset too, because a stop notice
        // leaves it at the stop step, from which SendHTTPGetRequest sends nothing.
        skipTicks = 0;
        SetStep(StepIdle);
    }
    if (!view.ExchangeSwitchOn() || !on)
        SendHTTPStop();
    display.ShowServiceState();
}

void ServerExchange::FollowExchangeSwitch()
{
    const bool switchOn = view.ExchangeSwitchOn();
    if (switchOn) {
        if (!keyReader.Session().KeyAvailable() && !hooks.ReadKeyBeforeStart())
            return;
        SetStep(StepIdle);
        view.RepaintNow();
    } else {
        SendHTTPStop();
    }
    if (keyReader.Session().KeyAvailable())
        display.ShowKeyLine();
    // StopService and StartOrStopService set runs before they turn the switch, so the two are
    // equal then and nothing is repeated.
    if (switchOn != runs) {
        SetRuns(switchOn);
        display.ShowServiceState();
    }
}

void ServerExchange::RequestCompleted(const ExchangeReply& Reply)
{
    if (Verbose()) {
        journal.WriteJournal(QStringLiteral("ClientRequestCompleted() HTTPStateLabel.Caption=") + Step());
        journal.WriteJournal(QStringLiteral("ClientRequestCompleted() AResponse.StatusCode=")
            + QString::number(Reply.StatusCode) + QStringLiteral("  AResponse.StatusText=")
            + Reply.StatusText);
        journal.WriteJournal(
            QStringLiteral("ClientRequestCompleted() AResponse.HTTPResponce.ContentAsString()=")
            + WithoutPassword(Reply.Body));
    }
    // A late outcome must not replace the stop step with the idle or error step.
    if (Step() == StepStopNetworkExchange)
        return;
    if (Reply.StatusCode == 200) {
        display.ShowRunningState();
        // Replies nest because a signing post waits inside the processing of one reply, and its
        // own reply, which may be another FORSIGNING, arrives here before the post returns.
        if (replyDepth >= MaxNestedReplies) {
            // Too deep inside posts: the reply is processed once the GUI loop is free again.
            QTimer::singleShot(0, &context, [this, body = Reply.Body] {
                // This runs straight from the event loop, so an exception is turned into a failed
                // request here instead of escaping into Qt.
                try {
                    DoHTTPExchangeRequestCompleted(body);
                } catch (const std::exception& error) {
                    RequestFailed(QString::fromLocal8Bit(error.what()), false);
                    RequestThrew(QString::fromLocal8Bit(error.what()));
                }
            });
            return;
        }
        DoHTTPExchangeRequestCompleted(Reply.Body);
        return;
    }
    // Taken before SwitchServer, so that the messages name the server that failed.
    const QString number = QString::number(serverNumber);
    const QString status = QString::number(Reply.StatusCode);
    SetNetworkDelayOnNetworkError();
    SetStep(StepGetRequestError);
    journal.WriteJournal(QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" : [")
        + status + QStringLiteral("] - ") + Reply.StatusText);
    display.ShowMessage(QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" ") + Crlf
            + QStringLiteral("[") + status + QStringLiteral("] - ") + Reply.StatusText,
        StatusView::Red);
    display.ShowRunningState();
    // Status 502 or 504 moves on from any server, other statuses only from 2 or 3: a 500 on server
    // 1 stays there, on 2 it leads to 3, and on 3 back to 1. An alternative address overrides the
    // number, so switching would change nothing.
    const bool gateway = Reply.StatusCode == 502 || Reply.StatusCode == 504;
    if (alternativeAddress.isEmpty() && (gateway || serverNumber > 1))
        SwitchServer();
    ShowServerNumber();
}

void ServerExchange::RequestFailed(const QString& Failure, bool ConnectionFailure)
{
    if (Verbose()) {
        journal.WriteJournal(QStringLiteral("ClientRequestError() AError=") + Failure);
        journal.WriteJournal(QStringLiteral("ClientRequestError() HTTPStateLabel.Caption=") + Step());
    }
    if (Step() == StepStopNetworkExchange)
        return;
    const QString number = QString::number(serverNumber);
    SetNetworkDelayOnNetworkError();
    SetStep(StepGetRequestError);
    journal.WriteJournal(
        QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" : ") + Failure);
    display.ShowMessage(
        QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" ") + Crlf + Failure,
        StatusView::Red);
    display.ShowRunningState();
    if (alternativeAddress.isEmpty() && (ConnectionFailure || serverNumber > 1))
        SwitchServer();
    ShowServerNumber();
}

void ServerExchange::RequestThrew(const QString& Message)
{
    journal.WriteJournal(QStringLiteral("NMHTTPClientRequestException(): Message=") + Message);
}

bool ServerExchange::Credentials(QString& User, QString& Password) const
{
    // One of the two is enough to go on. On false, User and Password are left as the caller had
    // them.
    if (servers.UserMasked.isEmpty() && servers.PasswordMasked.isEmpty())
        return false;
    User = deployment::DecodeMaskedHex(servers.UserMasked);
    Password = deployment::DecodeMaskedHex(servers.PasswordMasked);
    return true;
}

void ServerExchange::Shutdown(int GraceMilliseconds)
{
    // Tests the member and not Client(), which would create a client just to shut it down.
    if (client)
        client->Shutdown(GraceMilliseconds);
}
