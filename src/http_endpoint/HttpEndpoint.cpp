#include "http_endpoint/HttpEndpoint.h"

#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "http_endpoint/HttpCommandProcessing.h"
#include "http_endpoint/RequestParts.h"
#include "signing/Base64.h"
#include "signing/SigningCommands.h"

#include <functional>
#include <stdexcept>

namespace {

// Repeated intake failures are written once per this time, with a count of the rest.
constexpr std::chrono::milliseconds FailureWindow { 10000 };

QString Text(const std::string& Utf8)
{
    return QString::fromUtf8(Utf8.data(), static_cast<qsizetype>(Utf8.size()));
}

QString HeaderText(const HttpRequest& Request, std::string_view Name)
{
    return Text(Request.Header(Name).value_or(std::string()));
}

// Out of command processing again on every way out of the handler.
class LeaveOnExit {
public:
    explicit LeaveOnExit(std::function<void()> Leave)
        : leave(std::move(Leave))
    {
    }
    ~LeaveOnExit() { leave(); }
    LeaveOnExit(const LeaveOnExit&) = delete;
    LeaveOnExit& operator=(const LeaveOnExit&) = delete;

private:
    std::function<void()> leave;
};

const QString ConnectionFailures = QStringLiteral("Збої з'єднань з HTTP-сервером");
const QString HostRefusals = QStringLiteral("Відмови запитам до чужого імені (заголовок Host)");
const QString OriginRefusals = QStringLiteral("Відмови запитам з веб-сторінок (заголовок Origin)");
const QString BadRequests = QStringLiteral("Відмови неправильним запитам");

bool EqualNoCase(const std::string& A, const std::string& B)
{
    return Text(A).compare(Text(B), Qt::CaseInsensitive) == 0;
}

int CountHeaders(const HttpRequest& Request, const std::string& Name)
{
    return static_cast<int>(std::count_if(Request.Headers.begin(), Request.Headers.end(),
        [&](const auto& Field) { return EqualNoCase(Field.first, Name); }));
}

} // namespace

HttpEndpoint::HttpEndpoint(
    ServiceState& State, JournalSink& Log, HttpCommandProcessing& Processing, StatusView* Status)
    : state(State)
    , journal(Log)
    , processing(Processing)
    , status(Status)
    , failures(Log, FailureWindow)
    , guard(Log, QStringLiteral("від локального HTTP-сервера"), MaxWaitingForTurn)
{
    retryTimer.setInterval(RetryInterval);
    QObject::connect(&retryTimer, &QTimer::timeout, &retryTimer, [this] {
        // Exceptions never leave a timer's handler.
        try {
            RetryListen();
        } catch (const std::exception& e) {
            journal.WriteJournal(QStringLiteral("Внутрішня помилка програми: ") + Text(e.what()));
        }
    });
}

HttpEndpoint::~HttpEndpoint()
{
    Stop();
}

bool HttpEndpoint::Start(int Port, HttpServerOptions Options)
{
    Stop();
    Options.Port = static_cast<std::uint16_t>(Port);
    Options.MaxBodySize = MaxBody;
    const QString address = state.HttpServerAddress.trimmed();
    if (!address.isEmpty())
        Options.BindAddresses = { address.toStdString() };
    allowedOrigins.clear();
    for (QString origin : state.HttpServerAllowedOrigins + state.DeploymentAllowedOrigins) {
        // Browsers send an origin without a trailing slash; a listed one may have been typed with it.
        while (origin.endsWith(QLatin1Char('/')))
            origin.chop(1);
        allowedOrigins << origin;
    }
    server = std::make_unique<HttpServer>(*this, Options);
    guard.Resume();
    if (Listen())
        return true;
    // Another program (another copy of this one) may hold the port: whoever binds it once it is free
    // would receive the callers' passwords, so it is tried again until this program has it.
    cannotListen = QStringLiteral("HTTP-сервер не може слухати порт ") + QString::number(Port)
        + QStringLiteral(" (") + listenFailure
        + QStringLiteral("). Спроби повторюються щосекунди, доки порт не звільниться.");
    journal.WriteJournal(cannotListen);
    if (status)
        status->ShowMessage(cannotListen, StatusColor::Red);
    quietListenFailures = true;
    retryTimer.start();
    return false;
}

