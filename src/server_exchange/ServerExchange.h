#pragma once

#include "server_exchange/Deployment.h"
#include "server_exchange/ExchangeClient.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class ExchangeView;
class JournalSink;
class KeyReader;
class ServiceHooks;
class SigningCommands;
struct SigningPolicy;
class StatusView;
struct ServiceState;

// The company server exchange: the exchange switch and the poll cycle, the requests to the
// company server, the processing of its replies, the error report and the client's events.
// Everything runs on the GUI thread, except the endpoint-mode branch of the error report. The
// transfers themselves run on the client's threads: while a post waits for the server, the GUI
// thread's event loop goes on (the window, the folder timer), and the steps after the post follow
// once it has ended. The exchange step, whether the exchange runs and the alternative address are
// its own data; the window shows them through the view. So are the deployment's servers, the one
// requests go to, the timings of the poll cycle and the request or reply under way.
class ServerExchange {
public:
    // Texts of the protocol.
    static inline const QString Version = QStringLiteral("02.06");
    static inline const QString StepIdle = QStringLiteral("Idle");
    static inline const QString StepWaitGetRequest = QStringLiteral("WaitGetRequest");
    static inline const QString StepGetRequestError = QStringLiteral("GetRequestError");
    static inline const QString StepStopNetworkExchange = QStringLiteral("StopNetworkExchange");
    // Past this many replies processed one inside another's post, a reply waits for the GUI loop.
    static constexpr int MaxNestedReplies = 32;

    ServerExchange(ExchangeView& View, ServiceState& State, JournalSink& Log, StatusView& Display,
        KeyReader& Reader, SigningCommands& Signing, ServiceHooks& Hooks);
    virtual ~ServerExchange();

    // The HTTPS client; by default our libcurl client, trusting the deployment's extra CA file.
    void UseClient(std::unique_ptr<ExchangeClient> Client);
    ExchangeClient& Client();

    // The exchange step: Idle, WaitGetRequest, GetRequestError or StopNetworkExchange.
    const QString& Step() const { return step; }
    void SetStep(const QString& Step);
    // Whether the exchange runs; the poll timer follows.
    bool Runs() const { return runs; }
    void SetRuns(bool On);
    // Whether the last request failed: the step stays GetRequestError until the pause after the
    // failure has passed or a reply has come.
    bool NoConnection() const { return step == StepGetRequestError; }
    // The address typed in place of the deployment's servers; empty when none is.
    const QString& AlternativeAddress() const { return alternativeAddress; }
    void SetAlternativeAddress(const QString& Address) { alternativeAddress = Address; }
    // The company servers of the deployment, read before the window is shown.
    void UseServers(deployment::CompanyServers Servers) { servers = std::move(Servers); }
    const deployment::CompanyServers& Servers() const { return servers; }
    // The deployment's server that requests go to (1 to 3); failures move on to the next one.
    int ServerNumber() const { return serverNumber; }
    void SetServerNumber(int Number) { serverNumber = Number; }
    // The pause after a network error and the client's response time-out, in milliseconds: from
    // the stored settings, and changed by the server's Idle reply. They stay in the program's state,
    // where the table of stored settings reads and writes them.
    int ServerErrorInterval() const;
    void SetServerErrorInterval(int Milliseconds);
    int ResponseTimeout() const;
    void SetResponseTimeout(int Milliseconds);
    // The poll timer's ticks still to be skipped in the pause after a network error.
    int SkipTicks() const { return skipTicks; }
    void SetSkipTicks(int Ticks) { skipTicks = Ticks; }
    // The key's serial, owner and organisation as the last poll found them, for the journal's
    // explanation of a wrong password.
    const QString& KeyRegistrationText() const { return keyRegistrationText; }
    // The address of the request being sent or posted; empty between requests.
    const QString& ServerRequestUrl() const { return serverRequestUrl; }

    // Stops the exchange: the poll timer and the switch off, the display refreshed, the stop
    // notice sent. GUI thread only.
    void StopService();
    // Stops polling, without the stop notice and without refreshing the display.
    void StopPolling() { SetRuns(false); }

