#pragma once

#include "core/PasswordGuard.h"
#include "http_endpoint/IntakeJournal.h"
#include "platform/http_server/HttpServer.h"
#include "platform/http_server/HttpServerEvents.h"

#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class HttpCommandProcessing;
class JournalSink;
class StatusView;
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

    // How often a port that could not be listened on is tried again.
    static constexpr std::chrono::milliseconds RetryInterval { 1000 };
    // Requests with a password not yet known to open the key that may wait for their turn at a
    // time; further ones are refused at once.
    static constexpr int MaxWaitingForTurn = 32;

    // Status: where the message line is, to say that the port cannot be listened on (none: the
    // journal alone says it).
    HttpEndpoint(ServiceState& State, JournalSink& Log, HttpCommandProcessing& Processing,
        StatusView* Status = nullptr);
    ~HttpEndpoint() override;

    // Listens on the port: on loopback only, unless the settings name another address ("*": every
    // address). The allowed origins are taken from the state now. A port that cannot be listened
    // on (another program holds it) is told in the journal once and in red in the message line, and
    // tried again at each retry tick until it can be listened on, which the journal and the message
    // line tell too; the result is then false. Call on the GUI thread.
    bool Start(int Port, HttpServerOptions Options = {});
    // Stops listening (and trying to), and waits for a running request to be answered.
    void Stop();
    // The port listened on; 0 while not listening.
    std::uint16_t Port() const;
    // Whether the port is being tried again.
    bool Retrying() const { return retryTimer.isActive(); }
    void SetRetryInterval(std::chrono::milliseconds Interval) { retryTimer.setInterval(Interval); }
    // The guard against password guessing on this channel.
    PasswordGuard& Guard() { return guard; }
    // Whether a request is in command processing. While one with the password that opened the key
    // is (a signature is being made), the others are answered busy; while one with another password
    // is, the others wait for it. Holding it by hand makes the endpoint busy (tests).
    bool Busy() const;
    void SetBusy(bool Held);

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override;
    void CommandOther(HttpRequest& Request, HttpResponse& Response) override;
    void CommandError(HttpRequest& Request, HttpResponse& Response, const std::string& Message) override;
    void IntakeFailed(const std::string& Message, HttpResponse& Response) override;
    void Exception(const std::string& Message) override;
    void ListenException(const std::string& Message) override;
    void Status(const std::string& StatusText) override;

    // The error reply: 203 "ERROR" with the Base64 of the text.
    static void ErrorReply(HttpResponse& Response, const QString& Text);
    // What a request is told whose password could not have its turn while guessing went on.
    static QString TurnRefusedText();

    // How long a preflight's answer may be kept by the browser, in seconds.
    static constexpr int PreflightMaxAge = 600;

private:
    // Who is in command processing.
    enum class Inside { Nobody, Signing, Trying };
    // Serves a GET, HEAD or POST request; the result is how long the reply is to be held back (a
    // wrong password's).
    std::chrono::milliseconds Serve(HttpRequest& Request, HttpResponse& Response);
    // Lets a request into command processing as Who; false when it is to be answered busy. A request
    // other than a try waits for a try to end, until Deadline.
    bool Enter(Inside Who, std::chrono::steady_clock::time_point Deadline);
    void Leave();
    // The refusal of a request whose password could not have its turn while guessing went on.
    void TurnRefusedReply(HttpResponse& Response);
    // Reads a POST's body; false when the request has been answered.
    bool ReadPostBody(HttpRequest& Request, HttpResponse& Response, bool Verbose);
    void OversizedReply(HttpResponse& Response, const QString& Length, bool Verbose);
    bool Listen();
    void RetryListen();
    bool Refused(const HttpRequest& Request, HttpResponse& Response);
    bool AllowedOrigin(const HttpRequest& Request) const;
    // A listed origin's headers on every reply.
    void AllowOrigin(const HttpRequest& Request, HttpResponse& Response) const;
    bool Preflight(const HttpRequest& Request, HttpResponse& Response) const;
    void ReplyHeaders(HttpResponse& Response);
    // The reply of an exception while a request was handled, and its journal lines; Summarised: as
    // an intake failure that a flood may repeat.
    void ExceptionReply(HttpResponse& Response, const QString& Message, bool Summarised);
    // The request's parts from its query.
    struct QueryParts {
        QString Command;
        QString Password;
        int DataLength = 0;
    };
    static QueryParts TakeQuery(const HttpRequest& Request);
    // The result: how long the reply is to be held back.
    std::chrono::milliseconds ProcessPost(HttpRequest& Request, HttpResponse& Response,
        const QueryParts& Parts, bool Verbose, std::chrono::steady_clock::time_point Arrived);
    // Refuses data or a password that holds a zero byte, with its journal line.
    void ZeroByteReply(HttpResponse& Response);

    ServiceState& state;
    JournalSink& journal;
    HttpCommandProcessing& processing;
    StatusView* status;
    IntakeJournal failures;
    PasswordGuard guard;
    // Trying the port again: the timer on the GUI thread, and what the last failure said.
    QTimer retryTimer;
    QString listenFailure;
    QString cannotListen; // what the message line says while the port is tried again
    bool quietListenFailures = false;
    // Fixed while the server runs: its threads read them without a lock.
    std::atomic<bool> loopbackOnly = true;
    // Lets one request at a time into command processing.
    mutable std::mutex insideMutex;
    std::condition_variable insideLeft;
    Inside inside = Inside::Nobody;
    int waitingForTry = 0; // requests that wait for a try to end, before the next try
    QStringList allowedOrigins;
    std::unique_ptr<HttpServer> server;
};
