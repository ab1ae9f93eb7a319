#pragma once

#include "platform/http_server/HttpRequest.h"
#include "platform/http_server/HttpResponse.h"

#include <string>

// What the server tells its owner. Every method runs on a server thread: the request events on the
// connection's own thread (several at a time, one per connection), ListenException and Status on
// the thread that calls Start or Stop, Exception and IntakeFailed on a connection's thread.
// The server catches whatever a method throws; none of them may call HttpServer::Stop.
//
// The defaults do nothing: a request then gets the 200 "OK" default page.
class HttpServerEvents {
public:
    virtual ~HttpServerEvents() = default;

    // GET, HEAD and POST requests (the method compared after upper-casing).
    virtual void CommandGet(HttpRequest& Request, HttpResponse& Response);
    // Every other method.
    virtual void CommandOther(HttpRequest& Request, HttpResponse& Response);
    // CommandGet or CommandOther threw (other than HttpConnectionLost). The reply has been reset to
    // 500 "Internal Server Error" with no content; this may fill it anew. Message: the exception's
    // what(), or "Невідомий виняток" for one that is not a std::exception.
    virtual void CommandError(HttpRequest& Request, HttpResponse& Response, const std::string& Message);
    // A connection that will not become a request: its header did not arrive within the header
    // time-out, it was over the connection limit, or it gave way at the limit to a newer one while it
    // still waited for its client. The reply is preset to 503 "Service Unavailable" with no content;
    // this may fill it anew. It is sent, and the connection closed. Message says why (it never holds
    // a target or query). The default passes Message to Exception.
    virtual void IntakeFailed(const std::string& Message, HttpResponse& Response);
    // A fault on a connection or a listener that no reply can carry: a broken client, a malformed
    // request, a failed write, a failed accept, CommandError throwing. Never holds a request's target
    // or query.
    virtual void Exception(const std::string& Message);
    // An address and port that cannot be listened on. Start then fails and the server stays stopped.
    virtual void ListenException(const std::string& Message);
    // The server's own status texts: one per address it listens on after Start, one for an IPv6
    // address skipped because the machine has no IPv6, and "Сервер зупинено" after Stop.
    virtual void Status(const std::string& StatusText);
};
