#include "http_endpoint/HttpEndpoint.h"

#include "app/shell/Journal.h"
#include "app/shell/ServiceState.h"
#include "http_endpoint/HttpCommandProcessing.h"
#include "http_endpoint/RequestParts.h"
#include "signing/Base64.h"

#include <QRegularExpression>

namespace {

QString Text(const std::string& Utf8)
{
    return QString::fromUtf8(Utf8.data(), static_cast<qsizetype>(Utf8.size()));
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

// A Host header that names this machine's loopback interface, with or without a port.
bool LoopbackHost(const std::string& Host)
{
    static const QRegularExpression loopback(
        QStringLiteral("^(localhost|127\\.0\\.0\\.1|\\[::1\\])(:[0-9]{1,5})?$"),
        QRegularExpression::CaseInsensitiveOption);
    return loopback.match(Text(Host)).hasMatch();
}

} // namespace

HttpEndpoint::HttpEndpoint(ServiceState& State, Journal& Log, HttpCommandProcessing& Processing)
    : state(State)
    , journal(Log)
    , processing(Processing)
{
}

HttpEndpoint::~HttpEndpoint()
{
    Stop();
}

bool HttpEndpoint::Start(int Port)
{
    Stop();
    HttpServerOptions options;
    options.Port = static_cast<std::uint16_t>(Port);
    options.MaxBodySize = MaxBody;
    const QString address = state.HttpServerAddress.trimmed();
    if (!address.isEmpty()) {
        options.BindAddresses = { address.toStdString() };
        loopbackOnly = false;
    }
    server = std::make_unique<HttpServer>(*this, options);
    return server->Start();
}

void HttpEndpoint::Stop()
{
    if (server)
        server->Stop();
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

bool HttpEndpoint::Refused(const HttpRequest& Request, HttpResponse& Response)
{
    // Only programs on this computer may call a loopback endpoint: a page that a browser loaded
    // from elsewhere must not reach it through a name that resolves to this machine.
    if (loopbackOnly && !LoopbackHost(Request.Header("Host").value_or(std::string()))) {
        const QString text = QStringLiteral(
            "Помилка: запит адресовано не цьому комп'ютеру (заголовок Host), його відхилено");
        journal.WriteJournal(text);
        ErrorReply(Response, text);
        return true;
    }
    // Requests from web pages come only from the origins the settings allow.
    if (const auto origin = Request.Header("Origin");
        origin && !state.HttpServerAllowedOrigins.contains(Text(*origin))) {
        const QString text = QStringLiteral("Помилка: запити з веб-сторінки ") + Journal::Safe(Text(*origin))
            + QStringLiteral(" не дозволено (заголовок Origin), запит відхилено");
        journal.WriteJournal(text);
        ErrorReply(Response, text);
        return true;
    }
    return false;
}

void HttpEndpoint::CommandGet(HttpRequest& Request, HttpResponse& Response)
{
    const bool verbose = state.Controls.Get().Verbose;
    const QString contentType = Text(Request.Header("Content-Type").value_or(std::string()));
    if (verbose) {
        static const QRegularExpression charsetParameter(
            QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]*)"), QRegularExpression::CaseInsensitiveOption);
        journal.WriteJournal(QStringLiteral("HTTPServerCommandGet() start"));
        journal.WriteJournal(QStringLiteral("ARequestInfo.Command=") + Text(Request.Method));
        journal.WriteJournal(QStringLiteral("ARequestInfo.Document=") + Journal::Safe(Text(Request.Path)));
        journal.WriteJournal(
            QStringLiteral("ARequestInfo.ContentLength=") + QString::number(Request.ContentLength));
        journal.WriteJournal(QStringLiteral("ARequestInfo.ContentType=") + Journal::Safe(contentType));
        journal.WriteJournal(QStringLiteral("ARequestInfo.CharSet=")
            + Journal::Safe(charsetParameter.match(contentType).captured(1)));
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
    BusyFlag flag(state.ServiceBusy);
    if (!flag.Taken()) {
        busy();
        return;
    }
    if (Request.Method == "POST" && Request.ContentLength > 0)
        ProcessPost(Request, Response, verbose);
    // Anything else gets the default page of 200 "OK".
}

void HttpEndpoint::ProcessPost(HttpRequest& Request, HttpResponse& Response, bool Verbose)
{
    const QString command = Text(Request.Path).mid(1);
    const QStringList items = requestparts::SplitQuery(QByteArray::fromStdString(Request.Query));
    const QString password = items.isEmpty() ? QString() : requestparts::TrimPassword(items.first());
    const int dataLength = requestparts::DataLength(items);

    Request.ReadBody();
    const QString body = requestparts::BodyText(QByteArray(Request.BodyBuffer().data()));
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

void HttpEndpoint::CommandOther(HttpRequest& Request, HttpResponse& Response)
{
    if (Refused(Request, Response))
        return;
    const QString method = Journal::Safe(Text(Request.Method));
    journal.AppendBare(QStringLiteral("HTTPServerCommandOther(): Command=") + method);
    ErrorReply(Response, QStringLiteral("Unknown command) : ") + Text(Request.Method));
    journal.WriteJournal(
        QStringLiteral("AResponseInfo.ResponseNo  =") + QString::number(Response.StatusCode));
    journal.WriteJournal(QStringLiteral("AResponseInfo.ResponseText=") + Text(Response.ReasonPhrase));
}

void HttpEndpoint::CommandError(HttpRequest&, HttpResponse& Response, const std::string& Message)
{
    journal.AppendBare(QStringLiteral("HTTPServerCommandError(): Message=") + Text(Message));
    ErrorReply(Response, QStringLiteral("HTTPServerCommandError() : ") + Text(Message));
    journal.WriteJournal(
        QStringLiteral("AResponseInfo.ResponseNo  =") + QString::number(Response.StatusCode));
    journal.WriteJournal(QStringLiteral("AResponseInfo.ResponseText=") + Text(Response.ReasonPhrase));
}

void HttpEndpoint::Exception(const std::string& Message)
{
    journal.AppendBare(QStringLiteral("HTTPServerException(): Message=") + Text(Message));
}

void HttpEndpoint::ListenException(const std::string& Message)
{
    journal.AppendBare(QStringLiteral("HTTPServerListenException(): Message=") + Text(Message));
}

void HttpEndpoint::Status(const std::string& StatusText)
{
    journal.AppendBare(QStringLiteral("HTTPServerStatus(): AStatusText=") + Text(StatusText));
}
