#pragma once

#include "platform/http_server/HttpServer.h"
#include "platform/http_server/HttpServerEvents.h"

#include <QString>
#include <QStringList>

#include <memory>

class HttpCommandProcessing;
class Journal;
struct ServiceState;

// The local HTTP endpoint: takes each request apart into command word, password and body parts,
// lets one request at a time into command processing, and turns the outcome into the reply that
// the endpoint's callers expect. Its handlers run on the server's connection threads.
class HttpEndpoint final : public HttpServerEvents {
public:
    static constexpr std::int64_t MaxBody = 50000;

    HttpEndpoint(ServiceState& State, Journal& Log, HttpCommandProcessing& Processing);
    ~HttpEndpoint() override;

    // Listens on the port: on loopback only, unless the settings name another address ("*": every
    // address). A port that cannot be listened on is reported in the journal.
    bool Start(int Port);
    // Stops listening and waits for a running request to be answered.
    void Stop();
    std::uint16_t Port() const;

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override;
    void CommandOther(HttpRequest& Request, HttpResponse& Response) override;
    void CommandError(HttpRequest& Request, HttpResponse& Response, const std::string& Message) override;
    void Exception(const std::string& Message) override;
    void ListenException(const std::string& Message) override;
    void Status(const std::string& StatusText) override;

    // The error reply: 203 "ERROR" with the Base64 of the text.
    static void ErrorReply(HttpResponse& Response, const QString& Text);

private:
    bool Refused(const HttpRequest& Request, HttpResponse& Response);
    void ReplyHeaders(HttpResponse& Response);
    void ProcessPost(HttpRequest& Request, HttpResponse& Response, bool Verbose);

    ServiceState& state;
    Journal& journal;
    HttpCommandProcessing& processing;
    bool loopbackOnly = true;
    std::unique_ptr<HttpServer> server;
};
