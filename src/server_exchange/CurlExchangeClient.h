#pragma once

#include "platform/http_client/HttpClient.h"
#include "server_exchange/ExchangeClient.h"

class QObject;
class ServerExchange;

// The exchange's client on our libcurl HTTPS client: outcomes of a GET are queued to the GUI
// thread (the request's thread waits until the handler has run) and handed to the exchange's
// event handlers, and the server's credentials come from the exchange when a request starts.
class CurlExchangeClient final : public ExchangeClient, private HttpClientEvents {
public:
    // Context: an object living on the GUI thread, through which outcomes are queued.
    CurlExchangeClient(ServerExchange& Exchange, QObject& Context, const QString& ExtraCaFile);

    void SetProxy(const QString& Host, int Port) override;
    void SetResponseTimeout(int Milliseconds) override;
    void Get(const QString& Url) override;
    std::optional<ExchangeReply> Post(const QString& Url, const QByteArray& Body) override;
    void Shutdown(int GraceMilliseconds) override;

private:
    void RequestCompleted(const HttpReply& Reply) override;
    void RequestError(const HttpFailure& Failure) override;
    void RequestException(const std::string& Message) override;
    bool ServerCredentials(std::string& User, std::string& Password) override;

    ServerExchange& exchange;
    HttpClient client;
};