bool HttpEndpoint::Listen()
{
    const bool started = server->Start();
    // A listener on loopback only is reached only through loopback names, whatever the settings say.
    loopbackOnly = !started || server->LoopbackOnly();
    return started;
}

void HttpEndpoint::RetryListen()
{
    if (!server)
        return;
    if (!Listen()) {
        // Said again in case another text took the message line meanwhile (the key's at start).
        if (status)
            status->ShowMessage(cannotListen, StatusColor::Red);
        return;
    }
    retryTimer.stop();
    quietListenFailures = false;
    const QString text
        = QStringLiteral("HTTP-сервер слухає порт ") + QString::number(server->Port()) + QStringLiteral(".");
    journal.WriteJournal(text);
    if (status)
        status->ShowMessage(text, StatusColor::Green);
}

void HttpEndpoint::Stop()
{
    retryTimer.stop();
    quietListenFailures = false;
    // Held answers to wrong passwords are dropped: the stop must not wait for them.
    guard.Interrupt();
    if (server)
        server->Stop();
    failures.Flush();
    guard.Flush();
}

std::uint16_t HttpEndpoint::Port() const
{
    return server ? server->Port() : 0;
}

bool HttpEndpoint::Busy() const
{
    std::lock_guard lock(insideMutex);
    return inside != Inside::Nobody;
}

void HttpEndpoint::SetBusy(bool Held)
{
    {
        std::lock_guard lock(insideMutex);
        inside = Held ? Inside::Signing : Inside::Nobody;
    }
    insideLeft.notify_all();
}

bool HttpEndpoint::Enter(Inside Who, std::chrono::steady_clock::time_point Deadline)
{
    std::unique_lock lock(insideMutex);
    // A try of a password that is not known reads the key and ends: a request that comes meanwhile
    // waits for it, for the endpoint is busy only while a signature is being made. The next try
    // does not go before it.
    if (Who != Inside::Trying) {
        ++waitingForTry;
        insideLeft.wait_until(lock, Deadline, [&] { return inside != Inside::Trying; });
        --waitingForTry;
    } else if (waitingForTry > 0) {
        return false;
    }
    if (inside != Inside::Nobody)
        return false;
    inside = Who;
    return true;
}

void HttpEndpoint::Leave()
{
    {
        std::lock_guard lock(insideMutex);
        inside = Inside::Nobody;
    }
    insideLeft.notify_all();
}

void HttpEndpoint::ReplyHeaders(HttpResponse& Response)
{
    Response.ContentType = "text/plain; charset=UTF-8";
    Response.ContentEncoding = "utf-8";
}

void HttpEndpoint::ErrorReply(HttpResponse& Response, const QString& Text)
{
    Response.StatusCode = 203;
    Response.ReasonPhrase = "ERROR";
    Response.ContentType = "text/plain; charset=UTF-8";
    Response.ContentEncoding = "utf-8";
    Response.Content = base64::Encode(Text).toStdString();
    Response.ContentLength = Response.Content.size();
}

bool HttpEndpoint::AllowedOrigin(const HttpRequest& Request) const
{
    const auto origin = Request.Header("Origin");
    return origin && allowedOrigins.contains(Text(*origin));
}

void HttpEndpoint::AllowOrigin(const HttpRequest& Request, HttpResponse& Response) const
{
    if (!AllowedOrigin(Request))
        return;
    Response.Headers.emplace_back("Access-Control-Allow-Origin", *Request.Header("Origin"));
    Response.Headers.emplace_back("Vary", "Origin");
}

