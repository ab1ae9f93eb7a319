#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A reply of the company server, whatever its status.
struct ExchangeReply {
    int StatusCode = 0;
    QString StatusText;
    QString CharSet;
    QString Body;
};

// The HTTPS client of the exchange as the exchange uses it. Its outcomes come back through the
// exchange's client event handlers: for a GET later, on the GUI thread; for a post before Post
// returns.
class ExchangeClient {
public:
    virtual ~ExchangeClient() = default;
    // An empty host or port 0: no proxy of our own (the system's settings apply).
    virtual void SetProxy(const QString& Host, int Port) = 0;
    virtual void SetResponseTimeout(int Milliseconds) = 0;
    // Starts a GET and returns at once.
    virtual void Get(const QString& Url) = 0;
    // Posts the bytes and returns once the reply has come and its events have run, or the request
    // failed (nothing then). On the GUI thread the event loop goes on while the post waits; a
    // shutdown ends a waiting post at once.
    virtual std::optional<ExchangeReply> Post(const QString& Url, const QByteArray& Body) = 0;
    // Delivers no more outcomes and waits at most Grace milliseconds for GETs still running.
    virtual void Shutdown(int GraceMilliseconds) = 0;
};
