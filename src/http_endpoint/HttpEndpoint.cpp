#include "http_endpoint/HttpEndpoint.h"

#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "http_endpoint/HttpCommandProcessing.h"
#include "http_endpoint/RequestParts.h"
#include "signing/Base64.h"
#include "signing/SigningCommands.h"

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

// Lets one request at a time in, and out again on every way out of the handler.
class BusyFlag {
public:
    explicit BusyFlag(std::atomic<bool>& Flag)
        : flag(Flag)
        , taken(!Flag.exchange(true))
    {
    }
    ~BusyFlag()
    {
        if (taken)
            flag = false;
    }
    bool Taken() const { return taken; }

private:
    std::atomic<bool>& flag;
    bool taken;
};

const QString ConnectionFailures = QStringLiteral("Збої з'єднань з HTTP-сервером");
const QString HostRefusals = QStringLiteral("Відмови запитам до чужого імені (заголовок Host)");
const QString OriginRefusals = QStringLiteral("Відмови запитам з веб-сторінок (заголовок Origin)");

} // namespace

HttpEndpoint::HttpEndpoint(ServiceState& State, JournalSink& Log, HttpCommandProcessing& Processing)
    : state(State)
    , journal(Log)
    , processing(Processing)
    , failures(Log, FailureWindow)
{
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
    const bool started = server->Start();
    // A listener on loopback only is reached only through loopback names, whatever the settings say.
    loopbackOnly = !started || server->LoopbackOnly();
    return started;
}

void HttpEndpoint::Stop()
{
    if (server)
        server->Stop();
    failures.Flush();
}

std::uint16_t HttpEndpoint::Port() const
{
    return server ? server->Port() : 0;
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
    const JournalSink::Burst burst(journal);
    Serve(Request, Response);
    AllowOrigin(Request, Response);
}

void HttpEndpoint::Serve(HttpRequest& Request, HttpResponse& Response)
{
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
    if (Refused(Request, Response))
        return;

    auto busy = [&] {
        if (verbose)
            journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() SERVICE BUSY"));
        ReplyHeaders(Response);
        Response.StatusCode = 204;
        Response.ReasonPhrase = "BUSY";
        Response.ContentLength = 0;
    };
    if (state.ServiceBusy) {
        busy();
        return;
    }
    if (Request.ContentLength > MaxBody) {
        if (verbose)
            journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() ARequestInfo.ContentLength=")
                + QString::number(Request.ContentLength) + QStringLiteral(" - oversized data."));
        // No content: the default page of 205 "ERROR" goes out.
        ReplyHeaders(Response);
        Response.StatusCode = 205;
        Response.ReasonPhrase = "ERROR";
        return;
    }
    const bool post = Request.Method == "POST" && Request.ContentLength > 0;
    if (post) {
        // The whole body is here before the request may hold the endpoint: a caller that stalls
        // holds only its own connection.
        try {
            Request.ReadBody();
        } catch (const HttpConnectionLost& e) {
            ExceptionReply(Response, Text(e.what()), true);
            return;
        }
        // A zero byte would end the text there, and only a part of the data would be signed.
        if (Request.Body().find('\0') != std::string_view::npos) {
            ZeroByteReply(Response);
            return;
        }
    }
    BusyFlag flag(state.ServiceBusy);
    if (!flag.Taken()) {
        busy();
        return;
    }
    if (post)
        ProcessPost(Request, Response, verbose);
    // Anything else gets the default page of 200 "OK".
}

void HttpEndpoint::ZeroByteReply(HttpResponse& Response)
{
    const QString text = SigningCommands::ZeroByteText();
    journal.WriteJournal(QStringLiteral("HTTPServerCommandGet(): ") + text);
    ErrorReply(Response, text);
}

void HttpEndpoint::ProcessPost(HttpRequest& Request, HttpResponse& Response, bool Verbose)
{
    const QString command = Text(Request.Path).mid(1);
    const QStringList items = requestparts::SplitQuery(
        QByteArray::fromStdString(Request.Query), requestparts::Charset(HeaderText(Request, "Content-Type")));
    const QString password = items.isEmpty() ? QString() : requestparts::TrimPassword(items.first());
    const int dataLength = requestparts::DataLength(items);
    // The key takes the password as zero-terminated text: an escaped zero inside it would let the
    // part before it read the key.
    if (password.contains(QChar(0))) {
        ZeroByteReply(Response);
        return;
    }

    const std::string_view bodyBytes = Request.Body();
    const QString body = requestparts::BodyText(
        QByteArray::fromRawData(bodyBytes.data(), static_cast<qsizetype>(bodyBytes.size())));
    if (Verbose) {
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() PostData:"));
        journal.WriteJournal(body);
    }
    const requestparts::BodyParts parts = requestparts::SplitBody(body, dataLength);
    if (Verbose) {
        journal.WriteJournal(QString());
        journal.WriteJournal(
            QStringLiteral("HTTPServerCommandGet() DataLength=") + QString::number(dataLength));
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() truncated PostData:"));
        journal.WriteJournal(parts.First);
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() PostData2:"));
        journal.WriteJournal(parts.Second);
    }
    const auto outcome = processing.HTTPServerRequestCompleted(command, password, parts.First, parts.Second);
    if (outcome.Status == QLatin1String("OK")) {
        ReplyHeaders(Response);
        Response.StatusCode = 200;
        Response.ReasonPhrase = "OK";
        Response.Content = outcome.Result.toStdString();
        Response.ContentLength = Response.Content.size();
    } else {
        ErrorReply(Response, outcome.Status);
    }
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
    journal.AppendBare(QStringLiteral("HTTPServerListenException(): Message=") + Text(Message));
}

void HttpEndpoint::Status(const std::string& StatusText)
{
    journal.AppendBare(QStringLiteral("HTTPServerStatus(): AStatusText=") + Text(StatusText));
}