bool HttpEndpoint::Refused(const HttpRequest& Request, HttpResponse& Response)
{
    // Requests that parts of a chain of servers could each read their own way are bad requests:
    // a body coding other than plain chunks, two Host or two Origin fields (one checked, the other
    // used), a target naming another host than the one checked, a method that is not written in
    // capitals.
    QString bad;
    const int codings = CountHeaders(Request, "Transfer-Encoding");
    if (codings > 1
        || (codings == 1 && !requestparts::PlainChunked(HeaderText(Request, "Transfer-Encoding"))))
        // A body in another coding (compressed, or chunked twice) would be signed as it arrives, not as
        // it was meant; a second field could be read in two ways.
        bad = QStringLiteral("Помилка: кодування тіла запиту (Transfer-Encoding: ")
            + JournalSink::Safe(
                codings > 1 ? QStringLiteral("кілька заголовків") : HeaderText(Request, "Transfer-Encoding"))
            + QStringLiteral(") не підтримується, запит відхилено");
    else if (CountHeaders(Request, "Host") > 1)
        bad = QStringLiteral("Помилка: запит має більше одного заголовка Host, його відхилено");
    else if (CountHeaders(Request, "Origin") > 1)
        bad = QStringLiteral("Помилка: запит має більше одного заголовка Origin, його відхилено");
    else if (!Request.MethodAsSent.empty() && Request.MethodAsSent != Request.Method)
        bad = QStringLiteral("Помилка: метод запиту ") + JournalSink::Safe(Text(Request.MethodAsSent))
            + QStringLiteral(" не написано великими літерами, запит відхилено");
    else if (!Request.TargetHost.empty()
        && ((loopbackOnly && !requestparts::LoopbackHost(Text(Request.TargetHost)))
            || (Request.Header("Host")
                && !EqualNoCase(Request.TargetHost, Request.Header("Host").value_or("")))))
        bad = QStringLiteral("Помилка: адреса в рядку запиту називає інший комп'ютер (")
            + JournalSink::Safe(Text(Request.TargetHost)) + QStringLiteral("), запит відхилено");
    if (!bad.isEmpty()) {
        failures.Report(BadRequests, [&] { journal.WriteJournal(bad); });
        ErrorReply(Response, bad);
        return true;
    }

    // Only programs on this computer may call a loopback endpoint: a page that a browser loaded
    // from elsewhere must not reach it through a name that resolves to this machine.
    if (loopbackOnly && !requestparts::LoopbackHost(HeaderText(Request, "Host"))) {
        const QString text = QStringLiteral(
            "Помилка: запит адресовано не цьому комп'ютеру (заголовок Host), його відхилено");
        failures.Report(HostRefusals, [&] { journal.WriteJournal(text); });
        ErrorReply(Response, text);
        return true;
    }
    // Requests from web pages come only from the origins the settings allow.
    if (Request.Header("Origin") && !AllowedOrigin(Request)) {
        const QString text = QStringLiteral("Помилка: запити з веб-сторінки ")
            + JournalSink::Safe(HeaderText(Request, "Origin"))
            + QStringLiteral(" не дозволено (заголовок Origin), запит відхилено");
        failures.Report(OriginRefusals, [&] { journal.WriteJournal(text); });
        ErrorReply(Response, text);
        return true;
    }
    return false;
}

void HttpEndpoint::ExceptionReply(HttpResponse& Response, const QString& Message, bool Summarised)
{
    ErrorReply(Response, QStringLiteral("HTTPServerCommandError() : ") + Message);
    const auto write = [&] {
        journal.AppendBare(QStringLiteral("HTTPServerCommandError(): Message=") + Message);
        journal.WriteJournal(
            QStringLiteral("AResponseInfo.ResponseNo  =") + QString::number(Response.StatusCode));
        journal.WriteJournal(QStringLiteral("AResponseInfo.ResponseText=") + Text(Response.ReasonPhrase));
    };
    if (Summarised)
        failures.Report(ConnectionFailures, write);
    else
        write();
}

