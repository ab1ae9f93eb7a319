#pragma once

#include "platform/http_client/HttpClient.h"
#include "server_exchange/ExchangeClient.h"

#include <atomic>

class QObject;
class ServerExchange;

// The exchange's client on our libcurl HTTPS client: outcomes of a GET are queued to the GUI
// thread (the request's thread waits until the handler has run) and handed to the exchange's
// event handlers, and the server's credentials come from the exchange when a request starts.
// A post goes out on a thread of its own while the GUI thread's event loop keeps running; its
// events are handed to the exchange on the GUI thread once it has ended, before Post returns.
class CurlExchangeClient final : public ExchangeClient, private HttpClientEvents {
public:
    // Context: an object living on the GUI thread, through which outcomes are queued.
    CurlExchangeClient(ServerExchange& Exchange, QObject& Context, const QString& ExtraCaFile);
    ~CurlExchangeClient() override;

    void SetProxy(const QString& Host, int Port) override;
    void SetResponseTimeout(int Milliseconds) override;
    void Get(const QString& Url) override;
    std::optional<ExchangeReply> Post(const QString& Url, const QByteArray& Body) override;
    void Shutdown(int GraceMilliseconds) override;

private:
    struct PostRun;

    void RequestCompleted(const HttpReply& Reply) override;
    void RequestError(const HttpFailure& Failure) override;
    void RequestException(const std::string& Message) override;
    bool ServerCredentials(std::string& User, std::string& Password) override;
    // Hands a finished post's events to the exchange, in the order they came.
    std::optional<ExchangeReply> Replay(PostRun& Run);

    ServerExchange& exchange;
    HttpClient client;
    std::atomic<bool> shutDown = false;
};