    // Starts the exchange (reading the key first when there is none) or stops it, with the stop
    // notice.
    void StartOrStopService();
    // Follows the exchange switch; runs whenever it changes its checked state.
    virtual void FollowExchangeSwitch();
    // One tick of the poll timer: counts down a network pause, otherwise polls.
    void PollTick();
    // Asks the company server for work for the loaded key (nothing while a reply is awaited).
    void SendHTTPGetRequest();
    // Tells the company server that the service stopped (nothing when the key is not available).
    virtual void SendHTTPStop();
    // The base address of every request: the alternative address when one is given, otherwise
    // the deployment's address of the current server (the developer table in developer mode).
    QString CurrentServerAddress() const;
    // Sets the client's proxy from the proxy fields; a port that is no number keeps the previous
    // proxy and writes FailureMessage.
    void ApplyProxySettings(const QString& FailureMessage);

    // The client's events: a reply, a failed request, an exception while it ran. The server's
    // certificate needs no handler of ours: the client's standard validation accepts it or fails
    // the request, which then arrives here as a failed request.
    void RequestCompleted(const ExchangeReply& Reply);
    void RequestFailed(const QString& Failure, bool ConnectionFailure);
    void RequestThrew(const QString& Message);
    // The server's user name and password, from the deployment's masked values; false when the
    // deployment gives none.
    bool Credentials(QString& User, QString& Password) const;
    // Starts the pause of the poll cycle after a network error.
    void SetNetworkDelayOnNetworkError();

    // Processes a reply with status 200: a document to sign, an unknown key, or settings.
    void DoHTTPExchangeRequestCompleted(const QString& Reply);
    // Makes a failed signing request known: to the company server as an error report while a server
    // command is being carried out, and always in the journal and the message line.
    void ReturnErrorMessageToServer(const QString& Text, int Code);

    // At exit: no more events; a stop notice still running gets at most Grace milliseconds.
    void Shutdown(int GraceMilliseconds);

    // The lines of a reply: split at CR LF, CR or LF; a break at the very end adds no line.
    static QStringList ReplyLines(const QString& Reply);
    // The reply as the journal may show it: a signing command without its password line.
    static QString WithoutPassword(const QString& Reply);

private:
    bool Verbose() const;
    QString KeySerial() const;
    // How the company server's signing commands are run.
    SigningPolicy SigningPolicyOfReplies();
    QString RequestUrl(const QString& Func, const QString& State, bool DataVersion) const;
    // The poll and the stop notice: proxy, URL, verbose line, exchange step, then the GET.
    void SendGet(const QString& ExchangeState, const QString& VerboseText, const QString& Step);
    void SwitchServer();
    void ShowServerNumber();
    bool RunServerSigningCommand();
    void ApplyIdleSettings();
    std::optional<ExchangeReply> PostToServer(const QString& Url, const QByteArray& Body);
    // The error report's post: the report's body, its verbose lines, the post and its outcome.
    void PostErrorReport(const QString& Reported);

    ExchangeView& view;
    ServiceState& state;
    JournalSink& journal;
    StatusView& display;
    ServiceHooks& hooks;
    KeyReader& keyReader;
    SigningCommands& signing;
    // Lives on the GUI thread: the client's outcomes and deferred replies are queued through it,
    // and dropped once the exchange is gone. It outlives the client.
    QObject context;
    std::unique_ptr<ExchangeClient> client;
    int replyDepth = 0; // replies being processed, one inside another's post
    int serverCommands = 0; // signing commands of the server being carried out
    // While the server's signing run holds the key session's lock, its error reports are posted once it has
    // returned (the lock free), so that nothing waits for the network with the lock held.
    bool holdReports = false;
    QStringList heldReports;
    QString step = StepIdle;
    bool runs = false;
    QString alternativeAddress;
    deployment::CompanyServers servers;
    int serverNumber = 1;
    int skipTicks = 0;
    // The lines of the reply under processing, or of the error report being posted.
    QStringList serverReplyLines;
    QString serverRequestUrl;
    // The reply under processing, then the body of a signature post.
    QString serverReplyText;
    QString keyRegistrationText;
};
