#include "server_exchange/ServerExchange.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/Numbers.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "server_exchange/CurlExchangeClient.h"
#include "server_exchange/Deployment.h"
#include "server_exchange/ExchangeView.h"
#include "signing/Base64.h"
#include "signing/SigningCommands.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace {

const QString Crlf = QStringLiteral("\r\n");

// Counts a nesting level for as long as it lives.
class Nesting {
public:
    explicit Nesting(int& Depth)
        : depth(Depth)
    {
        ++depth;
    }
    ~Nesting() { --depth; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    int& depth;
};

// Gives a variable another value for as long as it lives.
template <typename T> class ScopedValue {
public:
    ScopedValue(T& Variable, T Value)
        : variable(Variable)
        , saved(std::exchange(Variable, std::move(Value)))
    {
    }
    ~ScopedValue() { variable = std::move(saved); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& variable;
    T saved;
};

// Blanks and control characters removed at both ends.
QString TrimControls(const QString& Text)
{
    qsizetype from = 0;
    qsizetype to = Text.size();
    while (from < to && Text[from].unicode() <= 0x20)
        ++from;
    while (to > from && Text[to - 1].unicode() <= 0x20)
        --to;
    return Text.mid(from, to - from);
}

// The value of a settings line: Length characters from the 1-based position First.
QString Field(const QString& Line, int First, int Length)
{
    return Line.mid(First - 1, Length);
}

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

void ServerExchange::UseClient(std::unique_ptr<ExchangeClient> Client)
{
    client = std::move(Client);
}

ExchangeClient& ServerExchange::Client()
{
    // Made at first use, once the deployment (and its extra CA file) has been read.
    if (!client)
        client = std::make_unique<CurlExchangeClient>(*this, context, state.ServerCaFile);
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

void ServerExchange::SetRuns(bool On)
{
    runs = On;
    view.ShowPolling(On);
}

void ServerExchange::StopService()
{
    SetRuns(false);
    // Turning the switch off runs its handler, which sends the stop notice.
    view.SetExchangeSwitch(false);
    display.ShowServiceState();
    SendHTTPStop();
}

SigningPolicy ServerExchange::SigningPolicyOfReplies()
{
    // The reply's data is text; verbose, the data as the reply carried it. A key read that fails
    // stops the service or is reported, and so is a failed run.
    SigningPolicy policy;
    policy.Data = SigningData::Text;
    policy.Verbose = SigningVerbose::RequestText;
    policy.OnKeyReadFailure = [this](const KeyReadOutcome& Read) {
        if (Read.StopService)
            hooks.StopService();
        if (Read.ReportToRequester)
            hooks.ReturnErrorMessageToServer(Read.Text, Read.ReportCode);
    };
    policy.ReportFailure
        = [this](const QString& Text, int Code) { hooks.ReturnErrorMessageToServer(Text, Code); };
    return policy;
}

QString ServerExchange::KeySerial() const
{
    return BytesToText(keyReader.Session().KeyOwnerInfo.Serial);
}

QString ServerExchange::RequestUrl(const QString& Func, const QString& State, bool DataVersion) const
{
    return CurrentServerAddress() + QStringLiteral("&Func=") + Func + QStringLiteral("&Key=") + KeySerial()
        + QStringLiteral("&State=") + State + (DataVersion ? QStringLiteral("&DataVersion=2") : QString())
        + QStringLiteral("&Version=") + Version;
}

void ServerExchange::ONOFFButtonClick()
{
    if (!runs && !keyReader.Session().KeyAvailable() && !hooks.ReadKeyBeforeStart())
        return;
    SetRuns(!runs);
    const bool on = runs;
    if (on && !view.ExchangeSwitchOn())
        view.SetExchangeSwitch(true);
    if (on) {
        state.SkipTimerEventOnNetworkErrorCounter = 0;
        SetStep(StepIdle);
    }
    if (!view.ExchangeSwitchOn() || !on)
        SendHTTPStop();
    display.ShowServiceState();
}

void ServerExchange::ActivateDataExchangeClick()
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
    if (switchOn != runs) {
        SetRuns(switchOn);
        display.ShowServiceState();
    }
}

void ServerExchange::CommandTimerTimer()
{
    if (!view.ExchangeSwitchOn())
        hooks.StopService();
    if (state.SkipTimerEventOnNetworkErrorCounter <= 0) {
        if (view.ExchangeSwitchOn())
            SendHTTPGetRequest();
        return;
    }
    if (Verbose())
        journal.WriteJournal(
            QStringLiteral("Skip=") + QString::number(state.SkipTimerEventOnNetworkErrorCounter));
    --state.SkipTimerEventOnNetworkErrorCounter;
    if (state.SkipTimerEventOnNetworkErrorCounter == 0 && Step() == StepGetRequestError)
        SetStep(StepIdle);
}

QString ServerExchange::CurrentServerAddress() const
{
    if (!alternativeAddress.isEmpty())
        return alternativeAddress;
    const int number = state.CurrentServerNumber;
    if (number < 1 || number > ServiceState::ServerTableSize)
        return QString();
    const auto& table = view.DeveloperMode() ? state.DevServerAddressTable : state.ServerAddressTable;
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
    state.KeyRegistrationText = QStringLiteral("ключ №: ") + KeySerial()
        + QStringLiteral(" зареєстровано на ") + BytesToText(keyReader.Session().KeyOwnerInfo.OwnerName)
        + QStringLiteral(" від ") + BytesToText(keyReader.Session().KeyOwnerInfo.OwnerOrganization);
    SendGet(QStringLiteral("Active"), QStringLiteral("HTTP GET="), StepWaitGetRequest);
}

void ServerExchange::SendGet(const QString& ExchangeState, const QString& VerboseText, const QString& Step)
{
    ApplyProxySettings(QStringLiteral("Помилка установки параметрів ПРОКСІ-сервера."));
    state.ServerRequestURL = RequestUrl(QStringLiteral("Quillmark_GetRequest"), ExchangeState, false);
    if (Verbose())
        journal.WriteJournal(VerboseText + state.ServerRequestURL);
    SetStep(Step);
    Client().SetResponseTimeout(state.ResponseTimeout);
    Client().Get(state.ServerRequestURL);
    state.ServerRequestURL.clear();
}

void ServerExchange::SendHTTPStop()
{
    if (!keyReader.Session().KeyAvailable())
        return;
    // Not followed up: its outcome meets the stop step and is ignored.
    SendGet(
        QStringLiteral("Not active"), QStringLiteral("SendHTTPStop() -> HTTP GET="), StepStopNetworkExchange);
}

QStringList ServerExchange::ReplyLines(const QString& Reply)
{
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < Reply.size(); ++i) {
        const QChar c = Reply[i];
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lines.append(line);
            line.clear();
            if (c == QLatin1Char('\r') && i + 1 < Reply.size() && Reply[i + 1] == QLatin1Char('\n'))
                ++i;
        } else {
            line.append(c);
        }
    }
    if (!line.isEmpty())
        lines.append(line);
    return lines;
}

