#pragma once

#include "platform/http_server/HttpServerEvents.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HttpServerOptions {
    // IPv4 and IPv6 address literals to listen on ("127.0.0.1", "::1", "[::1]"). "*", and an empty
    // list, mean every local IPv4 address and every local IPv6 address (the IPv6 socket takes IPv6
    // only, so both can be bound).
    std::vector<std::string> BindAddresses { "127.0.0.1", "::1" };
    // 0: a free port chosen by the system, the same on every address; HttpServer::Port says which.
    std::uint16_t Port = 80;
    // The largest body HttpRequest::ReadBody takes.
    std::size_t MaxBodySize = 50000;
    // A request line and header longer than this get 431 and the connection is closed.
    std::size_t MaxHeaderSize = 16 * 1024;
    // The whole header must arrive within this time of the connection being accepted.
    std::chrono::milliseconds HeaderTimeout { 10000 };
    // The body must arrive within this time of ReadBody being called.
    std::chrono::milliseconds BodyTimeout { 10000 };
    // The reply (and a "100 Continue") must be taken by the client within this time.
    std::chrono::milliseconds WriteTimeout { 10000 };
    // After a reply to a request whose body was not read, unread bytes are taken and dropped for at
    // most this long (and at most 1 MiB), so that the client gets the reply before the close.
    std::chrono::milliseconds LingerTimeout { 2000 };
    // Connections beyond this many at a time are closed as soon as they are accepted.
    std::size_t MaxConnections = 100;
};

// An HTTP/1.1 server: one listening thread per address, one thread per connection, one request per
// connection (keep-alive off). The header is read first and handed to the events; the handler
// reads the body if it wants it (HttpRequest::ReadBody). Stalled clients are cut off by the time-outs.
class HttpServer {
public:
    // Events must outlive the server.
    explicit HttpServer(HttpServerEvents& Events, HttpServerOptions Options = {});
    // Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on every configured address. When one cannot be listened on (an address in use, an
    // address that is not the machine's, no right to the port), ListenException says so, nothing
    // listens and the result is false. An IPv6 address on a machine without IPv6 is skipped with a
    // status text as long as another address is listened on. True at once when already active.
    bool Start();
    // Closes the listeners, drops connections still waiting for their header, waits for every
    // running request to be answered and joins every thread. Safe to call again, and when not
    // started. Not from an event of this server.
    void Stop();

    bool IsActive() const;
    // The port listened on while active (the one the system chose for port 0); 0 when stopped.
    std::uint16_t Port() const;
    // What is listened on while active: "127.0.0.1:8080", "[::1]:8080".
    std::vector<std::string> ListeningAddresses() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