void HttpEndpoint::CommandGet(HttpRequest& Request, HttpResponse& Response)
{
    std::chrono::milliseconds hold { 0 };
    {
        const JournalSink::Burst burst(journal);
        hold = Serve(Request, Response);
        AllowOrigin(Request, Response);
    }
    // A wrong password's answer waits here, on the connection's own thread, with neither the busy
    // flag nor the signing lock held: other callers go on meanwhile.
    if (!guard.HoldAnswer(hold))
        throw HttpConnectionLost("Відповідь на неправильний пароль не надіслано: HTTP-сервер зупиняється");
}

void HttpEndpoint::OversizedReply(HttpResponse& Response, const QString& Length, bool Verbose)
{
    if (Verbose)
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() ARequestInfo.ContentLength=") + Length
            + QStringLiteral(" - oversized data."));
    // No content: the default page of 205 "ERROR" goes out.
    ReplyHeaders(Response);
    Response.StatusCode = 205;
    Response.ReasonPhrase = "ERROR";
}

bool HttpEndpoint::ReadPostBody(HttpRequest& Request, HttpResponse& Response, bool Verbose)
{
    // The whole body is here before the request may hold the endpoint: a caller that stalls holds
    // only its own connection.
    try {
        Request.ReadBody();
    } catch (const HttpConnectionLost& e) {
        ExceptionReply(Response, Text(e.what()), true);
        return false;
    } catch (const std::length_error&) {
        // Only a chunked body tells its length at its end.
        OversizedReply(Response, QStringLiteral("chunked > ") + QString::number(MaxBody), Verbose);
        return false;
    }
    // A chunked body is handled as a body of the length it turned out to have.
    if (Request.Chunked)
        Request.ContentLength = static_cast<std::int64_t>(Request.Body().size());
    // A zero byte would end the text there, and only a part of the data would be signed.
    if (Request.Body().find('\0') != std::string_view::npos) {
        ZeroByteReply(Response);
        return false;
    }
    return true;
}

std::chrono::milliseconds HttpEndpoint::Serve(HttpRequest& Request, HttpResponse& Response)
{
    const auto arrived = PasswordGuard::Clock::now();
    const bool verbose = state.Controls.Get().Verbose;
    if (verbose) {
        const QString contentType = HeaderText(Request, "Content-Type");
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() start"));
        journal.WriteJournal(QStringLiteral("ARequestInfo.Command=") + Text(Request.Method));
        journal.WriteJournal(
            QStringLiteral("ARequestInfo.Document=") + JournalSink::Safe(Text(Request.Path)));
        journal.WriteJournal(
            QStringLiteral("ARequestInfo.ContentLength=") + QString::number(Request.ContentLength));
        journal.WriteJournal(QStringLiteral("ARequestInfo.ContentType=") + JournalSink::Safe(contentType));
        journal.WriteJournal(
            QStringLiteral("ARequestInfo.CharSet=") + JournalSink::Safe(requestparts::Charset(contentType)));
    }
    const std::chrono::milliseconds answerNow { 0 };
    if (Refused(Request, Response))
        return answerNow;

    auto busy = [&] {
        if (verbose)
            journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() SERVICE BUSY"));
        ReplyHeaders(Response);
        Response.StatusCode = 204;
        Response.ReasonPhrase = "BUSY";
        Response.ContentLength = 0;
    };
    {
        std::lock_guard lock(insideMutex);
        if (inside == Inside::Signing) {
            busy();
            return answerNow;
        }
    }
    if (Request.ContentLength > MaxBody) {
        OversizedReply(Response, QString::number(Request.ContentLength), verbose);
        return answerNow;
    }
    bool post = Request.Method == "POST" && (Request.ContentLength > 0 || Request.Chunked);
    if (post) {
        if (!ReadPostBody(Request, Response, verbose))
            return answerNow;
        // An empty chunked body is no body, as a Content-Length of 0 is none.
        post = Request.ContentLength > 0;
    }
    // A digest's command without a body is refused for want of data, not answered with the default
    // page: it has no callers that expect that page.
    post = post || (Request.Method == "POST" && SigningCommands::HashCommand(Text(Request.Path).mid(1)));
    const QueryParts parts = post ? TakeQuery(Request) : QueryParts();
    // A password that reaches the key and is not the one that opened it takes its turn in the
    // guard; the known one goes on at once.
    PasswordGuard::Turn turn;
    if (post && HttpCommandProcessing::ReachesKey(parts.Command) && !parts.Password.isEmpty()
        && !guard.Known(parts.Password)) {
        turn = guard.WaitTurn(arrived);
        if (turn.Result() == PasswordGuard::TurnResult::Interrupted)
            throw HttpConnectionLost("Запит не оброблено: HTTP-сервер зупиняється");
        if (turn.Result() == PasswordGuard::TurnResult::Refused) {
            TurnRefusedReply(Response);
            return answerNow;
        }
    }
    if (!Enter(turn.Taken() ? Inside::Trying : Inside::Signing, arrived + guard.CurrentTiming().MaxDelay)) {
        busy();
        return answerNow;
    }
    const LeaveOnExit leave([this] { Leave(); });
    if (post)
        return ProcessPost(Request, Response, parts, verbose, arrived);
    // Anything else gets the default page of 200 "OK".
    return answerNow;
}