QString ServerExchange::WithoutPassword(const QString& Reply)
{
    QStringList lines = ReplyLines(Reply);
    if (lines.size() < 3 || lines[0] != QLatin1String("FORSIGNING"))
        return Reply;
    lines.removeAt(2);
    return lines.join(Crlf);
}

void ServerExchange::NMHTTPClientRequestCompleted(const ExchangeReply& Reply)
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
    if (Step() == StepStopNetworkExchange)
        return;
    if (Reply.StatusCode == 200) {
        display.ShowRunningState();
        if (replyDepth >= MaxNestedReplies) {
            // Too deep inside posts: the reply is processed once the GUI loop is free again.
            QTimer::singleShot(0, &context, [this, body = Reply.Body] {
                try {
                    DoHTTPExchangeRequestCompleted(body);
                } catch (const std::exception& error) {
                    NMHTTPClientRequestError(QString::fromLocal8Bit(error.what()), false);
                    NMHTTPClientRequestException(QString::fromLocal8Bit(error.what()));
                }
            });
            return;
        }
        DoHTTPExchangeRequestCompleted(Reply.Body);
        return;
    }
    const QString number = QString::number(state.CurrentServerNumber);
    const QString status = QString::number(Reply.StatusCode);
    SetNetworkDelayOnNetworkError();
    SetStep(StepGetRequestError);
    journal.WriteJournal(QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" : [")
        + status + QStringLiteral("] - ") + Reply.StatusText);
    display.ShowMessage(QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" ") + Crlf
            + QStringLiteral("[") + status + QStringLiteral("] - ") + Reply.StatusText,
        StatusView::Red);
    display.ShowRunningState();
    const bool gateway = Reply.StatusCode == 502 || Reply.StatusCode == 504;
    if (alternativeAddress.isEmpty() && (gateway || state.CurrentServerNumber > 1))
        SwitchServer();
    ShowServerLabel();
}

