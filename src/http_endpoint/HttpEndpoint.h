#pragma once

#include "http_endpoint/IntakeJournal.h"
#include "platform/http_server/HttpServer.h"
#include "platform/http_server/HttpServerEvents.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class HttpCommandProcessing;
class JournalSink;
struct ServiceState;

// The local HTTP endpoint: takes each request apart into command word, password and body parts,
// lets one request at a time into command processing, and turns the outcome into the reply that
// the endpoint's callers expect. Its handlers run on the server's connection threads.
//
// Web pages from the origins the settings list are served as browsers require (CORS); requests
// from other pages are refused.
class HttpEndpoint final : public HttpServerEvents {
public:
    static constexpr std::int64_t MaxBody = 50000;

    HttpEndpoint(ServiceState& State, JournalSink& Log, HttpCommandProcessing& Processing);
    ~HttpEndpoint() override;

    // Listens on the port: on loopback only, unless the settings name another address ("*": every
    // address). A port that cannot be listened on is reported in the journal. The allowed origins
    // are taken from the state now.
    bool Start(int Port, HttpServerOptions Options = {});
    // Stops listening and waits for a running request to be answered.
    void Stop();
    std::uint16_t Port() const;

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override;
    void CommandOther(HttpRequest& Request, HttpResponse& Response) override;
    void CommandError(HttpRequest& Request, HttpResponse& Response, const std::string& Message) override;
    void IntakeFailed(const std::string& Message, HttpResponse& Response) override;
    void Exception(const std::string& Message) override;
    void ListenException(const std::string& Message) override;
    void Status(const std::string& StatusText) override;

    // The error reply: 203 "ERROR" with the Base64 of the text.
    static void ErrorReply(HttpResponse& Response, const QString& Text);

    // How long a preflight's answer may be kept by the browser, in seconds.
    static constexpr int PreflightMaxAge = 600;

private:
    void Serve(HttpRequest& Request, HttpResponse& Response);
    bool Refused(const HttpRequest& Request, HttpResponse& Response);
    bool AllowedOrigin(const HttpRequest& Request) const;
    // A listed origin's headers on every reply.
    void AllowOrigin(const HttpRequest& Request, HttpResponse& Response) const;
    bool Preflight(const HttpRequest& Request, HttpResponse& Response) const;
    void ReplyHeaders(HttpResponse& Response);
    // The reply of an exception while a request was handled, and its journal lines; Summarised: as
    // an intake failure that a flood may repeat.
    void ExceptionReply(HttpResponse& Response, const QString& Message, bool Summarised);
    void ProcessPost(HttpRequest& Request, HttpResponse& Response, bool Verbose);
    // Refuses data or a password that holds a zero byte, with its journal line.
    void ZeroByteReply(HttpResponse& Response);

    ServiceState& state;
    JournalSink& journal;
    HttpCommandProcessing& processing;
    IntakeJournal failures;
    // Fixed while the server runs: its threads read them without a lock.
    std::atomic<bool> loopbackOnly = true;
    QStringList allowedOrigins;
    std::unique_ptr<HttpServer> server;
};