QString HttpEndpoint::TurnRefusedText()
{
    return QStringLiteral("Помилка: до ключа підбирають пароль, тому запити з іншими паролями чекають "
                          "черги, а цей її не дочекався; запит відхилено, спробуйте пізніше");
}

void HttpEndpoint::TurnRefusedReply(HttpResponse& Response)
{
    // Counted in the guard's summary line: a flood of them writes no line of its own.
    ErrorReply(Response, TurnRefusedText());
}

void HttpEndpoint::ZeroByteReply(HttpResponse& Response)
{
    const QString text = SigningCommands::ZeroByteText();
    journal.WriteJournal(QStringLiteral("HTTPServerCommandGet(): ") + text);
    ErrorReply(Response, text);
}

HttpEndpoint::QueryParts HttpEndpoint::TakeQuery(const HttpRequest& Request)
{
    const QStringList items = requestparts::SplitQuery(
        QByteArray::fromStdString(Request.Query), requestparts::Charset(HeaderText(Request, "Content-Type")));
    QueryParts parts;
    parts.Command = Text(Request.Path).mid(1);
    parts.Password = items.isEmpty() ? QString() : requestparts::TrimPassword(items.first());
    parts.DataLength = requestparts::DataLength(items);
    return parts;
}

std::chrono::milliseconds HttpEndpoint::ProcessPost(HttpRequest& Request, HttpResponse& Response,
    const QueryParts& Parts, bool Verbose, std::chrono::steady_clock::time_point Arrived)
{
    // The key takes the password as zero-terminated text: an escaped zero inside it would let the
    // part before it read the key.
    if (Parts.Password.contains(QChar(0))) {
        ZeroByteReply(Response);
        return std::chrono::milliseconds(0);
    }

    const std::string_view bodyBytes = Request.Body();
    const QString body = requestparts::BodyText(
        QByteArray::fromRawData(bodyBytes.data(), static_cast<qsizetype>(bodyBytes.size())));
    if (Verbose) {
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() PostData:"));
        journal.WriteJournal(body);
    }
    const requestparts::BodyParts parts = requestparts::SplitBody(body, Parts.DataLength);
    if (Verbose) {
        journal.WriteJournal(QString());
        journal.WriteJournal(
            QStringLiteral("HTTPServerCommandGet() DataLength=") + QString::number(Parts.DataLength));
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() truncated PostData:"));
        journal.WriteJournal(parts.First);
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() PostData2:"));
        journal.WriteJournal(parts.Second);
    }
    const auto outcome
        = processing.HTTPServerRequestCompleted(Parts.Command, Parts.Password, parts.First, parts.Second);
    if (outcome.Status == QLatin1String("OK")) {
        ReplyHeaders(Response);
        Response.StatusCode = 200;
        Response.ReasonPhrase = "OK";
        Response.Content = outcome.Result.toStdString();
        Response.ContentLength = Response.Content.size();
    } else {
        ErrorReply(Response, outcome.Status);
    }
    if (outcome.KeyOpened)
        guard.Opened(Parts.Password);
    return outcome.WrongPassword ? guard.Wrong(Arrived, Parts.Password) : std::chrono::milliseconds(0);
}