void ServerExchange::NMHTTPClientRequestError(const QString& Failure, bool ConnectionFailure)
{
    if (Verbose()) {
        journal.WriteJournal(QStringLiteral("ClientRequestError() AError=") + Failure);
        journal.WriteJournal(QStringLiteral("ClientRequestError() HTTPStateLabel.Caption=") + Step());
    }
    if (Step() == StepStopNetworkExchange)
        return;
    const QString number = QString::number(state.CurrentServerNumber);
    SetNetworkDelayOnNetworkError();
    SetStep(StepGetRequestError);
    journal.WriteJournal(
        QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" : ") + Failure);
    display.ShowMessage(
        QStringLiteral("Помилка обміну із сервером ") + number + QStringLiteral(" ") + Crlf + Failure,
        StatusView::Red);
    display.ShowRunningState();
    if (alternativeAddress.isEmpty() && (ConnectionFailure || state.CurrentServerNumber > 1))
        SwitchServer();
    ShowServerLabel();
}

void ServerExchange::NMHTTPClientRequestException(const QString& Message)
{
    journal.WriteJournal(QStringLiteral("NMHTTPClientRequestException(): Message=") + Message);
}

bool ServerExchange::NMHTTPClientAuthEvent(QString& User, QString& Password) const
{
    if (state.ServerUserMasked.isEmpty() && state.ServerPasswordMasked.isEmpty())
        return false;
    User = deployment::DecodeMaskedHex(state.ServerUserMasked);
    Password = deployment::DecodeMaskedHex(state.ServerPasswordMasked);
    return true;
}

void ServerExchange::SwitchServer()
{
    state.CurrentServerNumber = state.CurrentServerNumber == 3 ? 1 : state.CurrentServerNumber + 1;
}

void ServerExchange::ShowServerLabel()
{
    view.ShowServerNumber(state.CurrentServerNumber);
}

void ServerExchange::SetNetworkDelayOnNetworkError()
{
    const int interval = view.PollInterval();
    if (interval <= 0) {
        // A timer that never ticks: one tick to skip, should it ever run again.
        state.SkipTimerEventOnNetworkErrorCounter = 1;
    } else {
        // At least one tick: a counter of 0 or below would never be counted down, and the poll
        // cycle would stay in its error step for good. A negative pause (from a settings file)
        // counts as 0.
        const double pause = std::max(state.ServerErrorInterval, 0);
        const double ticks = std::trunc(pause / interval) + 1;
        state.SkipTimerEventOnNetworkErrorCounter
            = static_cast<int>(std::min(ticks, static_cast<double>(std::numeric_limits<int>::max())));
    }
    if (Verbose()) {
        journal.WriteJournal(QStringLiteral("SetNetworkDelayOnNetworkError() : ServerErrorInterval=")
            + QString::number(state.ServerErrorInterval));
        journal.WriteJournal(QStringLiteral("SetNetworkDelayOnNetworkError() : CommandTimer.Interval=")
            + QString::number(interval));
        journal.WriteJournal(
            QStringLiteral("SetNetworkDelayOnNetworkError() : SkipTimerEventOnNetworkErrorCounter=")
            + QString::number(state.SkipTimerEventOnNetworkErrorCounter));
    }
}

void ServerExchange::DoHTTPExchangeRequestCompleted(const QString& Reply)
{
    Nesting nested(replyDepth);
    state.ServerReplyText = Reply;
    state.ServerRequestURL.clear();
    if (Verbose())
        journal.WriteJournal(
            QStringLiteral("DoHTTPExchangeRequestCompleted() BODY=") + WithoutPassword(Reply));
    state.ServerReplyLines = ReplyLines(Reply);
    if (!state.ServerReplyLines.isEmpty()) {
        if (state.ServerReplyLines[0] == QLatin1String("FORSIGNING")) {
            if (!RunServerSigningCommand())
                return;
        } else {
            if (keyReader.Session().KeyAvailable())
                display.ShowKeyLine();
            if (Reply.startsWith(QLatin1String("NOTREGISTERED"))) {
                journal.WriteJournal(QString());
                journal.WriteJournal(QStringLiteral("Ключ № ") + KeySerial());
                journal.WriteJournal(QStringLiteral("виданий на ім'я ")
                    + BytesToText(keyReader.Session().KeyOwnerInfo.OwnerName));
                journal.WriteJournal(QStringLiteral("не зареєстрований в інформаційній системі терміналу."));
                journal.WriteJournal(
                    QStringLiteral("Зверніться до групи обліку для реєстрації даного ключа."));
                hooks.StopService();
                display.ShowState(DisplayState::KeyNeedsRegistration);
                display.ShowMessage(QStringLiteral("Ключ не зареєстровано в інформаційній системі терміналу"),
                    StatusView::Red);
            }
        }
    }
    // Common end. A stop during the processing keeps its step, so that the stop notice's reply is
    // ignored.
    if (Step() != StepStopNetworkExchange)
        SetStep(StepIdle);
    const QStringList& lines = state.ServerReplyLines;
    if (lines.size() >= 6 && lines[0] == QLatin1String("Idle"))
        ApplyIdleSettings();
}

void ServerExchange::ApplyIdleSettings()
{
    // Copied: stopping the service below must not change what is being read.
    const QStringList lines = state.ServerReplyLines;
    if (lines[1].startsWith(QLatin1String("CheckInterval"))) {
        const QString text = TrimControls(Field(lines[1], 15, 10));
        const int interval = StrToIntOrZero(text);
        if (interval > 0 && text != TrimControls(view.CheckIntervalText())) {
            view.ShowCheckInterval(text);
            view.SetPollInterval(StrToIntOrZero(view.CheckIntervalText()));
        }
    }
    if (lines[2].startsWith(QLatin1String("ServerErrorInterval"))) {
        // A negative pause is ignored like 0, as the other two settings are.
        const int interval = StrToIntOrZero(TrimControls(Field(lines[2], 21, 10)));
        if (interval > 0 && interval != state.ServerErrorInterval)
            state.ServerErrorInterval = interval;
    }
    if (lines[3].startsWith(QLatin1String("ResponseTimeout"))) {
        const int timeout = StrToIntOrZero(TrimControls(Field(lines[3], 17, 10)));
        if (timeout > 0 && timeout != state.ResponseTimeout)
            state.ResponseTimeout = timeout;
    }
    if (lines[4].startsWith(QLatin1String("UpdateVersionWarning")) && Version < Field(lines[4], 22, 5))
        display.ShowMessage(QStringLiteral("Потрібно оновити програму із сайту компанії"), StatusView::Green);
    if (lines[5].startsWith(QLatin1String("MinimumAllowedVersion")) && Version < Field(lines[5], 23, 5)) {
        const QString tooOld = QStringLiteral("Програма застаріла. Завантажте нову версію із сайту компанії");
        journal.WriteJournal(tooOld);
        hooks.StopService();
        display.ShowMessage(tooOld, StatusView::Red);
    }
}

bool ServerExchange::RunServerSigningCommand()
{
    const QStringList lines = state.ServerReplyLines;
    if (lines.size() < 3 || lines[2].isEmpty()) {
        Nesting command(serverCommands);
        ReturnErrorMessageToServer(QStringLiteral("Недостатньо даних у команді FORSIGNING"), 0);
        return false;
    }
    journal.WriteJournal(QStringLiteral("Обробка команди від сервера..."));
    SigningOutcome outcome;
    {
        // Failures of the run (a key that cannot be read, a library call) are reported to the
        // server from inside it, while this counts as a server command. Their posts go out when
        // the run has returned: it is the run's last step either way.
        Nesting command(serverCommands);
        {
            const ScopedValue hold(holdReports, true);
            heldReports.clear();
            outcome = signing.RunSigningCommand(
                { SigningCommands::SignExternal, lines[2], lines[1], QString() }, SigningPolicyOfReplies());
        }
        for (const QString& reported : std::exchange(heldReports, QStringList()))
            PostErrorReport(reported);
    }
    if (!outcome.Success)
        return false;

    state.ServerRequestURL = RequestUrl(QStringLiteral("Quillmark_SetSign"), QStringLiteral("Active"), true);
    if (Verbose()) {
        state.ServerReplyText = outcome.Result;
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("EUSign DATA RAW=") + state.ServerReplyText);
    }
    // The signature text is itself Base64: the server receives it encoded twice.
    state.ServerReplyText = base64::EncodeBytes(QByteArray::fromStdString(TextTo8Bit(outcome.Result)));
    if (Verbose()) {
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("EUSign DATA TBase64Encoding() =") + state.ServerReplyText);
    }
    const QString url = state.ServerRequestURL;
    const QByteArray body = state.ServerReplyText.toLatin1();
    const std::optional<ExchangeReply> reply = PostToServer(url, body);
    state.ServerRequestURL.clear();
    state.ServerReplyText.clear();
    if (!reply)
        return false;
    if (Verbose())
        journal.WriteJournal(QStringLiteral("HTTPResponce.StatusText=") + reply->StatusText
            + QStringLiteral(" CharSet=") + reply->CharSet);
    if (reply->StatusCode != 200) {
        SetNetworkDelayOnNetworkError();
        SetStep(StepGetRequestError);
        journal.WriteJournal(QStringLiteral("Помилка обміну із сервером ")
            + QString::number(state.CurrentServerNumber) + QStringLiteral(" під час отримання даних: ")
            + reply->StatusText);
        return false;
    }
    journal.WriteJournal(QStringLiteral("Команда FORSIGNING оброблена."));
    if (keyReader.Session().KeyAvailable())
        display.ShowKeyLine();
    return true;
}