bool HttpEndpoint::Preflight(const HttpRequest& Request, HttpResponse& Response) const
{
    if (Request.Method != "OPTIONS" || !AllowedOrigin(Request)
        || !Request.Header("Access-Control-Request-Method"))
        return false;
    Response.StatusCode = 204;
    Response.ReasonPhrase = "No Content";
    Response.ContentLength = 0;
    Response.Headers.emplace_back("Access-Control-Allow-Methods", "POST, GET");
    const QString asked
        = requestparts::RequestedHeaders(HeaderText(Request, "Access-Control-Request-Headers"));
    if (!asked.isEmpty())
        Response.Headers.emplace_back("Access-Control-Allow-Headers", asked.toStdString());
    Response.Headers.emplace_back("Access-Control-Max-Age", std::to_string(PreflightMaxAge));
    // A browser asks before a page of a public site may reach this computer's private network.
    if (HeaderText(Request, "Access-Control-Request-Private-Network")
            .compare(QLatin1String("true"), Qt::CaseInsensitive)
        == 0)
        Response.Headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    return true;
}

void HttpEndpoint::CommandOther(HttpRequest& Request, HttpResponse& Response)
{
    const JournalSink::Burst burst(journal);
    if (!Refused(Request, Response)) {
        const QString method = JournalSink::Safe(Text(Request.Method));
        journal.AppendBare(QStringLiteral("HTTPServerCommandOther(): Command=") + method);
        if (!Preflight(Request, Response))
            ErrorReply(Response, QStringLiteral("Unknown command) : ") + Text(Request.Method));
        journal.WriteJournal(
            QStringLiteral("AResponseInfo.ResponseNo  =") + QString::number(Response.StatusCode));
        journal.WriteJournal(QStringLiteral("AResponseInfo.ResponseText=") + Text(Response.ReasonPhrase));
    }
    AllowOrigin(Request, Response);
}

void HttpEndpoint::CommandError(HttpRequest& Request, HttpResponse& Response, const std::string& Message)
{
    const JournalSink::Burst burst(journal);
    ExceptionReply(Response, Text(Message), false);
    AllowOrigin(Request, Response);
}

void HttpEndpoint::IntakeFailed(const std::string& Message, HttpResponse& Response)
{
    Exception(Message);
    ErrorReply(Response, Text(Message));
}

void HttpEndpoint::Exception(const std::string& Message)
{
    failures.Report(ConnectionFailures,
        [&] { journal.AppendBare(QStringLiteral("HTTPServerException(): Message=") + Text(Message)); });
}

void HttpEndpoint::ListenException(const std::string& Message)
{
    listenFailure = Text(Message);
    // Tried again at each retry tick: the journal has told it once already.
    if (!quietListenFailures)
        journal.AppendBare(QStringLiteral("HTTPServerListenException(): Message=") + listenFailure);
}

void HttpEndpoint::Status(const std::string& StatusText)
{
    journal.AppendBare(QStringLiteral("HTTPServerStatus(): AStatusText=") + Text(StatusText));
}