std::optional<ExchangeReply> ServerExchange::PostToServer(const QString& Url, const QByteArray& Body)
{
    // The GUI loop runs while the post waits: what it serves meanwhile (a request of the exchange
    // folder) is no command of the server's, and its failures are not reported to the server. The
    // post's own events (its reply processed) follow before Post returns.
    Client().SetResponseTimeout(state.ResponseTimeout);
    const ScopedValue noCommands(serverCommands, 0);
    const ScopedValue noHolding(holdReports, false);
    return Client().Post(Url, Body);
}

void ServerExchange::ReturnErrorMessageToServer(const QString& Text, int Code)
{
    const QString signingFailed = QStringLiteral("Помилка при формуванні електронного підпису");
    if (state.HttpServerMode) {
        journal.WriteJournal(Text);
        display.ShowMessage(signingFailed, StatusView::Red);
        return;
    }
    QString reported = Text;
    if (Code == LibraryCode::BadPassword) {
        // The portal's user typed the password: explain the case in full.
        journal.WriteJournal(QStringLiteral("У запиті, що надійшов на формування електронного підпису"));
        journal.WriteJournal(QStringLiteral(
            "для переданого в інф.систему терміналу документа було вказано неправильний пароль."));
        journal.WriteJournal(QStringLiteral("Перевірте відповідність пароля, введеного Вами"));
        journal.WriteJournal(QStringLiteral("на Вашому мобільному пристрої або комп'ютері даному ключу:"));
        journal.WriteJournal(state.KeyRegistrationText);
        display.ShowMessage(
            QStringLiteral("Під час підпису на порталі було вказано неправильний пароль"), StatusView::Red);
        reported
            = QStringLiteral("Неправильно введено пароль. Перевірте мову введення УКР/EN і чи не ввімкнено "
                             "CAPSLOCK на клавіатурі.");
    } else {
        journal.WriteJournal(Text);
        display.ShowMessage(signingFailed, StatusView::Red);
    }
    // Only a command that came from the server is reported to it (not, say, a request of the
    // exchange folder whose key read failed).
    if (serverCommands == 0)
        return;
    if (holdReports) {
        heldReports << reported;
        return;
    }
    PostErrorReport(reported);
}

void ServerExchange::PostErrorReport(const QString& Reported)
{
    state.ServerReplyLines = { QStringLiteral("ERROR"), QStringLiteral("Квіллмарк клієнта : ") + Reported };
    state.ServerRequestURL = RequestUrl(QStringLiteral("Quillmark_SetSign"), QStringLiteral("Active"), false);
    ApplyProxySettings(QStringLiteral("Помилка встановлення параметрів ПРОКСІ-сервера."));
    const QString body = state.ServerReplyLines.join(Crlf) + Crlf;
    if (Verbose()) {
        journal.WriteJournal(
            QStringLiteral("ReturnErrorMessageToServer() : HTTP POST=") + state.ServerRequestURL);
        journal.WriteJournal(QStringLiteral("ReturnErrorMessageToServer() : BODY DATA=") + body);
    }
    const QString url = state.ServerRequestURL;
    const std::optional<ExchangeReply> reply = PostToServer(url, QByteArray::fromStdString(TextTo8Bit(body)));
    state.ServerRequestURL.clear();
    state.ServerReplyLines.clear();
    if (!reply)
        return;
    if (Verbose())
        journal.WriteJournal(QStringLiteral("ReturnErrorMessageToServer() : HTTPResponce.StatusText=")
            + reply->StatusText + QStringLiteral(" CharSet=") + reply->CharSet);
    if (reply->StatusCode != 200) {
        SetNetworkDelayOnNetworkError();
        SetStep(StepGetRequestError);
        const QString number = QString::number(state.CurrentServerNumber);
        journal.WriteJournal(QStringLiteral("Помилка обміну із сервером ") + number
            + QStringLiteral(" під час надсилання повідомлення про помилку: ") + reply->StatusText);
        display.ShowMessage(QStringLiteral("Помилка обміну даними із сервером ") + number, StatusView::Red);
    }
}

void ServerExchange::Shutdown(int GraceMilliseconds)
{
    if (client)
        client->Shutdown(GraceMilliseconds);
}
